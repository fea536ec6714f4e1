// The A2DP codec information element and the functions over it that switch
// on its codec type (SBC or MPEG-2/4 AAC): validation, matching against
// what this system supports, the choice of a sink configuration, the
// accessors and the decoder of a configuration. All are plain computations
// on the caller's bytes and keep no state.
//
// Element: length(1) media type << 4 (1) codec type(1) codec bytes(length - 2),
// in a 20-byte array; SBC has 4 codec bytes, AAC 6 (a2dp_sbc.h, a2dp_aac.h).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A2DP_CODEC_INFO_SIZE 20
typedef uint8_t tA2DP_CODEC_INFO[A2DP_CODEC_INFO_SIZE];

// Media type (byte 1, bits 4-7) and codec types (byte 2).
#define A2DP_MEDIA_TYPE_AUDIO 0
typedef uint8_t tA2DP_CODEC_TYPE;
#define A2DP_MEDIA_CT_SBC 0x00
#define A2DP_MEDIA_CT_AAC 0x02
#define A2DP_MEDIA_CT_NON_A2DP 0xFF  // a vendor codec: no RTP header

// Status of the parse, build and match functions.
typedef uint8_t tA2DP_STATUS;
#define A2DP_SUCCESS 0
#define A2DP_FAIL 0x0A
#define A2DP_BUSY 0x0B
#define A2DP_INVALID_PARAMS 0x0C
#define A2DP_WRONG_CODEC 0x0D  // length, media type or codec type byte not as expected
#define A2DP_NOT_SUPPORTED_CODEC_TYPE 0xC2
#define A2DP_INVALID_SAMPLING_FREQUENCY 0xC3
#define A2DP_NOT_SUPPORTED_SAMPLING_FREQUENCY 0xC4
#define A2DP_INVALID_CHANNEL_MODE 0xC5
#define A2DP_NOT_SUPPORTED_CHANNEL_MODE 0xC6
#define A2DP_INVALID_SUBBANDS 0xC7
#define A2DP_NOT_SUPPORTED_SUBBANDS 0xC8
#define A2DP_INVALID_ALLOCATION_METHOD 0xC9
#define A2DP_NOT_SUPPORTED_ALLOCATION_METHOD 0xCA
#define A2DP_INVALID_MINIMUM_BITPOOL_VALUE 0xCB
#define A2DP_NOT_SUPPORTED_MINIMUM_BITPOOL_VALUE 0xCC
#define A2DP_INVALID_MAXIMUM_BITPOOL_VALUE 0xCD
#define A2DP_NOT_SUPPORTED_MAXIMUM_BITPOOL_VALUE 0xCE
#define A2DP_INVALID_BIT_RATE 0xD4
#define A2DP_INVALID_OBJECT_TYPE 0xD6
#define A2DP_INVALID_BLOCK_LENGTH 0xDD

// Bits per sample of a parsed record: 16 bits.
#define A2DP_BITS_PER_SAMPLE_16 0x1

// Codec indexes: the sources are 0 to 4, the sinks 5 and 6.
typedef enum {
  BTAV_A2DP_CODEC_INDEX_SOURCE_SBC = 0,
  BTAV_A2DP_CODEC_INDEX_SOURCE_AAC = 1,
  BTAV_A2DP_CODEC_INDEX_SOURCE_MAX = 5,
  BTAV_A2DP_CODEC_INDEX_SINK_SBC = 5,
  BTAV_A2DP_CODEC_INDEX_SINK_AAC = 6,
  BTAV_A2DP_CODEC_INDEX_MAX = 7,
} btav_a2dp_codec_index_t;

// Receives each block of decoded 16-bit PCM (interleaved when stereo).
typedef void (*decoded_data_callback_t)(uint8_t *buf, uint32_t len);

// A decoder, used by the media task only.
typedef struct {
  // True when the decoder is ready; `decode_callback` receives its PCM.
  bool (*init)(decoded_data_callback_t decode_callback);
  void (*cleanup)(void);
  // Decodes one media payload (the BT_HDR's data, after the RTP header);
  // true when it was decoded.
  bool (*decode_packet)(BT_HDR *p_buf);
} tA2DP_DECODER_OPS;

// Byte 2 and byte 1 >> 4.
tA2DP_CODEC_TYPE A2DP_GetCodecType(const uint8_t *p_codec_info);
uint8_t A2DP_GetMediaType(const uint8_t *p_codec_info);

// True when the element parses as a configuration or as a capability.
bool A2DP_IsSourceCodecValid(const uint8_t *p_codec_info);
bool A2DP_IsSinkCodecValid(const uint8_t *p_codec_info);
bool A2DP_IsPeerSourceCodecValid(const uint8_t *p_codec_info);
bool A2DP_IsPeerSinkCodecValid(const uint8_t *p_codec_info);

// The element, as a configuration, matches the sink capabilities.
bool A2DP_IsSinkCodecSupported(const uint8_t *p_codec_info);
// The element, as a capability, matches the sink capabilities.
bool A2DP_IsPeerSourceCodecSupported(const uint8_t *p_codec_info);

// Builds the SBC default configuration.
void A2DP_InitDefaultCodec(uint8_t *p_codec_info);
// Builds the SBC or AAC default configuration; false for another type.
bool A2DP_GetDefaultCodecInfo(tA2DP_CODEC_TYPE codec_type, uint8_t *p_codec_info);

// Chooses this sink's configuration from a source's capabilities.
tA2DP_STATUS A2DP_BuildSrc2SinkConfig(const uint8_t *p_src_cap, uint8_t *p_pref_cfg);

// True unless the codec is a vendor codec.
bool A2DP_UsesRtpHeader(bool content_protection_enabled, const uint8_t *p_codec_info);

// "SBC", "AAC" or "UNKNOWN CODEC".
const char *A2DP_CodecName(const uint8_t *p_codec_info);
// Same codec type, and both parse as capabilities.
bool A2DP_CodecTypeEquals(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b);
// Same codec type, and every parsed field equal.
bool A2DP_CodecEquals(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b);

// Sample rate in Hz, channel count (1 or 2), channel type (1 one channel, 3
// two); -1 when the element does not give one.
int A2DP_GetTrackSampleRate(const uint8_t *p_codec_info);
int A2DP_GetTrackChannelCount(const uint8_t *p_codec_info);
int A2DP_GetSinkTrackChannelType(const uint8_t *p_codec_info);

// The first 4 bytes of `p_data` (which must hold them) as a 32-bit value in
// the host's byte order.
bool A2DP_GetPacketTimestamp(const uint8_t *p_codec_info, const uint8_t *p_data, uint32_t *p_timestamp);
// SBC: puts the media payload header (the frame count) in front of the
// buffer's data, which needs an offset of at least 1; AAC: nothing.
bool A2DP_BuildCodecHeader(const uint8_t *p_codec_info, BT_HDR *p_buf, uint16_t frames_per_packet);

// The configuration's decoder; none when the element is not valid.
const tA2DP_DECODER_OPS *A2DP_GetDecoderInterface(const uint8_t *p_codec_info);

// SBC: a maximum bit pool above 53 becomes 53; AAC: validity only.
bool A2DP_AdjustCodec(uint8_t *p_codec_info);

// 0 SBC, 1 AAC, BTAV_A2DP_CODEC_INDEX_MAX for another codec.
btav_a2dp_codec_index_t A2DP_SourceCodecIndex(const uint8_t *p_codec_info);
const char *A2DP_CodecIndexStr(btav_a2dp_codec_index_t codec_index);

// Builds the sink capabilities of index 5 (SBC) or 6 (AAC), with no
// content protection; false for any other index.
bool A2DP_InitCodecConfig(btav_a2dp_codec_index_t codec_index, uint8_t *p_codec_info, uint8_t *p_num_protect,
                          uint8_t *p_protect_info);

// Logs the element field by field.
bool A2DP_DumpCodecInfo(const uint8_t *p_codec_info);

#ifdef __cplusplus
}
#endif
