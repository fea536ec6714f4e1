// The HID host role's interface: up to 7 devices by handle (0 to 6), events
// through one callback. Everything runs on the stack task.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "hiddefs.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HID_HOST_MAX_DEVICES 7
#define HID_HOST_MAX_CONN_RETRY 3
#define HID_HOST_REPAGE_WIN 2  // seconds between repages

// Attribute mask bits of a device.
#define HID_VIRTUAL_CABLE 0x0001
#define HID_NORMALLY_CONNECTABLE 0x0002
#define HID_RECONN_INIT 0x0004
#define HID_SDP_DISABLE 0x0008
#define HID_BATTERY_POWER 0x0010
#define HID_REMOTE_WAKE 0x0020
#define HID_SUP_TOUT_AVLBL 0x0040
#define HID_SSR_MAX_LATENCY 0x0080
#define HID_SSR_MIN_TOUT 0x0100
#define HID_SEC_REQUIRED 0x8000

// Events of tHID_HOST_DEV_CALLBACK (data word in brackets).
#define HID_HDEV_EVT_OPEN 0
#define HID_HDEV_EVT_CLOSE 1      // [reason]
#define HID_HDEV_EVT_RETRYING 2   // [connection tries]
#define HID_HDEV_EVT_INTR_DATA 3  // [report type] DATA on the interrupt channel
#define HID_HDEV_EVT_INTR_DATC 4
#define HID_HDEV_EVT_CTRL_DATA 5  // DATA on the control channel
#define HID_HDEV_EVT_CTRL_DATC 6
#define HID_HDEV_EVT_HANDSHAKE 7  // [result]
#define HID_HDEV_EVT_VC_UNPLUG 8

// Handle, device address, event, data word, and a buffer the callee owns
// (header removed) or null.
typedef void(tHID_HOST_DEV_CALLBACK)(uint8_t dev_handle, const BD_ADDR addr, uint8_t event, uint32_t data,
                                     BT_HDR *p_buf);

// A device's HID record as HID_HostGetSDPRecord read it. Texts are cut to
// 31 bytes; the descriptor points into the caller's discovery database.
#define HID_SDP_TEXT_SIZE 32
#define HID_SSR_PARAM_INVALID 0xFFFF  // an SSR value the record leaves out

typedef struct {
  char service_name[HID_SDP_TEXT_SIZE];
  char service_description[HID_SDP_TEXT_SIZE];
  char provider_name[HID_SDP_TEXT_SIZE];
  uint16_t release_num;
  uint16_t parser_version;
  uint16_t ssr_max_latency;
  uint16_t ssr_min_tout;
  uint8_t subclass;
  uint8_t country_code;
  uint16_t supervision_timeout;
  uint16_t descriptor_len;
  const uint8_t *p_descriptor;
  const tSDP_DB_REC *p_sdp_rec;  // the record it came from
} tHID_HOST_SDP_RECORD;

// Results of a record read beside the search's own tSDP_STATUS.
#define HID_SDP_NO_SERVICE_RECORD 12  // no record of the HID service class
#define HID_SDP_BAD_DESCRIPTOR 13     // no report descriptor in its descriptor list

// The end of a record read: 0 with the attribute mask (bits above) and the
// record; otherwise the status, mask 0 and a cleared record.
typedef void(tHID_HOST_SDP_CALLBACK)(uint16_t result, uint16_t attr_mask, const tHID_HOST_SDP_RECORD *p_sdp_rec);

// Clears the HID host control block and sets its defaults.
void HID_HostInit(void);
uint8_t HID_HostSetTraceLevel(uint8_t level);  // 0xFF only reads
tHID_STATUS HID_HostRegister(tHID_HOST_DEV_CALLBACK *dev_cback);
tHID_STATUS HID_HostDeregister(void);
tHID_STATUS HID_HostAddDev(const BD_ADDR addr, uint16_t attr_mask, uint8_t *handle);
tHID_STATUS HID_HostRemoveDev(uint8_t dev_handle);
tHID_STATUS HID_HostOpenDev(uint8_t dev_handle);
// Sends one transaction; a given buffer (report bytes at its offset) is
// owned by the call from here on, also on an error.
tHID_STATUS HID_HostWriteDev(uint8_t dev_handle, uint8_t t_type, uint8_t param, uint16_t data, uint8_t report_id,
                             BT_HDR *pbuf);
tHID_STATUS HID_HostCloseDev(uint8_t dev_handle);
// Reads the device's HID record into `p_db` (`db_len` bytes, header
// included); the callback runs once on its end. HID_ERR_SDP_BUSY while a
// read runs, HID_ERR_NO_RESOURCES when none can start.
tHID_STATUS HID_HostGetSDPRecord(const BD_ADDR addr, tSDP_DISC_DB *p_db, uint32_t db_len,
                                 tHID_HOST_SDP_CALLBACK *sdp_cback);
tHID_STATUS HID_HostSetSecurityLevel(const char *serv_name, uint8_t sec_lvl);
bool hid_known_hid_device(const BD_ADDR bd_addr);

#ifdef __cplusplus
}
#endif
