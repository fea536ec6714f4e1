// The AVRCP channel layer over AVCTP: connections and browsing channels,
// AV/C framing of what is sent, vendor-dependent responses longer than 512
// bytes sent in fragments on the peer's continuation requests, fragmented
// responses of the peer put together, UNIT INFO and SUBUNIT INFO answered
// here, commands this layer cannot serve rejected, and every other message
// delivered decoded to the connection's message callback.
#include <string.h>

#include <algorithm>

#include "avct_api.h"
#include "avrc_int.h"

// AVRC_Open registers avrc_ctrl_cback and avrc_msg_cback with AVCTP and records the caller's
// callbacks in this block, whose arrays are indexed by the AVCTP handle. Received messages enter
// at avrc_msg_cback, which picks the target or controller path from the message direction and the
// connection's control bits, gets a Verdict, and then delivers, drops, answers or keeps the
// packet. Two per-handle states outlive a call: fcb holds the unsent rest of a long response, rcb
// the peer's response still being collected. AVRC_MsgReq starts the first and the peer's
// continuation requests drain it; avrc_proc_far_msg fills the second and asks for more itself.
// AVRC_Init resets all of this, so it comes before any connection is opened.
tAVRC_CB avrc_cb;

namespace {

// AVCTP's events 0-11 as this layer's.
constexpr uint8_t kCtrlEventMap[] = {AVRC_OPEN_IND_EVT,        AVRC_OPEN_IND_EVT,          AVRC_CLOSE_IND_EVT,
                                     AVRC_CLOSE_IND_EVT,       AVRC_CONG_IND_EVT,          AVRC_UNCONG_IND_EVT,
                                     AVRC_BROWSE_OPEN_IND_EVT, AVRC_BROWSE_OPEN_IND_EVT,   AVRC_BROWSE_CLOSE_IND_EVT,
                                     AVRC_BROWSE_CLOSE_IND_EVT, AVRC_BROWSE_CONG_IND_EVT,  AVRC_BROWSE_UNCONG_IND_EVT};

// Type in the upper five bits, id in the lower three: 9 << 3 | 0 = 0x48, which is why received
// bytes are split with >> 3 and & 7.
constexpr uint8_t kSubunitPanel = 0x48;  // panel, id 0
constexpr uint8_t kAvcHdrLen = 3;        // ctype, subunit, opcode
constexpr uint8_t kVendorHdrLen = 6;     // and the company id
constexpr uint8_t kPduHdrEnd = 10;       // and PDU id, packet type, parameter length
constexpr uint16_t kUnitRspLen = 8;
// The ten header bytes up to kPduHdrEnd and one status byte.
constexpr uint16_t kRejRspLen = 11;
constexpr uint8_t kSubunitPanelType = 9;
// AV/C command types are 0-7 and response types 8-15, so AVRC_MsgReq can tell the direction from
// the ctype alone.
constexpr uint8_t kLastCmdType = 7;
constexpr uint16_t kBrowseHdrLen = 3;  // AVCTP's single header

uint8_t *pkt_data(BT_HDR *p) { return p->data + p->offset; }
// Counted from data[0], not from the frame's start, so a frame fits only if its offset plus its
// length stays within this.
size_t pkt_capacity(BT_HDR *p) { return GKI_get_buf_size(p) - sizeof(BT_HDR); }

// Most significant byte first; the top eight bits of v are dropped. 0x123456 is written as 12 34
// 56.
void put_be24(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
uint32_t get_be24(const uint8_t *p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Resetting the whole struct also clears frag_enabled and frag_pdu, so no later request can match
// a response that is gone. Works on an empty slot too. Code that hands p_fmsg on must null it
// first, or the buffer would be freed twice.
void free_frag(tAVRC_FRAG_CB &f) {
  if (f.p_fmsg != nullptr) GKI_freebuf(f.p_fmsg);
  f = tAVRC_FRAG_CB{};
}
void free_rasm(tAVRC_RASM_CB &r) {
  if (r.p_rmsg != nullptr) GKI_freebuf(r.p_rmsg);
  r = tAVRC_RASM_CB{};
}

// The received frame readied for an answer of `len` bytes written in
// place: in the packet itself when it has room for it at the offset AVCTP
// needs (the frame moved there when it sits lower), else in a new buffer
// that takes what the frame holds of those bytes. Bytes past the received
// frame read as 0xFF. Null when no buffer could be had (the packet freed).
BT_HDR *avrc_answer_pkt(BT_HDR *p_pkt, uint16_t len) {
  // What survives of the received frame: all of it when the answer is longer, only its first `len`
  // bytes when it is shorter. A 5-byte frame answered with 8 bytes keeps bytes 0-4 and gets 0xFF
  // in 5-7.
  const uint16_t have = std::min(p_pkt->len, len);
  if (p_pkt->offset < AVCT_MSG_OFFSET || pkt_capacity(p_pkt) < size_t{p_pkt->offset} + len) {
    // The room is checked for the longer of the two lengths because the memmove shifts the whole
    // received frame, even when the answer will be shorter.
    if (pkt_capacity(p_pkt) >= size_t{AVCT_MSG_OFFSET} + std::max(len, p_pkt->len)) {
      memmove(p_pkt->data + AVCT_MSG_OFFSET, pkt_data(p_pkt), p_pkt->len);
      p_pkt->offset = AVCT_MSG_OFFSET;
    } else {
      auto *p_new = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + AVCT_MSG_OFFSET + len)));
      if (p_new == nullptr) {
        AVRC_TRACE_ERROR("avrc_msg_cback: no buffer for an answer");
        GKI_freebuf(p_pkt);
        return nullptr;
      }
      p_new->offset = AVCT_MSG_OFFSET;
      p_new->event = p_pkt->event;
      p_new->layer_specific = AVCT_DATA_CTRL;
      memcpy(pkt_data(p_new), pkt_data(p_pkt), have);
      // The old packet is gone from here on, so callers must go on with the returned pointer and
      // take pkt_data again; pointers into the old frame dangle.
      GKI_freebuf(p_pkt);
      p_pkt = p_new;
    }
  }
  if (have < len) memset(pkt_data(p_pkt) + have, 0xFF, len - have);
  p_pkt->len = len;
  return p_pkt;
}

// The received frame goes back as it came, REJECTED.
BT_HDR *avrc_reject_as_is(BT_HDR *p_pkt) {
  p_pkt = avrc_answer_pkt(p_pkt, p_pkt->len);
  if (p_pkt != nullptr) pkt_data(p_pkt)[0] = AVRC_RSP_REJ;
  return p_pkt;
}

// The received vendor-dependent command rejected with `status`, in place.
BT_HDR *avrc_reject_vendor(BT_HDR *p_pkt, uint8_t status) {
  // Callers have checked that the command holds its full ten header bytes, so subunit, opcode,
  // company id and PDU id in bytes 1-6 are the peer's own and go back unchanged.
  p_pkt = avrc_answer_pkt(p_pkt, kRejRspLen);
  if (p_pkt == nullptr) return nullptr;
  uint8_t *p = pkt_data(p_pkt);
  p[0] = AVRC_RSP_REJ;
  p[7] = AVRC_PKT_SINGLE;
  put_be16(p + 8, 1);
  p[10] = status;
  return p_pkt;
}

// The pending response moves on to its next fragment, marked as the end:
// a fresh header is written over the last bytes already sent.
void avrc_prep_end_frag(uint8_t handle) {
  // Needs a pending packet of more than 512 bytes, so that after the 502 are taken off more than
  // the ten header bytes remain. With 1200 bytes pending, 512 go out as a copy and 698 stay: a new
  // header and 688 parameter bytes. The END mark is provisional: if the rest is still over 512
  // bytes, avrc_copy_frag marks its copy CONTINUE.
  tAVRC_FRAG_CB &f = avrc_cb.fcb[handle];
  BT_HDR *p_pkt = f.p_fmsg;
  // Read before the offset moves; afterwards byte 0 would be parameter data, not the response
  // type.
  const uint8_t ctype = pkt_data(p_pkt)[0] & 0x0F;
  p_pkt->offset = static_cast<uint16_t>(p_pkt->offset + AVRC_FRAG_PARAM_LEN);
  p_pkt->len = static_cast<uint16_t>(p_pkt->len - AVRC_FRAG_PARAM_LEN);
  uint8_t *p = pkt_data(p_pkt);
  p[0] = ctype;
  p[1] = kSubunitPanel;
  p[2] = AVRC_OP_VENDOR;
  put_be24(p + 3, AVRC_CO_METADATA);
  p[6] = f.frag_pdu;
  p[7] = AVRC_PKT_END;
  put_be16(p + 8, static_cast<uint16_t>(p_pkt->len - kPduHdrEnd));
}

// The first 512 bytes of the pending response in a buffer of their own at
// `offset`, as packet type `pkt_type` with 502 parameter bytes.
BT_HDR *avrc_copy_frag(const BT_HDR *p_src, uint16_t offset, uint8_t pkt_type, const char *who, uint32_t line) {
  // The source must hold at least 512 bytes, which both callers check. It is left untouched, so
  // the caller can still send or turn it into something else when this returns null.
  auto *p_pkt = static_cast<BT_HDR *>(
      GKI_getbuf_debug(static_cast<uint16_t>(sizeof(BT_HDR) + offset + AVRC_MAX_CTRL_DATA_LEN), who, line));
  if (p_pkt == nullptr) return nullptr;
  p_pkt->offset = offset;
  p_pkt->event = p_src->event;
  p_pkt->layer_specific = p_src->layer_specific;
  p_pkt->len = AVRC_MAX_CTRL_DATA_LEN;
  memcpy(pkt_data(p_pkt), p_src->data + p_src->offset, AVRC_MAX_CTRL_DATA_LEN);
  uint8_t *p = pkt_data(p_pkt);
  p[7] = pkt_type;
  put_be16(p + 8, AVRC_FRAG_PARAM_LEN);
  return p_pkt;
}

// The next fragment of the pending response, as the answer to a
// continuation request.
BT_HDR *avrc_send_continue_frag(uint8_t handle) {
  tAVRC_FRAG_CB &f = avrc_cb.fcb[handle];
  BT_HDR *p_pkt = f.p_fmsg;
  AVRC_TRACE_DEBUG("avrc_send_continue_frag len(%d) / AVRC_MAX_CTRL_DATA_LEN", p_pkt->len);
  // The stored packet already carries a complete header from avrc_prep_end_frag, so its length
  // compares directly with the limit. A 1200-byte response leaves as 512, 512 and 196 bytes,
  // carrying 502 + 502 + 186 = 1190 parameter bytes.
  if (p_pkt->len > AVRC_MAX_CTRL_DATA_LEN) {
    BT_HDR *p_frag = avrc_copy_frag(p_pkt, AVCT_MSG_OFFSET, AVRC_PKT_CONTINUE, "avrc_send_continue_frag", 180);
    if (p_frag != nullptr) {
      // Only after the copy is made: this writes the next header over the last ten of the 512
      // bytes just copied.
      avrc_prep_end_frag(handle);
      return p_frag;
    }
    AVRC_TRACE_ERROR("AVRC_MsgReq no buffers for fragmentation - send internal error");
    // Detached from the slot because the buffer now belongs to the caller as the answer; left
    // here, a later free_frag would free it again.
    f.p_fmsg = nullptr;
    f.frag_enabled = false;
    // The pending packet itself becomes the rejection.
    avrc_init_pkt(p_pkt, AVRC_OP_VENDOR, AVRC_PDU_REQUEST_CONTINUATION_RSP);
    tAVRC_RSP_REC rej{};
    rej.rsp = {AVRC_PDU_REQUEST_CONTINUATION_RSP, AVRC_STS_INTERNAL_ERR, AVRC_OP_VENDOR};
    AVRC_BldResponse(0, &rej, &p_pkt);
    // The answer goes straight to AVCT_MsgReq and not through AVRC_MsgReq, so the six AV/C header
    // bytes that function would prepend are put in front here.
    p_pkt->offset = static_cast<uint16_t>(p_pkt->offset - kVendorHdrLen);
    p_pkt->len = static_cast<uint16_t>(p_pkt->len + kVendorHdrLen);
    uint8_t *p = pkt_data(p_pkt);
    p[0] = AVRC_RSP_REJ;
    p[1] = kSubunitPanel;
    p[2] = AVRC_OP_VENDOR;
    put_be24(p + 3, AVRC_CO_METADATA);
    return p_pkt;
  }
  // The rest fits in one frame and is already marked END, so the stored packet itself is sent and
  // the slot is emptied without freeing it.
  f.p_fmsg = nullptr;
  f.frag_enabled = false;
  return p_pkt;
}

// A continuation request for the response being reassembled.
void avrc_send_next_vendor_cmd(uint8_t handle) {
  // Goes out as a command through AVRC_MsgReq, which therefore leaves this handle's own pending
  // response in fcb alone.
  tAVRC_CMD_REC cmd{};
  cmd.continuation = {AVRC_PDU_REQUEST_CONTINUATION_RSP, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR,
                      avrc_cb.rcb[handle].rasm_pdu};
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldCommand(&cmd, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr) {
    AVRC_TRACE_ERROR("avrc_send_next_vendor_cmd: no continuation request");
    return;
  }
  AVRC_MsgReq(handle, AVRC_CONTINUE_LABEL, AVRC_CMD_CTRL, p_pkt);
}

// Says who owns the packet next. kDeliver: passed to the callback, then freed by avrc_msg_cback.
// kDrop: freed there undelivered. kAnswer: sent back as the response, or null if no buffer could
// be had. kKept: reassembly has stored or freed it, and the caller must not touch it.
enum class Verdict { kDeliver, kDrop, kAnswer, kKept };

// A fragment of a response: put together; kDeliver with *pp_pkt the whole
// message and *p_label the START's label when it is complete.
Verdict avrc_proc_far_msg(uint8_t handle, BT_HDR **pp_pkt, uint8_t *p_label) {
  // The caller has checked for at least ten bytes, so the header reads and the length subtraction
  // below cannot run short.
  BT_HDR *p_pkt = *pp_pkt;
  tAVRC_RASM_CB &r = avrc_cb.rcb[handle];
  uint8_t *p = pkt_data(p_pkt);
  const uint8_t pkt_type = p[7] & 3;
  if (pkt_type == AVRC_PKT_SINGLE) {
    // A whole answer of the PDU being put together replaces it; one of
    // another PDU (a notification, say) comes between its fragments.
    if (r.p_rmsg != nullptr && p[6] == r.rasm_pdu) free_rasm(r);
    return Verdict::kDeliver;
  }
  if (pkt_type == AVRC_PKT_START) {
    // A new START abandons whatever was being collected, even for another PDU; there is one
    // reassembly per connection.
    free_rasm(r);
    r.rasm_pdu = p[6];
    // The continuation requests carry a label of their own, so the label of the original command
    // is kept here and given back with the finished message.
    r.start_label = *p_label;
    auto *p_rasm = static_cast<BT_HDR *>(GKI_getbuf_debug(AVRC_RSP_ELEM_BUF_SIZE, "avrc_proc_far_msg", 393));
    if (p_rasm != nullptr && pkt_capacity(p_rasm) >= p_pkt->len) {
      // Starting at offset 0 leaves the most room for later fragments, as this buffer is only read
      // locally and never sent.
      p_rasm->offset = 0;
      p_rasm->len = p_pkt->len;
      p_rasm->event = p_pkt->event;
      p_rasm->layer_specific = p_pkt->layer_specific;
      memcpy(p_rasm->data, p, p_pkt->len);
      GKI_freebuf(p_pkt);
    } else {
      if (p_rasm != nullptr) GKI_freebuf(p_rasm);
      AVRC_TRACE_DEBUG(
          "Unable to allocate buffer for fragmented avrc message,                                        reusing START "
          "buffer for reassembly");
      // The START packet then serves as the reassembly buffer, and only the space behind its data
      // is left for more fragments.
      p_rasm = p_pkt;
    }
    r.p_rmsg = p_rasm;
    r.rasm_offset = p_rasm->offset;
    *pp_pkt = nullptr;
    avrc_send_next_vendor_cmd(handle);
    return Verdict::kKept;
  }
  if (r.p_rmsg == nullptr) {
    AVRC_TRACE_DEBUG(
        "Received a CONTINUE/END without no corresponding START                                    (or previous "
        "fragmented response was dropped)");
    return Verdict::kDrop;
  }
  BT_HDR *p_rasm = r.p_rmsg;
  const size_t used = size_t{p_rasm->offset} + p_rasm->len;
  // Compared before subtracting, since both are unsigned and a negative difference would wrap to a
  // huge room.
  const size_t room = pkt_capacity(p_rasm) > used ? pkt_capacity(p_rasm) - used : 0;
  size_t add = p_pkt->len - kPduHdrEnd;
  bool end = pkt_type == AVRC_PKT_END;
  // With 300 bytes of room and a fragment of 502 parameter bytes, 300 are copied, the message is
  // closed as if this were the END, and no further request is sent.
  if (add > room) {
    AVRC_TRACE_WARNING("Fragmented message too big! - report the partial message");
    add = room;
    end = true;
  }
  // Only the parameters are appended; the header of the START stays as the header of the whole
  // message.
  memcpy(pkt_data(p_rasm) + p_rasm->len, p + kPduHdrEnd, add);
  p_rasm->len = static_cast<uint16_t>(p_rasm->len + add);
  GKI_freebuf(p_pkt);
  *pp_pkt = nullptr;
  if (!end) {
    avrc_send_next_vendor_cmd(handle);
    return Verdict::kKept;
  }
  p_rasm->offset = r.rasm_offset;
  uint8_t *q = pkt_data(p_rasm);
  // Turns the START mark into SINGLE and gives the total parameter length, so the receiver sees an
  // ordinary unfragmented response. A 512-byte START and a 196-byte END make 512 + 186 = 698 bytes
  // with a parameter length of 688.
  q[7] = static_cast<uint8_t>(q[7] & ~3);
  put_be16(q + 8, static_cast<uint16_t>(p_rasm->len - kPduHdrEnd));
  AVRC_TRACE_DEBUG("end frag:%d, total len:%d, offset:%d", static_cast<int>(add), p_rasm->len, p_rasm->offset);
  *p_label = r.start_label;
  // The buffer now belongs to the caller, which frees it after delivery; the next START must not
  // find it here.
  r.p_rmsg = nullptr;
  r.rasm_pdu = 0;
  *pp_pkt = p_rasm;
  return Verdict::kDeliver;
}

// A vendor-dependent command or response.
Verdict avrc_proc_vendor(uint8_t handle, bool is_cmd, BT_HDR **pp_pkt, tAVRC_MSG_VENDOR *p_msg, uint8_t *p_label) {
  BT_HDR *p_pkt = *pp_pkt;
  // Six bytes are needed to read the company id. A short command still gets a rejection, while a
  // short response is dropped, since nothing is sent in answer to a response.
  if (p_pkt->len <= 5) {
    if (!is_cmd) return Verdict::kDrop;
    *pp_pkt = avrc_reject_as_is(p_pkt);
    return Verdict::kAnswer;
  }
  const uint8_t *p = pkt_data(p_pkt);
  p_msg->company_id = get_be24(p + 3);
  p_msg->p_vendor_data = p + kVendorHdrLen;
  p_msg->vendor_len = static_cast<uint16_t>(p_pkt->len - kVendorHdrLen);
  // Other companies' messages have no PDU header known here, so they skip the fragment handling
  // and leave a pending response untouched.
  if (p_msg->company_id != AVRC_CO_METADATA) return Verdict::kDeliver;
  // The metadata header runs through byte 9. Past this check bytes 6-9 can be read and len -
  // kPduHdrEnd cannot go below zero.
  if (p_pkt->len <= 9) {
    if (!is_cmd) return Verdict::kDrop;
    *pp_pkt = avrc_reject_as_is(p_pkt);
    return Verdict::kAnswer;
  }
  const uint8_t pkt_type = p[7] & 3;
  if (!is_cmd) {
    Verdict v = avrc_proc_far_msg(handle, pp_pkt, p_label);
    // A different packet means a reassembled message. The fields filled in above point into the
    // last fragment, which is already freed, so they are taken again from the whole message.
    if (v == Verdict::kDeliver && *pp_pkt != p_pkt) {
      const uint8_t *q = pkt_data(*pp_pkt);
      p_msg->hdr.ctype = q[0] & 0x0F;
      p_msg->hdr.subunit_type = q[1] >> 3;
      p_msg->hdr.subunit_id = q[1] & 7;
      p_msg->p_vendor_data = q + kVendorHdrLen;
      p_msg->vendor_len = static_cast<uint16_t>((*pp_pkt)->len - kVendorHdrLen);
    }
    return v;
  }
  if (pkt_type != AVRC_PKT_SINGLE) {
    AVRC_TRACE_ERROR("commands must be in single packet pdu:0x%x", p[6]);
    *pp_pkt = avrc_reject_vendor(p_pkt, AVRC_STS_BAD_CMD);
    return Verdict::kAnswer;
  }
  tAVRC_FRAG_CB &f = avrc_cb.fcb[handle];
  // With no response pending, a continuation or abort request is delivered to the callback like
  // any other command.
  if (!f.frag_enabled) return Verdict::kDeliver;
  const uint8_t pdu = p[6];
  // A continuation or an abort names its PDU in its one parameter; without
  // it, it names none.
  const bool names_pending = p_pkt->len > kPduHdrEnd && p[10] == f.frag_pdu;
  if (pdu == AVRC_PDU_REQUEST_CONTINUATION_RSP) {
    if (names_pending) {
      // The answer comes from the pending response, not from this request's packet. It is sent
      // under the request's label, which avrc_msg_cback still holds.
      GKI_freebuf(p_pkt);
      *pp_pkt = avrc_send_continue_frag(handle);
      return Verdict::kAnswer;
    }
    AVRC_TRACE_ERROR(
        "avrc_proc_vendor_command continue pdu: 0x%x does not match                     current re-assembly pdu: "
        "0x%x",
        p_pkt->len > kPduHdrEnd ? p[10] : 0, f.frag_pdu);
    free_frag(f);
    *pp_pkt = avrc_reject_vendor(p_pkt, AVRC_STS_BAD_PARAM);
    return Verdict::kAnswer;
  }
  if (pdu == AVRC_PDU_ABORT_CONTINUATION_RSP) {
    free_frag(f);
    if (names_pending) {
      // An accepted abort is a bare header: ten bytes with parameter length 0, which also cuts off
      // the PDU id the request carried.
      p_pkt = avrc_answer_pkt(p_pkt, kPduHdrEnd);
      if (p_pkt != nullptr) {
        uint8_t *q = pkt_data(p_pkt);
        q[0] = AVRC_RSP_ACCEPT;
        q[7] = AVRC_PKT_SINGLE;
        put_be16(q + 8, 0);
      }
      *pp_pkt = p_pkt;
    } else {
      *pp_pkt = avrc_reject_vendor(p_pkt, AVRC_STS_BAD_PARAM);
    }
    return Verdict::kAnswer;
  }
  // Any other metadata command shows that the peer has moved on, so the unsent rest is discarded
  // before the command is delivered.
  free_frag(f);
  return Verdict::kDeliver;
}

// A pass-through frame of more than 4 bytes: operation, key state, data.
void avrc_read_pass(BT_HDR *p_pkt, tAVRC_MSG_PASS *p_msg) {
  const uint8_t *p = pkt_data(p_pkt);
  // The top bit is the key state and the low seven the operation: 0xC4 gives operation 0x44 with
  // state 1.
  p_msg->op_id = p[3] & 0x7F;
  p_msg->state = p[3] >> 7;
  // Taken from the frame's real length, not from the length byte p[4], so the data never reaches
  // past the packet. Callers ensure len > 4; the cap keeps the value within eight bits.
  p_msg->pass_len = static_cast<uint8_t>(std::min<uint16_t>(p_pkt->len - 5, 0xFF));
  p_msg->p_pass_data = p_pkt->len > 5 ? p + 5 : nullptr;
}

void avrc_log_not_delivered(const char *what, uint8_t handle, uint8_t cr, uint8_t opcode) {
  AVRC_TRACE_WARNING("avrc_msg_cback %s msg handle:%d, control:%d, cr:%d, opcode:x%x", what, handle,
                     avrc_cb.ccb[handle].control, cr, opcode);
}

void avrc_msg_cback(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR *p_pkt) {
  if (cr == AVCT_REJ) {
    // The peer has no such PID.
    GKI_freebuf(p_pkt);
    AVCT_RemoveConn(handle);
    return;
  }
  // The handle indexes the control block's arrays below, so one out of range must stop here.
  if (handle >= AVRC_NUM_CONN) {
    GKI_freebuf(p_pkt);
    return;
  }
  const tAVRC_CONN_CB &conn = avrc_cb.ccb[handle];
  tAVRC_MSG_REC msg;
  memset(&msg, 0, sizeof(msg));
  if (p_pkt->layer_specific == AVCT_DATA_BROWSE) {
    msg.browse.hdr.ctype = cr;
    msg.browse.hdr.opcode = AVRC_OP_BROWSE;
    msg.browse.p_browse_data = pkt_data(p_pkt);
    msg.browse.browse_len = p_pkt->len;
    msg.browse.p_browse_pkt = p_pkt;
    if (conn.p_msg_cback != nullptr) conn.p_msg_cback(handle, label, AVRC_OP_BROWSE, &msg);
    // The callback may keep the browsing packet by setting p_browse_pkt to null; otherwise it is
    // freed here.
    if (msg.browse.p_browse_pkt != nullptr) GKI_freebuf(msg.browse.p_browse_pkt);
    return;
  }
  if (p_pkt->len < kAvcHdrLen) {
    avrc_log_not_delivered("dropped", handle, cr, 0);
    GKI_freebuf(p_pkt);
    return;
  }
  const uint8_t *p = pkt_data(p_pkt);
  msg.hdr.ctype = p[0] & 0x0F;
  msg.hdr.subunit_type = p[1] >> 3;
  msg.hdr.subunit_id = p[1] & 7;
  const uint8_t opcode = p[2];
  msg.hdr.opcode = opcode;
  AVRC_TRACE_DEBUG("avrc_msg_cback handle:%d, ctype:%d, offset:%d, len: %d", handle, msg.hdr.ctype, p_pkt->offset,
                   p_pkt->len);
  const bool is_cmd = cr == AVCT_CMD;
  // The default for a command on a connection that is not a target, or a response on one that is
  // not a controller: neither branch below runs and the message is dropped.
  Verdict v = Verdict::kDrop;
  const char *what = "dropped";
  if (is_cmd && (conn.control & AVRC_CT_TARGET) != 0) {
    switch (opcode) {
      case AVRC_OP_UNIT_INFO:
      case AVRC_OP_SUB_INFO: {
        // Both answers are eight bytes built over the command, keeping its subunit and opcode
        // bytes. For SUBUNIT INFO the page byte q[3] is kept as well.
        p_pkt = avrc_answer_pkt(p_pkt, kUnitRspLen);
        if (p_pkt == nullptr) return;
        uint8_t *q = pkt_data(p_pkt);
        q[0] = AVRC_RSP_IMPL_STBL;
        if (opcode == AVRC_OP_UNIT_INFO) {
          q[3] = 7;
          q[4] = kSubunitPanel;
          put_be24(q + 5, conn.company_id);
          what = "auto respond";
        } else {
          q[4] = kSubunitPanel;
          // The three unused entries of the page are filled with 0xFF, the same mark that ends the
          // list when this layer reads such a response.
          put_be24(q + 5, 0xFFFFFF);
          what = "auto responded";
        }
        v = Verdict::kAnswer;
        break;
      }
      case AVRC_OP_PASS_THRU:
        if (p_pkt->len > 4) {
          avrc_read_pass(p_pkt, &msg.pass);
          v = Verdict::kDeliver;
        } else {
          p_pkt = avrc_reject_as_is(p_pkt);
          v = Verdict::kAnswer;
        }
        break;
      case AVRC_OP_VENDOR:
        v = avrc_proc_vendor(handle, true, &p_pkt, &msg.vendor, &label);
        break;
      default:
        // Opcode 0xFF marks a browsing message and never comes in an AV/C
        // frame: unknown here like any other.
        p_pkt = avrc_reject_as_is(p_pkt);
        v = Verdict::kAnswer;
        break;
    }
    if (v == Verdict::kAnswer) {
      // No buffer could be had for the answer, and the received packet has already been freed.
      if (p_pkt == nullptr) return;
      const uint8_t code = pkt_data(p_pkt)[0];
      if (code == AVRC_RSP_REJ) what = "rejected";
      else if (code != AVRC_RSP_IMPL_STBL) what = "sent_frag";
    }
  } else if (!is_cmd && (conn.control & AVRC_CT_CONTROL) != 0) {
    switch (opcode) {
      case AVRC_OP_VENDOR:
        v = avrc_proc_vendor(handle, false, &p_pkt, &msg.vendor, &label);
        if (v == Verdict::kKept) return;
        break;
      case AVRC_OP_UNIT_INFO:
        if (p_pkt->len >= kUnitRspLen) {
          msg.unit.unit_type = p[4] >> 3;
          msg.unit.unit = p[4] & 7;
          msg.unit.company_id = get_be24(p + 5);
          v = Verdict::kDeliver;
        }
        break;
      case AVRC_OP_SUB_INFO:
        if (p_pkt->len > 3) {
          msg.sub.page = (p[3] >> 4) & 7;
          // Up to four entries are read, ending at the first 0xFF or at the end of the frame. An
          // entry of 0x48 gives 0x48 >> 3 = 9, which sets panel.
          for (uint16_t i = 0; i < 4 && 4u + i < p_pkt->len && p[4 + i] != 0xFF; ++i) {
            msg.sub.subunit_type[i] = p[4 + i] >> 3;
            if (msg.sub.subunit_type[i] == kSubunitPanelType) msg.sub.panel = 1;
          }
          v = Verdict::kDeliver;
        }
        break;
      case AVRC_OP_PASS_THRU:
        if (p_pkt->len > 4) {
          avrc_read_pass(p_pkt, &msg.pass);
          v = Verdict::kDeliver;
        }
        break;
      default:
        break;
    }
  }
  if (v == Verdict::kKept) return;
  if (v == Verdict::kDrop) {
    avrc_log_not_delivered("dropped", handle, cr, opcode);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  if (v == Verdict::kAnswer) {
    avrc_log_not_delivered(what, handle, cr, opcode);
    // The request's label goes back with the answer so the peer can match the two.
    AVCT_MsgReq(handle, label, AVCT_RSP, p_pkt);
    return;
  }
  if (conn.p_msg_cback != nullptr) conn.p_msg_cback(handle, label, opcode, &msg);
  // The pointers in msg lead into this packet, so the callback must copy what it wants to keep.
  // For a reassembled response this frees the reassembly buffer.
  GKI_freebuf(p_pkt);
}

void avrc_ctrl_cback(uint8_t handle, uint8_t event, uint16_t result, const BD_ADDR peer_addr) {
  // The map has one byte per event, so its size is also the count of known events; anything above
  // 11 is ignored.
  if (event >= sizeof(kCtrlEventMap) || handle >= AVRC_NUM_CONN) return;
  uint8_t avrc_event = kCtrlEventMap[event];
  // A connection attempt that finished with an error is reported as closed, not open, and so also
  // releases the buffers below.
  if (event == 0 && result != 0) avrc_event = AVRC_CLOSE_IND_EVT;
  if (avrc_event == AVRC_CLOSE_IND_EVT) {
    // What waited on the channel goes with it.
    free_frag(avrc_cb.fcb[handle]);
    free_rasm(avrc_cb.rcb[handle]);
  }
  if (avrc_cb.ccb[handle].p_ctrl_cback != nullptr) avrc_cb.ccb[handle].p_ctrl_cback(handle, avrc_event, result, peer_addr);
}

// A pass-through frame in a buffer of its own.
BT_HDR *avrc_pass_msg(const tAVRC_MSG_PASS *p_msg) {
  auto *p_pkt = static_cast<BT_HDR *>(GKI_getpoolbuf_debug(1, "avrc_pass_msg", 845));
  if (p_pkt == nullptr) return nullptr;
  // Only the vendor operation carries data, and only when a pointer is given; for other operations
  // pass_len is ignored and the length byte is 0.
  const uint8_t data_len = p_msg->op_id == AVRC_ID_VENDOR && p_msg->p_pass_data != nullptr ? p_msg->pass_len : 0;
  if (size_t{AVCT_MSG_OFFSET} + 5 + data_len > pkt_capacity(p_pkt)) {
    GKI_freebuf(p_pkt);
    return nullptr;
  }
  p_pkt->offset = AVCT_MSG_OFFSET;
  p_pkt->layer_specific = AVCT_DATA_CTRL;
  p_pkt->event = AVRC_OP_PASS_THRU;
  uint8_t *p = pkt_data(p_pkt);
  p[0] = p_msg->hdr.ctype & 0x0F;
  p[1] = kSubunitPanel;
  p[2] = AVRC_OP_PASS_THRU;
  p[3] = static_cast<uint8_t>((p_msg->op_id & 0x7F) | (p_msg->state ? 0x80 : 0));
  p[4] = data_len;
  if (data_len > 0) memcpy(p + 5, p_msg->p_pass_data, data_len);
  p_pkt->len = static_cast<uint16_t>(5 + data_len);
  return p_pkt;
}

}  // namespace

extern "C" void AVRC_Init(void) {
  // Buffers still held from earlier use are freed first, because the reset below overwrites the
  // only pointers to them.
  for (uint8_t h = 0; h < AVRC_NUM_CONN; ++h) {
    free_frag(avrc_cb.fcb[h]);
    free_rasm(avrc_cb.rcb[h]);
  }
  avrc_cb = tAVRC_CB{};
  avrc_cb.trace_level = AVRC_DEFAULT_TRACE_LEVEL;
}

extern "C" uint8_t AVRC_SetTraceLevel(uint8_t new_level) {
  return bt_trace_level_update(&avrc_cb.trace_level, new_level);
}

extern "C" uint16_t AVRC_Open(uint8_t *p_handle, const tAVRC_CONN_CB *p_ccb, const BD_ADDR peer_addr) {
  tAVCT_CC cc{};
  cc.p_ctrl_cback = avrc_ctrl_cback;
  cc.p_msg_cback = avrc_msg_cback;
  cc.pid = AVRC_PID_AVRCP;
  cc.role = p_ccb->conn;
  cc.control = p_ccb->control;
  const uint16_t status = AVCT_CreateConn(p_handle, &cc, peer_addr);
  // The slot is filled only when a usable handle came back. The caller's struct is copied, and
  // anything left from an earlier connection with the same handle is freed so that it cannot mix
  // with the new one.
  if (status == AVCT_SUCCESS && *p_handle < AVRC_NUM_CONN) {
    avrc_cb.ccb[*p_handle] = *p_ccb;
    free_frag(avrc_cb.fcb[*p_handle]);
    free_rasm(avrc_cb.rcb[*p_handle]);
  }
  AVRC_TRACE_DEBUG("AVRC_Open role: %d, control:%d status:%d, handle:%d", cc.role, cc.control, status, *p_handle);
  return status;
}

extern "C" uint16_t AVRC_Close(uint8_t handle) {
  AVRC_TRACE_DEBUG("AVRC_Close handle:%d", handle);
  return AVCT_RemoveConn(handle);
}

extern "C" uint16_t AVRC_OpenBrowse(uint8_t handle, uint8_t conn_role) { return AVCT_CreateBrowse(handle, conn_role); }

extern "C" uint16_t AVRC_CloseBrowse(uint8_t handle) { return AVCT_RemoveBrowse(handle); }

// Takes over p_pkt on every path, errors included: it is sent, stored as the pending response or
// freed, so the caller must not use it afterwards.
extern "C" uint16_t AVRC_MsgReq(uint8_t handle, uint8_t label, uint8_t ctype, BT_HDR *p_pkt) {
  if (p_pkt == nullptr) return AVRC_BAD_PARAM;
  if (handle >= AVRC_NUM_CONN) {
    GKI_freebuf(p_pkt);
    return AVRC_BAD_HANDLE;
  }
  const uint8_t cr = ctype > kLastCmdType ? AVCT_RSP : AVCT_CMD;
  // The packet's event field names the opcode and decides the framing: vendor and pass-through get
  // an AV/C header, and anything else is treated as browsing data.
  const uint8_t opcode = static_cast<uint8_t>(p_pkt->event);
  if (opcode == AVRC_OP_VENDOR || opcode == AVRC_OP_PASS_THRU) {
    const uint16_t hdr_len = opcode == AVRC_OP_VENDOR ? kVendorHdrLen : 8;
    // The header is written in front of the data, and AVCTP still needs AVCT_MSG_OFFSET bytes
    // before that. A vendor packet must therefore start at AVCT_MSG_OFFSET + 6 or later, a
    // pass-through one at AVCT_MSG_OFFSET + 8.
    if (p_pkt->offset < hdr_len + AVCT_MSG_OFFSET) {
      AVRC_TRACE_ERROR("AVRC_MsgReq: no room for the AV/C header (offset %d)", p_pkt->offset);
      GKI_freebuf(p_pkt);
      return AVRC_BAD_PARAM;
    }
    p_pkt->offset = static_cast<uint16_t>(p_pkt->offset - hdr_len);
    p_pkt->len = static_cast<uint16_t>(p_pkt->len + hdr_len);
    uint8_t *p = pkt_data(p_pkt);
    p[0] = ctype & 0x0F;
    p[1] = kSubunitPanel;
    if (opcode == AVRC_OP_VENDOR) {
      p[2] = AVRC_OP_VENDOR;
      put_be24(p + 3, AVRC_CO_METADATA);
    } else {
      p[2] = AVRC_OP_PASS_THRU;
      p[3] = AVRC_ID_VENDOR;
      p[4] = AVRC_PASS_THRU_GROUP_LEN;
      put_be24(p + 5, AVRC_CO_METADATA);
    }
    p_pkt->layer_specific = AVCT_DATA_CTRL;
  } else {
    const uint16_t mtu = AVCT_GetBrowseMtu(handle);
    // With an MTU of 335, 332 bytes are accepted (332 + 3 = 335) and 333 are refused. Browsing
    // messages are not fragmented here.
    if (p_pkt->len + kBrowseHdrLen > mtu) {
      AVRC_TRACE_ERROR("p_pkt->len(%d) > peer_mtu(%d-%d)", p_pkt->len, mtu, kBrowseHdrLen);
      GKI_freebuf(p_pkt);
      return AVRC_MSG_TOO_BIG;
    }
    p_pkt->layer_specific = AVCT_DATA_BROWSE;
  }
  tAVRC_FRAG_CB &f = avrc_cb.fcb[handle];
  // A new response ends the one pending; a command (of the controller on
  // a connection that is target too) leaves it to the peer's requests.
  if (cr == AVCT_RSP && (f.frag_enabled || f.p_fmsg != nullptr)) free_frag(f);
  bool fragmented = false;
  // The length now includes the prepended header, so the limit applies to the whole AV/C frame:
  // 512 bytes go out in one piece, 513 are split.
  if (cr == AVCT_RSP && opcode == AVRC_OP_VENDOR && p_pkt->len > AVRC_MAX_CTRL_DATA_LEN) {
    AVRC_TRACE_DEBUG("p_pkt->len(%d) > AVRC_MAX_CTRL_DATA_LEN", p_pkt->len);
    // Copied before the packet is stored as pending, so a failure leaves the slot empty, and
    // before avrc_prep_end_frag overwrites part of these bytes.
    BT_HDR *p_first = avrc_copy_frag(p_pkt, p_pkt->offset, AVRC_PKT_START, "AVRC_MsgReq", 1105);
    if (p_first == nullptr) {
      AVRC_TRACE_ERROR("AVRC_MsgReq no buffers for fragmentation");
      GKI_freebuf(p_pkt);
      return AVRC_NO_RESOURCES;
    }
    f.p_fmsg = p_pkt;
    f.frag_enabled = true;
    // Set before avrc_prep_end_frag, which writes it into the next header and moves the offset
    // away from this one.
    f.frag_pdu = pkt_data(p_pkt)[6];
    avrc_prep_end_frag(handle);
    AVRC_TRACE_DEBUG("p_pkt len:%d/%d, next len:%d", p_first->len, p_first->len, f.p_fmsg->len);
    p_pkt = p_first;
    fragmented = true;
  }
  const uint16_t status = AVCT_MsgReq(handle, label, cr, p_pkt);
  // Nothing can ask for the rest of a response that did not go out.
  if (status != AVCT_SUCCESS && fragmented) free_frag(f);
  return status;
}

extern "C" uint16_t AVRC_PassCmd(uint8_t handle, uint8_t label, const tAVRC_MSG_PASS *p_msg) {
  if (p_msg == nullptr) return AVRC_NO_RESOURCES;
  // A local copy, so the command type can be forced without changing the caller's message.
  tAVRC_MSG_PASS cmd = *p_msg;
  cmd.hdr.ctype = AVRC_CMD_CTRL;
  BT_HDR *p_pkt = avrc_pass_msg(&cmd);
  if (p_pkt == nullptr) return AVRC_NO_RESOURCES;
  // The frame already has its full header, so it goes straight to AVCTP; AVRC_MsgReq would put a
  // second one in front.
  return AVCT_MsgReq(handle, label, AVCT_CMD, p_pkt);
}

extern "C" uint16_t AVRC_PassRsp(uint8_t handle, uint8_t label, const tAVRC_MSG_PASS *p_msg) {
  if (p_msg == nullptr) return AVRC_NO_RESOURCES;
  // Unlike AVRC_PassCmd, this sends the caller's own hdr.ctype, so the caller must set the
  // response type.
  BT_HDR *p_pkt = avrc_pass_msg(p_msg);
  if (p_pkt == nullptr) return AVRC_NO_RESOURCES;
  return AVCT_MsgReq(handle, label, AVCT_RSP, p_pkt);
}
