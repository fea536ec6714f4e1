// The link manager's ACL area: the ACL link records, the RFCOMM server
// channel flags, the default link policy and supervision timeout, the
// link-event callback; and, further down the control block, the paging
// queue and the busy-level counters.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "btm_api.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_L2CAP_LINKS 7      // ACL links at once
#define BTM_MAX_SCN 31         // RFCOMM server channels 1..31
#define BTM_MAX_FEATURE_PAGES 3
#define BTM_FEATURE_PAGE_SIZE 8
#define BTM_INVALID_HCI_HANDLE 0xFFFF
#define BTM_INVALID_ACL_INDEX MAX_L2CAP_LINKS  // btm_handle_to_acl_index: none

// Encryption state of a link around a role switch or key change.
#define BTM_ACL_ENCRYPT_STATE_IDLE 0
#define BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF 1  // encryption-off requested
#define BTM_ACL_ENCRYPT_STATE_TEMP_FUNC 2    // off for the operation
#define BTM_ACL_ENCRYPT_STATE_ENCRYPT_ON 3   // encryption-on requested again

// Busy-level events (btm_acl_update_busy_level).
#define BTM_BLI_ACL_UP_EVT 0
#define BTM_BLI_ACL_DOWN_EVT 1
#define BTM_BLI_PAGE_EVT 2
#define BTM_BLI_PAGE_DONE_EVT 3
#define BTM_BLI_INQ_EVT 4
#define BTM_BLI_INQ_CANCEL_EVT 5
#define BTM_BLI_INQ_DONE_EVT 6

// The busy level while paging or inquiring.
#define BTM_BL_PAGING_OR_INQUIRING_LEVEL 10

// One ACL link to a peer.
typedef struct {
  uint16_t hci_handle;
  uint16_t pkt_types_mask;     // ACL packet types in use (HCI packet-type bits)
  uint16_t restore_pkt_types;  // kept by the power-mode manager around sniff mode
  uint16_t clock_offset;       // as Read Clock Offset Complete gave it
  BD_ADDR remote_addr;
  BT_DEVICE_CLASS remote_dc;   // as given at creation
  BT_DEVICE_NAME remote_name;  // copied at creation when given
  uint16_t manufacturer;
  uint16_t lmp_subversion;
  uint16_t link_super_tout;    // last value asked for with BTM_SetLinkSuperTout
  uint8_t peer_lmp_features[BTM_MAX_FEATURE_PAGES][BTM_FEATURE_PAGE_SIZE];
  uint8_t num_read_pages;      // valid feature pages
  uint8_t lmp_version;
  uint8_t in_use;
  uint8_t link_role;           // 0 master, 1 slave
  uint8_t link_up_issued;      // the link-event callback heard of the link
  uint8_t rs_st;               // role-switch state
  uint8_t change_key_state;    // link-key-change state
  uint8_t encrypt_state;       // BTM_ACL_ENCRYPT_STATE_*
} tBTM_ACL_LINK;

typedef struct {
  tBTM_ACL_LINK acl_db[MAX_L2CAP_LINKS];
  uint8_t btm_scn[BTM_MAX_SCN];  // flag n-1 belongs to server channel n; 1 = taken
  uint16_t btm_def_link_policy;  // 0x0001 role switch, 0x0002 hold, 0x0004 sniff, 0x0008 park
  uint16_t btm_def_link_super_tout;
  uint16_t bl_evt_mask;          // BTM_BL_UPDATE_MASK | BTM_BL_ROLE_CHG_MASK
  tBTM_LINK_EVENT_CB *p_bl_changed_cb;
  tBTM_LSTO_CB *p_lsto_cback;
  uint8_t acl_disc_reason;       // kept by L2CAP on each disconnection (btm_acl_set_disc_reason); 0xFF after btm_acl_init
  uint8_t last_acl_disc_reason;  // written by L2CAP on every ACL disconnection (btm_acl_set_disc_reason)
} tBTM_ACL_CB;

// The queue that serialises outgoing pages (Create Connection and Remote
// Name Request).
typedef struct {
  BUFFER_Q page_queue;  // held-back HCI command buffers
  uint8_t paging;
  uint8_t discing;
  BD_ADDR connecting_bda;
  BT_DEVICE_CLASS connecting_dc;
} tBTM_PAGE_CB;

typedef struct {
  uint8_t num_acl;           // links reported up
  uint8_t busy_level;        // num_acl, or 10 while paging or inquiring
  uint8_t is_paging;
  uint8_t is_inquiry;
} tBTM_BUSY_CB;

// ---- Life cycle ----
// Default supervision timeout 0x7D00 and disconnection reason 0xFF.
void btm_acl_init(void);
// A new ACL connection (from L2CAP or the security manager). dc and bdn may
// be NULL.
void btm_acl_created(const BD_ADDR bda, const uint8_t *dc, const uint8_t *bdn, uint16_t hci_handle,
                     uint8_t link_role, tBT_TRANSPORT transport);
void btm_acl_removed(const BD_ADDR bda, tBT_TRANSPORT transport);
// Every ACL link reported gone to L2CAP with reason 0x03 (controller reset).
void btm_acl_device_down(void);
// Disconnects a link with reason 0x13 (or after a running role switch).
tBTM_RESULT btm_remove_acl(const BD_ADDR bd_addr, tBT_TRANSPORT transport);
void btm_read_remote_ext_features(uint16_t handle, uint8_t page_number);
// Takes n feature pages of the link as the peer's, in its device record.
void btm_process_remote_ext_features(tBTM_ACL_LINK *p_acl_cb, uint8_t num_read_pages);
// The link's features are known: it is reported up.
void btm_establish_continue(tBTM_ACL_LINK *p_acl_cb);

// Publishes the link view (btm_link_view.cc) anew from the link and device
// records; called wherever a link is taken or released, the peer's version
// is stored or a device record's security flags change.
void btm_link_view_publish(void);

// ---- Lookup ----
tBTM_ACL_LINK *btm_bda_to_acl(const BD_ADDR bda, tBT_TRANSPORT transport);
// 0..6, or BTM_INVALID_ACL_INDEX.
uint8_t btm_handle_to_acl_index(uint16_t hci_handle);
uint8_t btm_get_acl_disc_reason_code(void);
// L2CAP reports the reason an ACL link went down: it is the last reason, and
// the kept one unless a security rejection is kept.
void btm_acl_set_disc_reason(uint8_t reason);
// No LE links in this system: always false.
bool btm_ble_get_acl_remote_addr(const void *p_dev_rec, BD_ADDR conn_addr, uint8_t *p_addr_type);

// ---- Busy level and link events ----
void btm_acl_update_busy_level(uint8_t event);
// True when the link-event callback heard of the collision.
bool btm_acl_notif_conn_collision(const BD_ADDR bda);

// ---- Paging queue ----
void btm_acl_resubmit_page(void);

// ---- Packet types ----
tBTM_RESULT btm_set_packet_types(tBTM_ACL_LINK *p, uint16_t pkt_types);
// The largest ACL payload the link's packet types allow; 0 without a link.
uint16_t btm_get_max_packet_size(const BD_ADDR addr);

// ---- Role-switch report (link policy and role switch) ----
// Completes a stored role-switch report for that address with hci_status.
void btm_acl_report_role_change(uint8_t hci_status, const BD_ADDR bda);

#ifdef __cplusplus
}
#endif
