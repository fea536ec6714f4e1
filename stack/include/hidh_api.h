// The HID host role's interface: up to 7 devices by handle (0 to 6), events
// through one callback. Everything runs on the stack task.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "hiddefs.h"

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
tHID_STATUS HID_HostSetSecurityLevel(const char *serv_name, uint8_t sec_lvl);
bool hid_known_hid_device(const BD_ADDR bd_addr);

#ifdef __cplusplus
}
#endif
