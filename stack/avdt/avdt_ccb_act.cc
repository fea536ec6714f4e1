// The actions of the signalling channel machine, in the order of its
// action table.
#include <string.h>

#include "avdt_int.h"
#include "btm_api.h"
#include "btu.h"

namespace {

// The channel's own callback wins over the one given at registration. Both can be null, so
// avdt_ccb_ll_closed tests the result before calling it.
tAVDT_CTRL_CBACK *conn_cback(const tAVDT_CCB *p_ccb) {
  return p_ccb->p_conn_cback != nullptr ? p_ccb->p_conn_cback : avdt_cb.p_conn_cback;
}

// A stream counts only while its block is allocated and points at this channel, so a p_ccb left
// over in a freed block does not hold off the idle timer.
bool any_stream_on(const tAVDT_CCB *p_ccb) {
  for (const tAVDT_SCB &scb : avdt_cb.scb)
    if (scb.allocated && scb.p_ccb == p_ccb) return true;
  return false;
}

// The local handles stored with the pending command (up to four, 0 ends).
int cmd_handles(const tAVDT_CCB *p_ccb, uint8_t out[AVDT_NUM_SEPS]) {
  int n = 0;
  if (p_ccb->p_curr_cmd != nullptr)
    while (n < AVDT_NUM_SEPS && p_ccb->p_curr_cmd->data[n] != 0) {
      // The handles sit at the very start of data, ahead of the message itself: bytes 1, 2, 0 give
      // out = {1, 2} and n = 2. A full list has no closing 0 and ends by count.
      out[n] = p_ccb->p_curr_cmd->data[n];
      ++n;
    }
  return n;
}

// Handles that name no stream are skipped. Callers pass a list held outside the pending command,
// because handling the event may free that command.
void deliver_to_streams(const uint8_t *hdl, int n, uint8_t event, const tAVDT_MSG &msg) {
  for (int i = 0; i < n; ++i) {
    if (tAVDT_SCB *p_scb = avdt_scb_by_hdl(hdl[i])) {
      tAVDT_SCB_EVT data;
      // Every stream gets a fresh copy, so what one does to its event data does not reach the
      // next.
      data.msg = msg;
      avdt_scb_event(p_scb, event, &data);
    }
  }
}

// Frees what the channel is sending and reassembling and its queued
// responses.
void clear_ccb(tAVDT_CCB *p_ccb) {
  // cmd_q and p_curr_cmd are left to the caller: avdt_ccb_clear_cmds fails both, while
  // avdt_ccb_chk_reconn fails only the pending command and keeps the queue.
  p_ccb->cong = false;
  p_ccb->ret_count = 0;
  if (p_ccb->p_curr_msg != nullptr) GKI_freebuf(p_ccb->p_curr_msg);
  p_ccb->p_curr_msg = nullptr;
  if (p_ccb->p_rx_msg != nullptr) GKI_freebuf(p_ccb->p_rx_msg);
  p_ccb->p_rx_msg = nullptr;
  while (void *p = GKI_dequeue(&p_ccb->rsp_q)) GKI_freebuf(p);
}

void avdt_ccb_cmd_fail(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data);

void fail_cmd(tAVDT_CCB *p_ccb, uint8_t err_code) {
  tAVDT_CCB_EVT data{};
  data.err_code = err_code;
  avdt_ccb_cmd_fail(p_ccb, &data);
}

// The outgoing service is named to BTM before the open request, so it is in place when the
// connection starts.
void avdt_ccb_chan_open(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) {
  BTM_SetOutService(p_ccb->peer_addr, BTM_SEC_SERVICE_AVDTP, 0);
  avdt_ad_open_req(AVDT_CHAN_SIG, p_ccb, nullptr, AVDT_INT);
}

void avdt_ccb_chan_close(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) { avdt_ad_close_req(AVDT_CHAN_SIG, p_ccb, nullptr); }

// The idle timer starts only once no stream uses the channel; avdt_ccb_chk_timer stops it again.
// The timer's param carries the block's address to the expiry.
void avdt_ccb_chk_close(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) {
  if (any_stream_on(p_ccb)) return;
  p_ccb->timer_entry.param = reinterpret_cast<uintptr_t>(p_ccb);
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_IDLE, avdt_cb.rcb.idle_tout);
}

// A peer on ccb k sees the end points with handles 2k + 1 and 2k + 2.
void avdt_ccb_hdl_discover_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  tAVDT_SEP_INFO sep_info[AVDT_NUM_SEPS] = {};
  uint8_t n = 0;
  // Channel 0 gives handles 1 and 2, channel 1 gives 3 and 4.
  const uint8_t first = static_cast<uint8_t>(2 * avdt_ccb_to_idx(p_ccb) + 1);
  for (uint8_t hdl = first; hdl < first + 2; ++hdl) {
    // A handle without a stream leaves no gap: if only 2k + 2 exists, it lands in sep_info[0] and
    // n is 1.
    if (const tAVDT_SCB *p_scb = avdt_scb_by_hdl(hdl)) {
      sep_info[n].in_use = p_scb->in_use;
      sep_info[n].seid = hdl;
      sep_info[n].media_type = p_scb->cs.media_type;
      sep_info[n].tsep = p_scb->cs.tsep;
      ++n;
    }
  }
  // The array lives in this stack frame, so the response event must be handled in full before this
  // method returns. Nothing may keep the pointer.
  p_data->msg.discover_rsp.p_sep_info = sep_info;
  p_data->msg.discover_rsp.num_seps = n;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_DISCOVER_RSP_EVT, p_data);
}

void avdt_ccb_hdl_discover_rsp(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  // Cleared before the callback runs, so the user's code already finds the procedure finished.
  p_ccb->proc_busy = false;
  tAVDT_CTRL ctrl{};
  ctrl.discover_cfm = p_data->msg.discover_rsp;
  // On an error the user gets a count of 0 and so reads no entry of its array.
  if (ctrl.discover_cfm.hdr.err_code != 0) ctrl.discover_cfm.num_seps = 0;
  // The pointer is the one the caller gave with the request, kept in p_proc_data since
  // avdt_ccb_snd_discover_cmd.
  ctrl.discover_cfm.p_sep_info = static_cast<tAVDT_SEP_INFO *>(p_ccb->p_proc_data);
  if (p_ccb->proc_cback != nullptr) p_ccb->proc_cback(0, p_ccb->peer_addr, AVDT_DISCOVER_CFM_EVT, &ctrl);
}

void avdt_ccb_hdl_getcap_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  tAVDT_SCB *p_scb = avdt_scb_by_hdl(p_data->msg.single.seid);
  if (p_scb == nullptr) return;  // the parser checked it
  // This is the stream's own capability record, not a copy. avdt_ccb_snd_getcap_rsp copies it
  // before masking anything.
  p_data->msg.svccap.p_cfg = &p_scb->cs.cfg;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_GETCAP_RSP_EVT, p_data);
}

void avdt_ccb_hdl_getcap_rsp(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  p_ccb->proc_busy = false;
  tAVDT_CTRL ctrl{};
  ctrl.getcap_cfm.hdr = p_data->msg.hdr;
  ctrl.getcap_cfm.p_cfg = static_cast<tAVDT_CFG *>(p_ccb->p_proc_data);
  if (p_ccb->proc_cback != nullptr) p_ccb->proc_cback(0, p_ccb->peer_addr, AVDT_GETCAP_CFM_EVT, &ctrl);
}

// Shared by the peer's START and SUSPEND. The command stands or falls as a whole: if one stream
// fails the check, the peer gets a reject with that id in err_param, and the response event is not
// raised for the others.
void hdl_multi_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data, uint8_t check, uint8_t sig, uint8_t rsp_evt) {
  uint8_t err = 0;
  const uint8_t bad = avdt_scb_verify(p_ccb, check, p_data->msg.multi.seid_list, p_data->msg.multi.num_seps, &err);
  if (bad == 0 && err == 0) {
    avdt_ccb_event(p_ccb, rsp_evt, p_data);
    return;
  }
  p_data->msg.hdr.err_param = bad;
  p_data->msg.hdr.err_code = err;
  avdt_msg_send_rej(p_ccb, sig, &p_data->msg);
}

void avdt_ccb_hdl_start_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  hdl_multi_cmd(p_ccb, p_data, AVDT_VERIFY_START, AVDT_SIG_START, AVDT_CCB_API_START_RSP_EVT);
}

void hdl_multi_rsp(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data, uint8_t rsp_evt, uint8_t rej_evt) {
  uint8_t hdl[AVDT_NUM_SEPS];
  // The streams are found through the pending command, so this must run before avdt_ccb_free_cmd.
  // The copy in hdl lets delivery go on even if an event frees the command.
  const int n = cmd_handles(p_ccb, hdl);
  deliver_to_streams(hdl, n, p_data->msg.hdr.err_code == 0 ? rsp_evt : rej_evt, p_data->msg);
}

void avdt_ccb_hdl_start_rsp(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  hdl_multi_rsp(p_ccb, p_data, AVDT_SCB_MSG_START_RSP_EVT, AVDT_SCB_MSG_START_REJ_EVT);
}

void avdt_ccb_hdl_suspend_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  hdl_multi_cmd(p_ccb, p_data, AVDT_VERIFY_STREAMING, AVDT_SIG_SUSPEND, AVDT_CCB_API_SUSPEND_RSP_EVT);
}

void avdt_ccb_hdl_suspend_rsp(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  hdl_multi_rsp(p_ccb, p_data, AVDT_SCB_MSG_SUSPEND_RSP_EVT, AVDT_SCB_MSG_SUSPEND_REJ_EVT);
}

// The callback and the array are only borrowed. Both must stay valid until
// avdt_ccb_hdl_discover_rsp hands the result back.
void avdt_ccb_snd_discover_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  p_ccb->proc_cback = p_data->discover.p_cback;
  p_ccb->p_proc_data = p_data->discover.p_sep_info;
  p_ccb->proc_param = p_data->discover.num_seps;
  p_ccb->proc_busy = true;
  avdt_msg_send_cmd(p_ccb, nullptr, AVDT_SIG_DISCOVER, nullptr);
}

void avdt_ccb_snd_discover_rsp(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  avdt_msg_send_rsp(p_ccb, AVDT_SIG_DISCOVER, &p_data->msg);
}

void avdt_ccb_snd_getcap_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  p_ccb->proc_cback = p_data->getcap.p_cback;
  p_ccb->p_proc_data = p_data->getcap.p_cfg;
  p_ccb->proc_busy = true;
  tAVDT_MSG msg{};
  msg.single = p_data->getcap.single;
  // The request's own sig_id chooses between GET_CAPABILITIES and GET_ALL_CAPABILITIES; the rest
  // of the procedure is the same.
  avdt_msg_send_cmd(p_ccb, nullptr, p_data->getcap.single.sig_id, &msg);
}

// GET_CAPABILITIES answers without delay reporting, GET_ALL_CAPABILITIES
// with everything.
void avdt_ccb_snd_getcap_rsp(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  // Masking the stream's own record would lose its delay reporting bit for later
  // GET_ALL_CAPABILITIES answers, so the change is made on a copy.
  tAVDT_CFG cfg = *p_data->msg.svccap.p_cfg;
  const uint8_t sig = p_data->msg.hdr.sig_id == AVDT_SIG_GET_ALLCAP ? AVDT_SIG_GET_ALLCAP : AVDT_SIG_GETCAP;
  if (sig == AVDT_SIG_GETCAP) cfg.psc_mask &= ~AVDT_PSC_DELAY_RPT;
  // cfg is a local, so the response must be built before this method returns.
  p_data->msg.svccap.p_cfg = &cfg;
  avdt_msg_send_rsp(p_ccb, sig, &p_data->msg);
}

void snd_multi_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data, uint8_t check, uint8_t sig, uint8_t rej_evt) {
  // Zeroed so that a short list ends in 0, which is where cmd_handles stops: two streams leave
  // their two handles and then a 0.
  uint8_t hdl[AVDT_NUM_SEPS] = {};
  const uint8_t n = p_data->msg.multi.num_seps < AVDT_NUM_SEPS ? p_data->msg.multi.num_seps : AVDT_NUM_SEPS;
  memcpy(hdl, p_data->msg.multi.seid_list, n);
  uint8_t err = 0;
  const uint8_t bad = avdt_scb_verify(p_ccb, check, hdl, n, &err);
  // A command that fails the local check is not sent. Its streams get the same reject event as if
  // the peer had refused.
  if (bad != 0 || err != 0) {
    p_data->msg.hdr.err_param = bad;
    p_data->msg.hdr.err_code = err;
    deliver_to_streams(hdl, n, rej_evt, p_data->msg);
    return;
  }
  // Two numberings part here: the message goes out with the peer's ids, while hdl keeps the local
  // handles for matching the answer to its streams.
  avdt_scb_peer_seid_list(&p_data->msg.multi);
  avdt_msg_send_cmd(p_ccb, hdl, sig, &p_data->msg);
}

void avdt_ccb_snd_start_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  snd_multi_cmd(p_ccb, p_data, AVDT_VERIFY_OPEN, AVDT_SIG_START, AVDT_SCB_MSG_START_REJ_EVT);
}

// The answer is handed to the message layer first, and only then do the streams hear of the start.
// The list must still hold local handles at that point.
void avdt_ccb_snd_start_rsp(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  avdt_msg_send_rsp(p_ccb, AVDT_SIG_START, &p_data->msg);
  deliver_to_streams(p_data->msg.multi.seid_list, p_data->msg.multi.num_seps, AVDT_SCB_MSG_START_CMD_EVT,
                     p_data->msg);
}

void avdt_ccb_snd_suspend_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  snd_multi_cmd(p_ccb, p_data, AVDT_VERIFY_SUSPEND, AVDT_SIG_SUSPEND, AVDT_SCB_MSG_SUSPEND_REJ_EVT);
}

void avdt_ccb_snd_suspend_rsp(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  avdt_msg_send_rsp(p_ccb, AVDT_SIG_SUSPEND, &p_data->msg);
  deliver_to_streams(p_data->msg.multi.seid_list, p_data->msg.multi.num_seps, AVDT_SCB_MSG_SUSPEND_CMD_EVT,
                     p_data->msg);
}

// Empties the channel and fails the pending and every queued command with
// 0x07; the streams on it hear that the channel closed.
void avdt_ccb_clear_cmds(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) {
  clear_ccb(p_ccb);
  btu_stop_timer(&p_ccb->timer_entry);
  do {
    // fail_cmd works on p_curr_cmd alone, so every queued command is moved there in turn. One
    // pending and two queued commands take three passes; with nothing pending the first pass does
    // nothing.
    fail_cmd(p_ccb, AVDT_ERR_CONNECT);
    p_ccb->p_curr_cmd = static_cast<BT_HDR *>(GKI_dequeue(&p_ccb->cmd_q));
  } while (p_ccb->p_curr_cmd != nullptr);
  for (tAVDT_SCB &scb : avdt_cb.scb)
    if (scb.allocated && scb.p_ccb == p_ccb) avdt_scb_event(&scb, AVDT_SCB_CC_CLOSE_EVT, nullptr);
}

// The pending command fails with the event's error: its reject event goes
// to the channel or to its first stream.
void avdt_ccb_cmd_fail(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  BT_HDR *p_cmd = p_ccb->p_curr_cmd;
  if (p_cmd == nullptr) return;
  const uint8_t sig = static_cast<uint8_t>(p_cmd->event);
  tAVDT_MSG msg{};
  msg.hdr.err_code = p_data != nullptr ? p_data->err_code : AVDT_ERR_TIMEOUT;
  msg.hdr.err_param = 0;
  msg.hdr.sig_id = sig;
  // The label is kept in the upper bits: a layer_specific of 0x30 gives label 3.
  msg.hdr.label = static_cast<uint8_t>(p_cmd->layer_specific >> 4);
  msg.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  // The table starts at signal 1, hence sig - 1. An id outside 1 to 13 gives 0, which stands for
  // no event, so the command is then just freed.
  const uint8_t evt = sig >= AVDT_SIG_FIRST && sig <= AVDT_SIG_MAX ? avdt_msg_rej_2_evt[sig - 1] : 0;
  if (evt & AVDT_CCB_MKR) {
    tAVDT_CCB_EVT data;
    data.msg = msg;
    // The marker is stripped to get the event number: an entry of 0x8E would become 14,
    // AVDT_CCB_MSG_DISCOVER_RSP_EVT.
    avdt_ccb_event(p_ccb, evt & ~AVDT_CCB_MKR, &data);
  } else if (evt != 0) {
    if (tAVDT_SCB *p_scb = avdt_scb_by_hdl(p_cmd->data[0])) {
      tAVDT_SCB_EVT data;
      data.msg = msg;
      avdt_scb_event(p_scb, evt, &data);
    }
  }
  // The event may have failed the command already.
  if (p_ccb->p_curr_cmd == p_cmd) {
    GKI_freebuf(p_cmd);
    p_ccb->p_curr_cmd = nullptr;
  }
}

// Clearing the pointer is what lets avdt_ccb_snd_cmd send the next command.
void avdt_ccb_free_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) {
  if (p_ccb->p_curr_cmd != nullptr) GKI_freebuf(p_ccb->p_curr_cmd);
  p_ccb->p_curr_cmd = nullptr;
}

void avdt_ccb_cong_state(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) { p_ccb->cong = p_data->llcong; }

void avdt_ccb_snd_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *);

void avdt_ccb_ret_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  // With AVDT_RET_MAX at 1 the first call takes the count from 0 to 1 and fails the command at
  // once. The reset gives the next command a count of its own.
  if (++p_ccb->ret_count >= AVDT_RET_MAX) {
    p_ccb->ret_count = 0;
    fail_cmd(p_ccb, p_data != nullptr ? p_data->err_code : AVDT_ERR_TIMEOUT);
    // The failed command no longer blocks the channel, so the queue moves on without waiting for
    // another event.
    avdt_ccb_snd_cmd(p_ccb, nullptr);
    return;
  }
  if (!p_ccb->cong && p_ccb->p_curr_msg == nullptr && p_ccb->p_curr_cmd != nullptr) {
    const uint16_t size = GKI_get_buf_size(p_ccb->p_curr_cmd);
    if (auto *p_copy = static_cast<BT_HDR *>(GKI_getpoolbuf(AVDT_CMD_POOL_ID))) {
      memcpy(p_copy, p_ccb->p_curr_cmd, size < GKI_get_buf_size(p_copy) ? size : GKI_get_buf_size(p_copy));
      avdt_msg_send(p_ccb, p_copy);
    }
  }
  p_ccb->timer_entry.param = reinterpret_cast<uintptr_t>(p_ccb);
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_RET, avdt_cb.rcb.ret_tout);
}

// The next queued command goes out; a copy stays as the pending command.
void avdt_ccb_snd_cmd(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) {
  // One command is outstanding at a time. A message still in progress also holds the next one
  // back, so their packets cannot mix.
  if (p_ccb->cong || p_ccb->p_curr_msg != nullptr || p_ccb->p_curr_cmd != nullptr) return;
  auto *p_msg = static_cast<BT_HDR *>(GKI_dequeue(&p_ccb->cmd_q));
  if (p_msg == nullptr) return;
  auto *p_copy = static_cast<BT_HDR *>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
  if (p_copy == nullptr) {
    GKI_freebuf(p_msg);
    return;
  }
  // The copy takes in the head room as well, because the handles lie there: offset 20 and len 3
  // copy the header plus 23 bytes.
  memcpy(p_copy, p_msg, sizeof(BT_HDR) + p_msg->offset + p_msg->len);
  // Set before sending, so whatever the send sets off already finds the command pending.
  p_ccb->p_curr_cmd = p_copy;
  avdt_msg_send(p_ccb, p_msg);
}

// The message in progress, then the queued responses, then the next
// command.
void avdt_ccb_snd_msg(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) {
  if (p_ccb->cong) return;
  // A null message means carry on with p_curr_msg.
  if (p_ccb->p_curr_msg != nullptr) avdt_msg_send(p_ccb, nullptr);
  // Both conditions are tested again after every send, since a send can leave the channel
  // congested or a message unfinished.
  while (!p_ccb->cong && p_ccb->p_curr_msg == nullptr) {
    auto *p_msg = static_cast<BT_HDR *>(GKI_dequeue(&p_ccb->rsp_q));
    if (p_msg == nullptr) break;
    avdt_msg_send(p_ccb, p_msg);
  }
  avdt_ccb_snd_cmd(p_ccb, nullptr);
}

void avdt_ccb_set_reconn(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) { p_ccb->reconn = true; }
void avdt_ccb_clr_reconn(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) { p_ccb->reconn = false; }

void avdt_ccb_ll_closed(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data);

// With reconn set, the closed channel is opened again in the same block and the queued commands
// are kept; only the pending one fails. Otherwise the close is final and takes the whole block
// down.
void avdt_ccb_chk_reconn(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) {
  if (p_ccb->reconn) {
    p_ccb->reconn = false;
    clear_ccb(p_ccb);
    fail_cmd(p_ccb, AVDT_ERR_CONNECT);
    avdt_ccb_event(p_ccb, AVDT_CCB_UL_OPEN_EVT, nullptr);
    return;
  }
  tAVDT_CCB_EVT data{};
  data.err_code = AVDT_ERR_CONNECT;
  avdt_ccb_ll_closed(p_ccb, &data);
}

void avdt_ccb_chk_timer(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) {
  // One timer serves several purposes, so its type is tested first. Stopping it blindly would also
  // end the wait for a pending command.
  if (p_ccb->timer_entry.event == BTU_TTYPE_AVDT_CCB_IDLE) btu_stop_timer(&p_ccb->timer_entry);
}

void avdt_ccb_set_conn(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  p_ccb->p_conn_cback = p_data->connect.p_cback;
  BTM_SetSecurityLevel(true, "", BTM_SEC_SERVICE_AVDTP, p_data->connect.sec_mask, AVDT_PSM, BTM_SEC_PROTO_AVDT, 0);
}

void avdt_ccb_set_disconn(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  // Without a new callback the one from the connect request stays and hears the disconnect.
  if (p_data != nullptr && p_data->disconnect.p_cback != nullptr) p_ccb->p_conn_cback = p_data->disconnect.p_cback;
}

void avdt_ccb_do_disconn(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  // Commands and streams are told first, while the block is still whole; the close request comes
  // last.
  avdt_ccb_clear_cmds(p_ccb, p_data);
  avdt_ad_close_req(AVDT_CHAN_SIG, p_ccb, nullptr);
}

// The channel is gone: the block is freed and its user told, with the
// event's error or 6 when it carries none.
void avdt_ccb_ll_closed(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  avdt_ccb_clear_cmds(p_ccb, nullptr);
  // The callback and the address are read before the block is freed, and the user is called after
  // that, so the callback needs nothing from the block.
  tAVDT_CTRL_CBACK *p_cback = conn_cback(p_ccb);
  BD_ADDR bd_addr;
  memcpy(bd_addr, p_ccb->peer_addr, BD_ADDR_LEN);
  avdt_ccb_dealloc(p_ccb, nullptr);
  tAVDT_CTRL ctrl{};
  ctrl.hdr.err_code = p_data != nullptr ? p_data->err_code : 6;
  if (p_cback != nullptr) p_cback(0, bd_addr, AVDT_DISCONNECT_IND_EVT, &ctrl);
}

void avdt_ccb_ll_opened(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data) {
  p_ccb->ll_opened = true;
  // The fallback is stored in the block, so a later disconnect goes to the same callback.
  if (p_ccb->p_conn_cback == nullptr) p_ccb->p_conn_cback = avdt_cb.p_conn_cback;
  tAVDT_CTRL ctrl{};
  ctrl.hdr.err_code = 0;
  ctrl.hdr.err_param = p_data != nullptr ? p_data->msg.hdr.err_param : 0;
  if (p_ccb->p_conn_cback != nullptr) p_ccb->p_conn_cback(0, p_ccb->peer_addr, AVDT_CONNECT_IND_EVT, &ctrl);
}

}  // namespace

// Actions are picked by position, starting at 0 and ending with avdt_ccb_dealloc at 35. Moving an
// entry changes what the other positions run.
const tAVDT_CCB_ACTION avdt_ccb_action[] = {
    avdt_ccb_chan_open,        avdt_ccb_chan_close,       avdt_ccb_chk_close,        avdt_ccb_hdl_discover_cmd,
    avdt_ccb_hdl_discover_rsp, avdt_ccb_hdl_getcap_cmd,   avdt_ccb_hdl_getcap_rsp,   avdt_ccb_hdl_start_cmd,
    avdt_ccb_hdl_start_rsp,    avdt_ccb_hdl_suspend_cmd,  avdt_ccb_hdl_suspend_rsp,  avdt_ccb_snd_discover_cmd,
    avdt_ccb_snd_discover_rsp, avdt_ccb_snd_getcap_cmd,   avdt_ccb_snd_getcap_rsp,   avdt_ccb_snd_start_cmd,
    avdt_ccb_snd_start_rsp,    avdt_ccb_snd_suspend_cmd,  avdt_ccb_snd_suspend_rsp,  avdt_ccb_clear_cmds,
    avdt_ccb_cmd_fail,         avdt_ccb_free_cmd,         avdt_ccb_cong_state,       avdt_ccb_ret_cmd,
    avdt_ccb_snd_cmd,          avdt_ccb_snd_msg,          avdt_ccb_set_reconn,       avdt_ccb_clr_reconn,
    avdt_ccb_chk_reconn,       avdt_ccb_chk_timer,        avdt_ccb_set_conn,         avdt_ccb_set_disconn,
    avdt_ccb_do_disconn,       avdt_ccb_ll_closed,        avdt_ccb_ll_opened,        avdt_ccb_dealloc,
};
// This catches an added or dropped entry, but not two that changed places.
static_assert(sizeof(avdt_ccb_action) / sizeof(avdt_ccb_action[0]) == 36, "36 actions");
