// The BTIF hand-over's copy of an event for tests that stand in for the
// hand-over: `param_len` bytes of `p_params` in a new GKI buffer, through
// the caller's copy routine when it gives one (it fixes up inner
// pointers); NULL for an event without data. The taker frees it.
#pragma once

#include <string.h>

#include "btif_common.h"
#include "gki.h"

namespace qxtest {

inline char *btif_handover_copy(uint16_t event, char *p_params, int param_len, tBTIF_COPY_CBACK *p_copy) {
  if (param_len <= 0) return nullptr;
  char *p = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(param_len)));
  if (p_copy != nullptr)
    p_copy(event, p, p_params);
  else
    memcpy(p, p_params, static_cast<size_t>(param_len));
  return p;
}

}  // namespace qxtest
