// The receiving half of the enhanced retransmission and streaming modes:
// the FCS check, acknowledgements, S-frames, I-frames in and out of
// sequence with the SREJ hold queue, and SAR reassembly.
//
// Disconnecting a channel releases its record and calls the user's
// disconnect_ind, which may give the record to a new channel. Every step
// that can disconnect therefore reports whether the channel is still there,
// and once it is not, the receive path stops at once.
#include <cstring>

#include "btu.h"
#include "l2c_int.h"

namespace {

constexpr uint16_t kPollAnswerTout = 10;  // 100-ms units: the wait for F after answering a poll
constexpr uint16_t kSduOffset = 4;        // room in front of a reassembled SDU

uint8_t *buf_data(BT_HDR *p_buf) { return reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset; }

uint16_t le16_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint8_t tx_seq_of(uint16_t ctrl) {
  return static_cast<uint8_t>((ctrl & L2CAP_FCR_TX_SEQ_BITS) >> L2CAP_FCR_TX_SEQ_BITS_SHIFT);
}
uint8_t req_seq_of(uint16_t ctrl) {
  return static_cast<uint8_t>((ctrl & L2CAP_FCR_REQ_SEQ_BITS) >> L2CAP_FCR_REQ_SEQ_BITS_SHIFT);
}
uint8_t sar_of(uint16_t bits) { return static_cast<uint8_t>((bits & L2CAP_FCR_SAR_BITS) >> L2CAP_FCR_SAR_BITS_SHIFT); }
uint8_t seq_diff(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a - b) & L2CAP_FCR_SEQ_MODULO); }
bool is_s_frame(uint16_t ctrl) { return (ctrl & L2CAP_FCR_S_FRAME_BIT) != 0; }
uint16_t sup_of(uint16_t ctrl) { return static_cast<uint16_t>((ctrl & L2CAP_FCR_SUP_BITS) >> L2CAP_FCR_SUP_SHIFT); }

bool is_fixed(const tL2C_CCB *p_ccb) {
  return p_ccb->local_cid >= L2CAP_FIRST_FIXED_CHNL && p_ccb->local_cid <= L2CAP_LAST_FIXED_CHNL;
}

// The S-frame that answers a poll or carries a due F-bit.
uint16_t answer_function(const tL2C_FCRB &fcrb) {
  if (fcrb.srej_sent) return L2CAP_FCR_SUP_SREJ;
  return fcrb.local_busy ? L2CAP_FCR_SUP_RNR : L2CAP_FCR_SUP_RR;
}
uint16_t ack_function(const tL2C_FCRB &fcrb) { return fcrb.local_busy ? L2CAP_FCR_SUP_RNR : L2CAP_FCR_SUP_RR; }

void free_queue(BUFFER_Q *q) {
  while (!GKI_queue_is_empty(q)) GKI_freebuf(GKI_dequeue(q));
}

void discard_partial_sdu(tL2C_FCRB &fcrb) {
  if (fcrb.p_rx_sdu == nullptr) return;
  GKI_freebuf(fcrb.p_rx_sdu);
  fcrb.p_rx_sdu = nullptr;
}

// A complete SDU goes to the fixed channel's user or through the channel's
// state machine to data_ind; the receiver owns it.
void deliver_sdu(tL2C_CCB *p_ccb, BT_HDR *p_sdu) {
  if (is_fixed(p_ccb)) {
    const tL2C_FIXED_REG &reg = l2cb.fixed_regs[p_ccb->local_cid - L2CAP_FIRST_FIXED_CHNL];
    if (reg.data_cb != nullptr && p_ccb->p_lcb != nullptr)
      reg.data_cb(p_ccb->p_lcb->peer_addr, p_sdu);
    else
      GKI_freebuf(p_sdu);
    return;
  }
  l2c_csm_execute(p_ccb, EV_PEER_DATA, p_sdu);
}

// Takes the frame's payload into the SDU being reassembled; false (the
// frame freed) when the frame does not fit the SAR sequence. A start,
// unsegmented frame, continuation or end out of place leaves the partial
// SDU as it was; the caller decides what becomes of it.
bool do_sar_reassembly(tL2C_CCB *p_ccb, BT_HDR *p_buf, uint16_t ctrl) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  const uint8_t sar = sar_of(ctrl);
  bool ok = true;
  if ((sar == L2CAP_FCR_UNSEG_SDU || sar == L2CAP_FCR_START_SDU) && fcrb.p_rx_sdu != nullptr) {
    L2CAP_TRACE_WARNING("SAR - got unexpected unsegmented or start SDU  Expected len: %u  Got so far: %u",
                        fcrb.sdu_len, fcrb.p_rx_sdu->len);
    ok = false;
  } else if (sar == L2CAP_FCR_START_SDU && p_buf->len < L2CAP_SDU_LEN_OVERHEAD) {
    L2CAP_TRACE_WARNING("SAR start packet too short: %u", p_buf->len);
    ok = false;
  } else if ((sar == L2CAP_FCR_CONT_SDU || sar == L2CAP_FCR_END_SDU) && fcrb.p_rx_sdu == nullptr) {
    L2CAP_TRACE_WARNING("SAR - got unexpected cont or end SDU");
    ok = false;
  }
  if (!ok) {
    GKI_freebuf(p_buf);
    return false;
  }
  if (sar == L2CAP_FCR_UNSEG_SDU) {
    deliver_sdu(p_ccb, p_buf);
    return true;
  }

  if (sar == L2CAP_FCR_START_SDU) {
    const uint16_t sdu_len = le16_at(buf_data(p_buf));
    p_buf->offset = static_cast<uint16_t>(p_buf->offset + L2CAP_SDU_LEN_OVERHEAD);
    p_buf->len = static_cast<uint16_t>(p_buf->len - L2CAP_SDU_LEN_OVERHEAD);
    if (sdu_len > p_ccb->rx_mtu_limit) {
      L2CAP_TRACE_WARNING("SAR - SDU len: %u  larger than MTU: %u", sdu_len, p_ccb->rx_mtu_limit);
      GKI_freebuf(p_buf);
      return false;
    }
    auto *p_sdu = static_cast<BT_HDR *>(GKI_getpoolbuf(p_ccb->ertm.user_rx_pool_id));
    if (p_sdu == nullptr) {
      L2CAP_TRACE_ERROR("SAR - no buffer for SDU start user_rx_pool_id:%d", p_ccb->ertm.user_rx_pool_id);
      GKI_freebuf(p_buf);
      return false;
    }
    // The SDU is collected in one buffer: its length must fit there too.
    if (GKI_get_buf_size(p_sdu) < sizeof(BT_HDR) + kSduOffset + sdu_len) {
      L2CAP_TRACE_WARNING("SAR - SDU len: %u  larger than MTU: %u", sdu_len,
                          static_cast<unsigned>(GKI_get_buf_size(p_sdu) - sizeof(BT_HDR) - kSduOffset));
      GKI_freebuf(p_sdu);
      GKI_freebuf(p_buf);
      return false;
    }
    p_sdu->offset = kSduOffset;
    p_sdu->len = 0;
    p_sdu->event = 0;
    p_sdu->layer_specific = 0;
    fcrb.p_rx_sdu = p_sdu;
    fcrb.sdu_len = sdu_len;
  }

  BT_HDR *p_sdu = fcrb.p_rx_sdu;
  const uint32_t total = static_cast<uint32_t>(p_sdu->len) + p_buf->len;
  if (total > fcrb.sdu_len) {
    L2CAP_TRACE_WARNING("SAR - SDU len exceeded  Type: %u   Lengths: %u %u %u", sar, p_sdu->len, p_buf->len,
                        fcrb.sdu_len);
    ok = false;
  } else if (sar == L2CAP_FCR_END_SDU && total != fcrb.sdu_len) {
    L2CAP_TRACE_WARNING("SAR - SDU end rcvd but SDU incomplete: %u %u %u", p_sdu->len, p_buf->len, fcrb.sdu_len);
    ok = false;
  }
  if (!ok) {
    GKI_freebuf(p_buf);
    return false;
  }
  if (p_buf->len != 0) memcpy(buf_data(p_sdu) + p_sdu->len, buf_data(p_buf), p_buf->len);
  p_sdu->len = static_cast<uint16_t>(total);
  GKI_freebuf(p_buf);
  if (sar == L2CAP_FCR_END_SDU) {
    fcrb.p_rx_sdu = nullptr;
    deliver_sdu(p_ccb, p_sdu);
  }
  return true;
}

// Streaming mode: no acknowledgements; a gap loses the SDU being collected.
void process_stream_frame(tL2C_CCB *p_ccb, BT_HDR *p_buf, uint16_t ctrl) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  if (is_s_frame(ctrl)) {
    L2CAP_TRACE_WARNING("Rx L2CAP PDU: CID: 0x%04x  BAD S-frame in streaming mode  ctrl_word: 0x%04x",
                        p_ccb->local_cid, ctrl);
    GKI_freebuf(p_buf);
    return;
  }
  const uint8_t tx_seq = tx_seq_of(ctrl);
  if (tx_seq != fcrb.expected_seq) {
    L2CAP_TRACE_WARNING("Rx L2CAP PDU: CID: 0x%04x  Lost frames Exp: %u  Got: %u  p_rx_sdu: 0x%08x", p_ccb->local_cid,
                        fcrb.expected_seq, tx_seq, static_cast<unsigned>(reinterpret_cast<uintptr_t>(fcrb.p_rx_sdu)));
    discard_partial_sdu(fcrb);
  }
  fcrb.expected_seq = static_cast<uint8_t>((tx_seq + 1) & L2CAP_FCR_SEQ_MODULO);
  if (!do_sar_reassembly(p_ccb, p_buf, ctrl) && p_ccb->in_use) discard_partial_sdu(p_ccb->fcrb);
}

// The peer's ReqSeq acknowledges our frames; false when it acknowledges
// more than we sent (the channel is disconnected).
bool process_reqseq(tL2C_CCB *p_ccb, uint16_t ctrl) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  const uint8_t req_seq = req_seq_of(ctrl);
  const uint8_t num_acked = seq_diff(req_seq, fcrb.last_rx_ack);
  if (num_acked > fcrb.unacked_q.count) {
    L2CAP_TRACE_ERROR("L2CAP eRTM Frame BAD Req_Seq - ctrl_word: 0x%04x  req_seq 0x%02x  last_rx_ack: 0x%02x  QCount: %u",
                      ctrl, req_seq, fcrb.last_rx_ack, fcrb.unacked_q.count);
    l2cu_disconnect_chnl(p_ccb);
    return false;
  }
  fcrb.last_rx_ack = req_seq;
  if (num_acked == 0) return true;

  fcrb.num_tries = 0;
  uint16_t sdus_done = 0;
  for (uint8_t i = 0; i < num_acked; ++i) {
    auto *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&fcrb.unacked_q));
    const uint8_t sar = sar_of(p_buf->layer_specific);
    if (sar == L2CAP_FCR_UNSEG_SDU || sar == L2CAP_FCR_END_SDU) ++sdus_done;
    GKI_freebuf(p_buf);
  }
  if (!fcrb.wait_ack) l2c_fcr_stop_timer(p_ccb);
  if (sdus_done != 0 && p_ccb->p_rcb != nullptr && p_ccb->p_rcb->cbacks.tx_complete != nullptr) {
    const bool all_done = GKI_queue_is_empty(&fcrb.unacked_q) && GKI_queue_is_empty(&p_ccb->xmit_hold_q);
    p_ccb->p_rcb->cbacks.tx_complete(p_ccb->local_cid, all_done ? 0xFFFF : sdus_done);
  }
  return true;
}

// false when a retransmission hit the retry limit (the channel is gone).
bool process_s_frame(tL2C_CCB *p_ccb, BT_HDR *p_buf, uint16_t ctrl) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  if (p_buf->len != 0) L2CAP_TRACE_WARNING("Incorrect S-frame Length (%d)", p_buf->len);
  GKI_freebuf(p_buf);
  L2CAP_TRACE_DEBUG("process_s_frame ctrl_word 0x%04x fcrb_remote_busy:%d", ctrl, fcrb.remote_busy);

  if ((ctrl & L2CAP_FCR_P_BIT) != 0) {
    fcrb.rej_sent = false;
    fcrb.f_bit_due = true;
  }
  bool alive = true;
  switch (sup_of(ctrl)) {
    case L2CAP_FCR_SUP_RR: {
      const bool was_busy = fcrb.remote_busy;
      fcrb.remote_busy = false;
      if (was_busy || (ctrl & L2CAP_FCR_F_BIT) != 0) alive = l2c_fcr_retransmit_i_frames(p_ccb, L2C_FCR_RETX_ALL_PKTS);
      break;
    }
    case L2CAP_FCR_SUP_REJ:
      fcrb.remote_busy = false;
      alive = l2c_fcr_retransmit_i_frames(p_ccb, L2C_FCR_RETX_ALL_PKTS);
      break;
    case L2CAP_FCR_SUP_RNR:
      fcrb.remote_busy = true;
      l2c_fcr_stop_timer(p_ccb);
      break;
    case L2CAP_FCR_SUP_SREJ:
      fcrb.remote_busy = false;
      alive = l2c_fcr_retransmit_i_frames(p_ccb, req_seq_of(ctrl));
      break;
  }
  if (!alive) {
    L2CAP_TRACE_DEBUG("process_s_frame hit_max_retries");
    return false;
  }
  if (fcrb.f_bit_due) {
    l2c_fcr_send_S_frame(p_ccb, answer_function(fcrb), L2CAP_FCR_F_BIT);
    fcrb.f_bit_due = false;
  }
  return true;
}

// Keeps an out-of-sequence frame, with its control field in front, until
// the frames before it arrive.
void hold_frame(tL2C_CCB *p_ccb, BT_HDR *p_buf, uint8_t tx_seq) {
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - L2CAP_FCR_OVERHEAD);
  p_buf->len = static_cast<uint16_t>(p_buf->len + L2CAP_FCR_OVERHEAD);
  if (p_ccb->ertm.fcr_rx_pool_id != L2CAP_DEFAULT_POOL_ID) {
    BT_HDR *p_copy = l2c_fcr_clone_buf(p_buf, p_buf->offset, p_buf->len, p_ccb->ertm.fcr_rx_pool_id);
    if (p_copy != nullptr) {
      GKI_freebuf(p_buf);
      p_buf = p_copy;
    }
  }
  p_buf->layer_specific = tx_seq;
  GKI_enqueue(&p_ccb->fcrb.srej_hold_q, p_buf);
}

// An I-frame out of sequence: held, rejected or dropped.
void process_lost_frame(tL2C_CCB *p_ccb, BT_HDR *p_buf, uint8_t tx_seq) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  const uint8_t lost = seq_diff(tx_seq, fcrb.expected_seq);
  const uint8_t our_window = p_ccb->local_cfg.fcr.tx_win_sz;
  if (lost >= our_window) {
    L2CAP_TRACE_DEBUG("process_i_frame() Dropping Duplicate Frame tx_seq:%u  ExpectedTxSeq %u", tx_seq,
                      fcrb.expected_seq);
    GKI_freebuf(p_buf);
    return;
  }
  L2CAP_TRACE_WARNING("process_i_frame() CID: 0x%04x  Lost: %u  tx_seq:%u  ExpTxSeq %u  Rej: %u  SRej: %u",
                      p_ccb->local_cid, lost, tx_seq, fcrb.expected_seq, fcrb.rej_sent, fcrb.srej_sent);

  if (fcrb.srej_sent) {
    const auto *p_last = static_cast<const BT_HDR *>(GKI_getlast(&fcrb.srej_hold_q));
    const uint8_t next_srej =
        p_last != nullptr ? static_cast<uint8_t>((p_last->layer_specific + 1) & L2CAP_FCR_SEQ_MODULO) : fcrb.expected_seq;
    if (p_last != nullptr && tx_seq == next_srej && fcrb.srej_hold_q.count < our_window) {
      hold_frame(p_ccb, p_buf, tx_seq);
    } else {
      L2CAP_TRACE_WARNING(
          "process_i_frame() CID: 0x%04x  frame dropped in Srej Sent next_srej:%u  hold_q.count:%u  win_sz:%u",
          p_ccb->local_cid, next_srej, fcrb.srej_hold_q.count, our_window);
      fcrb.rej_pending = true;
      GKI_freebuf(p_buf);
    }
  } else if (fcrb.rej_sent) {
    L2CAP_TRACE_WARNING("process_i_frame() CID: 0x%04x  Lost: %u  tx_seq:%u  ExpTxSeq %u  Rej: 1  SRej: %u",
                        p_ccb->local_cid, lost, tx_seq, fcrb.expected_seq, fcrb.srej_sent);
    GKI_freebuf(p_buf);
  } else if (lost > 1) {
    GKI_freebuf(p_buf);
    fcrb.rej_sent = true;
    l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_REJ, 0);
    btu_stop_quick_timer(&fcrb.ack_timer);
  } else {
    if (fcrb.srej_hold_q.count != 0)
      L2CAP_TRACE_DEBUG("process_i_frame() CID: 0x%04x  sending SREJ tx_seq:%d hold_q.count:%u", p_ccb->local_cid,
                        tx_seq, fcrb.srej_hold_q.count);
    hold_frame(p_ccb, p_buf, tx_seq);
    fcrb.srej_sent = true;
    // Its ReqSeq, our expected_seq, names the missing frame.
    l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_SREJ, 0);
    btu_stop_quick_timer(&fcrb.ack_timer);
  }
}

// false when the channel was disconnected (and released).
bool process_i_frame(tL2C_CCB *p_ccb, BT_HDR *p_buf, uint16_t ctrl, bool delay_ack) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  const uint8_t tx_seq = tx_seq_of(ctrl);

  if ((ctrl & L2CAP_FCR_F_BIT) != 0 && !l2c_fcr_retransmit_i_frames(p_ccb, L2C_FCR_RETX_ALL_PKTS)) {
    GKI_freebuf(p_buf);
    return false;
  }
  if (fcrb.local_busy && tx_seq != fcrb.expected_seq) {
    L2CAP_TRACE_DEBUG("Dropping bad I-Frame since we flowed off, tx_seq:%u", tx_seq);
    GKI_freebuf(p_buf);
    l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RNR, 0);
    return true;
  }
  // The peer retransmits what we drop without acknowledging it.
  const uint8_t user_pool = p_ccb->ertm.user_rx_pool_id;
  if (GKI_poolfreecount(user_pool) == 0) {
    L2CAP_TRACE_WARNING("L2CAP CID: 0x%04x  Dropping I-Frame seq: %u  User RX Pool: %u  (Size: %u)  has no free buffers!!",
                        p_ccb->local_cid, tx_seq, user_pool, GKI_poolcount(user_pool));
    GKI_freebuf(p_buf);
    return true;
  }
  if (tx_seq != fcrb.expected_seq) {
    process_lost_frame(p_ccb, p_buf, tx_seq);
    return true;
  }

  fcrb.expected_seq = static_cast<uint8_t>((fcrb.expected_seq + 1) & L2CAP_FCR_SEQ_MODULO);
  fcrb.srej_sent = false;
  fcrb.rej_sent = false;
  if (!do_sar_reassembly(p_ccb, p_buf, ctrl)) {
    L2CAP_TRACE_WARNING("process_i_frame() CID: 0x%04x  reassembly failed", p_ccb->local_cid);
    l2cu_disconnect_chnl(p_ccb);
    return false;
  }
  // The user's data_ind may have begun a disconnection; the record stays.
  const uint8_t num_to_ack = seq_diff(fcrb.expected_seq, fcrb.last_ack);
  if (num_to_ack < fcrb.max_held_acks && !fcrb.local_busy) delay_ack = true;
  if (num_to_ack == 0 || p_ccb->chnl_state != CST_OPEN) return true;
  if (delay_ack) {
    l2c_fcr_start_ack_timer(p_ccb);
  } else if ((GKI_queue_is_empty(&p_ccb->xmit_hold_q) || l2c_fcr_is_flow_controlled(p_ccb)) &&
             GKI_queue_is_empty(&fcrb.srej_hold_q)) {
    // No I-frame can carry the acknowledgement.
    l2c_fcr_send_S_frame(p_ccb, ack_function(fcrb), 0);
  }
  return true;
}

// Frames held for an SREJ are taken in once the missing ones arrived;
// false when that disconnected the channel.
bool process_held_frames(tL2C_CCB *p_ccb) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  // Taken out first: a frame that is held again waits for the next pass.
  BUFFER_Q due;
  GKI_init_q(&due);
  while (!GKI_queue_is_empty(&fcrb.srej_hold_q)) GKI_enqueue(&due, GKI_dequeue(&fcrb.srej_hold_q));
  while (!GKI_queue_is_empty(&due)) {
    auto *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&due));
    const uint16_t ctrl = le16_at(buf_data(p_buf));
    p_buf->offset = static_cast<uint16_t>(p_buf->offset + L2CAP_FCR_OVERHEAD);
    p_buf->len = static_cast<uint16_t>(p_buf->len - L2CAP_FCR_OVERHEAD);
    L2CAP_TRACE_DEBUG("l2c_fcr_proc_pdu() CID: 0x%04x  Process Buffer from SREJ_Hold_Q   TxSeq: %u  Expected_Seq: %u",
                      p_ccb->local_cid, tx_seq_of(ctrl), fcrb.expected_seq);
    if (!process_i_frame(p_ccb, p_buf, ctrl, true)) {
      free_queue(&due);
      return false;
    }
    if (fcrb.rej_pending) {
      fcrb.rej_pending = false;
      fcrb.rej_sent = true;
      l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_REJ, 0);
    }
  }
  // One acknowledgement for everything taken in.
  if (!fcrb.local_busy && !fcrb.rej_sent && !fcrb.srej_sent && fcrb.expected_seq != fcrb.last_ack)
    l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RR, 0);
  else
    L2CAP_TRACE_DEBUG(
        "l2c_fcr_proc_pdu() not sending RR CID: 0x%04x  local_busy:%d rej_sent:%d srej_sent:%d Expected_Seq:%u "
        "Last_Ack:%u",
        p_ccb->local_cid, fcrb.local_busy, fcrb.rej_sent, fcrb.srej_sent, fcrb.expected_seq, fcrb.last_ack);
  return true;
}

// While we wait for an F-bit, frames without it are dropped and a poll is
// answered; false when the frame is dropped (and freed).
bool process_wait_ack(tL2C_CCB *p_ccb, BT_HDR *p_buf, uint16_t *p_ctrl) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  const uint16_t ctrl = *p_ctrl;
  if ((ctrl & L2CAP_FCR_F_BIT) == 0) {
    if (is_s_frame(ctrl) && (ctrl & L2CAP_FCR_P_BIT) != 0) {
      l2c_fcr_send_S_frame(p_ccb, answer_function(fcrb), L2CAP_FCR_F_BIT);
      l2c_fcr_stop_timer(p_ccb);
      btu_start_quick_timer(&fcrb.rtx_mon_timer, BTU_TTYPE_L2CAP_CHNL, kPollAnswerTout);
    }
    GKI_freebuf(p_buf);
    return false;
  }
  fcrb.wait_ack = false;
  if (is_s_frame(ctrl)) *p_ctrl = static_cast<uint16_t>(ctrl & ~L2CAP_FCR_P_BIT);
  if (GKI_queue_is_empty(&fcrb.unacked_q)) fcrb.num_tries = 0;
  l2c_fcr_stop_timer(p_ccb);
  return true;
}

}  // namespace

extern "C" void l2c_fcr_proc_pdu(tL2C_CCB *p_ccb, BT_HDR *p_buf) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  const bool with_fcs = p_ccb->no_fcs_bits != L2CAP_BYPASS_FCS;
  const uint16_t min_len = L2CAP_FCR_OVERHEAD + (with_fcs ? L2CAP_FCS_LEN : 0);
  if (p_buf->len < min_len) {
    L2CAP_TRACE_WARNING("Rx L2CAP PDU: CID: 0x%04x  Len too short: %u", p_ccb->local_cid, p_buf->len);
    GKI_freebuf(p_buf);
    return;
  }
  if (with_fcs) {
    // The FCS covers the basic header in front of the payload.
    const uint8_t *p_frame = buf_data(p_buf) - L2CAP_PKT_OVERHEAD;
    const auto covered = static_cast<uint16_t>(L2CAP_PKT_OVERHEAD + p_buf->len - L2CAP_FCS_LEN);
    if (l2c_fcr_calc_fcs(p_frame, covered) != le16_at(p_frame + covered)) {
      L2CAP_TRACE_WARNING("Rx L2CAP PDU: CID: 0x%04x  BAD FCS", p_ccb->local_cid);
      GKI_freebuf(p_buf);
      return;
    }
    p_buf->len = static_cast<uint16_t>(p_buf->len - L2CAP_FCS_LEN);
  }
  uint16_t ctrl = le16_at(buf_data(p_buf));
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + L2CAP_FCR_OVERHEAD);
  p_buf->len = static_cast<uint16_t>(p_buf->len - L2CAP_FCR_OVERHEAD);

  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_STREAM_MODE) {
    process_stream_frame(p_ccb, p_buf, ctrl);
    return;
  }

  if (fcrb.wait_ack && !process_wait_ack(p_ccb, p_buf, &ctrl)) return;

  // An SREJ without P asks for one frame; its ReqSeq acknowledges nothing.
  const bool srej_no_poll = is_s_frame(ctrl) && sup_of(ctrl) == L2CAP_FCR_SUP_SREJ && (ctrl & L2CAP_FCR_P_BIT) == 0;
  if (!srej_no_poll && !process_reqseq(p_ccb, ctrl)) {
    GKI_freebuf(p_buf);
    return;
  }
  if (!GKI_queue_is_empty(&fcrb.unacked_q)) l2c_fcr_start_timer(p_ccb);

  const bool alive =
      is_s_frame(ctrl) ? process_s_frame(p_ccb, p_buf, ctrl) : process_i_frame(p_ccb, p_buf, ctrl, false);
  if (!alive) return;

  if (p_ccb->chnl_state == CST_OPEN && !fcrb.local_busy && !fcrb.srej_sent &&
      !GKI_queue_is_empty(&fcrb.srej_hold_q) && !process_held_frames(p_ccb))
    return;

  if ((!GKI_queue_is_empty(&fcrb.resend_q) || !GKI_queue_is_empty(&p_ccb->xmit_hold_q)) && !fcrb.wait_ack &&
      !l2c_fcr_is_flow_controlled(p_ccb))
    l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
}
