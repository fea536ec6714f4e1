/*
 * Builds L2CAP traffic from the inside out and takes it apart again. Signalling fields are laid
 * out little-endian, wrapped by command(), packed into a frame by signalling() and cut into ACL
 * packets by fragment(). In the other direction a Reassembler collects ACL packets per connection
 * handle until a frame is whole, and its payload can then go to parse_signalling(). fcr_frame()
 * and parse_fcr() work on frames with the basic header in front, because the FCS covers it; a
 * Frame from the Reassembler holds the payload without that header.
 */
#include "l2cap_frames.h"

#include <stdio.h>

#include "byte_cursor.h"

namespace qxtest::l2cap {

void put_le16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(Bytes &b, uint32_t v) {
  put_le16(b, static_cast<uint16_t>(v));
  put_le16(b, static_cast<uint16_t>(v >> 16));
}

namespace {
Bytes le16s(std::initializer_list<uint16_t> values) {
  Bytes b;
  for (uint16_t v : values) put_le16(b, v);
  return b;
}
Bytes with(Bytes head, const Bytes &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

Bytes command(uint8_t code, uint8_t id, const Bytes &data, std::optional<uint16_t> length_field) {
  Bytes b = {code, id};
  // The length counts the data alone, not the four header bytes. An override changes only this
  // field: four bytes of data with length_field 10 announce ten and still carry four.
  put_le16(b, length_field ? *length_field : static_cast<uint16_t>(data.size()));
  return with(std::move(b), data);
}

Bytes command_reject(uint8_t id, uint16_t reason, const Bytes &data) {
  return command(kCommandReject, id, with(le16s({reason}), data));
}
Bytes connection_request(uint8_t id, uint16_t psm, uint16_t scid) {
  return command(kConnectionRequest, id, le16s({psm, scid}));
}
Bytes connection_response(uint8_t id, uint16_t dcid, uint16_t scid, uint16_t result, uint16_t status) {
  return command(kConnectionResponse, id, le16s({dcid, scid, result, status}));
}
Bytes configuration_request(uint8_t id, uint16_t dcid, uint16_t flags, const Bytes &options) {
  return command(kConfigurationRequest, id, with(le16s({dcid, flags}), options));
}
Bytes configuration_response(uint8_t id, uint16_t scid, uint16_t flags, uint16_t result, const Bytes &options) {
  return command(kConfigurationResponse, id, with(le16s({scid, flags, result}), options));
}
Bytes disconnection_request(uint8_t id, uint16_t dcid, uint16_t scid) {
  return command(kDisconnectionRequest, id, le16s({dcid, scid}));
}
Bytes disconnection_response(uint8_t id, uint16_t dcid, uint16_t scid) {
  return command(kDisconnectionResponse, id, le16s({dcid, scid}));
}
Bytes echo_request(uint8_t id, const Bytes &data) { return command(kEchoRequest, id, data); }
Bytes echo_response(uint8_t id, const Bytes &data) { return command(kEchoResponse, id, data); }
Bytes information_request(uint8_t id, uint16_t type) { return command(kInformationRequest, id, le16s({type})); }
Bytes information_response(uint8_t id, uint16_t type, uint16_t result, const Bytes &data) {
  return command(kInformationResponse, id, with(le16s({type, result}), data));
}

Bytes option(uint8_t type, const Bytes &value, std::optional<uint8_t> length_field) {
  // Without an override the length is cut to one byte, so a value of 256 bytes would announce 0.
  Bytes b = {type, length_field ? *length_field : static_cast<uint8_t>(value.size())};
  return with(std::move(b), value);
}
Bytes mtu_option(uint16_t mtu) { return option(0x01, le16s({mtu})); }
Bytes flush_timeout_option(uint16_t ms) { return option(0x02, le16s({ms})); }
Bytes qos_option(uint8_t service_type, uint32_t token_rate, uint32_t bucket, uint32_t peak, uint32_t latency,
                 uint32_t delay_variation, uint8_t flags) {
  // The flags go first on the wire although they are the last parameter.
  Bytes v = {flags, service_type};
  for (uint32_t x : {token_rate, bucket, peak, latency, delay_variation}) put_le32(v, x);
  return option(0x03, v);
}
Bytes fcr_option(uint8_t mode, uint8_t tx_window, uint8_t max_transmit, uint16_t retrans_ms, uint16_t monitor_ms,
                 uint16_t mps) {
  return option(0x04, with({mode, tx_window, max_transmit}, le16s({retrans_ms, monitor_ms, mps})));
}
Bytes fcs_option(uint8_t fcs) { return option(0x05, {fcs}); }
Bytes ext_flow_option(uint8_t id, uint8_t service_type, uint16_t max_sdu, uint32_t inter_arrival,
                      uint32_t access_latency, uint32_t flush_timeout) {
  Bytes v = {id, service_type};
  put_le16(v, max_sdu);
  for (uint32_t x : {inter_arrival, access_latency, flush_timeout}) put_le32(v, x);
  return option(0x06, v);
}

Bytes frame(uint16_t cid, const Bytes &payload, std::optional<uint16_t> length_field) {
  return h4::l2cap_frame(cid, payload, length_field);
}

Bytes signalling(const std::vector<Bytes> &commands) {
  Bytes payload;
  for (const Bytes &c : commands) payload.insert(payload.end(), c.begin(), c.end());
  return frame(kSignallingCid, payload);
}

std::vector<Bytes> fragment(uint16_t handle, const Bytes &frame, size_t acl_size, uint8_t start_flag) {
  std::vector<Bytes> out;
  size_t at = 0;
  // The body runs at least once, so an empty frame still yields one start packet. A 10-byte frame
  // with acl_size 4 gives pieces of 4, 4 and 2 bytes with flags 2, 1, 1. With acl_size 0 nothing
  // advances, and the loop condition stops after one empty packet.
  do {
    const size_t n = std::min(acl_size, frame.size() - at);
    const Bytes piece(frame.begin() + static_cast<ptrdiff_t>(at), frame.begin() + static_cast<ptrdiff_t>(at + n));
    out.push_back(h4::acl(handle, at == 0 ? start_flag : 1, piece));
    at += n;
  } while (at < frame.size() && acl_size > 0);
  return out;
}

uint16_t i_control(uint8_t tx_seq, uint8_t req_seq, uint8_t sar, bool f) {
  // Sequence numbers are masked to six bits, so 64 becomes 0. For example tx_seq 3, req_seq 5, sar
  // 1 without F gives 0x0006 | 0x0500 | 0x4000 = 0x4506.
  return static_cast<uint16_t>(((tx_seq & 0x3F) << 1) | (f ? 0x80 : 0) | ((req_seq & 0x3F) << 8) | ((sar & 3) << 14));
}
uint16_t s_control(uint8_t function, uint8_t req_seq, bool p, bool f) {
  // Bit 0 set is what marks an S-frame. SREJ (3) with req_seq 5 and P gives 0x01 | 0x0C | 0x10 |
  // 0x0500 = 0x051D.
  return static_cast<uint16_t>(1 | ((function & 3) << 2) | (p ? 0x10 : 0) | (f ? 0x80 : 0) | ((req_seq & 0x3F) << 8));
}

Bytes fcr_frame(uint16_t cid, uint16_t control, const Bytes &info, Fcs fcs) {
  // The length covers the control field, info and FCS but not the basic header: 3 bytes of info
  // with an FCS give 7, in a frame of 11 bytes.
  const size_t len = 2 + info.size() + (fcs == Fcs::kNone ? 0 : 2);
  Bytes b = le16s({static_cast<uint16_t>(len), cid, control});
  b.insert(b.end(), info.begin(), info.end());
  if (fcs != Fcs::kNone) {
    // The checksum runs over the header too, so the length written above must already include the
    // two FCS bytes.
    uint16_t crc = fcs16(b.data(), b.size());
    if (fcs == Fcs::kBad) crc ^= 0x0100;
    put_le16(b, crc);
  }
  return b;
}

Bytes sdu_start(uint16_t sdu_len, const Bytes &data) { return with(le16s({sdu_len}), data); }

std::string FcrFrame::text() const {
  static const char *const kFunction[] = {"RR", "REJ", "RNR", "SREJ"};
  char t[64];
  if (s_frame) snprintf(t, sizeof t, "S %s req=%u", kFunction[function()], req_seq());
  else snprintf(t, sizeof t, "I tx=%u req=%u sar=%u len=%zu", tx_seq(), req_seq(), sar(), info.size());
  std::string out = t;
  if (p()) out += " P";
  if (f()) out += " F";
  if (!fcs_ok) out += " BAD-FCS";
  return out;
}

// len(2) cid(2) control(2) info [fcs(2)]
std::optional<FcrFrame> parse_fcr(const Bytes &frame, bool with_fcs) {
  const size_t fcs = with_fcs ? 2 : 0;
  // Six bytes are the length, CID and control field; an FCS raises the minimum to eight.
  if (frame.size() < 6 + fcs) return std::nullopt;
  FcrFrame f;
  f.ctrl = static_cast<uint16_t>(frame[4] | (frame[5] << 8));
  f.s_frame = (f.ctrl & 1) != 0;
  // The end of the info comes from the vector's size; the frame's own length field is not
  // consulted.
  const size_t body_end = frame.size() - fcs;
  f.info.assign(frame.begin() + 6, frame.begin() + static_cast<ptrdiff_t>(body_end));
  // Without an FCS, fcs_ok keeps its default of true, so text() adds no BAD-FCS.
  if (with_fcs) f.fcs_ok = fcs16(frame.data(), body_end) == (frame[body_end] | (frame[body_end + 1] << 8));
  return f;
}

std::optional<Frame> Reassembler::feed(const Bytes &packet) {
  if (packet.empty() || packet[0] != h4::kAcl) {
    faults_.push_back("not an ACL packet: " + hex(packet));
    return std::nullopt;
  }
  return feed_acl(Bytes(packet.begin() + 1, packet.end()));
}

// handle|pb|bc(2) len(2) data
std::optional<Frame> Reassembler::feed_acl(const Bytes &packet) {
  qx::ByteReader r(packet.data(), packet.size());
  uint16_t word = 0, len = 0;
  // The length must match exactly: surplus bytes are a fault just as missing ones are. No open
  // frame is touched here.
  if (!r.read_le16(&word) || !r.read_le16(&len) || r.remaining() != len) {
    faults_.push_back("ACL packet with a wrong length: " + hex(packet));
    return std::nullopt;
  }
  // The low 12 bits are the handle and the next two the boundary flag: 0x2001 is handle 1, flag 2.
  // The broadcast bits above them are ignored.
  const uint16_t handle = word & 0x0FFF;
  const uint8_t flags = static_cast<uint8_t>((word >> 12) & 0x3);
  char where[32];
  snprintf(where, sizeof where, "handle 0x%03x: ", handle);
  auto it = open_.find(handle);
  // Any flag other than 1 starts a frame.
  if (flags != 1) {
    if (it != open_.end()) {
      // Only the unfinished frame is lost; the new packet still goes on to open its own.
      faults_.push_back(std::string(where) + "a new frame starts before the last one ended");
      open_.erase(it);
    }
    uint16_t l2cap_len = 0;
    // A temporary reader peeks at the length, leaving r at the L2CAP header so that the header is
    // copied into the frame's bytes below. The first fragment must hold the whole four-byte
    // header.
    if (len < 4 || !qx::ByteReader(r.ptr(), r.remaining()).read_le16(&l2cap_len)) {
      faults_.push_back(std::string(where) + "start fragment without an L2CAP header: " + hex(packet));
      return std::nullopt;
    }
    // The target size includes the header: an L2CAP length of 8 waits for 12 bytes.
    it = open_.emplace(handle, Open{4u + l2cap_len, {}, {}}).first;
  } else if (it == open_.end()) {
    // Once a frame has been dropped, its remaining continuations end up here too, so one broken
    // frame can record several faults.
    faults_.push_back(std::string(where) + "continuation without a start: " + hex(packet));
    return std::nullopt;
  }
  Open &o = it->second;
  o.bytes.insert(o.bytes.end(), r.ptr(), r.ptr() + r.remaining());
  o.flags.push_back(flags);
  if (o.bytes.size() > o.want) {
    faults_.push_back(std::string(where) + "frame longer than its L2CAP length: " + hex(o.bytes));
    open_.erase(it);
    return std::nullopt;
  }
  // A frame with an empty payload is already complete at its four header bytes.
  if (o.bytes.size() < o.want) return std::nullopt;
  Frame f;
  f.handle = handle;
  f.cid = static_cast<uint16_t>(o.bytes[2] | (o.bytes[3] << 8));
  f.payload.assign(o.bytes.begin() + 4, o.bytes.end());
  // The flags are moved out before the erase, which destroys the entry that o refers to.
  f.boundary_flags = std::move(o.flags);
  open_.erase(it);
  return f;
}

std::vector<uint16_t> Reassembler::open_handles() const {
  std::vector<uint16_t> out;
  // The map is ordered, so the handles come out ascending.
  for (const auto &[handle, o] : open_) out.push_back(handle);
  return out;
}

uint16_t SigCommand::u16(size_t offset) const {
  // A missing field and a real zero look the same to the caller; check data.size() where that
  // matters.
  return offset + 2 <= data.size() ? static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8)) : 0;
}
uint32_t SigCommand::u32(size_t offset) const {
  // All four bytes must be there: with only two left the result is 0, not the low half.
  return offset + 4 <= data.size() ? static_cast<uint32_t>(u16(offset)) | (static_cast<uint32_t>(u16(offset + 2)) << 16)
                                   : 0;
}

// type(1) len(1) value, repeated; an option running past the data ends the list.
std::vector<SigCommand::Option> SigCommand::options(size_t offset) const {
  std::vector<Option> out;
  // Checked first because the subtraction below would wrap around. An offset equal to the size
  // passes and gives an empty list.
  if (offset > data.size()) return out;
  qx::ByteReader r(data.data() + offset, data.size() - offset);
  uint8_t type = 0, len = 0;
  // A cut-off option is dropped without a sign to the caller, while those before it are kept.
  while (r.read_u8(&type) && r.read_u8(&len) && r.has(len)) {
    Option o{type, Bytes(r.ptr(), r.ptr() + len)};
    r.skip(len);
    out.push_back(std::move(o));
  }
  return out;
}

// code(1) id(1) len(2) data, repeated
std::vector<SigCommand> parse_signalling(const Bytes &payload, bool *truncated) {
  std::vector<SigCommand> out;
  qx::ByteReader r(payload.data(), payload.size());
  bool cut = false;
  while (r.remaining() > 0) {
    SigCommand c;
    uint16_t len = 0;
    // One to three stray bytes at the end also count as a cut command. The commands parsed before
    // it are still returned.
    if (!r.read_u8(&c.code) || !r.read_u8(&c.id) || !r.read_le16(&len) || !r.has(len)) {
      cut = true;
      break;
    }
    c.data.assign(r.ptr(), r.ptr() + len);
    r.skip(len);
    out.push_back(std::move(c));
  }
  // Written on success as well, so the caller need not initialise the flag.
  if (truncated != nullptr) *truncated = cut;
  return out;
}

std::string describe(const SigCommand &c) {
  char head[32];
  snprintf(head, sizeof head, "code 0x%02x id %u data ", c.code, c.id);
  return head + hex(c.data);
}

}  // namespace qxtest::l2cap
