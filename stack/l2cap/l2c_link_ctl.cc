// L2CAP's ACL links: accepting, creating, completing and dropping them, the
// link timer and the idle handling, and the link manager's link events.
#include <string.h>

#include "btm_int.h"
#include "btu.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_int.h"

namespace {

// Runs the life of an ACL link record from paging or accepting a peer, through the controller's
// completion, to idle disconnect, loss and release. The record's link_state decides how a request,
// completion or timeout is handled, and one timer per link serves connecting, idling,
// disconnecting and retrying in turn. Channels hear of changes as state machine events, fixed
// channels through their registration's callback. Either may release channels or the link itself,
// so loops save the next channel first and state is checked again afterwards. Lost links may be
// created anew for channels still waiting, or make room for a held one.
constexpr uint8_t kRoleMaster = 0;
constexpr uint8_t kRoleSlave = 1;
// Stored while a record has no connection, so that the old handle no longer finds it.
constexpr uint16_t kNoHandle = 0xFFFF;
constexpr uint16_t kConnectTout = 15;
constexpr uint16_t kPairingTout = 120;  // pairing requests on a link without channels
constexpr uint16_t kStartupTout = 60;   // link up without channels
// As an idle timeout this means that the link timer is stopped, not that it runs for 65535
// seconds.
constexpr uint16_t kIdleNever = 0xFFFF;
constexpr uint8_t kPageScanRepModeR2 = 2;
constexpr uint8_t kMaxAclForSwitch = 3;
constexpr uint16_t kExtendedFeaturesInfo = 2;
// Local LMP features, byte 0.
constexpr uint8_t kFeat3Slot = 0x01;
constexpr uint8_t kFeat5Slot = 0x02;
constexpr uint8_t kFeatRoleSwitch = 0x20;
// Packet types of Create Connection.
constexpr uint16_t kPktTypes1Slot = 0x0018;  // DM1 DH1
constexpr uint16_t kPktTypes3Slot = 0x0C00;  // DM3 DH3
constexpr uint16_t kPktTypes5Slot = 0xC000;  // DM5 DH5
// Clock offsets tried in turn without inquiry data.
constexpr uint16_t kClockOffsetTry2 = 0x8000;
constexpr uint16_t kClockOffsetTry3 = 0xC000;
// Masks off the top bit, which marks an offset as valid in the Create Connection command, and
// leaves the offset itself.
constexpr uint16_t kClockOffsetBits = 0x7FFF;

void start_link_timer(tL2C_LCB *p_lcb, uint16_t secs) { btu_start_timer(&p_lcb->timer, BTU_TTYPE_L2CAP_LINK, secs); }

// Runs the event on every channel of the link but `p_skip`; a channel may be
// released by its own event.
void tell_channels(tL2C_LCB *p_lcb, uint16_t event, void *p_data, const tL2C_CCB *p_skip = nullptr) {
  for (tL2C_CCB *p_ccb = p_lcb->chnl_q.p_first_ccb; p_ccb != nullptr;) {
    // Read before the event, because a released channel no longer has a usable next pointer.
    tL2C_CCB *p_next = p_ccb->next;
    if (p_ccb != p_skip) l2c_csm_execute(p_ccb, event, p_data);
    p_ccb = p_next;
  }
}

// The caller's own record is already marked in use, so it has to be left out.
bool other_link_in_use(const tL2C_LCB *p_self) {
  for (const tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use && &lcb != p_self) return true;
  return false;
}

bool any_high_priority_link() {
  for (const tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use && lcb.acl_priority == L2CAP_PRIORITY_HIGH) return true;
  return false;
}

// A peer that cannot switch roles keeps the master role it has as the pager, so the local side
// must be slave.
uint8_t role_for_peer(const BD_ADDR bd_addr) {
  return btm_dev_support_switch(bd_addr) ? l2cb.preferred_role : kRoleSlave;
}

// Releases the fixed channel in the slot and tells its registration.
void drop_fixed_chnl(tL2C_LCB *p_lcb, int index) {
  // The slot must be filled; callers check this. It is emptied before the release and the
  // callback, so neither finds the channel still in place. The record's disc_reason must be set by
  // then, as the callback passes it on.
  tL2C_CCB *p_gone = p_lcb->fixed_chnls[index];
  p_lcb->fixed_chnls[index] = nullptr;
  l2cu_release_ccb(p_gone);
  tL2C_FIXED_REG &reg = l2cb.fixed_regs[index];
  if (reg.conn_cb != nullptr) reg.conn_cb(p_lcb->peer_addr, false, p_lcb->disc_reason, BT_TRANSPORT_BR_EDR);
}

// The link went without a fixed channel record: a registration whose
// channel the peer offered still hears of it.
void tell_fixed_reg(tL2C_LCB *p_lcb, int index, uint8_t transport) {
  // The mask is indexed by the channel's cid, not by its slot, so the first fixed cid is added
  // back.
  const uint16_t cid = static_cast<uint16_t>(L2CAP_FIRST_FIXED_CHNL + index);
  tL2C_FIXED_REG &reg = l2cb.fixed_regs[index];
  if ((p_lcb->peer_fixed_mask[0] & (1u << cid)) != 0 && reg.conn_cb != nullptr)
    reg.conn_cb(p_lcb->peer_addr, false, p_lcb->disc_reason, transport);
}

// Packets the controller has not yet completed count too, not just those still queued.
bool link_has_tx(tL2C_LCB *p_lcb) { return !GKI_queue_is_empty(&p_lcb->tx_q) || p_lcb->sent_unacked != 0; }

// Disconnects an idle link. What is still queued for it (the answers to the
// peer's last requests among it) goes out first: the link waits for the
// controller's completions, or for its timer when they never come.
void disconnect_idle_link(tL2C_LCB *p_lcb) {
  if (link_has_tx(p_lcb)) {
    // Once the last packet is completed, l2cu_check_disc_after_tx resumes the disconnect. If
    // completions stay away, l2c_link_timeout disconnects without looking at the queue.
    p_lcb->disc_after_tx = true;
    start_link_timer(p_lcb, L2CAP_LINK_FLOW_CONTROL_TOUT);
    return;
  }
  p_lcb->disc_after_tx = false;
  const tBTM_RESULT rc = btm_sec_disconnect(p_lcb->handle, HCI_ERR_PEER_USER);
  // A started disconnect ends with the disconnection event; the timer releases the record if that
  // never comes.
  if (rc == BTM_CMD_STARTED) {
    l2cu_process_fixed_disc_cback(p_lcb);
    p_lcb->link_state = LST_DISCONNECTING;
    start_link_timer(p_lcb, L2CAP_LINK_DISCONNECT_TOUT);
  } else if (rc == BTM_SUCCESS) {
    l2cu_process_fixed_disc_cback(p_lcb);
    p_lcb->link_state = LST_DISCONNECTING;
    btu_stop_timer(&p_lcb->timer);
  } else {
    // Refused for now: the link stays up, and the timer makes l2c_link_timeout try again.
    start_link_timer(p_lcb, L2CAP_LINK_FLOW_CONTROL_TOUT);
  }
}

}  // namespace

/* ---- Creating and accepting ---- */

extern "C" bool l2cu_create_conn(tL2C_LCB *p_lcb, uint8_t transport) {
  (void)transport;  // BR/EDR only
  // Set here for a new attempt; a link that waited for a role switch enters at the next function
  // directly and gets the state there.
  p_lcb->link_state = LST_CONNECTING;
  return l2cu_create_conn_after_switch(p_lcb);
}

// On false the record has already been released with its channels, so the caller must not touch
// p_lcb again.
extern "C" bool l2cu_create_conn_after_switch(tL2C_LCB *p_lcb) {
  const uint8_t local0 = btm_cb.devcb.local_lmp_features[0][0];
  const uint16_t num_acl = BTM_GetNumAclLinks();
  const bool no_hi = !any_high_priority_link();
  // With two links and switching not disallowed the peer may switch; with three, only a bonding
  // link may, and only if no link has high priority. Without local role switch support neither
  // case applies.
  const bool allow_switch =
      ((!l2cb.disallow_switch && num_acl < kMaxAclForSwitch) || (p_lcb->is_bonding && no_hi)) &&
      (local0 & kFeatRoleSwitch) != 0;
  L2CAP_TRACE_DEBUG("l2cu_create_conn_after_switch :%d num_acl:%d no_hi: %d is_bonding:%d", allow_switch, num_acl,
                    no_hi, p_lcb->is_bonding);

  uint8_t rep_mode = kPageScanRepModeR2;
  uint8_t scan_mode = 0;
  uint16_t clock_offset = 0;
  tBTM_SEC_DEV *p_dev = btm_find_dev(p_lcb->peer_addr);
  const tINQ_DB_ENT *p_inq = btm_inq_db_find(p_lcb->peer_addr);
  if (p_inq != nullptr) {
    rep_mode = p_inq->inq_info.page_scan_rep_mode;
    scan_mode = p_inq->inq_info.page_scan_mode;
    clock_offset = p_inq->inq_info.clock_offset;
  } else if (p_dev != nullptr) {
    // Without inquiry data each attempt tries the next clock offset.
    clock_offset = p_dev->clock_offset;
    // Successive attempts send 0, 0x8000 and 0xC000, then start over; the value stored here is the
    // one for the next attempt.
    if (clock_offset == 0)
      p_dev->clock_offset = kClockOffsetTry2;
    else if (clock_offset == kClockOffsetTry2)
      p_dev->clock_offset = kClockOffsetTry3;
    else if (clock_offset == kClockOffsetTry3)
      p_dev->clock_offset = 0;
  }

  // With both multi-slot features the mask becomes 0x0018 | 0x0C00 | 0xC000 = 0xCC18.
  uint16_t pkt_types = kPktTypes1Slot;
  if (local0 & kFeat3Slot)
    pkt_types |= kPktTypes3Slot;
  else
    L2CAP_TRACE_ERROR("Not support 3 Slot");
  if (local0 & kFeat5Slot)
    pkt_types |= kPktTypes5Slot;
  else
    L2CAP_TRACE_ERROR("Not support 5 Slot");

  p_lcb->link_state = LST_CONNECTING;  // also for a link that waited for a role switch
  p_lcb->link_role = kRoleMaster;     // the pager is master until a switch
  if (!btsnd_hcic_create_conn(p_lcb->peer_addr, pkt_types, rep_mode, scan_mode, clock_offset, allow_switch ? 1 : 0)) {
    L2CAP_TRACE_ERROR("L2CAP - no buffer for l2cu_create_conn");
    l2cu_release_lcb(p_lcb);
    return false;
  }
  // A known offset is used once.
  if (p_dev != nullptr && (p_dev->clock_offset & kClockOffsetBits) != 0 && p_dev->clock_offset != kClockOffsetTry3)
    p_dev->clock_offset = 0;
  // Matched by the page-done event at the start of l2c_link_hci_conn_comp.
  btm_acl_update_busy_level(BTM_BLI_PAGE_EVT);
  start_link_timer(p_lcb, kConnectTout);
  return true;
}

extern "C" bool l2c_link_hci_conn_req(const BD_ADDR bd_addr) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) {
    p_lcb = l2cu_allocate_lcb(bd_addr, false, BT_TRANSPORT_BR_EDR);
    if (p_lcb == nullptr) {
      btsnd_hcic_reject_conn(bd_addr, HCI_ERR_HOST_REJECT_RESOURCES);
      L2CAP_TRACE_ERROR("L2CAP failed to allocate LCB");
      return false;
    }
    // With another link up the local side asks to be master, so that one device does not serve two
    // piconets.
    p_lcb->link_role = other_link_in_use(p_lcb) ? kRoleMaster : role_for_peer(bd_addr);
    btsnd_hcic_accept_conn(bd_addr, p_lcb->link_role);
    p_lcb->link_state = LST_CONNECTING;
    start_link_timer(p_lcb, kConnectTout);
    return true;
  }
  if (p_lcb->link_state == LST_CONNECT_HOLDING || p_lcb->link_state == LST_CONNECTING) {
    // Both sides page each other: the peer's connection completes this record.
    p_lcb->link_role = role_for_peer(bd_addr);
    // Remembered so that the failure of our own page is not taken for the failure of the link.
    p_lcb->conn_collision = true;
    btsnd_hcic_accept_conn(bd_addr, p_lcb->link_role);
    p_lcb->link_state = LST_CONNECTING;
    return true;
  }
  if (p_lcb->link_state == LST_DISCONNECTING) {
    btsnd_hcic_reject_conn(bd_addr, HCI_ERR_HOST_REJECT_DEVICE);
    return false;
  }
  // The existing record stays untouched; only the new request is turned down.
  L2CAP_TRACE_ERROR("L2CAP got conn_req while connected (state:%d). Reject it", p_lcb->link_state);
  btsnd_hcic_reject_conn(bd_addr, HCI_ERR_CONNECTION_EXISTS);
  return false;
}

/* ---- Completion and loss ---- */

extern "C" void l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t *p_bda) {
  btm_acl_update_busy_level(BTM_BLI_PAGE_DONE_EVT);
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(p_bda, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP got conn_comp for unknown BD_ADDR");
    // A link nobody asked for is not kept.
    if (status == HCI_SUCCESS && p_bda != nullptr) {
      btm_remove_acl(p_bda, BT_TRANSPORT_BR_EDR);
      btm_acl_removed(p_bda, BT_TRANSPORT_BR_EDR);
    }
    return;
  }
  if (p_lcb->link_state != LST_CONNECTING) {
    L2CAP_TRACE_ERROR("L2CAP got conn_comp in bad state: %d  status: 0x%d", p_lcb->link_state, status);
    // A failure for a record that is not connecting is handled as the loss of its link, with the
    // status as the reason.
    if (status != HCI_SUCCESS) l2c_link_hci_disc_comp(p_lcb->handle, status);
    return;
  }

  tL2C_CONN_INFO ci = {};
  memcpy(ci.bd_addr, p_bda, BD_ADDR_LEN);
  ci.status = status;
  // Stored before anything is sent, since the requests below go out on this handle.
  p_lcb->handle = handle;

  if (status == HCI_SUCCESS) {
    p_lcb->link_state = LST_CONNECTED;
    l2cu_send_peer_info_req(p_lcb, kExtendedFeaturesInfo);
    const tBTM_SEC_DEV *p_dev = btm_find_dev(p_bda);
    // A peer without a security record is reported with null class and name.
    btm_acl_created(p_bda, p_dev != nullptr ? p_dev->dev_class : nullptr,
                    p_dev != nullptr ? p_dev->sec_bd_name : nullptr, handle, p_lcb->link_role, BT_TRANSPORT_BR_EDR);
    // A link made for bonding is left to the post-bond timer when that starts: the channel events
    // and the idle timers below are skipped.
    if (p_lcb->is_bonding && l2cu_start_post_bond_timer(handle)) return;
    l2c_process_held_packets(false);
    btu_stop_timer(&p_lcb->timer);
    p_lcb->conn_collision = false;
    tell_channels(p_lcb, EV_LINK_UP, &ci);
    // A channel's event may have dropped the link again.
    if (!p_lcb->in_use || p_lcb->link_state != LST_CONNECTED) return;
    // An echo requested before the link was up is sent now; its timeout is reported by
    // l2c_link_timeout.
    if (p_lcb->ping_cb != nullptr) {
      l2cu_send_peer_echo_req(p_lcb, nullptr, 0);
      start_link_timer(p_lcb, L2CAP_ECHO_RSP_TOUT);
    } else if (p_lcb->chnl_q.p_first_ccb == nullptr) {
      // If no channel appears in 60 seconds, l2c_link_timeout disconnects the link.
      start_link_timer(p_lcb, kStartupTout);
    }
    return;
  }

  if (status == HCI_ERR_MAX_NUM_OF_CONNECTIONS && l2cu_lcb_disconnecting()) {
    // Started again when a link goes down.
    p_lcb->link_state = LST_CONNECT_HOLDING;
    p_lcb->handle = kNoHandle;
    return;
  }
  // Set before the channels hear of the failure, so that they do not act on a link still
  // connecting. What they leave in the queue decides below between release, waiting and another
  // attempt.
  p_lcb->link_state = LST_DISCONNECTING;
  tell_channels(p_lcb, EV_LINK_FAILED, &ci);
  // Stored before a release, which hands it to the fixed channel callbacks.
  p_lcb->disc_reason = status;
  if (status == HCI_ERR_COMMAND_DISALLOWED && p_lcb->conn_collision) {
    L2CAP_TRACE_WARNING("l2c_link_hci_conn_comp: collision,Dont free p_lcb");
    p_lcb->conn_collision = false;
    p_lcb->link_state = LST_CONNECTING;  // the peer's connection completes on this record
    return;
  }
  p_lcb->conn_collision = false;
  if (p_lcb->chnl_q.p_first_ccb == nullptr) {
    l2cu_release_lcb(p_lcb);
  } else if (status == HCI_ERR_CONNECTION_EXISTS) {
    // The connection is already there, so the record waits for its completion instead of paging
    // again.
    p_lcb->link_state = LST_CONNECTING;
  } else {
    // Channels that survived the failure event still want the link, so it is paged again.
    p_lcb->handle = kNoHandle;
    l2cu_create_conn(p_lcb, BT_TRANSPORT_BR_EDR);
  }
}

// Tells whether a connection slot is likely to come free soon. A link without channels counts, and
// so does one whose only channel is waiting for a disconnect response.
extern "C" bool l2cu_lcb_disconnecting(void) {
  for (const tL2C_LCB &lcb : l2cb.links) {
    if (!lcb.in_use) continue;
    const tL2C_CCB *p_first = lcb.chnl_q.p_first_ccb;
    if (p_first == nullptr || lcb.link_state == LST_DISCONNECTING) return true;
    if (p_first == lcb.chnl_q.p_last_ccb &&
        (p_first->chnl_state == CST_W4_L2CAP_DISC_RSP || p_first->chnl_state == CST_W4_L2CA_DISC_RSP))
      return true;
  }
  return false;
}

// Returns false only when no link has this handle. Whether the link was created again does not
// show in the result.
extern "C" bool l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(handle);
  bool status = true;
  bool recreated = false;
  if (p_lcb == nullptr) {
    status = false;
  } else {
    const uint8_t *a = p_lcb->peer_addr;
    L2CAP_TRACE_EVENT("disc_comp BDA: %02x-%02x-%02x-%02x-%02x-%02x : reason = 0x%x", a[0], a[1], a[2], a[3], a[4],
                      a[5], reason);
    // A security rejection recorded by the link manager survives.
    btm_acl_set_disc_reason(reason);
    // Read back rather than taken from the argument, because the link manager may have kept an
    // earlier reason.
    p_lcb->disc_reason = btm_get_acl_disc_reason_code();
    p_lcb->link_state = LST_DISCONNECTING;
    uint8_t reason_byte = reason;
    // The pending channel is skipped because it belongs to the next link, not to the one that
    // went.
    tell_channels(p_lcb, EV_LINK_DOWN, &reason_byte, p_lcb->pending_chnl);
    btm_sco_acl_removed(p_lcb->peer_addr);

    // Channels left after the link-down event were waiting for a new link, so the record is
    // reused.
    if (p_lcb->chnl_q.p_first_ccb != nullptr || p_lcb->pending_chnl != nullptr) {
      L2CAP_TRACE_DEBUG("l2c_link_hci_disc_comp: Restarting pending ACL request");
      for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i)
        if (p_lcb->fixed_chnls[i] != nullptr && p_lcb->fixed_chnls[i] != p_lcb->pending_chnl) drop_fixed_chnl(p_lcb, i);
      // The old handle is gone; the new link brings its own.
      p_lcb->handle = kNoHandle;
      // When this fails the record is already released, which is why pending_chnl is cleared only
      // on success.
      if (l2cu_create_conn(p_lcb, BT_TRANSPORT_BR_EDR)) {
        p_lcb->pending_chnl = nullptr;
        recreated = true;
      }
    } else {
      p_lcb->pending_chnl = nullptr;
      l2cu_release_lcb(p_lcb);
    }
  }
  // The lost link left room at the controller. One held link takes it, unless this record has just
  // used it itself.
  if (!recreated) {
    tL2C_LCB *p_held = l2cu_find_lcb_by_state(LST_CONNECT_HOLDING);
    if (p_held != nullptr) l2cu_create_conn(p_held, BT_TRANSPORT_BR_EDR);
  }
  return status;
}

namespace {

// The link's timers stop and its partly reassembled packet goes.
void stop_link_timers_and_reassembly(tL2C_LCB *p_lcb) {
  btu_stop_timer(&p_lcb->timer);
  btu_stop_timer(&p_lcb->info_timer);
  if (p_lcb->reasm_buf != nullptr) {
    GKI_freebuf(p_lcb->reasm_buf);
    p_lcb->reasm_buf = nullptr;
  }
  // The shared pointer must not outlive the link it refers to.
  if (l2cb.reasm_link == p_lcb) l2cb.reasm_link = nullptr;
}

void free_link_tx_q(tL2C_LCB *p_lcb) {
  while (!GKI_queue_is_empty(&p_lcb->tx_q)) GKI_freebuf(GKI_dequeue(&p_lcb->tx_q));
}

}  // namespace

// Clearing in_use first makes a nested release from a callback return at once. The old state is
// saved because the link manager is told further down only if the link had been connected or
// disconnecting.
extern "C" void l2cu_release_lcb(tL2C_LCB *p_lcb) {
  if (!p_lcb->in_use) return;
  const uint8_t state = p_lcb->link_state;
  p_lcb->in_use = false;
  p_lcb->is_bonding = false;
  // Channels released below must not start the idle handling of this link.
  p_lcb->link_state = LST_DISCONNECTED;
  stop_link_timers_and_reassembly(p_lcb);
  btm_remove_sco_links(p_lcb->peer_addr);

  // Completions for these packets will not come, so their credits are returned here. The cap
  // guards against counting too many: a window of 3 plus 4 unacknowledged gives 7, cut to 6 if the
  // controller has 6 buffers.
  l2cb.ctrl_tx_window = static_cast<uint16_t>(l2cb.ctrl_tx_window + p_lcb->sent_unacked);
  if (l2cb.ctrl_tx_window > l2cb.ctrl_acl_bufs) l2cb.ctrl_tx_window = l2cb.ctrl_acl_bufs;
  p_lcb->sent_unacked = 0;
  p_lcb->partial_seg_out = false;

  // Empty slots are handled too, as a registration may be waiting for a channel the peer offered.
  for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i) {
    if (p_lcb->fixed_chnls[i] != nullptr)
      drop_fixed_chnl(p_lcb, i);
    else
      tell_fixed_reg(p_lcb, i, p_lcb->transport);
  }
  while (p_lcb->chnl_q.p_first_ccb != nullptr) l2cu_release_ccb(p_lcb->chnl_q.p_first_ccb);
  if (state == LST_CONNECTED || state == LST_DISCONNECTING) btm_acl_removed(p_lcb->peer_addr, BT_TRANSPORT_BR_EDR);
  free_link_tx_q(p_lcb);
  if (l2cb.active_links > 0) --l2cb.active_links;
  // After the count went down, so the remaining links share out what this one had.
  l2c_link_adjust_allocation();
  if (p_lcb->ping_cb != nullptr) {
    tL2CA_ECHO_RSP_CB *p_cb = p_lcb->ping_cb;
    // Cleared before the call, so the result is delivered once even if the callback starts
    // something new.
    p_lcb->ping_cb = nullptr;
    p_cb(L2CAP_PING_RESULT_NO_LINK);
  }
}

extern "C" void l2c_release_all(void) {
  // Nobody is told and nothing is sent: the controller is going too. No
  // link starts its idle handling as its channels go.
  for (tL2C_LCB &lcb : l2cb.links) lcb.link_state = LST_DISCONNECTED;
  // Channels go before the records, while the links they point to are still in use.
  for (tL2C_CCB &ccb : l2cb.channels) l2cu_release_ccb(&ccb);
  for (tL2C_LCB &lcb : l2cb.links) {
    if (!lcb.in_use) continue;
    stop_link_timers_and_reassembly(&lcb);
    free_link_tx_q(&lcb);
    lcb.in_use = false;
  }
  l2cb.active_links = 0;
  btu_stop_timer(&l2cb.held_rx_timer);
  while (!GKI_queue_is_empty(&l2cb.held_rx_q)) GKI_freebuf(GKI_dequeue(&l2cb.held_rx_q));
}

/* ---- Link timer and idle handling ---- */

extern "C" void l2c_link_timeout(tL2C_LCB *p_lcb) {
  L2CAP_TRACE_EVENT("L2CAP - l2c_link_timeout() link state %d first CCB %p is_bonding:%d", p_lcb->link_state,
                    static_cast<void *>(p_lcb->chnl_q.p_first_ccb), p_lcb->is_bonding);
  if (!p_lcb->in_use) return;
  const uint8_t state = p_lcb->link_state;
  if (state == LST_CONNECT_HOLDING || state == LST_CONNECTING_WAIT_SWITCH || state == LST_CONNECTING ||
      state == LST_DISCONNECTING) {
    // The link is given up, so the pending channel loses its claim to a new one.
    p_lcb->pending_chnl = nullptr;
    tell_channels(p_lcb, EV_LINK_DOWN, nullptr);
    l2cu_release_lcb(p_lcb);
    return;
  }
  if (state != LST_CONNECTED) return;

  if (p_lcb->ping_cb != nullptr) {
    tL2CA_ECHO_RSP_CB *p_cb = p_lcb->ping_cb;
    p_lcb->ping_cb = nullptr;
    p_cb(L2CAP_PING_RESULT_NO_RESP);
    L2CAP_TRACE_EVENT("L2CAP - ping timeout");
    tell_channels(p_lcb, EV_LINK_DOWN, nullptr);
    // The echo callback or a channel's event may have ended the link; going on would disconnect it
    // a second time.
    if (!p_lcb->in_use || p_lcb->link_state != LST_CONNECTED) return;
  }
  // A link with channels is not idle, so the timer only gets sending going again.
  if (p_lcb->chnl_q.p_first_ccb != nullptr) {
    l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);  // flow-control kick
    return;
  }

  const tBTM_RESULT rc = btm_sec_disconnect(p_lcb->handle, HCI_ERR_PEER_USER);
  if (rc == BTM_SUCCESS) {
    l2cu_process_fixed_disc_cback(p_lcb);
    p_lcb->link_state = LST_DISCONNECTING;
    btu_stop_timer(&p_lcb->timer);
  } else if (rc == BTM_CMD_STARTED) {
    // Unlike the immediate success above, this leaves the fixed channels to be told when the
    // record is released.
    p_lcb->link_state = LST_DISCONNECTING;
    start_link_timer(p_lcb, L2CAP_LINK_DISCONNECT_TOUT);
  } else if (rc == BTM_BUSY || rc == BTM_CMD_STORED) {
    // The bonding or the security procedure drops the link.
  } else if (p_lcb->is_bonding && btsnd_hcic_disconnect(p_lcb->handle, HCI_ERR_PEER_USER)) {
    l2cu_process_fixed_disc_cback(p_lcb);
    p_lcb->link_state = LST_DISCONNECTING;
    start_link_timer(p_lcb, L2CAP_LINK_DISCONNECT_TOUT);
  } else {
    start_link_timer(p_lcb, L2CAP_LINK_FLOW_CONTROL_TOUT);
  }
}

extern "C" void l2cu_no_dynamic_ccbs(tL2C_LCB *p_lcb) {
  if (!p_lcb->in_use) return;
  // The longest wish wins: a link timeout of 4 with a fixed channel asking for 30 gives 30, and
  // one asking for 0xFFFF keeps the link up.
  uint16_t timeout = p_lcb->idle_tout;
  for (const tL2C_CCB *p_fixed : p_lcb->fixed_chnls)
    if (p_fixed != nullptr && p_fixed->fixed_idle_tout > timeout) timeout = p_fixed->fixed_idle_tout;
  if (p_lcb->is_bonding) return;  // the bonding's end drops it
  if (timeout == 0) {
    L2CAP_TRACE_DEBUG("l2cu_no_dynamic_ccbs() IDLE timer 0, disconnecting link");
    disconnect_idle_link(p_lcb);
    return;
  }
  if (timeout == kIdleNever) {
    btu_stop_timer(&p_lcb->timer);
    return;
  }
  L2CAP_TRACE_DEBUG("l2cu_no_dynamic_ccbs() starting IDLE timeout: %d", timeout);
  start_link_timer(p_lcb, timeout);
}

// Called when packets have been completed; does nothing until both the queue and the
// unacknowledged count are empty.
extern "C" void l2cu_check_disc_after_tx(tL2C_LCB *p_lcb) {
  if (!p_lcb->in_use || !p_lcb->disc_after_tx || link_has_tx(p_lcb)) return;
  p_lcb->disc_after_tx = false;
  // A channel opened meanwhile keeps the link.
  if (p_lcb->link_state == LST_CONNECTED && p_lcb->chnl_q.p_first_ccb == nullptr) l2cu_no_dynamic_ccbs(p_lcb);
}

// The pending channel is kept: l2c_link_hci_disc_comp creates a new link for it.
extern "C" void l2cu_process_fixed_disc_cback(tL2C_LCB *p_lcb) {
  for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i) {
    if (p_lcb->fixed_chnls[i] == nullptr)
      tell_fixed_reg(p_lcb, i, BT_TRANSPORT_BR_EDR);
    else if (p_lcb->fixed_chnls[i] != p_lcb->pending_chnl)
      drop_fixed_chnl(p_lcb, i);
  }
}

/* ---- Link events from the link manager ---- */

extern "C" void l2c_link_hci_qos_violation(uint16_t handle) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(handle);
  if (p_lcb == nullptr) return;
  for (tL2C_CCB *p_ccb = p_lcb->chnl_q.p_first_ccb; p_ccb != nullptr;) {
    tL2C_CCB *p_next = p_ccb->next;
    // Channels whose user gave no callback for this do not get the event.
    if (p_ccb->p_rcb != nullptr && p_ccb->p_rcb->cbacks.qos_violation_ind != nullptr)
      l2c_csm_execute(p_ccb, EV_QOS_VIOLATION, nullptr);
    p_ccb = p_next;
  }
}

extern "C" void l2c_link_role_changed(const uint8_t *bd_addr, uint8_t new_role, uint8_t hci_status) {
  if (bd_addr != nullptr) {
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
    if (p_lcb != nullptr) {
      // Stored whatever the status, but the priority is applied again only after a successful
      // change.
      p_lcb->link_role = new_role;
      if (hci_status == HCI_SUCCESS) l2cu_set_acl_priority(bd_addr, p_lcb->acl_priority, true);
    }
  }
  // Runs even for a failed switch or a null address, as a waiting link would otherwise stay until
  // its timer gives it up.
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use && lcb.link_state == LST_CONNECTING_WAIT_SWITCH) l2cu_create_conn_after_switch(&lcb);
}

extern "C" void l2c_pin_code_request(const uint8_t *bd_addr) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
  // Replaces the shorter startup timeout, so that the user has 120 seconds to enter a PIN. A link
  // with channels keeps its timer as it is.
  if (p_lcb != nullptr && p_lcb->chnl_q.p_first_ccb == nullptr) start_link_timer(p_lcb, kPairingTout);
}
