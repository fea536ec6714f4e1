// The SCO audio call-outs that the platform integration supplies, shared
// by the audio gateway and the hands-free unit: the controller's voice
// setting at start, the codec path of the controller's SCO links, and
// traces of the gateway's data channel. Stack task; no state of their own.
#pragma once

#include <stdint.h>

#include "bta_api.h"
#include "btm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// SCO audio states of bta_ag_co_audio_state.
#define BTA_AG_CO_AUD_STATE_OFF 0
#define BTA_AG_CO_AUD_STATE_OFF_XFER 1  // closed for a transfer of the audio to the phone
#define BTA_AG_CO_AUD_STATE_ON 2
#define BTA_AG_CO_AUD_STATE_SETUP 3  // being set up: the codec path is chosen

// The codec every path is switched to (CVSD).
#define BTA_AG_CO_CODEC_CVSD 1
// The voice setting written at start: CVSD, 16-bit linear PCM input.
#define BTA_AG_CO_VOICE_SETTING 0x0060

// Writes the voice setting; the link manager's result.
tBTM_RESULT bta_ag_co_init(void);
// Switches the controller's SCO codec path for `state` through the vendor
// glue (nothing for OFF_XFER or an unknown state). The outcome is not
// reported.
void bta_ag_co_audio_state(uint16_t handle, uint8_t app_id, uint8_t state);
// The gateway's RFCOMM data channel opened, closed, or gave `len` bytes:
// traced only.
void bta_ag_co_data_open(uint16_t handle, tBTA_SERVICE_ID service);
void bta_ag_co_data_close(uint16_t handle);
void bta_ag_co_tx_write(uint16_t handle, const uint8_t *p_data, uint16_t len);

#ifdef __cplusplus
}
#endif
