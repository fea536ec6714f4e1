// The link manager (BTM) layer's interface.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a vendor-specific command's caller gets on its completion: for a
// Command Status (or a timeout) only the status byte, length 1.
typedef struct {
  uint16_t opcode;
  uint16_t param_len;
  uint8_t *p_param_buf;
} tBTM_VENDOR_CMD_RESULT;

// The completion callback of a vendor-specific command.
typedef void (*tBTM_VSC_CMPL_CB)(tBTM_VENDOR_CMD_RESULT *p_result);

// The link data of a SCO or eSCO link (14 bytes of content).
typedef struct {
  uint16_t rx_pkt_len;
  uint16_t tx_pkt_len;
  BD_ADDR bd_addr;
  uint8_t link_type;  // 0 SCO, 2 eSCO
  uint8_t tx_interval;
  uint8_t retrans_window;
  uint8_t air_mode;
} tBTM_ESCO_DATA;

// A flow specification (QoS Setup and Flow Specification).
typedef struct {
  uint8_t qos_flags;
  uint8_t flow_direction;
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
} tBTM_QOS_SPEC;

// Sets the link manager (BTM) trace level and returns it; 255 only reads it.
uint8_t BTM_SetTraceLevel(uint8_t new_level);

// The second half of the controller bring-up, after the reset completed.
void BTM_ContinueReset(void);

// ---- Results and callbacks shared by the link manager's interfaces ----

// The link manager's result code.
typedef uint8_t tBTM_RESULT;
#define BTM_SUCCESS 0
#define BTM_CMD_STARTED 1     // the result follows through a callback
#define BTM_BUSY 2            // a request of this kind is pending
#define BTM_NO_RESOURCES 3    // no buffer
#define BTM_MODE_UNSUPPORTED 4
#define BTM_ILLEGAL_VALUE 5
#define BTM_WRONG_MODE 6      // the device is not up
#define BTM_UNKNOWN_ADDR 7
#define BTM_DEVICE_TIMEOUT 8
#define BTM_BAD_VALUE_RET 9
#define BTM_ERR_PROCESSING 10
#define BTM_NOT_AUTHORIZED 11
#define BTM_DEV_RESET 12      // the device is not ready, or was reset meanwhile
#define BTM_CMD_STORED 13
#define BTM_ILLEGAL_ACTION 14

// Device status given to the device-status callback.
#define BTM_DEV_STATUS_UP 0
#define BTM_DEV_STATUS_DOWN 1
#define BTM_DEV_STATUS_CMD_TOUT 2
typedef void(tBTM_DEV_STATUS_NOTIFY)(uint8_t status);

// The one-shot completion callback of an operation; the record it gets
// depends on the operation (see each call).
typedef void(tBTM_REPLY_CB)(void *p1);

// A receiver of vendor-specific events: the event's parameter length and
// its parameters.
typedef void(tBTM_VSE_CB)(uint8_t len, uint8_t *p);

// The local controller's version information.
typedef struct {
  uint8_t hci_version;
  uint16_t hci_revision;
  uint8_t lmp_version;
  uint16_t manufacturer;
  uint16_t lmp_subversion;
} tBTM_LOCAL_VERSION;

// Records of the one-shot link queries (their callbacks sit in the device
// control block). Status 0, or 10 on failure or timeout, or 12 when the
// device was reset while the query was pending.
typedef struct {
  uint8_t status;
  uint8_t hci_status;
  BD_ADDR rem_bda;
  uint16_t settings;
} tBTM_LINK_POLICY_RESULT;

// RSSI, link quality and transmit power.
typedef struct {
  uint8_t status;
  uint8_t hci_status;
  uint8_t value;  // as read: signed dBm for RSSI and power, 0..255 for quality
  BD_ADDR rem_bda;
} tBTM_LINK_READING;

typedef struct {
  uint8_t hci_status;
  uint8_t new_role;
  BD_ADDR remote_bd_addr;
} tBTM_ROLE_SWITCH_RESULT;

typedef struct {
  uint8_t hci_status;
  BD_ADDR remote_bd_addr;
} tBTM_CHG_KEY_RESULT;


#ifdef __cplusplus
}
#endif
