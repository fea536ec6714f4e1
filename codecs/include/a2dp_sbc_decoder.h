// The SBC decoder of A2DP media payloads (libsbc), run by the media task.
#pragma once

#include <stdbool.h>

#include "a2dp_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// PCM of one payload: 15 frames of up to 128 samples in each of 2 channels.
#define A2DP_SBC_DECODER_PCM_BYTES 7680
#define A2DP_SBC_MAX_FRAMES_PER_PACKET 15

extern const tA2DP_DECODER_OPS a2dp_decoder_interface_sbc;

// Resets the decoder; false when it could not be reset.
bool a2dp_sbc_decoder_init(decoded_data_callback_t decode_callback);
// Releases the decoder; it decodes nothing until the next init.
void a2dp_sbc_decoder_cleanup(void);
// payload header(1: frame count in bits 0-3) SBC frames: the frames
// announced, decoded into one block of PCM handed to the callback once.
// False for an empty payload, a frame that does not decode (nothing is
// handed on) or a decoder not initialised.
bool a2dp_sbc_decoder_decode_packet(BT_HDR *p_buf);

#ifdef __cplusplus
}
#endif
