// Small address, text and buffer utilities of the application layer. They
// keep no state; any thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The wildcard address FF:FF:FF:FF:FF:FF.
extern const BD_ADDR bd_addr_any;

void bdcpy(BD_ADDR a, const BD_ADDR b);
// 0 when the addresses are equal, -1 otherwise.
int bdcmp(const BD_ADDR a, const BD_ADDR b);
// 0 when the address is the wildcard, -1 otherwise.
int bdcmpany(const BD_ADDR a);
void bdsetany(BD_ADDR a);

// A decimal text (leading blanks skipped) as a value 0..32767; -1 for an
// empty text, a character other than a digit, or a larger value.
int16_t utl_str2int(const char *p_s);
// Compares the upper-case pattern with the start of the text, folding the
// text to upper case: 0 when the whole pattern matches, 1 when the text
// ends first, -1 on a mismatch.
int utl_strucmp(const char *p_s, const char *p_t);
// Writes the value in decimal with a NUL (at most 6 bytes); the digit count.
uint8_t utl_itoa(uint16_t i, char *p_s);
// Frees the GKI buffer *p, if any, and clears the pointer.
void utl_freebuf(void **p);
// True when every character is a digit or ';'.
bool utl_isintstr(const char *p_s);
// True when every character is a digit, '*', '+', '#', ';', 'A', 'B' or 'C'.
bool utl_isdialstr(const char *p_s);

// The class-of-device record of utl_set_device_class.
typedef struct {
  uint8_t minor;
  uint8_t major;
  uint16_t service;  // service class bits
} tBTA_UTL_COD;

#define BTA_UTL_SET_COD_MAJOR_MINOR 0x01
#define BTA_UTL_SET_COD_SERVICE_CLASS 0x02
#define BTA_UTL_CLR_COD_SERVICE_CLASS 0x04
#define BTA_UTL_SET_COD_ALL 0x08   // major, minor and the service bits added
#define BTA_UTL_INIT_COD 0x0a      // major, minor and the service bits replaced

// Changes the local class of device by `cmd`; true when the controller took
// it, false for an unknown command (nothing changed) or a refusal.
bool utl_set_device_class(tBTA_UTL_COD *p_cod, uint8_t cmd);

// The record's attribute when it has exactly this form (type, length),
// else NULL (a mismatch is logged).
const struct tSDP_DB_ATTR *utl_sdp_attr_of_form(const struct tSDP_DB_REC *p_rec, uint16_t id, uint8_t type,
                                                uint16_t len);

// What utl_read_port hands each piece read to.
typedef void(tUTL_PORT_SINK)(void *p_ctx, const char *p_data, uint16_t len);

// Reads the RFCOMM port in pieces of `buf_len` bytes into `buf`, handing
// each to the sink, until a read returns fewer bytes or fails. A line-status
// report from the peer refuses reads until it is taken: it is taken (and
// logged) once per call and the read goes on, so a port that failed still
// ends the read. Stack task.
void utl_read_port(uint16_t port, char *buf, uint16_t buf_len, tUTL_PORT_SINK *p_sink, void *p_ctx);

#ifdef __cplusplus
}
#endif
