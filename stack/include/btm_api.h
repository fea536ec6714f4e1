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


// ---- Controller bring-up and the local device ----

// Restarts the controller bring-up. A different reset already pending: the
// new callback gets {5} at once and nothing else happens. `reset_type` is
// not used. The callback gets null when the device is ready again.
void BTM_DeviceReset(tBTM_REPLY_CB *p_cb, uint8_t reset_type);
// 1 once the bring-up has completed.
uint8_t BTM_IsDeviceUp(void);
// Stores the device-status callback; returns the previous one.
tBTM_DEV_STATUS_NOTIFY *BTM_RegisterForDeviceStatusNotif(tBTM_DEV_STATUS_NOTIFY *p_cb);

// 5 for a null, empty or over-long (above 248) name, 12 before the device is
// ready; else stores it and sends Change Local Name: 1, or 3 without buffer.
tBTM_RESULT BTM_SetLocalDeviceName(const char *p_name);
// Points at the stored name; 0.
tBTM_RESULT BTM_ReadLocalDeviceName(char **p_name);
// Reads the name from the controller: the callback gets the NUL-terminated
// name (valid during the call), or null on failure or after 2 s. 1 started,
// 3 while a read is pending.
tBTM_RESULT BTM_ReadLocalDeviceNameFromController(tBTM_REPLY_CB *p_cb);
void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr);
// Calls `p_cb(local address)` at once; 0.
tBTM_RESULT BTM_ReadLocalDeviceAddr(tBTM_REPLY_CB *p_cb);
// 12 before the device is ready, else 0 with the version filled.
tBTM_RESULT BTM_ReadLocalVersion(tBTM_LOCAL_VERSION *p_vers);
// 0 when unchanged (nothing sent); else stores it; 12 when the device is not
// ready, else Write Class of Device: 0, or 3 without buffer.
tBTM_RESULT BTM_SetDeviceClass(const BT_DEVICE_CLASS dev_class);
uint8_t *BTM_ReadDeviceClass(void);
// LMP features page 0 (8 bytes).
uint8_t *BTM_ReadLocalFeatures(void);
// LMP features page 0..2; null for another page.
uint8_t *BTM_ReadLocalExtendedFeatures(uint8_t page_number);
// The vendor features (8 bytes).
uint8_t *BTM_ReadVivoFeatures(void);

// Disables channels first..last (0xFF: none) for AFH: 4 without AFH, 6 when
// not ready, 0 (nothing sent when unchanged), 3 without buffer.
tBTM_RESULT BTM_SetAfhChannels(uint8_t first, uint8_t last);
// 4 without AFH-capable slave, else 0, or 3 without buffer.
tBTM_RESULT BTM_SetAfhChannelAssessment(uint8_t enable_or_disable);
// Page timeout in slots: 0, or 3 without buffer.
tBTM_RESULT BTM_WritePageTimeout(uint16_t timeout);
// The low 10 bits go to Write Voice Setting: 0, or 3 without buffer.
tBTM_RESULT BTM_WriteVoiceSettings(uint16_t settings);
// Device-under-test mode: connections are accepted automatically until the
// next BTM_DeviceReset. 0, or 3 at the first step that fails.
tBTM_RESULT BTM_EnableTestMode(void);

// ---- Vendor-specific commands and events ----

#define BTM_MAX_VSC_PARAM_LEN 255

// Sends vendor command 0xFC00 | `opcode`; the callback (may be null) gets
// the result. 1 with a callback, 0 without, 3 without buffer, 5 for more
// than 255 parameter bytes.
tBTM_RESULT BTM_VendorSpecificCommand(uint16_t opcode, uint16_t param_len, const uint8_t *p_param_buf,
                                      tBTM_VSC_CMPL_CB p_cb);
// Registers (is_register != 0) or deregisters a vendor-event receiver; 3
// when the three slots are taken.
tBTM_RESULT BTM_RegisterForVSEvents(tBTM_VSE_CB *p_cb, uint8_t is_register);

// ---- Link keys stored in the controller (one operation at a time) ----

// The records the stored-key callback gets; the first byte is the event.
#define BTM_CB_EVT_RETURN_LINK_KEYS 1
#define BTM_CB_EVT_READ_STORED_LINK_KEYS 2
#define BTM_CB_EVT_WRITE_STORED_LINK_KEYS 3
#define BTM_CB_EVT_DELETE_STORED_LINK_KEYS 4
#define BTM_MAX_WRITE_STORED_KEYS 11

typedef struct {
  uint8_t event;  // 2
  uint8_t status;
  uint16_t max_keys;  // both counts 0 on a failure
  uint16_t read_keys;
} tBTM_READ_STORED_LINK_KEY_COMPLETE;

typedef struct {
  uint8_t event;  // 3
  uint8_t status;
  uint8_t num_keys;
} tBTM_WRITE_STORED_LINK_KEY_COMPLETE;

typedef struct {
  uint8_t event;  // 4
  uint8_t status;
  uint16_t num_keys;
} tBTM_DELETE_STORED_LINK_KEY_COMPLETE;

// Event 1: the number of keys, then per key BD_ADDR(6) and BT_LINK_KEY(16),
// both most significant byte first, right after these two bytes.
typedef struct {
  uint8_t event;  // 1
  uint8_t num_keys;
} tBTM_RETURN_LINK_KEYS_EVT;

// Each: 2 while an operation is pending, else 0 sent, or 3 without buffer.
// A null address reads or deletes all keys.
tBTM_RESULT BTM_ReadStoredLinkKey(const uint8_t *bd_addr, tBTM_REPLY_CB *p_cb);
// At most 11 keys go out.
tBTM_RESULT BTM_WriteStoredLinkKey(uint8_t num_keys, const BD_ADDR *bd_addr, const BT_LINK_KEY *link_key,
                                   tBTM_REPLY_CB *p_cb);
tBTM_RESULT BTM_DeleteStoredLinkKey(const uint8_t *bd_addr, tBTM_REPLY_CB *p_cb);

// ---- Calls of the bring-up into the inquiry and security modules ----

tBTM_RESULT BTM_SetInquiryMode(uint8_t mode);  // 0 standard, 1 with RSSI, 2 extended
tBTM_RESULT BTM_SetPageScanType(uint16_t scan_type);     // 0 standard, 1 interlaced
tBTM_RESULT BTM_SetInquiryScanType(uint16_t scan_type);  // 0 standard, 1 interlaced
tBTM_RESULT BTM_SetConnectability(uint16_t page_mode, uint16_t window, uint16_t interval);
tBTM_RESULT BTM_SetDiscoverability(uint16_t inq_mode, uint16_t window, uint16_t interval);
void BTM_SetPinType(uint8_t pin_type, const uint8_t *pin_code, uint8_t pin_code_len);

#ifdef __cplusplus
}
#endif

#include "btm_inq_api.h"
