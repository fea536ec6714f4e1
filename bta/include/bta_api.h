// The application layer's interface.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "btm_api.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t tBTA_STATUS;
#define BTA_SUCCESS 0
#define BTA_FAILURE 1
#define BTA_BUSY 3
#define BTA_NO_RESOURCES 4
#define BTA_WRONG_MODE 5

// The local Device ID record registered by the device manager.
typedef tSDP_DEV_ID_INFO tBTA_DI_RECORD;

// Registers a local Device ID record: BTA_SUCCESS and its handle in
// *p_handle, or BTA_FAILURE when three records exist already or SDP refuses.
tBTA_STATUS BTA_DmSetLocalDiRecord(const tBTA_DI_RECORD *p_device_info, uint32_t *p_handle);

/* ---- Services ---- */

// A service number 0 to 31: the bit position in the service masks of the
// device search and the HAL.
typedef uint8_t tBTA_SERVICE_ID;
#define BTA_RES_SERVICE_ID 0   // PnP Information (Device ID)
#define BTA_SPP_SERVICE_ID 1
#define BTA_DUN_SERVICE_ID 2
#define BTA_A2DP_SOURCE_SERVICE_ID 3
#define BTA_LAP_SERVICE_ID 4
#define BTA_HSP_SERVICE_ID 5   // headset audio gateway
#define BTA_HFP_SERVICE_ID 6   // hands-free audio gateway
#define BTA_OPP_SERVICE_ID 7
#define BTA_FTP_SERVICE_ID 8
#define BTA_CTP_SERVICE_ID 9
#define BTA_ICP_SERVICE_ID 10
#define BTA_SYNC_SERVICE_ID 11
#define BTA_BPP_SERVICE_ID 12
#define BTA_BIP_SERVICE_ID 13
#define BTA_PANU_SERVICE_ID 14
#define BTA_NAP_SERVICE_ID 15
#define BTA_GN_SERVICE_ID 16
#define BTA_SAP_SERVICE_ID 17
#define BTA_A2DP_SINK_SERVICE_ID 18
#define BTA_AVRCP_SERVICE_ID 19
#define BTA_HID_SERVICE_ID 20
#define BTA_AVRCP_TG_SERVICE_ID 21
#define BTA_PCE_SERVICE_ID 22
#define BTA_HSP_HS_SERVICE_ID 23  // headset
#define BTA_HFP_HS_SERVICE_ID 24  // hands-free unit
#define BTA_MCE_SERVICE_ID 25
#define BTA_MN_SERVICE_ID 26
#define BTA_HDP_SERVICE_ID 27
#define BTA_PBAP_SERVICE_ID 28  // phonebook client (the peer serves the phonebook)
#define BTA_VDP_SERVICE_ID 29
#define BTA_HIDD_SERVICE_ID 30
#define BTA_USER_SERVICE_ID 31  // the caller's UUID
#define BTA_MAX_SERVICE_ID 32

// One bit per service (1 << tBTA_SERVICE_ID).
typedef uint32_t tBTA_SERVICE_MASK;
#define BTA_HSP_SERVICE_MASK 0x00000020u
#define BTA_HDP_SERVICE_MASK 0x08000000u
#define BTA_ALL_SERVICE_MASK 0x3FFFFFFFu
#define BTA_USER_SERVICE_MASK 0x40000000u

/* ---- Enable, disable and the device manager's events ---- */

// The device manager's events to the HAL (its security callback).
typedef uint8_t tBTA_DM_SEC_EVT;
#define BTA_DM_ENABLE_EVT 0           // enable
#define BTA_DM_DISABLE_EVT 1          // no data
#define BTA_DM_PIN_REQ_EVT 2          // pin_req
#define BTA_DM_AUTH_CMPL_EVT 3        // auth_cmpl
#define BTA_DM_AUTHORIZE_EVT 4        // authorize
#define BTA_DM_LINK_UP_EVT 5          // link_up
#define BTA_DM_LINK_DOWN_EVT 6        // link_down
#define BTA_DM_SIG_STRENGTH_EVT 7     // sig_strength
#define BTA_DM_BUSY_LEVEL_EVT 8       // busy_level
#define BTA_DM_BOND_CANCEL_CMPL_EVT 9 // bond_cancel_cmpl
#define BTA_DM_SP_CFM_REQ_EVT 10      // cfm_req
#define BTA_DM_SP_KEY_NOTIF_EVT 11    // key_notif
#define BTA_DM_SP_RMT_OOB_EVT 12
#define BTA_DM_SP_KEYPRESS_EVT 13     // key_press
#define BTA_DM_ROLE_CHG_EVT 14        // role_chg
#define BTA_DM_DEV_UNPAIRED_EVT 23    // link_down (address only)
#define BTA_DM_HW_ERROR_EVT 24
#define BTA_DM_ENER_INFO_READ 26
#define BTA_DM_SP_PASSKEY_REQ_EVT 27  // pin_req
#define BTA_DM_RECREATE_BOND_EVT 50   // recreate_bond
#define BTA_DM_REM_NAME_REQ_EVT 51

// A peer's name as the device manager reports it: NUL-terminated.
typedef char tBTA_DM_BD_NAME[BD_NAME_LEN + 1];

typedef struct {
  BD_ADDR bd_addr;  // the controller's; zero on failure
  tBTA_STATUS status;
} tBTA_DM_ENABLE;

// BTA_DM_PIN_REQ_EVT and BTA_DM_SP_PASSKEY_REQ_EVT.
typedef struct {
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  tBTA_DM_BD_NAME bd_name;
} tBTA_DM_PIN_REQ;

typedef struct {
  BD_ADDR bd_addr;
  tBTA_DM_BD_NAME bd_name;
  bool key_present;
  BT_LINK_KEY key;
  uint8_t key_type;
  bool success;
  uint8_t fail_reason;  // HCI status
} tBTA_DM_AUTH_CMPL;

typedef struct {
  BD_ADDR bd_addr;
  tBTA_DM_BD_NAME bd_name;
  BT_DEVICE_CLASS dev_class;
  tBTA_SERVICE_ID service;
} tBTA_DM_AUTHORIZE;

typedef struct {
  BD_ADDR bd_addr;
} tBTA_DM_LINK_UP;

// BTA_DM_LINK_DOWN_EVT (status: the HCI disconnect reason) and
// BTA_DM_DEV_UNPAIRED_EVT (address only).
typedef struct {
  BD_ADDR bd_addr;
  uint8_t status;
} tBTA_DM_LINK_DOWN;

typedef uint8_t tBTA_SIG_STRENGTH_MASK;
#define BTA_SIG_STRENGTH_RSSI_MASK 1
#define BTA_SIG_STRENGTH_LINK_QUALITY_MASK 2

typedef struct {
  BD_ADDR bd_addr;
  tBTA_SIG_STRENGTH_MASK mask;
  int8_t rssi_value;
  uint8_t link_quality_value;
} tBTA_DM_SIG_STRENGTH;

typedef struct {
  uint8_t level;
  uint8_t level_flags;
} tBTA_DM_BUSY_LEVEL;

typedef struct {
  tBTA_STATUS result;
} tBTA_DM_BOND_CANCEL_CMPL;

typedef uint8_t tBTA_IO_CAP;
typedef uint8_t tBTA_AUTH_REQ;

typedef struct {
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  tBTA_DM_BD_NAME bd_name;
  uint32_t num_val;
  bool just_works;
  tBTA_AUTH_REQ loc_auth_req;
  tBTA_AUTH_REQ rmt_auth_req;
  tBTA_IO_CAP loc_io_caps;
  tBTA_IO_CAP rmt_io_caps;
} tBTA_DM_SP_CFM_REQ;

typedef struct {
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  tBTA_DM_BD_NAME bd_name;
  uint32_t passkey;
} tBTA_DM_SP_KEY_NOTIF;

typedef struct {
  BD_ADDR bd_addr;
  uint8_t notif_type;
} tBTA_DM_SP_KEY_PRESS;

typedef struct {
  BD_ADDR bd_addr;
  uint8_t new_role;  // 0 master, 1 slave
} tBTA_DM_ROLE_CHG;

typedef struct {
  BD_ADDR bd_addr;
} tBTA_DM_RECREATE_BOND;

// BTA_DM_REM_NAME_REQ_EVT, sent by the socket layer: a peer's name as read.
typedef struct {
  BD_ADDR bd_addr;
  uint16_t length;
  BT_DEVICE_NAME remote_bd_name;
} tBTA_DM_REM_NAME_REQ;

typedef union {
  tBTA_DM_ENABLE enable;
  tBTA_DM_PIN_REQ pin_req;
  tBTA_DM_AUTH_CMPL auth_cmpl;
  tBTA_DM_AUTHORIZE authorize;
  tBTA_DM_LINK_UP link_up;
  tBTA_DM_LINK_DOWN link_down;
  tBTA_DM_SIG_STRENGTH sig_strength;
  tBTA_DM_BUSY_LEVEL busy_level;
  tBTA_DM_BOND_CANCEL_CMPL bond_cancel_cmpl;
  tBTA_DM_SP_CFM_REQ cfm_req;
  tBTA_DM_SP_KEY_NOTIF key_notif;
  tBTA_DM_SP_KEY_PRESS key_press;
  tBTA_DM_ROLE_CHG role_chg;
  tBTA_DM_RECREATE_BOND recreate_bond;
  tBTA_DM_REM_NAME_REQ rem_name;
} tBTA_DM_SEC;

typedef void(tBTA_DM_SEC_CBACK)(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data);

// Starts the device manager; its enable is reported through `p_cback` as
// BTA_DM_ENABLE_EVT. 1 while a disable runs or without a buffer.
tBTA_STATUS BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback);
// Reported through the same callback as BTA_DM_DISABLE_EVT. 1 without a
// buffer.
tBTA_STATUS BTA_DisableBluetooth(void);
tBTA_STATUS BTA_EnableTestMode(void);
void BTA_DisableTestMode(void);
void BTA_DmSetRfTestMode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type, uint8_t modulation);
// Whether the controller is up (the link manager's view); any thread.
bool BTA_DmIsDeviceUp(void);
// The system manager's feature word.
void BTA_SysFeatures(uint16_t sys_features);

/* ---- Local device ---- */

typedef uint16_t tBTA_DM_DISC;
#define BTA_DM_NON_DISC 0
#define BTA_DM_GENERAL_DISC 2
typedef uint16_t tBTA_DM_CONN;
#define BTA_DM_NON_CONN 0
#define BTA_DM_CONN 1
#define BTA_DM_IGNORE 0xFF  // leaves a setting of BTA_DmSetVisibility unchanged

// At most 247 name bytes are kept.
void BTA_DmSetDeviceName(const char *p_name);
void BTA_DmSetVisibility(tBTA_DM_DISC disc_mode, tBTA_DM_CONN conn_mode, uint8_t pairable_mode,
                         uint8_t conn_filter);
void BTA_DmSetScanParam(uint16_t page_scan_interval, uint16_t page_scan_window, uint16_t inquiry_scan_interval,
                        uint16_t inquiry_scan_window);
void BTA_DmSetAfhChannels(uint8_t first, uint8_t last);
void BTA_DmSetAfhChannelAssessment(bool enable_or_disable);
void BTA_DmWriteInqTxPower(int8_t tx_power);
// 1 without a callback (nothing is posted) or without a buffer.
tBTA_STATUS BTA_DmVendorSpecificCommand(uint16_t opcode, uint8_t param_len, const uint8_t *p_param_buf,
                                        tBTM_VSC_CMPL_CB p_cback);

/* ---- Extended inquiry response ---- */

// What the local extended inquiry response carries beyond the name and
// the UUID lists. Absent parts have a length of 0 or a NULL pointer.
typedef struct tBTA_DM_EIR_CONF {
  uint8_t min_name_len;        // a shortened name keeps at most this many bytes
  uint32_t uuid_mask[2];       // the 16-bit services the EIR may list
  const int8_t *p_inq_tx_power;
  uint8_t flag_len;
  const uint8_t *p_flags;
  uint8_t manufac_spec_len;
  const uint8_t *p_manufac_spec;
  uint8_t additional_len;      // kept for the HAL; not written
  const uint8_t *p_additional;
} tBTA_DM_EIR_CONF;
// A service UUID into the local EIR, or out of it.
void BTA_DmEirAddUUID(tBT_UUID *p_uuid);
void BTA_DmEirRemoveUUID(tBT_UUID *p_uuid);
void BTA_DmSetEIRConfig(tBTA_DM_EIR_CONF *p_eir_cfg);
// The data of the first field of `type` in a received EIR, or NULL.
uint8_t *BTA_CheckEirData(uint8_t *p_eir, uint8_t type, uint8_t *p_length);
// Adds the services whose 16-bit UUIDs the EIR lists to *p_services.
void BTA_GetEirService(uint8_t *p_eir, tBTA_SERVICE_MASK *p_services);

/* ---- Search and discovery ---- */

typedef struct {
  uint8_t mode;
  uint8_t duration;
  uint8_t max_resps;
  bool report_dup;
  uint8_t filter_type;
  uint8_t filter_cond[DEV_CLASS_LEN * 2];  // an address or a class and its mask
} tBTA_DM_INQ;

// A list of UUIDs to discover.
typedef struct {
  uint8_t num_uuid;
  tBT_UUID *p_uuid;
} tBTA_SERVICE_MASK_EXT;

// The search callback's events.
typedef uint8_t tBTA_DM_SEARCH_EVT;
#define BTA_DM_INQ_RES_EVT 0             // inq_res, one per inquiry result
#define BTA_DM_INQ_CMPL_EVT 1            // inq_cmpl
#define BTA_DM_DISC_RES_EVT 2            // disc_res, one per device discovered
#define BTA_DM_DISC_BLE_RES_EVT 3        // not sent: no low-energy core
#define BTA_DM_DISC_CMPL_EVT 4           // no data: the search or discovery ended
#define BTA_DM_DI_DISC_CMPL_EVT 5        // di_disc
#define BTA_DM_SEARCH_CANCEL_CMPL_EVT 6  // no data

typedef struct {
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  bool remt_name_not_required;  // the callback sets it when it knows the name
  bool is_limited;              // limited discoverable (bit 5 of class byte 1)
  int8_t rssi;
  uint8_t *p_eir;  // the 240 EIR bytes, or NULL; valid during the callback
} tBTA_DM_INQ_RES;

typedef struct {
  uint8_t num_resps;
} tBTA_DM_INQ_CMPL;

#define BTA_DM_MAX_DISC_UUIDS 32  // UUIDs one discovery result carries at most

// The result field: BTA_SUCCESS, BTA_FAILURE, or BTA_DM_DISC_SCN_RESULT +
// the RFCOMM channel found for the caller's UUID.
#define BTA_DM_DISC_SCN_RESULT 3
typedef struct {
  BD_ADDR bd_addr;
  BT_DEVICE_NAME bd_name;
  tBTA_SERVICE_MASK services;
  uint8_t *p_raw_data;   // the raw SDP data of the last query, or NULL
  uint32_t raw_data_size;
  uint32_t num_uuids;
  uint8_t *p_uuid_list;  // num_uuids 128-bit UUIDs, most significant byte first
  uint16_t result;
} tBTA_DM_DISC_RES;

typedef struct {
  BD_ADDR bd_addr;
  uint8_t num_record;
  tBTA_STATUS result;
} tBTA_DM_DI_DISC_CMPL;

// The search callback's data; the pointers in it are valid during the
// callback only.
typedef union {
  tBTA_DM_INQ_RES inq_res;
  tBTA_DM_INQ_CMPL inq_cmpl;
  tBTA_DM_DISC_RES disc_res;
  tBTA_DM_DI_DISC_CMPL di_disc;
} tBTA_DM_SEARCH;
typedef tBTA_DM_SEARCH tBTA_DM_SEARCH_EVENT_DATA;

typedef void(tBTA_DM_SEARCH_CBACK)(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data);

void BTA_DmSearch(tBTA_DM_INQ *p_dm_inq, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK *p_cback);
void BTA_DmSearchCancel(void);
void BTA_DmDiscover(const BD_ADDR bd_addr, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK *p_cback,
                    bool sdp_search);
void BTA_DmDiscoverUUID(const BD_ADDR bd_addr, tBT_UUID *p_uuid, tBTA_DM_SEARCH_CBACK *p_cback, bool sdp_search);
void BTA_DmDiscoverByTransport(const BD_ADDR bd_addr, tBTA_SERVICE_MASK_EXT *p_services,
                               tBTA_DM_SEARCH_CBACK *p_cback, bool sdp_search, uint8_t transport);
void BTA_DmDiscoverExt(const BD_ADDR bd_addr, tBTA_SERVICE_MASK_EXT *p_services, tBTA_DM_SEARCH_CBACK *p_cback,
                       bool sdp_search);
// Device ID discovery into the caller's database of `len` bytes.
void BTA_DmDiDiscover(const BD_ADDR remote_device, tSDP_DISC_DB *p_db, uint32_t len, tBTA_DM_SEARCH_CBACK *p_cback);

/* ---- Pairing ---- */

void BTA_DmBond(const BD_ADDR bd_addr);
void BTA_DmBondByTransport(const BD_ADDR bd_addr, uint8_t transport);
void BTA_DmBondCancel(const BD_ADDR bd_addr);
// The PIN (at most 16 bytes) is carried only when accepting.
void BTA_DmPinReply(const BD_ADDR bd_addr, bool accept, uint8_t pin_len, const uint8_t *p_pin);
void BTA_DmConfirm(const BD_ADDR bd_addr, bool accept);
void BTA_DmPasskeyCancel(const BD_ADDR bd_addr);
void BTA_DmPasskeyReply(const BD_ADDR bd_addr, bool accept, uint32_t passkey);

// Answers of BTA_DmAuthorizeReply.
typedef uint8_t tBTA_AUTH_RESP;
#define BTA_DM_AUTH_PERM 0  // authorised for good
#define BTA_DM_AUTH_TEMP 1  // this time only
#define BTA_DM_AUTH_FAIL 2  // refused
void BTA_DmAuthorizeReply(const BD_ADDR bd_addr, tBTA_SERVICE_ID service, tBTA_AUTH_RESP response);

/* ---- Device records ---- */

// Adds or updates the device manager's record of a device (a bonded one at
// start): its class and link key when given (NULL: unknown), the services it
// is trusted for, its link key type and IO capability.
void BTA_DmAddDevice(const BD_ADDR bd_addr, const BT_DEVICE_CLASS dev_class, const BT_LINK_KEY link_key,
                     tBTA_SERVICE_MASK trusted_mask, bool is_trusted, uint8_t key_type, uint8_t io_cap);
// As BTA_DmAddDevice, with the name (248 bytes) and the 24 feature bytes
// when given.
void BTA_DmAddDevWithName(const BD_ADDR bd_addr, const BT_DEVICE_CLASS dev_class, const uint8_t *bd_name,
                          const uint8_t *features, const BT_LINK_KEY link_key, tBTA_SERVICE_MASK trusted_mask,
                          bool is_trusted, uint8_t key_type, uint8_t io_cap);
// 1 without a buffer.
tBTA_STATUS BTA_DmRemoveDevice(const BD_ADDR bd_addr);

/* ---- Links ---- */

void BTA_DmLinkPolicy(const BD_ADDR bd_addr, uint16_t policy_mask, bool set);
void BTA_DmSignalStrength(tBTA_SIG_STRENGTH_MASK mask, uint16_t period, bool start);
void BTA_DmGetRssi(const BD_ADDR bd_addr);
void BTA_DmGetLinkQuality(const BD_ADDR bd_addr);

typedef void(tBTA_DM_ENCRYPT_CBACK)(const BD_ADDR bd_addr, uint8_t transport, tBTA_STATUS result);
typedef uint8_t tBTA_DM_BLE_SEC_ACT;
void BTA_DmSetEncryption(const BD_ADDR bd_addr, uint8_t transport, tBTA_DM_ENCRYPT_CBACK *p_callback,
                         tBTA_DM_BLE_SEC_ACT sec_act);
void BTA_DmCloseACL(const BD_ADDR bd_addr, bool remove_dev, uint8_t transport);

// Readers of the device list and the link manager; any thread.
bool BTA_DmIsMaster(const BD_ADDR bd_addr);
// Whether the peer is listed as connected, from the list the stack task
// publishes: safe on any thread.
bool BTA_DmGetConnectionState(const BD_ADDR bd_addr);
bool BTA_DmUseSsr(const BD_ADDR bd_addr);
// Puts the peer's link into active mode, for a profile about to close its
// connection on it. Stack task.
void bta_dm_pm_active(const BD_ADDR peer_addr);

/* ---- Work on the stack task ---- */

typedef void(tBTA_DM_EXEC_CBACK)(void *p_param);
// Runs `p_callback(p_param)` on the stack task.
void bta_dmexecutecallback(tBTA_DM_EXEC_CBACK *p_callback, void *p_param);

/* ---- Device ID ---- */

// Reads a local Device ID record back: BTA_SUCCESS, or BTA_FAILURE.
tBTA_STATUS BTA_DmGetLocalDiRecord(tSDP_DEV_ID_RESULT *p_device_info, uint32_t *p_handle);
// Record `get_record_index` of a database a Device ID discovery filled.
tBTA_STATUS BTA_DmGetDiRecord(uint8_t get_record_index, tSDP_DEV_ID_RESULT *p_device_info, tSDP_DISC_DB *p_db);

/* ---- Low energy: no core beneath these, they do nothing ---- */

void BTA_DmAddBleKey(const BD_ADDR bd_addr, void *p_le_key, uint8_t key_type);
void BTA_DmAddBleDevice(const BD_ADDR bd_addr, uint8_t addr_type, uint8_t dev_type);
void BTA_DmBlePasskeyReply(const BD_ADDR bd_addr, bool accept, uint32_t passkey);
void BTA_DmBleSecurityGrant(const BD_ADDR bd_addr, uint8_t res);
void BTA_DmSetBlePrefConnParams(const BD_ADDR bd_addr, uint16_t min_conn_int, uint16_t max_conn_int,
                                uint16_t slave_latency, uint16_t supervision_tout);
void BTA_DmSetBleConnScanParams(uint16_t scan_interval, uint16_t scan_window);
void BTA_DmSetBleScanParams(uint32_t client_if, uint32_t scan_interval, uint32_t scan_window, uint8_t scan_mode,
                            void *p_cback);
void BTA_DmSetBleAdvParams(uint16_t adv_int_min, uint16_t adv_int_max, void *p_dir_bda);
void BTA_DmBleSetBgConnType(uint8_t bg_conn_type, void *p_select_cback);
void BTA_DmSearchExt(tBTA_DM_INQ *p_dm_inq, tBTA_SERVICE_MASK_EXT *p_services, tBTA_DM_SEARCH_CBACK *p_cback);
void BTA_DmBleEnableRemotePrivacy(const BD_ADDR bd_addr, bool privacy_enable);
void BTA_DmBleConfigLocalPrivacy(bool privacy_enable);

#ifdef __cplusplus
}
#endif
