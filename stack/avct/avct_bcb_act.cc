// The actions of browse blocks: the browsing channel of a control link, in
// enhanced retransmission mode, with single packets only; a message sent
// before the channel exists opens it and waits for it.
#include <string.h>

#include "avct_int.h"
#include "btm_api.h"

namespace {

// Carries out what the browse state machine decides: opening and closing the channel, moving
// messages, and telling connections about changes. Each action receives the browse block and an
// event whose valid fields depend on the event. Connections share a block by pointing to it, so
// many actions walk avct_cb.ccb to find its users. A message sent too early is kept in p_tx_msg by
// avct_bcb_discard_msg, which asks for the channel; avct_bcb_open_ind then sends it. Message
// buffers are owned by the action that receives them until passed on or freed.
uint8_t *pkt_data(BT_HDR *p_buf) { return p_buf->data + p_buf->offset; }

void notify(tAVCT_CCB *p_ccb, uint8_t event, uint16_t result, const BD_ADDR peer) {
  if (p_ccb->cc.p_ctrl_cback != nullptr) p_ccb->cc.p_ctrl_cback(avct_ccb_to_idx(p_ccb), event, result, peer);
}

// The event goes out before a connection released meanwhile is cleared.
void unbind_and_notify(tAVCT_CCB *p_ccb, uint8_t event, uint16_t result, const BD_ADDR peer) {
  // Callback and handle are read first, so that the event needs nothing from p_ccb once it is
  // unbound.
  tAVCT_CTRL_CBACK *p_cback = p_ccb->cc.p_ctrl_cback;
  const uint8_t handle = avct_ccb_to_idx(p_ccb);
  avct_bcb_unbind_ccb(p_ccb);
  if (p_cback != nullptr) p_cback(handle, event, result, peer);
}

bool bound(const tAVCT_CCB &ccb, const tAVCT_BCB *p_bcb) { return ccb.allocated != 0 && ccb.p_bcb == p_bcb; }

// A saved message keeps its label and C/R in its layer_specific field.
uint16_t saved_tag(uint8_t label, uint8_t cr) { return static_cast<uint16_t>((label << 8) | cr); }

void avct_bcb_chnl_open(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *) {
  const tAVCT_LCB *p_lcb = avct_lcb_by_bcb(p_bcb);
  BTM_SetOutService(p_lcb->peer_addr, BTM_SEC_SERVICE_AVCTP_BROWSE, 0);
  p_bcb->ch_state = AVCT_CH_CONN;
  p_bcb->ch_lcid = L2CA_ErtmConnectReq(AVCT_BR_PSM, p_lcb->peer_addr, &avct_l2c_br_ertm_info);
  // L2CAP returns channel 0 when it cannot start the connection. No callback will follow, so the
  // failure is fed back as a close event for the state machine to clean up.
  if (p_bcb->ch_lcid == 0) {
    tAVCT_LCB_EVT data{};
    data.result = AVCT_RESULT_FAIL;
    avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &data);
  }
}

void avct_bcb_chnl_disc(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *) { L2CA_DisconnectReq(p_bcb->ch_lcid); }

void avct_bcb_send_msg(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *p_data) {
  BT_HDR *p_buf = p_data->ul_msg.p_buf;
  // The three header bytes must fit both within the peer's MTU and in the free space before the
  // data, since they are written in front of it without copying.
  if (p_buf->len + AVCT_HDR_LEN_SINGLE > p_bcb->peer_mtu || p_buf->offset < AVCT_HDR_LEN_SINGLE) {
    AVCT_TRACE_ERROR("avct_bcb_send_msg msg len (%d) exceeds peer mtu(%d-%d)!!", p_buf->len, p_bcb->peer_mtu,
                     AVCT_HDR_LEN_SINGLE);
    GKI_freebuf(p_buf);
    return;
  }
  const uint16_t pid = p_data->ul_msg.p_ccb->cc.pid;
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - AVCT_HDR_LEN_SINGLE);
  p_buf->len = static_cast<uint16_t>(p_buf->len + AVCT_HDR_LEN_SINGLE);
  uint8_t *p = pkt_data(p_buf);
  // Label in the upper four bits, then packet type, then C/R: label 5 with C/R 2 in a single
  // packet gives 0x52. The PID follows, high byte first.
  p[0] = static_cast<uint8_t>((p_data->ul_msg.label << 4) | (AVCT_PKT_TYPE_SINGLE << 2) | p_data->ul_msg.cr);
  p[1] = static_cast<uint8_t>(pid >> 8);
  p[2] = static_cast<uint8_t>(pid);
  p_buf->layer_specific = AVCT_DATA_BROWSE;
  L2CA_DataWrite(p_bcb->ch_lcid, p_buf);
}

// Tells the users of the block that the channel is open, then sends the saved message.
void avct_bcb_open_ind(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *) {
  tAVCT_LCB *p_lcb = avct_lcb_by_bcb(p_bcb);
  tAVCT_CCB *p_first = nullptr;
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (ccb.allocated == 0) continue;
    // A connection already attached gets a confirmation; an acceptor on the same link with no
    // block is attached now and gets an indication.
    if (ccb.p_bcb == p_bcb) {
      notify(&ccb, AVCT_BROWSE_CONN_CFM_EVT, 0, p_lcb->peer_addr);
    } else if (ccb.p_bcb == nullptr && ccb.cc.role == AVCT_ACP && ccb.p_lcb == p_lcb) {
      ccb.p_bcb = p_bcb;
      notify(&ccb, AVCT_BROWSE_CONN_IND_EVT, 0, p_lcb->peer_addr);
    } else {
      continue;
    }
    if (p_first == nullptr) p_first = &ccb;
  }
  // Nobody wants the channel, so it is closed again.
  if (p_first == nullptr) {
    tAVCT_LCB_EVT data{};
    avct_bcb_event(p_bcb, AVCT_LCB_INT_CLOSE_EVT, &data);
  }
  BT_HDR *p_saved = p_bcb->p_tx_msg;
  if (p_saved == nullptr) return;
  // Detached before use, so that a later dealloc cannot free a buffer already handed on.
  p_bcb->p_tx_msg = nullptr;
  // The close event above or a callback may have moved the block out of the open state; the
  // message is then dropped.
  if (p_first == nullptr || p_bcb->state != AVCT_LCB_OPEN_ST) {
    GKI_freebuf(p_saved);
    return;
  }
  tAVCT_LCB_EVT data{};
  // Undoes saved_tag: 0x0302 gives label 3 and C/R 2.
  data.ul_msg = {p_saved, p_first, static_cast<uint8_t>(p_saved->layer_specific >> 8),
                 static_cast<uint8_t>(p_saved->layer_specific & 0xFF)};
  p_saved->layer_specific = AVCT_DATA_BROWSE;
  avct_bcb_event(p_bcb, AVCT_LCB_UL_MSG_EVT, &data);
}

void avct_bcb_open_fail(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *) {
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (bound(ccb, p_bcb)) unbind_and_notify(&ccb, AVCT_BROWSE_CONN_CFM_EVT, AVCT_RESULT_FAIL, nullptr);
  }
}

void avct_bcb_close_ind(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *) {
  const tAVCT_LCB *p_lcb = avct_lcb_by_bcb(p_bcb);
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (!bound(ccb, p_bcb)) continue;
    // The role decides the event here: an acceptor gets an indication, an initiator a
    // confirmation.
    const uint8_t event = ccb.cc.role == AVCT_ACP ? AVCT_BROWSE_DISCONN_IND_EVT : AVCT_BROWSE_DISCONN_CFM_EVT;
    unbind_and_notify(&ccb, event, 0, p_lcb->peer_addr);
  }
}

void avct_bcb_close_cfm(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *p_data) {
  // Read before it is cleared: nonzero means that avct_bcb_chk_disc started the close, so users
  // get a confirmation instead of an indication.
  const bool owner = p_bcb->ch_close != 0;
  p_bcb->ch_close = 0;
  p_bcb->allocated = 0;
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (!bound(ccb, p_bcb)) continue;
    unbind_and_notify(&ccb, owner ? AVCT_BROWSE_DISCONN_CFM_EVT : AVCT_BROWSE_DISCONN_IND_EVT, p_data->result,
                      nullptr);
  }
}

// Joins a connection to the block and confirms at once, without any channel request.
void avct_bcb_bind_conn(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *p_data) {
  p_data->p_ccb->p_bcb = p_bcb;
  notify(p_data->p_ccb, AVCT_BROWSE_CONN_CFM_EVT, 0, avct_lcb_by_bcb(p_bcb)->peer_addr);
}

void avct_bcb_bind_fail(tAVCT_BCB *, tAVCT_LCB_EVT *p_data) {
  unbind_and_notify(p_data->p_ccb, AVCT_BROWSE_CONN_CFM_EVT, AVCT_RESULT_FAIL, nullptr);
}

void avct_bcb_unbind_disc(tAVCT_BCB *, tAVCT_LCB_EVT *p_data) {
  unbind_and_notify(p_data->p_ccb, AVCT_BROWSE_DISCONN_CFM_EVT, 0, nullptr);
}

// Only the last user closes the channel; while others remain, the connection is just unbound.
void avct_bcb_chk_disc(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *p_data) {
  AVCT_TRACE_WARNING("avct_bcb_chk_disc");
  tAVCT_CCB *p_ccb = p_data->p_ccb;
  if (!avct_bcb_last_ccb(p_bcb, p_ccb)) {
    AVCT_TRACE_WARNING("b unbind_disc");
    avct_bcb_unbind_disc(p_bcb, p_data);
    return;
  }
  AVCT_TRACE_WARNING("b closing");
  // Stored as index plus one, so that connection 0 gives 1 and stays distinct from 0, no local
  // close.
  p_bcb->ch_close = static_cast<uint8_t>(avct_ccb_to_idx(p_ccb) + 1);
  tAVCT_LCB_EVT data{};
  avct_bcb_event(p_bcb, AVCT_LCB_INT_CLOSE_EVT, &data);
}

// Keeps the message rather than dropping it, and asks for the channel. There is room for one: a
// newer message replaces and frees the older.
void avct_bcb_discard_msg(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *p_data) {
  AVCT_TRACE_WARNING("save msg in control block");
  if (p_bcb->p_tx_msg != nullptr) {
    GKI_freebuf(p_bcb->p_tx_msg);
    p_bcb->p_tx_msg = nullptr;
  }
  tAVCT_CCB *p_ccb = p_data->ul_msg.p_ccb;
  tAVCT_LCB *p_lcb = p_ccb->p_lcb;
  if (p_lcb == nullptr || p_lcb->allocated == 0) {
    GKI_freebuf(p_data->ul_msg.p_buf);
    return;
  }
  BT_HDR *p_buf = p_data->ul_msg.p_buf;
  // The buffer is all that is kept, so label and C/R travel in it: label 3 with C/R 2 becomes
  // 0x0302.
  p_buf->layer_specific = saved_tag(p_data->ul_msg.label, p_data->ul_msg.cr);
  p_bcb->p_tx_msg = p_buf;
  p_bcb->allocated = p_lcb->allocated;
  tAVCT_LCB_EVT data{};
  data.p_ccb = p_ccb;
  // Raised last, since the event may open the channel and the actions it runs expect the message
  // and link number in place.
  avct_bcb_event(p_bcb, AVCT_LCB_UL_BIND_EVT, &data);
}

void avct_bcb_msg_ind(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *p_data) {
  BT_HDR *p_buf = p_data->p_buf;
  p_buf->layer_specific = AVCT_DATA_BROWSE;
  const uint8_t *p = pkt_data(p_buf);
  // An empty packet has no header byte to read; it is given type 0 and then fails the length check
  // below.
  const uint8_t pkt_type = p_buf->len > 0 ? (p[0] >> 2) & 3 : 0;
  if (pkt_type != AVCT_PKT_TYPE_SINGLE) {
    AVCT_TRACE_WARNING("Pkt type=%d - fragmentation not allowed. drop it", pkt_type);
    GKI_freebuf(p_buf);
    return;
  }
  if (p_buf->len < AVCT_HDR_LEN_SINGLE) {
    AVCT_TRACE_WARNING("Bad length during reassembly");
    GKI_freebuf(p_buf);
    return;
  }
  const uint8_t label = p[0] >> 4;
  const uint8_t cr_ipid = p[0] & 3;
  // The low bit marks an invalid PID and makes sense only in a response, so it is refused when the
  // response bit is clear.
  if (cr_ipid == 1) {
    AVCT_TRACE_WARNING("Invalid cr_ipid");
    GKI_freebuf(p_buf);
    return;
  }
  const uint16_t pid = static_cast<uint16_t>((p[1] << 8) | p[2]);
  tAVCT_LCB *p_lcb = avct_lcb_by_bcb(p_bcb);
  tAVCT_CCB *p_ccb = avct_lcb_has_pid(p_lcb, pid);
  if (p_ccb != nullptr) {
    p_buf->offset = static_cast<uint16_t>(p_buf->offset + AVCT_HDR_LEN_SINGLE);
    p_buf->len = static_cast<uint16_t>(p_buf->len - AVCT_HDR_LEN_SINGLE);
    // The buffer now belongs to the callback, with the header already stripped.
    p_ccb->cc.p_msg_cback(avct_ccb_to_idx(p_ccb), label, cr_ipid, p_buf);
    return;
  }
  AVCT_TRACE_WARNING("No ccb for PID=%x", pid);
  GKI_freebuf(p_buf);
  // Only commands are answered; rejecting a response could make both sides reject each other
  // without end.
  if ((cr_ipid & AVCT_RSP) != 0) return;
  BT_HDR *p_ans = static_cast<BT_HDR *>(GKI_getpoolbuf(AVCT_CMD_POOL_ID));
  if (p_ans == nullptr) return;
  // Leaves space in front for the headers of the lower layers.
  p_ans->offset = AVCT_BROWSE_OFFSET;
  p_ans->len = AVCT_HDR_LEN_SINGLE;
  p_ans->event = 0;
  p_ans->layer_specific = AVCT_DATA_BROWSE;
  uint8_t *q = pkt_data(p_ans);
  // The command's label is echoed so that the peer can match the rejection to its request.
  q[0] = static_cast<uint8_t>((label << 4) | AVCT_REJ);
  q[1] = static_cast<uint8_t>(pid >> 8);
  q[2] = static_cast<uint8_t>(pid);
  L2CA_DataWrite(p_bcb->ch_lcid, p_ans);
}

void avct_bcb_cong_ind(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *p_data) {
  const uint8_t event = p_data->cong ? AVCT_BROWSE_CONG_IND_EVT : AVCT_BROWSE_UNCONG_IND_EVT;
  const tAVCT_LCB *p_lcb = avct_lcb_by_bcb(p_bcb);
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (bound(ccb, p_bcb)) notify(&ccb, event, 0, p_lcb->peer_addr);
  }
}

// Unbinds the users before the block is reset, so none keeps pointing to it, and frees an unsent
// message, which would otherwise leak.
void avct_bcb_dealloc(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *) {
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (bound(ccb, p_bcb)) {
      AVCT_TRACE_DEBUG("avct_bcb_dealloc used by ccb: %d", avct_ccb_to_idx(&ccb));
      avct_bcb_unbind_ccb(&ccb);
    }
  }
  if (p_bcb->p_tx_msg != nullptr) GKI_freebuf(p_bcb->p_tx_msg);
  *p_bcb = tAVCT_BCB{};
}

// Disposes of incoming data that is not to be delivered; the event and its buffer may both be
// absent.
void avct_bcb_free_msg_ind(tAVCT_BCB *, tAVCT_LCB_EVT *p_data) {
  if (p_data != nullptr && p_data->p_buf != nullptr) GKI_freebuf(p_data->p_buf);
}

}  // namespace

// Indexed by action code, so the order must follow the numbering of the AVCT_LCB actions; swapping
// two entries would run the wrong action without a compile error.
const tAVCT_BCB_ACTION avct_bcb_action[AVCT_LCB_NUM_ACTIONS] = {
    avct_bcb_chnl_open, avct_bcb_chnl_disc, avct_bcb_send_msg,   avct_bcb_open_ind,  avct_bcb_open_fail,
    avct_bcb_close_ind, avct_bcb_close_cfm, avct_bcb_msg_ind,    avct_bcb_cong_ind,  avct_bcb_bind_conn,
    avct_bcb_bind_fail, avct_bcb_unbind_disc, avct_bcb_chk_disc, avct_bcb_discard_msg, avct_bcb_dealloc,
    avct_bcb_free_msg_ind,
};
