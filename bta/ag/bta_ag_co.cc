// The SCO audio call-outs of the gateway and the hands-free unit: the
// voice setting, and the vendor glue told which codec path the
// controller's SCO link takes. Stack task.
#include "bta_ag_co.h"

#include "bta_sys_int.h"
#include "bte_main.h"
#include "bte_trace.h"

// The HAL layer's debug lines, at its own level.
#define BTA_AG_CO_HAL_TRACE_DEBUG(...) BT_TRACE(btif_trace_level, TRACE_LAYER_BTIF, TRACE_TYPE_DEBUG, __VA_ARGS__)

extern "C" {

tBTM_RESULT bta_ag_co_init(void) { return BTM_WriteVoiceSettings(BTA_AG_CO_VOICE_SETTING); }

void bta_ag_co_audio_state(uint16_t handle, uint8_t app_id, uint8_t state) {
  BTA_AG_CO_HAL_TRACE_DEBUG("bta_ag_co_audio_state: handle %d, state %d", handle, state);
  // The vendor glue's result is not used: a controller without a
  // switchable path keeps the one it has.
  switch (state) {
    case BTA_AG_CO_AUD_STATE_OFF:
      APPL_TRACE_DEBUG("bta_ag_co_audio_state(handle %d)::Closed (OFF)", handle);
      set_audio_state(handle, BTA_AG_CO_CODEC_CVSD, BTA_AG_CO_AUD_STATE_OFF, nullptr);
      break;
    case BTA_AG_CO_AUD_STATE_OFF_XFER:
      APPL_TRACE_DEBUG("bta_ag_co_audio_state(handle %d)::Closed (XFERRING)", handle);
      break;
    case BTA_AG_CO_AUD_STATE_ON:
    case BTA_AG_CO_AUD_STATE_SETUP:
      set_audio_state(handle, BTA_AG_CO_CODEC_CVSD, state, nullptr);
      break;
    default:
      break;
  }
  APPL_TRACE_DEBUG("bta_ag_co_audio_state(handle %d, app_id: %d, state %d)", handle, app_id, state);
}

void bta_ag_co_data_open(uint16_t handle, tBTA_SERVICE_ID service) {
  APPL_TRACE_DEBUG("bta_ag_co_data_open handle:%d service:%d", handle, service);
}

void bta_ag_co_data_close(uint16_t handle) { APPL_TRACE_DEBUG("bta_ag_co_data_close handle:%d", handle); }

void bta_ag_co_tx_write(uint16_t handle, const uint8_t *, uint16_t len) {
  APPL_TRACE_DEBUG("bta_ag_co_tx_write: handle: %d, len: %d", handle, len);
}

}  // extern "C"
