// PLACEHOLDER until the file transfer client is built: reports the A2DP
// state it is told (the observer receives the state).
#include "bta_ft_api.h"
#include "qx_placeholder.h"

extern "C" void BTA_FtcSetA2DPState(const BD_ADDR, uint8_t state) { QX_PLACEHOLDER_CALLED(state); }
