// L2CAP's records: allocation, release and lookup of links, channels and
// registrations, and the hooks the link manager calls for bonding, security
// and controller resets.
#include <string.h>

#include "btm_int.h"
#include "btu.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_int.h"

namespace {

// Roles are plain numbers here: 1 is slave, and l2cu_get_conn_role returns 0 for master.
constexpr uint8_t kRoleSlave = 1;
constexpr uint32_t kNoLatency = 0xFFFFFFFF;
constexpr uint16_t kTxMpsMargin = 32;  // header, control, SDU length and FCS room in a pool-3 buffer
constexpr uint8_t kFcrConfigTries = 2;
constexpr uint8_t kHciReasonReset = 0xFF;

// The default configuration of a new channel, ours and the peer's alike.
void l2cu_default_cfg(tL2CAP_CHNL_CFG *p_cfg) {
  // Whatever is not set below stays zero, so a record used before carries nothing over from its
  // last channel.
  memset(p_cfg, 0, sizeof(*p_cfg));
  p_cfg->mtu = L2CAP_DEFAULT_MTU;
  p_cfg->flush_tout = L2CAP_NO_AUTOMATIC_FLUSH;
  p_cfg->qos.service_type = 1;  // best effort
  p_cfg->qos.latency = kNoLatency;
  p_cfg->qos.delay_variation = kNoLatency;
}

// Takes the record off the free list, wherever it sits; false when it is
// not there.
bool l2cu_unlink_free_ccb(tL2C_CCB *p_ccb) {
  // The list is singly linked, so p_prev trails one step behind p to let a record be cut out of
  // the middle.
  tL2C_CCB *p_prev = nullptr;
  for (tL2C_CCB *p = l2cb.free_chnl_first; p != nullptr; p_prev = p, p = p->next) {
    if (p != p_ccb) continue;
    if (p_prev == nullptr)
      l2cb.free_chnl_first = p->next;
    else
      p_prev->next = p->next;
    // Taking the last record moves the tail back to its predecessor, or to null when the list is
    // now empty. A stale tail would make l2cu_release_ccb append behind a record that is already
    // in use.
    if (l2cb.free_chnl_last == p) l2cb.free_chnl_last = p_prev;
    p->next = nullptr;
    return true;
  }
  return false;
}

// True while a channel still points at the registration: a freed record
// whose channels are not all released is not handed out again, so that
// their events never reach a new user.
bool l2cu_rcb_has_channels(const tL2C_REG *p_rcb) {
  // The scan covers the whole channel pool, not the links' queues, so fixed channels and channels
  // without a link count too.
  for (const tL2C_CCB &ccb : l2cb.channels)
    if (ccb.in_use && ccb.p_rcb == p_rcb) return true;
  return false;
}

}  // namespace

/* ---- Links ---- */

extern "C" tL2C_LCB *l2cu_allocate_lcb(const BD_ADDR bd_addr, bool is_bonding, uint8_t transport) {
  for (tL2C_LCB &lcb : l2cb.links) {
    if (lcb.in_use) continue;
    // Clearing the record also empties its channel queue and its fixed channel slots, which
    // l2cu_initialize_fixed_ccb tests for null.
    memset(&lcb, 0, sizeof(lcb));
    memcpy(lcb.peer_addr, bd_addr, BD_ADDR_LEN);
    lcb.link_state = LST_DISCONNECTED;
    lcb.timer.param = reinterpret_cast<uintptr_t>(&lcb);
    lcb.info_timer.param = reinterpret_cast<uintptr_t>(&lcb);
    lcb.transport = transport;
    lcb.id = 1;
    lcb.link_role = kRoleSlave;
    lcb.idle_tout = l2cb.idle_default;
    lcb.is_bonding = is_bonding;
    lcb.in_use = true;
    // 0xFFFF stands for "no controller handle yet"; l2cu_device_reset passes over links that still
    // have it.
    lcb.handle = 0xFFFF;
    lcb.link_flush_ms = L2CAP_NO_AUTOMATIC_FLUSH;
    GKI_init_q(&lcb.tx_q);
    // The record is complete, marked in use and counted before the allocation is adjusted, so the
    // adjustment already sees the new link.
    ++l2cb.active_links;
    l2c_link_adjust_allocation();
    return &lcb;
  }
  return nullptr;
}

// The transport is ignored, so either value finds the same link. A null address finds nothing.
extern "C" tL2C_LCB *l2cu_find_lcb_by_bd_addr(const BD_ADDR bd_addr, uint8_t transport) {
  (void)transport;  // BR/EDR only
  if (bd_addr == nullptr) return nullptr;
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use && memcmp(lcb.peer_addr, bd_addr, BD_ADDR_LEN) == 0) return &lcb;
  return nullptr;
}

extern "C" tL2C_LCB *l2cu_find_lcb_by_handle(uint16_t handle) {
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use && lcb.handle == handle) return &lcb;
  return nullptr;
}

// When several links share the state, the first one in array order is returned.
extern "C" tL2C_LCB *l2cu_find_lcb_by_state(uint8_t state) {
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use && lcb.link_state == state) return &lcb;
  return nullptr;
}

extern "C" uint8_t l2cu_link_state(const tL2C_LCB *p_lcb) { return p_lcb->link_state; }

// The role of a new link: master when another link is up, else what the
// stack prefers.
extern "C" uint8_t l2cu_get_conn_role(const tL2C_LCB *p_this_lcb) {
  // With one link up and a second being made, the loop meets the other link and returns 0. With
  // only this link in use, the preferred role is returned.
  for (const tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use && &lcb != p_this_lcb) return 0;
  return l2cb.preferred_role;
}

/* ---- Channels ---- */

extern "C" tL2C_CCB *l2cu_allocate_ccb(tL2C_LCB *p_lcb, uint16_t cid) {
  tL2C_CCB *p_ccb = nullptr;
  // CID 0 means "any channel" and takes the head of the free list. Any other value asks for one
  // particular record: L2CAP_BASE_APPL_CID + 3 means channels[3], and it must still be free.
  if (cid == 0) {
    p_ccb = l2cb.free_chnl_first;
    if (p_ccb == nullptr) return nullptr;
    l2cu_unlink_free_ccb(p_ccb);
  } else {
    const int index = cid - L2CAP_BASE_APPL_CID;
    // The range is checked first, because the index is used to form the record's address. The
    // unlink then fails for a channel that is already taken, so it cannot be handed out twice.
    if (index < 0 || index >= MAX_L2CAP_CHANNELS || !l2cu_unlink_free_ccb(&l2cb.channels[index])) {
      L2CAP_TRACE_ERROR("l2cu_allocate_ccb: could not find CCB for CID 0x%04x in the free list", cid);
      return nullptr;
    }
    p_ccb = &l2cb.channels[index];
  }

  p_ccb->next = p_ccb->prev = nullptr;
  p_ccb->in_use = true;
  // The CID is worked out from the record's place in the pool, the reverse of the lookup in
  // l2cu_find_ccb_by_cid. It must be set each time, because a record last used for a fixed channel
  // still holds the fixed CID.
  p_ccb->local_cid = static_cast<uint16_t>(L2CAP_BASE_APPL_CID + (p_ccb - l2cb.channels));
  p_ccb->remote_cid = 0;
  p_ccb->p_lcb = p_lcb;
  p_ccb->p_rcb = nullptr;
  p_ccb->priority = L2CAP_CHNL_PRIORITY_LOW;
  p_ccb->peer_cfg_mask = 0;
  l2cu_default_cfg(&p_ccb->local_cfg);
  l2cu_default_cfg(&p_ccb->peer_cfg);
  p_ccb->no_fcs_bits = 0;
  p_ccb->ertm.preferred_mode = L2CAP_FCR_BASIC_MODE;
  p_ccb->ertm.allowed_modes = L2CAP_FCR_CHAN_OPT_BASIC;
  p_ccb->ertm.user_rx_pool_id = p_ccb->ertm.user_tx_pool_id = L2CAP_DEFAULT_POOL_ID;
  p_ccb->ertm.fcr_rx_pool_id = p_ccb->ertm.fcr_tx_pool_id = L2CAP_DEFAULT_POOL_ID;
  p_ccb->peer_mode_rejected = false;
  p_ccb->rsp_fcr_due = false;
  p_ccb->fcr_tries_left = kFcrConfigTries;
  memset(&p_ccb->fcrb, 0, sizeof(p_ccb->fcrb));
  p_ccb->fcrb.ack_timer.param = reinterpret_cast<uintptr_t>(p_ccb);
  p_ccb->fcrb.rtx_mon_timer.param = reinterpret_cast<uintptr_t>(p_ccb);
  p_ccb->rx_mtu_limit = L2CAP_MTU_SIZE;
  // The largest payload is what remains of a pool buffer after the margin: a buffer of 1000 bytes
  // would give 968.
  p_ccb->tx_mps = static_cast<uint16_t>(GKI_get_pool_bufsize(L2CAP_DEFAULT_POOL_ID) - kTxMpsMargin);
  GKI_init_q(&p_ccb->xmit_hold_q);
  p_ccb->congested = false;
  p_ccb->buff_quota = 2;
  // When a particular CID was asked for, config_done keeps the value it had before the call.
  if (cid == 0) p_ccb->config_done = 0;
  p_ccb->our_id = p_ccb->peer_id = 0;
  p_ccb->chnl_state = CST_CLOSED;
  p_ccb->chnl_flags = 0;
  p_ccb->tx_rate = p_ccb->rx_rate = L2CAP_CHNL_DATA_RATE_LOW;
  p_ccb->is_flushable = false;
  p_ccb->fixed_idle_tout = 0;
  p_ccb->timer.param = reinterpret_cast<uintptr_t>(p_ccb);
  p_ccb->timer.in_use = 0;

  // Without a link the channel stays out of every queue. l2cu_initialize_fixed_ccb relies on this
  // and sets the link itself afterwards.
  if (p_lcb != nullptr) l2cu_enqueue_ccb(p_ccb);
  l2c_link_adjust_chnl_allocation();
  return p_ccb;
}

// Undoes l2cu_allocate_ccb. A null or already released channel is ignored, as a second release
// would put the record on the free list twice.
extern "C" void l2cu_release_ccb(tL2C_CCB *p_ccb) {
  if (p_ccb == nullptr || !p_ccb->in_use) return;
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  tL2C_REG *p_rcb = p_ccb->p_rcb;

  // An outgoing-only user's security records live under its virtual PSM.
  if (p_rcb != nullptr && p_rcb->psm != p_rcb->user_psm) btm_sec_clr_service_by_psm(p_rcb->psm);
  if (p_lcb != nullptr) btm_sec_clr_temp_auth_service(p_lcb->peer_addr);

  // The timer, the held packets and the retransmission state go before the record joins the free
  // list, so nothing of the old channel reaches its next user.
  btu_stop_timer(&p_ccb->timer);
  while (!GKI_queue_is_empty(&p_ccb->xmit_hold_q)) GKI_freebuf(GKI_dequeue(&p_ccb->xmit_hold_q));
  l2c_fcr_cleanup(p_ccb);

  // A fixed channel sits in its link's fixed slot, not in the queue.
  if (p_lcb != nullptr && p_ccb->local_cid >= L2CAP_BASE_APPL_CID) l2cu_dequeue_ccb(p_ccb);

  // The links are cleared only after the dequeue, which may still need them. The record joins the
  // tail while allocation takes from the head, so a CID just released is reused as late as
  // possible.
  p_ccb->next = nullptr;
  p_ccb->prev = nullptr;
  if (l2cb.free_chnl_first == nullptr)
    l2cb.free_chnl_first = p_ccb;
  else
    l2cb.free_chnl_last->next = p_ccb;
  l2cb.free_chnl_last = p_ccb;
  p_ccb->in_use = false;

  // Only a connected link has follow-up work: with its channel queue empty it is told that no
  // dynamic channels remain, otherwise the channels' shares are adjusted again.
  if (p_lcb != nullptr && p_lcb->link_state == LST_CONNECTED) {
    if (p_lcb->chnl_q.p_first_ccb == nullptr)
      l2cu_no_dynamic_ccbs(p_lcb);
    else
      l2c_link_adjust_chnl_allocation();
  }
}

// Turns a dynamic CID straight into a pool index, so fixed CIDs are never found here. A null link
// accepts the channel on any link; otherwise the channel must belong to the given one.
extern "C" tL2C_CCB *l2cu_find_ccb_by_cid(tL2C_LCB *p_lcb, uint16_t local_cid) {
  if (local_cid < L2CAP_BASE_APPL_CID || local_cid >= L2CAP_BASE_APPL_CID + MAX_L2CAP_CHANNELS) return nullptr;
  tL2C_CCB *p_ccb = &l2cb.channels[local_cid - L2CAP_BASE_APPL_CID];
  if (!p_ccb->in_use) return nullptr;
  if (p_lcb != nullptr && p_lcb != p_ccb->p_lcb) return nullptr;
  return p_ccb;
}

// The peer chooses remote CIDs, so the same number can occur on two links and the search needs a
// link, which must not be null. Fixed channels are outside the queue and are not found.
extern "C" tL2C_CCB *l2cu_find_ccb_by_remote_cid(tL2C_LCB *p_lcb, uint16_t remote_cid) {
  for (tL2C_CCB *p = p_lcb->chnl_q.p_first_ccb; p != nullptr; p = p->next)
    if (p->in_use && p->remote_cid == remote_cid) return p;
  return nullptr;
}

extern "C" bool l2cu_is_ccb_active(const tL2C_CCB *p_ccb) { return p_ccb != nullptr && p_ccb->in_use; }

/* ---- Registrations ---- */

extern "C" tL2C_REG *l2cu_allocate_rcb(uint16_t psm) {
  for (tL2C_REG &rcb : l2cb.registrations) {
    if (rcb.in_use || l2cu_rcb_has_channels(&rcb)) continue;
    // This also wipes the callbacks that l2cu_release_rcb left in place, which is harmless only
    // because no channel points at the record any more.
    memset(&rcb, 0, sizeof(rcb));
    rcb.in_use = true;
    rcb.psm = psm;
    return &rcb;
  }
  return nullptr;
}

// The callbacks stay in place: channels released later still call them.
extern "C" void l2cu_release_rcb(tL2C_REG *p_rcb) {
  p_rcb->in_use = false;
  p_rcb->psm = 0;
}

extern "C" tL2C_REG *l2cu_find_rcb_by_psm(uint16_t psm) {
  for (tL2C_REG &rcb : l2cb.registrations)
    if (rcb.in_use && rcb.psm == psm) return &rcb;
  return nullptr;
}

/* ---- Hooks of the link manager ---- */

extern "C" void l2cu_update_lcb_4_bonding(const BD_ADDR bd_addr, bool is_bonding) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) return;
  L2CAP_TRACE_DEBUG("l2cu_update_lcb_4_bonding  BDA: %08x%04x is_bonding: %d",
                    (bd_addr[0] << 24) + (bd_addr[1] << 16) + (bd_addr[2] << 8) + bd_addr[3],
                    (bd_addr[4] << 8) + bd_addr[5], is_bonding);
  p_lcb->is_bonding = is_bonding;
}

// Returns true when the link is unknown or when its timer or disconnection has been set going. It
// returns false when channels still use the link, or when its state is none of the three below.
// The bonding mark is cleared in both of the false cases.
extern "C" bool l2cu_start_post_bond_timer(uint16_t handle) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(handle);
  if (p_lcb == nullptr) return true;
  p_lcb->is_bonding = false;
  if (p_lcb->chnl_q.p_first_ccb != nullptr) return false;
  if (p_lcb->link_state != LST_CONNECTING && p_lcb->link_state != LST_CONNECTED &&
      p_lcb->link_state != LST_DISCONNECTING)
    return false;
  // An idle timeout of 0 means the link is dropped at once. The state changes only if the
  // disconnect command was sent; otherwise the timer runs with the flow control timeout and the
  // state stays as it was.
  if (p_lcb->idle_tout == 0) {
    if (btsnd_hcic_disconnect(p_lcb->handle, HCI_ERR_PEER_USER)) {
      p_lcb->link_state = LST_DISCONNECTING;
      btu_start_timer(&p_lcb->timer, BTU_TTYPE_L2CAP_LINK, L2CAP_LINK_DISCONNECT_TOUT);
    } else {
      btu_start_timer(&p_lcb->timer, BTU_TTYPE_L2CAP_LINK, L2CAP_LINK_FLOW_CONTROL_TOUT);
    }
  } else {
    // With any other idle timeout the link is kept, but for the bonding timeout rather than for
    // idle_tout.
    btu_start_timer(&p_lcb->timer, BTU_TTYPE_L2CAP_LINK, L2CAP_BONDING_TIMEOUT);
  }
  return true;
}

// Runs the security check again for the queued channels of one link, or of every link in use when
// the address is null.
extern "C" void l2cu_resubmit_pending_sec_req(const BD_ADDR bd_addr) {
  auto resubmit = [](tL2C_LCB *p_lcb) {
    for (tL2C_CCB *p_ccb = p_lcb->chnl_q.p_first_ccb; p_ccb != nullptr;) {
      tL2C_CCB *p_next = p_ccb->next;  // the check may release the channel
      l2c_csm_execute(p_ccb, EV_SEC_RECHECK, nullptr);
      p_ccb = p_next;
    }
  };
  if (bd_addr != nullptr) {
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
    if (p_lcb == nullptr) {
      L2CAP_TRACE_WARNING("l2cu_resubmit_pending_sec_req - unknown BD_ADDR");
      return;
    }
    resubmit(p_lcb);
    return;
  }
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use) resubmit(&lcb);
}

extern "C" void l2cu_device_reset(void) {
  // Links without a handle are passed over, since the disconnection is reported by handle.
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use && lcb.handle != 0xFFFF) l2c_link_hci_disc_comp(lcb.handle, kHciReasonReset);
}

extern "C" void l2cu_set_non_flushable_pbf(bool is_supported) {
  l2cb.nonflush_pb_bits = is_supported ? L2CAP_PKT_START_NON_FLUSHABLE : L2CAP_PKT_START;
}

// A fixed channel sits in its link's fixed slot, outside the channel queue.
extern "C" bool l2cu_initialize_fixed_ccb(tL2C_LCB *p_lcb, uint16_t fixed_cid, const tL2CAP_FCR_PARAMS *p_fcr) {
  // A reference to the slot, so that the assignment further down fills the link's own table. The
  // index is not checked here: fixed_cid must be one of the fixed channels.
  tL2C_CCB *&p_slot = p_lcb->fixed_chnls[fixed_cid - L2CAP_FIRST_FIXED_CHNL];
  if (p_slot != nullptr) return true;
  // Any free record will do, as its CID is overwritten below. Passing no link keeps it out of the
  // channel queue.
  tL2C_CCB *p_ccb = l2cu_allocate_ccb(nullptr, 0);
  if (p_ccb == nullptr) return false;
  // Stopped only once a record has been obtained, so a failed call leaves the link's timer
  // running.
  btu_stop_timer(&p_lcb->timer);
  p_ccb->local_cid = fixed_cid;
  p_ccb->remote_cid = fixed_cid;
  GKI_init_q(&p_ccb->xmit_hold_q);
  p_ccb->is_flushable = false;
  p_ccb->p_lcb = p_lcb;
  if (p_fcr != nullptr) {
    p_ccb->local_cfg.fcr = *p_fcr;
    p_ccb->peer_cfg.fcr = *p_fcr;
    p_ccb->ertm.user_rx_pool_id = p_ccb->ertm.user_tx_pool_id = L2CAP_DEFAULT_POOL_ID;
    p_ccb->ertm.fcr_rx_pool_id = p_ccb->ertm.fcr_tx_pool_id = L2CAP_DEFAULT_POOL_ID;
    // Integer division sets the limit to a third of the transmit window: a window of 10 gives 3,
    // and a window of 2 gives 0.
    p_ccb->fcrb.max_held_acks = static_cast<uint8_t>(p_fcr->tx_win_sz / 3);
  }
  p_slot = p_ccb;
  // On a link that is not connected yet the channel keeps the CST_CLOSED it got from the
  // allocation.
  if (p_lcb->link_state == LST_CONNECTED) p_ccb->chnl_state = CST_OPEN;
  p_ccb->fixed_idle_tout = l2cb.fixed_regs[fixed_cid - L2CAP_FIRST_FIXED_CHNL].idle_tout_default;
  return true;
}
