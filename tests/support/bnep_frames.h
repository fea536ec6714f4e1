// BNEP frames as a peer sends them: the five frame types, extension
// headers and the control packets, as bytes (multi-byte fields big-endian).
//
//   Bytes f = bnep::compressed(0x88B5, payload, {bnep::ext(0x00, bnep::filter_rsp(0), true), ...});
//   Bytes c = bnep::control_frame(bnep::setup_req(2, {0x11, 0x16}, {0x11, 0x15}));
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "h4_stream.h"

namespace qxtest::bnep {

// Appends at full size first (armhf GCC misreads a vector::insert into a
// small vector as out of bounds).
inline void append(Bytes &out, const Bytes &more) {
  const size_t at = out.size();
  out.resize(at + more.size());
  std::copy(more.begin(), more.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}
inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) append(out, p);
  return out;
}

// ---- Control packets: control type(1) fields ----
inline Bytes not_understood(uint8_t type) { return {0x00, type}; }
// size(1) destination(size) source(size)
inline Bytes setup_req(uint8_t size, const Bytes &dst, const Bytes &src) { return cat({{0x01, size}, dst, src}); }
inline Bytes setup_req16(uint16_t dst, uint16_t src) { return setup_req(2, be16(dst), be16(src)); }
inline Bytes setup_rsp(uint16_t code) { return cat({{0x02}, be16(code)}); }
// list length(2) { start(2) end(2) }...
inline Bytes filter_set(std::initializer_list<std::pair<uint16_t, uint16_t>> ranges) {
  Bytes list;
  for (const auto &r : ranges) append(list, cat({be16(r.first), be16(r.second)}));
  return cat({{0x03}, be16(static_cast<uint16_t>(list.size())), list});
}
// A filter set whose list is the given bytes.
inline Bytes filter_set_raw(uint8_t type, const Bytes &list) {
  return cat({{type}, be16(static_cast<uint16_t>(list.size())), list});
}
inline Bytes filter_rsp(uint16_t code) { return cat({{0x04}, be16(code)}); }
// list length(2) { start(6) end(6) }...
inline Bytes mcast_set(std::initializer_list<std::pair<Bytes, Bytes>> ranges) {
  Bytes list;
  for (const auto &r : ranges) append(list, cat({r.first, r.second}));
  return filter_set_raw(0x05, list);
}
inline Bytes mcast_rsp(uint16_t code) { return cat({{0x06}, be16(code)}); }

// ---- Extension headers: type(1, bit 7: another follows) length(1) payload ----
inline Bytes ext(uint8_t type, const Bytes &payload, bool more = false) {
  return cat({{static_cast<uint8_t>(type | (more ? 0x80 : 0x00)), static_cast<uint8_t>(payload.size())}, payload});
}
inline Bytes exts(std::initializer_list<Bytes> chain) { return cat(chain); }

// ---- Frames: type(1, bit 7: extensions follow the header) header ----
inline uint8_t type_byte(uint8_t type, const Bytes &extensions) {
  return static_cast<uint8_t>(type | (extensions.empty() ? 0x00 : 0x80));
}
inline Bytes control_frame(const Bytes &packet, const Bytes &extensions = {}) {
  return cat({{type_byte(0x01, extensions)}, packet, extensions});
}
// destination(6) source(6) protocol(2)
inline Bytes general(const Bytes &dst, const Bytes &src, uint16_t proto, const Bytes &payload,
                     const Bytes &extensions = {}) {
  return cat({{type_byte(0x00, extensions)}, dst, src, be16(proto), extensions, payload});
}
// protocol(2)
inline Bytes compressed(uint16_t proto, const Bytes &payload, const Bytes &extensions = {}) {
  return cat({{type_byte(0x02, extensions)}, be16(proto), extensions, payload});
}
// source(6) protocol(2)
inline Bytes compressed_src(const Bytes &src, uint16_t proto, const Bytes &payload, const Bytes &extensions = {}) {
  return cat({{type_byte(0x03, extensions)}, src, be16(proto), extensions, payload});
}
// destination(6) protocol(2)
inline Bytes compressed_dst(const Bytes &dst, uint16_t proto, const Bytes &payload, const Bytes &extensions = {}) {
  return cat({{type_byte(0x04, extensions)}, dst, be16(proto), extensions, payload});
}

// A payload tshark dissects cleanly: the local experimental EtherType
// 0x88B5 carries any bytes.
constexpr uint16_t kExperimental = 0x88B5;
inline Bytes counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

}  // namespace qxtest::bnep
