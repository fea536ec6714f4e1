// Received ACL packets as the HCI layer hands them to L2CAP: a BT_HDR whose
// data is the HCI ACL header and the packet, in a buffer whose bytes past
// the packet are poisoned for AddressSanitizer, so that a read past what
// was received stops the test. A buffer is unpoisoned only when this
// helper takes it again, so none may reach the stack otherwise: they come
// from GKI pool 4, a restricted pool, which no exhausted pool falls back
// to (pool 3 falls back to pool 9) and which nothing in L2CAP names.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "asan_poison.h"
#include "bt_types.h"
#include "gki.h"


namespace qxtest {

constexpr uint8_t kAclPacketPool = 4;

// The packet bytes (handle word first) in a poisoned buffer; NULL when the
// pool is empty or the bytes do not fit.
inline BT_HDR *acl_packet_buffer(const uint8_t *bytes, size_t len) {
  if (GKI_poolfreecount(kAclPacketPool) == 0) return nullptr;
  const uint16_t room = GKI_get_pool_bufsize(kAclPacketPool);
  if (sizeof(BT_HDR) + len > room) return nullptr;
  auto *p = static_cast<BT_HDR *>(GKI_getpoolbuf(kAclPacketPool));
  if (p == nullptr) return nullptr;
  ASAN_UNPOISON_MEMORY_REGION(p, room);
  p->event = 0x1100;  // ACL data to the stack task
  p->len = static_cast<uint16_t>(len);
  p->offset = 0;
  p->layer_specific = 0;
  if (len != 0) memcpy(p + 1, bytes, len);
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<uint8_t *>(p + 1) + len, room - sizeof(BT_HDR) - len);
  return p;
}

// handle(2: handle | packet boundary 2) hci_len(2) l2cap_len(2) cid(2) payload
inline std::vector<uint8_t> acl_frame(uint16_t handle, uint16_t cid, const std::vector<uint8_t> &payload) {
  const auto l2cap_len = static_cast<uint16_t>(payload.size());
  const auto hci_len = static_cast<uint16_t>(l2cap_len + 4);
  std::vector<uint8_t> b = {static_cast<uint8_t>(handle),  static_cast<uint8_t>((handle >> 8) | 0x20),
                            static_cast<uint8_t>(hci_len),  static_cast<uint8_t>(hci_len >> 8),
                            static_cast<uint8_t>(l2cap_len), static_cast<uint8_t>(l2cap_len >> 8),
                            static_cast<uint8_t>(cid),      static_cast<uint8_t>(cid >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace qxtest
