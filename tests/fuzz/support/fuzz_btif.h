// The BTIF task as a fuzz target plays it: there is no such task, so a
// hand-over runs at once on the caller's thread. A target that links the
// HAL with WRAP=btif_transfer_context defines its wrap with this.
#pragma once

#include <cstdint>
#include <cstring>

#include "btif_common.h"
#include "fuzz_input.h"
#include "gki.h"

namespace qxfuzz {

// The hand-over's copy at the size asked for, run at once on a buffer of
// exactly that size.
inline int run_handover_at_once(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                tBTIF_COPY_CBACK *p_copy) {
  fuzz_check(param_len > 0 && param_len <= 0xFFFF, "a hand-over of an impossible size");
  auto *p = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(param_len)));
  if (p_copy != nullptr)
    p_copy(event, p, p_params);
  else
    memcpy(p, p_params, static_cast<size_t>(param_len));
  p_cback(event, p);
  GKI_freebuf(p);
  return 0;
}

}  // namespace qxfuzz
