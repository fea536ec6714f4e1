// A received packet's GKI buffer with everything past its bytes marked out
// of bounds for AddressSanitizer, until the buffer is freed: a reader that
// goes past what arrived stops the test. A test wraps GKI_freebuf and calls
// gki_unpoison from its wrapper, and calls gki_poison_past on each packet.
#pragma once

#include <cstdint>

#include "asan_poison.h"
#include "bt_types.h"
#include "gki.h"

namespace qxtest {

inline void gki_poison_past(BT_HDR *p_pkt) {
  if (p_pkt == nullptr) return;
  uint8_t *end = reinterpret_cast<uint8_t *>(p_pkt) + GKI_get_buf_size(p_pkt);
  uint8_t *past = p_pkt->data + p_pkt->offset + p_pkt->len;
  if (past < end) ASAN_POISON_MEMORY_REGION(past, static_cast<size_t>(end - past));
}

inline void gki_unpoison(void *p_buf) {
  if (p_buf != nullptr) ASAN_UNPOISON_MEMORY_REGION(p_buf, GKI_get_buf_size(p_buf));
}

}  // namespace qxtest
