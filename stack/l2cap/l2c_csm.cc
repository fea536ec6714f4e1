// The channel state machine: every dynamic channel's events from the API,
// the peer's signalling, the link, the security manager and the timers, as
// one grid of (state, event) -> (action, next state).
//
// Callbacks may call back into the API (L2CA_ConfigReq from connect_cfm, a
// new L2CA_ConnectReq from disconnect_ind), so an action reads the CID and
// the callback before it releases the channel, and touches nothing of it
// after.
#include <string.h>

#include <array>
#include <iterator>

#include "btm_int.h"
#include "btu.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_int.h"

namespace {

// These timeouts are in seconds. Each start_timer call rearms the channel's single timer, so a
// later stage replaces the limit of the one before: 60 while a connection is awaited, then 120
// once the peer answers that it is pending, then 30 when configuration begins.
constexpr uint16_t kConnectTout = 60;
constexpr uint16_t kPendingTout = 120;
constexpr uint16_t kConfigTout = 30;
constexpr uint16_t kDisconnectTout = 10;
constexpr uint16_t kSecRetryTout = 2;
constexpr tBTM_RESULT kSecDelayCheck = 0x0F;  // the check asks to be retried shortly

/* ---- Helpers ---- */

void start_timer(tL2C_CCB *p_ccb, uint16_t seconds) { btu_start_timer(&p_ccb->timer, BTU_TTYPE_L2CAP_CHNL, seconds); }

// The channel itself is handed over as the reference pointer and comes back to l2c_link_sec_comp
// as p_ref_data. That callback may run inside this call and can move or release the channel, so
// callers touch p_ccb afterwards only when the result is BTM_CMD_STARTED.
tBTM_RESULT sec_request(tL2C_CCB *p_ccb, bool is_originator) {
  return btm_sec_l2cap_access_req(p_ccb->p_lcb->peer_addr, p_ccb->p_rcb->psm, p_ccb->p_lcb->handle, is_originator,
                                  l2c_link_sec_comp, p_ccb);
}

void free_data(void *p_data) {
  if (p_data != nullptr) GKI_freebuf(p_data);
}

// The user's callbacks are read before the release; the registration's
// record outlives its channels.
const tL2CAP_APP_CBACKS *cbacks(const tL2C_CCB *p_ccb) {
  // A channel without a registration gets a table of null callbacks, so the null tests in the
  // release helpers simply skip the call. It is static because the pointer returned has to outlive
  // this function.
  static const tL2CAP_APP_CBACKS kNone = {};
  return p_ccb->p_rcb != nullptr ? &p_ccb->p_rcb->cbacks : &kNone;
}

// Ends an outgoing attempt that failed. The result is either an L2CAP code or a raw HCI status
// passed on by act_closed_link_failed, so the user sees both kinds in one parameter. On return
// p_ccb is gone and the caller must leave at once.
void release_then_connect_cfm(tL2C_CCB *p_ccb, uint16_t result) {
  const uint16_t lcid = p_ccb->local_cid;
  auto *cfm = cbacks(p_ccb)->connect_cfm;
  l2cu_release_ccb(p_ccb);
  if (result == L2CAP_CONN_TIMEOUT)
    L2CAP_TRACE_API("L2CAP - Calling Connect_Cfm_Cb(), CID: 0x%04x, Timeout", lcid);
  else
    L2CAP_TRACE_API("L2CAP - Calling ConnectCfm_Cb(), CID: 0x%04x  Status: %d", lcid, result);
  if (cfm != nullptr) cfm(lcid, result);
}

// The false argument tells the user that no answer is expected, since the channel no longer
// exists. Compare disconnect_ind_ack_needed, which keeps the channel until the user answers or the
// timer runs out.
void release_then_disconnect_ind(tL2C_CCB *p_ccb) {
  const uint16_t lcid = p_ccb->local_cid;
  auto *ind = cbacks(p_ccb)->disconnect_ind;
  l2cu_release_ccb(p_ccb);
  L2CAP_TRACE_API("L2CAP - Calling Disconnect_Ind_Cb(), CID: 0x%04x  No Conf Needed", lcid);
  if (ind != nullptr) ind(lcid, false);
}

// The result tells the user how the disconnect ended: L2CAP_CONN_DISC_RSP when the peer responded,
// L2CAP_CONN_TIMEOUT when the timer expired or the link was lost, and 0 when both sides asked at
// the same time.
void release_then_disconnect_cfm(tL2C_CCB *p_ccb, uint16_t result) {
  const uint16_t lcid = p_ccb->local_cid;
  auto *cfm = cbacks(p_ccb)->disconnect_cfm;
  l2cu_release_ccb(p_ccb);
  L2CAP_TRACE_API("L2CAP - Calling DisconnectCfm_Cb(), CID: 0x%04x", lcid);
  if (cfm != nullptr) cfm(lcid, result);
}

// The user may answer inside the callback, which releases the channel. For that reason both
// callers run with the state already at CST_W4_L2CA_DISC_RSP and start the timer before they come
// here, and neither touches p_ccb afterwards.
void disconnect_ind_ack_needed(tL2C_CCB *p_ccb) {
  L2CAP_TRACE_API("L2CAP - Calling Disconnect_Ind_Cb(), CID: 0x%04x  Conf Needed", p_ccb->local_cid);
  cbacks(p_ccb)->disconnect_ind(p_ccb->local_cid, true);
}

// Callers start the connect timer before this call, not after it. A user that accepts inside the
// callback moves the channel to CST_CONFIG with its 30 second limit, and a later start would
// overwrite that with 60 or touch a channel the user has already refused.
void connect_ind(tL2C_CCB *p_ccb) {
  L2CAP_TRACE_API("L2CAP - Calling Connect_Ind_Cb(), CID: 0x%04x", p_ccb->local_cid);
  cbacks(p_ccb)->connect_ind(p_ccb->p_lcb->peer_addr, p_ccb->local_cid, p_ccb->p_rcb->psm, p_ccb->peer_id);
}

// Asks for the link to leave any low-power mode, so that the signalling which follows is not held
// up by sniff intervals. The request's result is ignored, as the exchange works in either mode,
// only slower.
void active_mode_for_peer(tL2C_CCB *p_ccb) {
  tBTM_PM_SETTINGS settings = {};
  settings.mode = BTM_PM_MD_ACTIVE;
  BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p_ccb->p_lcb->peer_addr, &settings);
}

// The state must already be CST_W4_L2CAP_DISC_RSP. There the peer's response, a crossed request,
// the loss of the link or this 10 second timer each end in a disconnect confirmation to the user.
void send_disc_req_then_wait(tL2C_CCB *p_ccb) {
  l2cu_send_peer_disc_req(p_ccb);
  start_timer(p_ccb, kDisconnectTout);
}

// Both configurations were accepted but with different modes: the channel
// cannot be used.
void incompatible_modes(tL2C_CCB *p_ccb) {
  // The request goes out while the channel still has its link and CIDs, and the peer's response is
  // not waited for. The channel is released here, so the two configuration actions that call this
  // return immediately and send no further configuration answer or callback.
  l2cu_send_peer_disc_req(p_ccb);
  const uint16_t lcid = p_ccb->local_cid;
  auto *ind = cbacks(p_ccb)->disconnect_ind;
  L2CAP_TRACE_WARNING("L2CAP - Calling Disconnect_Ind_Cb(Incompatible CFG), CID: 0x%04x  No Conf Needed", lcid);
  l2cu_release_ccb(p_ccb);
  if (ind != nullptr) ind(lcid, false);
}

// Configuration ended: the channel opens.
void config_completed(tL2C_CCB *p_ccb) {
  // Records that the channel has been open once. act_open_peer_cfg_req leaves this bit set when it
  // clears the others, and act_config_api_cfg_rsp reads it to tell a reconfiguration from the
  // first configuration.
  p_ccb->config_done |= RECONFIG_FLAG;
  p_ccb->chnl_state = CST_OPEN;
  l2c_link_adjust_chnl_allocation();
  // A configuration timer left running would arrive later as EV_TIMEOUT in CST_OPEN, where
  // act_open_timeout passes it to the retransmission code of an ERTM channel.
  btu_stop_timer(&p_ccb->timer);
}

/* ---- Actions ---- */

void act_free_data(tL2C_CCB *, void *p_data) { free_data(p_data); }
void act_release(tL2C_CCB *p_ccb, void *) { l2cu_release_ccb(p_ccb); }
void act_release_disconnect_ind(tL2C_CCB *p_ccb, void *) { release_then_disconnect_ind(p_ccb); }
void act_release_connect_cfm_timeout(tL2C_CCB *p_ccb, void *) { release_then_connect_cfm(p_ccb, L2CAP_CONN_TIMEOUT); }
void act_sec_request_orig(tL2C_CCB *p_ccb, void *) { sec_request(p_ccb, true); }
void act_sec_request_term(tL2C_CCB *p_ccb, void *) { sec_request(p_ccb, false); }

void act_closed_link_failed(tL2C_CCB *p_ccb, void *p_data) {
  // The event must carry connection info. When the collision is taken over by
  // btm_acl_notif_conn_collision, the channel is left in CST_CLOSED, still waiting for an
  // EV_LINK_UP or another failure, and the user hears nothing yet.
  const auto *ci = static_cast<const tL2C_CONN_INFO *>(p_data);
  // The upper layer resolves a connection collision itself.
  if (ci->status == HCI_ERR_CONNECTION_EXISTS && btm_acl_notif_conn_collision(ci->bd_addr)) return;
  // Only a page timeout is translated. Any other HCI status goes through unchanged, so a link
  // failure with status 0x08 reaches the user as result 8.
  release_then_connect_cfm(p_ccb, ci->status == HCI_ERR_PAGE_TIMEOUT ? L2CAP_CONN_NO_LINK : ci->status);
}

// The check passed: the Connection Request goes out once the peer's
// features are known and a mode is left to ask for.
void act_sec_ok_connect(tL2C_CCB *p_ccb, void *) {
  // The grid has already set CST_W4_L2CAP_CON_RSP, so returning here only postpones the request.
  // When the peer's features arrive, EV_PEER_INFO_RSP runs act_w4rsp_info_rsp, which makes the
  // same mode check and sends it.
  if (p_ccb->p_lcb->info_rsp_wait) return;
  if (l2c_fcr_chk_chan_modes(p_ccb) == 0) {
    release_then_connect_cfm(p_ccb, L2CAP_CONN_NO_COMMON_MODE);
    return;
  }
  l2cu_send_peer_connect_req(p_ccb);
  start_timer(p_ccb, kConnectTout);
}

void act_closed_sec_failed(tL2C_CCB *p_ccb, void *) { release_then_connect_cfm(p_ccb, L2CAP_CONN_SECURITY_BLOCK); }

void act_closed_peer_conn_req(tL2C_CCB *p_ccb, void *) {
  // This is the link's own timer, stopped because the link is about to carry a new channel. The
  // channel's timer is separate and is started below only if the security check stays open.
  btu_stop_timer(&p_ccb->p_lcb->timer);
  active_mode_for_peer(p_ccb);
  // A check completing inside the call has already run its event. One that
  // is started is given the connect time; if it never completes, the
  // timeout drops the link.
  if (sec_request(p_ccb, false) == BTM_CMD_STARTED) {
    // The pending answer tells the peer that its request has arrived, so it goes on waiting
    // instead of giving up while the check, which may need the user or a pairing, is under way.
    l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_PENDING, 0);
    start_timer(p_ccb, kConnectTout);
  }
}

void act_closed_api_conn_req(tL2C_CCB *p_ccb, void *) {
  // The state stays CST_CLOSED during the call on purpose. If the check completes inside it,
  // EV_SEC_OK is taken by the CST_CLOSED row and the channel is already at CST_W4_L2CAP_CON_RSP on
  // return, or a failure has released it. Setting the state without testing for BTM_CMD_STARTED
  // would undo the first and write to freed memory in the second.
  if (sec_request(p_ccb, true) == BTM_CMD_STARTED) p_ccb->chnl_state = CST_ORIG_W4_SEC_COMP;
}

void act_orig_sec_failed(tL2C_CCB *p_ccb, void *) {
  // The queue is examined before the release, which unlinks the channel. Being first with no
  // successor proves that it is the only one; with any other channel present the link keeps its
  // normal idle time.
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  // The link drops as soon as its only channel is gone.
  if (p_lcb->chnl_q.p_first_ccb == p_ccb && p_ccb->next == nullptr) p_lcb->idle_tout = 0;
  release_then_connect_cfm(p_ccb, L2CAP_CONN_AUTH_FAILED);
}

void act_abort_sec_release(tL2C_CCB *p_ccb, void *) {
  // The address is read through the channel's link, so the abort has to come before the release.
  btm_sec_abort_access_req(p_ccb->p_lcb->peer_addr);
  l2cu_release_ccb(p_ccb);
}

void act_term_sec_ok(tL2C_CCB *p_ccb, void *) {
  // The user is told of an incoming channel only once the peer's features are known. Until then
  // the peer is kept waiting with a pending answer, and act_w4user_info_rsp makes the delayed
  // indication from the state the grid has already set.
  if (p_ccb->p_lcb->info_rsp_wait) {
    l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_PENDING, 0);
    return;
  }
  start_timer(p_ccb, kConnectTout);
  connect_ind(p_ccb);
}

// The user gets no callback, because connect_ind has not been called for a channel whose check is
// still open. The same holds for the other endings from CST_TERM_W4_SEC_COMP.
void act_term_sec_failed(tL2C_CCB *p_ccb, void *) {
  l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_SECURITY_BLOCK, 0);
  l2cu_release_ccb(p_ccb);
}

void act_term_peer_disc_req(tL2C_CCB *p_ccb, void *) {
  l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->peer_id, p_ccb->local_cid, p_ccb->remote_cid);
  btm_sec_abort_access_req(p_ccb->p_lcb->peer_addr);
  l2cu_release_ccb(p_ccb);
}

// The incoming check never completed: the peer's link goes.
void act_term_timeout(tL2C_CCB *p_ccb, void *) {
  // When the command is accepted the channel is kept and no timer runs: the EV_LINK_DOWN that
  // follows releases it. When it cannot be sent, the short timer brings EV_TIMEOUT back here in
  // the same state to try again.
  if (!btsnd_hcic_disconnect(p_ccb->p_lcb->handle, HCI_ERR_AUTH_FAILURE)) {
    L2CAP_TRACE_API("L2CAP - Calling btsnd_hcic_disconnect for handle %i failed", p_ccb->p_lcb->handle);
    start_timer(p_ccb, kSecRetryTout);
  }
}

// A first loss by the remote user keeps the channel queued on its link, so
// the link is created again for it; any other loss ends it. No reason byte
// counts as another reason.
void act_w4rsp_link_down(tL2C_CCB *p_ccb, void *p_data) {
  const auto *p_reason = static_cast<const uint8_t *>(p_data);
  // Worked out before the flag is set below. With the flag clear and reason 0x13, remote user
  // terminated, retry is true and the channel stays in CST_CLOSED, so EV_LINK_UP repeats the
  // security check. A second loss with 0x13 finds the flag set, and the user gets a disconnect
  // indication.
  const bool retry = (p_ccb->chnl_flags & CCB_FLAG_NO_RETRY) == 0 && p_reason != nullptr && *p_reason == HCI_ERR_PEER_USER;
  p_ccb->chnl_flags |= CCB_FLAG_NO_RETRY;
  if (!retry) release_then_disconnect_ind(p_ccb);
}

void act_w4rsp_conn_rsp(tL2C_CCB *p_ccb, void *p_data) {
  p_ccb->remote_cid = static_cast<const tL2C_CONN_INFO *>(p_data)->remote_cid;
  // State, peer CID and timer are all in place before the callback, because the user commonly
  // sends its configuration from inside it. EV_API_CFG_REQ has a row in CST_CONFIG but none in
  // CST_W4_L2CAP_CON_RSP, where the request would be dropped silently.
  start_timer(p_ccb, kConfigTout);
  L2CAP_TRACE_API("L2CAP - Calling Connect_Cfm_Cb(), CID: 0x%04x, Success", p_ccb->local_cid);
  if (cbacks(p_ccb)->connect_cfm != nullptr) cbacks(p_ccb)->connect_cfm(p_ccb->local_cid, L2CAP_CONN_OK);
}

void act_w4rsp_conn_pending(tL2C_CCB *p_ccb, void *p_data) {
  // Kept even though the peer has not decided yet: act_w4rsp_api_disc_req uses it to tell whether
  // there is a peer end to disconnect. The later final response overwrites it.
  p_ccb->remote_cid = static_cast<const tL2C_CONN_INFO *>(p_data)->remote_cid;
  start_timer(p_ccb, kPendingTout);
  if (cbacks(p_ccb)->connect_pnd != nullptr) {
    L2CAP_TRACE_API("L2CAP - Calling Connect_Pnd_Cb(), CID: 0x%04x", p_ccb->local_cid);
    cbacks(p_ccb)->connect_pnd(p_ccb->local_cid);
  }
}

void act_w4rsp_conn_refused(tL2C_CCB *p_ccb, void *p_data) {
  const auto *ci = static_cast<const tL2C_CONN_INFO *>(p_data);
  L2CAP_TRACE_API("L2CAP - Calling Connect_Cfm_Cb(), CID: 0x%04x, Failure Code: %d, PSM: %d", p_ccb->local_cid,
                  ci->l2cap_result, p_ccb->p_rcb->psm);
  release_then_connect_cfm(p_ccb, ci->l2cap_result);
}

void act_w4rsp_info_rsp(tL2C_CCB *p_ccb, void *) {
  if (l2c_fcr_chk_chan_modes(p_ccb) == 0) {
    release_then_connect_cfm(p_ccb, L2CAP_CONN_NO_COMMON_MODE);
    return;
  }
  start_timer(p_ccb, kConnectTout);
  l2cu_send_peer_connect_req(p_ccb);
}

void act_w4rsp_api_disc_req(tL2C_CCB *p_ccb, void *) {
  // The peer has not named its end of the channel, so a Disconnection Request would have no CID to
  // address. The channel is dropped locally without a confirm callback. This choice is why the
  // grid leaves the next state to the action.
  if (p_ccb->remote_cid == 0) {
    l2cu_release_ccb(p_ccb);
    return;
  }
  p_ccb->chnl_state = CST_W4_L2CAP_DISC_RSP;
  send_disc_req_then_wait(p_ccb);
}

void act_w4user_info_rsp(tL2C_CCB *p_ccb, void *) {
  start_timer(p_ccb, kConnectTout);
  connect_ind(p_ccb);
}

void act_w4user_api_conn_rsp(tL2C_CCB *p_ccb, void *p_data) {
  const auto *ci = static_cast<const tL2C_CONN_INFO *>(p_data);
  // No connection info counts as acceptance. A result other than OK, such as pending, is passed to
  // the peer and the channel stays in this state with 120 seconds for the user's final answer.
  if (ci != nullptr && ci->l2cap_result != L2CAP_CONN_OK) {
    l2cu_send_peer_connect_rsp(p_ccb, ci->l2cap_result, ci->l2cap_status);
    start_timer(p_ccb, kPendingTout);
    return;
  }
  l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_OK, 0);
  p_ccb->chnl_state = CST_CONFIG;
  start_timer(p_ccb, kConfigTout);
}

void act_w4user_api_conn_rsp_neg(tL2C_CCB *p_ccb, void *p_data) {
  // Unlike in the positive answer, the connection info is required here, since it holds the
  // refusal code sent to the peer.
  const auto *ci = static_cast<const tL2C_CONN_INFO *>(p_data);
  l2cu_send_peer_connect_rsp(p_ccb, ci->l2cap_result, ci->l2cap_status);
  l2cu_release_ccb(p_ccb);
}

void act_send_disc_req_wait(tL2C_CCB *p_ccb, void *) { send_disc_req_then_wait(p_ccb); }

// The user never answered the incoming channel: refused with result 2.
void act_w4user_timeout(tL2C_CCB *p_ccb, void *) {
  l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_NO_PSM, 0);
  release_then_disconnect_ind(p_ccb);
}

void peer_cfg_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg, uint8_t saved_config_done, bool from_open) {
  switch (l2cu_process_peer_cfg_req(p_ccb, p_cfg)) {
    // The request is acceptable, so the user decides. Its answer returns as EV_API_CFG_RSP or
    // EV_API_CFG_RSP_NEG, possibly inside the callback, and nothing of the channel is used after
    // it.
    case 1:
      L2CAP_TRACE_API("L2CAP - Calling Config_Req_Cb(), CID: 0x%04x, C-bit %d", p_ccb->local_cid,
                      p_cfg->flags & L2CAP_CFG_FLAGS_MASK_CONT);
      cbacks(p_ccb)->config_ind(p_ccb->local_cid, p_cfg);
      break;
    // The request is turned down without asking the user, and p_cfg is sent back as the answer.
    // For a channel that was open, the old bits return too: saved bits of IB_CFG_DONE, OB_CFG_DONE
    // and RECONFIG_FLAG had been cut to RECONFIG_FLAG alone, and restoring them lets the channel
    // carry on under its earlier agreement.
    case 0:
      if (from_open) {
        btu_stop_timer(&p_ccb->timer);
        p_ccb->config_done = saved_config_done;
        p_ccb->chnl_state = CST_OPEN;
      } else {
        L2CAP_TRACE_EVENT("L2CAP - incompatible configurations trying reconfig");
      }
      l2cu_send_peer_config_rsp(p_ccb, p_cfg);
      break;
    // No agreement is possible. l2cu_disconnect_chnl releases a dynamic channel, so p_ccb must not
    // be used after this.
    default:
      L2CAP_TRACE_EVENT("L2CAP - incompatible configurations disconnect");
      l2cu_disconnect_chnl(p_ccb);
      break;
  }
}

void act_config_peer_cfg_req(tL2C_CCB *p_ccb, void *p_data) {
  peer_cfg_req(p_ccb, static_cast<tL2CAP_CHNL_CFG *>(p_data), p_ccb->config_done, false);
}

void act_config_peer_cfg_rsp(tL2C_CCB *p_ccb, void *p_data) {
  auto *p_cfg = static_cast<tL2CAP_CHNL_CFG *>(p_data);
  l2cu_process_peer_cfg_rsp(p_ccb, p_cfg);
  // A pending result is only reported to the user. Any other result that arrives here finishes our
  // half, and the channel opens when the peer's half, IB_CFG_DONE, is finished as well. Whichever
  // half comes second does the opening, here or in act_config_api_cfg_rsp.
  if (p_cfg->result != L2CAP_CFG_PENDING) {
    p_ccb->config_done |= OB_CFG_DONE;
    if (p_ccb->config_done & IB_CFG_DONE) {
      if (p_ccb->local_cfg.fcr.mode != p_ccb->peer_cfg.fcr.mode) {
        incompatible_modes(p_ccb);
        return;
      }
      config_completed(p_ccb);
      if (p_ccb->fcrb.wait_ack) l2c_fcr_start_timer(p_ccb);
      // The timeouts are left alone only when a monitor timeout is set without a retransmission
      // timeout. For example, monitor 12000 with retransmission 0 is skipped, while 0 with 0, or
      // 12000 with 2000, is adjusted.
      if (p_ccb->local_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE &&
          (p_ccb->local_cfg.fcr.mon_tout == 0 || p_ccb->local_cfg.fcr.rtrans_tout != 0))
        l2c_fcr_adj_monitor_retran_timeout(p_ccb);
      // Data written during configuration was queued without being sent, so it is pushed out now
      // that the channel is open. Otherwise it could sit there until the next write.
      if (!GKI_queue_is_empty(&p_ccb->xmit_hold_q)) l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
    }
  }
  L2CAP_TRACE_API("L2CAP - Calling Config_Rsp_Cb(), CID: 0x%04x", p_ccb->local_cid);
  // Called last, so that a user who writes data from the callback finds the channel already open
  // when both halves are done.
  cbacks(p_ccb)->config_cfm(p_ccb->local_cid, p_cfg);
}

void act_config_peer_cfg_rsp_neg(tL2C_CCB *p_ccb, void *p_data) {
  auto *p_cfg = static_cast<tL2CAP_CHNL_CFG *>(p_data);
  // Stopped before the renegotiation so that a timer started in there is not cancelled. When
  // l2c_fcr_renegotiate_chan returns true it has dealt with the refusal itself, and the user is
  // not told of it.
  btu_stop_timer(&p_ccb->timer);
  if (l2c_fcr_renegotiate_chan(p_ccb, p_cfg)) return;
  L2CAP_TRACE_API("L2CAP - Calling Config_Rsp_Cb(), CID: 0x%04x, Failure: %d", p_ccb->local_cid, p_cfg->result);
  cbacks(p_ccb)->config_cfm(p_ccb->local_cid, p_cfg);
}

void act_peer_disc_req_wait_user(tL2C_CCB *p_ccb, void *) {
  start_timer(p_ccb, kDisconnectTout);
  disconnect_ind_ack_needed(p_ccb);
}

void act_config_peer_data(tL2C_CCB *p_ccb, void *p_data) {
  auto *p_buf = static_cast<BT_HDR *>(p_data);
  // Fixed channels have no user registration and deliver through their own table, indexed from the
  // first fixed CID, so that CID uses entry 0. The buffer passes to the callback, or is freed here
  // when none is set, so it has one owner either way.
  if (p_ccb->local_cid >= L2CAP_FIRST_FIXED_CHNL && p_ccb->local_cid <= L2CAP_LAST_FIXED_CHNL) {
    const tL2C_FIXED_REG &reg = l2cb.fixed_regs[p_ccb->local_cid - L2CAP_FIRST_FIXED_CHNL];
    if (reg.data_cb != nullptr)
      reg.data_cb(p_ccb->p_lcb->peer_addr, p_buf);
    else
      GKI_freebuf(p_buf);
    return;
  }
  // Data can arrive before our side is open, because the peer may finish configuring first. It is
  // delivered to the user, not dropped.
  L2CAP_TRACE_API("L2CAP - Calling DataInd_Cb(), CID: 0x%04x", p_ccb->local_cid);
  cbacks(p_ccb)->data_ind(p_ccb->local_cid, p_buf);
}

void act_api_cfg_req(tL2C_CCB *p_ccb, void *p_data) {
  auto *p_cfg = static_cast<tL2CAP_CHNL_CFG *>(p_data);
  l2cu_process_our_cfg_req(p_ccb, p_cfg);
  l2cu_send_peer_config_req(p_ccb, p_cfg);
  // Marks our request as outstanding, which keeps act_config_api_cfg_rsp from sending another one
  // through reask_our_cfg.
  p_ccb->config_done |= OB_CFG_REQ_SENT;
  start_timer(p_ccb, kConfigTout);
}

// The peer reconfigured an open channel and has its answer, but our side
// has asked for nothing (no user of ours does at that point): what we asked
// for before is asked for again, so that the channel opens once more. The
// values agreed stand meanwhile.
void reask_our_cfg(tL2C_CCB *p_ccb) {
  // A copy is used because the settings are processed into the channel that holds the original.
  // Result and flags are reset so that nothing left from the earlier exchange, such as a
  // continuation bit, goes out with the new request.
  tL2CAP_CHNL_CFG cfg = p_ccb->local_cfg;
  cfg.result = L2CAP_CFG_OK;
  cfg.flags = 0;
  // Saved around the call because processing our own request can change it, while the channel has
  // to keep the value already agreed.
  const uint8_t held_acks = p_ccb->fcrb.max_held_acks;
  act_api_cfg_req(p_ccb, &cfg);
  p_ccb->fcrb.max_held_acks = held_acks;
}

void act_config_api_cfg_rsp(tL2C_CCB *p_ccb, void *p_data) {
  auto *p_cfg = static_cast<tL2CAP_CHNL_CFG *>(p_data);
  l2cu_process_our_cfg_rsp(p_ccb, p_cfg);
  // A part of a continued request is answered as a part: the configuration
  // goes on until its last one.
  if (p_ccb->peer_cfg.flags & L2CAP_CFG_FLAGS_MASK_CONT) p_cfg->flags |= L2CAP_CFG_FLAGS_MASK_CONT;
  // Neither a partial answer nor a pending one completes the peer's half. IB_CFG_DONE stays clear,
  // so the channel cannot open before the final part has been answered.
  if ((p_cfg->flags & L2CAP_CFG_FLAGS_MASK_CONT) != 0 || p_cfg->result == L2CAP_CFG_PENDING) {
    l2cu_send_peer_config_rsp(p_ccb, p_cfg);
    return;
  }
  // Not reloaded by a later renegotiation.
  p_ccb->peer_cfg.mtu_present = false;
  p_ccb->peer_cfg.flush_tout_present = false;
  p_ccb->peer_cfg.qos_present = false;
  p_ccb->config_done |= IB_CFG_DONE;
  if (p_ccb->config_done & OB_CFG_DONE) {
    // Checked before the response is sent. With different modes the peer receives a Disconnection
    // Request instead of an acceptance for a channel that could not work.
    if (p_ccb->local_cfg.fcr.mode != p_ccb->peer_cfg.fcr.mode) {
      incompatible_modes(p_ccb);
      return;
    }
    config_completed(p_ccb);
  }
  l2cu_send_peer_config_rsp(p_ccb, p_cfg);
  if (p_ccb->fcrb.wait_ack) l2c_fcr_start_timer(p_ccb);
  if (p_ccb->chnl_state == CST_OPEN && !GKI_queue_is_empty(&p_ccb->xmit_hold_q))
    l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
  const uint8_t ours = OB_CFG_DONE | OB_CFG_REQ_SENT;
  // True only for a channel that was open before and has no request of ours sent or accepted. Bits
  // of RECONFIG_FLAG and IB_CFG_DONE give zero against ours, so the old settings are asked for
  // again; with OB_CFG_REQ_SENT also set, the answer is simply awaited. In a first configuration
  // RECONFIG_FLAG is clear and the request is left to the user.
  if (p_ccb->chnl_state == CST_CONFIG && (p_ccb->config_done & RECONFIG_FLAG) && (p_ccb->config_done & ours) == 0)
    reask_our_cfg(p_ccb);
}

void act_config_api_cfg_rsp_neg(tL2C_CCB *p_ccb, void *p_data) {
  l2cu_send_peer_config_rsp(p_ccb, static_cast<tL2CAP_CHNL_CFG *>(p_data));
  // The peer gets a fresh 30 seconds to come back with other values. No completion bit is set, so
  // the channel stays in configuration.
  start_timer(p_ccb, kConfigTout);
}

void act_config_data_write(tL2C_CCB *p_ccb, void *p_data) {
  // Once the peer has accepted our settings, data is queued but not sent, and goes out when the
  // channel opens. Before that it is freed. l2c_csm_takes_data tests the same condition, so the
  // two have to change together.
  if (p_ccb->config_done & OB_CFG_DONE)
    l2c_enqueue_peer_data(p_ccb, static_cast<BT_HDR *>(p_data));
  else
    free_data(p_data);
}

void act_config_timeout(tL2C_CCB *p_ccb, void *) {
  l2cu_send_peer_disc_req(p_ccb);
  release_then_disconnect_ind(p_ccb);
}

void act_open_link_down(tL2C_CCB *p_ccb, void *) {
  // A channel with no registration has no user to inform, so it is only released.
  if (p_ccb->p_rcb == nullptr) {
    l2cu_release_ccb(p_ccb);
    return;
  }
  release_then_disconnect_ind(p_ccb);
}

void act_open_qos_violation(tL2C_CCB *p_ccb, void *) {
  if (cbacks(p_ccb)->qos_violation_ind != nullptr) cbacks(p_ccb)->qos_violation_ind(p_ccb->p_lcb->peer_addr);
}

void act_open_peer_cfg_req(tL2C_CCB *p_ccb, void *p_data) {
  // Taken before the completion bits are cleared, so that peer_cfg_req can put them back if the
  // request is turned down. The state and timer are also set before that call, because the user
  // may answer inside its callback.
  const uint8_t saved = p_ccb->config_done;
  p_ccb->chnl_state = CST_CONFIG;
  p_ccb->config_done &= static_cast<uint8_t>(~(IB_CFG_DONE | OB_CFG_DONE | OB_CFG_REQ_SENT));
  start_timer(p_ccb, kConfigTout);
  peer_cfg_req(p_ccb, static_cast<tL2CAP_CHNL_CFG *>(p_data), saved, true);
}

void act_open_peer_disc_req(tL2C_CCB *p_ccb, void *) {
  active_mode_for_peer(p_ccb);
  start_timer(p_ccb, kDisconnectTout);
  disconnect_ind_ack_needed(p_ccb);
}

void act_open_peer_data(tL2C_CCB *p_ccb, void *p_data) {
  L2CAP_TRACE_API("L2CAP - Calling DataInd_Cb(), CID: 0x%04x", p_ccb->local_cid);
  cbacks(p_ccb)->data_ind(p_ccb->local_cid, static_cast<BT_HDR *>(p_data));
}

void act_open_api_cfg_req(tL2C_CCB *p_ccb, void *p_data) {
  // Both halves are reopened even though only our side is asking. The channel opens again only
  // after the peer accepts this request and its own configuration has been answered too.
  p_ccb->config_done &= static_cast<uint8_t>(~(IB_CFG_DONE | OB_CFG_DONE));
  act_api_cfg_req(p_ccb, p_data);
}

void act_open_data_write(tL2C_CCB *p_ccb, void *p_data) {
  // The new buffer joins the queue first, behind anything held earlier, and the link is then asked
  // to send what it can. The null arguments mean that no separate packet is handed over.
  l2c_enqueue_peer_data(p_ccb, static_cast<BT_HDR *>(p_data));
  l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
}

void act_open_timeout(tL2C_CCB *p_ccb, void *) {
  // Only the peer's mode is tested: a channel opened through config_completed has the same mode on
  // both sides, since a mismatch ends it before that point.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE) l2c_fcr_proc_tout(p_ccb);
}

void act_open_ack_timeout(tL2C_CCB *p_ccb, void *) { l2c_fcr_proc_ack_tout(p_ccb); }

// Losing the link while waiting for the peer's response is reported in the same way as a timeout,
// so the user gets its confirmation in both cases.
void act_disc_cfm_timeout(tL2C_CCB *p_ccb, void *) { release_then_disconnect_cfm(p_ccb, L2CAP_CONN_TIMEOUT); }

// Both sides asked to disconnect at once.
void act_disc_crossed(tL2C_CCB *p_ccb, void *) {
  l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->peer_id, p_ccb->local_cid, p_ccb->remote_cid);
  release_then_disconnect_cfm(p_ccb, 0);
}

void act_disc_cfm_peer_rsp(tL2C_CCB *p_ccb, void *) { release_then_disconnect_cfm(p_ccb, L2CAP_CONN_DISC_RSP); }

void act_send_disc_rsp_release(tL2C_CCB *p_ccb, void *) {
  // The stored peer_id identifies the request being answered. No callback follows, because the
  // user has already been told of the disconnect and this is its reply.
  l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->peer_id, p_ccb->local_cid, p_ccb->remote_cid);
  l2cu_release_ccb(p_ccb);
}

// Also the answer to a peer that gives up a channel still being set up:
// every Disconnection Request gets its response.
void act_disc_rsp_release_ind(tL2C_CCB *p_ccb, void *) {
  // This also runs when the user leaves a disconnect unanswered for 10 seconds. The peer still
  // gets its response, and the user receives a second indication, this time with no answer needed.
  l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->peer_id, p_ccb->local_cid, p_ccb->remote_cid);
  release_then_disconnect_ind(p_ccb);
}

/* ---- The grid ---- */

using Action = void (*)(tL2C_CCB *p_ccb, void *p_data);
constexpr uint8_t kStay = 0xFF;  // the action decides, or the channel is released

struct CsmRow {
  uint8_t state;
  uint8_t event;
  Action action;
  // The order matters where an action can re-enter the machine. For an incoming request whose
  // check passes at once, EV_SEC_OK must meet CST_TERM_W4_SEC_COMP and run act_term_sec_ok; if the
  // state were still CST_CLOSED, the same event would send the peer a Connection Request as if the
  // channel were ours.
  uint8_t next;  // set before the action runs
};

// A pair missing from the grid is ignored, and its data is not freed. That is why each state has a
// row for both EV_PEER_DATA and EV_API_DATA_WRITE, even where all it does is free the buffer; a
// new state needs them too.
constexpr CsmRow kCsmRows[] = {
    // state                   event                  action                            next
    {CST_CLOSED,               EV_LINK_UP,            act_sec_request_orig,             CST_ORIG_W4_SEC_COMP},
    {CST_CLOSED,               EV_LINK_FAILED,        act_closed_link_failed,           kStay},
    {CST_CLOSED,               EV_LINK_DOWN,          act_release_disconnect_ind,       kStay},
    {CST_CLOSED,               EV_SEC_OK,             act_sec_ok_connect,               CST_W4_L2CAP_CON_RSP},
    {CST_CLOSED,               EV_SEC_FAILED,         act_closed_sec_failed,            kStay},
    {CST_CLOSED,               EV_PEER_CONN_REQ,      act_closed_peer_conn_req,         CST_TERM_W4_SEC_COMP},
    {CST_CLOSED,               EV_API_CONN_REQ,       act_closed_api_conn_req,          kStay},
    {CST_CLOSED,               EV_PEER_DATA,          act_free_data,                    kStay},
    {CST_CLOSED,               EV_API_DATA_WRITE,     act_free_data,                    kStay},
    {CST_CLOSED,               EV_API_DISC_REQ,       act_release,                      kStay},
    {CST_CLOSED,               EV_TIMEOUT,            act_release_connect_cfm_timeout,  kStay},

    {CST_ORIG_W4_SEC_COMP,     EV_LINK_UP,            act_sec_request_orig,             kStay},
    {CST_ORIG_W4_SEC_COMP,     EV_SEC_RECHECK,        act_sec_request_orig,             kStay},
    {CST_ORIG_W4_SEC_COMP,     EV_LINK_DOWN,          act_release_disconnect_ind,       kStay},
    {CST_ORIG_W4_SEC_COMP,     EV_SEC_OK,             act_sec_ok_connect,               CST_W4_L2CAP_CON_RSP},
    {CST_ORIG_W4_SEC_COMP,     EV_SEC_FAILED,         act_orig_sec_failed,              kStay},
    {CST_ORIG_W4_SEC_COMP,     EV_PEER_DATA,          act_free_data,                    kStay},
    {CST_ORIG_W4_SEC_COMP,     EV_API_DATA_WRITE,     act_free_data,                    kStay},
    {CST_ORIG_W4_SEC_COMP,     EV_API_DISC_REQ,       act_abort_sec_release,            kStay},

    {CST_TERM_W4_SEC_COMP,     EV_LINK_DOWN,          act_abort_sec_release,            kStay},
    {CST_TERM_W4_SEC_COMP,     EV_SEC_OK,             act_term_sec_ok,                  CST_W4_L2CA_CON_RSP},
    {CST_TERM_W4_SEC_COMP,     EV_SEC_FAILED,         act_term_sec_failed,              kStay},
    {CST_TERM_W4_SEC_COMP,     EV_PEER_DISC_REQ,      act_term_peer_disc_req,           kStay},
    {CST_TERM_W4_SEC_COMP,     EV_PEER_DATA,          act_free_data,                    kStay},
    {CST_TERM_W4_SEC_COMP,     EV_API_DATA_WRITE,     act_free_data,                    kStay},
    {CST_TERM_W4_SEC_COMP,     EV_API_DISC_REQ,       act_release,                      kStay},
    {CST_TERM_W4_SEC_COMP,     EV_TIMEOUT,            act_term_timeout,                 kStay},
    {CST_TERM_W4_SEC_COMP,     EV_SEC_RECHECK,        act_sec_request_term,             kStay},

    {CST_W4_L2CAP_CON_RSP,     EV_LINK_DOWN,          act_w4rsp_link_down,              CST_CLOSED},
    {CST_W4_L2CAP_CON_RSP,     EV_PEER_CONN_RSP,      act_w4rsp_conn_rsp,               CST_CONFIG},
    {CST_W4_L2CAP_CON_RSP,     EV_PEER_CONN_PENDING,  act_w4rsp_conn_pending,           kStay},
    {CST_W4_L2CAP_CON_RSP,     EV_PEER_CONN_REFUSED,  act_w4rsp_conn_refused,           kStay},
    {CST_W4_L2CAP_CON_RSP,     EV_PEER_INFO_RSP,      act_w4rsp_info_rsp,               kStay},
    {CST_W4_L2CAP_CON_RSP,     EV_PEER_DATA,          act_free_data,                    kStay},
    {CST_W4_L2CAP_CON_RSP,     EV_API_DATA_WRITE,     act_free_data,                    kStay},
    {CST_W4_L2CAP_CON_RSP,     EV_PEER_DISC_REQ,      act_disc_rsp_release_ind,         kStay},
    {CST_W4_L2CAP_CON_RSP,     EV_API_DISC_REQ,       act_w4rsp_api_disc_req,           kStay},
    {CST_W4_L2CAP_CON_RSP,     EV_TIMEOUT,            act_release_connect_cfm_timeout,  kStay},

    {CST_W4_L2CA_CON_RSP,      EV_LINK_DOWN,          act_release_disconnect_ind,       kStay},
    {CST_W4_L2CA_CON_RSP,      EV_PEER_INFO_RSP,      act_w4user_info_rsp,              kStay},
    {CST_W4_L2CA_CON_RSP,      EV_API_CONN_RSP,       act_w4user_api_conn_rsp,          kStay},
    {CST_W4_L2CA_CON_RSP,      EV_API_CONN_RSP_NEG,   act_w4user_api_conn_rsp_neg,      kStay},
    {CST_W4_L2CA_CON_RSP,      EV_PEER_DISC_REQ,      act_disc_rsp_release_ind,         kStay},
    {CST_W4_L2CA_CON_RSP,      EV_API_DISC_REQ,       act_send_disc_req_wait,           CST_W4_L2CAP_DISC_RSP},
    {CST_W4_L2CA_CON_RSP,      EV_TIMEOUT,            act_w4user_timeout,               kStay},
    {CST_W4_L2CA_CON_RSP,      EV_PEER_DATA,          act_free_data,                    kStay},
    {CST_W4_L2CA_CON_RSP,      EV_API_DATA_WRITE,     act_free_data,                    kStay},

    {CST_CONFIG,               EV_LINK_DOWN,          act_release_disconnect_ind,       kStay},
    {CST_CONFIG,               EV_PEER_CFG_REQ,       act_config_peer_cfg_req,          kStay},
    {CST_CONFIG,               EV_PEER_CFG_RSP,       act_config_peer_cfg_rsp,          kStay},
    {CST_CONFIG,               EV_PEER_CFG_RSP_NEG,   act_config_peer_cfg_rsp_neg,      kStay},
    {CST_CONFIG,               EV_PEER_DISC_REQ,      act_peer_disc_req_wait_user,      CST_W4_L2CA_DISC_RSP},
    {CST_CONFIG,               EV_PEER_DATA,          act_config_peer_data,             kStay},
    {CST_CONFIG,               EV_API_CFG_REQ,        act_api_cfg_req,                  kStay},
    {CST_CONFIG,               EV_API_CFG_RSP,        act_config_api_cfg_rsp,           kStay},
    {CST_CONFIG,               EV_API_CFG_RSP_NEG,    act_config_api_cfg_rsp_neg,       kStay},
    {CST_CONFIG,               EV_API_DISC_REQ,       act_send_disc_req_wait,           CST_W4_L2CAP_DISC_RSP},
    {CST_CONFIG,               EV_API_DATA_WRITE,     act_config_data_write,            kStay},
    {CST_CONFIG,               EV_TIMEOUT,            act_config_timeout,               kStay},

    {CST_OPEN,                 EV_LINK_DOWN,          act_open_link_down,               kStay},
    {CST_OPEN,                 EV_QOS_VIOLATION,      act_open_qos_violation,           kStay},
    {CST_OPEN,                 EV_PEER_CFG_REQ,       act_open_peer_cfg_req,            kStay},
    {CST_OPEN,                 EV_PEER_DISC_REQ,      act_open_peer_disc_req,           CST_W4_L2CA_DISC_RSP},
    {CST_OPEN,                 EV_PEER_DATA,          act_open_peer_data,               kStay},
    {CST_OPEN,                 EV_API_CFG_REQ,        act_open_api_cfg_req,             CST_CONFIG},
    {CST_OPEN,                 EV_API_DISC_REQ,       act_send_disc_req_wait,           CST_W4_L2CAP_DISC_RSP},
    {CST_OPEN,                 EV_API_DATA_WRITE,     act_open_data_write,              kStay},
    {CST_OPEN,                 EV_TIMEOUT,            act_open_timeout,                 kStay},
    {CST_OPEN,                 EV_ACK_TIMEOUT,        act_open_ack_timeout,             kStay},

    {CST_W4_L2CAP_DISC_RSP,    EV_LINK_DOWN,          act_disc_cfm_timeout,             kStay},
    {CST_W4_L2CAP_DISC_RSP,    EV_TIMEOUT,            act_disc_cfm_timeout,             kStay},
    {CST_W4_L2CAP_DISC_RSP,    EV_PEER_DISC_REQ,      act_disc_crossed,                 kStay},
    {CST_W4_L2CAP_DISC_RSP,    EV_PEER_DISC_RSP,      act_disc_cfm_peer_rsp,            kStay},
    {CST_W4_L2CAP_DISC_RSP,    EV_PEER_DATA,          act_free_data,                    kStay},
    {CST_W4_L2CAP_DISC_RSP,    EV_API_DATA_WRITE,     act_free_data,                    kStay},

    {CST_W4_L2CA_DISC_RSP,     EV_LINK_DOWN,          act_release_disconnect_ind,       kStay},
    {CST_W4_L2CA_DISC_RSP,     EV_API_DISC_REQ,       act_send_disc_rsp_release,        kStay},
    {CST_W4_L2CA_DISC_RSP,     EV_API_DISC_RSP,       act_send_disc_rsp_release,        kStay},
    {CST_W4_L2CA_DISC_RSP,     EV_TIMEOUT,            act_disc_rsp_release_ind,         kStay},
    {CST_W4_L2CA_DISC_RSP,     EV_PEER_DATA,          act_free_data,                    kStay},
    {CST_W4_L2CA_DISC_RSP,     EV_API_DATA_WRITE,     act_free_data,                    kStay},
};

// Indexed by the state's number, so the order of the names has to follow the CST_ values.
constexpr const char *kStateNames[CST_NUM_STATES] = {
    "CLOSED", "ORIG_W4_SEC_COMP", "TERM_W4_SEC_COMP", "W4_L2CAP_CON_RSP", "W4_L2CA_CON_RSP",
    "CONFIG", "OPEN",             "W4_L2CAP_DISC_RSP", "W4_L2CA_DISC_RSP",
};

// The grid's row for each state and event, found when compiling rather
// than by a walk of the grid per event: its index + 1, 0 where the state
// does not take the event. The first row of a state and event holds.
constexpr size_t kCsmRowCount = std::size(kCsmRows);
static_assert(kCsmRowCount < 0xFF, "row indexes are 8-bit");
constexpr auto kCsmIndex = [] {
  std::array<std::array<uint8_t, EV_NUM_EVENTS>, CST_NUM_STATES> index{};
  // Walking from the last row to the first makes the earliest duplicate win: if rows 3 and 7 had
  // the same pair, 8 would be stored first and then overwritten by 4. The test comes before the
  // decrement, so row 0 is included and the unsigned counter ends the loop correctly. A state or
  // event outside the table stops the build.
  for (size_t i = kCsmRowCount; i-- > 0;) index[kCsmRows[i].state][kCsmRows[i].event] = static_cast<uint8_t>(i + 1);
  return index;
}();

const CsmRow *csm_row(uint8_t state, uint16_t event) {
  // Both values come from outside the grid and the event is 16 bits wide, so they are bounded
  // before they index the table.
  if (state >= CST_NUM_STATES || event >= EV_NUM_EVENTS) return nullptr;
  const uint8_t i = kCsmIndex[state][event];
  // Undoes the offset: the first row, CST_CLOSED with EV_LINK_UP, is stored as 1 and read back as
  // kCsmRows[0].
  return i == 0 ? nullptr : &kCsmRows[i - 1];
}

}  // namespace

// Handles one event to its end, looking up the row, setting the next state and running the action.
// Calls nest when an action's callback uses the API, so the inner event finishes before the outer
// action returns. Callers must assume that p_ccb may have been released when this returns.
extern "C" void l2c_csm_execute(tL2C_CCB *p_ccb, uint16_t event, void *p_data) {
  if (p_ccb->chnl_state >= CST_NUM_STATES) {
    L2CAP_TRACE_DEBUG("Unhandled event! event = %d", event);
    return;
  }
  // Actions in CST_CLOSED read the registration, for instance its PSM for the security check, so a
  // channel without one is turned away before the lookup.
  if (p_ccb->chnl_state == CST_CLOSED && p_ccb->p_rcb == nullptr) {
    L2CAP_TRACE_EVENT("L2CAP - LCID: 0x%04x  st: CLOSED  evt: 0x%04x p_rcb == NULL", p_ccb->local_cid, event);
    return;
  }
  if (p_ccb->chnl_state != CST_OPEN)
    L2CAP_TRACE_EVENT("L2CAP - st: %s evt: %d", kStateNames[p_ccb->chnl_state], event);
  const CsmRow *row = csm_row(p_ccb->chnl_state, event);
  if (row == nullptr) return;  // the state does not take the event
  if (row->next != kStay) p_ccb->chnl_state = row->next;
  // Nothing follows the action, since it may have released the channel.
  row->action(p_ccb, p_data);
}

extern "C" bool l2c_csm_takes_data(const tL2C_CCB *p_ccb) {
  return p_ccb->chnl_state == CST_OPEN || (p_ccb->chnl_state == CST_CONFIG && (p_ccb->config_done & OB_CFG_DONE));
}

extern "C" void l2c_link_sec_comp(const BD_ADDR p_bda, tBT_TRANSPORT transport, void *p_ref_data, tBTM_RESULT status) {
  (void)transport;
  // A link that needs no security counts as a pass, which leaves a single success value to test
  // below.
  if (status == BTM_SUCCESS_NO_SECURITY) status = BTM_SUCCESS;
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(p_bda, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP got sec_comp for unknown BD_ADDR");
    return;
  }
  // The channel may be gone since the check started.
  tL2C_CCB *p_ccb = p_lcb->chnl_q.p_first_ccb;
  while (p_ccb != nullptr && p_ccb != p_ref_data) p_ccb = p_ccb->next;
  // p_ref_data is only compared with the queued channels and not dereferenced, so a completion for
  // a released channel ends here without touching its memory.
  if (p_ccb == nullptr) return;

  tL2C_CONN_INFO ci = {};
  memcpy(ci.bd_addr, p_bda, BD_ADDR_LEN);
  ci.status = status;
  // A pass or a failure becomes an event, with ci valid only during the call. The delay status is
  // neither: the state stays as it is and only the 2 second timer is started.
  if (status == BTM_SUCCESS)
    l2c_csm_execute(p_ccb, EV_SEC_OK, &ci);
  else if (status == kSecDelayCheck)
    start_timer(p_ccb, kSecRetryTout);
  else
    l2c_csm_execute(p_ccb, EV_SEC_FAILED, &ci);
}

extern "C" void l2cu_disconnect_chnl(tL2C_CCB *p_ccb) {
  // Channels below the dynamic CID range are not set up by signalling and so cannot be taken down
  // by it: 0x0004 is ignored, while 0x0041 is disconnected. For a dynamic channel the request is
  // sent first, while its link and CIDs are still there, and p_ccb is invalid on return.
  if (p_ccb->local_cid < L2CAP_BASE_APPL_CID) {
    L2CAP_TRACE_WARNING("L2CAP - disconnect_chnl CID: 0x%04x Ignored", p_ccb->local_cid);
    return;
  }
  L2CAP_TRACE_WARNING("L2CAP - disconnect_chnl CID: 0x%04x", p_ccb->local_cid);
  l2cu_send_peer_disc_req(p_ccb);
  release_then_disconnect_ind(p_ccb);
}
