// The signalling PDUs L2CAP sends, and the processing of configuration
// options on both sides of a channel's configuration.
#include <string.h>

#include "btm_int.h"
#include "btu.h"
#include "byte_cursor.h"
#include "hcimsgs.h"
#include "l2c_int.h"

namespace {

// Builds the L2CAP signalling commands sent to a peer and works both sides' configuration options
// into a channel's state. Apart from the option rejection, which sizes its own buffer, a sender
// gets a buffer with its headers from l2cu_build_header, writes the payload at l2cu_cmd_data and
// passes the buffer on through send. When no buffer can be had, a sender logs and returns, and its
// caller is not told. The configuration functions edit the caller's p_cfg in place and keep the
// agreed values in the channel's local_cfg and peer_cfg, which later responses and the segment
// size are drawn from.
constexpr uint8_t kCmdPoolId = 2;  // signalling PDUs
// handle(2) hci_len(2) l2cap_len(2) cid(2) code(1) id(1) cmd_len(2)
constexpr uint16_t kHciHdrLen = 4;
constexpr uint16_t kL2capHdrLen = 4;
constexpr uint16_t kCmdHdrLen = 4;
// 4 + 4 + 4 = 12 bytes, so the command's data starts 12 bytes after the HCI handle field.
constexpr uint16_t kCmdOffset = kHciHdrLen + kL2capHdrLen + kCmdHdrLen;
// A PDU starts after the room the transport needs in front for the H4
// packet type; without it the packet is not sent.
constexpr uint16_t kBufOffset = BT_HDR_TX_HEADROOM;
constexpr uint8_t kPoolBusyPercent = 10;  // echo requests go unanswered above this
// What an echo response needs in its buffer besides the echoed data.
constexpr uint16_t kEchoRspOverhead = sizeof(BT_HDR) + kBufOffset + kCmdOffset;
// The largest rejection whose buffer size (BT_HDR, headroom, headers) fits in 16 bits.
constexpr uint16_t kMaxCfgRejLen = 65509 - kBufOffset;
// Packet boundary flag 10 in bits 12 and 13 of the HCI handle field: handle 0x0001 goes out as
// 0x2001.
constexpr uint16_t kFlushableStart = 0x2000;
constexpr uint16_t kMaxFlushToutMs = 1279;  // the largest HCI can take


// The 8-bit counter is shared by all requests on the link. It wraps from 255 to 0, which
// l2cu_adj_id turns into 1, so the identifiers returned run from 1 to 255.
uint8_t next_id(tL2C_LCB *p_lcb) {
  ++p_lcb->id;
  l2cu_adj_id(p_lcb, L2CAP_ADJ_ZERO_ID);
  return p_lcb->id;
}

// Signalling belongs to the link and not to a channel, hence the null channel. Callers do not
// touch the buffer after this.
void send(tL2C_LCB *p_lcb, BT_HDR *p_buf) { l2c_link_check_send_pkts(p_lcb, nullptr, p_buf); }

// Usable only on a buffer from l2cu_build_header, whose offset is already set; data_len must be
// the length given there, as it bounds the writes.
qx::ByteWriter writer(BT_HDR *p_buf, uint16_t data_len) { return qx::ByteWriter(l2cu_cmd_data(p_buf), data_len); }

// The options of a request or response, in their wire order; FCS only in
// requests.
uint16_t options_len(const tL2CAP_CHNL_CFG *p_cfg, bool with_fcs) {
  // Must count exactly the options write_options writes, under the same conditions. The sum goes
  // into the headers before any option is written, so an option added to one function must be
  // added to the other.
  uint16_t len = 0;
  if (p_cfg->mtu_present) len += L2CAP_CFG_OPTION_OVERHEAD + L2CAP_CFG_MTU_LEN;
  if (p_cfg->flush_tout_present) len += L2CAP_CFG_OPTION_OVERHEAD + L2CAP_CFG_FLUSH_TOUT_LEN;
  if (p_cfg->qos_present) len += L2CAP_CFG_OPTION_OVERHEAD + L2CAP_CFG_QOS_LEN;
  if (p_cfg->fcr_present) len += L2CAP_CFG_OPTION_OVERHEAD + L2CAP_CFG_FCR_LEN;
  if (with_fcs && p_cfg->fcs_present) len += L2CAP_CFG_OPTION_OVERHEAD + L2CAP_CFG_FCS_LEN;
  if (p_cfg->ext_fs_present) len += L2CAP_CFG_OPTION_OVERHEAD + L2CAP_CFG_EXT_FLOW_LEN;
  return len;
}

// type(1) len(1) value, for each option present
void write_options(qx::ByteWriter &w, const tL2CAP_CHNL_CFG *p_cfg, const tL2CAP_FCR_PARAMS &fcr, bool with_fcs) {
  if (p_cfg->mtu_present) {
    w.write_u8(L2CAP_CFG_TYPE_MTU);
    w.write_u8(L2CAP_CFG_MTU_LEN);
    w.write_le16(p_cfg->mtu);
  }
  if (p_cfg->flush_tout_present) {
    w.write_u8(L2CAP_CFG_TYPE_FLUSH_TOUT);
    w.write_u8(L2CAP_CFG_FLUSH_TOUT_LEN);
    w.write_le16(p_cfg->flush_tout);
  }
  if (p_cfg->qos_present) {
    // flags(1) service_type(1) token_rate(4) bucket(4) peak(4) latency(4) delay_variation(4)
    w.write_u8(L2CAP_CFG_TYPE_QOS);
    w.write_u8(L2CAP_CFG_QOS_LEN);
    w.write_u8(p_cfg->qos.qos_flags);
    w.write_u8(p_cfg->qos.service_type);
    w.write_le32(p_cfg->qos.token_rate);
    w.write_le32(p_cfg->qos.token_bucket_size);
    w.write_le32(p_cfg->qos.peak_bandwidth);
    w.write_le32(p_cfg->qos.latency);
    w.write_le32(p_cfg->qos.delay_variation);
  }
  if (p_cfg->fcr_present) {
    // mode(1) tx_win(1) max_transmit(1) rtrans_tout(2) mon_tout(2) mps(2)
    w.write_u8(L2CAP_CFG_TYPE_FCR);
    w.write_u8(L2CAP_CFG_FCR_LEN);
    // The values come from the fcr argument and not from p_cfg->fcr, because a configuration
    // response replaces the two timeouts with the channel's own.
    w.write_u8(fcr.mode);
    w.write_u8(fcr.tx_win_sz);
    w.write_u8(fcr.max_transmit);
    w.write_le16(fcr.rtrans_tout);
    w.write_le16(fcr.mon_tout);
    w.write_le16(fcr.mps);
  }
  if (with_fcs && p_cfg->fcs_present) {
    w.write_u8(L2CAP_CFG_TYPE_FCS);
    w.write_u8(L2CAP_CFG_FCS_LEN);
    w.write_u8(p_cfg->fcs);
  }
  if (p_cfg->ext_fs_present) {
    // id(1) service_type(1) max_sdu(2) sdu_inter_arrival(4) access_latency(4) flush_timeout(4)
    w.write_u8(L2CAP_CFG_TYPE_EXT_FLOW);
    w.write_u8(L2CAP_CFG_EXT_FLOW_LEN);
    w.write_u8(p_cfg->ext_fs.id);
    w.write_u8(p_cfg->ext_fs.service_type);
    w.write_le16(p_cfg->ext_fs.max_sdu_size);
    w.write_le32(p_cfg->ext_fs.sdu_inter_arrival);
    w.write_le32(p_cfg->ext_fs.access_latency);
    w.write_le32(p_cfg->ext_fs.flush_timeout);
  }
}

// The top bit only marks an option as a hint, so it is masked off first: 0x81 is judged as type
// 0x01, the MTU, and is known.
bool is_known_option(uint8_t type) { return (type & 0x7F) >= L2CAP_CFG_TYPE_MTU && (type & 0x7F) <= L2CAP_CFG_TYPE_EXT_FLOW; }

}  // namespace

/* ---- Building PDUs ---- */

extern "C" void l2cu_adj_id(tL2C_LCB *p_lcb, uint8_t adj_mask) {
  // Acts only when the mask asks for it and the identifier is 0, since 0 is not a valid signalling
  // identifier.
  if ((adj_mask & L2CAP_ADJ_ZERO_ID) && p_lcb->id == 0) p_lcb->id = 1;
}

// Reads p_buf->offset, so the offset must be set before the call.
extern "C" uint8_t *l2cu_cmd_data(BT_HDR *p_buf) { return reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset + kCmdOffset; }

// handle(2) hci_len(2) l2cap_len(2) cid(2) code(1) id(1) cmd_len(2) data
extern "C" BT_HDR *l2cu_build_header(tL2C_LCB *p_lcb, uint16_t data_len, uint8_t code, uint8_t id) {
  // The sum is taken in at least 32 bits, so a data_len near 65535 cannot wrap and pass the check.
  // Data too large for one pool buffer is refused here, before anything is allocated.
  if (sizeof(BT_HDR) + kBufOffset + kCmdOffset + static_cast<uint32_t>(data_len) > GKI_get_pool_bufsize(kCmdPoolId)) {
    L2CAP_TRACE_ERROR("l2cu_build_header - no buffer");
    return nullptr;
  }
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(kCmdPoolId));
  if (p_buf == nullptr) {
    L2CAP_TRACE_ERROR("l2cu_build_header - no buffer");
    return nullptr;
  }
  p_buf->offset = kBufOffset;
  // Counts from the HCI handle on. With data_len 4, len is 16, the HCI length 12, the L2CAP length
  // 8 and the command length 4: each length leaves out its own header and those before it.
  p_buf->len = static_cast<uint16_t>(data_len + kCmdOffset);
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  qx::ByteWriter w(reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset, kCmdOffset);
  w.write_le16(static_cast<uint16_t>(p_lcb->handle | l2cb.nonflush_pb_bits));
  w.write_le16(static_cast<uint16_t>(data_len + kL2capHdrLen + kCmdHdrLen));
  w.write_le16(static_cast<uint16_t>(data_len + kCmdHdrLen));
  w.write_le16(L2CAP_SIGNALLING_CID);
  w.write_u8(code);
  w.write_u8(id);
  w.write_le16(data_len);
  return p_buf;
}

// reason(2) [mtu(2) | rcid(2) lcid(2)]
extern "C" void l2cu_send_peer_cmd_reject(tL2C_LCB *p_lcb, uint16_t reason, uint8_t rem_id, uint16_t p1,
                                          uint16_t p2) {
  // Reason 1 (MTU exceeded) carries one value, reason 2 (invalid CID) carries two, and other
  // reasons carry none; p1 and p2 are then ignored.
  const uint16_t len = reason == 1 ? 4 : reason == 2 ? 6 : 2;
  BT_HDR *p_buf = l2cu_build_header(p_lcb, len, L2CAP_CMD_REJECT, rem_id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer cmd_rej");
    return;
  }
  qx::ByteWriter w = writer(p_buf, len);
  w.write_le16(reason);
  if (len >= 4) w.write_le16(p1);
  if (len >= 6) w.write_le16(p2);
  send(p_lcb, p_buf);
}

// psm(2) scid(2)
extern "C" void l2cu_send_peer_connect_req(tL2C_CCB *p_ccb) {
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  // The identifier is kept in the channel and is used up even if no buffer is found below.
  p_ccb->our_id = next_id(p_lcb);
  BT_HDR *p_buf = l2cu_build_header(p_lcb, 4, L2CAP_CMD_CONN_REQ, p_ccb->our_id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for conn_req");
    return;
  }
  qx::ByteWriter w = writer(p_buf, 4);
  w.write_le16(p_ccb->p_rcb->user_psm);
  w.write_le16(p_ccb->local_cid);
  send(p_lcb, p_buf);
}

// dcid(2) scid(2) result(2) status(2)
extern "C" void l2cu_send_peer_connect_rsp(tL2C_CCB *p_ccb, uint16_t result, uint16_t status) {
  if (result == L2CAP_CONN_PENDING) {
    // Said once per channel.
    if (p_ccb->chnl_flags & CCB_FLAG_SENT_PENDING) return;
    // Set before the buffer is requested, so a pending response lost for want of a buffer is not
    // tried again. Other results do not look at the flag and still go out after a pending one.
    p_ccb->chnl_flags |= CCB_FLAG_SENT_PENDING;
  }
  BT_HDR *p_buf = l2cu_build_header(p_ccb->p_lcb, 8, L2CAP_CMD_CONN_RSP, p_ccb->peer_id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for conn_rsp");
    return;
  }
  qx::ByteWriter w = writer(p_buf, 8);
  // The fields are named from the peer's side: its destination is our local CID, its source our
  // remote CID.
  w.write_le16(p_ccb->local_cid);
  w.write_le16(p_ccb->remote_cid);
  w.write_le16(result);
  w.write_le16(status);
  send(p_ccb->p_lcb, p_buf);
}

// Takes the link and the peer's CID instead of a channel, so a connection can be refused without
// one. The destination CID goes out as 0, as no channel was made for it.
extern "C" void l2cu_reject_connection(tL2C_LCB *p_lcb, uint16_t remote_cid, uint8_t rem_id, uint16_t result) {
  BT_HDR *p_buf = l2cu_build_header(p_lcb, 8, L2CAP_CMD_CONN_RSP, rem_id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for conn_req");
    return;
  }
  qx::ByteWriter w = writer(p_buf, 8);
  w.write_le16(0);
  w.write_le16(remote_cid);
  w.write_le16(result);
  w.write_le16(0);
  send(p_lcb, p_buf);
}

// dcid(2) flags(2) options
extern "C" void l2cu_send_peer_config_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  p_ccb->our_id = next_id(p_lcb);
  // The 4 is the CID and the flags. A request with only the MTU has 4 + 2 + 2 = 8 bytes of data.
  const uint16_t len = static_cast<uint16_t>(4 + options_len(p_cfg, true));
  BT_HDR *p_buf = l2cu_build_header(p_lcb, len, L2CAP_CMD_CONFIG_REQ, p_ccb->our_id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for conn_req");
    return;
  }
  qx::ByteWriter w = writer(p_buf, len);
  w.write_le16(p_ccb->remote_cid);
  w.write_le16(p_cfg->flags);
  write_options(w, p_cfg, p_cfg->fcr, true);
  send(p_lcb, p_buf);
}

// scid(2) flags(2) result(2) options; the FCR option carries our own timeouts
extern "C" void l2cu_send_peer_config_rsp(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  const uint16_t len = static_cast<uint16_t>(6 + options_len(p_cfg, false));
  BT_HDR *p_buf = l2cu_build_header(p_ccb->p_lcb, len, L2CAP_CMD_CONFIG_RSP, p_ccb->peer_id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for conn_req");
    return;
  }
  // Works on a copy, so the caller's p_cfg keeps the timeouts it came with. If the FCR option is
  // absent, write_options never reads the copy.
  tL2CAP_FCR_PARAMS fcr = p_cfg->fcr;
  fcr.rtrans_tout = p_ccb->local_cfg.fcr.rtrans_tout;
  fcr.mon_tout = p_ccb->local_cfg.fcr.mon_tout;
  qx::ByteWriter w = writer(p_buf, len);
  w.write_le16(p_ccb->remote_cid);
  w.write_le16(p_cfg->flags);
  w.write_le16(p_cfg->result);
  write_options(w, p_cfg, fcr, false);
  send(p_ccb->p_lcb, p_buf);
}

// scid(2) flags(2) result(2)=3, then the unknown options of the request.
// Only whole options that lie inside the request are copied, and only the
// unknown ones the parser counted in rej_len, so every length holds what
// was copied.
extern "C" void l2cu_send_peer_config_rej(tL2C_CCB *p_ccb, const uint8_t *p_options, uint16_t options_len,
                                          uint16_t rej_len) {
  // Checked before the size below is cut to 16 bits; a longer rejection would wrap to a small
  // buffer.
  if (rej_len > kMaxCfgRejLen) {
    L2CAP_TRACE_ERROR("L2CAP - cfg_rej pkt size exceeds buffer design max limit.");
    return;
  }
  auto *p_buf =
      static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(rej_len + sizeof(BT_HDR) + kBufOffset + kCmdOffset + 6)));
  if (p_buf == nullptr) {
    L2CAP_TRACE_ERROR("L2CAP - no buffer for cfg_rej");
    return;
  }
  uint8_t *p_start = reinterpret_cast<uint8_t *>(p_buf + 1) + kBufOffset;
  // The options are written first, behind room for the headers and the 6 fixed bytes, because the
  // header lengths depend on how much is really copied. The writer is limited to rej_len, the
  // space allocated for options.
  qx::ByteWriter opts(p_start + kCmdOffset + 6, rej_len);
  qx::ByteReader r(p_options, options_len);
  uint8_t type = 0, len = 0;
  while (r.read_u8(&type) && r.read_u8(&len)) {
    // Taken before the skip, which moves the reader past the value.
    const uint8_t *p_value = r.ptr();
    if (!r.skip(len)) break;  // not wholly inside the request
    // Known options are not reported, and neither are unknown ones with the hint bit 0x80, which
    // the receiver may ignore.
    if (is_known_option(type) || (type & 0x80) != 0) continue;
    if (opts.remaining() < static_cast<size_t>(L2CAP_CFG_OPTION_OVERHEAD) + len) {
      L2CAP_TRACE_WARNING("L2CAP - cfg_rej exceeds allocated buffer");
      break;
    }
    opts.write_u8(type);
    opts.write_u8(len);
    opts.write_bytes(p_value, len);
  }
  // Can be less than rej_len if the loop stopped early. An unknown option of type 0x20 with a
  // one-byte value copies 3 bytes, which gives a command length of 9, an L2CAP length of 13 and an
  // HCI length of 17.
  const uint16_t copied = static_cast<uint16_t>(rej_len - opts.remaining());

  p_buf->offset = kBufOffset;
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  p_buf->len = static_cast<uint16_t>(kCmdOffset + 6 + copied);
  qx::ByteWriter w(p_start, kCmdOffset + 6);
  w.write_le16(static_cast<uint16_t>(p_ccb->p_lcb->handle | kFlushableStart));
  w.write_le16(static_cast<uint16_t>(copied + 6 + kCmdHdrLen + kL2capHdrLen));
  w.write_le16(static_cast<uint16_t>(copied + 6 + kCmdHdrLen));
  w.write_le16(L2CAP_SIGNALLING_CID);
  w.write_u8(L2CAP_CMD_CONFIG_RSP);
  w.write_u8(p_ccb->peer_id);
  w.write_le16(static_cast<uint16_t>(copied + 6));
  w.write_le16(p_ccb->remote_cid);
  w.write_le16(0);
  w.write_le16(L2CAP_CFG_UNKNOWN_OPTIONS);
  L2CAP_TRACE_DEBUG("L2CAP - cfg_rej pkt hci_len=%d, l2cap_len=%d", copied + 6 + kCmdHdrLen + kL2capHdrLen,
                    copied + 6 + kCmdHdrLen);
  send(p_ccb->p_lcb, p_buf);
}

// dcid(2) scid(2); in basic mode the SDUs still waiting leave first
extern "C" void l2cu_send_peer_disc_req(tL2C_CCB *p_ccb) {
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  // Only the peer's basic mode empties the queue here; in other modes the waiting SDUs stay where
  // they are. They must be handed over before the request is built, or they would follow the
  // disconnection.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
    while (!GKI_queue_is_empty(&p_ccb->xmit_hold_q)) {
      auto *p_sdu = static_cast<BT_HDR *>(GKI_dequeue(&p_ccb->xmit_hold_q));
      // Queued SDUs get their HCI header only now, so this must come before each hand-over.
      l2cu_set_acl_hci_header(p_sdu, p_ccb);
      l2c_link_check_send_pkts(p_lcb, p_ccb, p_sdu);
    }
  }
  p_ccb->our_id = next_id(p_lcb);
  BT_HDR *p_buf = l2cu_build_header(p_lcb, 4, L2CAP_CMD_DISC_REQ, p_ccb->our_id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for disc_req");
    return;
  }
  qx::ByteWriter w = writer(p_buf, 4);
  w.write_le16(p_ccb->remote_cid);
  w.write_le16(p_ccb->local_cid);
  send(p_lcb, p_buf);
}

// dcid(2) scid(2)
extern "C" void l2cu_send_peer_disc_rsp(tL2C_LCB *p_lcb, uint8_t remote_id, uint16_t local_cid, uint16_t remote_cid) {
  BT_HDR *p_buf = l2cu_build_header(p_lcb, 4, L2CAP_CMD_DISC_RSP, remote_id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for disc_rsp");
    return;
  }
  qx::ByteWriter w = writer(p_buf, 4);
  // Repeats the CID pair of the peer's request, where the destination is our local CID. Both are
  // passed in, so no channel needs to exist any more.
  w.write_le16(local_cid);
  w.write_le16(remote_cid);
  send(p_lcb, p_buf);
}

// data
extern "C" void l2cu_send_peer_echo_req(tL2C_LCB *p_lcb, const uint8_t *p_data, uint16_t data_len) {
  // The identifier is taken even if the build fails. Data too large for a pool buffer makes it
  // fail, and then nothing is sent.
  BT_HDR *p_buf = l2cu_build_header(p_lcb, data_len, L2CAP_CMD_ECHO_REQ, next_id(p_lcb));
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for echo_req");
    return;
  }
  // With no data the copy is skipped, so p_data may then be null.
  if (data_len != 0) memcpy(l2cu_cmd_data(p_buf), p_data, data_len);
  send(p_lcb, p_buf);
}

// data; each identifier is answered once, and nothing while the signalling
// pool is busy
extern "C" void l2cu_send_peer_echo_rsp(tL2C_LCB *p_lcb, uint8_t id, const uint8_t *p_data, uint16_t data_len) {
  if (id == 0 || id == p_lcb->last_echo_id) {
    L2CAP_TRACE_WARNING("L2CAP ignoring duplicate echo request (%d)", id);
    return;
  }
  // Recorded before the pool check, so a request dropped because the pool is busy is not answered
  // if it is repeated with the same identifier.
  p_lcb->last_echo_id = id;
  if (GKI_poolutilization(kCmdPoolId) > kPoolBusyPercent) {
    L2CAP_TRACE_WARNING("L2CAP gki pool used up to more than 10%%, ignore echo response");
    return;
  }
  const uint16_t pool_size = GKI_get_pool_bufsize(kCmdPoolId);
  const uint16_t acl_pkt_size = BTU_AclPktSize();
  const uint16_t room_base = pool_size > acl_pkt_size ? static_cast<uint16_t>(acl_pkt_size - kHciHdrLen) : pool_size;
  const uint16_t room = room_base > kEchoRspOverhead ? static_cast<uint16_t>(room_base - kEchoRspOverhead) : 0;
  // Data that does not fit is left out whole, not cut short: with room for 100 bytes, a request
  // with 101 gets an empty response.
  if (data_len > room) data_len = 0;
  BT_HDR *p_buf = l2cu_build_header(p_lcb, data_len, L2CAP_CMD_ECHO_RSP, id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for echo_rsp");
    return;
  }
  if (data_len != 0) memcpy(l2cu_cmd_data(p_buf), p_data, data_len);
  send(p_lcb, p_buf);
}

// info_type(2)
extern "C" void l2cu_send_peer_info_req(tL2C_LCB *p_lcb, uint16_t info_type) {
  BT_HDR *p_buf = l2cu_build_header(p_lcb, 2, L2CAP_CMD_INFO_REQ, next_id(p_lcb));
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for info_req");
    return;
  }
  L2CAP_TRACE_EVENT("l2cu_send_peer_info_req: type 0x%04x", info_type);
  writer(p_buf, 2).write_le16(info_type);
  // The wait flag and timer are set only once a buffer is in hand, so a request that could not be
  // built leaves the link waiting for nothing.
  p_lcb->info_rsp_wait = true;
  btu_start_timer(&p_lcb->info_timer, BTU_TTYPE_L2CAP_INFO, L2CAP_INFO_TOUT);
  send(p_lcb, p_buf);
}

// info_type(2) result(2) data
extern "C" void l2cu_send_peer_info_rsp(tL2C_LCB *p_lcb, uint8_t remote_id, uint16_t info_type) {
  // Sizes the response before it is built. These cases must match those of the second switch,
  // which writes the data; a type left at 0 is answered as not supported, with 4 bytes in all.
  uint16_t data_len = 0;
  switch (info_type) {
    case L2CAP_INFO_EXT_FEATURES:
      data_len = 4;
      break;
    case L2CAP_INFO_FIXED_CHNLS:
      data_len = 8;
      break;
    case L2CAP_INFO_CONNLESS_MTU:
      data_len = 2;
      break;
    default:
      break;
  }
  const uint16_t len = static_cast<uint16_t>(4 + data_len);
  BT_HDR *p_buf = l2cu_build_header(p_lcb, len, L2CAP_CMD_INFO_RSP, remote_id);
  if (p_buf == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no buffer for info_rsp");
    return;
  }
  qx::ByteWriter w = writer(p_buf, len);
  w.write_le16(info_type);
  w.write_le16(data_len == 0 ? 1 : 0);  // 1: not supported
  switch (info_type) {
    case L2CAP_INFO_EXT_FEATURES:
      w.write_le32(L2CAP_EXTFEA_SUPPORTED_MASK);
      break;
    case L2CAP_INFO_FIXED_CHNLS: {
      // The signalling channel, and of the fixed channels only CID 3.
      uint8_t mask[8] = {1u << L2CAP_SIGNALLING_CID};
      // Bit n stands for CID n: the signalling channel gives 0x02, and CID 3 adds 0x08 if a data
      // callback is registered, making 0x0A.
      if (l2cb.fixed_regs[0].data_cb != nullptr) mask[0] |= 1u << L2CAP_FIRST_FIXED_CHNL;
      w.write_bytes(mask, sizeof(mask));
      break;
    }
    case L2CAP_INFO_CONNLESS_MTU:
      w.write_le16(L2CAP_MTU_SIZE);
      break;
    default:
      break;
  }
  send(p_lcb, p_buf);
}

// Tells each registered user of a fixed channel whether the peer supports it, going by the mask
// the peer sent, so that mask must be stored in the link first. Unsupported channels are released.
extern "C" void l2cu_process_fixed_chnl_resp(tL2C_LCB *p_lcb) {
  for (uint16_t cid = L2CAP_FIRST_FIXED_CHNL; cid <= L2CAP_LAST_FIXED_CHNL; ++cid) {
    const tL2C_FIXED_REG &reg = l2cb.fixed_regs[cid - L2CAP_FIRST_FIXED_CHNL];
    if (reg.conn_cb == nullptr) continue;
    tL2C_CCB *&p_fixed = p_lcb->fixed_chnls[cid - L2CAP_FIRST_FIXED_CHNL];
    if (p_lcb->peer_fixed_mask[0] & (1u << cid)) {
      // A user may be registered with no channel on this link; it is still told. An existing
      // channel is opened before the callback, so the callback already finds it open.
      if (p_fixed != nullptr) p_fixed->chnl_state = CST_OPEN;
      reg.conn_cb(p_lcb->peer_addr, true, 0, BT_TRANSPORT_BR_EDR);
    } else {
      reg.conn_cb(p_lcb->peer_addr, false, p_lcb->disc_reason, BT_TRANSPORT_BR_EDR);
      // The slot is cleared before the release, so the link no longer points at the channel while
      // it is being released.
      tL2C_CCB *p_gone = p_fixed;
      p_fixed = nullptr;
      l2cu_release_ccb(p_gone);
    }
  }
}

/* ---- Configuration processing ---- */

extern "C" uint8_t l2cu_process_peer_cfg_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  // The parts of a continued request make one request: a later part keeps
  // the mode an earlier part set (the MTU, flush timeout and QoS an earlier
  // part set are reloaded below). So does a reconfiguration of a channel
  // in another mode than basic: an option it leaves out keeps its value,
  // the mode too (only a first configuration without one asks for basic).
  const bool continued = (p_ccb->peer_cfg.flags & L2CAP_CFG_FLAGS_MASK_CONT) != 0;
  // The continuation flag is that of the previous part, so it has to be read before the next
  // statement stores the new flags.
  const bool keeps_mode = continued || ((p_ccb->config_done & RECONFIG_FLAG) != 0 &&
                                        p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_BASIC_MODE);
  p_ccb->peer_cfg.flags = p_cfg->flags;
  if (keeps_mode && !p_cfg->fcr_present && p_ccb->peer_cfg.fcr_present) {
    p_cfg->fcr_present = true;
    p_cfg->fcr = p_ccb->peer_cfg.fcr;
  }
  if (!p_cfg->fcr_present) p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;

  bool mtu_ok = true;
  if (p_cfg->mtu_present) {
    // Too small an MTU is replaced by the minimum as a counter-proposal, and the value already
    // held in peer_cfg stays unchanged.
    if (p_cfg->mtu < L2CAP_MIN_PEER_MTU) {
      p_cfg->mtu = L2CAP_MIN_PEER_MTU;
      mtu_ok = false;
    } else {
      // Basic mode sends no SDU larger than the common pool takes.
      if (!p_cfg->fcr_present && p_cfg->mtu > L2CAP_MTU_SIZE) p_cfg->mtu = L2CAP_MTU_SIZE;
      p_ccb->peer_cfg.mtu = p_cfg->mtu;
      p_ccb->peer_cfg.mtu_present = true;
      p_ccb->peer_cfg_mask |= L2CAP_CH_CFG_MASK_MTU;
    }
  } else if (p_ccb->peer_cfg.mtu_present) {
    // Puts the MTU accepted earlier back into p_cfg, so the steps below see the whole request and
    // not just its last part.
    p_cfg->mtu_present = true;
    p_cfg->mtu = p_ccb->peer_cfg.mtu;
  }

  bool flush_ok = true;
  if (p_cfg->flush_tout_present) {
    // Zero is not a valid timeout, so no automatic flush is proposed instead and nothing is
    // stored.
    if (p_cfg->flush_tout == 0) {
      p_cfg->flush_tout = L2CAP_NO_AUTOMATIC_FLUSH;
      flush_ok = false;
    } else {
      p_ccb->peer_cfg.flush_tout = p_cfg->flush_tout;
      p_ccb->peer_cfg.flush_tout_present = true;
      p_ccb->peer_cfg_mask |= L2CAP_CH_CFG_MASK_FLUSH_TO;
    }
  } else if (p_ccb->peer_cfg.flush_tout_present) {
    p_cfg->flush_tout_present = true;
    p_cfg->flush_tout = p_ccb->peer_cfg.flush_tout;
  }

  bool qos_ok = true;
  if (p_cfg->qos_present) {
    if (p_cfg->qos.service_type > 2) {  // no traffic, best effort, guaranteed
      p_cfg->qos.service_type = 1;
      qos_ok = false;
    } else {
      p_ccb->peer_cfg.qos = p_cfg->qos;
      p_ccb->peer_cfg.qos_present = true;
      p_ccb->peer_cfg_mask |= L2CAP_CH_CFG_MASK_QOS;
    }
  } else if (p_ccb->peer_cfg.qos_present) {
    p_cfg->qos_present = true;
    p_cfg->qos = p_ccb->peer_cfg.qos;
  }

  // Runs after the other options, so the MTU, flush timeout and QoS accepted above are already in
  // peer_cfg.
  const uint8_t fcr = l2c_fcr_process_peer_cfg_req(p_ccb, p_cfg);
  if (fcr == L2CAP_PEER_CFG_DISCONNECT) {
    p_cfg->result = L2CAP_CFG_FAILED_NO_REASON;
    p_cfg->mtu_present = p_cfg->qos_present = p_cfg->flush_tout_present = false;
    return L2CAP_PEER_CFG_DISCONNECT;
  }
  // One bad option refuses the request, but good ones from the same request stay stored in
  // peer_cfg. With a valid MTU and a flush timeout of 0, the MTU is kept and only the flush
  // timeout goes back.
  if (mtu_ok && flush_ok && qos_ok && fcr == L2CAP_PEER_CFG_OK) {
    l2cu_adjust_out_mps(p_ccb);
    return L2CAP_PEER_CFG_OK;
  }
  // Only the offending options go back, with counter-proposals.
  p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
  if (mtu_ok) p_cfg->mtu_present = false;
  if (flush_ok) p_cfg->flush_tout_present = false;
  if (qos_ok) p_cfg->qos_present = false;
  if (fcr == L2CAP_PEER_CFG_OK) p_cfg->fcr_present = false;
  return L2CAP_PEER_CFG_UNACCEPTABLE;
}

extern "C" void l2cu_process_peer_cfg_rsp(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  if (p_cfg->qos_present && p_ccb->local_cfg.qos_present) p_ccb->local_cfg.qos = p_cfg->qos;
  if (p_cfg->fcr_present && p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE) {
    p_ccb->peer_cfg.fcr.rtrans_tout = p_cfg->fcr.rtrans_tout;
    p_ccb->peer_cfg.fcr.mon_tout = p_cfg->fcr.mon_tout;
    // Acknowledgements wait for at most a third of the smaller window.
    const uint8_t win = p_cfg->fcr.tx_win_sz < p_ccb->local_cfg.fcr.tx_win_sz ? p_cfg->fcr.tx_win_sz
                                                                              : p_ccb->local_cfg.fcr.tx_win_sz;
    // Windows of 10 and 7 give 7 / 3 = 2; a window below 3 gives 0.
    p_ccb->fcrb.max_held_acks = static_cast<uint8_t>(win / 3);
    L2CAP_TRACE_DEBUG("l2cu_process_peer_cfg_rsp(): peer tx_win_sz: %d, our tx_win_sz: %d, max_held_acks: %d",
                      p_cfg->fcr.tx_win_sz, p_ccb->local_cfg.fcr.tx_win_sz, p_ccb->fcrb.max_held_acks);
  }
}

// Edits p_cfg into the form in which the request goes to the peer and notes in the channel what we
// ask for.
extern "C" void l2cu_process_our_cfg_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  if (p_cfg->qos_present) {
    p_ccb->local_cfg.qos = p_cfg->qos;
    p_ccb->local_cfg.qos_present = true;
  }
  if (p_cfg->fcr_present) {
    if (p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) {
      memset(&p_cfg->fcr, 0, sizeof(p_cfg->fcr));
    } else {
      // The timeouts are ours to give in the response, not in the request.
      p_cfg->fcr.rtrans_tout = p_cfg->fcr.mon_tout = 0;
      if (p_cfg->fcr.mode == L2CAP_FCR_STREAM_MODE) p_cfg->fcr.tx_win_sz = p_cfg->fcr.max_transmit = 0;
    }
    // A first value from our own window alone; l2cu_process_peer_cfg_rsp sets it again from the
    // smaller window when the peer answers in ERTM.
    p_ccb->fcrb.max_held_acks =
        p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE ? static_cast<uint8_t>(p_cfg->fcr.tx_win_sz / 3) : 0;
    // The FCS option is offered only to a peer whose features include working without one. Asking
    // for no FCS is noted in bit 0x01.
    if ((p_ccb->p_lcb->peer_ext_features & L2CAP_EXTFEA_NO_CRC) == 0) p_cfg->fcs_present = false;
    else if (p_cfg->fcs_present && p_cfg->fcs == 0) p_ccb->no_fcs_bits |= 0x01;
  } else {
    p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
  }
  // Only the mode and the presence flag are copied. The timeouts cleared above stay out of
  // local_cfg, whose own timeouts l2cu_send_peer_config_rsp sends.
  p_ccb->local_cfg.fcr.mode = p_cfg->fcr.mode;
  p_ccb->local_cfg.fcr_present = p_cfg->fcr_present;

  if (p_cfg->flush_tout_present) {
    if (p_cfg->flush_tout == 0 || p_cfg->flush_tout == L2CAP_NO_AUTOMATIC_FLUSH) {
      p_cfg->flush_tout_present = false;  // the default goes unsaid
    } else {
      p_ccb->local_cfg.flush_tout = p_cfg->flush_tout;
      tL2C_LCB *p_lcb = p_ccb->p_lcb;
      // The flush timeout holds for the whole link, so only a value shorter than the current one
      // takes effect; a channel asking for a longer one leaves the link as it is.
      if (p_cfg->flush_tout < p_lcb->link_flush_ms) {
        p_lcb->link_flush_ms = p_cfg->flush_tout;
        // HCI counts in slots of 0.625 ms, so milliseconds are multiplied by 8/5 and rounded to
        // the nearest: 100 ms gives 160, and 1279 ms gives 2047, the largest value HCI accepts.
        if (p_cfg->flush_tout <= kMaxFlushToutMs)
          btsnd_hcic_write_auto_flush_tout(p_lcb->handle,
                                           static_cast<uint16_t>((static_cast<uint32_t>(p_cfg->flush_tout) * 8 + 3) / 5));
      }
    }
  }
}

extern "C" void l2cu_process_our_cfg_rsp(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  // A QoS answer makes sense only if the peer sent QoS itself; otherwise the option is dropped
  // from the response.
  if (p_cfg->qos_present && p_ccb->peer_cfg.qos_present)
    p_ccb->peer_cfg.qos = p_cfg->qos;
  else
    p_cfg->qos_present = false;
  l2c_fcr_adj_our_rsp_options(p_ccb, p_cfg);
}

// Sets the size of outgoing segments from the peer's MPS, so it runs once the peer's FCR options
// have been accepted.
extern "C" void l2cu_adjust_out_mps(tL2C_CCB *p_ccb) {
  // The largest payload one controller packet carries, less the basic
  // header, control field, SDU length and FCS.
  constexpr uint16_t kFrameOverhead = 10;
  uint16_t packet_size = btm_get_max_packet_size(p_ccb->p_lcb->peer_addr);
  const uint16_t peer_mps = p_ccb->peer_cfg.fcr.mps;
  // Without this, the subtraction below would wrap for sizes under 10, and a size of exactly 10
  // would lead to a division by zero.
  if (packet_size <= kFrameOverhead) {
    L2CAP_TRACE_ERROR("l2cu_adjust_out_mps bad packet size: %u  will use MPS: %u", packet_size, peer_mps);
    p_ccb->tx_mps = peer_mps;
    return;
  }
  // With packets of 339 bytes, 329 remain for payload. A peer MPS of 1000 is then cut to 3 * 329 =
  // 987, while one of 300 is below 329 and used as it is.
  packet_size = static_cast<uint16_t>(packet_size - kFrameOverhead);
  // Whole controller packets per segment.
  p_ccb->tx_mps = peer_mps < packet_size ? peer_mps : static_cast<uint16_t>(peer_mps / packet_size * packet_size);
  L2CAP_TRACE_DEBUG("l2cu_adjust_out_mps use %d   Based on peer_cfg.fcr.mps: %u  packet_size: %u", p_ccb->tx_mps,
                    peer_mps, packet_size);
}
