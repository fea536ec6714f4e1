// The link manager (BTM) layer's interface.
#pragma once

#include <stdbool.h>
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

// Flow parameters (the QoS Setup and Flow Specification commands).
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
#define BTM_SUCCESS_NO_SECURITY 17  // granted without security (SDP)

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



// ---- Transports ----
typedef uint8_t tBT_TRANSPORT;
#define BT_TRANSPORT_BR_EDR 1
#define BT_TRANSPORT_LE 2  // no LE links exist in this system

// ---- ACL links: link events, busy level, packet types, server channels ----

// Link events (the first byte of every tBTM_LINK_EVENT).
#define BTM_BL_CONN_EVT 0       // ACL up
#define BTM_BL_DISCN_EVT 1      // ACL down
#define BTM_BL_UPDATE_EVT 2     // busy level changed (mask bit 0x04)
#define BTM_BL_ROLE_CHG_EVT 3   // role changed (mask bit 0x08)
#define BTM_BL_COLLISION_EVT 4  // connection collision

// Link-event mask bits of BTM_RegBusyLevelNotif.
#define BTM_BL_UPDATE_MASK 0x0004
#define BTM_BL_ROLE_CHG_MASK 0x0008

// Busy-level flags of BTM_BL_UPDATE_EVT.
#define BTM_BL_ACL_FLAG 0x00  // an ACL link went up or down
#define BTM_BL_INQUIRY_STARTED 0x11
#define BTM_BL_INQUIRY_CANCELLED 0x12
#define BTM_BL_INQUIRY_COMPLETE 0x13
#define BTM_BL_PAGING_STARTED 0x14
#define BTM_BL_PAGING_COMPLETE 0x15

// The pointers point into the link manager's ACL link record and are valid
// only during the call.
typedef struct {
  uint8_t event;  // BTM_BL_CONN_EVT
  const uint8_t *p_bda;
  const uint8_t *p_dc;
  const uint8_t *p_bdn;
  const uint8_t *p_features;  // feature pages 0..2, 8 bytes each
} tBTM_BL_CONN_DATA;

typedef struct {
  uint8_t event;  // BTM_BL_DISCN_EVT or BTM_BL_COLLISION_EVT
  const uint8_t *p_bda;
} tBTM_BL_DISCN_DATA;

typedef struct {
  uint8_t event;  // BTM_BL_UPDATE_EVT
  uint8_t busy_level;
  uint8_t busy_level_flags;  // BTM_BL_ACL_FLAG or BTM_BL_INQUIRY_* / BTM_BL_PAGING_*
} tBTM_BL_UPDATE_DATA;

typedef struct {
  uint8_t event;  // BTM_BL_ROLE_CHG_EVT
  const uint8_t *p_bda;
  uint8_t new_role;
  uint8_t hci_status;
} tBTM_BL_ROLE_CHG_DATA;

typedef union {
  uint8_t event;
  tBTM_BL_CONN_DATA conn;
  tBTM_BL_DISCN_DATA discn;
  tBTM_BL_UPDATE_DATA update;
  tBTM_BL_ROLE_CHG_DATA role_chg;
  tBTM_BL_DISCN_DATA conn_collision;
} tBTM_LINK_EVENT;

// The link-event callback; called on the stack task.
typedef void(tBTM_LINK_EVENT_CB)(const tBTM_LINK_EVENT *p_data);

// Gives the current busy level (when p_level is not NULL) and stores the
// mask; stores the callback (NULL removes it) unless another is registered:
// then BTM_BUSY.
tBTM_RESULT BTM_RegBusyLevelNotif(tBTM_LINK_EVENT_CB *p_cb, uint8_t *p_level, uint16_t evt_mask);
bool BTM_IsAclConnectionUp(const BD_ADDR remote_bda, tBT_TRANSPORT transport);
// 0xFFFF when no link.
uint16_t BTM_GetHCIConnHandle(const BD_ADDR remote_bda, tBT_TRANSPORT transport);
// Links reported up.
uint16_t BTM_GetNumAclLinks(void);
uint16_t BTM_GetNumLeLinks(void);
// 0 when no link.
uint16_t BTM_ReadPacketTypes(const BD_ADDR remote_bda);
// BTM_UNKNOWN_ADDR, or BTM_CMD_STARTED / BTM_NO_RESOURCES.
tBTM_RESULT BTM_SetPacketTypes(const BD_ADDR remote_bda, uint16_t pkt_types);
// The lowest free RFCOMM server channel of 2..31, now taken; 0 when none.
uint8_t BTM_AllocateSCN(void);
// Takes scn (2..30) when it is free.
bool BTM_TryAllocateSCN(uint8_t scn);
// Frees scn (1..31).
bool BTM_FreeSCN(uint8_t scn);
// Clears the bits the local controller lacks in *settings (unless 0) and
// writes the link's policy: BTM_CMD_STARTED, BTM_NO_RESOURCES, or
// BTM_UNKNOWN_ADDR without a link.
tBTM_RESULT BTM_SetLinkPolicy(const BD_ADDR remote_bda, uint16_t *settings);

// ---- Security device records ----

#define BTM_SEC_SERVICE_ARRAY_SIZE 3  // 32-bit words of a trusted-services mask

// Adds or updates a bonded device from storage. dev_class, bd_name
// (NUL-terminated), features (3 pages of 8 bytes) and link_key may be NULL.
// False when the device has no record and none is free.
bool BTM_SecAddDevice(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name,
                      const uint8_t *features, const uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE],
                      const uint8_t *link_key, uint8_t key_type, uint8_t io_cap);
// Forgets a device (its link key, key type, name and trusted services go
// with it). Refused while an ACL link to it is up.
bool BTM_SecDeleteDevice(const BD_ADDR bd_addr);
// The device's name, or NULL when it has no record.
const char *BTM_SecReadDevName(const BD_ADDR bd_addr);

// The completion of a security check: (peer, transport, caller's
// reference, result).
typedef void(tBTM_SEC_DONE_CB)(const BD_ADDR bd_addr, tBT_TRANSPORT transport, void *p_ref_data, tBTM_RESULT result);

// The upcalls the device manager registers with the security manager, in
// slot order.
typedef uint8_t(tBTM_AUTHORIZE_CALLBACK)(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name,
                                        const char *service_name, uint8_t service_id, bool is_originator);
typedef uint8_t(tBTM_PIN_CALLBACK)(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name);
typedef uint8_t(tBTM_LINK_KEY_CALLBACK)(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name,
                                       const uint8_t *key, uint8_t key_type);
typedef uint8_t(tBTM_LINK_KEY_REQ_CALLBACK)(const BD_ADDR bd_addr, uint8_t *key);
typedef uint8_t(tBTM_AUTH_COMPLETE_CALLBACK)(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name,
                                            uint8_t hci_status);
typedef uint8_t(tBTM_ABORT_CALLBACK)(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name);
typedef void(tBTM_BOND_CANCEL_CMPL_CALLBACK)(tBTM_RESULT result);
typedef uint8_t(tBTM_SP_CALLBACK)(uint8_t event, void *p_data);
typedef void(tBTM_MKEY_CALLBACK)(const BD_ADDR bd_addr);

typedef struct {
  tBTM_AUTHORIZE_CALLBACK *p_authorize_callback;
  tBTM_PIN_CALLBACK *p_pin_callback;
  tBTM_LINK_KEY_CALLBACK *p_link_key_callback;
  tBTM_LINK_KEY_REQ_CALLBACK *p_link_key_req_callback;
  tBTM_AUTH_COMPLETE_CALLBACK *p_auth_complete_callback;
  tBTM_ABORT_CALLBACK *p_abort_callback;
  tBTM_BOND_CANCEL_CMPL_CALLBACK *p_bond_cancel_cmpl_callback;
  tBTM_SP_CALLBACK *p_sp_callback;
  tBTM_MKEY_CALLBACK *p_key_missing_callback;
} tBTM_SEC_APP_CBACKS;

// ---- Service security and access checks ----

// Security levels of a service (also the required flags of a check).
#define BTM_SEC_NONE 0x0000
#define BTM_SEC_IN_AUTHORIZE 0x0001
#define BTM_SEC_IN_AUTHENTICATE 0x0002
#define BTM_SEC_IN_ENCRYPT 0x0004
#define BTM_SEC_OUT_AUTHORIZE 0x0008
#define BTM_SEC_OUT_AUTHENTICATE 0x0010
#define BTM_SEC_OUT_ENCRYPT 0x0020
#define BTM_SEC_SERV_IN_USE 0x0080  // service records only
#define BTM_SEC_FORCE_MASTER 0x0100
#define BTM_SEC_ATTEMPT_MASTER 0x0200
#define BTM_SEC_FORCE_SLAVE 0x0400
#define BTM_SEC_ATTEMPT_SLAVE 0x0800
#define BTM_SEC_IN_MITM 0x1000
#define BTM_SEC_OUT_MITM 0x2000

// Multiplexer protocol ids of the access checks.
#define BTM_SEC_PROTO_L2CAP 0
#define BTM_SEC_PROTO_RFCOMM 3
#define BTM_SEC_PROTO_BNEP 5
#define BTM_SEC_PROTO_HID 6
#define BTM_SEC_PROTO_AVDT 7
#define BTM_SEC_PROTO_MCA 8

// Service ids up to this one index a device's trusted-services mask.
#define BTM_SEC_MAX_SERVICE_ID 66
#define BTM_SEC_SERVICE_RFC_MUX 42

// Simple Pairing events given to the sp_event upcall (others belong to the
// pairing).
#define BTM_SP_IO_REQ_EVT 0
#define BTM_SP_CFM_REQ_EVT 2
#define BTM_SP_UPGRADE_EVT 9

// Data of BTM_SP_UPGRADE_EVT: the upcall may clear `upgrade` to keep the
// existing key.
typedef struct {
  BD_ADDR bd_addr;
  bool upgrade;
} tBTM_SP_UPGRADE;

// Told of every remote name the security manager reads: (peer, class of
// device, NUL-terminated name).
typedef void(tBTM_RMT_NAME_NOTIFY_CB)(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name);
#define BTM_SEC_MAX_RMT_NAME_CALLBACKS 2

// Registers a service's level for one side (originator or acceptor): true,
// or false when all 32 records are in use. The name's first 21 characters
// are kept; one record gathers both sides of a service registered under
// one name.
bool BTM_SetSecurityLevel(bool is_originator, const char *p_name, uint8_t service_id, uint16_t sec_level, uint16_t psm,
                          uint32_t mx_proto_id, uint32_t mx_chan_id);
// Frees the records of service_id (every record for 0); SDP's stay. Their
// number.
uint8_t BTM_SecClrService(uint8_t service_id);
// The record of the next outgoing connection to bd_addr.
void BTM_SetOutService(const BD_ADDR bd_addr, uint8_t service_id, uint32_t mx_chan_id);
// Mode 4, or 5 (4 with Simple Pairing debug mode); others are refused.
void BTM_SetSecurityMode(uint8_t security_mode);
uint8_t BTM_GetSecurityMode(void);
void BTM_SetPairableMode(bool allow_pairing, bool connect_only_paired);
// Copies the nine upcalls; true.
bool BTM_SecRegister(const tBTM_SEC_APP_CBACKS *p_cb_info);
// True when stored (two slots) / removed.
bool BTM_SecAddRmtNameNotifyCallback(tBTM_RMT_NAME_NOTIFY_CB *p_callback);
bool BTM_SecDeleteRmtNameNotifyCallback(tBTM_RMT_NAME_NOTIFY_CB *p_callback);
// Connectionless channels have no security here: false.
bool BTM_SetUCDSecurityLevel(bool is_originator, const char *p_name, uint8_t service_id, uint16_t sec_level,
                             uint16_t ucd_psm, uint32_t mx_proto_id, uint32_t mx_chan_id);
uint8_t BTM_SecClrUCDService(uint8_t service_id);
// The answer to an authorize upcall: 0 authorizes (and takes the trusted
// mask when given), anything else ends the check with that result.
void BTM_DeviceAuthorized(const BD_ADDR bd_addr, uint8_t res, const uint32_t *p_trusted_mask);
// Encrypts the link: 0 already encrypted, 1 started, 2 busy, 6 not
// connected, or the failure; the callback (may be NULL) gets it too.
tBTM_RESULT BTM_SetEncryption(const BD_ADDR bd_addr, tBT_TRANSPORT transport, tBTM_SEC_DONE_CB *p_callback,
                              void *p_ref_data);
// The low byte of the device's security flags; false for an unknown device.
bool BTM_GetSecurityFlags(const BD_ADDR bd_addr, uint8_t *p_sec_flags);
// Low byte for BR/EDR, high byte otherwise.
bool BTM_GetSecurityFlagsByTransport(const BD_ADDR bd_addr, uint8_t *p_sec_flags, tBT_TRANSPORT transport);
// The device's trusted-services mask, or NULL.
uint32_t *BTM_ReadTrustedMask(const BD_ADDR bd_addr);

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


// ---- SCO and eSCO links ----

#define BTM_LINK_TYPE_SCO 0
#define BTM_LINK_TYPE_ESCO 2

// (e)SCO packet-type bits (HCI); the EDR bits forbid their type when set.
#define BTM_SCO_PKT_TYPES_MASK_HV1 0x0001
#define BTM_SCO_PKT_TYPES_MASK_HV2 0x0002
#define BTM_SCO_PKT_TYPES_MASK_HV3 0x0004
#define BTM_SCO_PKT_TYPES_MASK_EV3 0x0008
#define BTM_SCO_PKT_TYPES_MASK_EV4 0x0010
#define BTM_SCO_PKT_TYPES_MASK_EV5 0x0020
#define BTM_SCO_PKT_TYPES_MASK_NO_2_EV3 0x0040
#define BTM_SCO_PKT_TYPES_MASK_NO_3_EV3 0x0080
#define BTM_SCO_PKT_TYPES_MASK_NO_2_EV5 0x0100
#define BTM_SCO_PKT_TYPES_MASK_NO_3_EV5 0x0200
#define BTM_SCO_LINK_ONLY_MASK 0x0007   // HV1-HV3
#define BTM_ESCO_LINK_ONLY_MASK 0x0038  // EV3-EV5
#define BTM_SCO_LINK_ALL_PKT_MASK 0x003F
#define BTM_SCO_EXCEPTION_PKTS_MASK 0x03C0  // every EDR type forbidden

// The settings of a link (16 bytes).
typedef struct {
  uint32_t tx_bw;  // bytes per second
  uint32_t rx_bw;
  uint16_t max_latency;  // ms
  uint16_t voice_contfmt;
  uint16_t packet_types;
  uint8_t retrans_effort;
  uint8_t spare;
} tBTM_ESCO_SETTINGS;

// What BTM_ChangeEScoLinkParms changes.
typedef struct {
  uint16_t max_latency;
  uint16_t packet_types;  // the types sent are written back here
  uint8_t retrans_effort;
} tBTM_CHG_ESCO_PARAMS;

// eSCO events given to a slot's eSCO event callback.
#define BTM_ESCO_CHG_EVT 1
#define BTM_ESCO_CONN_REQ_EVT 2

typedef struct {
  uint16_t sco_inx;
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  uint8_t link_type;
} tBTM_ESCO_CONN_REQ_EVT_DATA;

typedef struct {
  uint16_t sco_inx;
  uint16_t rx_pkt_len;
  uint16_t tx_pkt_len;
  BD_ADDR bd_addr;
  uint8_t hci_status;
  uint8_t tx_interval;
  uint8_t retrans_window;
} tBTM_CHG_ESCO_EVT_DATA;

typedef union {
  tBTM_CHG_ESCO_EVT_DATA chg_evt;
  tBTM_ESCO_CONN_REQ_EVT_DATA conn_evt;
} tBTM_ESCO_EVENT;

// Both called on the stack task; the record is valid only during the call.
typedef void(tBTM_ESCO_EVENT_CB)(uint8_t event, tBTM_ESCO_EVENT *p_data);
// Connected and disconnected callbacks: the slot index.
typedef void(tBTM_SCO_CB)(uint16_t sco_inx);
// A Connection Request found no slot: a free slot now listens for its peer.
typedef void(tBTM_SCO_IND_CBACK)(uint16_t sco_inx);

// Takes a slot: as originator on the ACL link to bd_addr, or as acceptor
// for bd_addr (NULL: any peer whose request the owner answers through its
// eSCO event callback). pkt_types 0 takes the default types.
// BTM_CMD_STARTED (with *p_sco_inx), BTM_BUSY, BTM_NO_RESOURCES or
// BTM_UNKNOWN_ADDR (no ACL link); *p_sco_inx is 0xFFFF without a slot.
tBTM_RESULT BTM_CreateSco(const uint8_t *bd_addr, bool is_orig, uint16_t pkt_types, uint16_t *p_sco_inx,
                          tBTM_SCO_CB *p_conn_cb, tBTM_SCO_CB *p_disc_cb);
// BTM_SUCCESS (freed), BTM_CMD_STARTED (the link is being disconnected; the
// disconnected callback follows), BTM_NO_RESOURCES or BTM_UNKNOWN_ADDR.
tBTM_RESULT BTM_RemoveSco(uint16_t sco_inx);
// Always BTM_SUCCESS.
tBTM_RESULT BTM_SetEScoMode(uint8_t sco_mode, const tBTM_ESCO_SETTINGS *p_parms);
// BTM_SUCCESS, BTM_ILLEGAL_VALUE (bad or free slot), BTM_MODE_UNSUPPORTED
// (no eSCO support).
tBTM_RESULT BTM_RegForEScoEvts(uint16_t sco_inx, tBTM_ESCO_EVENT_CB *p_esco_cback);
// Answers a request shown through BTM_ESCO_CONN_REQ_EVT: hci_status 0
// accepts (p_parms NULL: the defaults), any other rejects with it.
void BTM_EScoConnRsp(uint16_t sco_inx, uint8_t hci_status, const tBTM_ESCO_SETTINGS *p_parms);
// 0xFFFF unless connected.
uint16_t BTM_ReadScoHandle(uint16_t sco_inx);
// NULL unless the peer is known.
const uint8_t *BTM_ReadScoBdAddr(uint16_t sco_inx);
// Slots with a request under way or a link.
uint8_t BTM_GetNumScoLinks(void);

// Without a caller in this system.
// BTM_CMD_STARTED, BTM_NO_RESOURCES, or BTM_WRONG_MODE (not connected).
tBTM_RESULT BTM_ChangeEScoLinkParms(uint16_t sco_inx, tBTM_CHG_ESCO_PARAMS *p_parms);
tBTM_RESULT BTM_SetScoPacketTypes(uint16_t sco_inx, uint16_t pkt_types);
uint16_t BTM_ReadScoPacketTypes(uint16_t sco_inx);
// The last reason, then 0xFFFF.
uint16_t BTM_ReadScoDiscReason(void);
uint16_t BTM_ReadDeviceScoPacketTypes(void);
// sco_inx 3: the first connected slot. BTM_SUCCESS, or BTM_WRONG_MODE with
// *p_parms zeroed.
tBTM_RESULT BTM_ReadEScoLinkParms(uint16_t sco_inx, tBTM_ESCO_DATA *p_parms);
// Voice data does not pass through the host: both refuse with
// BTM_NO_RESOURCES. BTM_WriteScoData takes the buffer (it is freed).
tBTM_RESULT BTM_ConfigScoPath(uint8_t path, void *p_sco_data_cb, const void *p_pcm_parms, bool err_data_rpt);
tBTM_RESULT BTM_WriteScoData(uint16_t sco_inx, BT_HDR *p_buf);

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
#include "btm_link_api.h"
#include "btm_sec_api.h"
