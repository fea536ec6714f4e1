// The file transfer client's interface to the other application-layer
// modules.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Told whether an A2DP stream is busy (1) or idle (0) on the peer's link.
void BTA_FtcSetA2DPState(const BD_ADDR bd_addr, uint8_t state);

#ifdef __cplusplus
}
#endif
