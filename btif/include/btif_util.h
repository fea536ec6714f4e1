// The HAL's text conversions (addresses, classes of device, UUIDs) and the
// name tables of event, state and status codes printed in log lines. Pure
// functions without state; any thread.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// A 128-bit UUID, big-endian.
typedef struct {
  uint8_t uu[16];
} bt_uuid128_t;

// An address text: 17 characters and the NUL.
#define BD_ADDR_STR_SIZE 18
// A UUID text: 36 characters and the NUL.
#define UUID_STR_SIZE 37

// "xx:xx:xx:xx:xx:xx" in lower case into a buffer of BD_ADDR_STR_SIZE; returns it.
char *bd2str(const BD_ADDR bd_addr, char *buf);
// Six fields of exactly two hexadecimal digits (either case) at every third
// character, separated by any one character that is not a hexadecimal digit;
// what follows the sixth field is ignored. 0, or -1 with `bd_addr` untouched.
int str2bd(const char *str, BD_ADDR bd_addr);

// (byte 0 << 16) | (byte 1 << 8) | byte 2; 0 for NULL.
uint32_t devclass2uint(const uint8_t *dev_class);
void uint2devclass(uint32_t dev, uint8_t *dev_class);

void uuid16_to_uuid128(uint16_t uuid16, bt_uuid128_t *uuid128);
// Parses "%08x-%04x-%04x-%04x-%08x%04x"; reports no error, and the fields a
// malformed text does not fill are zero.
void string_to_uuid(const char *str, bt_uuid128_t *p_uuid);
// The lower-case text into a buffer of UUID_STR_SIZE; the character count.
int uuid_to_string(const bt_uuid128_t *p_uuid, char *str);
// Pairs of hexadecimal characters as bytes, at most `len`; a last single
// character gives the high nibble. The number of bytes written.
int ascii_2_hex(const char *p_ascii, int len, uint8_t *p_hex);

const char *dump_dm_search_event(uint16_t event);
const char *dump_dm_event(uint16_t event);
const char *dump_property_type(int type);
const char *dump_hf_client_event(uint16_t event);
const char *dump_hf_conn_state(uint16_t event);
const char *dump_hf_call_state(int call_state);
const char *dump_hf_event(uint16_t event);
const char *dump_hd_event(uint16_t event);
const char *dump_rc_event(uint8_t event);
const char *dump_rc_notification_event_id(uint8_t event_id);
const char *dump_rc_pdu(uint8_t pdu);
const char *dump_hh_event(uint16_t event);
const char *dump_thread_evt(int evt);
const char *dump_hf_audio_state(uint16_t event);
const char *dump_av_conn_state(uint16_t event);
const char *dump_av_audio_state(uint16_t event);
const char *dump_adapter_scan_mode(int mode);
const char *dump_bt_status(int status);
const char *dump_hs_client_event(uint16_t event);
const char *dump_hs_conn_state(uint16_t event);

#ifdef __cplusplus
}
#endif
