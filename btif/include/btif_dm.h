// The HAL's device management: it takes every event of the device manager
// and of the device search on the BTIF task, keeps what it learns about
// remote devices in the store, and reports to the product's adapter table;
// and it carries the HAL calls for discovery, a peer's services and
// service records, the connection state and the signal strength.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_adapter.h"
#include "bt_types.h"
#include "bta_api.h"
#include "btif_util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Discovery states reported through discovery_state_changed_cb.
#define BT_DISCOVERY_STOPPED 0
#define BT_DISCOVERY_STARTED 1
#define BT_DISCOVERY_END 2

// ACL states reported through acl_state_changed_cb: connected, then on a
// disconnection the cause (when known) followed by disconnected.
#define BT_ACL_STATE_CONNECTED 0
#define BT_ACL_STATE_DISCONNECTED 1
#define BT_ACL_STATE_LINKLOSS 2
#define BT_ACL_STATE_PAGESCAN_TOUT 3
#define BT_ACL_STATE_PEER_USER 4
#define BT_ACL_STATE_POWER_OFF 5
#define BT_ACL_STATE_LOCAL_CAUSE 6

// Bond states (pairing_cb.state and bond_state_changed_cb).
#define BT_BOND_STATE_NONE 0
#define BT_BOND_STATE_BONDING 1
#define BT_BOND_STATE_BONDED 2

// The events of btif_dm_generic_evt.
#define BTIF_DM_CB_DISCOVERY_STARTED 0x8101
#define BTIF_DM_CB_CANCEL_DISCOVERY 0x8102
#define BTIF_DM_CB_CREATE_BOND 0x8103
#define BTIF_DM_CB_REMOVE_BOND 0x8104
#define BTIF_DM_CB_HID_REMOTE_NAME 0x8105
#define BTIF_DM_CB_BOND_STATE_BONDING 0x8106
#define BTIF_DM_CB_LE_TX_TEST 0x8107
#define BTIF_DM_CB_LE_RX_TEST 0x8108
#define BTIF_DM_CB_LE_TEST_END 0x8109

// A service record reported as BT_PROPERTY_SERVICE_RECORD.
typedef struct {
  bt_uuid128_t uuid;
  uint16_t channel;
  char name[256];
} bt_service_record_t;

// The payload of BTIF_DM_CB_CREATE_BOND.
typedef struct {
  BD_ADDR bd_addr;
  int transport;
} btif_dm_create_bond_cb_t;

// The bond under way; BTIF task (the HAL calls read it; a cancel clears its
// retries).
typedef struct {
  uint32_t state;
  BD_ADDR bd_addr;
  uint8_t bond_type;
  uint8_t pin_code_len;
  uint8_t is_ssp;
  uint8_t auth_req;
  uint8_t io_cap;
  uint8_t timeout_retries;
  uint8_t is_local_initiated;
  uint8_t sdp_attempts;
  BD_ADDR recreate_bd_addr;
  uint8_t recreate_flag;
  // Set when this attempt's pairing succeeded (a new key kept as the
  // key-storage rule says): only such a bond ends BONDED.
  uint8_t paired;
} btif_dm_pairing_cb_t;
extern btif_dm_pairing_cb_t pairing_cb;

// The local name used while the store holds none (32 bytes; "Tessomar"
// when empty at first use).
extern char btif_default_local_name[32];

/* ---- Event entry points (stack task -> BTIF task) ---- */

// The callback given to BTA_EnableBluetooth; the socket layer also sends
// BTA_DM_REM_NAME_REQ_EVT through it.
void bte_dm_evt(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data);
// The search callbacks of discovery, of a peer's services and of one
// service record.
void bte_search_devices_evt(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data);
void bte_dm_search_services_evt(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data);
void bte_dm_remote_service_record_evt(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data);

/* ---- Their handlers on the BTIF task (p_param: the copied event data) ---- */

void btif_dm_upstreams_evt(uint16_t event, char *p_param);
void btif_dm_search_devices_evt(uint16_t event, char *p_param);
void btif_dm_search_services_evt(uint16_t event, char *p_param);
void btif_dm_remote_service_record_evt(uint16_t event, char *p_param);
void btif_dm_generic_evt(uint16_t event, char *p_param);

/* ---- HAL operations (product threads) ---- */

// 13 while a profile connection is queued or a bond runs.
int btif_dm_start_discovery(void);
// 13 while a bond runs; a non-zero flag also reports BT_DISCOVERY_END.
int btif_dm_cancel_discovery(uint8_t flag);
int btif_dm_get_remote_services(BD_ADDR remote_addr);
int btif_dm_get_remote_service_record(BD_ADDR remote_addr, bt_uuid128_t *uuid);
// 0 without a link; else 1, plus 2 when encrypted on BR/EDR, plus 4 on LE.
int btif_dm_get_connection_state(const BD_ADDR bd_addr);
int btif_dm_update_signal_strength(uint8_t start, uint16_t period);
int btif_dm_get_rssi(const BD_ADDR bd_addr);
int btif_dm_get_link_quality(const BD_ADDR bd_addr);
int btif_dm_read_energy_info(void);

// The adapter's default for a property the store lacks: the local name
// (also stored), the scan mode 0 and the discovery timeout 120; else length
// 0 and 1.
int btif_dm_get_adapter_property(bt_prop_record_t *property);
// Starts (BTIF_DM_ENABLE_SERVICE) or stops (BTIF_DM_DISABLE_SERVICE) the
// profile of the one-byte service id in p_param, then reports the adapter's
// UUIDs; BTIF task.
void btif_dm_execute_service_request(uint16_t event, char *p_param);
// 0 for a known service id (its profile told), else 1.
int btif_in_execute_service_request(tBTA_SERVICE_ID service_id, bool b_enable);

// Stores a peer's name (when not empty), class (0: the stored one, else
// 0x1F00) and type (merged with the stored one) and reports them.
void btif_update_remote_properties(BD_ADDR bd_addr, const uint8_t *bd_name, const uint8_t *dev_class,
                                   int device_type);

/* ---- Predicates on stored data ---- */

bool check_cod(const BD_ADDR remote_bdaddr, uint32_t cod);
bool check_cod_hid(const BD_ADDR remote_bdaddr, uint32_t cod);
bool check_sdp_bl(const BD_ADDR remote_bdaddr);
bool check_hid_le(const BD_ADDR remote_bdaddr);
// The stored name, copied when both outputs are given (249 bytes).
bool check_cached_remote_name(const BD_ADDR remote_bdaddr, uint8_t *p_remote_bd_name, uint8_t *p_remote_bd_name_len);
// The EIR's complete, else shortened, name (at most 248 bytes, terminated).
bool check_eir_remote_name(const tBTA_DM_SEARCH *p_search_data, uint8_t *p_remote_bd_name,
                           uint8_t *p_remote_bd_name_len);

/* ---- Bonding ---- */

// 4 while a bond runs; else the bond starts on the BTIF task.
int btif_dm_create_bond(const BD_ADDR bd_addr, int transport);
int btif_dm_remove_bond(const BD_ADDR bd_addr);
// Cancels the bond under way when it is this device's; 0 in every case.
int btif_dm_cancel_bond(const BD_ADDR bd_addr);
// A refusal (accept 0) is sent whatever p_pin holds; an acceptance needs a
// PIN (else 1), of which at most 16 bytes are sent and the length kept.
int btif_dm_pin_reply(const BD_ADDR bd_addr, uint8_t accept, uint8_t pin_len, const uint8_t *p_pin);
// Variant 1 answers a passkey entry, any other a confirmation; refusing the
// device being bonded also drops its link and its record.
int btif_dm_ssp_reply(const BD_ADDR bd_addr, int variant, uint8_t accept, uint32_t passkey);
// Reports BONDING and starts the bond (BTIF task).
void btif_dm_cb_create_bond(const BD_ADDR bd_addr, int transport);
// The device manager's pairing events (PIN, authentication, SSP, bond
// cancel, unpaired, recreate), on the BTIF task.
void btif_dm_sec_evt(uint16_t event, tBTA_DM_SEC *p_data);
// Told before the adapter is disabled.
void btif_dm_on_disable(void);
// The local IO-capability answer for a pairing; may change the three values.
void btif_dm_proc_io_req(BD_ADDR bd_addr, uint8_t *p_io_cap, uint8_t *p_oob_data, uint8_t *p_auth_req,
                         bool is_orig);
// Remembers the peer's IO-capability response.
void btif_dm_proc_io_rsp(BD_ADDR bd_addr, uint8_t io_cap, uint8_t oob_data, uint8_t auth_req);
// BTA_DmRemoveDevice for the device.
void btif_dm_cb_remove_bond(const BD_ADDR bd_addr);
// A HID connection to the device being bonded failed: NONE with status 1.
// Another device changes nothing.
void btif_dm_hh_open_failed(const BD_ADDR bd_addr);
// True for a device whose first three address bytes are on the list of
// peers that take no automatic pairing retry.
bool blacklistPairingRetries(const BD_ADDR bd_addr);

#ifdef __cplusplus
}
#endif
