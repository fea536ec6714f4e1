// SDP requests as a client puts them on the wire, and the server's answers
// taken apart, for tests that play a client of our server. Builders take
// any bytes, so that a test can also send what no client should.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace sdpreq {

using Bytes = std::vector<uint8_t>;

inline void put_be16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put_be32(Bytes &b, uint32_t v) {
  put_be16(b, static_cast<uint16_t>(v >> 16));
  put_be16(b, static_cast<uint16_t>(v));
}
inline Bytes join(std::initializer_list<Bytes> parts) {
  size_t n = 0;
  for (const Bytes &p : parts) n += p.size();
  Bytes out(n);
  auto at = out.begin();
  for (const Bytes &p : parts) at = std::copy(p.begin(), p.end(), at);
  return out;
}

// 0x35 len(1) content
inline Bytes seq(const Bytes &content) {
  Bytes out(2 + content.size());
  out[0] = 0x35;
  out[1] = static_cast<uint8_t>(content.size());
  std::copy(content.begin(), content.end(), out.begin() + 2);
  return out;
}
// A ServiceSearchPattern of 16-bit UUIDs: 0x35 len { 0x19 uuid(2) }
inline Bytes pattern(std::initializer_list<uint16_t> uuids) {
  Bytes c;
  for (uint16_t u : uuids) {
    c.push_back(0x19);
    put_be16(c, u);
  }
  return seq(c);
}
// An AttributeIDList entry: 0x09 id(2), or 0x0A first(2) last(2)
inline Bytes id(uint16_t v) {
  Bytes b = {0x09};
  put_be16(b, v);
  return b;
}
inline Bytes range(uint16_t first, uint16_t last) {
  Bytes b = {0x0A};
  put_be16(b, first);
  put_be16(b, last);
  return b;
}
inline Bytes ids(std::initializer_list<Bytes> entries) { return seq(join(entries)); }
inline Bytes all_ids() { return ids({range(0x0000, 0xFFFF)}); }

// ContinuationState: len(1) [offset(2)]
inline Bytes no_cont() { return {0x00}; }
inline Bytes cont(uint16_t offset) {
  Bytes b = {0x02};
  put_be16(b, offset);
  return b;
}

// pdu(1) tid(2) param_len(2) params; `param_len` overrides the length.
inline Bytes pdu(uint8_t id, uint16_t tid, const Bytes &params, int param_len = -1) {
  Bytes b = {id};
  put_be16(b, tid);
  put_be16(b, static_cast<uint16_t>(param_len >= 0 ? param_len : static_cast<int>(params.size())));
  Bytes out(b.size() + params.size());
  std::copy(params.begin(), params.end(), std::copy(b.begin(), b.end(), out.begin()));
  return out;
}
inline Bytes u16(uint16_t v) {
  Bytes b;
  put_be16(b, v);
  return b;
}
inline Bytes u32(uint32_t v) {
  Bytes b;
  put_be32(b, v);
  return b;
}
// pattern MaximumServiceRecordCount(2) ContinuationState
inline Bytes service_search(uint16_t tid, const Bytes &pat, uint16_t max_count, const Bytes &cs = no_cont()) {
  return pdu(0x02, tid, join({pat, u16(max_count), cs}));
}
// handle(4) MaximumAttributeByteCount(2) AttributeIDList ContinuationState
inline Bytes service_attr(uint16_t tid, uint32_t handle, uint16_t max_bytes, const Bytes &list,
                          const Bytes &cs = no_cont()) {
  return pdu(0x04, tid, join({u32(handle), u16(max_bytes), list, cs}));
}
// pattern MaximumAttributeByteCount(2) AttributeIDList ContinuationState
inline Bytes service_search_attr(uint16_t tid, const Bytes &pat, uint16_t max_bytes, const Bytes &list,
                                 const Bytes &cs = no_cont()) {
  return pdu(0x06, tid, join({pat, u16(max_bytes), list, cs}));
}

// One answer taken apart; `ok` false when its own lengths do not hold.
struct Rsp {
  bool ok = false;
  uint8_t pdu = 0;
  uint16_t tid = 0;
  Bytes params;
  // ErrorResponse: the code.
  uint16_t error() const { return pdu == 0x01 && params.size() == 2 ? be16(0) : 0xFFFF; }
  // ServiceSearchResponse: total(2) current(2) handles(4 each) cont
  uint16_t total() const { return be16(0); }
  std::vector<uint32_t> handles() const {
    std::vector<uint32_t> out;
    const size_t n = be16(2);
    for (size_t i = 0; i < n && 4 + 4 * i + 4 <= params.size(); ++i)
      out.push_back(static_cast<uint32_t>(be16(4 + 4 * i)) << 16 | be16(6 + 4 * i));
    return out;
  }
  // Attribute responses: count(2) bytes cont
  Bytes list() const {
    const size_t n = be16(0);
    if (2 + n > params.size()) return {};
    return Bytes(params.begin() + 2, params.begin() + 2 + static_cast<long>(n));
  }
  // The continuation state at the end: its bytes after the length byte
  // (empty for none).
  Bytes cont_state() const {
    size_t at = pdu == 0x03 ? 4 + 4 * static_cast<size_t>(be16(2)) : 2 + static_cast<size_t>(be16(0));
    if (at >= params.size()) return {0xEE};
    return Bytes(params.begin() + static_cast<long>(at) + 1, params.end());
  }
  uint16_t be16(size_t at) const {
    return at + 2 <= params.size() ? static_cast<uint16_t>(params[at] << 8 | params[at + 1]) : 0;
  }
};

inline Rsp parse(const Bytes &b) {
  Rsp r;
  if (b.size() < 5) return r;
  r.pdu = b[0];
  r.tid = static_cast<uint16_t>(b[1] << 8 | b[2]);
  const size_t len = static_cast<size_t>(b[3] << 8 | b[4]);
  r.params.assign(b.begin() + 5, b.end());
  r.ok = len == r.params.size();
  return r;
}

}  // namespace sdpreq
