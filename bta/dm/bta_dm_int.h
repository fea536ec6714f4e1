// The device manager's own: its request messages, its control blocks and
// its constant configuration, shared by its actions (bta_dm_act.cc), its
// dispatch (bta_dm_main.cc) and its API (bta_dm_api.cc).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bta_api.h"
#include "bta_sys.h"
#include "btm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Request events (module 1) ---- */

enum {
  BTA_DM_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_DM),
  BTA_DM_API_DISABLE_EVT,
  BTA_DM_API_SET_NAME_EVT,
  BTA_DM_API_SET_VISIBILITY_EVT,
  BTA_DM_API_SET_AFH_CHANNELS_EVT,
  BTA_API_DM_SIG_STRENGTH_EVT,
  BTA_DM_API_VENDOR_SPECIFIC_COMMAND_EVT,
  BTA_DM_API_TX_INQPWR_EVT,
  BTA_DM_ACL_CHANGE_EVT,
  BTA_DM_API_ADD_DEVICE_EVT,
  BTA_DM_API_REMOVE_ACL_EVT,
  BTA_DM_API_BOND_EVT,
  BTA_DM_API_BOND_CANCEL_EVT,
  BTA_DM_API_PIN_REPLY_EVT,
  BTA_DM_API_LINK_POLICY_EVT,
  BTA_DM_API_AUTH_REPLY_EVT,
  BTA_DM_PM_BTM_STATUS_EVT,
  BTA_DM_PM_TIMER_EVT,
  BTA_DM_API_CONFIRM_EVT,
  BTA_DM_API_SET_ENCRYPTION_EVT,
  BTA_DM_API_PASKY_CANCEL_EVT,
  BTA_DM_API_REMOVE_DEVICE_EVT,
  BTA_DM_API_UPDATE_EIR_UUID_EVT,
  BTA_DM_API_SET_EIR_CONFIG_EVT,
  BTA_DM_API_ENABLE_TEST_MODE_EVT,
  BTA_DM_API_DISABLE_TEST_MODE_EVT,
  BTA_DM_API_EXECUTE_CBACK_EVT,
  BTA_DM_API_SET_AFH_CHANNEL_ASSESMENT_EVT,
  BTA_DM_API_SET_RF_TEST_MODE_EVT,
  BTA_DM_API_PASSKEY_REPLY_EVT,
  BTA_DM_API_SIG_STRENGTH_RSSI_EVT,
  BTA_DM_API_SIG_STRENGTH_LINK_EVT,
  BTA_DM_MAX_EVT
};

// Request events of the search module (module 2).
enum {
  BTA_DM_API_SEARCH_EVT = BTA_SYS_EVT_START(BTA_ID_DM_SEARCH),
  BTA_DM_API_SEARCH_CANCEL_EVT,
  BTA_DM_API_DISCOVER_EVT,
  BTA_DM_API_DI_DISCOVER_EVT = BTA_SYS_EVT_START(BTA_ID_DM_SEARCH) | 0x08,
};

/* ---- Request messages ---- */

// The BT_HDR at the head of every request, spelt out so that the request's
// fields can follow it.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_DM_HDR;
#ifdef __cplusplus
static_assert(sizeof(tBTA_DM_HDR) == sizeof(BT_HDR), "a request starts with a BT_HDR");
#endif

typedef struct {
  tBTA_DM_HDR hdr;
  tBTA_DM_SEC_CBACK *p_sec_cback;
} tBTA_DM_API_ENABLE;

typedef struct {
  tBTA_DM_HDR hdr;
  char name[BD_NAME_LEN];  // at most 247 bytes, terminated
} tBTA_DM_API_SET_NAME;

typedef struct {
  tBTA_DM_HDR hdr;
  tBTA_DM_DISC disc_mode;  // BTA_DM_IGNORE: unchanged
  tBTA_DM_CONN conn_mode;
  uint8_t pair_mode;
  uint8_t conn_paired_only;
} tBTA_DM_API_SET_VISIBILITY;

typedef struct {
  tBTA_DM_HDR hdr;
  uint8_t first;
  uint8_t last;
} tBTA_DM_API_SET_AFH_CHANNELS;

typedef struct {
  tBTA_DM_HDR hdr;
  uint16_t opcode;
  uint16_t param_len;
  uint8_t *p_param_buf;  // the bytes behind this record, or NULL
  tBTM_VSC_CMPL_CB p_cback;
} tBTA_DM_API_VENDOR_SPECIFIC_COMMAND;

typedef struct {
  tBTA_DM_HDR hdr;
  int8_t tx_power;
} tBTA_DM_API_TX_INQPWR;

typedef struct {
  tBTA_DM_HDR hdr;
  tBTA_SIG_STRENGTH_MASK mask;
  uint16_t period;
  bool start;
} tBTA_DM_API_SIG_STRENGTH;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
} tBTA_DM_API_RSSI_LINK;

// A link event of the link manager, copied by bta_dm_bl_change_cback.
typedef struct {
  tBTA_DM_HDR hdr;
  uint8_t event;  // BTM_BL_*_EVT
  bool is_new;
  uint8_t busy_level;
  uint8_t busy_level_flags;
  uint8_t new_role;
  BD_ADDR bd_addr;
  uint8_t hci_status;
} tBTA_DM_ACL_CHANGE;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dc;
  BT_LINK_KEY link_key;
  tBTA_SERVICE_MASK tm;
  bool is_trusted;
  uint8_t key_type;
  tBTA_IO_CAP io_cap;
  bool link_key_known;
  bool dc_known;
  BT_DEVICE_NAME bd_name;
  uint8_t features[24];
} tBTA_DM_API_ADD_DEVICE;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  bool remove_dev;
  uint8_t transport;
} tBTA_DM_API_REMOVE_ACL;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t transport;
} tBTA_DM_API_BOND;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
} tBTA_DM_API_BOND_CANCEL;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  bool accept;
  uint8_t pin_len;  // 0 and no PIN when refusing
  uint8_t p_pin[16];
} tBTA_DM_API_PIN_REPLY;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  uint16_t policy_mask;
  bool set;
} tBTA_DM_API_LINK_POLICY;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  tBTA_SERVICE_ID service;
  tBTA_AUTH_RESP response;
} tBTA_DM_API_AUTH_REPLY;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  bool accept;
} tBTA_DM_API_CONFIRM;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  bool accept;
  uint32_t passkey;
} tBTA_DM_API_PASSKEY_REPLY;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
} tBTA_DM_API_PASSKEY_CANCEL;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t transport;
  tBTA_DM_ENCRYPT_CBACK *p_callback;
  tBTA_DM_BLE_SEC_ACT sec_act;
} tBTA_DM_API_SET_ENCRYPTION;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
} tBTA_DM_API_REMOVE_DEVICE;

typedef struct {
  tBTA_DM_HDR hdr;
  bool is_add;
  tBT_UUID uuid;
} tBTA_DM_API_UPDATE_EIR_UUID;

typedef struct {
  tBTA_DM_HDR hdr;
  tBTA_DM_EIR_CONF *p_eir_cfg;
} tBTA_DM_API_SET_EIR_CONFIG;

typedef struct {
  tBTA_DM_HDR hdr;
  void *p_param;
  tBTA_DM_EXEC_CBACK *p_exec_cback;
} tBTA_DM_API_EXECUTE_CBACK;

typedef struct {
  tBTA_DM_HDR hdr;
  uint8_t enable_or_disable;
} tBTA_DM_API_SET_AFH_CHANNEL_ASSESSMENT;

typedef struct {
  tBTA_DM_HDR hdr;
  uint8_t mode;
  uint16_t frequency;
  uint8_t power;
  uint8_t data_type;
  uint8_t modulation;
} tBTA_DM_API_SET_RF_TEST_MODE;

// A power-mode status of the link manager (bta_dm_pm_btm_cback).
typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t status;  // BTM_PM_MD_* or BTM_PM_STS_*
  uint16_t value;
  uint8_t hci_status;
} tBTA_DM_PM_BTM_STATUS;

// A power-mode delay ran out for this peer.
typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
} tBTA_DM_PM_TIMER;

typedef struct {
  tBTA_DM_HDR hdr;
  tBTA_DM_INQ inq_params;
  tBTA_SERVICE_MASK services;
  tBTA_DM_SEARCH_CBACK *p_cback;
  uint8_t rs_res;  // retry after a role switch: 0
} tBTA_DM_API_SEARCH;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  tBTA_SERVICE_MASK services;
  tBTA_DM_SEARCH_CBACK *p_cback;
  bool sdp_search;
  uint8_t transport;
  uint8_t num_uuid;
  tBT_UUID *p_uuid;  // num_uuid UUIDs behind this record
  tBT_UUID uuid;     // the UUID of a BTA_USER_SERVICE_MASK request
} tBTA_DM_API_DISCOVER;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  tSDP_DISC_DB *p_sdp_db;
  uint32_t len;
  tBTA_DM_SEARCH_CBACK *p_cback;
} tBTA_DM_API_DI_DISC;

typedef union {
  tBTA_DM_HDR hdr;
  tBTA_DM_API_ENABLE enable;
  tBTA_DM_API_SET_NAME set_name;
  tBTA_DM_API_SET_VISIBILITY set_visibility;
  tBTA_DM_API_SET_AFH_CHANNELS set_afhchannels;
  tBTA_DM_API_VENDOR_SPECIFIC_COMMAND vendor_command;
  tBTA_DM_API_TX_INQPWR tx_inq_pwr;
  tBTA_DM_API_SIG_STRENGTH sig_strength;
  tBTA_DM_API_RSSI_LINK rssi_link;
  tBTA_DM_ACL_CHANGE acl_change;
  tBTA_DM_API_ADD_DEVICE add_dev;
  tBTA_DM_API_REMOVE_ACL remove_acl;
  tBTA_DM_API_BOND bond;
  tBTA_DM_API_BOND_CANCEL bond_cancel;
  tBTA_DM_API_PIN_REPLY pin_reply;
  tBTA_DM_API_LINK_POLICY link_policy;
  tBTA_DM_API_AUTH_REPLY auth_reply;
  tBTA_DM_PM_BTM_STATUS pm_status;
  tBTA_DM_PM_TIMER pm_timer;
  tBTA_DM_API_CONFIRM confirm;
  tBTA_DM_API_PASSKEY_REPLY passkey_reply;
  tBTA_DM_API_PASSKEY_CANCEL passkey_cancel;
  tBTA_DM_API_SET_ENCRYPTION set_encryption;
  tBTA_DM_API_REMOVE_DEVICE remove_dev;
  tBTA_DM_API_UPDATE_EIR_UUID update_eir_uuid;
  tBTA_DM_API_SET_EIR_CONFIG set_eir_cfg;
  tBTA_DM_API_EXECUTE_CBACK exec_cback;
  tBTA_DM_API_SET_AFH_CHANNEL_ASSESSMENT set_afh_channel_assessment;
  tBTA_DM_API_SET_RF_TEST_MODE set_rf_test_mode;
  tBTA_DM_API_SEARCH search;
  tBTA_DM_API_DISCOVER discover;
  tBTA_DM_API_DI_DISC di_disc;
} tBTA_DM_MSG;

/* ---- The device list ---- */

#define BTA_DM_NUM_PEER_DEVICE 7  // as many as the link manager allows ACL links

// conn_state
#define BTA_DM_NOT_CONNECTED 0
#define BTA_DM_CONNECTED 1
#define BTA_DM_UNPAIRING 2

// pref_role
#define BTA_ANY_ROLE 0
#define BTA_MASTER_ROLE_PREF 1
#define BTA_MASTER_ROLE_ONLY 2

// info
#define BTA_DM_DI_NONE 0x00
#define BTA_DM_DI_SET_SNIFF 0x01  // this side asked for sniff
#define BTA_DM_DI_INT_SNIFF 0x02  // sniff entered after our request
#define BTA_DM_DI_ACP_SNIFF 0x04  // sniff entered at the peer's request
#define BTA_DM_DI_USE_SSR 0x10    // both sides support sniff subrating
#define BTA_DM_DI_AV_ACTIVE 0x20  // an A2DP stream is busy on this link

typedef struct {
  BD_ADDR peer_bdaddr;
  uint16_t link_policy;
  uint8_t conn_state;
  uint8_t pref_role;
  uint8_t info;
  tBTA_DM_ENCRYPT_CBACK *p_encrypt_cback;
  uint8_t pm_mode_attempted;
  uint8_t pm_mode_failed;
  bool remove_dev_pending;
} tBTA_DM_PEER_DEVICE;

typedef struct {
  tBTA_DM_PEER_DEVICE peer_device[BTA_DM_NUM_PEER_DEVICE];
  uint8_t count;
} tBTA_DM_ACTIVE_LINK;

/* ---- Control blocks ---- */

#define BTA_DM_NUM_PM_TIMER 3

typedef struct {
  bool running;  // a periodic round over the device list goes on
  uint8_t next;  // the next peer of the device list to read
  bool pending;  // a read of this kind is out
} tBTA_DM_SIG_ROUND;
#define BTA_EIR_SERVER_NUM_CUSTOM_UUID 8

// A power-mode delay and the peer it runs for.
typedef struct {
  GKI_TIMER_ENTRY timer;
  BD_ADDR peer_bdaddr;
  bool in_use;
} tBTA_PM_TIMER;

typedef struct {
  bool is_bta_dm_active;
  tBTA_DM_ACTIVE_LINK device_list;
  tBTA_DM_SEC_CBACK *p_sec_cback;
  GKI_TIMER_ENTRY signal_strength_timer;
  tBTA_SIG_STRENGTH_MASK signal_strength_mask;
  uint16_t signal_strength_period;
  BD_ADDR signal_strength_rssi_bd_addr;
  BD_ADDR signal_strength_link_bd_addr;
  // The periodic reads go one listed peer at a time per kind (RSSI, link
  // quality): the link manager holds one read of a kind at a time.
  tBTA_DM_SIG_ROUND signal_strength_round[2];
  bool disabling;
  GKI_TIMER_ENTRY disable_timer;  // param: 0 first trial, 1 second
  uint8_t pm_id;
  tBTA_PM_TIMER pm_timer[BTA_DM_NUM_PM_TIMER];
  uint32_t role_policy_mask;  // modules that cleared the default role switch
  uint16_t cur_policy;        // default link policy
  uint16_t rs_event;
  tBTA_DM_API_SEARCH search_msg;
  uint8_t cur_av_count;  // busy A2DP streams
  uint16_t inquiry_scan_window;
  uint16_t inquiry_scan_interval;
  uint16_t page_scan_window;
  uint16_t page_scan_interval;
  // A PIN or Simple Pairing request waiting for the peer's name.
  BD_ADDR pin_bd_addr;
  BT_DEVICE_CLASS pin_dev_class;
  tBTA_DM_SEC_EVT pin_evt;
  uint32_t num_val;
  bool just_works;
  tBTA_AUTH_REQ loc_auth_req;
  tBTA_AUTH_REQ rmt_auth_req;
  tBTA_IO_CAP loc_io_caps;
  tBTA_IO_CAP rmt_io_caps;
  bool disable_pair_mode;
  bool conn_paired_only;
  uint32_t eir_uuid[2];
  tBT_UUID custom_uuid[BTA_EIR_SERVER_NUM_CUSTOM_UUID];
  GKI_TIMER_ENTRY switch_delay_timer;
} tBTA_DM_CB;

// The search module's (bta_dm_search.cc).
#define BTA_DM_SDP_DB_SIZE 8000
#define BTA_DM_RAW_DATA_SIZE 4096
typedef struct {
  tBTA_DM_SEARCH_CBACK *p_search_cback;
  tBTM_INQ_RESULTS *p_btm_inq_info;  // the entry being handled; NULL outside a search walk
  tBTA_SERVICE_MASK services;
  tBTA_SERVICE_MASK services_to_search;
  tBTA_SERVICE_MASK services_found;
  tSDP_DISC_DB *p_sdp_db;  // owned while a query runs
  uint16_t state;
  BD_ADDR peer_bdaddr;
  bool name_discover_done;
  BT_DEVICE_NAME peer_name;
  GKI_TIMER_ENTRY search_timer;
  uint8_t service_index;  // the next one to query; 31 is the caller's UUID
  BT_HDR *p_search_queue;  // a search or discover request received while cancelling
  bool wait_disc;          // the discovery opened the link and waits for it to drop
  bool sdp_results;        // its result was reported already
  tSDP_UUID_VAL uuid;      // the caller's
  uint8_t peer_scn;        // the RFCOMM channel found for the caller's UUID
  bool sdp_search;         // SDP even when the inquiry EIR lists the services
  // The services found so far on this device, across its queries.
  uint8_t num_uuids;
  uint8_t uuid_list[BTA_DM_MAX_DISC_UUIDS][LEN_UUID_128];
} tBTA_DM_SEARCH_CB;
#define BTA_DM_SEARCH_IDLE 0
#define BTA_DM_SEARCH_ACTIVE 1
#define BTA_DM_SEARCH_CANCELLING 2
#define BTA_DM_DISCOVER_ACTIVE 3

// Device ID: the handles of the additional local records.
#define BTA_DI_NUM_MAX 3
typedef struct {
  tSDP_DISC_DB *p_di_db;  // the caller's, while a Device ID discovery runs
  uint32_t di_handle[BTA_DI_NUM_MAX];
  uint8_t di_num;
} tBTA_DM_DI_CB;

// The connections the power manager follows.
#define BTA_DM_NUM_CONN_SRVS 10
typedef struct {
  uint8_t id;
  uint8_t app_id;
  uint8_t state;
  BD_ADDR peer_bdaddr;
  bool new_request;
} tBTA_DM_SRVCS;
typedef struct {
  uint8_t count;
  tBTA_DM_SRVCS conn_srvc[BTA_DM_NUM_CONN_SRVS];
} tBTA_DM_CONNECTED_SRVCS;

extern tBTA_DM_CB bta_dm_cb;
extern tBTA_DM_SEARCH_CB bta_dm_search_cb;
extern tBTA_DM_DI_CB bta_dm_di_cb;
extern tBTA_DM_CONNECTED_SRVCS bta_dm_conn_srvcs;

/* ---- Constant configuration ---- */

typedef struct {
  BT_DEVICE_CLASS dev_cod;
  uint16_t policy_settings;
  uint16_t page_timeout;
  uint16_t link_timeout;
  bool avoid_scatter;
} tBTA_DM_CFG;

// The role table: a header row {0, entries, scatternet policy}, then
// {module id, app id (255 any), role}.
typedef struct {
  uint8_t id;
  uint8_t app_id;
  uint8_t cfg;
} tBTA_DM_RM;
#define BTA_ALL_APP_ID 0xFF
#define BTA_DM_NO_SCATTERNET 0
#define BTA_DM_PARTIAL_SCATTERNET 1
#define BTA_DM_FULL_SCATTERNET 2

typedef struct {
  uint16_t manufacturer;
  uint16_t lmp_sub_version;  // every bit of the mask must be set
  uint8_t lmp_version;
} tBTA_DM_LMP_VER_INFO;
#define BTA_DM_MAX_ROLE_SWITCH_BLACKLIST_COUNT 5

extern const tBTA_DM_CFG *p_bta_dm_cfg;
extern const tBTA_DM_RM *p_bta_dm_rm_cfg;
// The EIR configuration in use; the built-in one until the HAL sets its own.
extern const tBTA_DM_EIR_CONF bta_dm_eir_cfg;
extern const tBTA_DM_EIR_CONF *p_bta_dm_eir_cfg;
// Power actions: higher values are stricter.
typedef uint8_t tBTA_DM_PM_ACTION;
#define BTA_DM_PM_NO_ACTION 0x00
#define BTA_DM_PM_NO_PREF 0x01  // the service's entry is removed
#define BTA_DM_PM_PARK 0x10
#define BTA_DM_PM_SNIFF 0x20    // 0x20 to 0x24: sniff with parameter set 0 to 4
#define BTA_DM_PM_SNIFF1 0x21
#define BTA_DM_PM_SNIFF2 0x22
#define BTA_DM_PM_SNIFF3 0x23
#define BTA_DM_PM_SNIFF4 0x24
#define BTA_DM_PM_SNIFF_MASK 0x0F
#define BTA_DM_PM_ACTIVE 0x40
#define BTA_DM_PM_RETRY 0x80
#define BTA_DM_PM_PARK_SNIFF 0x30  // the low-power actions

// The events of a power-mode entry are the fan-out's statuses 0 to 7, then
// retry.
#define BTA_DM_PM_NUM_EVTS 9
#define BTA_DM_PM_PARK_IDX 5  // the parameter set of park
#define BTA_DM_PM_NUM_MD 6

typedef struct {
  tBTA_DM_PM_ACTION power_mode;
  uint16_t timeout;  // ms
} tBTA_DM_PM_ACTN;

typedef struct {
  uint8_t allow_mask;                             // BTA_DM_PM_PARK and BTA_DM_PM_SNIFF
  tBTA_DM_PM_ACTN actn_tbl[BTA_DM_PM_NUM_EVTS][2];  // per event: first and second preference
} tBTA_DM_PM_SPEC;

// The policy table: a header row {0, rows, 0}, then {module id, app id (255
// any), power-mode entry}.
typedef struct {
  uint8_t id;
  uint8_t app_id;
  uint8_t spec_idx;
} tBTA_DM_PM_CFG;

extern const tBTA_DM_PM_CFG *p_bta_dm_pm_cfg;
extern const tBTA_DM_PM_SPEC *p_bta_dm_pm_spec;
extern const tBTM_PM_SETTINGS *p_bta_dm_pm_md;
extern const tBTA_DM_LMP_VER_INFO bta_role_switch_blacklist[BTA_DM_MAX_ROLE_SWITCH_BLACKLIST_COUNT];
extern const uint16_t bta_service_id_to_uuid_lkup_tbl[BTA_MAX_SERVICE_ID];
extern const uint8_t bta_service_id_to_btm_srv_id_lkup_tbl[BTA_MAX_SERVICE_ID];

/* ---- Registration and dispatch ---- */

extern const tBTA_SYS_MODULE_REC bta_dm_reg;
extern const tBTA_SYS_MODULE_REC bta_dm_search_reg;
bool bta_dm_sm_execute(BT_HDR *p_msg);
void bta_dm_sm_disable(void);
bool bta_dm_search_sm_execute(BT_HDR *p_msg);
void bta_dm_search_sm_disable(void);

// The security upcalls registered with the security manager.
extern const tBTM_SEC_APP_CBACKS bta_security;

/* ---- Actions ---- */

void bta_dm_enable(tBTA_DM_MSG *p_data);
void bta_dm_disable(tBTA_DM_MSG *p_data);
void bta_dm_set_dev_name(tBTA_DM_MSG *p_data);
void bta_dm_set_visibility(tBTA_DM_MSG *p_data);
void bta_dm_set_afhchannels(tBTA_DM_MSG *p_data);
void bta_dm_signal_strength(tBTA_DM_MSG *p_data);
void bta_dm_vendor_spec_command(tBTA_DM_MSG *p_data);
void bta_dm_tx_inqpower(tBTA_DM_MSG *p_data);
void bta_dm_acl_change(tBTA_DM_MSG *p_data);
void bta_dm_add_device(tBTA_DM_MSG *p_data);
void bta_dm_close_acl(tBTA_DM_MSG *p_data);
void bta_dm_bond(tBTA_DM_MSG *p_data);
void bta_dm_bond_cancel(tBTA_DM_MSG *p_data);
void bta_dm_pin_reply(tBTA_DM_MSG *p_data);
void bta_dm_link_policy(tBTA_DM_MSG *p_data);
void bta_dm_auth_reply(tBTA_DM_MSG *p_data);
void bta_dm_pm_btm_status(tBTA_DM_MSG *p_data);
void bta_dm_pm_timer(tBTA_DM_MSG *p_data);
void bta_dm_confirm(tBTA_DM_MSG *p_data);
void bta_dm_set_encryption(tBTA_DM_MSG *p_data);
void bta_dm_passkey_cancel(tBTA_DM_MSG *p_data);
void bta_dm_remove_device(tBTA_DM_MSG *p_data);
void bta_dm_update_eir_uuid(tBTA_DM_MSG *p_data);
void bta_dm_set_eir_config(tBTA_DM_MSG *p_data);
void bta_dm_enable_test_mode(tBTA_DM_MSG *p_data);
void bta_dm_disable_test_mode(tBTA_DM_MSG *p_data);
void bta_dm_execute_callback(tBTA_DM_MSG *p_data);
void bta_dm_set_afh_channel_assesment(tBTA_DM_MSG *p_data);
void bta_dm_set_rf_test_mode(tBTA_DM_MSG *p_data);
void bta_dm_passkey_reply(tBTA_DM_MSG *p_data);
void bta_dm_signal_strength_rssi(tBTA_DM_MSG *p_data);
void bta_dm_signal_strength_link(tBTA_DM_MSG *p_data);

/* ---- Offered to the other parts of the device manager ---- */

tBTA_DM_PEER_DEVICE *bta_dm_find_peer_device(const BD_ADDR peer_addr);
// Publishes which listed peers are connected, for bta_dm_is_peer_connected
// on other threads; called wherever the device list or a peer's conn_state
// changes.
void bta_dm_publish_connected_peers(void);
// Any thread: the peer was listed with conn_state BTA_DM_CONNECTED when the
// stack task last published the list.
bool bta_dm_is_peer_connected(const BD_ADDR peer_addr);
uint8_t bta_dm_get_av_count(void);
void bta_dm_sys_hw_cback(tBTA_SYS_HW_EVT status);
void bta_dm_bl_change_cback(const tBTM_LINK_EVENT *p_data);
void bta_dm_rm_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_dm_policy_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_dm_disable_timer_cback(GKI_TIMER_ENTRY *p_tle);
void bta_dm_disable_conn_down_timer_cback(GKI_TIMER_ENTRY *p_tle);
void bta_dm_delay_role_switch_cback(GKI_TIMER_ENTRY *p_tle);
void bta_dm_adjust_roles(bool delay_role_switch);
// Sets (or clears) policy bits on a listed peer's link; clearing sniff or
// park makes the link active.
void bta_dm_peer_link_policy(tBTA_DM_PEER_DEVICE *p_peer, uint16_t policy, bool set);
// The encryption result of the link manager, for the request's callback.
void bta_dm_encrypt_cback(const BD_ADDR bd_addr, tBT_TRANSPORT transport, void *p_ref_data, tBTM_RESULT result);
// Removes the security record now, or when the peer's link goes down.
void bta_dm_remove_sec_dev_entry(const BD_ADDR remote_bd_addr);

// The power manager.
void bta_dm_init_pm(void);
void bta_dm_disable_pm(void);
void bta_dm_pm_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_dm_pm_btm_cback(const BD_ADDR bd_addr, uint8_t status, uint16_t value, uint8_t hci_status);
void bta_dm_pm_timer_cback(GKI_TIMER_ENTRY *p_tle);
// The EIR builder: its hook for the system manager, and the rebuild.
void bta_dm_eir_update_uuid(uint16_t uuid16, bool adding);
void bta_dm_set_eir(const char *local_name);
// The bytes of `name` a cut at `min_len` keeps (no UTF-8 character split).
size_t bta_dm_eir_name_cut(const char *name, size_t min_len);
// The search module: its cancel (NULL: the device manager's disable, which
// takes the search out of its state as a cancel request would), and the
// next device of a search walk.
void bta_dm_search_cancel(tBTA_DM_MSG *p_data);
void bta_dm_discover_next_device(void);

#ifdef __cplusplus
}
#endif
