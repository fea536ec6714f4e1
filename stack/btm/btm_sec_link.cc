// Link keys, authentication and encryption: the controller's key requests
// and new keys, Authentication Complete, Encryption Change, remote names,
// ACL Connection and Disconnection Complete for the security procedure and
// the pairing, retries after LMP transaction collisions, and the security
// manager's own disconnections.
//
// Keys never reach a log line: only that one arrived, and its type.
#include <string.h>

#include "bt_utils.h"
#include "btm_int.h"
#include "btu.h"
#include "byte_cursor.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"

namespace {

constexpr uint32_t kCollisionRetrySec = 2;
constexpr uint8_t kPageScanRepR1 = 1;
constexpr uint8_t kMajorPeripheral = 0x05;
constexpr uint8_t kKeyTypeDebug = 3;
constexpr uint8_t kKeyTypeChanged = 6;
constexpr uint8_t kKeyTypeIgnore = 0xFF;
constexpr uint8_t kHostSspSupport = 0x01;  // first byte of the host features


constexpr uint8_t kNoClass[DEV_CLASS_LEN] = {};
constexpr uint8_t kEmptyName[1] = {0};
constexpr BD_ADDR kNoAddr = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The link's security state ends with the link.
constexpr uint16_t kLinkSecFlags =
    BTM_SEC_AUTHORIZED | BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED | BTM_SEC_ROLE_SWITCHED;

tBTM_SEC_CB &sec_cb() { return btm_cb.sec_cb; }

bool pairing_running() { return sec_cb().pairing_state != BTM_PAIR_STATE_IDLE; }

bool same_addr(const uint8_t *a, const uint8_t *b) {
  return a != nullptr && b != nullptr && memcmp(a, b, BD_ADDR_LEN) == 0;
}

bool is_sp_peer(const tBTM_SEC_DEV *p) { return (p->sm4 & BTM_SM4_TRUE) == BTM_SM4_TRUE; }

// Our own dedicated bonding with this device is running.
bool our_bonding(const tBTM_SEC_DEV *p) {
  return btm_sec_is_pairing_bda(p->bd_addr) && (sec_cb().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) != 0;
}

bool collision_armed() { return sec_cb().sec_collision_tle.param != 0; }

void finish_check(tBTM_SEC_DEV *p, tBTM_RESULT result) {
  if (result != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, result, false);
}

void notify_names(const uint8_t *bda, const uint8_t *dc, const uint8_t *name) {
  for (tBTM_RMT_NAME_NOTIFY_CB *cb : sec_cb().p_rmt_name_callback)
    if (cb != nullptr) cb(bda, dc, name);
}

// A failing Command Status carries no handle: the device whose step was
// running is meant, never a record that merely has no link.
tBTM_SEC_DEV *dev_of_result(uint16_t handle, uint8_t sec_state) {
  if (handle == BTM_INVALID_HCI_HANDLE) return btm_sec_find_dev_by_sec_state(sec_state);
  return btm_find_dev_by_handle(handle);
}

bool is_timeout_status(uint8_t status) {
  return status == HCI_ERR_PAGE_TIMEOUT || status == 0x08 || status == HCI_ERR_UNSPECIFIED || status == 0x22;
}

}  // namespace

// ---- Link keys ----

extern "C" void btm_sec_link_key_request(const uint8_t *p_bda) {
  tBTM_SEC_DEV *p = btm_find_or_alloc_dev(p_bda);
  BTM_TRACE_EVENT("btm_sec_link_key_request()  BDA: %02x:%02x:%02x:%02x:%02x:%02x", p_bda[0], p_bda[1], p_bda[2],
                  p_bda[3], p_bda[4], p_bda[5]);
  if (sec_cb().pairing_state == BTM_PAIR_STATE_WAIT_PIN_REQUEST && sec_cb().collision_running &&
      sec_cb().p_collided_dev == p) {
    btsnd_hcic_link_key_neg_reply(p_bda);
    return;
  }
  if (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) {
    btsnd_hcic_link_key_req_reply(p_bda, p->link_key);
    return;
  }
  l2c_pin_code_request(p_bda);
  if ((!pairing_running() || !same_addr(p_bda, sec_cb().pairing_bda)) &&
      sec_cb().api.p_link_key_req_callback != nullptr) {
    if (sec_cb().api.p_link_key_req_callback(p_bda, p->link_key) == BTM_SUCCESS) {
      btsnd_hcic_link_key_req_reply(p_bda, p->link_key);
      return;
    }
  }
  btsnd_hcic_link_key_neg_reply(p_bda);
  // The peer expects a bond we do not have.
  if (p->sec_state == BTM_SEC_STATE_IDLE && sec_cb().api.p_key_missing_callback != nullptr)
    sec_cb().api.p_key_missing_callback(p_bda);
}

extern "C" void btm_sec_report_new_key(tBTM_SEC_DEV *p) {
  if ((p->security_required & BTM_SEC_OUT_AUTHENTICATE) == 0) btm_sec_report_auth_complete(p->bd_addr, p, HCI_SUCCESS);
  btm_sec_link_key_notify(p);
}

extern "C" void btm_sec_link_key_notify(const tBTM_SEC_DEV *p) {
  if (p->link_key_type == kKeyTypeDebug && !sec_cb().store_debug_keys) {
    // Anyone who recorded the pairing can derive it: it serves this
    // connection and is forgotten with it.
    BTM_TRACE_WARNING("Security Manager: debug combination key of %02x:%02x:%02x:%02x:%02x:%02x not stored",
                      p->bd_addr[0], p->bd_addr[1], p->bd_addr[2], p->bd_addr[3], p->bd_addr[4], p->bd_addr[5]);
    return;
  }
  if (sec_cb().api.p_link_key_callback != nullptr)
    sec_cb().api.p_link_key_callback(p->bd_addr, p->dev_class, p->sec_bd_name, p->link_key, p->link_key_type);
}

extern "C" void BTM_SecSetStoreDebugKeys(bool store) { sec_cb().store_debug_keys = store ? 1 : 0; }

extern "C" void btm_sec_link_key_notification(const uint8_t *p_bda, const uint8_t *p_link_key, uint8_t key_type) {
  tBTM_SEC_DEV *p = btm_find_or_alloc_dev(p_bda);
  BTM_TRACE_EVENT("btm_sec_link_key_notification()  BDA:%02x:%02x:%02x:%02x:%02x:%02x, TYPE: %d", p_bda[0], p_bda[1],
                  p_bda[2], p_bda[3], p_bda[4], p_bda[5], key_type);
  btm_restore_mode();
  if (btm_cb.devcb.local_version.hci_version == 0) p->link_key_type = kKeyTypeIgnore;
  if (key_type != kKeyTypeChanged) p->link_key_type = key_type;
  btm_sec_set_flags(p, BTM_SEC_LINK_KEY_KNOWN);
  memcpy(p->link_key, p_link_key, LINK_KEY_LEN);

  bool we_are_bonding = false;
  if (btm_sec_is_pairing_bda(p_bda)) {
    if (sec_cb().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD)
      we_are_bonding = true;
    else
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  }
  if ((p->sec_flags & BTM_SEC_NAME_KNOWN) == 0 && (p->dev_class[1] & 0x1F) != kMajorPeripheral) {
    // Reported once the name arrives, or the connection completes.
    p->key_not_reported = 1;
    if (we_are_bonding && !btsnd_hcic_rmt_name_req(p_bda, kPageScanRepR1, 0, 0)) btm_inq_rmt_name_failed();
    return;
  }
  btm_sec_report_new_key(p);
}

// ---- Authentication and encryption ----

extern "C" void btm_sec_auth_complete(uint16_t handle, uint8_t status) {
  const uint8_t old_state = sec_cb().pairing_state;
  const uint8_t old_flags = sec_cb().pairing_flags;
  if (status == HCI_ERR_LMP_ERR_TRANS_COLLISION || status == HCI_ERR_DIFF_TRANSACTION_COLLISION) {
    btm_sec_auth_collision(handle);
    return;
  }
  sec_cb().collision_running = 0;
  btm_restore_mode();
  tBTM_SEC_DEV *p = dev_of_result(handle, BTM_SEC_STATE_AUTHENTICATING);
  if (p == nullptr) return;
  BTM_TRACE_EVENT("Security Manager: auth_complete status:%d State:%d", status, old_state);

  const bool bonding = old_state != BTM_PAIR_STATE_IDLE && (old_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) &&
                       same_addr(p->bd_addr, sec_cb().pairing_bda);
  if (bonding && (old_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) == 0) {
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    l2cu_start_post_bond_timer(p->hci_handle);
  }
  const uint8_t old_sm4 = p->sm4;
  p->sm4 &= static_cast<uint8_t>(~BTM_SM4_RETRY);
  if (btm_sec_is_pairing_bda(p->bd_addr)) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);

  if (p->sec_state != BTM_SEC_STATE_AUTHENTICATING) {
    if (status != HCI_SUCCESS && old_state != BTM_PAIR_STATE_IDLE)
      btm_sec_report_auth_complete(p->bd_addr, p, status);
    return;
  }
  if (status == HCI_ERR_COMMAND_DISALLOWED &&
      (p->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) == (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED))
    status = HCI_SUCCESS;
  if (old_state != BTM_PAIR_STATE_IDLE || status == HCI_ERR_AUTH_FAILURE)
    btm_sec_report_auth_complete(p->bd_addr, p, status);
  p->sec_state = BTM_SEC_STATE_IDLE;

  if (bonding) {
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    if (status == HCI_SUCCESS)
      l2cu_start_post_bond_timer(p->hci_handle);
    else if (status != HCI_ERR_PEER_USER && status != HCI_ERR_CONN_CAUSE_LOCAL_HOST)
      btm_sec_send_hci_disconnect(p, HCI_ERR_PEER_USER, p->hci_handle);
    return;
  }
  if (status == HCI_SUCCESS) {
    btm_sec_set_flags(p, BTM_SEC_AUTHENTICATED);
    finish_check(p, btm_sec_execute_procedure(p));
    return;
  }
  if ((old_sm4 & BTM_SM4_RETRY) == 0 && status == HCI_ERR_KEY_MISSING && is_sp_peer(p)) {
    // The peer lost its key: one more try, pairing afresh.
    p->sm4 |= BTM_SM4_RETRY;
    btm_sec_clear_flags(p, BTM_SEC_LINK_KEY_KNOWN);
    btm_sec_auth_collision(p->hci_handle);
    return;
  }
  btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING, false);
  if (old_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE, p->hci_handle);
}

namespace {

// Encryption of the link went off. A link that carried a service which
// required it gets a grace period to have it back (a role switch or a key
// change turns it off for a moment); then it goes rather than carry that
// service's data in the clear.
void watch_encryption_loss(tBTM_SEC_DEV *p) {
  if (!p->encrypted_service || p->hci_handle == BTM_INVALID_HCI_HANDLE) return;
  p->enc_loss_tle.param = reinterpret_cast<uintptr_t>(&btm_sec_encryption_loss_timeout);
  btu_start_timer(&p->enc_loss_tle, BTU_TTYPE_USER_FUNC, BTM_SEC_ENCRYPTION_GRACE_S);
}

}  // namespace

extern "C" void btm_sec_encryption_loss_timeout(GKI_TIMER_ENTRY *p_tle) {
  for (tBTM_SEC_DEV &d : sec_cb().sec_dev_rec) {
    if (&d.enc_loss_tle != p_tle) continue;
    if ((d.sec_flags & BTM_SEC_ENCRYPTED) != 0 || !d.encrypted_service ||
        btm_bda_to_acl(d.bd_addr, BT_TRANSPORT_BR_EDR) == nullptr)
      return;
    BTM_TRACE_WARNING("Security Manager: encryption of handle 0x%04x not back within %d s; disconnecting",
                      d.hci_handle, BTM_SEC_ENCRYPTION_GRACE_S);
    // Without a buffer for the command it is tried again a second later.
    if (btm_sec_send_hci_disconnect(&d, HCI_ERR_AUTH_FAILURE, d.hci_handle) == BTM_NO_RESOURCES)
      btu_start_timer(p_tle, BTU_TTYPE_USER_FUNC, 1);
    return;
  }
}

extern "C" void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable) {
  if (status == HCI_ERR_LMP_ERR_TRANS_COLLISION || status == HCI_ERR_DIFF_TRANSACTION_COLLISION) {
    btm_sec_auth_collision(handle);
    return;
  }
  sec_cb().collision_running = 0;
  tBTM_SEC_DEV *p = dev_of_result(handle, BTM_SEC_STATE_ENCRYPTING);
  if (p == nullptr) return;
  if (status == HCI_SUCCESS) {
    if (encr_enable) {
      btm_sec_set_flags(p, BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED);
      btu_stop_timer(&p->enc_loss_tle);
    } else {
      btm_sec_clear_flags(p, BTM_SEC_ENCRYPTED);
      watch_encryption_loss(p);
    }
  }
  if (p->sec_state != BTM_SEC_STATE_ENCRYPTING) return;  // the peer encrypted
  p->sec_state = BTM_SEC_STATE_IDLE;
  if (status != HCI_SUCCESS) {
    btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING, false);
    return;
  }
  finish_check(p, btm_sec_execute_procedure(p));
}

extern "C" bool BTM_snd_conn_encrypt(uint16_t handle, bool enable) {
  tBTM_SEC_DEV *p = btm_find_dev_by_handle(handle);
  if (p == nullptr || p->sec_state != BTM_SEC_STATE_IDLE) return false;
  if (!btsnd_hcic_set_conn_encrypt(handle, enable ? 1 : 0)) return false;
  p->sec_state = BTM_SEC_STATE_ENCRYPTING;
  return true;
}

// ---- Names ----

extern "C" void btm_sec_rmt_name_request_complete(const uint8_t *p_bd_addr, const uint8_t *p_bd_name, uint8_t status) {
  const uint8_t *acl_addr = p_bd_addr != nullptr ? p_bd_addr : btm_cb.page_cb.connecting_bda;
  if (btm_bda_to_acl(acl_addr, BT_TRANSPORT_BR_EDR) == nullptr) btm_acl_resubmit_page();

  tBTM_SEC_DEV *p = nullptr;
  BD_ADDR addr;
  bool addr_known = false;
  if (p_bd_addr != nullptr) {
    memcpy(addr, p_bd_addr, BD_ADDR_LEN);
    addr_known = true;
    p = btm_find_dev(addr);
  } else {
    p = btm_sec_find_dev_by_sec_state(BTM_SEC_STATE_GETTING_NAME);
    if (p != nullptr) {
      memcpy(addr, p->bd_addr, BD_ADDR_LEN);
      addr_known = true;
    }
  }
  const uint8_t *name = p_bd_name != nullptr ? p_bd_name : kEmptyName;
  if (p == nullptr) {
    if (addr_known) notify_names(addr, kNoClass, kEmptyName);
    return;
  }
  const uint8_t old_sec_state = p->sec_state;
  if (status == HCI_SUCCESS) {
    strlcpy(reinterpret_cast<char *>(p->sec_bd_name), reinterpret_cast<const char *>(name), sizeof p->sec_bd_name);
    btm_sec_set_flags(p, BTM_SEC_NAME_KNOWN);
  } else {
    p->sec_bd_name[0] = 0;
  }
  if (p->sec_state == BTM_SEC_STATE_GETTING_NAME) p->sec_state = BTM_SEC_STATE_IDLE;
  notify_names(addr, p->dev_class, p->sec_bd_name);

  if (btm_sec_pair_name_complete(p, addr, status)) return;

  if (p->key_not_reported) {
    if (btm_bda_to_acl(addr, BT_TRANSPORT_BR_EDR) == nullptr) return;  // the connection complete reports it
    p->key_not_reported = 0;
    btm_sec_report_new_key(p);
  }
  // Only the device being bonded: another device's name goes on with its
  // own check, and its link keeps its timers.
  if (our_bonding(p) && (p->sec_flags & BTM_SEC_AUTHENTICATED)) {
    BTM_TRACE_WARNING("btm_sec_rmt_name_request_complete (none/ce)");
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    l2cu_start_post_bond_timer(p->hci_handle);
    return;
  }
  if (old_sec_state != BTM_SEC_STATE_GETTING_NAME) return;
  if (status != HCI_SUCCESS) {
    btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING, false);
    return;
  }
  if (p->sm4 & BTM_SM4_REQ_PEND) return;  // the feature pages complete the check
  finish_check(p, btm_sec_execute_procedure(p));
}

// bd_addr(6) host_features(8)
extern "C" void btm_sec_rmt_host_support_feat_evt(uint8_t *p, uint8_t evt_len) {
  BD_ADDR bda;
  uint8_t features[8];
  qx::ByteReader r(p, evt_len);
  if (!r.read_reversed(bda, BD_ADDR_LEN) || !r.read_bytes(features, sizeof features)) return;
  tBTM_SEC_DEV *p_dev = btm_find_dev(bda);
  if (p_dev == nullptr || (p_dev->sm4 & BTM_SM4_TRUE) != 0) return;
  // Only the peer's support is learnt here: a check held for the feature
  // pages (and an incoming connection still pending) keep their marks, or
  // the pages would find nothing to resubmit.
  p_dev->sm4 |= (features[0] & kHostSspSupport) ? BTM_SM4_TRUE : BTM_SM4_KNOWN;
}

extern "C" void btm_sec_update_clock_offset(uint16_t handle, uint16_t clock_offset) {
  tBTM_SEC_DEV *p = btm_find_dev_by_handle(handle);
  if (p == nullptr) return;
  p->clock_offset = clock_offset | BTM_CLOCK_OFFSET_VALID;
  tINQ_DB_ENT *e = btm_inq_db_find(p->bd_addr);
  if (e != nullptr) e->inq_info.clock_offset = clock_offset | BTM_CLOCK_OFFSET_VALID;
}

extern "C" void btm_sec_mkey_comp_event(uint16_t handle, uint8_t status, uint8_t key_flg) {
  const tBTM_SEC_DEV *p = btm_find_dev_by_handle(handle);
  if (sec_cb().mkey_cback != nullptr) sec_cb().mkey_cback(p != nullptr ? p->bd_addr : kNoAddr, status, key_flg);
}

// ---- Links ----

extern "C" void btm_sec_connected(const uint8_t *bda, uint16_t handle, uint8_t status, uint8_t enc_mode) {
  // The connection attempt is over: a page held behind it may go.
  btm_acl_resubmit_page();
  tBTM_SEC_DEV *p = btm_find_dev(bda);
  bool incoming = false;
  if (p != nullptr) {
    p->timestamp = sec_cb().dev_rec_count++;
    incoming = (p->sm4 & BTM_SM4_CONN_PEND) != 0;
    if (btm_sec_pair_connected(p, true, status)) return;
  } else {
    if (status != HCI_SUCCESS) return;
    p = btm_sec_alloc_dev(bda);
    incoming = true;
  }
  p->rs_disc_pending = BTM_SEC_RS_NOT_PENDING;
  if (btm_sec_pair_connected_pairing_bda(p, status)) return;

  btm_restore_mode();
  if (status != HCI_SUCCESS) {
    const bool key_refused = status == 0x05 || status == 0x06 || status == 0x0E || status == 0x17 ||
                             status == 0x18 || status == 0x25 || status == 0x26 || status == 0x29;
    if (p->link_key_type <= 2 && key_refused) {
      p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
      btm_sec_report_auth_complete(p->bd_addr, p, status);
    }
    btm_sec_dev_rec_cback_event(p, is_timeout_status(status) ? BTM_DEVICE_TIMEOUT : BTM_ERR_PROCESSING, false);
    return;
  }

  p->hci_handle = handle;
  tBTM_ACL_LINK *p_acl = btm_bda_to_acl(bda, BT_TRANSPORT_BR_EDR);
  if (p_acl != nullptr) {
    p_acl->pkt_types_mask = btm_cb.devcb.btm_acl_pkt_types_supported;
    if (btm_cb.acl_cb.btm_def_link_policy != 0) BTM_SetLinkPolicy(bda, &btm_cb.acl_cb.btm_def_link_policy);
  }
  btm_acl_created(bda, p->dev_class, p->sec_bd_name, handle, 1, BT_TRANSPORT_BR_EDR);
  btm_sec_clear_flags(p, kLinkSecFlags);
  // A new link has carried no service yet (a reset may have ended the last
  // one without its Disconnection Complete).
  p->encrypted_service = 0;
  btu_stop_timer(&p->enc_loss_tle);
  if (enc_mode != 0) btm_sec_set_flags(p, BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED);
  if (sec_cb().security_mode == BTM_SEC_MODE_LINK) btm_sec_set_flags(p, BTM_SEC_AUTHENTICATED);

  if (p->key_not_reported && (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN)) {
    p->key_not_reported = 0;
    btm_sec_report_new_key(p);
  }
  if ((p->sec_flags & BTM_SEC_NAME_KNOWN) == 0 || !incoming) {
    // A check may have been asked for while the link came up.
    finish_check(p, btm_sec_execute_procedure(p));
    return;
  }
  // An incoming link of a known device waits for its first check, unless
  // one waited for the link.
  btm_sec_link_up_continue(p);
}

extern "C" void btm_sec_disconnected(uint16_t handle, uint8_t reason) {
  btm_acl_set_discing(0);
  btm_acl_resubmit_page();
  tBTM_SEC_DEV *p = btm_find_dev_by_handle(handle);
  if (p == nullptr) return;
  if (p->rs_disc_pending != BTM_SEC_RS_NOT_PENDING) BTM_TRACE_ERROR("btm_sec_disconnected - Clearing Pending flag");
  p->rs_disc_pending = BTM_SEC_RS_NOT_PENDING;
  p->sm4 &= BTM_SM4_TRUE;

  if (btm_sec_is_pairing_bda(p->bd_addr)) {
    uint8_t result = HCI_ERR_AUTH_FAILURE;
    if (reason == HCI_ERR_REPEATED_ATTEMPTS)
      result = HCI_ERR_REPEATED_ATTEMPTS;
    else if (sec_cb().pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD)
      result = HCI_ERR_HOST_REJECT_SECURITY;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    btm_sec_clear_flags(p, BTM_SEC_LINK_KEY_KNOWN);
    btm_sec_report_auth_complete(p->bd_addr, p, result);
  }
  // No late result of a timed-out bonding can come over a link that is gone.
  if (sec_cb().timed_out_valid && same_addr(p->bd_addr, sec_cb().timed_out_bda)) sec_cb().timed_out_valid = 0;
  btm_sec_clear_flags(p, kLinkSecFlags);
  if (p->link_key_type == kKeyTypeDebug && !sec_cb().store_debug_keys && (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN)) {
    // A debug key not stored does not outlive its connection.
    btm_sec_clear_flags(p, BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED);
    memset(p->link_key, 0, sizeof p->link_key);
    p->link_key_type = 0;
  }
  p->encrypted_service = 0;
  btu_stop_timer(&p->enc_loss_tle);
  p->hci_handle = BTM_INVALID_HCI_HANDLE;
  p->sec_state = BTM_SEC_STATE_IDLE;
  p->security_required = 0;
  tBTM_SEC_DONE_CB *p_cb = p->p_callback;
  if (p_cb != nullptr) {
    p->p_callback = nullptr;
    p_cb(p->bd_addr, BT_TRANSPORT_BR_EDR, p->p_ref_data, BTM_ERR_PROCESSING);
  }
}

extern "C" void btm_sec_disconnect_failed(uint16_t handle, uint8_t status) {
  BTM_TRACE_WARNING("btm_sec_disconnect_failed handle:0x%04x status:0x%02x", handle, status);
  btm_acl_set_discing(0);
  btm_acl_resubmit_page();
  tBTM_SEC_DEV *p = btm_find_dev_by_handle(handle);
  if (p != nullptr && p->sec_state == BTM_SEC_STATE_DISCONNECTING) p->sec_state = BTM_SEC_STATE_IDLE;
}

// ---- Disconnecting ----

extern "C" tBTM_RESULT btm_sec_disconnect(uint16_t handle, uint8_t reason) {
  tBTM_SEC_DEV *p = btm_find_dev_by_handle(handle);
  if (p == nullptr) {
    btsnd_hcic_disconnect(handle, reason);
    return BTM_SUCCESS;
  }
  if (our_bonding(p)) {
    // The bonding's end drops the link.
    sec_cb().pairing_flags |= BTM_PAIR_FLAGS_DISC_WHEN_DONE;
    return BTM_BUSY;
  }
  if (collision_armed() || p->sec_state != BTM_SEC_STATE_IDLE) return BTM_BUSY;
  return btm_sec_send_hci_disconnect(p, reason, handle);
}

extern "C" tBTM_RESULT btm_sec_send_hci_disconnect(tBTM_SEC_DEV *p, uint8_t reason, uint16_t handle) {
  if (p->sec_state == BTM_SEC_STATE_DISCONNECTING) return BTM_CMD_STARTED;
  const uint8_t old_state = p->sec_state;
  p->sec_state = BTM_SEC_STATE_DISCONNECTING;
  if (p->rs_disc_pending == BTM_SEC_RS_PENDING && handle == p->hci_handle) {
    // The ACL layer disconnects when the role switch ends.
    p->rs_disc_pending = BTM_SEC_DISC_PENDING;
    return BTM_SUCCESS;
  }
  if (!btsnd_hcic_disconnect(handle, reason)) {
    p->sec_state = old_state;
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

// ---- Collisions ----

extern "C" void btm_sec_auth_collision(uint16_t handle) {
  tBTM_SEC_CB &cb = sec_cb();
  const uint32_t now = GKI_get_tick_count();
  if (!cb.collision_running) {
    cb.collision_running = 1;
    cb.collision_start_time = now;
  }
  tBTM_SEC_DEV *p = nullptr;
  if (handle == BTM_INVALID_HCI_HANDLE) {
    p = btm_sec_find_dev_by_sec_state(BTM_SEC_STATE_AUTHENTICATING);
    if (p == nullptr) p = btm_sec_find_dev_by_sec_state(BTM_SEC_STATE_ENCRYPTING);
  } else {
    p = btm_find_dev_by_handle(handle);
  }
  if (now - cb.collision_start_time >= cb.max_collision_delay) {
    // Retried long enough: the check fails rather than waiting for ever
    // (which would also keep the link from being dropped).
    cb.collision_running = 0;
    if (p == nullptr) return;
    if (p->sec_state == BTM_SEC_STATE_AUTHENTICATING || p->sec_state == BTM_SEC_STATE_ENCRYPTING)
      p->sec_state = BTM_SEC_STATE_IDLE;
    btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING, false);
    return;
  }
  if (p == nullptr) return;
  if (p->sec_state == BTM_SEC_STATE_AUTHENTICATING || p->sec_state == BTM_SEC_STATE_ENCRYPTING)
    p->sec_state = BTM_SEC_STATE_IDLE;
  cb.p_collided_dev = p;
  cb.sec_collision_tle.param = reinterpret_cast<uintptr_t>(&btm_sec_collision_timeout);
  btu_start_timer(&cb.sec_collision_tle, BTU_TTYPE_USER_FUNC, kCollisionRetrySec);
}

extern "C" void btm_sec_collision_timeout(GKI_TIMER_ENTRY *p_tle) {
  p_tle->param = 0;
  tBTM_SEC_DEV *p = sec_cb().p_collided_dev;
  sec_cb().p_collided_dev = nullptr;
  if (p == nullptr) return;
  finish_check(p, btm_sec_execute_procedure(p));
}

// ---- Without a caller ----

extern "C" tBTM_SEC_DEV *btm_sec_find_dev_by_sec_state(uint8_t state) {
  for (tBTM_SEC_DEV &d : sec_cb().sec_dev_rec)
    if ((d.sec_flags & BTM_SEC_IN_USE) && d.sec_state == state) return &d;
  return nullptr;
}

extern "C" void btm_sec_role_changed(tBTM_SEC_DEV *p) {
  if (p == nullptr || p->sec_state != BTM_SEC_STATE_SWITCHING_ROLE) return;
  p->sec_state = BTM_SEC_STATE_IDLE;
  btm_sec_set_flags(p, BTM_SEC_ROLE_SWITCHED);
  finish_check(p, btm_sec_execute_procedure(p));
}

extern "C" void btm_sec_create_conn(const BD_ADDR bd_addr, uint16_t packet_types, uint8_t page_scan_rep_mode,
                                    uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch) {
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  memcpy(btm_cb.page_cb.connecting_bda, bd_addr, BD_ADDR_LEN);
  if (p != nullptr) memcpy(btm_cb.page_cb.connecting_dc, p->dev_class, DEV_CLASS_LEN);
  btm_cb.acl_cb.acl_disc_reason = 0xFF;
  if (p != nullptr) p->sec_state = BTM_SEC_STATE_IDLE;
  btsnd_hcic_create_conn(bd_addr, packet_types, page_scan_rep_mode, page_scan_mode, clock_offset,
                         btm_is_sco_active_by_bdaddr(bd_addr) ? 0 : allow_switch);
}

extern "C" tBTM_RESULT BTM_SecGetDeviceLinkKey(const BD_ADDR bd_addr, uint8_t *link_key) {
  const tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr || (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) == 0) return BTM_UNKNOWN_ADDR;
  memcpy(link_key, p->link_key, LINK_KEY_LEN);
  return BTM_SUCCESS;
}

extern "C" bool BTM_SecRegisterLinkKeyNotificationCallback(tBTM_LINK_KEY_CALLBACK *p_callback) {
  sec_cb().api.p_link_key_callback = p_callback;
  return true;
}

extern "C" tBTM_RESULT BTM_SecUseMasterLinkKey(bool use_master_key) {
  return btsnd_hcic_master_link_key(use_master_key ? 1 : 0) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

extern "C" void BTM_SetMasterKeyCompCback(tBTM_MKEY_CMPL_CB *mkey_cback) { sec_cb().mkey_cback = mkey_cback; }
