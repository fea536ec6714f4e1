// A2DP media payloads from a fuzz input, as AVDTP hands them on after the
// RTP header:
//
//   length(2, big-endian) payload, length(2) payload, ...
//
// a last length running past the input taking what is left. Each payload
// lies in a buffer of exactly its size behind the header and its offset, so
// AddressSanitizer stops a read past it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bt_types.h"

namespace qxfuzz {

// Calls `fn(p_buf, payload)` for each payload in turn.
template <typename Fn>
void for_each_media_payload(const uint8_t *data, size_t size, Fn fn) {
  constexpr uint16_t kOffset = 12;
  for (size_t at = 0; at < size;) {
    size_t len = 0;
    if (size - at >= 2) {
      len = std::min(static_cast<size_t>(data[at] << 8 | data[at + 1]), size - at - 2);
      at += 2;
    } else {
      at = size;
    }
    std::vector<uint8_t> mem(sizeof(BT_HDR) + kOffset + len);
    auto *p_buf = reinterpret_cast<BT_HDR *>(mem.data());
    p_buf->offset = kOffset;
    p_buf->len = static_cast<uint16_t>(len);
    uint8_t *payload = mem.data() + sizeof(BT_HDR) + kOffset;
    if (len != 0) memcpy(payload, data + at, len);
    at += len;
    fn(p_buf, payload);
  }
}

}  // namespace qxfuzz
