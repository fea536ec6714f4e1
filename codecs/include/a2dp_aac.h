// The MPEG-2/4 AAC codec information element and its codec-level functions.
//
// length 8 (1) media type << 4 (1) codec type 2 (1) object type(1)
// sampling frequency 8000..44100 (1) sampling frequency 48000..96000 | channels (1)
// variable bit rate | bit rate bits 22-16 (1) bit rate bits 15-0 (2, big-endian)
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "a2dp_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A2DP_AAC_INFO_LEN 8  // byte 0 of an AAC element

// Byte 3.
#define A2DP_AAC_IE_OBJ_TYPE_MPEG2_AAC_LC 0x80
#define A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_LC 0x40
#define A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_LTP 0x20
#define A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_SCA 0x10
// The 16-bit sampling frequency of a parsed record: byte 4 in bits 0-7,
// byte 5's bits 7-4 in bits 15-12.
#define A2DP_AAC_IE_SAMP_FREQ_8000 0x0080
#define A2DP_AAC_IE_SAMP_FREQ_11025 0x0040
#define A2DP_AAC_IE_SAMP_FREQ_12000 0x0020
#define A2DP_AAC_IE_SAMP_FREQ_16000 0x0010
#define A2DP_AAC_IE_SAMP_FREQ_22050 0x0008
#define A2DP_AAC_IE_SAMP_FREQ_24000 0x0004
#define A2DP_AAC_IE_SAMP_FREQ_32000 0x0002
#define A2DP_AAC_IE_SAMP_FREQ_44100 0x0001
#define A2DP_AAC_IE_SAMP_FREQ_48000 0x8000
#define A2DP_AAC_IE_SAMP_FREQ_64000 0x4000
#define A2DP_AAC_IE_SAMP_FREQ_88200 0x2000
#define A2DP_AAC_IE_SAMP_FREQ_96000 0x1000
// Byte 5, bits 3-2.
#define A2DP_AAC_IE_CHANNELS_MSK 0x0C
#define A2DP_AAC_IE_CHANNELS_1 0x08
#define A2DP_AAC_IE_CHANNELS_2 0x04
// Byte 6, bit 7.
#define A2DP_AAC_IE_VBR 0x80
// The highest bit rate this sink accepts.
#define A2DP_AAC_MAX_BIT_RATE 320000

// An AAC element parsed.
typedef struct {
  uint8_t object_type;
  uint16_t samp_freq;
  uint8_t ch_mode;
  uint8_t variable_bit_rate;  // 0 or A2DP_AAC_IE_VBR
  uint32_t bit_rate;          // 23 significant bits
  uint32_t bits_per_sample;
} tA2DP_AAC_CIE;

extern const tA2DP_AAC_CIE a2dp_aac_caps;            // source capabilities
extern const tA2DP_AAC_CIE a2dp_aac_sink_caps;       // sink capabilities
extern const tA2DP_AAC_CIE a2dp_aac_default_config;  // default configuration

// Parses the element as a capability (several bits per field allowed) or as
// a configuration (exactly one object type, sampling frequency and channel
// mode).
tA2DP_STATUS A2DP_ParseInfoAac(tA2DP_AAC_CIE *p_ie, const uint8_t *p_codec_info, bool is_capability);
// Writes the record as an element (9 bytes of `p_result`).
tA2DP_STATUS A2DP_BuildInfoAac(const tA2DP_AAC_CIE *p_ie, uint8_t *p_result);
// The element, parsed as a capability or as a configuration, against the
// sink capabilities.
tA2DP_STATUS A2DP_CodecInfoMatchesCapabilityAac(const uint8_t *p_codec_info, bool is_capability);

// The element read as a capability; -1 when it does not parse or the field
// does not hold exactly one value.
int A2DP_GetObjectTypeCodeAac(const uint8_t *p_codec_info);
int A2DP_GetChannelModeCodeAac(const uint8_t *p_codec_info);         // 0x04 or 0x08
int A2DP_GetVariableBitRateSupportAac(const uint8_t *p_codec_info);  // 0 or 0x80
int A2DP_GetBitRateAac(const uint8_t *p_codec_info);
// sample rate x MTU x 8 / 1024 for MPEG-2 or MPEG-4 AAC LC, else -1.
int A2DP_ComputeMaxBitRateAac(const uint8_t *p_codec_info, uint16_t mtu);

// The AAC sink capabilities as an element.
bool A2DP_InitCodecConfigAacSink(uint8_t *p_codec_info);
// The AAC source capabilities as a configuration's codec information.
bool A2DP_InitCodecConfigAac(uint8_t *p_codec_info);

bool A2DP_LoadDecoderAac(void);
// Runs the AAC decoder's cleanup.
void A2DP_UnloadDecoderAac(void);

// The AAC decoder when the element is valid, else none.
const tA2DP_DECODER_OPS *A2DP_GetDecoderInterfaceAac(const uint8_t *p_codec_info);

// The dispatcher's AAC entries (a2dp_codec_api.h).
bool A2DP_IsCodecValidAac(const uint8_t *p_codec_info);
bool A2DP_CodecTypeEqualsAac(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b);
bool A2DP_CodecEqualsAac(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b);
tA2DP_STATUS A2DP_BuildSrc2SinkConfigAac(const uint8_t *p_src_cap, uint8_t *p_pref_cfg);
int A2DP_GetTrackSampleRateAac(const uint8_t *p_codec_info);
int A2DP_GetTrackChannelCountAac(const uint8_t *p_codec_info);
int A2DP_GetSinkTrackChannelTypeAac(const uint8_t *p_codec_info);
bool A2DP_GetPacketTimestampAac(const uint8_t *p_codec_info, const uint8_t *p_data, uint32_t *p_timestamp);
bool A2DP_BuildCodecHeaderAac(const uint8_t *p_codec_info, BT_HDR *p_buf, uint16_t frames_per_packet);
bool A2DP_AdjustCodecAac(uint8_t *p_codec_info);
bool A2DP_DumpCodecInfoAac(const uint8_t *p_codec_info);

#ifdef __cplusplus
}
#endif
