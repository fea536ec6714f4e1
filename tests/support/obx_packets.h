// OBEX packets as a phone builds them, for tests that hand them to the stack
// or compare them with what it sent: a packet with its length field, the
// four header forms (text, bytes, one byte, four bytes), names in UTF-16,
// the triplets of application and session parameters, the fixed parts of
// CONNECT, and a byte stream cut back into packets by their length fields.
// Nothing here is checked: a test builds malformed packets with the same
// pieces.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qxtest::obex {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// code(1) length(2) rest: the length covers the whole packet.
inline Bytes pkt(uint8_t code, const Bytes &rest) {
  const size_t len = 3 + rest.size();
  return cat({{code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, rest});
}

// A header of the two length-prefixed forms (ids 0x0X text, 0x4X bytes):
// id(1) length(2, the header's own) value.
inline Bytes hdr(uint8_t id, const Bytes &value) {
  const size_t len = 3 + value.size();
  return cat({{id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, value});
}
inline Bytes hdr_u8(uint8_t id, uint8_t value) { return {id, value}; }
inline Bytes hdr_u32(uint8_t id, uint32_t value) {
  return {id, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

// Header ids.
constexpr uint8_t kName = 0x01, kType = 0x42, kTarget = 0x46, kBody = 0x48, kEndOfBody = 0x49, kWho = 0x4A,
                  kAppParams = 0x4C, kAuthChallenge = 0x4D, kSessionParams = 0x52, kConnectionId = 0xCB,
                  kSessionSeq = 0x93, kSrm = 0x97, kSrmParam = 0x98;

// A name as OBEX carries it: UTF-16 big-endian with its NUL.
inline Bytes name_hdr(const std::string &name) {
  Bytes v;
  for (char c : name) v.insert(v.end(), {0x00, static_cast<uint8_t>(c)});
  v.insert(v.end(), {0x00, 0x00});
  return hdr(kName, v);
}
inline Bytes conn_id_hdr(uint32_t id) { return hdr_u32(kConnectionId, id); }
inline Bytes body_hdr(const Bytes &data, bool end = false) { return hdr(end ? kEndOfBody : kBody, data); }

// A triplet: tag(1) length(1) value.
inline Bytes triplet(uint8_t tag, const Bytes &value) {
  return cat({{tag, static_cast<uint8_t>(value.size())}, value});
}

// CONNECT's fixed part: version 1.0, flags 0, the maximum packet length.
inline Bytes connect_fixed(uint16_t mtu) {
  return {0x10, 0x00, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu)};
}
inline Bytes connect_req(uint16_t mtu, const Bytes &headers) { return pkt(0x80, cat({connect_fixed(mtu), headers})); }
inline Bytes connect_rsp(uint8_t code, uint16_t mtu, const Bytes &headers) {
  return pkt(code, cat({connect_fixed(mtu), headers}));
}

// The packets of a byte stream, cut by their length fields; what follows
// the last whole one is left out.
inline std::vector<Bytes> packets_of(const Bytes &stream) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at + 3 <= stream.size()) {
    const size_t len = static_cast<size_t>(stream[at + 1] << 8 | stream[at + 2]);
    if (len < 3 || at + len > stream.size()) break;
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return out;
}

// The Target of the phonebook access service.
inline const Bytes kPbapTarget = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                  0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

}  // namespace qxtest::obex
