// L2CAP on the wire for tests: builders for every signalling command and
// configuration option, basic frames, the ACL fragmenter and a per-handle
// reassembler, and parsers of what comes back. Raw builders (command(),
// option()) take any bytes, for malformed input.
//
//   using namespace qxtest::l2cap;
//   Bytes sig = signalling({connection_request(1, 0x1001, 0x0040)});
//   for (const Bytes &pkt : fragment(0x0001, sig, 192)) sc.send_now(pkt);
//   Reassembler r;  if (auto f = r.feed(acl_packet)) { ... f->cid, f->payload }
//   for (const SigCommand &c : parse_signalling(f->payload)) { c.code, c.id, c.u16(0) }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "h4_stream.h"

namespace qxtest::l2cap {

constexpr uint16_t kSignallingCid = 0x0001;

// Signalling command codes.
enum : uint8_t {
  kCommandReject = 0x01,
  kConnectionRequest = 0x02,
  kConnectionResponse = 0x03,
  kConfigurationRequest = 0x04,
  kConfigurationResponse = 0x05,
  kDisconnectionRequest = 0x06,
  kDisconnectionResponse = 0x07,
  kEchoRequest = 0x08,
  kEchoResponse = 0x09,
  kInformationRequest = 0x0A,
  kInformationResponse = 0x0B,
};

// Little-endian appends, for building fields by hand.
void put_le16(Bytes &b, uint16_t v);
void put_le32(Bytes &b, uint32_t v);

// ---- Signalling commands: code(1) id(1) len(2) data ----
// Any code and data; `length_field` overrides the length for malformed input.
Bytes command(uint8_t code, uint8_t id, const Bytes &data, std::optional<uint16_t> length_field = std::nullopt);
// reason(2) data (reason 1: MTU(2); reason 2: local cid(2) remote cid(2))
Bytes command_reject(uint8_t id, uint16_t reason, const Bytes &data = {});
// psm(2) scid(2)
Bytes connection_request(uint8_t id, uint16_t psm, uint16_t scid);
// dcid(2) scid(2) result(2) status(2)
Bytes connection_response(uint8_t id, uint16_t dcid, uint16_t scid, uint16_t result, uint16_t status = 0);
// dcid(2) flags(2) options
Bytes configuration_request(uint8_t id, uint16_t dcid, uint16_t flags, const Bytes &options = {});
// scid(2) flags(2) result(2) options
Bytes configuration_response(uint8_t id, uint16_t scid, uint16_t flags, uint16_t result, const Bytes &options = {});
// dcid(2) scid(2)
Bytes disconnection_request(uint8_t id, uint16_t dcid, uint16_t scid);
Bytes disconnection_response(uint8_t id, uint16_t dcid, uint16_t scid);
// data
Bytes echo_request(uint8_t id, const Bytes &data = {});
Bytes echo_response(uint8_t id, const Bytes &data = {});
// type(2)
Bytes information_request(uint8_t id, uint16_t type);
// type(2) result(2) data (type 2: mask(4); type 3: mask(8); type 1: MTU(2))
Bytes information_response(uint8_t id, uint16_t type, uint16_t result, const Bytes &data = {});

// ---- Configuration options: type(1) len(1) value ----
// Any type and value; `length_field` overrides the length byte.
Bytes option(uint8_t type, const Bytes &value, std::optional<uint8_t> length_field = std::nullopt);
Bytes mtu_option(uint16_t mtu);
Bytes flush_timeout_option(uint16_t ms);
// flags(1) service type(1) token rate(4) bucket(4) peak(4) latency(4) delay variation(4)
Bytes qos_option(uint8_t service_type, uint32_t token_rate = 0, uint32_t bucket = 0, uint32_t peak = 0,
                 uint32_t latency = 0xFFFFFFFF, uint32_t delay_variation = 0xFFFFFFFF, uint8_t flags = 0);
// mode(1) tx window(1) max transmit(1) retransmission timeout(2) monitor timeout(2) mps(2)
Bytes fcr_option(uint8_t mode, uint8_t tx_window = 0, uint8_t max_transmit = 0, uint16_t retrans_ms = 0,
                 uint16_t monitor_ms = 0, uint16_t mps = 0);
Bytes fcs_option(uint8_t fcs);
// id(1) service type(1) max sdu(2) sdu inter-arrival(4) access latency(4) flush timeout(4)
Bytes ext_flow_option(uint8_t id, uint8_t service_type, uint16_t max_sdu, uint32_t inter_arrival,
                      uint32_t access_latency, uint32_t flush_timeout);

// ---- Frames and ACL packets ----
// A basic frame: len(2) cid(2) payload; `length_field` overrides the length.
Bytes frame(uint16_t cid, const Bytes &payload, std::optional<uint16_t> length_field = std::nullopt);
// A signalling frame holding these commands one after the other.
Bytes signalling(const std::vector<Bytes> &commands);
// H4 ACL packets (type first) carrying `frame` on `handle`: the first with
// boundary flag `start_flag` (2 flushable, 0 non-flushable), the rest with 1,
// none with more than `acl_size` bytes of data.
std::vector<Bytes> fragment(uint16_t handle, const Bytes &frame, size_t acl_size, uint8_t start_flag = 2);

// The FCS of the retransmission and streaming modes, bit by bit: the CRC-16
// with generator x^16 + x^15 + x^2 + 1, least significant bit first,
// initial value 0 (apart from the stack's table).
inline uint16_t fcs16(const uint8_t *p, size_t len) {
  uint16_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// ---- Enhanced retransmission and streaming frames ----
// SAR values of an I-frame and supervisory functions of an S-frame.
enum : uint8_t { kUnsegmented = 0, kStart = 1, kEnd = 2, kContinuation = 3 };
enum : uint8_t { kRr = 0, kRej = 1, kRnr = 2, kSrej = 3 };

// Control fields. I-frame: 0, TxSeq (bits 1-6), F (7), ReqSeq (8-13), SAR
// (14-15); S-frame: 1, function (bits 2-3), P (4), F (7), ReqSeq (8-13).
uint16_t i_control(uint8_t tx_seq, uint8_t req_seq, uint8_t sar, bool f = false);
uint16_t s_control(uint8_t function, uint8_t req_seq, bool p = false, bool f = false);

// What a frame carries behind its body: no FCS (both sides asked for
// none), the right one, or one with a flipped bit.
enum class Fcs { kNone, kGood, kBad };

// A whole I- or S-frame: basic header, control field, `info` (a start
// frame's SDU length first: sdu_start()), and the FCS over all of it.
Bytes fcr_frame(uint16_t cid, uint16_t control, const Bytes &info, Fcs fcs = Fcs::kGood);
// sdu_len(2) data: the information of a start frame.
Bytes sdu_start(uint16_t sdu_len, const Bytes &data);

// An I- or S-frame as the stack sent it.
struct FcrFrame {
  uint16_t ctrl = 0;
  bool s_frame = false;
  Bytes info;  // after the control field (a start's SDU length included), without FCS
  bool fcs_ok = true;
  uint8_t tx_seq() const { return static_cast<uint8_t>((ctrl >> 1) & 0x3F); }
  uint8_t req_seq() const { return static_cast<uint8_t>((ctrl >> 8) & 0x3F); }
  uint8_t sar() const { return static_cast<uint8_t>(ctrl >> 14); }
  uint8_t function() const { return static_cast<uint8_t>((ctrl >> 2) & 3); }
  bool p() const { return (ctrl & 0x10) != 0; }
  bool f() const { return (ctrl & 0x80) != 0; }
  // "I tx=0 req=0 sar=1 len=1002", "S RR req=3 P", "... BAD-FCS".
  std::string text() const;
};

// `frame` whole (basic header first). Nothing when it is too short for a
// control field (and FCS).
std::optional<FcrFrame> parse_fcr(const Bytes &frame, bool with_fcs);

// One whole L2CAP frame as received.
struct Frame {
  uint16_t handle = 0;
  uint16_t cid = 0;
  Bytes payload;
  // Boundary flags of the ACL packets it came in, in order.
  std::vector<uint8_t> boundary_flags;
};

// Joins ACL packets into frames per handle. A start fragment (flags 0 or 2)
// while a frame is still open, a continuation without a start, a packet too
// short for its header, or more bytes than the L2CAP length announces, are
// faults: recorded, and the frame is dropped.
class Reassembler {
 public:
  // One H4 ACL packet (type byte first); returns the frame it completes.
  std::optional<Frame> feed(const Bytes &packet);
  // The same for a bare ACL packet (header first, as StackRig::sent_acl()).
  std::optional<Frame> feed_acl(const Bytes &packet);
  const std::vector<std::string> &faults() const { return faults_; }
  // Handles with part of a frame still waiting.
  std::vector<uint16_t> open_handles() const;

 private:
  struct Open {
    size_t want = 0;  // the whole frame: 4 + L2CAP length
    Bytes bytes;
    std::vector<uint8_t> flags;
  };
  std::map<uint16_t, Open> open_;
  std::vector<std::string> faults_;
};

// One parsed signalling command; data holds the bytes its length covers.
struct SigCommand {
  uint8_t code = 0;
  uint8_t id = 0;
  Bytes data;
  // Little-endian field at `offset` of data (0 when past the end).
  uint16_t u16(size_t offset) const;
  uint32_t u32(size_t offset) const;
  // Configuration options from `offset` on (request: 4, response: 6).
  struct Option {
    uint8_t type;
    Bytes value;
  };
  std::vector<Option> options(size_t offset) const;
};

// The commands of a signalling payload; parsing stops at a command whose
// length runs past the payload (`*truncated` tells).
std::vector<SigCommand> parse_signalling(const Bytes &payload, bool *truncated = nullptr);

// "code 0x02 id 1 data 0110 4000" for failure messages.
std::string describe(const SigCommand &c);

}  // namespace qxtest::l2cap
