// AVCTP packets and AV/C frames as a peer writes and reads them on the air:
// builders for the packets the peer sends and a parser for the stack's,
// beside the AVDTP ones (avdt_frames.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qxtest::avct {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kPidAvrcp = 0x110E;
inline constexpr uint8_t kCmd = 0;
inline constexpr uint8_t kRsp = 2;

inline Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// First byte: label, packet type, C/R and IPID.
inline uint8_t first(uint8_t label, uint8_t type, uint8_t cr_ipid) {
  return static_cast<uint8_t>((label << 4) | (type << 2) | cr_ipid);
}
inline Bytes single(uint8_t label, uint8_t cr_ipid, const Bytes &msg, uint16_t pid = kPidAvrcp) {
  return cat({first(label, 0, cr_ipid), static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid)}, msg);
}
inline Bytes start(uint8_t label, uint8_t cr, uint8_t count, const Bytes &part, uint16_t pid = kPidAvrcp) {
  return cat({first(label, 1, cr), count, static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid)}, part);
}
inline Bytes cont(uint8_t label, uint8_t cr, const Bytes &part) { return cat({first(label, 2, cr)}, part); }
inline Bytes end(uint8_t label, uint8_t cr, const Bytes &part) { return cat({first(label, 3, cr)}, part); }

// A packet the stack sent.
struct Packet {
  uint8_t label = 0;
  uint8_t type = 0;
  uint8_t cr_ipid = 0;
  uint8_t count = 0;  // start packets
  uint16_t pid = 0;   // single and start packets
  Bytes body;
};
inline std::optional<Packet> parse(const Bytes &b) {
  if (b.empty()) return std::nullopt;
  Packet p;
  p.label = b[0] >> 4;
  p.type = (b[0] >> 2) & 3;
  p.cr_ipid = b[0] & 3;
  size_t at = 1;
  if (p.type == 1) {
    if (b.size() < 4) return std::nullopt;
    p.count = b[1];
    at = 2;
  }
  if (p.type <= 1) {
    if (b.size() < at + 2) return std::nullopt;
    p.pid = static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
    at += 2;
  }
  p.body.assign(b.begin() + static_cast<long>(at), b.end());
  return p;
}

// ---- AV/C frames ----
inline Bytes avc(uint8_t ctype, uint8_t opcode, const Bytes &operands = {}) {
  return cat({ctype, 0x48, opcode}, operands);
}
// A vendor-dependent AVRCP PDU: company id 0x001958, PDU id, packet type,
// parameter length (of `params`, unless given).
inline Bytes pdu(uint8_t ctype, uint8_t pdu_id, uint8_t pkt_type, const Bytes &params,
                 std::optional<uint16_t> param_len = std::nullopt) {
  const uint16_t n = param_len ? *param_len : static_cast<uint16_t>(params.size());
  return cat(avc(ctype, 0x00, {0x00, 0x19, 0x58, pdu_id, pkt_type, static_cast<uint8_t>(n >> 8),
                                static_cast<uint8_t>(n)}),
             params);
}
inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace qxtest::avct
