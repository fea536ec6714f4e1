// The HID device role's interface: one host, events through one callback.
// Everything runs on the stack task.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "hiddefs.h"

#ifdef __cplusplus
extern "C" {
#endif

// Events of tHID_DEV_CBACK (data word and buffer in brackets).
#define HID_DHOST_EVT_OPEN 0          // both channels configured
#define HID_DHOST_EVT_CLOSE 1         // [disconnect reason]
#define HID_DHOST_EVT_GET_REPORT 2    // [1 when a buffer size follows] [the request, header included]
#define HID_DHOST_EVT_SET_REPORT 3    // [the request, header included]
#define HID_DHOST_EVT_SET_PROTOCOL 4  // [protocol bit: 1 report, 0 boot]
#define HID_DHOST_EVT_DATA 5          // [payload on the interrupt channel, header removed]
#define HID_DHOST_EVT_VC_UNPLUG 6     // closed after a virtual cable unplug [disconnect reason]
#define HID_DHOST_EVT_SUSPEND 7
#define HID_DHOST_EVT_EXIT_SUSPEND 8
typedef uint8_t tHID_DEV_EVENT;

// Host address, event, data word, and a buffer the callee owns (or null).
typedef void(tHID_DEV_CBACK)(const BD_ADDR host, uint8_t event, uint32_t data, BT_HDR *p_buf);

// HID_DevSendReport's channel argument for the control channel; any other
// value sends an input report on the interrupt channel.
#define HID_CHANNEL_CTRL 1
#define HID_CHANNEL_INTR 2

// Longest report descriptor HID_DevAddRecord takes: its list element
// writes both lengths as single bytes.
#define HID_DEV_MAX_DESCRIPTOR_LEN 251

void HID_DevInit(void);
uint8_t HID_DevSetTraceLevel(uint8_t level);  // 0xFF only reads
tHID_STATUS HID_DevRegister(tHID_DEV_CBACK *p_cback);
tHID_STATUS HID_DevDeregister(void);
tHID_STATUS HID_DevSetSecurityLevel(uint8_t sec_lvl);
tHID_STATUS HID_DevAddRecord(uint32_t handle, const char *p_name, const char *p_description, const char *p_provider,
                             uint8_t subclass, uint16_t desc_len, const uint8_t *p_desc_data);
tHID_STATUS HID_DevSendReport(uint8_t channel, uint8_t type, uint8_t id, uint16_t len, const uint8_t *p_data);
tHID_STATUS HID_DevVirtualCableUnplug(void);
tHID_STATUS HID_DevPlugDevice(const BD_ADDR addr);
tHID_STATUS HID_DevUnplugDevice(const BD_ADDR addr);
tHID_STATUS HID_DevConnect(void);
tHID_STATUS HID_DevDisconnect(void);
tHID_STATUS HID_DevSetIncomingPolicy(bool allow);
tHID_STATUS HID_DevReportError(uint8_t error);
tHID_STATUS HID_DevGetDevice(BD_ADDR addr);
tHID_STATUS HID_DevSetIncomingQos(uint8_t service_type, uint32_t token_rate, uint32_t token_bucket_size,
                                  uint32_t peak_bandwidth, uint32_t latency, uint32_t delay_variation);
tHID_STATUS HID_DevSetOutgoingQos(uint8_t service_type, uint32_t token_rate, uint32_t token_bucket_size,
                                  uint32_t peak_bandwidth, uint32_t latency, uint32_t delay_variation);

#ifdef __cplusplus
}
#endif
