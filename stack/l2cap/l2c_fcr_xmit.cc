// The sending half of the enhanced retransmission and streaming modes: the
// frame check sequence, buffer cloning, segmentation of SDUs into I-frames,
// S-frames, the flow-control test, retransmission, the two timers and the
// cleanup of a channel's retransmission state.
#include <array>
#include <cstring>

#include "btu.h"
#include "hcidefs.h"
#include "l2c_int.h"

namespace {

// A start segment puts 4 + 2 + 2 = 8 header bytes here and leaves 7 in front; a continuation
// segment puts 6 and leaves 9. That remainder must still cover kHciRoom.
constexpr uint16_t kSegmentOffset = 15;   // room in front of a segment for its headers
// Room in front of a frame for its HCI header and the transport's packet
// type: a packet without it never reaches the controller.
constexpr uint16_t kHciRoom = HCI_DATA_PREAMBLE_SIZE + BT_HDR_TX_HEADROOM;
// Applies to the default pool only: l2c_fcr_clone_buf refuses a copy from it at 91 percent use and
// above.
constexpr uint8_t kPoolHighUsePercent = 90;
constexpr uint8_t kSFramePool = 2;
constexpr uint16_t kAckTout = 2;           // 100-ms units
constexpr uint16_t kNonFlushable = 2;      // layer_specific of an S-frame

// The L2CAP CRC-16: generator x^16 + x^15 + x^2 + 1, bits least significant
// first (the reflected form 0xA001), initial value 0.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (uint16_t i = 0; i < 256; ++i) {
    uint16_t crc = i;
    // Entry 1 runs 0xA001, 0xF001, 0xD801, 0xCC01, 0xC601, 0xC301, 0xC181 and ends after the
    // eighth bit as 0xC0C1, the value asserted below.
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    t[i] = crc;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();
static_assert(kCrcTable[1] == 0xC0C1);

// The data starts `offset` bytes behind the BT_HDR, so a header is prepended by lowering `offset`
// and raising `len` by the same amount, without moving the payload.
uint8_t *buf_data(BT_HDR *p_buf) { return reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset; }

// Both bits must be set: when just one side asked for no FCS, frames still carry it.
bool fcs_bypassed(const tL2C_CCB *p_ccb) { return p_ccb->no_fcs_bits == L2CAP_BYPASS_FCS; }

// Whether the buffer has room for `extra` bytes after its data.
bool has_tail_room(BT_HDR *p_buf, uint16_t extra) {
  // The sum is formed in size_t, so large 16-bit offsets and lengths cannot wrap around and pass
  // the test.
  return sizeof(BT_HDR) + p_buf->offset + p_buf->len + extra <= GKI_get_buf_size(p_buf);
}

void put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Writes the control field into a frame that starts with its basic header
// and appends the FCS. A retransmission keeps its SAR and TxSeq.
void prepare_i_frame(tL2C_CCB *p_ccb, BT_HDR *p_buf, bool is_retransmission) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  uint8_t *p = buf_data(p_buf);
  const bool f_bit = fcrb.f_bit_due;
  fcrb.f_bit_due = false;

  uint16_t ctrl;
  if (is_retransmission) {
    // The mask drops the old ReqSeq and F bit; both are filled in again below, so a repeated frame
    // carries the current acknowledgement.
    ctrl = static_cast<uint16_t>((p[4] | (p[5] << 8)) & (L2CAP_FCR_SAR_BITS | L2CAP_FCR_TX_SEQ_BITS));
  } else {
    // An unsegmented frame with TxSeq 5 gives 0x000A here; with expected_seq 3 the ERTM branch
    // below makes it 0x030A.
    ctrl = static_cast<uint16_t>((p_buf->layer_specific & L2CAP_FCR_SAR_BITS) |
                                 (fcrb.tx_seq_next << L2CAP_FCR_TX_SEQ_BITS_SHIFT));
    // L2CAP_FCR_SEQ_MODULO serves as a mask: after 63 the next number is 0.
    fcrb.tx_seq_next = static_cast<uint8_t>((fcrb.tx_seq_next + 1) & L2CAP_FCR_SEQ_MODULO);
  }
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE) {
    if (f_bit) ctrl |= L2CAP_FCR_F_BIT;
    ctrl = static_cast<uint16_t>(ctrl | (fcrb.expected_seq << L2CAP_FCR_REQ_SEQ_BITS_SHIFT));
    fcrb.last_ack = fcrb.expected_seq;
    // The acknowledgement rides on this frame.
    btu_stop_quick_timer(&fcrb.ack_timer);
  }
  put_le16(p + 4, ctrl);

  const uint16_t fcs_len = fcs_bypassed(p_ccb) ? 0 : L2CAP_FCS_LEN;
  // The length field excludes the basic header but counts the FCS. It is written before the
  // checksum because the FCS covers it: 100 payload bytes make len 106, a length field of 104, an
  // FCS over 106 bytes and a final len of 108.
  put_le16(p, static_cast<uint16_t>(p_buf->len - L2CAP_PKT_OVERHEAD + fcs_len));
  if (fcs_len != 0) {
    put_le16(p + p_buf->len, l2c_fcr_calc_fcs(p, p_buf->len));
    p_buf->len = static_cast<uint16_t>(p_buf->len + fcs_len);
  }
  // A timer that already runs is left alone, so sending more frames does not postpone the expiry
  // for the oldest one.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE) l2c_fcr_start_timer(p_ccb);
}

// Removes and frees the channel's packets that wait in the link's queue
// and were not handed to the controller.
void drop_link_queued(tL2C_CCB *p_ccb) {
  if (p_ccb->p_lcb == nullptr) return;
  BUFFER_Q &q = p_ccb->p_lcb->tx_q;
  auto *p_buf = static_cast<BT_HDR *>(GKI_getfirst(&q));
  while (p_buf != nullptr) {
    // The successor is fetched first because p_buf may be unlinked and freed below.
    auto *p_next = static_cast<BT_HDR *>(GKI_getnext(p_buf));
    if (p_buf->event == p_ccb->local_cid) {
      GKI_remove_from_queue(&q, p_buf);
      GKI_freebuf(p_buf);
    }
    p_buf = p_next;
  }
}

// The TxSeq of a frame that starts with its basic header.
uint8_t frame_tx_seq(BT_HDR *p_buf) {
  const uint8_t *p = buf_data(p_buf);
  return static_cast<uint8_t>(((p[4] | (p[5] << 8)) & L2CAP_FCR_TX_SEQ_BITS) >> L2CAP_FCR_TX_SEQ_BITS_SHIFT);
}

// A copy of an unacknowledged frame goes to resend_q, and the frame counts
// one more retransmission; false when no copy could be made.
bool queue_resend(tL2C_CCB *p_ccb, BT_HDR *p_frame) {
  BT_HDR *p_copy = l2c_fcr_clone_buf(p_frame, p_frame->offset, p_frame->len, p_ccb->ertm.fcr_tx_pool_id);
  if (p_copy == nullptr) return false;
  p_copy->layer_specific = p_frame->layer_specific;
  GKI_enqueue(&p_ccb->fcrb.resend_q, p_copy);
  ++p_frame->event;
  return true;
}

}  // namespace

// Handles one byte per table lookup. The single byte 0x01 gives kCrcTable[1], 0xC0C1; a length of
// 0 gives 0.
extern "C" uint16_t l2c_fcr_calc_fcs(const uint8_t *p, uint16_t len) {
  uint16_t crc = 0;
  for (uint16_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xFF]);
  return crc;
}

// The source buffer is left as it is and stays with the caller. The copy's event and
// layer_specific are 0, so a caller that needs the SAR or flush bits copies layer_specific itself.
extern "C" BT_HDR *l2c_fcr_clone_buf(BT_HDR *p_buf, uint16_t new_offset, uint16_t no_of_bytes, uint8_t pool_id) {
  if (pool_id == L2CAP_DEFAULT_POOL_ID && GKI_poolutilization(L2CAP_DEFAULT_POOL_ID) > kPoolHighUsePercent) {
    L2CAP_TRACE_ERROR("L2CAP - failed to clone buffer on HCI_ACL_POOL_ID Utilization: %u",
                      GKI_poolutilization(L2CAP_DEFAULT_POOL_ID));
    return nullptr;
  }
  auto *p_buf2 = static_cast<BT_HDR *>(GKI_getpoolbuf(pool_id));
  if (p_buf2 == nullptr) {
    L2CAP_TRACE_ERROR("L2CAP - failed to clone buffer, Pool: %u  Count: %u", pool_id, GKI_poolfreecount(pool_id));
    return nullptr;
  }
  const uint16_t buf_size = GKI_get_buf_size(p_buf2);
  // Only the offset and the copied bytes are checked; room for an FCS behind them is up to the
  // caller's choice of size.
  if (buf_size < sizeof(BT_HDR) + new_offset + no_of_bytes) {
    L2CAP_TRACE_ERROR("##### l2c_fcr_clone_buf (NumBytes %d) -> Exceeds poolsize %d [bytes %d + BT_HDR %d + offset %d]",
                      static_cast<int>(sizeof(BT_HDR) + new_offset + no_of_bytes), buf_size, no_of_bytes,
                      static_cast<int>(sizeof(BT_HDR)), new_offset);
    GKI_freebuf(p_buf2);
    return nullptr;
  }
  p_buf2->offset = new_offset;
  p_buf2->len = no_of_bytes;
  p_buf2->event = 0;
  p_buf2->layer_specific = 0;
  if (no_of_bytes != 0) memcpy(buf_data(p_buf2), buf_data(p_buf), no_of_bytes);
  return p_buf2;
}

// With a window of 8, the eighth unacknowledged frame closes it. Streaming mode keeps no
// unacknowledged frames and is not held back. l2c_fcr_get_next_xmit_sdu_seg does not make this
// test itself.
extern "C" bool l2c_fcr_is_flow_controlled(const tL2C_CCB *p_ccb) {
  if (p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE) return false;
  return p_ccb->fcrb.remote_busy || p_ccb->fcrb.unacked_q.count >= p_ccb->peer_cfg.fcr.tx_win_sz;
}

// Returns a frame from resend_q, or else cuts the next one from the SDU at the head of
// xmit_hold_q. In ERTM a copy stays in unacked_q for retransmission. NULL can mean nothing to
// send, no buffer, or a frame that was parked in unacked_q instead of being sent.
extern "C" BT_HDR *l2c_fcr_get_next_xmit_sdu_seg(tL2C_CCB *p_ccb, uint16_t max_packet_length) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;

  // Retransmissions go first.
  if (!GKI_queue_is_empty(&fcrb.resend_q)) {
    auto *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&fcrb.resend_q));
    prepare_i_frame(p_ccb, p_buf, true);
    // The CID lets drop_link_queued find the packet again while it waits in the link's queue.
    p_buf->event = p_ccb->local_cid;
    return p_buf;
  }

  auto *p_sdu = static_cast<BT_HDR *>(GKI_getfirst(&p_ccb->xmit_hold_q));
  if (p_sdu == nullptr) return nullptr;

  // With tx_mps 1000 and max_packet_length 339 the limit is 327. A max_packet_length of 12 or
  // less, 0 included, leaves tx_mps in force.
  uint16_t max_pdu = p_ccb->tx_mps;
  if (max_packet_length > L2CAP_MAX_HEADER_FCS && max_packet_length - L2CAP_MAX_HEADER_FCS < max_pdu)
    max_pdu = static_cast<uint16_t>(max_packet_length - L2CAP_MAX_HEADER_FCS);
  // A segment and its copy for retransmission must fit a transmit pool buffer.
  const uint16_t pool_size = GKI_get_pool_bufsize(p_ccb->ertm.fcr_tx_pool_id);
  const uint16_t pool_cap =
      pool_size > L2CAP_FCR_TX_BUF_OVERHEAD ? static_cast<uint16_t>(pool_size - L2CAP_FCR_TX_BUF_OVERHEAD) : 0;
  if (max_pdu > pool_cap) max_pdu = pool_cap;
  if (max_pdu == 0) return nullptr;

  // A nonzero event marks an SDU from which a segment has already been cut, so an SDU has to enter
  // the queue with event 0.
  const bool started = p_sdu->event != 0;
  const uint16_t fcs_len = fcs_bypassed(p_ccb) ? 0 : L2CAP_FCS_LEN;
  // Taken before the cut below shortens p_sdu: the start segment announces the length of the whole
  // SDU.
  const uint16_t sdu_len = p_sdu->len;
  BT_HDR *p_xmit;
  uint16_t sar;
  // An SDU of 2500 bytes with max_pdu 1000 goes out as START with 1000, CONT with 1000 and END
  // with 500. One of exactly 1000 bytes goes unsegmented.
  if (p_sdu->len > max_pdu) {
    p_xmit = l2c_fcr_clone_buf(p_sdu, kSegmentOffset, max_pdu, p_ccb->ertm.fcr_tx_pool_id);
    if (p_xmit == nullptr) {
      L2CAP_TRACE_ERROR("L2CAP - cannot get buffer, for segmentation, pool: %u", p_ccb->ertm.fcr_tx_pool_id);
      return nullptr;
    }
    sar = started ? L2CAP_FCR_CONT_SDU : L2CAP_FCR_START_SDU;
    // The SDU is changed only once the clone exists, so after a failed allocation the same segment
    // is cut again on the next call.
    p_sdu->event = p_ccb->local_cid;
    p_sdu->offset = static_cast<uint16_t>(p_sdu->offset + max_pdu);
    p_sdu->len = static_cast<uint16_t>(p_sdu->len - max_pdu);
  } else {
    sar = started ? L2CAP_FCR_END_SDU : L2CAP_FCR_UNSEG_SDU;
    const uint16_t front = L2CAP_PKT_OVERHEAD + L2CAP_FCR_OVERHEAD + kHciRoom;
    // For the last piece of a segmented SDU the offset has grown by the bytes already sent. The
    // headers may overwrite those, since they were copied into earlier segments.
    if (p_sdu->offset >= front && has_tail_room(p_sdu, fcs_len)) {
      p_xmit = p_sdu;
    } else {
      // A user buffer without room for the headers or the FCS is copied;
      // without a copy it waits.
      p_xmit = l2c_fcr_clone_buf(p_sdu, front, p_sdu->len, p_ccb->ertm.fcr_tx_pool_id);
      if (p_xmit == nullptr) {
        L2CAP_TRACE_ERROR("L2CAP - cannot get buffer, for segmentation, pool: %u", p_ccb->ertm.fcr_tx_pool_id);
        return nullptr;
      }
      p_xmit->layer_specific = p_sdu->layer_specific;
    }
    // p_sdu is the head of the queue, so this unlinks it. It is freed only if a copy goes out in
    // its place.
    GKI_dequeue(&p_ccb->xmit_hold_q);
    if (p_xmit != p_sdu) GKI_freebuf(p_sdu);
  }

  // length(2) cid(2) control(2) [sdu_len(2)] payload, the control field
  // written when the frame is prepared.
  const bool with_sdu_len = sar == L2CAP_FCR_START_SDU;
  const uint16_t header = static_cast<uint16_t>(L2CAP_PKT_OVERHEAD + L2CAP_FCR_OVERHEAD + (with_sdu_len ? 2 : 0));
  p_xmit->offset = static_cast<uint16_t>(p_xmit->offset - header);
  p_xmit->len = static_cast<uint16_t>(p_xmit->len + header);
  uint8_t *p = buf_data(p_xmit);
  put_le16(p + 2, p_ccb->remote_cid);
  if (with_sdu_len) put_le16(p + 6, sdu_len);
  // Parks the SAR in bits 14 and 15, where prepare_i_frame picks it up, and keeps the other bits
  // of layer_specific.
  p_xmit->layer_specific = static_cast<uint16_t>((p_xmit->layer_specific & ~L2CAP_FCR_SAR_BITS) |
                                                 (sar << L2CAP_FCR_SAR_BITS_SHIFT));
  p_xmit->event = p_ccb->local_cid;

  prepare_i_frame(p_ccb, p_xmit, false);

  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE) {
    // The copy leaves out the FCS, because a retransmission changes the control field and computes
    // a new one.
    BT_HDR *p_wack = l2c_fcr_clone_buf(p_xmit, kHciRoom, static_cast<uint16_t>(p_xmit->len - fcs_len),
                                       p_ccb->ertm.fcr_tx_pool_id);
    if (p_wack == nullptr) {
      L2CAP_TRACE_ERROR("L2CAP - no buffer for xmit cloning, CID: 0x%04x  Pool: %u  Count: %u", p_ccb->local_cid,
                        p_ccb->ertm.fcr_tx_pool_id, GKI_poolfreecount(p_ccb->ertm.fcr_tx_pool_id));
      // Kept as lost: it goes out again as a retransmission.
      p_xmit->len = static_cast<uint16_t>(p_xmit->len - fcs_len);
      p_xmit->event = 0;
      GKI_enqueue(&fcrb.unacked_q, p_xmit);
      return nullptr;
    }
    p_wack->layer_specific = p_xmit->layer_specific;
    GKI_enqueue(&fcrb.unacked_q, p_wack);
  }
  return p_xmit;
}

// function_code is the unshifted supervisory function, while pf_bit is already in its control
// field position. Does nothing unless the channel is open.
extern "C" void l2c_fcr_send_S_frame(tL2C_CCB *p_ccb, uint16_t function_code, uint16_t pf_bit) {
  if (!p_ccb->in_use || p_ccb->chnl_state != CST_OPEN) return;
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  if ((pf_bit & L2CAP_FCR_P_BIT) != 0) {
    // wait_ack is set before the timer restarts so that the monitor timeout is chosen; the stop is
    // needed because a running timer is not restarted. All this precedes the allocation, so a poll
    // lost for want of a buffer is followed by another expiry.
    fcrb.wait_ack = true;
    l2c_fcr_stop_timer(p_ccb);
    l2c_fcr_start_timer(p_ccb);
  }
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(kSFramePool));
  if (p_buf == nullptr) {
    L2CAP_TRACE_ERROR("l2c_fcr_send_S_frame(No Resources) cid 0x%04x, Type: 0x%4x", p_ccb->local_cid, function_code);
    return;
  }
  // length(2) cid(2) control(2) [fcs(2)]
  const uint16_t fcs_len = fcs_bypassed(p_ccb) ? 0 : L2CAP_FCS_LEN;
  p_buf->offset = kHciRoom;
  p_buf->len = L2CAP_PKT_OVERHEAD + L2CAP_FCR_OVERHEAD;
  p_buf->event = 0;
  uint8_t *p = buf_data(p_buf);
  // RR with the P bit and expected_seq 5 gives 0x0511; RNR gives 0x0519.
  const auto ctrl = static_cast<uint16_t>(pf_bit | (function_code << L2CAP_FCR_SUP_SHIFT) | L2CAP_FCR_S_FRAME_BIT |
                                          (fcrb.expected_seq << L2CAP_FCR_REQ_SEQ_BITS_SHIFT));
  put_le16(p, static_cast<uint16_t>(L2CAP_FCR_OVERHEAD + fcs_len));
  put_le16(p + 2, p_ccb->remote_cid);
  put_le16(p + 4, ctrl);
  if (fcs_len != 0) {
    put_le16(p + 6, l2c_fcr_calc_fcs(p, p_buf->len));
    p_buf->len = static_cast<uint16_t>(p_buf->len + fcs_len);
  }
  p_buf->layer_specific = kNonFlushable;
  // Comes after the FCS, which covers the L2CAP frame alone and not the HCI header.
  l2cu_set_acl_hci_header(p_buf, p_ccb);
  // The ReqSeq just written acknowledges everything received so far, so a pending delayed
  // acknowledgement is no longer needed.
  fcrb.last_ack = fcrb.expected_seq;
  btu_stop_quick_timer(&fcrb.ack_timer);
  l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, p_buf);
}

// The limit is checked for all requested frames before one is queued. An unknown TxSeq queues
// nothing and still returns true, as the channel lives on.
extern "C" bool l2c_fcr_retransmit_i_frames(tL2C_CCB *p_ccb, uint8_t tx_seq) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  // The frames asked for: one (an SREJ) or every unacknowledged one.
  BT_HDR *p_one = nullptr;
  if (tx_seq != L2C_FCR_RETX_ALL_PKTS) {
    for (auto *p_buf = static_cast<BT_HDR *>(GKI_getfirst(&fcrb.unacked_q)); p_buf != nullptr;
         p_buf = static_cast<BT_HDR *>(GKI_getnext(p_buf))) {
      if (frame_tx_seq(p_buf) == tx_seq) {
        p_one = p_buf;
        break;
      }
    }
    if (p_one == nullptr) {
      L2CAP_TRACE_ERROR("retransmit_i_frames() UNKNOWN seq: %u  q_count: %u", tx_seq, fcrb.unacked_q.count);
      return true;
    }
  }

  // MaxTransmit bounds how often each frame goes again, not how often the
  // channel retransmits: a peer recovering a lost burst frame by frame asks
  // once for each.
  const uint8_t max_transmit = p_ccb->peer_cfg.fcr.max_transmit;
  // With max_transmit 3 a frame is repeated three times, and the fourth request disconnects. 0
  // means no limit.
  auto spent = [max_transmit](const BT_HDR *p_buf) { return max_transmit != 0 && p_buf->event >= max_transmit; };
  const BT_HDR *p_spent = p_one != nullptr && spent(p_one) ? p_one : nullptr;
  for (auto *p_buf = static_cast<BT_HDR *>(GKI_getfirst(&fcrb.unacked_q)); p_one == nullptr && p_buf != nullptr;
       p_buf = static_cast<BT_HDR *>(GKI_getnext(p_buf))) {
    if (spent(p_buf)) {
      p_spent = p_buf;
      break;
    }
  }
  if (p_spent != nullptr) {
    L2CAP_TRACE_EVENT("Max Tries Exceeded:  (last_acq: %d  CID: 0x%04x  num_tries: %u (max: %u) ack_q_count: %u",
                      fcrb.last_rx_ack, p_ccb->local_cid, p_spent->event, max_transmit, fcrb.unacked_q.count);
    // This releases the channel, so neither p_ccb nor fcrb may be used after it.
    l2cu_disconnect_chnl(p_ccb);
    return false;
  }

  if (p_one != nullptr) {
    queue_resend(p_ccb, p_one);
  } else {
    // Older packets still waiting in the link's queue or in resend_q would go out twice next to
    // the new copies. Their contents are not lost, since unacked_q holds each frame that still
    // needs an acknowledgement.
    drop_link_queued(p_ccb);
    while (!GKI_queue_is_empty(&fcrb.resend_q)) GKI_freebuf(GKI_dequeue(&fcrb.resend_q));
    // Copies are queued in the order of unacked_q. The loop stops at the first failed copy, so no
    // later frame overtakes a missing one; the rest stay unacknowledged.
    for (auto *p_buf = static_cast<BT_HDR *>(GKI_getfirst(&fcrb.unacked_q)); p_buf != nullptr;
         p_buf = static_cast<BT_HDR *>(GKI_getnext(p_buf)))
      if (!queue_resend(p_ccb, p_buf)) break;
  }

  l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
  if (fcrb.unacked_q.count != 0) l2c_fcr_start_timer(p_ccb);
  return true;
}

// One timer serves both purposes: wait_ack selects the monitor timeout while a poll is unanswered,
// otherwise the retransmission timeout applies. The timer counts 100-ms units, so 2000 ms becomes
// 20.
extern "C" void l2c_fcr_start_timer(tL2C_CCB *p_ccb) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  if (fcrb.rtx_mon_timer.in_use) return;
  const uint16_t tout_ms = fcrb.wait_ack ? p_ccb->local_cfg.fcr.mon_tout : p_ccb->local_cfg.fcr.rtrans_tout;
  btu_start_quick_timer(&fcrb.rtx_mon_timer, BTU_TTYPE_L2CAP_CHNL, tout_ms / 100u);
}

extern "C" void l2c_fcr_stop_timer(tL2C_CCB *p_ccb) { btu_stop_quick_timer(&p_ccb->fcrb.rtx_mon_timer); }

// A running timer is not extended, so the 200 ms count from the first frame that started it,
// however many follow.
extern "C" void l2c_fcr_start_ack_timer(tL2C_CCB *p_ccb) {
  if (!p_ccb->fcrb.ack_timer.in_use) btu_start_quick_timer(&p_ccb->fcrb.ack_timer, BTU_TTYPE_L2CAP_FCR_ACK, kAckTout);
}

// Leaves xmit_hold_q alone. The timers are stopped and the buffers freed before the memset, which
// wipes the timer entries and the only pointers to those buffers.
extern "C" void l2c_fcr_cleanup(tL2C_CCB *p_ccb) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  l2c_fcr_stop_timer(p_ccb);
  btu_stop_quick_timer(&fcrb.ack_timer);
  if (fcrb.p_rx_sdu != nullptr) GKI_freebuf(fcrb.p_rx_sdu);
  for (BUFFER_Q *q : {&fcrb.unacked_q, &fcrb.srej_hold_q, &fcrb.resend_q})
    while (!GKI_queue_is_empty(q)) GKI_freebuf(GKI_dequeue(q));
  memset(&fcrb, 0, sizeof(fcrb));
  // The memset cleared the timers' params too; without them an expiry could not be traced back to
  // this channel.
  fcrb.ack_timer.param = reinterpret_cast<uintptr_t>(p_ccb);
  fcrb.rtx_mon_timer.param = reinterpret_cast<uintptr_t>(p_ccb);
}

extern "C" void l2c_fcr_proc_tout(tL2C_CCB *p_ccb) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  const uint8_t max_transmit = p_ccb->peer_cfg.fcr.max_transmit;
  L2CAP_TRACE_DEBUG("l2c_fcr_proc_tout:  CID: 0x%04x  num_tries: %u (max: %u)  wait_ack: %u  ack_q_count: %u",
                    p_ccb->local_cid, fcrb.num_tries, max_transmit, fcrb.wait_ack, fcrb.unacked_q.count);
  // With max_transmit 3 three expiries pass and the fourth disconnects. With 0 the count is not
  // even raised and polling goes on without limit.
  if (max_transmit != 0 && ++fcrb.num_tries > max_transmit) {
    l2cu_disconnect_chnl(p_ccb);
    return;
  }
  // The P bit demands an answer from the peer and makes l2c_fcr_send_S_frame restart the timer
  // with the monitor timeout. No poll goes out while a REJ or SREJ is outstanding, though the
  // expiry was counted.
  if (!fcrb.srej_sent && !fcrb.rej_sent)
    l2c_fcr_send_S_frame(p_ccb, fcrb.local_busy ? L2CAP_FCR_SUP_RNR : L2CAP_FCR_SUP_RR, L2CAP_FCR_P_BIT);
}

extern "C" void l2c_fcr_proc_ack_tout(tL2C_CCB *p_ccb) {
  tL2C_FCRB &fcrb = p_ccb->fcrb;
  L2CAP_TRACE_DEBUG("l2c_fcr_proc_ack_tout:  CID: 0x%04x State: %u  Wack:%u  Rq:%d  Acked:%d", p_ccb->local_cid,
                    p_ccb->chnl_state, fcrb.wait_ack, fcrb.expected_seq, fcrb.last_ack);
  // If an I-frame or S-frame has carried the acknowledgement meanwhile, last_ack equals
  // expected_seq and nothing is sent.
  if (p_ccb->chnl_state == CST_OPEN && !fcrb.wait_ack && fcrb.last_ack != fcrb.expected_seq)
    l2c_fcr_send_S_frame(p_ccb, fcrb.local_busy ? L2CAP_FCR_SUP_RNR : L2CAP_FCR_SUP_RR, 0);
}
