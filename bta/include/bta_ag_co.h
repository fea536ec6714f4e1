// The SCO audio call-outs that the platform integration supplies, shared
// by the audio gateway and the hands-free unit. Stack task.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// SCO audio states of bta_ag_co_audio_state.
#define BTA_AG_CO_AUD_STATE_OFF 0
#define BTA_AG_CO_AUD_STATE_OFF_XFER 1  // closed for a transfer of the audio to the phone
#define BTA_AG_CO_AUD_STATE_ON 2
#define BTA_AG_CO_AUD_STATE_SETUP 3  // being set up: the codec path is chosen

void bta_ag_co_audio_state(uint16_t handle, uint8_t app_id, uint8_t state);

#ifdef __cplusplus
}
#endif
