// The MPEG-2/4 AAC decoder of A2DP media payloads (fdk-aac, LATM with the
// stream configuration in band), run by the media task.
#pragma once

#include <stdbool.h>

#include "a2dp_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// The PCM buffer: 16384 16-bit samples.
#define A2DP_AAC_DECODER_PCM_BYTES 32768

extern const tA2DP_DECODER_OPS a2dp_decoder_interface_aac;

// Opens the decoder and takes its PCM buffer (after a cleanup); false, with
// the decoder closed and nothing held, when either fails.
bool a2dp_aac_decoder_init(decoded_data_callback_t decode_callback);
// Closes the decoder and frees its buffer.
void a2dp_aac_decoder_cleanup(void);
// Feeds the payload's AudioMuxElements and hands each decoded frame to the
// callback. True when every byte was fed (an empty payload included); false
// when a fill fails, when a pass neither takes a byte nor decodes a frame
// (the rest of the payload is dropped), or when the decoder is not open.
bool a2dp_aac_decoder_decode_packet(BT_HDR *p_buf);

#ifdef __cplusplus
}
#endif
