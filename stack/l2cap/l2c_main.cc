// L2CAP's control block, its start-up and the dispatch of its timers, and
// the receiving side: every ACL data packet demultiplexed by handle and CID,
// the signalling channel's commands turned into channel events, the packets
// held for a handle not yet known, and the information exchange that starts
// every link.
//
// Every length here comes from the peer: nothing is read past the bytes
// received, and nothing malformed reaches a channel.
#include <string.h>

#include "btu.h"
#include "byte_cursor.h"
#include "l2c_int.h"

namespace {

// The trace level holds before l2c_init runs too.
tL2C_CB l2c_initial_cb() {
  tL2C_CB cb{};
  cb.trace_level = BT_TRACE_LEVEL_WARNING;
  return cb;
}

constexpr uint16_t kFirstDynPsmBase = 0x0FFF;  // L2CA_AllocatePSM hands out 0x1001 first
constexpr uint8_t kRoleSlave = 1;
constexpr uint16_t kDefaultIdleTimeout = 6;

}  // namespace

tL2C_CB l2cb = l2c_initial_cb();

extern "C" void l2c_init(void) {
  memset(&l2cb, 0, sizeof(l2cb));
  // The free list of channel records, in index order.
  l2cb.free_chnl_first = &l2cb.channels[0];
  for (int xx = 0; xx < MAX_L2CAP_CHANNELS; ++xx) {
    tL2C_CCB *p_ccb = &l2cb.channels[xx];
    p_ccb->next = xx + 1 < MAX_L2CAP_CHANNELS ? &l2cb.channels[xx + 1] : nullptr;
    p_ccb->local_cid = static_cast<uint16_t>(L2CAP_BASE_APPL_CID + xx);
  }
  l2cb.free_chnl_last = &l2cb.channels[MAX_L2CAP_CHANNELS - 1];
  l2cb.last_dyn_psm = kFirstDynPsmBase;
  l2cb.nonflush_pb_bits = L2CAP_PKT_START;
  l2cb.preferred_role = kRoleSlave;
  l2cb.idle_default = kDefaultIdleTimeout;
  l2cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

extern "C" void l2c_process_timeout(GKI_TIMER_ENTRY *p_tle) {
  switch (p_tle->event) {
    case BTU_TTYPE_L2CAP_LINK:
      l2c_link_timeout(reinterpret_cast<tL2C_LCB *>(p_tle->param));
      break;
    case BTU_TTYPE_L2CAP_CHNL:
      l2c_csm_execute(reinterpret_cast<tL2C_CCB *>(p_tle->param), EV_TIMEOUT, nullptr);
      break;
    case BTU_TTYPE_L2CAP_HOLD:
      l2c_process_held_packets(true);
      break;
    case BTU_TTYPE_L2CAP_FCR_ACK:
      l2c_csm_execute(reinterpret_cast<tL2C_CCB *>(p_tle->param), EV_ACK_TIMEOUT, nullptr);
      break;
    case BTU_TTYPE_L2CAP_INFO:
      l2c_info_timeout(reinterpret_cast<tL2C_LCB *>(p_tle->param));
      break;
    default:
      break;
  }
}

extern "C" uint8_t L2CA_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&l2cb.trace_level, new_level); }

/* ---- Reception ---- */

namespace {

// handle(2) hci_len(2) l2cap_len(2) cid(2)
constexpr uint16_t kHciHdrLen = 4;
constexpr uint16_t kL2capHdrLen = 4;
constexpr uint16_t kHandleMask = 0x0FFF;
constexpr uint16_t kPbShift = 12;
constexpr uint16_t kPbContinuation = 1;
constexpr uint16_t kHoldTries = 2;               // a held packet sees two expiries
constexpr uint16_t kHeldResubmitted = 0xFFFF;  // not held again

enum : uint16_t { kRejNotUnderstood = 0, kRejMtuExceeded = 1, kRejInvalidCid = 2 };

// Whether parsing goes on with the next command of the packet.
enum class Next { kGoOn, kStop };

bool is_request(uint8_t code) {
  switch (code) {
    case 0x02: case 0x04: case 0x06: case 0x08: case 0x0A: case 0x0C: case 0x0E: case 0x12:
      return true;
    default:
      return false;
  }
}

// A command shorter than its fixed fields is not understood: a request is
// rejected, a response dropped, and so is the rest of the packet.
Next not_understood(tL2C_LCB *p_lcb, uint8_t code, uint8_t id, size_t len) {
  L2CAP_TRACE_WARNING("L2CAP - short cmd code: %d  len: %u", code, static_cast<unsigned>(len));
  if (is_request(code)) l2cu_send_peer_cmd_reject(p_lcb, kRejNotUnderstood, id, 0, 0);
  return Next::kStop;
}

// Runs `event` on every channel of the link. The channels are taken by CID
// first: an event's callbacks may release any channel of the link (and make
// others), so each is looked up again before it is told.
void tell_channels(tL2C_LCB *p_lcb, uint16_t event, void *p_data) {
  uint16_t cids[MAX_L2CAP_CHANNELS];
  size_t n = 0;
  for (const tL2C_CCB *p_ccb = p_lcb->chnl_q.p_first_ccb; p_ccb != nullptr && n < MAX_L2CAP_CHANNELS;
       p_ccb = p_ccb->next)
    cids[n++] = p_ccb->local_cid;
  for (size_t i = 0; i < n; ++i) {
    tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(p_lcb, cids[i]);
    if (p_ccb != nullptr) l2c_csm_execute(p_ccb, event, p_data);
  }
}

void info_exchange_done(tL2C_LCB *p_lcb) {
  tL2C_CONN_INFO ci = {};
  memcpy(ci.bd_addr, p_lcb->peer_addr, BD_ADDR_LEN);
  tell_channels(p_lcb, EV_PEER_INFO_RSP, &ci);
}

/* ---- Configuration options ---- */

constexpr uint8_t kOptLens[] = {0, L2CAP_CFG_MTU_LEN, L2CAP_CFG_FLUSH_TOUT_LEN, L2CAP_CFG_QOS_LEN,
                                 L2CAP_CFG_FCR_LEN, L2CAP_CFG_FCS_LEN, L2CAP_CFG_EXT_FLOW_LEN};  // by type

struct ParsedOptions {
  bool malformed = false;      // an option not wholly inside, or a known one of another length
  bool has_unknown = false;    // an unknown option without the hint bit
  uint16_t rej_len = 0;        // the bytes of those
};

// type(1) len(1) value(len), while bytes remain; unknown options are
// counted (a request lists them back) and hints skipped.
ParsedOptions parse_cfg_options(qx::ByteReader r, tL2CAP_CHNL_CFG *p_cfg) {
  ParsedOptions out;
  while (r.remaining() > 0) {
    uint8_t type = 0, len = 0;
    if (!r.read_u8(&type) || !r.read_u8(&len) || !r.has(len)) {
      out.malformed = true;
      return out;
    }
    const uint8_t known = type & 0x7F;
    if (known < L2CAP_CFG_TYPE_MTU || known > L2CAP_CFG_TYPE_EXT_FLOW) {
      r.skip(len);
      if ((type & L2CAP_CFG_OPTION_HINT) == 0) {
        out.has_unknown = true;
        out.rej_len = static_cast<uint16_t>(out.rej_len + len + 2);
      }
      continue;
    }
    if (len != kOptLens[known]) {
      out.malformed = true;
      return out;
    }
    switch (known) {
      case L2CAP_CFG_TYPE_MTU:
        p_cfg->mtu_present = true;
        r.read_le16(&p_cfg->mtu);
        break;
      case L2CAP_CFG_TYPE_FLUSH_TOUT:
        p_cfg->flush_tout_present = true;
        r.read_le16(&p_cfg->flush_tout);
        break;
      case L2CAP_CFG_TYPE_QOS:
        // flags(1) service_type(1) token_rate(4) bucket(4) peak(4) latency(4) delay_variation(4)
        p_cfg->qos_present = true;
        r.read_u8(&p_cfg->qos.qos_flags);
        r.read_u8(&p_cfg->qos.service_type);
        r.read_le32(&p_cfg->qos.token_rate);
        r.read_le32(&p_cfg->qos.token_bucket_size);
        r.read_le32(&p_cfg->qos.peak_bandwidth);
        r.read_le32(&p_cfg->qos.latency);
        r.read_le32(&p_cfg->qos.delay_variation);
        break;
      case L2CAP_CFG_TYPE_FCR:
        // mode(1) tx_win(1) max_transmit(1) rtrans_tout(2) mon_tout(2) mps(2)
        p_cfg->fcr_present = true;
        r.read_u8(&p_cfg->fcr.mode);
        r.read_u8(&p_cfg->fcr.tx_win_sz);
        r.read_u8(&p_cfg->fcr.max_transmit);
        r.read_le16(&p_cfg->fcr.rtrans_tout);
        r.read_le16(&p_cfg->fcr.mon_tout);
        r.read_le16(&p_cfg->fcr.mps);
        break;
      case L2CAP_CFG_TYPE_FCS:
        p_cfg->fcs_present = true;
        r.read_u8(&p_cfg->fcs);
        break;
      case L2CAP_CFG_TYPE_EXT_FLOW:
        // id(1) service_type(1) max_sdu(2) sdu_inter_arrival(4) access_latency(4) flush_timeout(4)
        p_cfg->ext_fs_present = true;
        r.read_u8(&p_cfg->ext_fs.id);
        r.read_u8(&p_cfg->ext_fs.service_type);
        r.read_le16(&p_cfg->ext_fs.max_sdu_size);
        r.read_le32(&p_cfg->ext_fs.sdu_inter_arrival);
        r.read_le32(&p_cfg->ext_fs.access_latency);
        r.read_le32(&p_cfg->ext_fs.flush_timeout);
        break;
    }
  }
  return out;
}

/* ---- One handler per command; `r` holds the command's data ---- */

// reason(2) [mtu(2) | rcid(2) lcid(2)]
Next on_cmd_reject(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader r) {
  const size_t len = r.remaining();
  uint16_t reason = 0;
  if (!r.read_le16(&reason)) return not_understood(p_lcb, L2CAP_CMD_REJECT, id, len);
  switch (reason) {
    case kRejNotUnderstood:
      // A peer that does not know the Information Request.
      if (p_lcb->info_rsp_wait) {
        btu_stop_timer(&p_lcb->info_timer);
        p_lcb->info_rsp_wait = false;
        info_exchange_done(p_lcb);
      }
      break;
    case kRejMtuExceeded: {
      uint16_t mtu = 0;
      if (!r.read_le16(&mtu)) return not_understood(p_lcb, L2CAP_CMD_REJECT, id, len);
      L2CAP_TRACE_WARNING("L2CAP - MTU rej Handle: %d MTU: %d", p_lcb->handle, mtu);
      break;
    }
    case kRejInvalidCid: {
      uint16_t rcid = 0, lcid = 0;
      if (!r.read_le16(&rcid) || !r.read_le16(&lcid)) return not_understood(p_lcb, L2CAP_CMD_REJECT, id, len);
      L2CAP_TRACE_WARNING("L2CAP - rej with CID invalid, LCID: 0x%04x RCID: 0x%04x", lcid, rcid);
      tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
      if (p_ccb != nullptr && p_ccb->remote_cid == rcid) l2c_csm_execute(p_ccb, EV_LINK_DOWN, nullptr);
      break;
    }
    default:
      break;
  }
  return Next::kGoOn;
}

// psm(2) scid(2)
Next on_conn_req(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader r) {
  const size_t len = r.remaining();
  uint16_t psm = 0, rcid = 0;
  if (!r.read_le16(&psm) || !r.read_le16(&rcid)) return not_understood(p_lcb, L2CAP_CMD_CONN_REQ, id, len);
  tL2C_REG *p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd conn req for unknown PSM: %d", psm);
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_NO_PSM);
    return Next::kGoOn;
  }
  if (p_rcb->cbacks.connect_ind == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd conn req for outgoing-only connection PSM: %d", psm);
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_NO_PSM);
    return Next::kGoOn;
  }
  tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_ERROR("L2CAP - unable to allocate CCB");
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_NO_RESOURCES);
    return Next::kGoOn;
  }
  p_ccb->p_rcb = p_rcb;
  p_ccb->remote_cid = rcid;
  p_ccb->peer_id = id;
  l2c_csm_execute(p_ccb, EV_PEER_CONN_REQ, nullptr);
  return Next::kGoOn;
}

// dcid(2) scid(2) result(2) status(2): the responder's CID, then ours
Next on_conn_rsp(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader r) {
  const size_t len = r.remaining();
  tL2C_CONN_INFO ci = {};
  uint16_t lcid = 0;
  if (!r.read_le16(&ci.remote_cid) || !r.read_le16(&lcid) || !r.read_le16(&ci.l2cap_result) ||
      !r.read_le16(&ci.l2cap_status))
    return not_understood(p_lcb, L2CAP_CMD_CONN_RSP, id, len);
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for conn rsp, LCID: %d RCID: %d", lcid, ci.remote_cid);
    return Next::kGoOn;
  }
  if (p_ccb->our_id != id) {
    L2CAP_TRACE_WARNING("L2CAP - con rsp - bad ID. Exp: %d Got: %d", p_ccb->our_id, id);
    return Next::kGoOn;
  }
  memcpy(ci.bd_addr, p_lcb->peer_addr, BD_ADDR_LEN);
  const uint16_t event = ci.l2cap_result == L2CAP_CONN_OK        ? EV_PEER_CONN_RSP
                         : ci.l2cap_result == L2CAP_CONN_PENDING ? EV_PEER_CONN_PENDING
                                                                 : EV_PEER_CONN_REFUSED;
  l2c_csm_execute(p_ccb, event, &ci);
  return Next::kGoOn;
}

// dcid(2) flags(2) options
Next on_config_req(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader r) {
  const size_t len = r.remaining();
  uint16_t lcid = 0;
  tL2CAP_CHNL_CFG cfg = {};
  if (!r.read_le16(&lcid) || !r.read_le16(&cfg.flags)) return not_understood(p_lcb, L2CAP_CMD_CONFIG_REQ, id, len);
  const uint8_t *p_options = r.ptr();
  const uint16_t options_len = static_cast<uint16_t>(r.remaining());
  const ParsedOptions parsed = parse_cfg_options(r, &cfg);
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd cfg req for unknown CID: 0x%04x", lcid);
    l2cu_send_peer_cmd_reject(p_lcb, kRejInvalidCid, id, 0, 0);
    return Next::kGoOn;
  }
  p_ccb->peer_id = id;
  if (parsed.malformed || parsed.has_unknown) {
    l2cu_send_peer_config_rej(p_ccb, p_options, options_len, parsed.rej_len);
    return Next::kGoOn;
  }
  l2c_csm_execute(p_ccb, EV_PEER_CFG_REQ, &cfg);
  return Next::kGoOn;
}

// scid(2) flags(2) result(2) options
Next on_config_rsp(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader r) {
  const size_t len = r.remaining();
  uint16_t lcid = 0;
  tL2CAP_CHNL_CFG cfg = {};
  if (!r.read_le16(&lcid) || !r.read_le16(&cfg.flags) || !r.read_le16(&cfg.result))
    return not_understood(p_lcb, L2CAP_CMD_CONFIG_RSP, id, len);
  if (parse_cfg_options(r, &cfg).malformed) {
    L2CAP_TRACE_WARNING("L2CAP - cfg rsp with a malformed option dropped, CID: 0x%04x", lcid);
    return Next::kGoOn;
  }
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd cfg rsp for unknown CID: 0x%04x", lcid);
    return Next::kGoOn;
  }
  if (p_ccb->our_id != id) {
    L2CAP_TRACE_WARNING("L2CAP - cfg rsp - bad ID. Exp: %d Got: %d", p_ccb->our_id, id);
    return Next::kGoOn;
  }
  const bool positive = cfg.result == L2CAP_CFG_OK || cfg.result == L2CAP_CFG_PENDING;
  l2c_csm_execute(p_ccb, positive ? EV_PEER_CFG_RSP : EV_PEER_CFG_RSP_NEG, &cfg);
  return Next::kGoOn;
}

// dcid(2) scid(2): our CID, then the peer's
Next on_disc_req(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader r) {
  const size_t len = r.remaining();
  uint16_t lcid = 0, rcid = 0;
  if (!r.read_le16(&lcid) || !r.read_le16(&rcid)) return not_understood(p_lcb, L2CAP_CMD_DISC_REQ, id, len);
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    l2cu_send_peer_disc_rsp(p_lcb, id, lcid, rcid);
    return Next::kGoOn;
  }
  if (p_ccb->remote_cid == rcid) {
    p_ccb->peer_id = id;
    l2c_csm_execute(p_ccb, EV_PEER_DISC_REQ, nullptr);
  }
  return Next::kGoOn;
}

// dcid(2) scid(2): the peer's CID, then ours
Next on_disc_rsp(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader r) {
  const size_t len = r.remaining();
  uint16_t rcid = 0, lcid = 0;
  if (!r.read_le16(&rcid) || !r.read_le16(&lcid)) return not_understood(p_lcb, L2CAP_CMD_DISC_RSP, id, len);
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb != nullptr && p_ccb->remote_cid == rcid && p_ccb->our_id == id)
    l2c_csm_execute(p_ccb, EV_PEER_DISC_RSP, nullptr);
  return Next::kGoOn;
}

// data: answered without data
Next on_echo_req(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader) {
  l2cu_send_peer_echo_rsp(p_lcb, id, nullptr, 0);
  return Next::kGoOn;
}

Next on_echo_rsp(tL2C_LCB *p_lcb, uint8_t, qx::ByteReader) {
  if (p_lcb->ping_cb != nullptr) {
    tL2CA_ECHO_RSP_CB *p_cb = p_lcb->ping_cb;
    p_lcb->ping_cb = nullptr;  // the callback may ping again
    p_cb(L2CAP_PING_RESULT_OK);
  }
  return Next::kGoOn;
}

// info_type(2)
Next on_info_req(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader r) {
  const size_t len = r.remaining();
  uint16_t type = 0;
  if (!r.read_le16(&type)) return not_understood(p_lcb, L2CAP_CMD_INFO_REQ, id, len);
  l2cu_send_peer_info_rsp(p_lcb, id, type);
  return Next::kGoOn;
}

// info_type(2) result(2) [ext_features(4) | fixed_chnl_mask(8)]
Next on_info_rsp(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader r) {
  const size_t len = r.remaining();
  uint16_t type = 0, result = 0;
  if (!r.read_le16(&type) || !r.read_le16(&result)) return not_understood(p_lcb, L2CAP_CMD_INFO_RSP, id, len);
  uint32_t features = 0;
  uint8_t mask[8] = {};
  const bool ok = result == 0;
  if (ok && type == L2CAP_INFO_EXT_FEATURES && !r.read_le32(&features))
    return not_understood(p_lcb, L2CAP_CMD_INFO_RSP, id, len);
  if (ok && type == L2CAP_INFO_FIXED_CHNLS && !r.read_bytes(mask, sizeof(mask)))
    return not_understood(p_lcb, L2CAP_CMD_INFO_RSP, id, len);

  // Only an awaited response moves the channels on; a late one (the timeout
  // already told them) is stored and nothing more.
  const bool awaited = p_lcb->info_rsp_wait;
  if (awaited) {
    btu_stop_timer(&p_lcb->info_timer);
    p_lcb->info_rsp_wait = false;
  }
  if (type < 8) p_lcb->info_types_rx |= static_cast<uint8_t>(1u << type);
  if (type == L2CAP_INFO_EXT_FEATURES && ok) {
    p_lcb->peer_ext_features = features;
    if (!awaited) return Next::kGoOn;
    if (features & L2CAP_EXTFEA_FIXED_CHNLS) {
      // The channels are told after the fixed-channel mask.
      l2cu_send_peer_info_req(p_lcb, L2CAP_INFO_FIXED_CHNLS);
      return Next::kGoOn;
    }
    l2cu_process_fixed_chnl_resp(p_lcb);
  } else if (type == L2CAP_INFO_FIXED_CHNLS) {
    if (ok) memcpy(p_lcb->peer_fixed_mask, mask, sizeof(mask));
    if (!awaited) return Next::kGoOn;
    l2cu_process_fixed_chnl_resp(p_lcb);
  }
  if (awaited) info_exchange_done(p_lcb);
  return Next::kGoOn;
}

using CmdHandler = Next (*)(tL2C_LCB *p_lcb, uint8_t id, qx::ByteReader data);

struct CmdRoute {
  uint8_t code;
  CmdHandler handler;
};

constexpr CmdRoute kCmdRoutes[] = {
    {L2CAP_CMD_REJECT, on_cmd_reject}, {L2CAP_CMD_CONN_REQ, on_conn_req},     {L2CAP_CMD_CONN_RSP, on_conn_rsp},
    {L2CAP_CMD_CONFIG_REQ, on_config_req}, {L2CAP_CMD_CONFIG_RSP, on_config_rsp}, {L2CAP_CMD_DISC_REQ, on_disc_req},
    {L2CAP_CMD_DISC_RSP, on_disc_rsp},     {L2CAP_CMD_ECHO_REQ, on_echo_req},     {L2CAP_CMD_ECHO_RSP, on_echo_rsp},
    {L2CAP_CMD_INFO_REQ, on_info_req},     {L2CAP_CMD_INFO_RSP, on_info_rsp},
};

// code(1) id(1) len(2) data(len), repeated
void l2c_process_sig_packet(tL2C_LCB *p_lcb, const uint8_t *p, uint16_t pkt_len) {
  qx::ByteReader pkt(p, pkt_len);
  const bool too_long = pkt_len > L2CAP_SIG_MTU;
  if (too_long) L2CAP_TRACE_WARNING("L2CAP SIG MTU Pkt Len Exceeded (672) -> pkt_len: %d", pkt_len);

  uint8_t code = 0, id = 0;
  uint16_t cmd_len = 0;
  while (pkt.remaining() >= 4 && p_lcb->in_use) {
    pkt.read_u8(&code);
    pkt.read_u8(&id);
    pkt.read_le16(&cmd_len);
    if (!pkt.has(cmd_len)) {
      L2CAP_TRACE_WARNING("Command len bad  pkt_len: %d  cmd_len: %d  code: %d", pkt_len, cmd_len, code);
      return;
    }
    qx::ByteReader data(pkt.ptr(), cmd_len);
    pkt.skip(cmd_len);

    // Of a packet above the signalling MTU only the first request is
    // answered, with the MTU we take.
    if (too_long) {
      if (!is_request(code)) continue;
      L2CAP_TRACE_DEBUG("Dumping first Command (%d)", code);
      l2cu_send_peer_cmd_reject(p_lcb, kRejMtuExceeded, id, L2CAP_SIG_MTU, 0);
      return;
    }

    CmdHandler handler = nullptr;
    for (const CmdRoute &route : kCmdRoutes)
      if (route.code == code) handler = route.handler;
    if (handler == nullptr) {
      L2CAP_TRACE_WARNING("L2CAP - bad cmd code: %d", code);
      l2cu_send_peer_cmd_reject(p_lcb, kRejNotUnderstood, id, 0, 0);
      return;
    }
    if (handler(p_lcb, id, data) == Next::kStop) return;
  }
}

// A packet for a handle not yet known is held when it opens a channel or
// asks for information: the peer may send it before our Connection
// Complete.
bool l2c_hold_packet(BT_HDR *p_msg, uint16_t cid, const uint8_t *p_payload, uint16_t payload_len) {
  if (cid != L2CAP_SIGNALLING_CID || payload_len == 0 || p_msg->layer_specific != 0) return false;
  return p_payload[0] == L2CAP_CMD_CONN_REQ || p_payload[0] == L2CAP_CMD_INFO_REQ;
}

}  // namespace

extern "C" void l2c_rcv_acl_data(BT_HDR *p_msg) {
  const uint8_t *p_start = reinterpret_cast<const uint8_t *>(p_msg + 1) + p_msg->offset;
  qx::ByteReader r(p_start, p_msg->len);
  uint16_t handle_word = 0, hci_len = 0;
  if (!r.read_le16(&handle_word) || !r.read_le16(&hci_len)) {
    L2CAP_TRACE_WARNING("L2CAP - got incorrect hci header");
    GKI_freebuf(p_msg);
    return;
  }
  const uint16_t handle = handle_word & kHandleMask;
  const uint16_t pkt_type = (handle_word >> kPbShift) & 0x03;
  if (pkt_type == kPbContinuation) {
    L2CAP_TRACE_WARNING("L2CAP - expected pkt start or complete, got: %d", pkt_type);
    GKI_freebuf(p_msg);
    return;
  }
  // The lengths are checked before anything after them is read.
  if (hci_len < kL2capHdrLen) {
    L2CAP_TRACE_WARNING("L2CAP - got incorrect hci header");
    GKI_freebuf(p_msg);
    return;
  }
  uint16_t l2cap_len = 0, cid = 0;
  if (!r.has(hci_len) || !r.read_le16(&l2cap_len) || !r.read_le16(&cid) || l2cap_len != hci_len - kL2capHdrLen) {
    L2CAP_TRACE_WARNING("L2CAP - bad length in pkt. Exp: %d  Act: %d", hci_len - kL2capHdrLen, l2cap_len);
    GKI_freebuf(p_msg);
    return;
  }
  const uint8_t *p_payload = r.ptr();

  tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(handle);
  if (p_lcb == nullptr) {
    const int opcode = l2cap_len > 0 ? p_payload[0] : -1;
    if (l2c_hold_packet(p_msg, cid, p_payload, l2cap_len)) {
      L2CAP_TRACE_WARNING("L2CAP - holding ACL for unknown handle:%d ls:%d cid:%d opcode:%d cur count:%d", handle,
                          p_msg->layer_specific, cid, opcode, l2cb.held_rx_q.count);
      p_msg->layer_specific = kHoldTries;
      GKI_enqueue(&l2cb.held_rx_q, p_msg);
      if (l2cb.held_rx_q.count == 1) btu_start_timer(&l2cb.held_rx_timer, BTU_TTYPE_L2CAP_HOLD, L2CAP_HOLD_TOUT);
      return;
    }
    L2CAP_TRACE_ERROR("L2CAP - rcvd ACL for unknown handle:%d ls:%d cid:%d opcode:%d cur count:%d", handle,
                      p_msg->layer_specific, cid, opcode, l2cb.held_rx_q.count);
    GKI_freebuf(p_msg);
    return;
  }

  tL2C_CCB *p_ccb = nullptr;
  if (cid >= L2CAP_BASE_APPL_CID) {
    p_ccb = l2cu_find_ccb_by_cid(p_lcb, cid);
    if (p_ccb == nullptr) {
      L2CAP_TRACE_WARNING("L2CAP - unknown CID: 0x%04x", cid);
      GKI_freebuf(p_msg);
      return;
    }
  }

  // Past the HCI and L2CAP headers for whoever takes the payload.
  p_msg->offset = static_cast<uint16_t>(p_msg->offset + kHciHdrLen + kL2capHdrLen);
  p_msg->len = l2cap_len;

  if (cid == L2CAP_SIGNALLING_CID) {
    l2c_process_sig_packet(p_lcb, p_payload, l2cap_len);
    GKI_freebuf(p_msg);
  } else if (cid == L2CAP_CONNECTIONLESS_CID) {
    uint16_t psm = 0;
    qx::ByteReader(p_payload, l2cap_len).read_le16(&psm);
    L2CAP_TRACE_DEBUG("GOT CONNECTIONLESS DATA PSM:%d", psm);
    GKI_freebuf(p_msg);
  } else if (cid >= L2CAP_FIRST_FIXED_CHNL && cid <= L2CAP_LAST_FIXED_CHNL) {
    const tL2C_FIXED_REG &reg = l2cb.fixed_regs[cid - L2CAP_FIRST_FIXED_CHNL];
    tL2C_CCB *&p_fixed = p_lcb->fixed_chnls[cid - L2CAP_FIRST_FIXED_CHNL];
    const tL2CAP_FCR_PARAMS *p_fcr = reg.fcr.mode != L2CAP_FCR_BASIC_MODE ? &reg.fcr : nullptr;
    if (reg.data_cb == nullptr || p_lcb->link_state == LST_DISCONNECTING ||
        !l2cu_initialize_fixed_ccb(p_lcb, cid, p_fcr)) {
      GKI_freebuf(p_msg);
    } else if (p_fixed->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
      reg.data_cb(p_lcb->peer_addr, p_msg);
    } else {
      l2c_fcr_proc_pdu(p_fixed, p_msg);
    }
  } else if (p_ccb != nullptr) {
    if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE)
      l2c_csm_execute(p_ccb, EV_PEER_DATA, p_msg);
    else if (p_ccb->chnl_state == CST_CONFIG || p_ccb->chnl_state == CST_OPEN)
      l2c_fcr_proc_pdu(p_ccb, p_msg);
    else
      GKI_freebuf(p_msg);
  } else {
    GKI_freebuf(p_msg);
  }
}

/* ---- Held packets ---- */

extern "C" void l2c_process_held_packets(bool timed_out) {
  if (GKI_queue_is_empty(&l2cb.held_rx_q)) return;
  if (!timed_out) {
    btu_stop_timer(&l2cb.held_rx_timer);
    L2CAP_TRACE_WARNING("L2CAP HOLD CONTINUE");
  } else {
    L2CAP_TRACE_WARNING("L2CAP HOLD TIMEOUT");
  }
  // Taken out first: a resubmitted packet for a handle still unknown is
  // dropped, never held again.
  BUFFER_Q due;
  GKI_init_q(&due);
  BUFFER_Q kept;
  GKI_init_q(&kept);
  while (!GKI_queue_is_empty(&l2cb.held_rx_q)) {
    auto *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&l2cb.held_rx_q));
    if (!timed_out || --p_buf->layer_specific == 0) {
      p_buf->layer_specific = kHeldResubmitted;
      GKI_enqueue(&due, p_buf);
    } else {
      GKI_enqueue(&kept, p_buf);
    }
  }
  while (!GKI_queue_is_empty(&kept)) GKI_enqueue(&l2cb.held_rx_q, GKI_dequeue(&kept));
  while (!GKI_queue_is_empty(&due)) l2c_rcv_acl_data(static_cast<BT_HDR *>(GKI_dequeue(&due)));
  if (!GKI_queue_is_empty(&l2cb.held_rx_q))
    btu_start_timer(&l2cb.held_rx_timer, BTU_TTYPE_L2CAP_HOLD, L2CAP_HOLD_TOUT);
}

/* ---- The information exchange ---- */

extern "C" void l2c_info_timeout(tL2C_LCB *p_lcb) {
  if (!p_lcb->info_rsp_wait) return;
  // A channel still waiting for its security check is told with the rest
  // once that is over.
  for (const tL2C_CCB *p_ccb = p_lcb->chnl_q.p_first_ccb; p_ccb != nullptr; p_ccb = p_ccb->next) {
    if (p_ccb->chnl_state == CST_ORIG_W4_SEC_COMP || p_ccb->chnl_state == CST_TERM_W4_SEC_COMP) {
      btu_start_timer(&p_lcb->info_timer, BTU_TTYPE_L2CAP_INFO, L2CAP_INFO_TOUT);
      return;
    }
  }
  p_lcb->info_rsp_wait = false;
  if (p_lcb->link_state != LST_DISCONNECTED && p_lcb->link_state != LST_DISCONNECTING) info_exchange_done(p_lcb);
}
