// AVRCP PDUs as the phone sends them, received-message records over them,
// and caller buffers: each message and buffer lies in an allocation of
// exactly its size, so that any read or write outside it is reported.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "avrc_api.h"

namespace qxtest::avrc {

using Bytes = std::vector<uint8_t>;

// Bytes in a heap block of exactly their size (a zero-size block for none).
class Exact {
 public:
  explicit Exact(const Bytes &b) : size_(b.size()), p_(new uint8_t[b.size()]) {
    if (!b.empty()) memcpy(p_.get(), b.data(), b.size());
  }
  uint8_t *data() const { return p_.get(); }
  size_t size() const { return size_; }
  // Whether [p, p + len) lies inside the block.
  bool holds(const void *p, size_t len) const {
    const auto *q = static_cast<const uint8_t *>(p);
    return q >= p_.get() && q <= p_.get() + size_ && len <= static_cast<size_t>(p_.get() + size_ - q);
  }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> p_;
};

// A caller buffer of `n` bytes, filled with a pattern.
inline Exact caller_buf(size_t n) { return Exact(Bytes(n, 0xA5)); }

// ---- Byte makers ----

inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// pdu(1) packet type(1) parameter length(2) parameters
inline Bytes vendor_pdu(uint8_t pdu, const Bytes &params) {
  return cat({{pdu, AVRC_PKT_SINGLE}, be16(static_cast<uint16_t>(params.size())), params});
}
// pdu(1) parameter length(2) parameters (the status first)
inline Bytes browse_pdu(uint8_t pdu, const Bytes &params) {
  return cat({{pdu}, be16(static_cast<uint16_t>(params.size())), params});
}
// attribute id(4) character set(2) length(2) text
inline Bytes attr_entry(uint32_t id, const std::string &s, uint16_t charset = 0x006A) {
  return cat({be32(id), be16(charset), be16(static_cast<uint16_t>(s.size())), text(s)});
}
// type(1) item length(2) body
inline Bytes item(uint8_t type, const Bytes &body) {
  return cat({{type}, be16(static_cast<uint16_t>(body.size())), body});
}
inline Bytes uid(uint8_t b) { return Bytes(AVRC_UID_SIZE, b); }
// player id(2) major(1) sub type(4) play status(1) features(16) charset(2) name
inline Bytes player_item(uint16_t id, const std::string &name) {
  return item(AVRC_ITEM_PLAYER, cat({be16(id), {0x01}, be32(0x00000002), {0x01}, Bytes(16, 0xF0), be16(0x006A),
                                     be16(static_cast<uint16_t>(name.size())), text(name)}));
}
// folder UID(8) type(1) playable(1) charset(2) name
inline Bytes folder_item(uint8_t uid_byte, const std::string &name, uint8_t playable = 1) {
  return item(AVRC_ITEM_FOLDER, cat({uid(uid_byte), {0x00, playable}, be16(0x006A),
                                     be16(static_cast<uint16_t>(name.size())), text(name)}));
}
// UID(8) media type(1) charset(2) name attribute count(1) attributes
inline Bytes media_item(uint8_t uid_byte, const std::string &name, const std::vector<Bytes> &attrs) {
  Bytes body = cat({uid(uid_byte), {0x00}, be16(0x006A), be16(static_cast<uint16_t>(name.size())), text(name),
                    {static_cast<uint8_t>(attrs.size())}});
  for (const Bytes &a : attrs) body.insert(body.end(), a.begin(), a.end());
  return item(AVRC_ITEM_MEDIA, body);
}

// ---- Received-message records over exact bytes ----

inline tAVRC_MSG_REC vendor_msg(uint8_t ctype, const Exact &pdu) {
  tAVRC_MSG_REC m{};
  m.vendor.hdr = {ctype, 9, 0, AVRC_OP_VENDOR};
  m.vendor.company_id = AVRC_CO_METADATA;
  m.vendor.p_vendor_data = pdu.data();
  m.vendor.vendor_len = static_cast<uint16_t>(pdu.size());
  return m;
}
inline tAVRC_MSG_REC browse_msg(const Exact &pdu, uint8_t cr = 2) {
  tAVRC_MSG_REC m{};
  m.browse.hdr = {cr, 0, 0, AVRC_OP_BROWSE};
  m.browse.p_browse_data = pdu.data();
  m.browse.browse_len = static_cast<uint16_t>(pdu.size());
  return m;
}
inline tAVRC_MSG_REC pass_msg(uint8_t ctype, uint8_t op_id, const Exact &data) {
  tAVRC_MSG_REC m{};
  m.pass.hdr = {ctype, 9, 0, AVRC_OP_PASS_THRU};
  m.pass.op_id = op_id;
  m.pass.p_pass_data = data.size() != 0 ? data.data() : nullptr;
  m.pass.pass_len = static_cast<uint8_t>(data.size());
  return m;
}
// company id(3) navigation id(2)
inline Bytes group_nav_data(uint16_t id) { return cat({{0x00, 0x19, 0x58}, be16(id)}); }

// The PDU a built packet holds.
inline Bytes pkt_bytes(const BT_HDR *p_pkt) {
  return Bytes(p_pkt->data + p_pkt->offset, p_pkt->data + p_pkt->offset + p_pkt->len);
}
inline std::string str(const uint8_t *p, size_t len) { return std::string(reinterpret_cast<const char *>(p), len); }

}  // namespace qxtest::avrc
