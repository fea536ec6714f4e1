// The SBC codec information element and its codec-level functions.
//
// length 6 (1) media type << 4 (1) codec type 0 (1)
// sampling frequency | channel mode (1) block length | subbands | allocation (1)
// minimum bit pool (1) maximum bit pool (1)
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "a2dp_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A2DP_SBC_INFO_LEN 6  // byte 0 of an SBC element

// Byte 3.
#define A2DP_SBC_IE_SAMP_FREQ_MSK 0xF0
#define A2DP_SBC_IE_SAMP_FREQ_16 0x80
#define A2DP_SBC_IE_SAMP_FREQ_32 0x40
#define A2DP_SBC_IE_SAMP_FREQ_44 0x20
#define A2DP_SBC_IE_SAMP_FREQ_48 0x10
#define A2DP_SBC_IE_CH_MD_MSK 0x0F
#define A2DP_SBC_IE_CH_MD_MONO 0x08
#define A2DP_SBC_IE_CH_MD_DUAL 0x04
#define A2DP_SBC_IE_CH_MD_STEREO 0x02
#define A2DP_SBC_IE_CH_MD_JOINT 0x01
// Byte 4.
#define A2DP_SBC_IE_BLOCKS_MSK 0xF0
#define A2DP_SBC_IE_BLOCKS_4 0x80
#define A2DP_SBC_IE_BLOCKS_8 0x40
#define A2DP_SBC_IE_BLOCKS_12 0x20
#define A2DP_SBC_IE_BLOCKS_16 0x10
#define A2DP_SBC_IE_SUBBAND_MSK 0x0C
#define A2DP_SBC_IE_SUBBAND_4 0x08
#define A2DP_SBC_IE_SUBBAND_8 0x04
#define A2DP_SBC_IE_ALLOC_MD_MSK 0x03
#define A2DP_SBC_IE_ALLOC_MD_S 0x02  // SNR
#define A2DP_SBC_IE_ALLOC_MD_L 0x01  // loudness
// Bytes 5 and 6.
#define A2DP_SBC_IE_MIN_BITPOOL 2
#define A2DP_SBC_IE_MAX_BITPOOL 250
// The largest maximum bit pool this sink accepts, and the one it asks for
// at 48 kHz.
#define A2DP_SBC_MAX_BITPOOL 53
#define A2DP_SBC_MAX_BITPOOL_48 51

// An SBC element parsed: each field as its bits stand in the element.
typedef struct {
  uint8_t samp_freq;
  uint8_t ch_mode;
  uint8_t block_len;
  uint8_t num_subbands;
  uint8_t alloc_method;
  uint8_t min_bitpool;
  uint8_t max_bitpool;
  uint32_t bits_per_sample;
} tA2DP_SBC_CIE;

extern const tA2DP_SBC_CIE a2dp_sbc_caps;            // source capabilities
extern const tA2DP_SBC_CIE a2dp_sbc_sink_caps;       // sink capabilities
extern const tA2DP_SBC_CIE a2dp_sbc_default_config;  // default configuration

// Parses the element as a capability (several bits per field allowed) or as
// a configuration (exactly one).
tA2DP_STATUS A2DP_ParseInfoSbc(tA2DP_SBC_CIE *p_ie, const uint8_t *p_codec_info, bool is_capability);
// Writes the record as an element (7 bytes of `p_result`).
tA2DP_STATUS A2DP_BuildInfoSbc(const tA2DP_SBC_CIE *p_ie, uint8_t *p_result);
// The element, parsed as a capability or as a configuration, against the
// sink capabilities.
tA2DP_STATUS A2DP_CodecInfoMatchesCapabilitySbc(const uint8_t *p_codec_info, bool is_capability);

// The element read as a capability; -1 when it does not parse or the field
// does not hold exactly one value.
int A2DP_GetNumberOfSubbandsSbc(const uint8_t *p_codec_info);     // 4 or 8
int A2DP_GetNumberOfBlocksSbc(const uint8_t *p_codec_info);       // 4, 8, 12 or 16
int A2DP_GetAllocationMethodCodeSbc(const uint8_t *p_codec_info); // loudness 0, SNR 1
int A2DP_GetChannelModeCodeSbc(const uint8_t *p_codec_info);      // joint 3, stereo 2, dual 1, mono 0
int A2DP_GetSamplingFrequencyCodeSbc(const uint8_t *p_codec_info);// 48 kHz 3, 44.1 2, 32 1, 16 0
int A2DP_GetMinBitpoolSbc(const uint8_t *p_codec_info);
int A2DP_GetMaxBitpoolSbc(const uint8_t *p_codec_info);

// The SBC sink capabilities as an element.
bool A2DP_InitCodecConfigSbcSink(uint8_t *p_codec_info);
// The SBC source capabilities as a configuration's codec information.
bool A2DP_InitCodecConfigSbc(uint8_t *p_codec_info);

bool A2DP_LoadDecoderSbc(void);
void A2DP_UnloadDecoderSbc(void);

// The SBC decoder when the element is valid, else none.
const tA2DP_DECODER_OPS *A2DP_GetDecoderInterfaceSbc(const uint8_t *p_codec_info);

// The dispatcher's SBC entries (a2dp_codec_api.h).
bool A2DP_IsCodecValidSbc(const uint8_t *p_codec_info);
bool A2DP_CodecTypeEqualsSbc(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b);
bool A2DP_CodecEqualsSbc(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b);
tA2DP_STATUS A2DP_BuildSrc2SinkConfigSbc(const uint8_t *p_src_cap, uint8_t *p_pref_cfg);
int A2DP_GetTrackSampleRateSbc(const uint8_t *p_codec_info);
int A2DP_GetTrackChannelCountSbc(const uint8_t *p_codec_info);
int A2DP_GetSinkTrackChannelTypeSbc(const uint8_t *p_codec_info);
bool A2DP_GetPacketTimestampSbc(const uint8_t *p_codec_info, const uint8_t *p_data, uint32_t *p_timestamp);
bool A2DP_BuildCodecHeaderSbc(const uint8_t *p_codec_info, BT_HDR *p_buf, uint16_t frames_per_packet);
bool A2DP_AdjustCodecSbc(uint8_t *p_codec_info);
bool A2DP_DumpCodecInfoSbc(const uint8_t *p_codec_info);

#ifdef __cplusplus
}
#endif
