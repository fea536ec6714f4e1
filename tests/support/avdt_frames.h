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

#include <algorithm>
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

// A packet with its label moved on by `base` (modulo 16): a table written
// for label 0 played against a command sent with label `base`.
inline Bytes relabel(Bytes pkt, uint8_t base) {
  if (!pkt.empty()) pkt[0] = static_cast<uint8_t>((((pkt[0] >> 4) + base) & 0x0F) << 4 | (pkt[0] & 0x0F));
  return pkt;
}

// ---- Shared tables: a peer's bytes and the stack's exact answers ----

// Codec information of the SBC and AAC sinks and the SBC source.
inline constexpr uint8_t kSbcSink[] = {6, 0x00, 0x00, 0x3F, 0xFF, 2, 53};
inline constexpr uint8_t kAacSink[] = {8, 0x00, 0x02, 0x80, 0x01, 0x8C, 0x84, 0xE2, 0x00};
inline constexpr uint8_t kSbcSource[] = {6, 0x00, 0x00, 0x29, 0xF5, 2, 53};

// Packets the peer sends, and the packets the stack answers with, in order.
struct Exchange {
  const char *name;
  std::vector<Bytes> in;
  std::vector<Bytes> out;
};

// Commands to a stack whose end points are SEID 1 (the SBC sink, media
// transport) and 2 (the AAC sink with delay reporting), neither open, with
// SEID 5 unallocated and no command of its own pending.
inline std::vector<Exchange> received_commands() {
  const Bytes sbc_caps = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35};
  const Bytes aac_caps = {0x01, 0x00, 0x07, 0x08, 0x00, 0x02, 0x80, 0x01, 0x8C, 0x84, 0xE2, 0x00};
  Bytes aac_all = aac_caps;
  aac_all.insert(aac_all.end(), {0x08, 0x00});
  const Bytes codec = {0x07, 0x06, 0x00, 0x00, 0x20, 0x15, 0x02, 0x35};
  auto setcfg = [&](Bytes tail) {
    Bytes p = {0x04, 0x04};
    p.insert(p.end(), tail.begin(), tail.end());
    return std::vector<Bytes>{single(5, kCommand, kSetConfiguration, p)};
  };
  auto codec_then = [&](Bytes after) {
    Bytes b = codec;
    b.insert(b.end(), after.begin(), after.end());
    return b;
  };
  auto with_codec = [&](Bytes before) {
    before.insert(before.end(), codec.begin(), codec.end());
    return before;
  };
  auto one = [](Bytes b) { return std::vector<Bytes>{b}; };
  return {
      {"discover", one(single(1, kCommand, kDiscover)), one(single(1, kResponse, kDiscover, {0x04, 0x08, 0x08, 0x08}))},
      {"get capabilities: no delay reporting", one(single(2, kCommand, kGetCapabilities, {0x08})),
       one(single(2, kResponse, kGetCapabilities, aac_caps))},
      {"get all capabilities: delay reporting", one(single(3, kCommand, kGetAllCapabilities, {0x08})),
       one(single(3, kResponse, kGetAllCapabilities, aac_all))},
      {"get capabilities of the SBC sink", one(single(4, kCommand, kGetCapabilities, {0x04})),
       one(single(4, kResponse, kGetCapabilities, sbc_caps))},
      {"start of an end point not open", one(single(5, kCommand, kStart_, {0x04})),
       one(single(5, kReject, kStart_, {0x04, 0x31}))},
      {"suspend of an end point not open", one(single(6, kCommand, kSuspend, {0x08})),
       one(single(6, kReject, kSuspend, {0x08, 0x31}))},
      {"set configuration: last element runs past", setcfg({0x01, 0x00, 0x07, 0x06, 0x00, 0x00}),
       one(single(5, kReject, kSetConfiguration, {0x07, 0x18}))},
      {"set configuration: element header cut", setcfg(codec_then({0x01, 0x00, 0x04})),
       one(single(5, kReject, kSetConfiguration, {0x04, 0x18}))},
      {"set configuration: category 9", setcfg(with_codec({0x09, 0x00})),
       one(single(5, kReject, kSetConfiguration, {0x09, 0x17}))},
      {"set configuration: recovery parses, then is refused", setcfg(with_codec({0x03, 0x03, 0x01, 0x10, 0x10})),
       one(single(5, kReject, kSetConfiguration, {0x07, 0x1A}))},
      {"set configuration: multiplexing of 5 alone", setcfg(with_codec({0x06, 0x05, 0x80, 0x08, 0x10, 0x18, 0x20})),
       one(single(5, kReject, kSetConfiguration, {0x06, 0x28}))},
      {"set configuration: recovery type 2", setcfg({0x03, 0x03, 0x02, 0x10, 0x10}),
       one(single(5, kReject, kSetConfiguration, {0x03, 0x22}))},
      {"set configuration: no codec", setcfg({0x01, 0x00}), one(single(5, kReject, kSetConfiguration, {0x01, 0x1A}))},
      {"set configuration: one byte", one(single(5, kCommand, kSetConfiguration, {0x04})),
       one(single(5, kReject, kSetConfiguration, {0x00, 0x11}))},
      {"set configuration: INT SEID 0", one(single(5, kCommand, kSetConfiguration, {0x04, 0x00})),
       one(single(5, kReject, kSetConfiguration, {0x00, 0x12}))},
      {"single SEID of length 0", one(single(7, kCommand, kOpen)), one(single(7, kReject, kOpen, {0x11}))},
      {"single SEID of length 2", one(single(7, kCommand, kGetCapabilities, {0x04, 0x04})),
       one(single(7, kReject, kGetCapabilities, {0x11}))},
      {"single SEID unallocated", one(single(7, kCommand, kClose, {0x14})), one(single(7, kReject, kClose, {0x12}))},
      {"abort that does not parse: no answer", one(single(7, kCommand, kAbort, {0x14})), {}},
      {"start naming 5 SEIDs", one(single(8, kCommand, kStart_, {0x04, 0x04, 0x04, 0x04, 0x04})),
       one(single(8, kReject, kStart_, {0x00, 0x11}))},
      {"start naming an unallocated SEID", one(single(8, kCommand, kStart_, {0x04, 0x14})),
       one(single(8, kReject, kStart_, {0x14, 0x12}))},
      {"delay report of 4 bytes", one(single(9, kCommand, kDelayReport, {0x04, 0x00, 0x10, 0x00})),
       one(single(9, kReject, kDelayReport, {0x11}))},
      {"signal 0", one(single(10, kCommand, 0x00)), one(single(10, kGeneralReject, 0x00))},
      {"signal 14", one(single(11, kCommand, 0x0E)), one(single(11, kGeneralReject, 0x00))},
      {"a general reject: dropped", one(single(12, kGeneralReject, kDiscover)), {}},
      {"a reject with no command pending: dropped", one(single(0, kReject, kDiscover, {0x31})), {}},
      {"a 2-byte reject with no command pending: dropped", one(single(0, kReject, 0x00)), {}},
  };
}

// Fragments to the same stack: whole messages answered once, broken
// sequences dropped.
inline std::vector<Exchange> received_fragments() {
  const Bytes answer = single(1, kResponse, kDiscover, {0x04, 0x08, 0x08, 0x08});
  return {
      {"fragmented discover", {start(1, kCommand, 3, kDiscover, {}), cont(1, kCommand, {}), end(1, kCommand, {})},
       {answer}},
      {"continue with no start", {cont(1, kCommand, {0x00})}, {}},
      {"end with no start", {end(1, kCommand, {0x00})}, {}},
      {"single during a reassembly: the single handled",
       {start(2, kCommand, 2, kGetCapabilities, {}), single(1, kCommand, kDiscover), end(2, kCommand, {0x04})},
       {answer}},
      {"start during a reassembly: the second kept",
       {start(2, kCommand, 2, kGetCapabilities, {}), start(1, kCommand, 2, kDiscover, {}), end(1, kCommand, {})},
       {answer}},
      {"a start shorter than its header", {Bytes{header(1, kStart, kCommand), 2}}, {}},
  };
}

// A DISCOVER command cut into packets of at most `mtu` bytes that fill a
// reassembly buffer of `room` bytes exactly (header and signal count), then
// an end packet of one byte more: both the gathered message and the end go,
// and a last end packet finds nothing to end.
inline Exchange overflowing_fragments(size_t room, size_t mtu) {
  Exchange e{"a message that overflows the reassembly buffer", {start(3, kCommand, 0, kDiscover, Bytes(mtu - 3, 0x00))},
             {}};
  size_t held = mtu - 1;
  while (held < room) {
    const size_t n = std::min(mtu - 1, room - held);
    e.in.push_back(cont(3, kCommand, Bytes(n, 0x00)));
    held += n;
  }
  e.in.push_back(end(3, kCommand, {0x00}));
  e.in[0][1] = static_cast<uint8_t>(e.in.size());
  e.in.push_back(end(3, kCommand, {}));
  return e;
}

// The peer's answers to a DISCOVER of ours (for an array of 3) or a
// GET_ALL_CAPABILITIES of ours (SEID 1), written for our label 0
// (relabel() moves them on): the confirmation comes with `err` and
// `num_seps`, or, when the answer is dropped, at the command's timer with
// 0x08. `count` is the end points a DISCOVER confirmation holds, or the
// content-protection elements a GET_ALL_CAPABILITIES one kept (checks:
// avdt_confirm_check.h).
struct Answer {
  const char *name;
  uint8_t sig;
  std::vector<Bytes> answer;
  bool confirmed;
  uint8_t err;
  uint8_t count;
};
// Media transport, a 2-byte codec element, then content-protection
// elements of 80, 10 and 2 bytes: the second does not fit the 90 bytes.
inline Bytes protection_overflow() {
  Bytes in = {0x01, 0x00, 0x07, 0x02, 0x00, 0x00, 0x04, 0x50};
  in.insert(in.end(), 0x50, 0x11);
  in.insert(in.end(), {0x04, 0x0A});
  in.insert(in.end(), 0x0A, 0x22);
  in.insert(in.end(), {0x04, 0x02, 0x33, 0x33});
  return in;
}
inline std::vector<Answer> answers_to_ours() {
  return {
      {"discover: two end points", kDiscover, {single(0, kResponse, kDiscover, {0x04, 0x08, 0x0A, 0x00})}, true, 0, 2},
      {"discover: odd length keeps whole end points", kDiscover,
       {single(0, kResponse, kDiscover, {0x04, 0x08, 0x0A, 0x00, 0x0C})}, true, 0, 2},
      {"discover: more end points than the array", kDiscover,
       {single(0, kResponse, kDiscover, {0x04, 0x08, 0x08, 0x08, 0x0C, 0x08, 0x10, 0x08})}, true, 0, 3},
      {"discover: SEID 0", kDiscover, {single(0, kResponse, kDiscover, {0x04, 0x08, 0x00, 0x08})}, false, 0, 0},
      {"discover: SEID 63", kDiscover, {single(0, kResponse, kDiscover, {0xFC, 0x08})}, false, 0, 0},
      {"discover: rejected", kDiscover, {single(0, kReject, kDiscover, {0x31})}, true, 0x31, 0},
      {"discover: another label", kDiscover, {single(1, kResponse, kDiscover, {0x04, 0x08})}, false, 0, 0},
      {"discover: a 2-byte reject is not supported", kDiscover, {single(0, kReject, 0x00)}, true, 0x19, 0},
      {"discover: fragmented answer", kDiscover,
       {start(0, kResponse, 2, kDiscover, {0x04}), end(0, kResponse, {0x08, 0x0A, 0x00})}, true, 0, 2},
      {"all capabilities: category 9 skipped", kGetAllCapabilities,
       {single(0, kResponse, kGetAllCapabilities, {0x09, 0x02, 0xAA, 0xBB, 0x01, 0x00, 0x07, 0x02, 0x00, 0x00})}, true,
       0, 0},
      {"all capabilities: content protection that does not fit skipped", kGetAllCapabilities,
       {single(0, kResponse, kGetAllCapabilities, protection_overflow())}, true, 0, 2},
      {"all capabilities: element past the message", kGetAllCapabilities,
       {single(0, kResponse, kGetAllCapabilities, {0x01, 0x00, 0x07, 0x09, 0x00, 0x00})}, false, 0, 0},
      {"all capabilities: rejected", kGetAllCapabilities, {single(0, kReject, kGetAllCapabilities, {0x12})}, true,
       0x12, 0},
  };
}

}  // namespace qxtest::avdt
