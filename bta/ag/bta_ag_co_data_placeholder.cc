// PLACEHOLDER until the audio call-outs are built beside the audio state:
// each call only reports itself (with its handle, or its length). Weak, so
// that the call-outs' own definitions take their place when they land.
#include "bta_ag_int.h"
#include "qx_placeholder.h"

extern "C" {

__attribute__((weak)) tBTM_RESULT bta_ag_co_init(void) {
  QX_PLACEHOLDER_CALLED(0);
  return BTM_SUCCESS;
}
__attribute__((weak)) void bta_ag_co_data_open(uint16_t handle, tBTA_SERVICE_ID) { QX_PLACEHOLDER_CALLED(handle); }
__attribute__((weak)) void bta_ag_co_data_close(uint16_t handle) { QX_PLACEHOLDER_CALLED(handle); }
__attribute__((weak)) void bta_ag_co_tx_write(uint16_t, const uint8_t *, uint16_t len) { QX_PLACEHOLDER_CALLED(len); }

}  // extern "C"
