// The link manager's security area: security control, the service records
// with the access checks, and the security device records (tBTM_SEC_DEV)
// with their counter.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "btm_acl_int.h"
#include "btm_api.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTM_SEC_MAX_DEVICE_RECORDS 100
#define BTM_SEC_PIN_LEN 16

// Bits of sec_flags (the high byte repeats them for LE links, never set here).
#define BTM_SEC_AUTHORIZED 0x01
#define BTM_SEC_AUTHENTICATED 0x02
#define BTM_SEC_ENCRYPTED 0x04
#define BTM_SEC_NAME_KNOWN 0x08
#define BTM_SEC_LINK_KEY_KNOWN 0x10
#define BTM_SEC_LINK_KEY_AUTHED 0x20
#define BTM_SEC_ROLE_SWITCHED 0x40
#define BTM_SEC_IN_USE 0x80
#define BTM_SEC_LE_LINK_KEY_KNOWN 0x1000

// Values of sec_state.
#define BTM_SEC_STATE_IDLE 0
#define BTM_SEC_STATE_AUTHENTICATING 1
#define BTM_SEC_STATE_ENCRYPTING 2
#define BTM_SEC_STATE_GETTING_NAME 3
#define BTM_SEC_STATE_AUTHORIZING 4
#define BTM_SEC_STATE_DISCONNECTING 6

// Bits of sm4: the peer's Simple Pairing support and related marks.
#define BTM_SM4_TRUE 0x11       // the peer supports Secure Simple Pairing
#define BTM_SM4_KNOWN 0x10      // alone: a known legacy peer
#define BTM_SM4_RETRY 0x02
#define BTM_SM4_UPGRADE 0x04
#define BTM_SM4_REQ_PEND 0x08   // a check waits for the peer's features
#define BTM_SM4_CONN_PEND 0x40  // incoming connection pending

// Values of rs_disc_pending.
#define BTM_SEC_RS_NOT_PENDING 0
#define BTM_SEC_RS_PENDING 1    // a role switch is running
#define BTM_SEC_DISC_PENDING 2  // a disconnection waits for the role switch to end

// Security modes.
#define BTM_SEC_MODE_SERVICE 2
#define BTM_SEC_MODE_LINK 3
#define BTM_SEC_MODE_SP 4

#define BTM_SEC_MAX_SERVICE_RECORDS 32
#define BTM_SEC_SERVICE_NAME_LEN 21  // characters kept of a service name

// A service's security requirements, for the side (originator or acceptor)
// that registered them. The multiplexer protocol and channel tell apart the
// services that share one PSM.
typedef struct tBTM_SEC_SERV_REC {
  uint32_t mx_proto_id;   // BTM_SEC_PROTO_*; 0 for a service checked at L2CAP level only
  uint32_t orig_chan_id;  // multiplexer channel when this side originates
  uint32_t acpt_chan_id;  // multiplexer channel when this side accepts
  uint16_t psm;
  uint16_t security_flags;  // BTM_SEC_* levels; BTM_SEC_SERV_IN_USE marks the record in use
  uint8_t service_id;       // indexes a device's trusted-services mask
  char orig_name[BTM_SEC_SERVICE_NAME_LEN + 1];
  char acpt_name[BTM_SEC_SERVICE_NAME_LEN + 1];
} tBTM_SEC_SERVICE;

// A multiplexer check held back while a pairing runs; lives in a GKI buffer
// on pending_mx_queue.
typedef struct {
  BD_ADDR bd_addr;
  uint16_t psm;
  uint8_t is_orig;
  tBTM_SEC_DONE_CB *p_callback;
  void *p_ref_data;
  uint32_t mx_proto_id;
  uint32_t mx_chan_id;
} tBTM_SEC_MX_REQUEST;

// What the link manager knows about one peer device.
typedef struct {
  const struct tBTM_SEC_SERV_REC *p_cur_service;  // of the check that runs for this device
  tBTM_SEC_DONE_CB *p_callback;                   // set while a check waits
  void *p_ref_data;
  uint32_t timestamp;  // device counter at allocation, storage or connection; decides recycling
  uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE];  // bit n set: service id n trusted
  uint16_t hci_handle;                                // 0xFFFF when no link
  uint16_t clock_offset;                              // bit 15 set = valid
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  BT_LINK_KEY link_key;
  uint16_t sec_flags;  // BTM_SEC_*; in use while BTM_SEC_IN_USE is set
  BT_DEVICE_NAME sec_bd_name;
  uint8_t remote_features[BTM_MAX_FEATURE_PAGES][BTM_FEATURE_PAGE_SIZE];  // pages 0..2
  uint8_t num_read_pages;  // 0 = features unknown
  uint8_t sec_state;       // BTM_SEC_STATE_*
  uint8_t is_originator;
  uint16_t security_required;
  uint8_t key_not_reported;  // a new link key is stored but not yet reported
  uint8_t link_key_type;
  uint8_t sm4;
  uint8_t rmt_io_caps;
  uint8_t rmt_auth_req;
  uint8_t rs_disc_pending;  // BTM_SEC_RS_* / BTM_SEC_DISC_PENDING
  uint8_t last_author_service_id;
  // A check that required encryption was granted over the current link: if
  // the link then loses encryption and does not get it back within the
  // grace period (enc_loss_tle, type 22), the link is dropped.
  uint8_t encrypted_service;
  GKI_TIMER_ENTRY enc_loss_tle;
} tBTM_SEC_DEV;

// Pairing states.
#define BTM_PAIR_STATE_IDLE 0
#define BTM_PAIR_STATE_GET_NAME 1          // bonding waits for the remote name
#define BTM_PAIR_STATE_WAIT_PIN_REQUEST 2  // waiting for the controller's PIN, key or IO capability request
#define BTM_PAIR_STATE_WAIT_LOCAL_PIN 3    // waiting for the application's PIN
#define BTM_PAIR_STATE_WAIT_CONFIRM 4      // waiting for the user's comparison or consent
#define BTM_PAIR_STATE_WAIT_PASSKEY 5      // waiting for the user's passkey
#define BTM_PAIR_STATE_WAIT_IO_CAPS 7      // the local IO capabilities are being answered
#define BTM_PAIR_STATE_PEER_SSP 8          // the peer started Simple Pairing
#define BTM_PAIR_STATE_WAIT_AUTH_DONE 9    // replies given; waiting for the result
#define BTM_PAIR_STATE_WAIT_DISCONNECT 10  // pairing refused by the peer; the link goes after 2 s

// Bits of pairing_flags.
#define BTM_PAIR_FLAGS_WE_STARTED_DD 0x01     // we started a dedicated bonding
#define BTM_PAIR_FLAGS_PEER_STARTED_DD 0x02   // the peer started a dedicated bonding
#define BTM_PAIR_FLAGS_DISC_WHEN_DONE 0x04    // the bonding created the link: drop it when done
#define BTM_PAIR_FLAGS_PIN_REQD 0x08          // the PIN has been asked of the application
#define BTM_PAIR_FLAGS_REJECTED_CONNECT 0x20  // we rejected the bonding peer's incoming connection
#define BTM_PAIR_FLAGS_WE_CANCEL_DD 0x40      // cancelled while reading the remote name

#define BTM_SEC_STATE_SWITCHING_ROLE 5

typedef struct {
  uint8_t security_mode;  // BTM_SEC_MODE_*
  tBTM_SEC_DEV sec_dev_rec[BTM_SEC_MAX_DEVICE_RECORDS];
  uint32_t dev_rec_count;  // the device counter; each timestamp takes the next value

  tBTM_SEC_APP_CBACKS api;  // the device manager's upcalls
  tBTM_RMT_NAME_NOTIFY_CB *p_rmt_name_callback[BTM_SEC_MAX_RMT_NAME_CALLBACKS];
  tBTM_SEC_SERVICE sec_serv_rec[BTM_SEC_MAX_SERVICE_RECORDS];
  const tBTM_SEC_SERVICE *p_out_serv;  // of the next outgoing connection
  uint8_t pairing_state;               // BTM_PAIR_STATE_*
  BD_ADDR pairing_bda;
  uint16_t max_collision_delay;  // GKI ticks
  uint8_t pairing_disabled;
  uint8_t connect_only_paired;
  uint8_t l2cap_req_pending;  // an L2CAP check was held back during a pairing
  BUFFER_Q pending_mx_queue;  // of tBTM_SEC_MX_REQUEST

  // Pairing.
  uint8_t pairing_flags;                 // BTM_PAIR_FLAGS_*
  GKI_TIMER_ENTRY pairing_tle;           // type 22, btm_sec_pairing_timeout
  uint8_t pairing_second_period;         // a timeout kept the state; the next one ends the pairing
  uint8_t pin_code_len;                  // a PIN given before it was asked for
  uint8_t pin_code_len_saved;            // the last PIN sent to the controller
  uint8_t pin_code[BTM_SEC_PIN_LEN];     // both share this field
  uint8_t cfg_pin_type;                  // 0 variable, 1 fixed
  uint8_t cfg_pin_code_len;
  uint8_t cfg_pin_code[BTM_SEC_PIN_LEN];
  uint8_t bonding_auth_set;              // Write Authentication Enable (on) sent for a bonding
  uint8_t pin_type_changed;              // Write PIN Type (fixed) sent for a keyboard
  // A bonding ended by its supervision: the late result of the same
  // authentication reaches no second auth_complete.
  uint8_t timed_out_valid;
  BD_ADDR timed_out_bda;

  // Collisions.
  uint32_t collision_start_time;  // GKI ticks, while collision_running
  uint8_t collision_running;      // a collision is being retried
  tBTM_SEC_DEV *p_collided_dev;
  GKI_TIMER_ENTRY sec_collision_tle;  // type 22; armed while its function is set
  tBTM_MKEY_CMPL_CB *mkey_cback;
  tBTM_FILTER_CB *p_conn_filter_cb;  // incoming connection requests
  uint8_t store_debug_keys;          // debug combination keys are reported for storing
} tBTM_SEC_CB;

// Security mode and pairing defaults (from btm_init).
void btm_sec_init(uint8_t sec_mode);
// After a controller reset, once its features are known.
void btm_sec_dev_reset(void);

// ---- Service records and access checks ----
// Registers (or extends) a service's record: 1, or 0 when all are in use.
bool btm_sec_set_security_level(bool is_originator, const char *p_name, uint8_t service_id, uint16_t sec_level,
                                uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id);
// Frees every record of the PSM; their number.
uint8_t btm_sec_clr_service_by_psm(uint16_t psm);
void btm_sec_clr_temp_auth_service(const BD_ADDR bd_addr);
// The check of an L2CAP channel: 0 granted, 1 started or held back (the
// callback follows, or L2CAP resubmits), else a refusal. The callback is
// called for every result but 1 as well.
tBTM_RESULT btm_sec_l2cap_access_req(const BD_ADDR bd_addr, uint16_t psm, uint16_t handle, bool is_originator,
                                     tBTM_SEC_DONE_CB *p_callback, void *p_ref_data);
// The check of a multiplexer channel; like the L2CAP check, 3 without a
// record; p_callback may be NULL.
tBTM_RESULT btm_sec_mx_access_request(const BD_ADDR bd_addr, uint16_t psm, bool is_originator, uint32_t mx_proto_id,
                                      uint32_t mx_chan_id, tBTM_SEC_DONE_CB *p_callback, void *p_ref_data);
// A channel waiting for its check closed: the check is dropped uncalled.
void btm_sec_abort_access_req(const BD_ADDR bd_addr);
// Runs the missing security steps of the device's check: 0 granted, 1 a step
// runs (its event continues the check), else the refusal.
tBTM_RESULT btm_sec_execute_procedure(tBTM_SEC_DEV *p_dev_rec);
// Ends the device's check (if one waits) with `result`, then resubmits
// held-back checks when no pairing runs.
void btm_sec_dev_rec_cback_event(tBTM_SEC_DEV *p_dev_rec, tBTM_RESULT result, bool is_le);
// Reruns the checks held back during a pairing.
void btm_sec_check_pending_reqs(void);
bool btm_sec_is_upgrade_possible(const tBTM_SEC_DEV *p_dev_rec, bool is_originator);
void btm_sec_check_upgrade(tBTM_SEC_DEV *p_dev_rec, bool is_originator);
// True when every word of the mask is 0xFFFFFFFF.
bool btm_sec_are_all_trusted(const uint32_t p_mask[BTM_SEC_SERVICE_ARRAY_SIZE]);
// Whether service_id counts as trusted under the mask. Ids beyond the
// registered range (above BTM_SEC_MAX_SERVICE_ID) never do.
bool btm_sec_is_service_trusted(const uint32_t p_mask[BTM_SEC_SERVICE_ARRAY_SIZE], uint8_t service_id);
// The ACL connection to the device came up (status 0) or failed: a check
// that waited for the link goes on or ends.
void btm_sec_link_up_continue(tBTM_SEC_DEV *p_dev_rec);

// ---- Pairing ----
void btm_sec_change_pairing_state(uint8_t new_state);
void btm_sec_pairing_timeout(GKI_TIMER_ENTRY *p_tle);
void btm_sec_bond_cancel_complete(void);
tBTM_RESULT btm_sec_dd_create_conn(tBTM_SEC_DEV *p_dev_rec);
bool btm_sec_check_prefetch_pin(tBTM_SEC_DEV *p_dev_rec);
void btm_sec_connect_after_reject_timeout(GKI_TIMER_ENTRY *p_tle);
void btm_restore_mode(void);
void btm_sec_device_down(void);
tBTM_RESULT btm_sec_bond_by_transport(const BD_ADDR bd_addr, tBT_TRANSPORT transport, uint8_t pin_len,
                                      const uint8_t *p_pin, const uint32_t *trusted_mask);
// The pairing steps of the name completion; true when they end its handling.
bool btm_sec_pair_name_complete(tBTM_SEC_DEV *p_dev_rec, const uint8_t *p_bd_addr, uint8_t status);
// The pairing steps of Connection Complete; true when they end its handling.
bool btm_sec_pair_connected(tBTM_SEC_DEV *p_dev_rec, bool known, uint8_t status);
// The pairing steps of Connection Complete for the pairing address; true
// when they end its handling.
bool btm_sec_pair_connected_pairing_bda(tBTM_SEC_DEV *p_dev_rec, uint8_t status);
// The upcall auth_complete for the device (or the pairing address alone
// when there is no record), unless the bonding's supervision already told.
void btm_sec_report_auth_complete(const uint8_t *bd_addr, const tBTM_SEC_DEV *p_dev_rec, uint8_t status);
bool btm_sec_is_pairing_bda(const uint8_t *bd_addr);

// ---- Link keys, authentication and encryption ----
tBTM_RESULT btm_sec_disconnect(uint16_t handle, uint8_t reason);
tBTM_RESULT btm_sec_send_hci_disconnect(tBTM_SEC_DEV *p_dev_rec, uint8_t reason, uint16_t handle);
void btm_sec_auth_collision(uint16_t handle);
void btm_sec_collision_timeout(GKI_TIMER_ENTRY *p_tle);
void btm_sec_create_conn(const BD_ADDR bd_addr, uint16_t packet_types, uint8_t page_scan_rep_mode,
                         uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch);
tBTM_SEC_DEV *btm_sec_find_dev_by_sec_state(uint8_t state);
void btm_sec_role_changed(tBTM_SEC_DEV *p_dev_rec);
// Seconds a link that carried an encrypted service may stay unencrypted.
#define BTM_SEC_ENCRYPTION_GRACE_S 5
// The grace of a link's lost encryption ran out (type-22 entry enc_loss_tle).
void btm_sec_encryption_loss_timeout(GKI_TIMER_ENTRY *p_tle);
// Reports a key kept back until the name arrived: link_key_notify, and
// auth_complete(0) when the authentication was not ours.
void btm_sec_report_new_key(tBTM_SEC_DEV *p_dev_rec);
// The upcall link_key_notify for the device's key, unless it is a debug
// combination key that is not to be stored.
void btm_sec_link_key_notify(const tBTM_SEC_DEV *p_dev_rec);

// ---- Device records ----
// Every change of a record's sec_flags goes through these three (assign,
// set bits, clear bits): each publishes the link view, which other threads
// read the flags from.
void btm_sec_assign_flags(tBTM_SEC_DEV *p_dev, uint16_t flags);
void btm_sec_set_flags(tBTM_SEC_DEV *p_dev, uint16_t flags);
void btm_sec_clear_flags(tBTM_SEC_DEV *p_dev, uint16_t flags);
// The in-use record of the address; NULL for a NULL address or none.
tBTM_SEC_DEV *btm_find_dev(const uint8_t *bd_addr);
// The in-use record with a link of that handle; NULL for none and for
// 0xFFFF (no link), which is never a link's handle.
tBTM_SEC_DEV *btm_find_dev_by_handle(uint16_t handle);
// The record found, else a new one; never NULL.
tBTM_SEC_DEV *btm_find_or_alloc_dev(const BD_ADDR bd_addr);
// A record initialised for the address; never NULL. When all records are in
// use one is recycled, but never one with a live link or a running check.
tBTM_SEC_DEV *btm_sec_alloc_dev(const BD_ADDR bd_addr);
// Frees the record; its secrets go, its address and class stay.
void btm_sec_free_dev(tBTM_SEC_DEV *p_dev_rec);
// Whether a role switch may be tried with the peer.
bool btm_dev_support_switch(const BD_ADDR bd_addr);

#ifdef __cplusplus
}
#endif
