// AVDTP signalling on the wire for tests: single, start, continue and end
// packets of commands, responses, rejects and general rejects, any
// message cut to a signalling MTU, and the reading of what a stack sent.
// Raw builders take any bytes, for malformed input.
//
//   using namespace qxtest::avdt;
//   Bytes cmd = single(3, kCommand, kDiscover);              // 30 01
//   std::vector<Bytes> pkts = fragment(3, kResponse, kGetAllCapabilities, params, 48);
//   Message m = *parse_single(sent);                          // m.label, m.type, m.signal, m.params
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "h4_stream.h"

namespace qxtest::avdt {

// Message types.
enum : uint8_t { kCommand = 0, kGeneralReject = 1, kResponse = 2, kReject = 3 };
// Packet types.
enum : uint8_t { kSingle = 0, kStart = 1, kContinue = 2, kEnd = 3 };
// Signals.
enum : uint8_t {
  kDiscover = 0x01,
  kGetCapabilities = 0x02,
  kSetConfiguration = 0x03,
  kGetConfiguration = 0x04,
  kReconfigure = 0x05,
  kOpen = 0x06,
  kStart_ = 0x07,
  kClose = 0x08,
  kSuspend = 0x09,
  kAbort = 0x0A,
  kSecurityControl = 0x0B,
  kGetAllCapabilities = 0x0C,
  kDelayReport = 0x0D,
};

inline uint8_t header(uint8_t label, uint8_t packet_type, uint8_t msg_type) {
  return static_cast<uint8_t>((label << 4) | (packet_type << 2) | msg_type);
}

// header(1) signal(1) params
inline Bytes single(uint8_t label, uint8_t msg_type, uint8_t signal, const Bytes &params = {}) {
  Bytes b = {header(label, kSingle, msg_type), signal};
  b.insert(b.end(), params.begin(), params.end());
  return b;
}
// header(1) packets(1) signal(1) params
inline Bytes start(uint8_t label, uint8_t msg_type, uint8_t packets, uint8_t signal, const Bytes &params) {
  Bytes b = {header(label, kStart, msg_type), packets, signal};
  b.insert(b.end(), params.begin(), params.end());
  return b;
}
// header(1) bytes
inline Bytes cont(uint8_t label, uint8_t msg_type, const Bytes &bytes) {
  Bytes b = {header(label, kContinue, msg_type)};
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}
inline Bytes end(uint8_t label, uint8_t msg_type, const Bytes &bytes) {
  Bytes b = {header(label, kEnd, msg_type)};
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

// A message as packets of at most `mtu` bytes: a single packet when it
// fits, else start, continues and end, the start announcing their number.
inline std::vector<Bytes> fragment(uint8_t label, uint8_t msg_type, uint8_t signal, const Bytes &params,
                                   size_t mtu) {
  if (params.size() + 2 <= mtu) return {single(label, msg_type, signal, params)};
  std::vector<Bytes> out;
  size_t at = mtu - 3;
  out.push_back(start(label, msg_type, 0, signal, Bytes(params.begin(), params.begin() + at)));
  while (params.size() - at >= mtu) {
    out.push_back(cont(label, msg_type, Bytes(params.begin() + at, params.begin() + at + mtu - 1)));
    at += mtu - 1;
  }
  out.push_back(end(label, msg_type, Bytes(params.begin() + at, params.end())));
  out[0][1] = static_cast<uint8_t>(out.size());
  return out;
}

// A whole message the stack sent.
struct Message {
  uint8_t label = 0;
  uint8_t type = 0;
  uint8_t signal = 0;
  Bytes params;
};
inline uint8_t packet_type(const Bytes &pkt) { return pkt.empty() ? 0xFF : (pkt[0] >> 2) & 3; }
inline std::optional<Message> parse_single(const Bytes &pkt) {
  if (pkt.size() < 2 || packet_type(pkt) != kSingle) return std::nullopt;
  return Message{static_cast<uint8_t>(pkt[0] >> 4), static_cast<uint8_t>(pkt[0] & 3),
                 static_cast<uint8_t>(pkt[1] & 0x3F), Bytes(pkt.begin() + 2, pkt.end())};
}
// Reassembles a sequence of packets; none when they do not make exactly
// one message or a start's count differs from the packets that follow it.
inline std::optional<Message> reassemble(const std::vector<Bytes> &pkts) {
  if (pkts.size() == 1) return parse_single(pkts[0]);
  if (pkts.size() < 2 || packet_type(pkts[0]) != kStart || pkts[0].size() < 3) return std::nullopt;
  if (pkts[0][1] != pkts.size()) return std::nullopt;
  Message m{static_cast<uint8_t>(pkts[0][0] >> 4), static_cast<uint8_t>(pkts[0][0] & 3),
            static_cast<uint8_t>(pkts[0][2] & 0x3F), Bytes(pkts[0].begin() + 3, pkts[0].end())};
  for (size_t i = 1; i < pkts.size(); ++i) {
    const uint8_t want = i + 1 == pkts.size() ? kEnd : kContinue;
    if (pkts[i].empty() || packet_type(pkts[i]) != want || (pkts[i][0] >> 4) != m.label) return std::nullopt;
    m.params.insert(m.params.end(), pkts[i].begin() + 1, pkts[i].end());
  }
  return m;
}

}  // namespace qxtest::avdt
