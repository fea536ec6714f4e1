// RFCOMM's frames: the builders of every frame and MX message sent, the
// frame check and decoder of every frame received, and the MX decoder that
// hands each message to its handler.
#include <array>
#include <string.h>

#include "byte_cursor.h"
#include "rfc_int.h"

namespace {

// The TS 07.10 CRC-8: reflected polynomial x^8 + x^2 + x + 1.
constexpr std::array<uint8_t, 256> rfc_make_crctable() {
  std::array<uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    // One step per bit, lowest bit first: a set low bit is shifted out and 0xE0 folded in. Index 1
    // goes E0, 70, 38, 1C, 0E, 07, E3, 91, which is the first value the static_assert pins.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xE0 : crc >> 1;
    table[i] = static_cast<uint8_t>(crc);
  }
  return table;
}
constexpr std::array<uint8_t, 256> rfc_crctable = rfc_make_crctable();
static_assert(rfc_crctable[1] == 0x91 && rfc_crctable[255] == 0xCF, "the TS 07.10 table");

// Table entry 255, and each entry of the table is distinct, so a lookup gives 0xCF only for index
// 0xFF. rfc_check_fcs uses that to test for a complement with one lookup.
constexpr uint8_t kFcsGood = 0xCF;

// The register starts at 0xFF and is returned without the final complement; rfc_calc_fcs and
// rfc_check_fcs each apply their own last step. With len 0 the result is the start value 0xFF.
uint8_t rfc_crc_run(uint16_t len, const uint8_t *p) {
  uint8_t fcs = 0xFF;
  for (uint16_t i = 0; i < len; ++i) fcs = rfc_crctable[fcs ^ p[i]];
  return fcs;
}

// The DLCI sits in the upper six bits, which rfc_parse_data gets back with a shift by 2. The C/R
// value is the caller's business, because it depends on both the multiplexer's role and whether
// the frame is a command or a response.
uint8_t rfc_address(uint8_t dlci, bool cr) {
  return static_cast<uint8_t>((dlci << 2) | (cr ? RFCOMM_CR_MASK : 0) | RFCOMM_EA);
}

// The offset counts from the end of BT_HDR, not from the start of the buffer. Moving the offset
// back and calling this again is how headers are put in front of a payload without copying it.
uint8_t *rfc_data(BT_HDR *p_buf) { return reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset; }

// Octets a buffer holds after its header.
uint16_t rfc_buf_capacity(BT_HDR *p_buf) { return static_cast<uint16_t>(GKI_get_buf_size(p_buf) - sizeof(BT_HDR)); }


// address(1) control(1) length(1) = 0x01 fcs(1); FCS over 3 octets.
void rfc_send_ctrl_frame(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool cr, uint8_t control) {
  BT_HDR *p_buf = rfc_get_buf(RFCOMM_CMD_POOL_ID, RFCOMM_CTRL_FRAME_OFFSET);
  // With no buffer the frame is dropped without a report to the caller; this holds for the other
  // builders too.
  if (p_buf == nullptr) return;
  uint8_t *p = rfc_data(p_buf);
  p[0] = rfc_address(dlci, cr);
  p[1] = control;
  p[2] = RFCOMM_EA;
  p[3] = rfc_calc_fcs(3, p);
  p_buf->len = 4;
  // Control frames go through the command queue, so they keep their order and wait while L2CAP is
  // congested.
  rfc_check_send_cmd(p_mcb, p_buf);
}

// The MX type octet as sent.
uint8_t rfc_mx_type(uint8_t type, bool is_command) {
  return static_cast<uint8_t>(type | (is_command ? RFCOMM_CR_MASK : 0) | RFCOMM_EA);
}

// An MX message of `len` value octets in a pool-2 buffer at the MX offset:
// type(1) length(1) value(len). The writer is placed at the value.
BT_HDR *rfc_mx_begin(uint8_t type, bool is_command, uint8_t len, qx::ByteWriter *w) {
  BT_HDR *p_buf = rfc_get_buf(RFCOMM_CMD_POOL_ID, RFCOMM_MX_OFFSET);
  // The writer is left as the caller made it, so callers must test the returned buffer before they
  // write.
  if (p_buf == nullptr) return nullptr;
  *w = qx::ByteWriter(rfc_data(p_buf), rfc_buf_capacity(p_buf) - RFCOMM_MX_OFFSET);
  w->write_u8(rfc_mx_type(type, is_command));
  // A single length octet holds at most 127, so longer values need the two-octet form that
  // rfc_send_test writes.
  w->write_u8(static_cast<uint8_t>((len << 1) | RFCOMM_EA));
  // The length is set before the value exists, so the caller must write exactly `len` octets or
  // the frame will carry stale buffer contents.
  p_buf->len = static_cast<uint16_t>(2 + len);
  return p_buf;
}

// DLCI 2 becomes 0x0B and DLCI 61 becomes 0xF7. rfc_good_dlci_octet demands the same two low bits
// from the peer.
uint8_t rfc_mx_dlci_octet(uint8_t dlci) { return static_cast<uint8_t>((dlci << 2) | 0x03); }

// A good DLCI octet of RPN, MSC and RLS: bits 0 and 1 set and DLCI 2-61.
bool rfc_good_dlci_octet(uint8_t octet) {
  const uint8_t dlci = octet >> 2;
  return (octet & 0x03) == 0x03 && dlci >= 2 && dlci <= RFCOMM_MAX_DLCI;
}

// DLCI 0 is the multiplexer's own control channel and 1 is not used, which leaves 0 and 2 up to
// the maximum. The MX variant above refuses 0 as well, since those messages concern a port.
bool rfc_valid_dlci(uint8_t dlci) { return dlci == 0 || (dlci >= 2 && dlci <= RFCOMM_MAX_DLCI); }

}  // namespace

// Only the header fields are set; the data area keeps whatever the pool buffer held before.
// Clearing layer_specific matters because rfc_send_buf_uih reads its low octet as a credit count
// on data channels.
extern "C" BT_HDR *rfc_get_buf(uint8_t pool_id, uint16_t offset) {
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(pool_id));
  if (p_buf == nullptr) return nullptr;
  p_buf->event = 0;
  p_buf->offset = offset;
  p_buf->len = 0;
  p_buf->layer_specific = 0;
  return p_buf;
}

extern "C" uint8_t rfc_calc_fcs(uint16_t len, const uint8_t *p) {
  if (len == 0) return 0;
  // Subtracting from 0xFF is the one's complement of the register, the form in which the FCS is
  // sent.
  return static_cast<uint8_t>(0xFF - rfc_crc_run(len, p));
}

extern "C" bool rfc_check_fcs(uint16_t len, const uint8_t *p, uint8_t received_fcs) {
  // A correct FCS is the complement of the register, so the XOR gives 0xFF and the table gives
  // 0xCF. A register of 0x35 needs a received FCS of 0xCA.
  return rfc_crctable[rfc_crc_run(len, p) ^ received_fcs] == kFcsGood;
}

/* ---- Control frames ---- */

extern "C" void rfc_send_sabme(tRFC_MUX_CB *p_mcb, uint8_t dlci) {
  // Commands carry C/R equal to is_initiator and responses its opposite. rfc_parse_data applies
  // the mirrored rule to what the peer sends, so the senders and command_cr there must change
  // together.
  rfc_send_ctrl_frame(p_mcb, dlci, p_mcb->is_initiator, RFCOMM_SABME | RFCOMM_PF);
}

extern "C" void rfc_send_ua(tRFC_MUX_CB *p_mcb, uint8_t dlci) {
  rfc_send_ctrl_frame(p_mcb, dlci, !p_mcb->is_initiator, RFCOMM_UA | RFCOMM_PF);
}

extern "C" void rfc_send_dm(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool pf) {
  // P/F follows the caller here, while SABME, UA and DISC set it unconditionally. The decoder
  // accordingly accepts a DM with either value.
  rfc_send_ctrl_frame(p_mcb, dlci, !p_mcb->is_initiator, static_cast<uint8_t>(RFCOMM_DM | (pf ? RFCOMM_PF : 0)));
}

extern "C" void rfc_send_disc(tRFC_MUX_CB *p_mcb, uint8_t dlci) {
  rfc_send_ctrl_frame(p_mcb, dlci, p_mcb->is_initiator, RFCOMM_DISC | RFCOMM_PF);
}

// address(1) control(1) = 0xFF length(1) = 0x01 credits(1) fcs(1); FCS over 2 octets.
extern "C" void rfc_send_credit(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint8_t credit) {
  BT_HDR *p_buf = rfc_get_buf(RFCOMM_CMD_POOL_ID, RFCOMM_CTRL_FRAME_OFFSET);
  if (p_buf == nullptr) return;
  uint8_t *p = rfc_data(p_buf);
  p[0] = rfc_address(dlci, p_mcb->is_initiator);
  p[1] = RFCOMM_UIH | RFCOMM_PF;
  // Length 0: the credit octet is not part of the information field and is not counted.
  // rfc_parse_data likewise reads it before it compares lengths.
  p[2] = RFCOMM_EA;
  p[3] = credit;
  // A UIH frame's FCS covers address and control only, so neither the length nor the credit octet
  // is protected by it.
  p[4] = rfc_calc_fcs(2, p);
  p_buf->len = 5;
  rfc_check_send_cmd(p_mcb, p_buf);
}

// address(1) control(1) length(1 or 2) [credits(1)] payload(n) fcs(1); FCS over 2 octets.
extern "C" void rfc_send_buf_uih(tRFC_MUX_CB *p_mcb, uint8_t dlci, BT_HDR *p_buf) {
  // Takes ownership of the buffer on every path: it is freed here, queued, or given to L2CAP. The
  // payload must already stand at the offset with enough free room in front for the header.
  const uint16_t n = p_buf->len;
  // The low octet of layer_specific carries credits to grant with the data. It is ignored on DLCI
  // 0, where the decoder expects no credit octet.
  const uint8_t credits = dlci != 0 ? static_cast<uint8_t>(p_buf->layer_specific & 0xFF) : 0;
  const uint16_t hdr = static_cast<uint16_t>((n >= 128 ? 4 : 3) + (credits != 0 ? 1 : 0));
  // Both ends are checked before anything is written: the header must fit in front of the payload,
  // and one octet for the FCS must fit behind it.
  if (p_buf->offset < hdr || p_buf->offset + n + 1u > rfc_buf_capacity(p_buf)) {
    RFCOMM_TRACE_ERROR("rfc_send_buf_uih no room: offset %u len %u", p_buf->offset, n);
    GKI_freebuf(p_buf);
    return;
  }
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - hdr);
  uint8_t *p = rfc_data(p_buf);
  p[0] = rfc_address(dlci, p_mcb->is_initiator);
  p[1] = credits != 0 ? (RFCOMM_UIH | RFCOMM_PF) : RFCOMM_UIH;
  if (n < 128) {
    p[2] = static_cast<uint8_t>((n << 1) | RFCOMM_EA);
  } else {
    // The low seven bits go first with EA clear, the rest in the next octet. For n = 200 these are
    // 0x90 and 0x01, which decode as 72 + 128. With 5 credits the header is 5 octets and the whole
    // frame 206.
    p[2] = static_cast<uint8_t>((n << 1) & 0xFE);
    p[3] = static_cast<uint8_t>(n >> 7);
  }
  // The credit octet is the last of the header, whichever length form was used, hence hdr - 1.
  if (credits != 0) p[hdr - 1] = credits;
  p[hdr + n] = rfc_calc_fcs(2, p);
  p_buf->len = static_cast<uint16_t>(hdr + n + 1);

  if (dlci == 0) {
    rfc_check_send_cmd(p_mcb, p_buf);
  } else {
    // Data bypasses the command queue, so the congestion flag that rfc_check_send_cmd obeys is not
    // looked at on this path.
    L2CA_DataWrite(p_mcb->lcid, p_buf);
  }
}

/* ---- MX messages ---- */

// type(1) length(1) dlci(1) cl(1) priority(1) t1(1) n1(2) n2(1) k(1)
extern "C" void rfc_send_pn(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool is_command, uint16_t mtu, uint8_t cl, uint8_t k) {
  qx::ByteWriter w(nullptr, 0);
  BT_HDR *p_buf = rfc_mx_begin(RFCOMM_MX_PN, is_command, RFCOMM_MX_PN_LEN, &w);
  if (p_buf == nullptr) return;
  w.write_u8(dlci);
  w.write_u8(cl);  // frame type 0 in the low bits
  // A response repeats the priority of the PN held in the shared rfc_cb.frame, so it must be sent
  // before another received message overwrites that record.
  w.write_u8(is_command ? 0 : rfc_cb.frame.u.pn.priority);
  w.write_u8(0);  // T1
  w.write_le16(mtu);
  w.write_u8(0);  // N2
  w.write_u8(k);
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

// type(1) length(1) dlci(1) [baud(1) format(1) flow(1) xon(1) xoff(1) mask(2)]
extern "C" void rfc_send_rpn(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool is_command, const tPORT_LINE_PARAMS *p_pars,
                             uint16_t mask) {
  qx::ByteWriter w(nullptr, 0);
  // A null p_pars selects the one-octet form, which asks for the current settings; `mask` is then
  // not sent.
  const uint8_t len = p_pars != nullptr ? RFCOMM_MX_RPN_LEN : RFCOMM_MX_RPN_REQ_LEN;
  BT_HDR *p_buf = rfc_mx_begin(RFCOMM_MX_RPN, is_command, len, &w);
  if (p_buf == nullptr) return;
  w.write_u8(rfc_mx_dlci_octet(dlci));
  if (p_pars != nullptr) {
    w.write_u8(p_pars->baud_rate);
    // Byte size in bits 0-1, stop bits in bit 2, parity in bit 3, parity type in bits 4-5, the
    // layout rfc_mx_rpn takes apart. Size 3, stop 0, parity 1 and type 1 give 0x1B. The masks keep
    // an out-of-range field from spilling into its neighbours.
    w.write_u8(static_cast<uint8_t>((p_pars->byte_size & 0x03) | ((p_pars->stop_bits & 0x01) << 2) |
                                    ((p_pars->parity & 0x01) << 3) | ((p_pars->parity_type & 0x03) << 4)));
    w.write_u8(p_pars->fc_type & 0x3F);
    w.write_u8(p_pars->xon_char);
    w.write_u8(p_pars->xoff_char);
    w.write_le16(mask);
  }
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

// type(1) length(1) dlci(1) signals(1) [break(1)]
extern "C" void rfc_send_msc(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool is_command, const tPORT_MODEM_CTRL *p_pars) {
  qx::ByteWriter w(nullptr, 0);
  // A zero break signal means no break octet at all, so the choice must be made before the MX
  // length is written.
  const bool with_break = p_pars->break_signal != 0;
  BT_HDR *p_buf = rfc_mx_begin(RFCOMM_MX_MSC, is_command,
                               with_break ? RFCOMM_MX_MSC_LEN_WITH_BREAK : RFCOMM_MX_MSC_LEN_NO_BREAK, &w);
  if (p_buf == nullptr) return;
  const uint8_t s = p_pars->modem_signal;
  w.write_u8(rfc_mx_dlci_octet(dlci));
  // The port's signal bits are mapped one by one because their positions differ from those on the
  // wire. DTR/DSR and CTS/RTS on without flow control give 0x0D.
  w.write_u8(static_cast<uint8_t>(RFCOMM_EA | (p_pars->fc ? 0x02 : 0) | ((s & PORT_DTRDSR_ON) ? 0x04 : 0) |
                                  ((s & PORT_CTSRTS_ON) ? 0x08 : 0) | ((s & PORT_RING_ON) ? 0x40 : 0) |
                                  ((s & PORT_DCD_ON) ? 0x80 : 0)));
  // Bit 1 says a break is present and the upper four bits hold its length, so a break signal of 3
  // is sent as 0x33. Only the low four bits of the signal survive the cast.
  if (with_break) w.write_u8(static_cast<uint8_t>(RFCOMM_EA | 0x02 | (p_pars->break_signal << 4)));
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

// type(1) length(1) dlci(1) status(1)
extern "C" void rfc_send_rls(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool is_command, uint8_t status) {
  qx::ByteWriter w(nullptr, 0);
  BT_HDR *p_buf = rfc_mx_begin(RFCOMM_MX_RLS, is_command, RFCOMM_MX_RLS_LEN, &w);
  if (p_buf == nullptr) return;
  w.write_u8(rfc_mx_dlci_octet(dlci));
  // Bit 0 of the status octet is forced on as the EA bit, and rfc_mx_rls strips it again.
  w.write_u8(static_cast<uint8_t>(status | RFCOMM_EA));
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

// type(1) length(1) = 0x01
extern "C" void rfc_send_fcon(tRFC_MUX_CB *p_mcb, bool is_command) {
  qx::ByteWriter w(nullptr, 0);
  BT_HDR *p_buf = rfc_mx_begin(RFCOMM_MX_FCON, is_command, 0, &w);
  // There is no value to write, so the two octets from rfc_mx_begin are the whole message.
  if (p_buf != nullptr) rfc_send_buf_uih(p_mcb, 0, p_buf);
}

extern "C" void rfc_send_fcoff(tRFC_MUX_CB *p_mcb, bool is_command) {
  qx::ByteWriter w(nullptr, 0);
  BT_HDR *p_buf = rfc_mx_begin(RFCOMM_MX_FCOFF, is_command, 0, &w);
  if (p_buf != nullptr) rfc_send_buf_uih(p_mcb, 0, p_buf);
}

// type(1) length(1) = 0x03 rejected type(1)
extern "C" void rfc_send_nsc(tRFC_MUX_CB *p_mcb) {
  qx::ByteWriter w(nullptr, 0);
  BT_HDR *p_buf = rfc_mx_begin(RFCOMM_MX_NSC, false, RFCOMM_MX_NSC_LEN, &w);
  if (p_buf == nullptr) return;
  // The rejected type octet is rebuilt from the last decoded MX message, so this must run before
  // rfc_cb.frame is reused.
  const tRFC_RX_FRAME &f = rfc_cb.frame;
  w.write_u8(static_cast<uint8_t>(f.type | (f.cr ? RFCOMM_CR_MASK : 0) | (f.ea ? RFCOMM_EA : 0)));
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

// type(1) length(1 or 2) value(n), in front of the value already in the buffer.
extern "C" void rfc_send_test(tRFC_MUX_CB *p_mcb, bool is_command, BT_HDR *p_buf) {
  // Takes ownership of the buffer, whose len must be the value's length alone. Two headers are
  // then put in front in turn, the Test header here and the UIH header in rfc_send_buf_uih, so the
  // offset must leave room for both.
  const uint16_t n = p_buf->len;
  const uint16_t hdr = n < 128 ? 2 : 3;
  if (p_buf->offset < hdr) {
    GKI_freebuf(p_buf);
    return;
  }
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - hdr);
  uint8_t *p = rfc_data(p_buf);
  p[0] = rfc_mx_type(RFCOMM_MX_TEST, is_command);
  if (n < 128) {
    p[1] = static_cast<uint8_t>((n << 1) | RFCOMM_EA);
  } else {
    p[1] = static_cast<uint8_t>((n << 1) & 0xFE);
    p[2] = static_cast<uint8_t>(n >> 7);
  }
  p_buf->len = static_cast<uint16_t>(hdr + n);
  rfc_send_buf_uih(p_mcb, 0, p_buf);
}

/* ---- Received frames ---- */

// address(1) control(1) length(1 or 2) [credits(1)] information(length) fcs(1)
// Every octet is checked to be there before it is read: a frame cut
// anywhere before its FCS is a bad frame.
extern "C" uint8_t rfc_parse_data(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *p_frame, BT_HDR *p_buf) {
  // The buffer stays with the caller. On success its offset and len are narrowed to the
  // information field; on a bad frame they are untouched, though p_frame may be partly filled.
  const uint8_t *p_start = rfc_data(p_buf);
  const uint16_t frame_len = p_buf->len;
  // With three octets assured, the results of the first three reads need no test.
  if (frame_len < 3) {
    RFCOMM_TRACE_ERROR("Bad Length1: %d", frame_len);
    return RFC_EVENT_BAD_FRAME;
  }
  qx::ByteReader r(p_start, frame_len);
  uint8_t address = 0, control = 0, len1 = 0;
  r.read_u8(&address);
  r.read_u8(&control);
  r.read_u8(&len1);
  // RFCOMM addresses are one octet long, so a cleared EA bit cannot belong to a usable frame.
  if ((address & RFCOMM_EA) == 0) {
    RFCOMM_TRACE_ERROR("Bad Address(EA must be 1)");
    return RFC_EVENT_BAD_FRAME;
  }
  p_frame->dlci = address >> 2;
  p_frame->cr = (address & RFCOMM_CR_MASK) ? 1 : 0;
  p_frame->ea = 1;
  // Clears only the P/F bit, so the type can be compared with the frame constants whatever that
  // bit was.
  p_frame->type = control & 0xEF;
  p_frame->pf = (control & RFCOMM_PF) ? 1 : 0;
  p_frame->credit = 0;

  uint16_t length = len1 >> 1;
  if ((len1 & RFCOMM_EA) == 0) {
    uint8_t len2 = 0;
    if (!r.read_u8(&len2)) {
      RFCOMM_TRACE_ERROR("Bad Length1: %d", frame_len);
      return RFC_EVENT_BAD_FRAME;
    }
    // The second octet counts in units of 128: 0x90 then 0x01 gives 72 + 128 = 200. The largest
    // sum, 32767, fits in 16 bits.
    length = static_cast<uint16_t>(length + (len2 << 7));
  }
  // P/F on a UIH frame announces a credit octet only once credit-based flow control is in use, and
  // not on DLCI 0. Read in any other case, it would swallow the first information octet.
  if (p_mcb->flow == PORT_FC_CREDIT && p_frame->type == RFCOMM_UIH && p_frame->pf && p_frame->dlci > 0) {
    if (!r.read_u8(&p_frame->credit)) {
      RFCOMM_TRACE_ERROR("Bad Length1: %d", frame_len);
      return RFC_EVENT_BAD_FRAME;
    }
  }
  // What is left must be the information field and the FCS octet.
  if (r.remaining() < 1) {
    RFCOMM_TRACE_ERROR("Bad Length1: %d", frame_len);
    return RFC_EVENT_BAD_FRAME;
  }
  const size_t info_left = r.remaining() - 1;
  // The match must be exact, so a frame with surplus octets is refused just like a truncated one.
  if (length != info_left) {
    RFCOMM_TRACE_ERROR("Bad Length2 %d %d", length, static_cast<int>(info_left));
    return RFC_EVENT_BAD_FRAME;
  }
  // The number of octets read so far: a 206-octet frame with 200 of information has 206 - 200 - 1
  // = 5 header octets.
  const uint16_t hdr = static_cast<uint16_t>(frame_len - info_left - 1);
  const uint8_t fcs = p_start[frame_len - 1];

  const bool valid_dlci = rfc_valid_dlci(p_frame->dlci);
  // True when the peer sent a command. If this side is the initiator, the peer is the responder
  // and its commands carry C/R 0; otherwise they carry 1.
  const bool command_cr = p_frame->cr == (p_mcb->is_initiator ? 0 : 1);
  uint8_t event = RFC_EVENT_BAD_FRAME;
  switch (p_frame->type) {
    case RFCOMM_DM:
      // Control frames are checked over address, control and length, unlike UIH, which is checked
      // over the first two octets. P/F is not demanded of a DM, as it may come unsolicited.
      if (!command_cr && length == 0 && valid_dlci && rfc_check_fcs(3, p_start, fcs)) {
        event = RFC_EVENT_DM;
      } else {
        RFCOMM_TRACE_ERROR("Bad DM");
      }
      break;
    case RFCOMM_SABME:
      if (command_cr && length == 0 && p_frame->pf && valid_dlci && rfc_check_fcs(3, p_start, fcs)) {
        event = RFC_EVENT_SABME;
      } else {
        RFCOMM_TRACE_ERROR("Bad SABME");
      }
      break;
    case RFCOMM_DISC:
      if (command_cr && length == 0 && p_frame->pf && valid_dlci && rfc_check_fcs(3, p_start, fcs)) {
        event = RFC_EVENT_DISC;
      } else {
        RFCOMM_TRACE_ERROR("Bad DISC");
      }
      break;
    case RFCOMM_UA:
      if (!command_cr && length == 0 && p_frame->pf && valid_dlci && rfc_check_fcs(3, p_start, fcs)) {
        event = RFC_EVENT_UA;
      } else {
        RFCOMM_TRACE_ERROR("Bad UA");
      }
      break;
    case RFCOMM_UIH:
      if (!valid_dlci) {
        RFCOMM_TRACE_ERROR("Bad UIH - invalid DLCI");
      } else if (!rfc_check_fcs(2, p_start, fcs)) {
        RFCOMM_TRACE_ERROR("Bad UIH - FCS");
      } else {
        // A wrong C/R bit on a UIH frame is only logged; the frame is still delivered.
        if (!command_cr) RFCOMM_TRACE_ERROR("Bad UIH - response");
        event = RFC_EVENT_UIH;
      }
      break;
    default:
      break;
  }
  if (event != RFC_EVENT_BAD_FRAME) {
    // Skips the header, and the shorter len cuts off the FCS, so the next reader sees the
    // information field alone.
    p_buf->offset = static_cast<uint16_t>(p_buf->offset + hdr);
    p_buf->len = length;
  }
  return event;
}

namespace {

// Echoes a Test command's value in a Test response. The received buffer is
// used when the value fits in it with the headers in front; otherwise the
// value is copied into a new MX buffer.
void rfc_echo_test(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf, const uint8_t *p_value, uint16_t n) {
  // The headroom must hold the Test and UIH headers that are added later, and the extra octet is
  // for the FCS. Takes ownership of p_buf on both paths.
  if (RFCOMM_TEST_HEADROOM + n + 1u <= rfc_buf_capacity(p_buf)) {
    uint8_t *p_to = reinterpret_cast<uint8_t *>(p_buf + 1) + RFCOMM_TEST_HEADROOM;
    // p_value points into this same buffer, so source and target can overlap and memcpy would not
    // do.
    memmove(p_to, p_value, n);
    p_buf->offset = RFCOMM_TEST_HEADROOM;
    p_buf->len = n;
    rfc_send_test(p_mcb, false, p_buf);
    return;
  }
  // Once rfc_send_test has put its 2 or 3 octets in front, the message starts exactly at
  // RFCOMM_MX_OFFSET, like any other MX message.
  const uint16_t at = static_cast<uint16_t>(RFCOMM_MX_OFFSET + (n < 128 ? 2 : 3));
  BT_HDR *p_echo = rfc_get_buf(RFCOMM_CMD_POOL_ID, at);
  if (p_echo != nullptr) {
    memcpy(rfc_data(p_echo), p_value, n);
    p_echo->len = n;
    rfc_send_test(p_mcb, false, p_echo);
  }
  // Freed only after the copy, since the value lives in it. If no new buffer was available, the
  // echo is simply not sent.
  GKI_freebuf(p_buf);
}

// Each handler reads its message's value from `r`, which holds exactly the
// value octets, and returns true when the message was handed on.
bool rfc_mx_pn(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *f, qx::ByteReader r) {
  // dlci(1) cl(1) priority(1) t1(1) n1(2) n2(1) k(1)
  uint8_t dlci = 0, cl = 0, priority = 0;
  // The exact length is tested first, so the results of the reads below can be ignored.
  if (r.remaining() != RFCOMM_MX_PN_LEN) {
    RFCOMM_TRACE_ERROR("Bad PN frame");
    return false;
  }
  r.read_u8(&dlci);
  r.read_u8(&cl);
  r.read_u8(&priority);
  r.read_u8(&f->u.pn.t1);
  r.read_le16(&f->u.pn.mtu);
  r.read_u8(&f->u.pn.n2);
  r.read_u8(&f->u.pn.k);
  // The fields of `f` are written before they are judged, so a refused message leaves them
  // changed. The type, C/R and EA that rfc_send_nsc needs are not touched.
  f->dlci = dlci & 0x3F;
  // One octet carries two fields: the frame type in the low half and the convergence layer in the
  // high half, which stays unshifted.
  f->u.pn.frame_type = cl & 0x0F;
  f->u.pn.conv_layer = cl & 0xF0;
  f->u.pn.priority = priority & 0x3F;
  f->u.pn.k &= 0x07;
  // PN concerns a port, so DLCI 0 is refused here although rfc_valid_dlci allows it.
  if (f->dlci < 2 || f->dlci > RFCOMM_MAX_DLCI || f->u.pn.mtu < RFCOMM_PN_MTU_MIN || f->u.pn.mtu > RFCOMM_PN_MTU_MAX) {
    RFCOMM_TRACE_ERROR("Bad PN frame");
    return false;
  }
  rfc_process_pn(p_mcb, f->cr, f);
  return true;
}

bool rfc_mx_rpn(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *f, qx::ByteReader r) {
  // dlci(1) [baud(1) format(1) flow(1) xon(1) xoff(1) mask(2)]
  uint8_t dlci_octet = 0;
  const size_t len = r.remaining();
  // The order counts: the length is proved before the octet is read, and the octet is read before
  // it is judged.
  if ((len != RFCOMM_MX_RPN_LEN && len != RFCOMM_MX_RPN_REQ_LEN) || !r.read_u8(&dlci_octet) ||
      !rfc_good_dlci_octet(dlci_octet)) {
    RFCOMM_TRACE_ERROR("Bad RPN frame");
    return false;
  }
  f->dlci = dlci_octet >> 2;
  // The length alone tells a query from a setting. For a query the other RPN fields are not
  // written and may hold leftovers of an earlier message.
  f->u.rpn.is_request = len == RFCOMM_MX_RPN_REQ_LEN;
  if (!f->u.rpn.is_request) {
    uint8_t format = 0;
    r.read_u8(&f->u.rpn.baud_rate);
    r.read_u8(&format);
    r.read_u8(&f->u.rpn.fc_type);
    r.read_u8(&f->u.rpn.xon_char);
    r.read_u8(&f->u.rpn.xoff_char);
    r.read_le16(&f->u.rpn.param_mask);
    // Undoes the packing of rfc_send_rpn: 0x1B gives size 3, stop 0, parity 1 and type 1.
    f->u.rpn.byte_size = format & 0x03;
    f->u.rpn.stop_bits = (format >> 2) & 0x01;
    f->u.rpn.parity = (format >> 3) & 0x01;
    f->u.rpn.parity_type = (format >> 4) & 0x03;
    f->u.rpn.fc_type &= 0x3F;
    f->u.rpn.param_mask &= RFCOMM_RPN_PM_MASK;
  }
  rfc_process_rpn(p_mcb, f->cr, f->u.rpn.is_request, f);
  return true;
}

bool rfc_mx_msc(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *f, qx::ByteReader r) {
  // dlci(1) signals(1) [break(1)]
  uint8_t dlci_octet = 0;
  const size_t len = r.remaining();
  // Only a minimum is set: a value longer than the break form is accepted and its surplus ignored.
  if (len < RFCOMM_MX_MSC_LEN_NO_BREAK) {
    RFCOMM_TRACE_ERROR("Bad MSC frame: %u < %u", static_cast<unsigned>(len), RFCOMM_MX_MSC_LEN_NO_BREAK);
    return false;
  }
  r.read_u8(&dlci_octet);
  if (!rfc_good_dlci_octet(dlci_octet)) {
    RFCOMM_TRACE_ERROR("Bad MSC frame");
    return false;
  }
  f->dlci = dlci_octet >> 2;
  r.read_u8(&f->u.msc.signals);
  // Cleared first because the union is shared by all message types and would otherwise show old
  // contents when no break octet came.
  f->u.msc.break_present = 0;
  f->u.msc.break_duration = 0;
  if (len == RFCOMM_MX_MSC_LEN_WITH_BREAK) {
    uint8_t brk = 0;
    r.read_u8(&brk);
    // The octet 0x33 gives present 1 and duration 3, matching what rfc_send_msc builds.
    f->u.msc.break_present = (brk >> 1) & 0x01;
    f->u.msc.break_duration = brk >> 4;
  }
  rfc_process_msc(p_mcb, f->cr, f);
  return true;
}

bool rfc_mx_rls(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *f, qx::ByteReader r) {
  // dlci(1) status(1)
  uint8_t dlci_octet = 0, status = 0;
  if (r.remaining() != RFCOMM_MX_RLS_LEN) return false;
  r.read_u8(&dlci_octet);
  r.read_u8(&status);
  if (!rfc_good_dlci_octet(dlci_octet)) return false;
  f->dlci = dlci_octet >> 2;
  // Drops the EA bit so that only status bits reach the handler.
  f->u.rls.line_status = status & 0xFE;
  rfc_process_rls(p_mcb, f->cr, f);
  return true;
}

bool rfc_mx_nsc(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *f, qx::ByteReader r) {
  // rejected type(1)
  uint8_t rejected = 0;
  if (!f->cr || r.remaining() != RFCOMM_MX_NSC_LEN) return false;
  r.read_u8(&rejected);
  // The octet is split into the three parts that rfc_send_nsc joins, naming the message the peer
  // did not accept.
  f->u.nsc.ea = rejected & RFCOMM_EA;
  f->u.nsc.cr = (rejected & RFCOMM_CR_MASK) ? 1 : 0;
  f->u.nsc.type = rejected & 0xFC;
  rfc_process_nsc(p_mcb, f);
  return true;
}

}  // namespace

// type(1) length(1 or 2) value(length)
// Always consumes the buffer. A command that is not handed on draws NSC.
extern "C" void rfc_process_mx_message(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf) {
  // The decoded message lives in the shared rfc_cb.frame, replacing what the frame decoder or an
  // earlier message left there. Replies that read it must go out before the next message.
  tRFC_RX_FRAME *f = &rfc_cb.frame;
  qx::ByteReader r(rfc_data(p_buf), p_buf->len);
  uint8_t type_octet = 0;
  if (!r.read_u8(&type_octet) || (type_octet & RFCOMM_EA) == 0) {
    RFCOMM_TRACE_ERROR("Illegal MX Frame ea:%d len:%d", type_octet & RFCOMM_EA, p_buf->len);
    GKI_freebuf(p_buf);
    return;
  }
  f->ea = 1;
  f->cr = (type_octet & RFCOMM_CR_MASK) ? 1 : 0;
  f->type = type_octet & 0xFC;

  // The value is kept in 8 bits: a two-octet length adds only its low bit.
  uint8_t len1 = 0, len2 = 0;
  bool have_len = r.read_u8(&len1);
  uint8_t length = static_cast<uint8_t>(len1 >> 1);
  if (have_len && (len1 & RFCOMM_EA) == 0) {
    have_len = r.read_u8(&len2);
    length = static_cast<uint8_t>(length + (len2 << 7));
  }
  // The length must match what is left exactly. A 300-octet value is announced as 0x58 0x02, which
  // comes to 44 in 8 bits, so it is dropped here. No NSC is sent for a malformed message.
  if (!have_len || length != r.remaining()) {
    RFCOMM_TRACE_ERROR("Bad MX frame");
    GKI_freebuf(p_buf);
    return;
  }
  // Handlers take the reader by value, so each works on its own cursor.
  const qx::ByteReader value(r.ptr(), length);

  bool handed_on = false;
  switch (f->type) {
    case RFCOMM_MX_NSC:
      handed_on = rfc_mx_nsc(p_mcb, f, value);
      break;
    case RFCOMM_MX_TEST:
      // An empty Test counts as not handed on, so a command of this kind is answered with NSC.
      if (length < 1) break;
      // This points into p_buf, which is why Test messages pass the buffer along instead of
      // reaching the common free below.
      f->u.test.p_data = value.ptr();
      f->u.test.data_len = length;
      if (f->cr) {
        rfc_echo_test(p_mcb, p_buf, value.ptr(), length);
      } else {
        rfc_process_test_rsp(p_mcb, p_buf);
      }
      return;  // the buffer went with the message
    case RFCOMM_MX_RLS:
      handed_on = rfc_mx_rls(p_mcb, f, value);
      break;
    case RFCOMM_MX_FCOFF:
      if (length == 0) {
        rfc_process_fcoff(p_mcb, f->cr);
        handed_on = true;
      }
      break;
    case RFCOMM_MX_FCON:
      if (length == 0) {
        rfc_process_fcon(p_mcb, f->cr);
        handed_on = true;
      }
      break;
    case RFCOMM_MX_PN:
      handed_on = rfc_mx_pn(p_mcb, f, value);
      break;
    case RFCOMM_MX_RPN:
      handed_on = rfc_mx_rpn(p_mcb, f, value);
      break;
    case RFCOMM_MX_MSC:
      handed_on = rfc_mx_msc(p_mcb, f, value);
      break;
    default:
      break;
  }
  GKI_freebuf(p_buf);
  // Only commands are answered, so a response that is not understood ends here. The buffer is
  // already gone, but rfc_send_nsc needs only rfc_cb.frame.
  if (!handed_on && f->cr) rfc_send_nsc(p_mcb);
}
