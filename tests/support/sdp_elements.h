// SDP on the wire for tests: data elements, attribute lists and the
// response PDUs a server sends, built by hand so that they can be as
// malformed as a test wants.
//
//   using namespace sdpwire;
//   Bytes list = seq({attr(0x0001, seq({uuid16(0x110B)})), attr(0x0100, text("Audio"))});
//   Bytes rsp = search_attr_rsp(0x0001, seq({list}), {});   // continuation: none
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace sdpwire {

using Bytes = std::vector<uint8_t>;

// Appends `more` (built at full size: the 32-bit ARM compiler misreads
// inserts into small vectors).
inline void append(Bytes &out, const Bytes &more) {
  const size_t at = out.size();
  out.resize(at + more.size());
  std::copy(more.begin(), more.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) append(out, p);
  return out;
}
inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// An element of `type` whose length goes in a length byte, or two when it
// does not fit one (`wide` forces two).
inline Bytes sized(uint8_t type, const Bytes &data, bool wide = false) {
  Bytes out;
  if (data.size() > 0xFF || wide) {
    out = cat({{static_cast<uint8_t>((type << 3) | 6)}, be16(static_cast<uint16_t>(data.size()))});
  } else {
    out = {static_cast<uint8_t>((type << 3) | 5), static_cast<uint8_t>(data.size())};
  }
  append(out, data);
  return out;
}
inline Bytes seq(const Bytes &content, bool wide = false) { return sized(6, content, wide); }
inline Bytes seq(std::initializer_list<Bytes> items) { return seq(cat(items)); }
inline Bytes alt(std::initializer_list<Bytes> items) { return sized(7, cat(items)); }
inline Bytes text(const std::string &s) { return sized(4, Bytes(s.begin(), s.end())); }
inline Bytes url(const std::string &s) { return sized(8, Bytes(s.begin(), s.end())); }
inline Bytes u8(uint8_t v) { return {0x08, v}; }
inline Bytes u16(uint16_t v) { return cat({{0x09}, be16(v)}); }
inline Bytes u32(uint32_t v) { return cat({{0x0A}, be32(v)}); }
inline Bytes s16(uint16_t v) { return cat({{0x11}, be16(v)}); }
inline Bytes uuid16(uint16_t v) { return cat({{0x19}, be16(v)}); }
inline Bytes uuid32(uint32_t v) { return cat({{0x1A}, be32(v)}); }
inline Bytes uuid128(const Bytes &v16) { return cat({{0x1C}, v16}); }
// The 16- or 32-bit UUID on the Base UUID, as 16 bytes.
inline Bytes base128(uint32_t v) {
  return cat({be32(v), {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}});
}
inline Bytes boolean(bool b) { return {0x28, static_cast<uint8_t>(b)}; }
inline Bytes nil() { return {0x00}; }
// One attribute entry: its id, then its value element.
inline Bytes attr(uint16_t id, const Bytes &value) { return cat({u16(id), value}); }

// ---- Response PDUs: pdu(1) tid(2) len(2) parameters ----
inline Bytes pdu(uint8_t id, uint16_t tid, const Bytes &params, std::optional<uint16_t> length_field = std::nullopt) {
  return cat({{id}, be16(tid), be16(length_field ? *length_field : static_cast<uint16_t>(params.size())), params});
}
// The continuation state: its length byte and bytes.
inline Bytes cont(const Bytes &state) { return cat({{static_cast<uint8_t>(state.size())}, state}); }
// total(2) current(2) handles cont; `current` overrides the count.
inline Bytes search_rsp(uint16_t tid, const std::vector<uint32_t> &handles, const Bytes &state,
                        std::optional<uint16_t> current = std::nullopt) {
  Bytes params = cat({be16(static_cast<uint16_t>(handles.size())),
                      be16(current ? *current : static_cast<uint16_t>(handles.size()))});
  for (uint32_t h : handles) append(params, be32(h));
  append(params, cont(state));
  return pdu(0x03, tid, params);
}
// count(2) bytes cont, for 0x05 and 0x07; a `count` of 0 to 0xFFFF
// overrides the count (kOwnCount: the bytes' own).
inline constexpr int32_t kOwnCount = -1;
inline Bytes list_rsp(uint8_t id, uint16_t tid, const Bytes &bytes, const Bytes &state, int32_t count = kOwnCount) {
  const uint16_t n = count == kOwnCount ? static_cast<uint16_t>(bytes.size()) : static_cast<uint16_t>(count);
  return pdu(id, tid, cat({be16(n), bytes, cont(state)}));
}
inline Bytes attr_rsp(uint16_t tid, const Bytes &bytes, const Bytes &state, int32_t count = kOwnCount) {
  return list_rsp(0x05, tid, bytes, state, count);
}
inline Bytes search_attr_rsp(uint16_t tid, const Bytes &bytes, const Bytes &state, int32_t count = kOwnCount) {
  return list_rsp(0x07, tid, bytes, state, count);
}
inline Bytes error_rsp(uint16_t tid, uint16_t code) { return pdu(0x01, tid, be16(code)); }

}  // namespace sdpwire
