// The A/V layer's signalling channels and links: link blocks, binding an
// incoming signalling channel to a stream block, the collision guards, the
// pending report, role changes, SCO, and the bookkeeping of streams going
// up and down.
#include <string.h>

#include "bta_ar_api.h"
#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_acl_int.h"
#include "btm_api.h"
#include "btm_link_api.h"
#include "gki.h"
#include "hcidefs.h"
#include "l2c_api.h"

namespace {

constexpr int32_t kSigTimerMs = 8000;
constexpr int32_t kAcpSigTimerMs = 2000;
constexpr uint8_t kPolicyRoleSwitch = 0x01;
constexpr uint8_t kRoleSlave = 1;

void report(tBTA_AV_EVT event, tBTA_AV *p_data) {
  if (bta_av_cb.p_cback != nullptr) bta_av_cb.p_cback(event, p_data);
}

// Runs the event at once: when this returns, the state has moved and the actions have run. Only
// the event and the block's handle are filled in, and the message lives on this stack, so an
// action must neither keep nor free it.
void run_bare(tBTA_AV_SCB *p_scb, uint16_t event) {
  tBTA_AV_DATA msg;
  memset(&msg, 0, sizeof(msg));
  msg.hdr.event = event;
  msg.hdr.layer_specific = p_scb->hndl;
  bta_av_ssm_execute(p_scb, event, &msg);
}

bool same_addr(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, BD_ADDR_LEN) == 0; }

}  // namespace

// Searches the links whose bit is set in conn_lcb. BTA_AV_LCB_FREE clears just that bit and still
// returns the block with its address and conn_msk intact, which bta_av_sig_chg needs after a
// disconnect. With conn_lcb at 0x03, freeing index 1 uses mask 0x02 and leaves 0x01.
tBTA_AV_LCB *bta_av_find_lcb(const BD_ADDR addr, uint8_t op) {
  for (uint8_t i = 0; i < BTA_AV_NUM_LINKS; ++i) {
    const uint8_t mask = static_cast<uint8_t>(1u << i);
    if ((bta_av_cb.conn_lcb & mask) == 0 || !same_addr(bta_av_cb.lcb[i].addr, addr)) continue;
    tBTA_AV_LCB *p_lcb = &bta_av_cb.lcb[i];
    if (op == BTA_AV_LCB_FREE) {
      bta_av_cb.conn_lcb &= static_cast<uint8_t>(~mask);
      APPL_TRACE_DEBUG("conn_lcb: 0x%x", bta_av_cb.conn_lcb);
    }
    return p_lcb;
  }
  return nullptr;
}

// Turns an AVDTP control event into a message, so that the link bookkeeping is done later in
// bta_av_sig_chg and not inside AVDTP's callback. Other events, a null address or a failed
// allocation end here without a message.
void bta_av_conn_cback(uint8_t, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data) {
  if (event != AVDT_CONNECT_IND_EVT && event != AVDT_DISCONNECT_IND_EVT && event != BTA_AR_AVDT_CONN_EVT) return;
  if (bd_addr == nullptr) return;
  auto *p_msg = static_cast<tBTA_AV_SIG_CHG_MSG *>(GKI_getbuf(sizeof(tBTA_AV_SIG_CHG_MSG)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_AV_SIG_CHG_EVT;
  // The header fields are reused: layer_specific carries the AVDTP event instead of a handle, and
  // offset carries err_param, which bta_av_sig_chg compares with 1 to recognise an incoming
  // channel.
  p_msg->hdr.layer_specific = event;
  if (p_data != nullptr) {
    p_msg->hdr.offset = p_data->hdr.err_param;
    p_msg->err_code = p_data->hdr.err_code;
  }
  if (event == AVDT_CONNECT_IND_EVT) APPL_TRACE_DEBUG("CONN_IND is ACP:%d", p_msg->hdr.offset);
  if (event == AVDT_DISCONNECT_IND_EVT) {
    tBTA_AV_SCB *p_scb = bta_av_addr_to_scb(bd_addr);
    if (p_scb != nullptr) APPL_TRACE_DEBUG("scb hndl x%x, role x%x", p_scb->hndl, p_scb->role);
  }
  memcpy(p_msg->peer_addr, bd_addr, BD_ADDR_LEN);
  APPL_TRACE_DEBUG("conn_cback bd_addr:%02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1], bd_addr[2],
                   bd_addr[3], bd_addr[4], bd_addr[5]);
  bta_sys_sendmsg(p_msg);
}

void bta_av_sig_chg(tBTA_AV_DATA *p_data) {
  const uint16_t event = p_data->hdr.layer_specific;
  const tBTA_AV_SIG_CHG_MSG &msg = p_data->sig_chg;
  APPL_TRACE_DEBUG("bta_av_sig_chg event: %d", event);
  if (event == AVDT_CONNECT_IND_EVT) {
    if (bta_av_find_lcb(msg.peer_addr, BTA_AV_LCB_FIND) == nullptr) {
      bool taken = false;
      for (uint8_t xx = 0; xx < BTA_AV_NUM_LINKS; ++xx) {
        const uint8_t mask = static_cast<uint8_t>(1u << xx);
        tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[xx];
        if ((bta_av_cb.conn_lcb & mask) != 0 || p_scb == nullptr) continue;
        // A block busy searching another phone is not given this channel.
        if (p_scb->p_disc_db != nullptr && !same_addr(p_scb->peer_addr, msg.peer_addr)) continue;
        tBTA_AV_LCB *p_lcb = &bta_av_cb.lcb[xx];
        memcpy(p_lcb->addr, msg.peer_addr, BD_ADDR_LEN);
        // A freed block keeps its old mask. Left uncleared, it would make bta_av_sig_timer take
        // the new link for one that already has a stream.
        p_lcb->conn_msk = 0;
        p_lcb->lidx = static_cast<uint8_t>(xx + 1);
        if (bta_av_cb.features & BTA_AV_FEAT_RCTG) bta_av_rc_create(&bta_av_cb, BTA_AV_RC_ROLE_ACP, 0, p_lcb->lidx);
        bta_av_cb.conn_lcb |= mask;
        APPL_TRACE_DEBUG("start sig timer %d", p_data->hdr.offset);
        if (p_data->hdr.offset == 1) {
          APPL_TRACE_DEBUG("Incoming L2CAP acquired, set state as incoming");
          memcpy(p_scb->peer_addr, msg.peer_addr, BD_ADDR_LEN);
          p_scb->use_rc = true;
          // Moves INIT to INCOMING without running an action; in the other states the table leaves
          // the state as it is.
          run_bare(p_scb, BTA_AV_ACP_CONNECT_EVT);
          // Called directly to start the wait and report the pending link. It works from conn_lcb,
          // so the link bit has to be set before this.
          bta_av_sig_timer(nullptr);
          // Bit 0x01 says that the acceptor wait is running; the timer callback does nothing
          // without it. Assigning rather than adding also drops a leftover 0x02, the mark of a
          // held open request.
          p_scb->coll_mask = 0x01;
          bta_av_cb.acp_sig_tmr.p_cback = bta_av_acp_sig_timer_cback;
          bta_av_cb.acp_sig_tmr.param = xx;
          bta_sys_start_timer(&bta_av_cb.acp_sig_tmr, 0, kAcpSigTimerMs);
        }
        taken = true;
        break;
      }
      if (!taken) {
        APPL_TRACE_ERROR("av scb not available for avdt connection");
        AVDT_DisconnectReq(msg.peer_addr, nullptr);
        return;
      }
    }
  } else if (event == BTA_AR_AVDT_CONN_EVT) {
    bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  } else if (event == AVDT_DISCONNECT_IND_EVT) {
    tBTA_AV_LCB *p_lcb = bta_av_find_lcb(msg.peer_addr, BTA_AV_LCB_FREE);
    if (p_lcb != nullptr) {
      tBTA_AV close;
      memset(&close, 0, sizeof(close));
      memcpy(close.close.bd_addr, msg.peer_addr, BD_ADDR_LEN);
      // The reason starts at 1. While the ACL link is up, AVDT_ERR_CONNECT makes it 8; once the
      // link is down, a connection timeout makes it 9 and an authentication failure 10.
      uint8_t reason = 1;
      if (BTM_IsAclConnectionUp(msg.peer_addr, BT_TRANSPORT_BR_EDR)) {
        if (msg.err_code == AVDT_ERR_CONNECT) reason = 8;
      } else {
        const uint8_t acl = btm_get_acl_disc_reason_code();
        if (acl == HCI_ERR_CONNECTION_TOUT) reason = 9;
        if (acl == HCI_ERR_AUTH_FAILURE) reason = 10;
      }
      close.close.disc_rsn = reason;
      report(BTA_AV_CLOSE_EVT, &close);
      APPL_TRACE_DEBUG("conn_msk: 0x%x", p_lcb->conn_msk);
      // Bit xx + 1 of conn_msk belongs to stream xx, as set in bta_av_conn_chg: stream 0 is 0x02,
      // stream 1 is 0x04. Blocks of this peer in CLOSING or INCOMING get the event even without
      // their bit.
      for (uint8_t xx = 0; xx < BTA_AV_NUM_STRS; ++xx) {
        tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[xx];
        if (p_scb == nullptr || !same_addr(p_scb->peer_addr, msg.peer_addr)) continue;
        // A block still waiting for the phone's configuration has lost it
        // too, and goes back to INIT.
        if ((p_lcb->conn_msk & (1u << (xx + 1))) || p_scb->state == BTA_AV_CLOSING_SST ||
            p_scb->state == BTA_AV_INCOMING_SST)
          run_bare(p_scb, BTA_AV_AVDT_DISCONNECT_EVT);
      }
    }
  }
  APPL_TRACE_DEBUG("conn_lcb: 0x%x", bta_av_cb.conn_lcb);
}

// Reports each link that is up with an empty conn_msk to the application as pending. The links
// share one timer, so a second waiting link restarts it instead of getting its own. The argument
// is unused, which lets bta_av_sig_chg pass null.
void bta_av_sig_timer(tBTA_AV_DATA *) {
  APPL_TRACE_DEBUG("bta_av_sig_timer");
  for (uint8_t xx = 0; xx < BTA_AV_NUM_LINKS; ++xx) {
    const uint8_t mask = static_cast<uint8_t>(1u << xx);
    if ((bta_av_cb.conn_lcb & mask) == 0 || bta_av_cb.lcb[xx].conn_msk != 0) continue;
    bta_sys_start_timer(&bta_av_cb.sig_tmr, BTA_AV_SIG_TIMER_EVT, kSigTimerMs);
    tBTA_AV pend;
    memset(&pend, 0, sizeof(pend));
    memcpy(pend.pend.bd_addr, bta_av_cb.lcb[xx].addr, BD_ADDR_LEN);
    report(BTA_AV_PENDING_EVT, &pend);
  }
}

// Ends the acceptor wait of the block whose index is in param. If our own open is under way, it
// goes on with discovery; if the block is still INCOMING and an open request was held back (0x02),
// that request is posted again.
void bta_av_acp_sig_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  const uintptr_t inx = p_tle->param;
  tBTA_AV_SCB *p_scb = inx < BTA_AV_NUM_STRS ? bta_av_cb.p_scb[inx] : nullptr;
  if (p_scb == nullptr) return;
  APPL_TRACE_DEBUG("bta_av_acp_sig_timer_cback, coll_mask = 0x%02X", p_scb->coll_mask);
  // The bit may have gone while the timer ran: a block put back to INIT because the peer
  // configured another one has coll_mask 0, and this expiry must not act on it.
  if ((p_scb->coll_mask & 0x01) == 0) return;
  p_scb->coll_mask &= static_cast<uint8_t>(~0x01);
  if (bta_av_is_scb_opening(p_scb)) {
    if (p_scb->p_disc_db == nullptr) {
      bta_av_discover_req(p_scb, nullptr);
    } else {
      // Our own search for the phone still runs: look again later.
      p_scb->coll_mask |= 0x01;
      bta_sys_start_timer(&bta_av_cb.acp_sig_tmr, 0, kAcpSigTimerMs);
    }
  } else if (bta_av_is_scb_incoming(p_scb) && (p_scb->coll_mask & 0x02)) {
    // The mark is cleared before the stored request is posted, so one expiry replays it and a
    // later one does not.
    p_scb->coll_mask &= static_cast<uint8_t>(~0x02);
    auto *p_buf = static_cast<tBTA_AV_API_OPEN *>(GKI_getbuf(sizeof(tBTA_AV_API_OPEN)));
    if (p_buf == nullptr) return;
    *p_buf = p_scb->open_api;
    bta_sys_sendmsg(p_buf);
  }
}

void bta_av_collision_cback(tBTA_SYS_CONN_STATUS, uint8_t id, uint8_t, BD_ADDR peer_addr) {
  for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb) {
    if (p_scb == nullptr || !same_addr(p_scb->peer_addr, peer_addr) || !bta_av_is_scb_opening(p_scb)) continue;
    if (id != 0)
      APPL_TRACE_DEBUG("AV found collision %d (?\?\?) ...", id);
    else
      APPL_TRACE_DEBUG("AV found collision (ACL) ...");
    p_scb->avdt_version = 0;
    auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
    if (p_msg == nullptr) return;
    memset(p_msg, 0, sizeof(*p_msg));
    p_msg->event = BTA_AV_AVDT_DISCONNECT_EVT;
    p_msg->layer_specific = bta_av_cb.handle;
    bta_sys_sendmsg(p_msg);
    return;
  }
}

// More than one stream block may have this address, so each gets its own message with its own
// handle. The table runs ROLE_RES for it in OPENING and OPEN and ignores it in the other states.
void bta_av_sys_rs_cback(tBTA_SYS_CONN_STATUS, uint8_t new_role, uint8_t hci_status, BD_ADDR peer_addr) {
  uint8_t cur_role = 0;
  for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb) {
    if (p_scb == nullptr || !same_addr(p_scb->peer_addr, peer_addr)) continue;
    auto *p_msg = static_cast<tBTA_AV_ROLE_RES *>(GKI_getbuf(sizeof(tBTA_AV_ROLE_RES)));
    if (p_msg == nullptr) continue;
    memset(p_msg, 0, sizeof(*p_msg));
    p_msg->hdr.event = BTA_AV_ROLE_CHANGE_EVT;
    p_msg->hdr.layer_specific = p_scb->hndl;
    p_msg->new_role = new_role;
    p_msg->hci_status = hci_status;
    APPL_TRACE_DEBUG("new_role:%d, hci_status:x%x hndl: x%x", new_role, hci_status, p_scb->hndl);
    bta_sys_sendmsg(p_msg);
  }
  if (hci_status != 0 && BTM_GetRole(peer_addr, &cur_role) == BTM_SUCCESS && cur_role == kRoleSlave)
    bta_sys_set_policy(BTA_ID_AV, kPolicyRoleSwitch, peer_addr);
  bta_av_cb.rs_idx = 0;
}

void bta_av_sco_chg_cback(tBTA_SYS_CONN_STATUS status, uint8_t, uint8_t, BD_ADDR) {
  if (status == BTA_SYS_SCO_OPEN) {
    bta_av_cb.sco_occupied = 1;
    for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb) {
      // With co_started at 0 there is nothing to suspend. If sco_suspend is already set, an
      // earlier SCO link has stopped this stream, and it is not stopped twice.
      if (p_scb == nullptr || p_scb->co_started == 0 || p_scb->sco_suspend) continue;
      APPL_TRACE_DEBUG("suspending scb:%d", p_scb->hdi);
      p_scb->sco_suspend = true;
      tBTA_AV_DATA stop;
      memset(&stop, 0, sizeof(stop));
      stop.api_stop.hdr.event = BTA_AV_AP_STOP_EVT;
      stop.api_stop.hdr.layer_specific = p_scb->hndl;
      stop.api_stop.suspend = true;
      stop.api_stop.flush = false;
      bta_av_ssm_execute(p_scb, BTA_AV_AP_STOP_EVT, &stop);
    }
  } else if (status == BTA_SYS_SCO_CLOSE) {
    // Cleared before the restarts, so that the start actions find SCO already gone. The table acts
    // on AP_START in OPEN alone, so a marked stream that has left that state is not started.
    bta_av_cb.sco_occupied = 0;
    for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb) {
      if (p_scb == nullptr || !p_scb->sco_suspend) continue;
      APPL_TRACE_DEBUG("starting scb:%d", p_scb->hdi);
      run_bare(p_scb, BTA_AV_AP_START_EVT);
    }
  }
}

void bta_av_stream_chg(tBTA_AV_SCB *p_scb, bool started) {
  const uint8_t mask = static_cast<uint8_t>(1u << p_scb->hdi);
  // A channel other than audio counts as video. For hdi 1 the bit is 0x02: audio_streams at 0x01
  // becomes 0x03 on start and 0x01 again on stop.
  uint8_t &streams = p_scb->chnl == BTA_AV_CHNL_AUDIO ? bta_av_cb.audio_streams : bta_av_cb.video_streams;
  if (started)
    streams |= mask;
  else
    streams &= static_cast<uint8_t>(~mask);
  APPL_TRACE_DEBUG("bta_av_stream_chg started:%d started_msk:x%x chnl:x%x", started, streams, p_scb->chnl);
}

void bta_av_conn_chg(tBTA_AV_DATA *p_data) {
  const tBTA_AV_CONN_CHG &chg = p_data->conn_chg;
  // Handles count streams from 1. A masked handle of 2 gives index 1, mask 0x02 and conn_bit 0x04;
  // 0 wraps to 255 and is turned away by the range check.
  const uint8_t index = static_cast<uint8_t>((chg.hdr.layer_specific & BTA_AV_HNDL_MSK) - 1);
  if (index >= BTA_AV_NUM_STRS) return;
  const uint8_t mask = static_cast<uint8_t>(1u << index);
  const uint8_t conn_bit = static_cast<uint8_t>(1u << (index + 1));
  tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[index];
  tBTA_AV_LCB *p_lcb = bta_av_find_lcb(chg.peer_addr, BTA_AV_LCB_FIND);
  bool chk_restore = false;
  if (chg.is_up) {
    if (p_lcb != nullptr) {
      p_lcb->conn_msk |= conn_bit;
      for (tBTA_AV_RCB &rcb : bta_av_cb.rcb) {
        if (rcb.lidx == p_lcb->lidx) {
          // The search for a new acceptor further down goes by shdl, so this binding has to come
          // first.
          rcb.shdl = static_cast<uint8_t>(index + 1);
          APPL_TRACE_DEBUG("conn_chg up[%d]: %d, status=0x%x, shdl:%d, lidx:%d", index, 0, rcb.status, rcb.shdl,
                           rcb.lidx);
          break;
        }
      }
    }
    // A repeated up for the same stream finds its bit set and is not counted twice.
    if ((bta_av_cb.conn_audio & mask) == 0) ++bta_av_cb.audio_open_cnt;
    bta_av_cb.conn_audio |= mask;
    if (p_lcb != nullptr && bta_av_cb.rc_acp_handle != BTA_AV_RC_HANDLE_NONE && bta_av_cb.rc_acp_idx != 0) {
      APPL_TRACE_DEBUG("rc_acp_handle:%d rc_acp_idx:%d", bta_av_cb.rc_acp_handle, bta_av_cb.rc_acp_idx);
      // The block beyond the links' own belongs to the acceptor's control connection. If it has
      // the address of the link now up, that connection moves to this stream and the block is
      // emptied.
      tBTA_AV_LCB *p_lcb_rc = &bta_av_cb.lcb[BTA_AV_NUM_LINKS];
      if (p_lcb_rc->conn_msk != 0 && same_addr(p_lcb_rc->addr, p_lcb->addr) && p_scb != nullptr) {
        APPL_TRACE_DEBUG("rc_acp is connected && conn_chg on same addr p_lcb_rc->conn_msk:x%x", p_lcb_rc->conn_msk);
        p_lcb_rc->conn_msk = 0;
        p_lcb_rc->lidx = 0;
        p_scb->rc_handle = bta_av_cb.rc_acp_handle;
        tBTA_AV_RCB &acp = bta_av_cb.rcb[(bta_av_cb.rc_acp_idx - 1) % BTA_AV_NUM_RCB];
        acp.shdl = static_cast<uint8_t>(index + 1);
        APPL_TRACE_DEBUG("update rc_acp shdl:%d/%d srch:%d", index + 1, acp.shdl, 0);
        // The old acceptor now belongs to this stream. Another control block with a handle and the
        // same shdl, if there is one, takes over as acceptor; without one, rc_acp_handle and
        // rc_acp_idx stay as they are.
        for (uint8_t i = 0; i < BTA_AV_NUM_RCB; ++i) {
          tBTA_AV_RCB &other = bta_av_cb.rcb[i];
          if (&other == &acp || other.shdl != acp.shdl || other.handle == BTA_AV_RC_HANDLE_NONE) continue;
          bta_av_cb.rc_acp_handle = other.handle;
          bta_av_cb.rc_acp_idx = static_cast<uint8_t>(i + 1);
          other.lidx = BTA_AV_RC_LIDX_ACP;
          APPL_TRACE_DEBUG("new rc_acp_handle:%d, idx:%d", bta_av_cb.rc_acp_handle, bta_av_cb.rc_acp_idx);
          break;
        }
        acp.lidx = p_lcb->lidx;
      }
    }
  } else {
    // A down for a stream that was not counted must change neither the count nor, through
    // chk_restore, the policies and flush timeouts.
    if (bta_av_cb.conn_audio & mask) {
      if (bta_av_cb.audio_open_cnt > 0) --bta_av_cb.audio_open_cnt;
      chk_restore = true;
    }
    bta_av_cb.conn_audio &= static_cast<uint8_t>(~mask);
    bta_av_cb.conn_video &= static_cast<uint8_t>(~mask);
    if (p_scb != nullptr) {
      memset(p_scb->peer_addr, 0, BD_ADDR_LEN);
      if (p_lcb != nullptr) p_lcb->conn_msk &= static_cast<uint8_t>(~conn_bit);
      bta_sys_stop_timer(&p_scb->timer);
    }
    for (tBTA_AV_RCB &rcb : bta_av_cb.rcb) {
      if (rcb.shdl == index + 1) {
        bta_av_del_rc(&rcb);
        break;
      }
    }
    // With the last stream gone, the control connections are closed too. An acceptor is asked for
    // after that, so that the check sees whether one is still left.
    if (bta_av_cb.conn_audio == 0 && bta_av_cb.conn_video == 0) bta_av_close_all_rc(&bta_av_cb);
    if ((bta_av_cb.features & BTA_AV_FEAT_RCTG) && bta_av_cb.rc_acp_handle == BTA_AV_RC_HANDLE_NONE)
      bta_av_rc_create(&bta_av_cb, BTA_AV_RC_ROLE_ACP, 0, BTA_AV_RC_LIDX_ACP);
    if (chk_restore) {
      if (bta_av_cb.audio_open_cnt == 1) {
        bta_sys_set_default_policy(BTA_ID_AV, kPolicyRoleSwitch);
        bta_av_restore_switch();
      }
      if (bta_av_cb.audio_open_cnt > 0) {
        for (tBTA_AV_SCB *p_other : bta_av_cb.p_scb) {
          if (p_other == nullptr || p_other->chnl != BTA_AV_CHNL_AUDIO || p_other->co_started == 0) continue;
          // A started stream keeps the number of open audio streams here, and its flush timeout is
          // chosen by it. Going from two streams to one gives 1 and so entry 0; the check for a
          // count above 0 keeps the subscript from going negative.
          p_other->co_started = bta_av_cb.audio_open_cnt;
          L2CA_SetFlushTimeout(p_other->peer_addr, p_bta_av_cfg->p_audio_flush_to[p_other->co_started - 1]);
        }
      }
    }
  }
  APPL_TRACE_DEBUG("bta_av_conn_chg audio:%x video:%x up:%d conn_msk:0x%x chk_restore:%d audio_open_cnt:%d",
                   bta_av_cb.conn_audio, bta_av_cb.conn_video, chg.is_up, p_lcb != nullptr ? p_lcb->conn_msk : 0,
                   chk_restore, bta_av_cb.audio_open_cnt);
}

void bta_av_api_disconnect(tBTA_AV_DATA *p_data) {
  // Passing bta_av_conn_cback brings the disconnect back as a BTA_AV_SIG_CHG_EVT message, and
  // bta_av_sig_chg then frees the link block.
  AVDT_DisconnectReq(p_data->api_discnt.bd_addr, bta_av_conn_cback);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
}
