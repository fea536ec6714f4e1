// PLACEHOLDER until the SCO audio call-outs are built: the call only
// reports itself (with its state).
#include "bta_ag_co.h"
#include "qx_placeholder.h"

extern "C" void bta_ag_co_audio_state(uint16_t, uint8_t, uint8_t state) { QX_PLACEHOLDER_CALLED(state); }
