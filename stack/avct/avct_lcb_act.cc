// The actions of control links: opening and closing the channel, telling
// the connections, fragmenting what they send and reassembling what the
// peer sends.
#include <string.h>

#include "avct_int.h"
#include "btm_api.h"

namespace {

// Carries out what the state machine decides for a control link. Opening and closing actions go
// through the connections bound to the link and report to their callbacks, and raise a further
// event when the link itself has to change state. User messages go down through avct_lcb_send_msg,
// which cuts them to the peer's MTU, and send_pkt, which queues them during congestion. Packets
// from the peer pass through reassemble, and avct_lcb_msg_ind then routes the whole message by its
// PID. A buffer handed in is passed on, kept in the link block or freed here.
constexpr uint8_t kPktTypeLen[] = {AVCT_HDR_LEN_SINGLE, AVCT_HDR_LEN_START, AVCT_HDR_LEN_CONT, AVCT_HDR_LEN_END};

uint8_t *pkt_data(BT_HDR *p_buf) { return p_buf->data + p_buf->offset; }

void notify(tAVCT_CCB *p_ccb, uint8_t event, uint16_t result, const BD_ADDR peer) {
  if (p_ccb->cc.p_ctrl_cback != nullptr) p_ccb->cc.p_ctrl_cback(avct_ccb_to_idx(p_ccb), event, result, peer);
}

bool bound(const tAVCT_CCB &ccb, const tAVCT_LCB *p_lcb) {
  return (ccb.allocated & AVCT_ALOC_LCB) != 0 && ccb.p_lcb == p_lcb;
}

// One packet to L2CAP, or to the transmit queue while the channel is
// congested.
void send_pkt(tAVCT_LCB *p_lcb, BT_HDR *p_pkt) {
  // While the link is congested new packets line up behind the waiting ones, which keeps fragments
  // in order; avct_lcb_cong_ind drains the queue.
  if (p_lcb->cong) {
    GKI_enqueue(&p_lcb->tx_q, p_pkt);
    return;
  }
  // A congested result still means this packet was taken, so it is not queued; only the ones after
  // it wait.
  if (L2CA_DataWrite(p_lcb->ch_lcid, p_pkt) == L2CAP_DW_CONGESTED) p_lcb->cong = true;
}

void avct_lcb_chnl_open(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *) {
  BTM_SetOutService(p_lcb->peer_addr, BTM_SEC_SERVICE_AVCTP, 0);
  p_lcb->ch_state = AVCT_CH_CONN;
  p_lcb->ch_lcid = L2CA_ConnectReq(AVCT_PSM, p_lcb->peer_addr);
  // Without a channel id no callback will follow, so the close event is raised here. The state is
  // already opening, so the event reports the failure and frees the block.
  if (p_lcb->ch_lcid == 0) {
    tAVCT_LCB_EVT data{};
    data.result = AVCT_RESULT_FAIL;
    avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &data);
  }
}

void avct_lcb_chnl_disc(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *) { L2CA_DisconnectReq(p_lcb->ch_lcid); }

// Confirms the connections that were waiting for this link and offers it to acceptors without one.
// An acceptor joins only if its PID is not yet on the link, because avct_lcb_msg_ind finds the
// receiver by PID: of two acceptors with the same PID the first in the table gets this link and
// the second goes on waiting. A link that nobody takes is closed again.
void avct_lcb_open_ind(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *) {
  bool bind = false;
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if ((ccb.allocated & AVCT_ALOC_LCB) == 0) continue;
    if (ccb.p_lcb == p_lcb) {
      bind = true;
      L2CA_SetTxPriority(p_lcb->ch_lcid, L2CAP_CHNL_PRIORITY_HIGH);
      notify(&ccb, AVCT_CONNECT_CFM_EVT, 0, p_lcb->peer_addr);
    } else if (ccb.p_lcb == nullptr && ccb.cc.role == AVCT_ACP && avct_lcb_has_pid(p_lcb, ccb.cc.pid) == nullptr) {
      bind = true;
      ccb.p_lcb = p_lcb;
      L2CA_SetTxPriority(p_lcb->ch_lcid, L2CAP_CHNL_PRIORITY_HIGH);
      notify(&ccb, AVCT_CONNECT_IND_EVT, 0, p_lcb->peer_addr);
    }
  }
  if (!bind) {
    tAVCT_LCB_EVT data{};
    avct_lcb_event(p_lcb, AVCT_LCB_INT_CLOSE_EVT, &data);
  }
}

// Acceptors and initiators alike are released here, so the deallocation that follows finds no
// connection on the link.
void avct_lcb_open_fail(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data) {
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (bound(ccb, p_lcb)) avct_ccb_dealloc(&ccb, AVCT_CONNECT_CFM_EVT, p_data->result, p_lcb->peer_addr);
  }
}

// The channel closed: acceptors stay to accept again (their browsing
// closes), initiators go; with
// `cfm`, the connection that asked for the close is confirmed and goes.
void close_conns(tAVCT_LCB *p_lcb, uint16_t result, bool cfm) {
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (!bound(ccb, p_lcb)) continue;
    // Tested before the role, so an acceptor that asked for the close is released instead of being
    // kept waiting.
    if (cfm && ccb.ch_close) {
      ccb.ch_close = 0;
      avct_ccb_dealloc(&ccb, AVCT_DISCONNECT_CFM_EVT, result, p_lcb->peer_addr);
    } else if (ccb.cc.role == AVCT_INT) {
      avct_ccb_dealloc(&ccb, AVCT_DISCONNECT_IND_EVT, result, p_lcb->peer_addr);
    } else {
      // Its browsing goes with the control channel, so that the next peer
      // on this link block finds the browse block free.
      if (ccb.p_bcb != nullptr) {
        tAVCT_LCB_EVT data{};
        data.p_ccb = &ccb;
        avct_bcb_event(ccb.p_bcb, AVCT_LCB_UL_UNBIND_EVT, &data);
      }
      // Still allocated but without a link, the acceptor can be taken up by avct_lcb_open_ind when
      // the next link opens, and it no longer holds back avct_lcb_dealloc.
      ccb.p_lcb = nullptr;
      notify(&ccb, AVCT_DISCONNECT_IND_EVT, result, p_lcb->peer_addr);
    }
  }
}

void avct_lcb_close_ind(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data) { close_conns(p_lcb, p_data->result, false); }

void avct_lcb_close_cfm(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data) { close_conns(p_lcb, p_data->result, true); }

// The channel is already up, so the connection is confirmed at once and no connect request is
// made.
void avct_lcb_bind_conn(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data) {
  p_data->p_ccb->p_lcb = p_lcb;
  notify(p_data->p_ccb, AVCT_CONNECT_CFM_EVT, 0, p_lcb->peer_addr);
}

void avct_lcb_bind_fail(tAVCT_LCB *, tAVCT_LCB_EVT *p_data) {
  avct_ccb_dealloc(p_data->p_ccb, AVCT_CONNECT_CFM_EVT, AVCT_RESULT_FAIL, nullptr);
}

void avct_lcb_unbind_disc(tAVCT_LCB *, tAVCT_LCB_EVT *p_data) {
  avct_ccb_dealloc(p_data->p_ccb, AVCT_DISCONNECT_CFM_EVT, 0, nullptr);
}

// Releases one connection from an open link, its browsing first. If others remain it is confirmed
// and freed at once. The last one takes the channel down with it and is confirmed only when L2CAP
// reports the close.
void avct_lcb_chk_disc(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data) {
  AVCT_TRACE_WARNING("avct_lcb_chk_disc");
  tAVCT_CCB *p_ccb = p_data->p_ccb;
  if (p_ccb->p_bcb != nullptr) {
    tAVCT_LCB_EVT data{};
    data.p_ccb = p_ccb;
    avct_bcb_event(p_ccb->p_bcb, AVCT_LCB_UL_UNBIND_EVT, &data);
  }
  if (avct_lcb_last_ccb(p_lcb, p_ccb)) {
    AVCT_TRACE_WARNING("closing");
    // avct_lcb_close_cfm looks for this mark to tell the connection that asked from the others.
    p_ccb->ch_close = 1;
    tAVCT_LCB_EVT data{};
    avct_lcb_event(p_lcb, AVCT_LCB_INT_CLOSE_EVT, &data);
  } else {
    AVCT_TRACE_WARNING("dealloc ccb");
    avct_ccb_dealloc(p_ccb, AVCT_DISCONNECT_CFM_EVT, 0, p_lcb->peer_addr);
  }
}

void avct_lcb_discard_msg(tAVCT_LCB *, tAVCT_LCB_EVT *p_data) {
  AVCT_TRACE_WARNING("Dropping msg");
  GKI_freebuf(p_data->ul_msg.p_buf);
}

void avct_lcb_free_msg_ind(tAVCT_LCB *, tAVCT_LCB_EVT *p_data) {
  if (p_data != nullptr && p_data->p_buf != nullptr) GKI_freebuf(p_data->p_buf);
}

void avct_lcb_cong_ind(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data) {
  p_lcb->cong = p_data->cong;
  const uint8_t event = p_lcb->cong ? AVCT_CONG_IND_EVT : AVCT_UNCONG_IND_EVT;
  if (!p_lcb->cong) {
    // Waiting packets go out in order until the queue is empty or a write congests the channel
    // again; the rest then stay queued.
    while (!p_lcb->cong) {
      auto *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&p_lcb->tx_q));
      if (p_buf == nullptr) break;
      if (L2CA_DataWrite(p_lcb->ch_lcid, p_buf) == L2CAP_DW_CONGESTED) p_lcb->cong = true;
    }
  }
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (bound(ccb, p_lcb)) notify(&ccb, event, 0, p_lcb->peer_addr);
  }
}

// Sends one user message in packets no longer than the peer's MTU. The user's buffer belongs to
// this method: it is freed on failure, else it goes out itself as the last or only packet. Its
// offset must leave room for the header, which is written in front of the data.
void avct_lcb_send_msg(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data) {
  BT_HDR *p_buf = p_data->ul_msg.p_buf;
  const uint16_t pid = p_data->ul_msg.p_ccb->cc.pid;
  const uint16_t m = p_lcb->peer_mtu;
  const uint16_t len = p_buf->len;
  uint8_t pkt_type = AVCT_PKT_TYPE_SINGLE;
  uint8_t nosp = 0;
  if (len + AVCT_HDR_LEN_SINGLE > m) {
    // A start packet must carry at least one byte of the message.
    if (m <= AVCT_HDR_LEN_START) {
      AVCT_TRACE_ERROR("avct_lcb_send_msg peer mtu %d too small", m);
      GKI_freebuf(p_buf);
      return;
    }
    pkt_type = AVCT_PKT_TYPE_START;
    // What the start packet cannot carry goes out in parts of m - 1 bytes, rounded up. With m =
    // 100 and len = 300 the start takes 96, rest is 204, and nosp is 2 + 1 + 1 = 4, for parts of
    // 96, 99, 99 and 6 bytes.
    const uint32_t rest = len + AVCT_HDR_LEN_START - m;
    nosp = static_cast<uint8_t>(rest / (m - 1) + 1 + (rest % (m - 1) != 0 ? 1 : 0));
  }
  while (p_buf != nullptr) {
    const uint16_t hdr_len = kPktTypeLen[pkt_type];
    BT_HDR *p_pkt;
    if (p_buf->len > m - hdr_len) {
      p_pkt = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(m + 21)));
      if (p_pkt == nullptr) {
        AVCT_TRACE_ERROR("avct_lcb_send_msg cannot alloc buffer!!");
        GKI_freebuf(p_buf);
        return;
      }
      // The header's length is added here because the shared code below moves the offset back by
      // it.
      p_pkt->offset = static_cast<uint16_t>(hdr_len + L2CAP_MIN_OFFSET);
      p_pkt->len = static_cast<uint16_t>(m - hdr_len);
      p_pkt->event = p_buf->event;
      p_pkt->layer_specific = p_buf->layer_specific;
      memcpy(pkt_data(p_pkt), pkt_data(p_buf), p_pkt->len);
      // The copied bytes are now spare, so the next header can be written over them.
      p_buf->offset = static_cast<uint16_t>(p_buf->offset + p_pkt->len);
      p_buf->len = static_cast<uint16_t>(p_buf->len - p_pkt->len);
    } else {
      p_pkt = p_buf;
      p_buf = nullptr;
    }
    p_pkt->offset = static_cast<uint16_t>(p_pkt->offset - hdr_len);
    p_pkt->len = static_cast<uint16_t>(p_pkt->len + hdr_len);
    uint8_t *p = pkt_data(p_pkt);
    *p++ = static_cast<uint8_t>((p_data->ul_msg.label << 4) | (pkt_type << 2) | p_data->ul_msg.cr);
    if (pkt_type == AVCT_PKT_TYPE_START) *p++ = nosp;
    // Continuation and end packets carry no PID; the receiver attaches them to the message last
    // started.
    if (pkt_type == AVCT_PKT_TYPE_START || pkt_type == AVCT_PKT_TYPE_SINGLE) {
      *p++ = static_cast<uint8_t>(pid >> 8);
      *p = static_cast<uint8_t>(pid);
    }
    send_pkt(p_lcb, p_pkt);
    // A remainder of m - 1 bytes still fits behind the one-byte header. With m = 100, 99 bytes
    // left make the end packet, while 100 need a continuation of 99 and an end of 1.
    if (p_buf != nullptr) pkt_type = p_buf->len >= m ? AVCT_PKT_TYPE_CONT : AVCT_PKT_TYPE_END;
  }
  AVCT_TRACE_DEBUG("avct_lcb_send_msg tx_q_count:%d", p_lcb->tx_q.count);
}

// The packet as the next part of a message: the whole message when it is
// complete, else null (the packet kept or dropped).
BT_HDR *reassemble(tAVCT_LCB *p_lcb, BT_HDR *p_buf) {
  const uint8_t *p = pkt_data(p_buf);
  // An empty packet has no first byte to read; it counts as type 0 and fails the length check
  // below.
  const uint8_t pkt_type = p_buf->len > 0 ? (p[0] >> 2) & 3 : 0;
  if (p_buf->len < kPktTypeLen[pkt_type]) {
    AVCT_TRACE_WARNING("Bad length during reassembly");
    GKI_freebuf(p_buf);
    return nullptr;
  }
  if (pkt_type == AVCT_PKT_TYPE_SINGLE) {
    // A new message gives up an unfinished one, here and for a start packet.
    if (p_lcb->p_rx_msg != nullptr) {
      AVCT_TRACE_WARNING("Got single during reassembly");
      GKI_freebuf(p_lcb->p_rx_msg);
      p_lcb->p_rx_msg = nullptr;
    }
    return p_buf;
  }
  if (pkt_type == AVCT_PKT_TYPE_START) {
    if (p_lcb->p_rx_msg != nullptr) {
      AVCT_TRACE_WARNING("Got start during reassembly");
      GKI_freebuf(p_lcb->p_rx_msg);
      p_lcb->p_rx_msg = nullptr;
    }
    BT_HDR *p_rx = static_cast<BT_HDR *>(GKI_getbuf(AVCT_REASSEMBLY_BUF_SIZE));
    if (p_rx != nullptr && p_buf->len > GKI_get_buf_size(p_rx) - sizeof(BT_HDR)) {
      GKI_freebuf(p_rx);
      p_rx = nullptr;
      AVCT_TRACE_WARNING("Fragmented message to big!");
    } else if (p_rx == nullptr) {
      AVCT_TRACE_WARNING("Cannot alloc buffer for reassembly !!");
    }
    if (p_rx == nullptr) {
      GKI_freebuf(p_buf);
      return nullptr;
    }
    // The kept message begins with a single-style header: the first byte
    // moves over the packet count.
    memcpy(p_rx->data, p, p_buf->len);
    // The bytes were first byte, count, PID high, PID low; from offset 1 they now read first byte,
    // PID high, PID low. A 100-byte packet is kept with offset 1 and len 99. The type bits still
    // say start, but avct_lcb_msg_ind does not look at them.
    p_rx->data[1] = p_rx->data[0];
    p_rx->offset = 1;
    p_rx->len = static_cast<uint16_t>(p_buf->len - 1);
    p_rx->event = p_buf->event;
    p_rx->layer_specific = p_buf->layer_specific;
    p_lcb->p_rx_msg = p_rx;
    GKI_freebuf(p_buf);
    return nullptr;
  }
  BT_HDR *p_rx = p_lcb->p_rx_msg;
  // A continuation or end needs a started message to join.
  if (p_rx == nullptr) {
    AVCT_TRACE_WARNING("Pkt type=%d out of order", pkt_type);
    GKI_freebuf(p_buf);
    return nullptr;
  }
  const size_t room = GKI_get_buf_size(p_rx) - sizeof(BT_HDR);
  const uint16_t add = static_cast<uint16_t>(p_buf->len - 1);
  // Measured from the start of the data area, so the offset counts too, and summed as size_t so
  // that it cannot wrap at 16 bits. If the part does not fit, the message is given up, and its
  // remaining packets are then dropped as out of order.
  if (size_t{p_rx->offset} + p_rx->len + add > room) {
    AVCT_TRACE_WARNING("Fragmented message to big!");
    GKI_freebuf(p_rx);
    p_lcb->p_rx_msg = nullptr;
    GKI_freebuf(p_buf);
    return nullptr;
  }
  memcpy(pkt_data(p_rx) + p_rx->len, p + 1, add);
  p_rx->len = static_cast<uint16_t>(p_rx->len + add);
  GKI_freebuf(p_buf);
  // The packet type alone ends the message; the count from the start packet is not kept.
  if (pkt_type != AVCT_PKT_TYPE_END) return nullptr;
  p_lcb->p_rx_msg = nullptr;
  return p_rx;
}

void avct_lcb_msg_ind(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data) {
  // Set before reassembly, which copies it from the start packet into the kept message.
  p_data->p_buf->layer_specific = AVCT_DATA_CTRL;
  BT_HDR *p_msg = reassemble(p_lcb, p_data->p_buf);
  if (p_msg == nullptr) return;
  const uint8_t *p = pkt_data(p_msg);
  const uint8_t label = p[0] >> 4;
  const uint8_t cr_ipid = p[0] & 3;
  // Bit 1 marks a response and bit 0 an invalid PID, which only a response can report; 1 would be
  // a command reporting one.
  if (cr_ipid == 1) {
    AVCT_TRACE_WARNING("Invalid cr_ipid");
    GKI_freebuf(p_msg);
    return;
  }
  const uint16_t pid = static_cast<uint16_t>((p[1] << 8) | p[2]);
  tAVCT_CCB *p_ccb = avct_lcb_has_pid(p_lcb, pid);
  if (p_ccb != nullptr) {
    // The user gets the message without its header, and takes over the buffer with the callback.
    p_msg->offset = static_cast<uint16_t>(p_msg->offset + AVCT_HDR_LEN_SINGLE);
    p_msg->len = static_cast<uint16_t>(p_msg->len - AVCT_HDR_LEN_SINGLE);
    p_ccb->cc.p_msg_cback(avct_ccb_to_idx(p_ccb), label, cr_ipid, p_msg);
    return;
  }
  AVCT_TRACE_WARNING("No ccb for PID=%x", pid);
  GKI_freebuf(p_msg);
  // Only commands are answered, so two peers cannot go on rejecting each other's answers.
  if ((cr_ipid & AVCT_RSP) != 0) return;
  // The command's PID is not ours: the answer says so.
  BT_HDR *p_ans = static_cast<BT_HDR *>(GKI_getpoolbuf(AVCT_CMD_POOL_ID));
  if (p_ans == nullptr) {
    AVCT_TRACE_ERROR("avct_lcb_msg_ind: no buffer for the invalid-PID answer");
    return;
  }
  p_ans->offset = AVCT_MSG_OFFSET;
  p_ans->len = AVCT_HDR_LEN_SINGLE;
  p_ans->event = 0;
  p_ans->layer_specific = AVCT_DATA_CTRL;
  uint8_t *q = pkt_data(p_ans);
  // The command's label is returned so that the peer can match the answer; the type bits stay 0, a
  // single packet.
  q[0] = static_cast<uint8_t>((label << 4) | AVCT_REJ);
  q[1] = static_cast<uint8_t>(pid >> 8);
  q[2] = static_cast<uint8_t>(pid);
  send_pkt(p_lcb, p_ans);
}

}  // namespace

// Indexed by action number, so the order must follow the action enum.
const tAVCT_LCB_ACTION avct_lcb_action[AVCT_LCB_NUM_ACTIONS] = {
    avct_lcb_chnl_open, avct_lcb_chnl_disc, avct_lcb_send_msg,   avct_lcb_open_ind,  avct_lcb_open_fail,
    avct_lcb_close_ind, avct_lcb_close_cfm, avct_lcb_msg_ind,    avct_lcb_cong_ind,  avct_lcb_bind_conn,
    avct_lcb_bind_fail, avct_lcb_unbind_disc, avct_lcb_chk_disc, avct_lcb_discard_msg, avct_lcb_dealloc,
    avct_lcb_free_msg_ind,
};
