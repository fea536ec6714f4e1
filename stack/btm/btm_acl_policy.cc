// What the link manager does on an existing ACL link: switching the
// master/slave role and changing the connection link key (with the
// power-mode and encryption steps they may need), the link policy and the
// default policy, the link supervision timeout, the one-shot queries (link
// policy, RSSI, link quality, transmit power, QoS flow settings) and the
// read-outs of the peer's version and features.
#include <string.h>

#include "btm_features.h"
#include "btm_int.h"
#include "btu.h"
#include "byte_cursor.h"
#include "hcidefs.h"
#include "hcimsgs.h"

namespace {

// Role-switch and link-key-change states (rs_st, change_key_state).
constexpr uint8_t kSwKeyIdle = 0;
// An operation on a parked, encrypted link without pause support runs through 1, 2, 3, 4 and back
// to 0. Where encryption can stay as it is, it goes to 5 and back to 0. rs_st and change_key_state
// step through these values separately, so a role switch and a key change may overlap on one link.
constexpr uint8_t kSwKeyModeChange = 1;     // waiting for the link to become active
constexpr uint8_t kSwKeyEncryptionOff = 2;  // waiting for encryption to be switched off
constexpr uint8_t kSwKeySwitching = 3;      // switching (or changing the key) with encryption off
constexpr uint8_t kSwKeyEncryptionOn = 4;   // waiting for encryption to be switched back on
constexpr uint8_t kSwKeyInProgress = 5;     // switching (or changing the key), encryption untouched

// Shared by the RSSI, link quality, transmit power, link policy and QoS requests. On expiry
// btm_acl_timeout answers the link policy caller alone.
constexpr uint32_t kQueryTimeoutS = 3;
constexpr uint8_t kTxPowerCurrent = 0;
constexpr uint8_t kFlowIncoming = 1;
// Report status until the result is known (Unsupported Feature or Parameter Value).
constexpr uint8_t kRoleSwitchPending = 0x11;

tBTM_DEVCB &devcb() { return btm_cb.devcb; }
tBTM_ACL_CB &acl_cb() { return btm_cb.acl_cb; }

// No bounds check is made: page must hold a whole feature page, since f.byte indexes straight into
// it.
bool has(const uint8_t *page, Feature f) { return (page[f.byte] & f.mask) != 0; }
const uint8_t *local_page0() { return devcb().local_lmp_features[0]; }

// btm_handle_to_acl_index gives 7 (MAX_L2CAP_LINKS) for an unknown handle, one past the last
// record; the range check turns that into a null pointer before acl_db is indexed.
tBTM_ACL_LINK *acl_by_handle(uint16_t handle) {
  const uint8_t idx = btm_handle_to_acl_index(handle);
  return idx < MAX_L2CAP_LINKS ? &acl_cb().acl_db[idx] : nullptr;
}

// A link without a device record counts as unencrypted, so its role switch or key change goes out
// directly.
bool is_encrypted(const tBTM_SEC_DEV *p_dev) { return p_dev != nullptr && (p_dev->sec_flags & BTM_SEC_ENCRYPTED); }

// Both sides can pause encryption: a switch or key change leaves it alone.
bool both_pause_encryption(const tBTM_ACL_LINK *p) {
  // One side with the feature is not enough: if either lacks it, encryption has to be switched off
  // around the operation and back on afterwards.
  return has(p->peer_lmp_features[0], kPauseEncryption) && has(local_page0(), kPauseEncryption);
}

// Whatever is not master yields master, so the result is a role that can be requested even for an
// undefined input.
uint8_t opposite(uint8_t role) { return role == BTM_ROLE_MASTER ? BTM_ROLE_SLAVE : BTM_ROLE_MASTER; }

// Empties the slot and hands back what it held. Callers do this before they run the callback,
// because a filled slot is what marks a request as pending: a callback that starts the same
// request again would otherwise be refused as busy.
tBTM_REPLY_CB *take_cb(tBTM_REPLY_CB *&slot) {
  tBTM_REPLY_CB *p_cb = slot;
  slot = nullptr;
  return p_cb;
}

// The key-change caller gets its report; the report and callback are
// cleared.
void report_key_change(uint8_t hci_status) {
  // The report is copied out and the shared one wiped before the callback runs, so a new
  // BTM_ChangeLinkKey made inside the callback fills fresh data that is not erased afterwards.
  // Without a callback the report is wiped all the same.
  tBTM_CHG_KEY_RESULT report = devcb().chg_link_key_ref_data;
  report.hci_status = hci_status;
  memset(&devcb().chg_link_key_ref_data, 0, sizeof(devcb().chg_link_key_ref_data));
  if (tBTM_REPLY_CB *p_cb = take_cb(devcb().p_chg_link_key_cb)) p_cb(&report);
}

// The switch (or key change) needs encryption off first.
bool request_encryption_off(tBTM_ACL_LINK *p) {
  // Role switch and key change share one encryption-off command. If the switch has already asked,
  // a key change started meanwhile sends nothing, goes to state 2 as well, and both are carried on
  // by the same event in btm_acl_encrypt_change.
  if (p->encrypt_state == BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF) return true;
  if (!btsnd_hcic_set_conn_encrypt(p->hci_handle, 0)) return false;
  p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF;
  return true;
}

// Encryption was switched off for the operation, or refused to go off.
void encryption_off_result(uint8_t &state, tBTM_ACL_LINK *p, uint8_t encr_enable) {
  // A non-zero encr_enable means encryption stayed on. The caller still sends its command, but
  // with the state back at 0 the completion finds nothing to restore and reports at once.
  if (encr_enable) {
    state = kSwKeyIdle;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
  } else {
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_TEMP_FUNC;
    state = kSwKeySwitching;
  }
}

// The operation ran with encryption off: switch it back on, unless the
// other operation still runs with it off (which then restores it). True
// when the operation now waits for encryption.
bool restore_encryption(uint8_t &state, const uint8_t other_state, tBTM_ACL_LINK *p) {
  // Example with both operations in state 3: the role switch completes first, sees the key change
  // still at 3, and moves to 4 without sending anything. The key change then completes, sees the
  // switch at 4, and sends encryption-on. The one event that follows finishes both. Sending it at
  // the first completion would turn encryption on under the running key change.
  if (other_state == kSwKeySwitching) {
    state = kSwKeyEncryptionOn;
    return true;
  }
  // The states move only after the command was accepted, because state 4 is left solely when an
  // encryption event arrives.
  if (btsnd_hcic_set_conn_encrypt(p->hci_handle, 1)) {
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_ON;
    state = kSwKeyEncryptionOn;
    return true;
  }
  // Encryption cannot be asked back on: the operation ends here rather
  // than leaving the link busy for ever.
  state = kSwKeyIdle;
  p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
  return false;
}

// A switch that waited for the link to become active ends with the failure.
void end_waiting_role_switch(tBTM_ACL_LINK *p, uint8_t hci_status) {
  // The state goes idle before the report, since the reported caller may ask for another switch
  // from its callback and BTM_SwitchRole refuses while rs_st is not 0.
  p->rs_st = kSwKeyIdle;
  btm_acl_report_role_change(hci_status, p->remote_addr);
  // No Role Change follows: a voice link waiting for the switch goes ahead.
  btm_sco_chk_pend_rolechange(p->hci_handle);
}

// Link event 3 and a disconnection that waited for the switch.
void finish_role_switch(const uint8_t *p_bda, uint8_t new_role, uint8_t hci_status, uint8_t rs_st,
                        const char *disc_warning) {
  // The link event needs both a registered callback and the role-change bit in its mask. It is
  // sent whether or not a caller asked for the switch, so switches started by the peer are heard
  // of too.
  if (acl_cb().p_bl_changed_cb != nullptr && (acl_cb().bl_evt_mask & BTM_BL_ROLE_CHG_MASK)) {
    tBTM_LINK_EVENT evt{};
    evt.role_chg.event = BTM_BL_ROLE_CHG_EVT;
    // The event carries a pointer, not a copy. btm_acl_role_changed passes a local array here, so
    // a callback that wants the address later must copy it.
    evt.role_chg.p_bda = p_bda;
    evt.role_chg.new_role = new_role;
    evt.role_chg.hci_status = hci_status;
    acl_cb().p_bl_changed_cb(&evt);
    BTM_TRACE_DEBUG("Role Switch Event: new_role 0x%02x, HCI Status 0x%02x, rs_st:%d", new_role, hci_status, rs_st);
  }
  tBTM_SEC_DEV *p_dev = btm_find_dev(p_bda);
  if (p_dev == nullptr) return;
  // A disconnection requested during the switch was held back and left this mark; it is sent now
  // that the switch has ended, successful or not.
  if (p_dev->rs_disc_pending == BTM_SEC_DISC_PENDING) {
    BTM_TRACE_WARNING("%s", disc_warning);
    btsnd_hcic_disconnect(p_dev->hci_handle, HCI_ERR_PEER_USER);
  }
  // Cleared in every case once the record is found, so that later disconnections no longer wait
  // for a switch.
  p_dev->rs_disc_pending = BTM_SEC_RS_NOT_PENDING;
}

// Sends Switch Role to the opposite of the link's role; a device record
// marks the switch as running (a disconnection then waits for it).
bool send_switch_role(tBTM_ACL_LINK *p, uint8_t role) {
  // The record is marked only after the command was accepted. Marked earlier, a failed send would
  // leave disconnections waiting for a Role Change event that does not come.
  if (!btsnd_hcic_switch_role(p->remote_addr, role)) return false;
  if (tBTM_SEC_DEV *p_dev = btm_find_dev(p->remote_addr)) p_dev->rs_disc_pending = BTM_SEC_RS_PENDING;
  return true;
}

// ---- Link policy bits ----

// Clears in *settings the policy bits the local controller cannot do.
void clear_unsupported_policy(uint16_t *settings, const char *caller, bool api_level) {
  // Works through the four known modes and drops each requested bit whose feature is missing from
  // local page 0. For example 0x000F on a controller without park becomes 0x0007. Bits outside the
  // table pass through unchanged.
  struct PolicyFeature {
    uint16_t bit;
    Feature feature;
    const char *name;
  };
  static constexpr PolicyFeature kPolicyFeatures[] = {
      {BTM_LINK_POLICY_SWITCH, kSwitch, "switch"},
      {BTM_LINK_POLICY_HOLD, kHoldMode, "hold"},
      {BTM_LINK_POLICY_SNIFF, kSniffMode, "sniff"},
      {BTM_LINK_POLICY_PARK, kParkMode, "park"},
  };
  for (const PolicyFeature &f : kPolicyFeatures) {
    // A bit is left alone when it was not requested or when the controller supports it; the rest
    // of the loop body handles a requested but unsupported mode.
    if (!(*settings & f.bit) || has(local_page0(), f.feature)) continue;
    if (api_level)
      BTM_TRACE_API("%s %s not supported (settings: 0x%04x)", caller, f.name, *settings);
    else
      BTM_TRACE_DEBUG("%s %s not supported (settings: 0x%04x)", caller, f.name, *settings);
    *settings = static_cast<uint16_t>(*settings & ~f.bit);
  }
}

// ---- One-shot link queries ----

struct LinkQuery {
  // Pointers to members, resolved against the control block at each use, let one start and one
  // completion routine serve all three reads. A null callback in this slot means that no read of
  // the kind is pending.
  tBTM_REPLY_CB *tBTM_DEVCB::*cb;
  GKI_TIMER_ENTRY tBTM_DEVCB::*timer;
  uint8_t (*send)(uint16_t handle);
  const char *name;      // the request's log name
  const char *complete;  // the completion's log format (value, HCI status)
  bool signed_value;
};

// Fits the two-argument transmit power command into the one-argument send slot of LinkQuery by
// fixing the power type.
uint8_t send_read_tx_power(uint16_t handle) { return btsnd_hcic_read_tx_power(handle, kTxPowerCurrent); }

constexpr LinkQuery kRssi{&tBTM_DEVCB::p_rssi_cmpl_cb, &tBTM_DEVCB::rssi_timer, btsnd_hcic_read_rssi,
                          "BTM_ReadRSSI", "BTM RSSI Complete: rssi %d, hci status 0x%02x", true};
constexpr LinkQuery kLinkQuality{&tBTM_DEVCB::p_lnk_qual_cmpl_cb, &tBTM_DEVCB::lnk_quality_timer,
                                 btsnd_hcic_get_link_quality, "BTM_ReadLinkQuality",
                                 "BTM Link Quality Complete: Link Quality %d, hci status 0x%02x", false};
constexpr LinkQuery kTxPower{&tBTM_DEVCB::p_tx_power_cmpl_cb, &tBTM_DEVCB::tx_power_timer, send_read_tx_power,
                             "BTM_ReadTxPower", "BTM TX power Complete: tx_power %d, hci status 0x%02x", true};

void trace_addr(const char *name, const BD_ADDR a) {
  BTM_TRACE_API("%s: RemBdAddr: %02x%02x%02x%02x%02x%02x", name, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Starts a read of a link value: 2 when one of that kind is pending, 7 no
// link, 1 sent, 3 no buffer.
tBTM_RESULT start_query(const LinkQuery &q, const BD_ADDR remote_bda, tBTM_REPLY_CB *p_cb) {
  trace_addr(q.name, remote_bda);
  tBTM_DEVCB &dev = devcb();
  // The slot is shared by all links: a pending RSSI read on one link also refuses an RSSI read on
  // another, while a link quality read can still start.
  if (dev.*q.cb != nullptr) return BTM_BUSY;
  const tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  // Timer and callback are in place before the command goes out, and both are taken back if it
  // cannot be sent. A callback left behind would make later reads of this kind return BTM_BUSY
  // with no completion on its way.
  btu_start_timer(&(dev.*q.timer), BTU_TTYPE_BTM_ACL, kQueryTimeoutS);
  dev.*q.cb = p_cb;
  if (q.send(p->hci_handle)) return BTM_CMD_STARTED;
  dev.*q.cb = nullptr;
  btu_stop_timer(&(dev.*q.timer));
  return BTM_NO_RESOURCES;
}

// Reads status(1), then for a success handle(2) and `value_len` bytes of
// the value into *value; fills the link's address. False (status 10) for a
// failure or a handle that names no link.
bool read_link_result(const uint8_t *p, size_t value_len, uint8_t *hci_status, uint8_t *rem_bda, uint8_t *value) {
  // Status is read by itself because the handle and value are looked at only for a success. With
  // value_len 2, as for the link policy, a success takes 1 + 2 + 2 = 5 bytes.
  qx::ByteReader r(p, 1);
  r.read_u8(hci_status);
  if (*hci_status != HCI_SUCCESS) return false;
  // The decoder hands a success its whole fixed result.
  qx::ByteReader rr(p + 1, 2 + value_len);
  uint16_t handle = 0;
  rr.read_le16(&handle);
  rr.read_bytes(value, value_len);
  // HCI connection handles have 12 bits, so the upper bits of the 16-bit field are masked off
  // before the lookup.
  const tBTM_ACL_LINK *link = acl_by_handle(handle & HCI_HANDLE_MASK);
  // The value may already have been written when this returns false, for instance for a handle
  // with no link. Callers therefore have to go by the result and not by the value.
  if (!rr.ok() || link == nullptr) return false;
  memcpy(rem_bda, link->remote_addr, BD_ADDR_LEN);
  return true;
}

// status(1), then for a success handle(2) value(1).
void complete_query(const LinkQuery &q, const uint8_t *p) {
  tBTM_DEVCB &dev = devcb();
  // The timer stops before the callback is looked at, so a read started without a callback does
  // not leave it running.
  btu_stop_timer(&(dev.*q.timer));
  tBTM_REPLY_CB *p_cb = take_cb(dev.*q.cb);
  if (p_cb == nullptr) return;
  tBTM_LINK_READING result{};
  result.status = read_link_result(p, 1, &result.hci_status, result.rem_bda, &result.value) ? BTM_SUCCESS
                                                                                            : BTM_ERR_PROCESSING;
  // The callback gets the raw byte for all three reads; the sign is applied only in the log. An
  // RSSI byte of 0xF6 is logged as -10 but reaches the caller as 246, to be converted there.
  BTM_TRACE_DEBUG(q.complete, q.signed_value ? static_cast<int>(static_cast<int8_t>(result.value)) : result.value,
                  result.hci_status);
  p_cb(&result);
}

}  // namespace

// ---- Role ----

extern "C" tBTM_RESULT BTM_GetRole(const BD_ADDR remote_bd_addr, uint8_t *p_role) {
  // *p_role is written in both outcomes: the link's role, or BTM_ROLE_UNDEFINED when there is no
  // link.
  const tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bd_addr, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) {
    *p_role = BTM_ROLE_UNDEFINED;
    return BTM_UNKNOWN_ADDR;
  }
  *p_role = p->link_role;
  return BTM_SUCCESS;
}

// Starts a role switch in one of three ways: wake the link first, switch encryption off first, or
// send Switch Role at once. p_cb is kept only when BTM_CMD_STARTED is returned, and the outcome
// then arrives later through btm_acl_report_role_change. With other results, including BTM_SUCCESS
// for a link already in that role, p_cb is not called.
extern "C" tBTM_RESULT BTM_SwitchRole(const BD_ADDR remote_bd_addr, uint8_t new_role, tBTM_REPLY_CB *p_cb) {
  const uint8_t *a = remote_bd_addr;
  BTM_TRACE_API("BTM_SwitchRole BDA: %02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  tBTM_DEVCB &dev = devcb();
  if (!has(local_page0(), kSwitch)) return BTM_MODE_UNSUPPORTED;
  // There is room for one waiting caller across all links. A request without a callback passes
  // this check and leaves the stored report of the other caller untouched.
  if (dev.p_switch_role_cb != nullptr && p_cb != nullptr) {
    const uint8_t *s = dev.switch_role_ref_data.remote_bd_addr;
    BTM_TRACE_DEBUG("Role switch on other device is in progress 0x%02x%02x%02x%02x%02x%02x", s[0], s[1], s[2], s[3],
                    s[4], s[5]);
    return BTM_BUSY;
  }
  tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bd_addr, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  if (p->link_role == new_role) return BTM_SUCCESS;
  // An active voice channel gives the same result as a command that could not be sent, so the
  // caller cannot tell the two apart.
  if (btm_is_sco_active_by_bdaddr(remote_bd_addr)) return BTM_NO_RESOURCES;
  if (p->rs_st != kSwKeyIdle) {
    BTM_TRACE_DEBUG("BTM_SwitchRole busy: %d", p->rs_st);
    return BTM_BUSY;
  }

  uint8_t pwr_mode = 0;
  const tBTM_RESULT status = BTM_ReadPowerMode(p->remote_addr, &pwr_mode);
  if (status != BTM_SUCCESS) return status;
  // Park and sniff have to be left first. The switch then goes on in
  // btm_cont_rswitch_or_chglinkkey once the link is active, or ends in btm_acl_mode_change_failed.
  if (pwr_mode == BTM_PM_MD_PARK || pwr_mode == BTM_PM_MD_SNIFF) {
    tBTM_PM_SETTINGS settings{};
    settings.mode = BTM_PM_MD_ACTIVE;
    // Only a started mode change will bring the later call that continues the switch; with another
    // result the link would wait in state 1 with nothing to move it on.
    if (BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p->remote_addr, &settings) != BTM_CMD_STARTED) return BTM_WRONG_MODE;
    // The wanted role is not kept for the later steps: they take the opposite of link_role. That
    // is the same role, because a request for the current one has already returned.
    p->rs_st = kSwKeyModeChange;
  } else {
    tBTM_SEC_DEV *p_dev = btm_find_dev(p->remote_addr);
    if (!is_encrypted(p_dev) || both_pause_encryption(p)) {
      if (!send_switch_role(p, new_role)) return BTM_NO_RESOURCES;
      // Set after the command was accepted, so a failed send leaves the link idle and open to
      // another attempt.
      p->rs_st = kSwKeyInProgress;
    } else {
      if (!request_encryption_off(p)) return BTM_NO_RESOURCES;
      p->rs_st = kSwKeyEncryptionOff;
    }
  }

  // Stored last, so the failure returns above leave no callback behind that would block later
  // requests.
  if (p_cb != nullptr) {
    memcpy(dev.switch_role_ref_data.remote_bd_addr, remote_bd_addr, BD_ADDR_LEN);
    dev.switch_role_ref_data.new_role = new_role;
    // Stays in the report until a real result replaces it. If encryption goes off but Switch Role
    // then cannot be sent, btm_acl_encrypt_change hands this 0x11 to the caller.
    dev.switch_role_ref_data.hci_status = kRoleSwitchPending;
    dev.p_switch_role_cb = p_cb;
  }
  return BTM_CMD_STARTED;
}

// Delivers the stored report at most once, and only for the address it was stored for. The paths
// that end a switch can therefore call it without knowing whether anyone waits; a null address is
// ignored.
extern "C" void btm_acl_report_role_change(uint8_t hci_status, const BD_ADDR bda) {
  tBTM_DEVCB &dev = devcb();
  if (dev.p_switch_role_cb == nullptr || bda == nullptr ||
      memcmp(dev.switch_role_ref_data.remote_bd_addr, bda, BD_ADDR_LEN) != 0)
    return;
  tBTM_ROLE_SWITCH_RESULT report = dev.switch_role_ref_data;
  report.hci_status = hci_status;
  // Slot and stored report are cleared before the call, because the callback may start the next
  // switch, which fills both again.
  tBTM_REPLY_CB *p_cb = take_cb(dev.p_switch_role_cb);
  memset(&dev.switch_role_ref_data, 0, sizeof(dev.switch_role_ref_data));
  p_cb(&report);
}

// Carries on the operations that waited in state 1 for the link to become active. Either or both
// may be waiting, and hci_status is what their callers are told if the next step cannot be
// started.
extern "C" void btm_cont_rswitch_or_chglinkkey(tBTM_ACL_LINK *p, tBTM_SEC_DEV *p_dev, uint8_t hci_status) {
  BTM_TRACE_DEBUG("btm_cont_rswitch_or_chglinkkey ");
  if (p->rs_st != kSwKeyModeChange && p->change_key_state != kSwKeyModeChange) return;

  if (is_encrypted(p_dev) && !both_pause_encryption(p)) {
    // One encryption-off command serves both operations, so each one that waits moves to state 2
    // together and is picked up by the same encryption event.
    if (btsnd_hcic_set_conn_encrypt(p->hci_handle, 0)) {
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF;
      if (p->rs_st == kSwKeyModeChange) p->rs_st = kSwKeyEncryptionOff;
      if (p->change_key_state == kSwKeyModeChange) p->change_key_state = kSwKeyEncryptionOff;
      return;
    }
    btm_acl_mode_change_failed(p, hci_status);
    return;
  }

  if (p->rs_st == kSwKeyModeChange) {
    p->rs_st = kSwKeyInProgress;
    if (!send_switch_role(p, opposite(p->link_role))) end_waiting_role_switch(p, hci_status);
  }
  // Not an alternative to the switch above: when both waited, both commands are sent in this call
  // and both states end at 5.
  if (p->change_key_state == kSwKeyModeChange) {
    p->change_key_state = kSwKeyInProgress;
    if (!btsnd_hcic_change_link_key(p->hci_handle)) {
      p->change_key_state = kSwKeyIdle;
      report_key_change(hci_status);
    }
  }
}

// Ends only what still waits in state 1; an operation that has moved past the mode change is left
// to its own completion. Each state is idle before its caller hears of the failure, so the caller
// may try again from its callback.
extern "C" void btm_acl_mode_change_failed(tBTM_ACL_LINK *p, uint8_t hci_status) {
  if (p->rs_st == kSwKeyModeChange) end_waiting_role_switch(p, hci_status);
  if (p->change_key_state == kSwKeyModeChange) {
    p->change_key_state = kSwKeyIdle;
    report_key_change(hci_status);
  }
}

extern "C" void btm_acl_role_changed(uint8_t hci_status, const uint8_t *bd_addr, uint8_t new_role) {
  BTM_TRACE_DEBUG("btm_acl_role_changed");
  tBTM_DEVCB &dev = devcb();
  BD_ADDR bda;
  // Without an address the result is taken to belong to the switch whose report is stored.
  memcpy(bda, bd_addr != nullptr ? bd_addr : dev.switch_role_ref_data.remote_bd_addr, BD_ADDR_LEN);
  tBTM_ACL_LINK *p = btm_bda_to_acl(bda, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) {
    if (hci_status != HCI_SUCCESS) btm_acl_report_role_change(hci_status, bd_addr);
    return;
  }

  // A switch a caller waits for is answered only by its own link's report.
  tBTM_ROLE_SWITCH_RESULT &report = dev.switch_role_ref_data;
  // With nobody waiting the stored report serves as a scratch record, which btm_acl_encrypt_change
  // reads for the link event. If a caller waits for link A and the peer switches link B, A's
  // report keeps its pending status and its requested role.
  const bool report_here =
      dev.p_switch_role_cb == nullptr || memcmp(report.remote_bd_addr, bda, BD_ADDR_LEN) == 0;
  if (report_here) report.hci_status = hci_status;
  if (hci_status == HCI_SUCCESS) {
    if (report_here) {
      report.new_role = new_role;
      memcpy(report.remote_bd_addr, bda, BD_ADDR_LEN);
    }
    p->link_role = new_role;
    // The master supervises the link: its stored timeout is written again.
    if (new_role == BTM_ROLE_MASTER) BTM_SetLinkSuperTout(p->remote_addr, p->link_super_tout);
  } else {
    // After a failure the link event names the role the link still has, not the one that was asked
    // for.
    new_role = p->link_role;
  }

  // Done for success and failure alike, and before the possible return below, so a voice link
  // waiting for the switch is not held up until encryption is back.
  btm_sco_chk_pend_rolechange(p->hci_handle);

  // While encryption is being restored nothing is reported; btm_acl_encrypt_change delivers the
  // report and the link event afterwards. If encryption-on could not be sent, the state is already
  // idle and the report goes out here.
  if (p->rs_st == kSwKeySwitching && restore_encryption(p->rs_st, p->change_key_state, p)) return;
  if (p->rs_st == kSwKeyInProgress) {
    p->rs_st = kSwKeyIdle;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
  }
  btm_acl_report_role_change(hci_status, bda);
  finish_role_switch(bda, new_role, hci_status, p->rs_st, "btm_acl_role_changed -> Issuing delayed HCI_Disconnect!!!");
}

// Moves both operations on by one step per event, the role switch first. The direction is judged
// from encr_enable and the current state; status is only logged. An event on a link with neither
// operation in state 2 or 4 changes nothing.
extern "C" void btm_acl_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable) {
  BTM_TRACE_DEBUG("btm_acl_encrypt_change handle=%d status=%d encr_enabl=%d", handle, status, encr_enable);
  tBTM_ACL_LINK *p = acl_by_handle(handle);
  if (p == nullptr) return;
  tBTM_DEVCB &dev = devcb();

  if (p->rs_st == kSwKeyEncryptionOff) {
    encryption_off_result(p->rs_st, p, encr_enable);
    // Sent even when encryption refused to go off: the switch is then tried with encryption on and
    // its result decides.
    if (!send_switch_role(p, opposite(p->link_role))) {
      p->rs_st = kSwKeyIdle;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
      btm_acl_report_role_change(dev.switch_role_ref_data.hci_status, p->remote_addr);
    }
  } else if (p->rs_st == kSwKeyEncryptionOn) {
    // Idle before the report and the link event, so that either callback finds the link ready for
    // a new request.
    p->rs_st = kSwKeyIdle;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    // The report is cleared by its delivery; the link event tells the same
    // (for this link's address, also when nobody asked for a report).
    const tBTM_ROLE_SWITCH_RESULT report = dev.switch_role_ref_data;
    btm_acl_report_role_change(report.hci_status, p->remote_addr);
    finish_role_switch(p->remote_addr, report.new_role, report.hci_status, p->rs_st,
                       "btm_acl_encrypt_change -> Issuing delayed HCI_Disconnect!!!");
  }

  // Tested separately from the switch, since one encryption event may have to advance both. With
  // both in state 2, Switch Role and Change Link Key go out one after the other here.
  if (p->change_key_state == kSwKeyEncryptionOff) {
    encryption_off_result(p->change_key_state, p, encr_enable);
    if (!btsnd_hcic_change_link_key(p->hci_handle)) {
      p->change_key_state = kSwKeyIdle;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
      report_key_change(dev.chg_link_key_ref_data.hci_status);
    }
  } else if (p->change_key_state == kSwKeyEncryptionOn) {
    p->change_key_state = kSwKeyIdle;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    report_key_change(dev.chg_link_key_ref_data.hci_status);
  }
}

// ---- Link key change ----

extern "C" tBTM_RESULT BTM_ChangeLinkKey(const BD_ADDR remote_bd_addr, tBTM_REPLY_CB *p_cb) {
  // Follows the same three ways as BTM_SwitchRole. The outcome reaches p_cb through
  // report_key_change, and only after BTM_CMD_STARTED; p_cb may be null, in which case the key is
  // changed without a report.
  tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bd_addr, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  if (p->change_key_state != kSwKeyIdle) {
    BTM_TRACE_DEBUG(
        "Link key change request declined since the previous request for this device has not completed ");
    return BTM_BUSY;
  }
  tBTM_DEVCB &dev = devcb();
  memset(&dev.chg_link_key_ref_data, 0, sizeof(dev.chg_link_key_ref_data));

  uint8_t pwr_mode = 0;
  const tBTM_RESULT status = BTM_ReadPowerMode(p->remote_addr, &pwr_mode);
  if (status != BTM_SUCCESS) return status;
  // Only park has to be left for a key change; a link in sniff mode goes straight on, unlike in
  // BTM_SwitchRole.
  if (pwr_mode == BTM_PM_MD_PARK) {
    tBTM_PM_SETTINGS settings{};
    settings.mode = BTM_PM_MD_ACTIVE;
    if (BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p->remote_addr, &settings) != BTM_CMD_STARTED) return BTM_WRONG_MODE;
    p->change_key_state = kSwKeyModeChange;
  } else {
    const tBTM_SEC_DEV *p_dev = btm_find_dev(p->remote_addr);
    if (!is_encrypted(p_dev) || both_pause_encryption(p)) {
      if (!btsnd_hcic_change_link_key(p->hci_handle)) return BTM_NO_RESOURCES;
      p->change_key_state = kSwKeyInProgress;
    } else {
      if (!request_encryption_off(p)) return BTM_NO_RESOURCES;
      p->change_key_state = kSwKeyEncryptionOff;
    }
  }
  memcpy(dev.chg_link_key_ref_data.remote_bd_addr, remote_bd_addr, BD_ADDR_LEN);
  dev.p_chg_link_key_cb = p_cb;
  return BTM_CMD_STARTED;
}

extern "C" void btm_acl_link_key_change(uint16_t handle, uint8_t status) {
  BTM_TRACE_DEBUG("btm_acl_link_key_change");
  tBTM_ACL_LINK *p = acl_by_handle(handle);
  if (p == nullptr) return;
  // Kept in the stored report because delivery may have to wait: if encryption must come back
  // first, btm_acl_encrypt_change reads this status when the event arrives.
  devcb().chg_link_key_ref_data.hci_status = status;
  if (p->change_key_state == kSwKeySwitching && restore_encryption(p->change_key_state, p->rs_st, p)) return;
  if (p->change_key_state == kSwKeyInProgress) {
    p->change_key_state = kSwKeyIdle;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
  }
  BTM_TRACE_ERROR("Change Link Key Complete Event: Handle 0x%02x, HCI Status 0x%02x", handle, status);
  report_key_change(status);
}

// ---- Link policy ----

extern "C" tBTM_RESULT BTM_SetLinkPolicy(const BD_ADDR remote_bda, uint16_t *settings) {
  // *settings is input and output: bits the controller does not support are cleared in the
  // caller's variable, so the caller sees what was really asked for. A result of 0 is still sent
  // and switches all the modes off for this link.
  const tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  if (*settings != 0) clear_unsupported_policy(settings, "BTM_SetLinkPolicy", true);
  return btsnd_hcic_write_policy_set(p->hci_handle, *settings) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

extern "C" void BTM_SetDefaultLinkPolicy(uint16_t settings) {
  if (settings != 0) clear_unsupported_policy(&settings, "BTM_SetDefaultLinkPolicy", false);
  BTM_TRACE_DEBUG("Set DefaultLinkPolicy:0x%04x", settings);
  // The reduced value is stored, so the record matches what the controller is told. The controller
  // applies it to connections made later; links that are already up keep their policy.
  acl_cb().btm_def_link_policy = settings;
  btsnd_hcic_write_def_policy_set(settings);
}

extern "C" tBTM_RESULT BTM_ReadLinkPolicy(const BD_ADDR remote_bda, tBTM_REPLY_CB *p_cb) {
  trace_addr("BTM_ReadLinkPolicy", remote_bda);
  tBTM_DEVCB &dev = devcb();
  if (dev.p_rlinkp_cmpl_cb != nullptr) return BTM_BUSY;
  const tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  // Has to be set before the timer starts, since btm_acl_timeout picks its action by param.
  dev.rlinkp_timer.param = BTM_DEV_TIMER_LINK_POLICY;  // the one read whose timer acts
  btu_start_timer(&dev.rlinkp_timer, BTU_TTYPE_BTM_ACL, kQueryTimeoutS);
  dev.p_rlinkp_cmpl_cb = p_cb;
  if (btsnd_hcic_read_policy_set(p->hci_handle)) return BTM_CMD_STARTED;
  // Undoes the preparation, as in start_query, so the next read is not refused as busy.
  btu_stop_timer(&dev.rlinkp_timer);
  dev.p_rlinkp_cmpl_cb = nullptr;
  return BTM_NO_RESOURCES;
}

// status(1), then for a success handle(2) settings(2).
extern "C" void btm_read_link_policy_complete(uint8_t *p) {
  tBTM_DEVCB &dev = devcb();
  tBTM_REPLY_CB *p_cb = take_cb(dev.p_rlinkp_cmpl_cb);
  btu_stop_timer(&dev.rlinkp_timer);
  if (p_cb == nullptr) return;
  tBTM_LINK_POLICY_RESULT result{};
  uint8_t settings[2] = {};
  result.status = read_link_result(p, sizeof(settings), &result.hci_status, result.rem_bda, settings)
                      ? BTM_SUCCESS
                      : BTM_ERR_PROCESSING;
  // The policy arrives low byte first: the bytes 05 00 give 0x0005, role switch and sniff allowed.
  if (result.status == BTM_SUCCESS) result.settings = static_cast<uint16_t>(settings[0] | (settings[1] << 8));
  p_cb(&result);
}

extern "C" void btm_acl_timeout(GKI_TIMER_ENTRY *p_tle) {
  BTM_TRACE_DEBUG("btm_acl_timeout");
  switch (p_tle->param) {
    case BTM_DEV_TIMER_LINK_POLICY:
      // Taking the callback here means that a completion arriving after the timeout finds the slot
      // empty and is dropped; the caller is answered once. The result carries BTM_ERR_PROCESSING
      // with a zero address and HCI status, so status is the field to check.
      if (tBTM_REPLY_CB *p_cb = take_cb(devcb().p_rlinkp_cmpl_cb)) {
        tBTM_LINK_POLICY_RESULT result{};
        result.status = BTM_ERR_PROCESSING;
        p_cb(&result);
      }
      break;
    default:
      // The link's index is carried in param as an offset from BTM_PM_TIMER_MODE_CHANGE: an offset
      // of 3 calls the handler with 3.
      if (BTM_PM_IS_MODE_CHANGE_TIMER(p_tle->param))
        btm_pm_mode_change_timeout(static_cast<uint8_t>(p_tle->param - BTM_PM_TIMER_MODE_CHANGE));
      break;  // the other reads end through the command timeout
  }
}

// ---- Supervision timeout ----

extern "C" void BTM_SetDefaultLinkSuperTout(uint16_t timeout) {
  if (timeout == 0) {
    BTM_TRACE_WARNING("BTM_SetDefaultLinkSuperTout: 0 (no supervision) refused; keeping 0x%04x",
                      acl_cb().btm_def_link_super_tout);
    return;
  }
  // Only stored: links that are already up keep their own timeout. The unit is the baseband slot
  // of 0.625 ms, so the initial 0x7D00, 32000 slots, is 20 seconds.
  acl_cb().btm_def_link_super_tout = timeout;
}

extern "C" tBTM_RESULT BTM_GetLinkSuperTout(const BD_ADDR remote_bda, uint16_t *p_timeout) {
  // Answers from the link record without asking the controller. On a link where this side is
  // slave, the value may differ from the one the master uses. *p_timeout stays untouched when
  // there is no link.
  const tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  *p_timeout = p->link_super_tout;
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_SetLinkSuperTout(const BD_ADDR remote_bda, uint16_t timeout) {
  tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  // 0 switches supervision off: a lost peer would never be noticed.
  if (timeout == 0) return BTM_ILLEGAL_VALUE;
  // Stored before the role is checked, so a value set while slave is not lost:
  // btm_acl_role_changed writes it to the controller when this side becomes master.
  p->link_super_tout = timeout;
  // BTM_SUCCESS here means stored but not sent, while BTM_CMD_STARTED means the command went to
  // the controller.
  if (p->link_role != BTM_ROLE_MASTER) return BTM_SUCCESS;
  return btsnd_hcic_write_link_super_tout(LOCAL_BR_EDR_CONTROLLER_ID, p->hci_handle, timeout) ? BTM_CMD_STARTED
                                                                                            : BTM_NO_RESOURCES;
}

extern "C" tBTM_RESULT BTM_RegForLstoEvt(tBTM_LSTO_CB *p_cback) {
  // One callback for the whole system: a later registration replaces the earlier one, and null
  // ends the reports.
  acl_cb().p_lsto_cback = p_cback;
  return BTM_SUCCESS;
}

extern "C" void btm_proc_lsto_evt(uint16_t handle, uint16_t timeout) {
  const tBTM_ACL_LINK *p = acl_by_handle(handle);
  // The event names a handle, the callback an address; an event for a handle without a link is
  // dropped because there is no address to give.
  if (acl_cb().p_lsto_cback != nullptr && p != nullptr) acl_cb().p_lsto_cback(p->remote_addr, timeout);
}

// ---- Link queries ----

extern "C" tBTM_RESULT BTM_ReadRSSI(const BD_ADDR remote_bda, tBTM_REPLY_CB *p_cb) {
  return start_query(kRssi, remote_bda, p_cb);
}

extern "C" tBTM_RESULT BTM_ReadLinkQuality(const BD_ADDR remote_bda, tBTM_REPLY_CB *p_cb) {
  return start_query(kLinkQuality, remote_bda, p_cb);
}

extern "C" tBTM_RESULT BTM_ReadTxPower(const BD_ADDR remote_bda, uint8_t transport, tBTM_REPLY_CB *p_cb) {
  (void)transport;  // every link is BR/EDR
  return start_query(kTxPower, remote_bda, p_cb);
}

extern "C" void btm_read_rssi_complete(uint8_t *p) { complete_query(kRssi, p); }

extern "C" void btm_read_link_quality_complete(uint8_t *p) { complete_query(kLinkQuality, p); }

extern "C" void btm_read_tx_power_complete(uint8_t *p, bool is_ble) {
  (void)is_ble;  // no LE links
  complete_query(kTxPower, p);
}

extern "C" tBTM_RESULT BTM_SetQoS(const BD_ADDR bd, const tBTM_QOS_SPEC *p_flow, tBTM_REPLY_CB *p_cb) {
  BTM_TRACE_API("BTM_SetQoS: BdAddr: %02x%02x%02x%02x%02x%02x", bd[0], bd[1], bd[2], bd[3], bd[4], bd[5]);
  const tBTM_ACL_LINK *p = btm_bda_to_acl(bd, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  tBTM_DEVCB &dev = devcb();
  btu_start_timer(&dev.qossu_timer, BTU_TTYPE_BTM_ACL, kQueryTimeoutS);
  dev.p_qossu_cmpl_cb = p_cb;
  // The flow direction is fixed to incoming here and not taken from the caller's p_flow.
  if (btsnd_hcic_flow_specification(p->hci_handle, p_flow->qos_flags, kFlowIncoming, p_flow->service_type,
                                    p_flow->token_rate, p_flow->token_bucket_size, p_flow->peak_bandwidth,
                                    p_flow->latency))
    return BTM_CMD_STARTED;
  // A request that was not sent gets no completion, so its callback and timer are withdrawn before
  // the error is returned.
  dev.p_qossu_cmpl_cb = nullptr;
  btu_stop_timer(&dev.qossu_timer);
  return BTM_NO_RESOURCES;
}

extern "C" void btm_qos_setup_complete(uint8_t status, uint16_t handle, tBTM_QOS_SPEC *p_flow) {
  tBTM_DEVCB &dev = devcb();
  btu_stop_timer(&dev.qossu_timer);
  if (dev.p_qossu_cmpl_cb == nullptr) return;
  tBTM_QOS_SETUP_RESULT result{};
  // Without flow settings the result keeps its zeroed flow, and the caller still receives handle
  // and status.
  if (p_flow != nullptr) {
    BTM_TRACE_DEBUG("BTM: p_flow->qos_flags: 0x%02x", p_flow->qos_flags);
    result.flow.qos_flags = p_flow->qos_flags;
    result.flow.service_type = p_flow->service_type;
    result.flow.token_rate = p_flow->token_rate;
    result.flow.peak_bandwidth = p_flow->peak_bandwidth;
    result.flow.latency = p_flow->latency;
    result.flow.delay_variation = p_flow->delay_variation;
  }
  result.handle = handle;
  result.status = status;
  dev.p_qossu_cmpl_cb(&result);
}

// ---- The peer's version and features ----

// BTM_ReadRemoteVersion reads the link view (btm_link_view.cc).

extern "C" uint8_t *BTM_ReadRemoteFeatures(const BD_ADDR addr) {
  BTM_TRACE_DEBUG("BTM_ReadRemoteFeatures");
  tBTM_ACL_LINK *p = btm_bda_to_acl(addr, BT_TRANSPORT_BR_EDR);
  // Points into the link record itself, not at a copy. It is meaningful only while this link holds
  // the record, because the record can be taken by another link later.
  return p != nullptr ? p->peer_lmp_features[0] : nullptr;
}

extern "C" uint8_t *BTM_ReadAllRemoteFeatures(const BD_ADDR addr) {
  BTM_TRACE_DEBUG("BTM_ReadAllRemoteFeatures");
  tBTM_ACL_LINK *p = btm_bda_to_acl(addr, BT_TRANSPORT_BR_EDR);
  // Gives the start of all the pages, which lie one after another: page n begins at byte 8 * n, so
  // page 2 at byte 16 of 24. BTM_ReadNumberRemoteFeaturesPages tells how many of them are valid.
  return p != nullptr ? p->peer_lmp_features[0] : nullptr;
}

extern "C" uint8_t *BTM_ReadRemoteExtendedFeatures(const BD_ADDR addr, uint8_t page_number) {
  BTM_TRACE_DEBUG("BTM_ReadRemoteExtendedFeatures");
  tBTM_ACL_LINK *p = btm_bda_to_acl(addr, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return nullptr;
  // Guards the array bound only. With one page read, page 2 still returns a pointer, so the caller
  // has to compare with the number of pages read.
  if (page_number >= BTM_MAX_FEATURE_PAGES) {
    BTM_TRACE_ERROR("Warning: BTM_ReadRemoteExtendedFeatures page %d unknown", page_number);
    return nullptr;
  }
  return p->peer_lmp_features[page_number];
}

extern "C" uint8_t BTM_ReadNumberRemoteFeaturesPages(const BD_ADDR addr) {
  BTM_TRACE_DEBUG("BTM_ReadNumberRemoteFeaturesPages");
  const tBTM_ACL_LINK *p = btm_bda_to_acl(addr, BT_TRANSPORT_BR_EDR);
  return p != nullptr ? p->num_read_pages : 0;
}

extern "C" uint16_t BTM_ReadClockOffset(const BD_ADDR remote_bda) {
  trace_addr("BTM_ReadClockOffset", remote_bda);
  const tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR);
  // 0 is returned without a link but can also be a real offset, so the caller cannot take it as
  // proof that the link is gone.
  return p != nullptr ? p->clock_offset : 0;
}
