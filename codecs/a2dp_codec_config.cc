// The A2DP_* functions that switch on an element's codec type: each finds
// the codec's row and calls its own function; any other codec type is
// refused with the function's fallback.
#include <cstring>

#include "a2dp_aac.h"
#include "a2dp_codec_api.h"
#include "a2dp_codec_trace.h"
#include "a2dp_sbc.h"

namespace {

// One codec's own functions.
struct A2dpCodec {
  // The lookup key, compared with byte 2 of the element.
  tA2DP_CODEC_TYPE type;
  const char *name;
  // Only the source index is kept here; the sink indices are handled by the switches in
  // A2DP_CodecIndexStr and A2DP_InitCodecConfig.
  btav_a2dp_codec_index_t source_index;
  // The dispatchers call these pointers without a null test, so a row must fill in each of them.
  bool (*is_valid)(const uint8_t *p_codec_info);
  // is_capability selects how the element is parsed: true lets a field hold several values, false
  // demands exactly one.
  tA2DP_STATUS (*matches_capability)(const uint8_t *p_codec_info, bool is_capability);
  bool (*type_equals)(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b);
  bool (*equals)(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b);
  bool (*init_default)(uint8_t *p_codec_info);
  tA2DP_STATUS (*build_src2sink)(const uint8_t *p_src_cap, uint8_t *p_pref_cfg);
  int (*track_sample_rate)(const uint8_t *p_codec_info);
  int (*track_channel_count)(const uint8_t *p_codec_info);
  int (*sink_track_channel_type)(const uint8_t *p_codec_info);
  bool (*packet_timestamp)(const uint8_t *p_codec_info, const uint8_t *p_data, uint32_t *p_timestamp);
  bool (*build_codec_header)(const uint8_t *p_codec_info, BT_HDR *p_buf, uint16_t frames_per_packet);
  const tA2DP_DECODER_OPS *(*decoder_interface)(const uint8_t *p_codec_info);
  bool (*adjust)(uint8_t *p_codec_info);
  bool (*dump)(const uint8_t *p_codec_info);
};

// Binds the default configuration to the builder, giving it the one-argument form that the row's
// init_default needs.
bool a2dp_init_default_sbc(uint8_t *p_codec_info) {
  return A2DP_BuildInfoSbc(&a2dp_sbc_default_config, p_codec_info) == A2DP_SUCCESS;
}
bool a2dp_init_default_aac(uint8_t *p_codec_info) {
  return A2DP_BuildInfoAac(&a2dp_aac_default_config, p_codec_info) == A2DP_SUCCESS;
}

// The rows are filled by position, so their order must follow the struct. Neighbours of the same
// type, such as type_equals and equals or the three track functions, could be swapped without a
// compile error. A new codec needs a row here and, for its indices, cases in the two switches
// further down.
constexpr A2dpCodec kA2dpCodecs[] = {
    {A2DP_MEDIA_CT_SBC, "SBC", BTAV_A2DP_CODEC_INDEX_SOURCE_SBC, A2DP_IsCodecValidSbc,
     A2DP_CodecInfoMatchesCapabilitySbc, A2DP_CodecTypeEqualsSbc, A2DP_CodecEqualsSbc, a2dp_init_default_sbc,
     A2DP_BuildSrc2SinkConfigSbc, A2DP_GetTrackSampleRateSbc, A2DP_GetTrackChannelCountSbc,
     A2DP_GetSinkTrackChannelTypeSbc, A2DP_GetPacketTimestampSbc, A2DP_BuildCodecHeaderSbc,
     A2DP_GetDecoderInterfaceSbc, A2DP_AdjustCodecSbc, A2DP_DumpCodecInfoSbc},
    {A2DP_MEDIA_CT_AAC, "AAC", BTAV_A2DP_CODEC_INDEX_SOURCE_AAC, A2DP_IsCodecValidAac,
     A2DP_CodecInfoMatchesCapabilityAac, A2DP_CodecTypeEqualsAac, A2DP_CodecEqualsAac, a2dp_init_default_aac,
     A2DP_BuildSrc2SinkConfigAac, A2DP_GetTrackSampleRateAac, A2DP_GetTrackChannelCountAac,
     A2DP_GetSinkTrackChannelTypeAac, A2DP_GetPacketTimestampAac, A2DP_BuildCodecHeaderAac,
     A2DP_GetDecoderInterfaceAac, A2DP_AdjustCodecAac, A2DP_DumpCodecInfoAac},
};

// Logs nothing itself, so that callers can report the failure under their own name. The pointer
// refers to the constant table and stays valid.
const A2dpCodec *a2dp_find_codec(tA2DP_CODEC_TYPE type) {
  for (const A2dpCodec &c : kA2dpCodecs)
    if (c.type == type) return &c;
  return nullptr;
}

// The element's codec, or none (logged for `caller`).
const A2dpCodec *a2dp_codec_of(const uint8_t *p_codec_info, const char *caller) {
  // Must come before A2DP_GetCodecType, which reads through the pointer untested.
  if (p_codec_info == nullptr) {
    A2DP_CODEC_ERROR("%s: no codec information", caller);
    return nullptr;
  }
  const A2dpCodec *p_codec = a2dp_find_codec(A2DP_GetCodecType(p_codec_info));
  if (p_codec == nullptr) A2DP_CODEC_ERROR("%s: unsupported codec type 0x%x", caller, A2DP_GetCodecType(p_codec_info));
  return p_codec;
}

// The element parses, as a configuration or as a capability.
bool a2dp_is_valid(const uint8_t *p_codec_info, const char *caller) {
  // Both conditions are needed: a known codec type in byte 2 says nothing about the length byte or
  // the fields, which the codec's own parser checks.
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, caller);
  return p_codec != nullptr && p_codec->is_valid(p_codec_info);
}

}  // namespace

// The codec type is byte 2 of the element. The pointer must not be null and must reach three
// bytes.
extern "C" tA2DP_CODEC_TYPE A2DP_GetCodecType(const uint8_t *p_codec_info) { return p_codec_info[2]; }

// The media type is the high nibble of byte 1, so 0x10 gives 1 and 0x0F gives 0. The pointer must
// not be null.
extern "C" uint8_t A2DP_GetMediaType(const uint8_t *p_codec_info) { return p_codec_info[1] >> 4; }

// This check and the three after it give the same answer for the same element; they differ only in
// the name that appears in the log.
extern "C" bool A2DP_IsSourceCodecValid(const uint8_t *p_codec_info) { return a2dp_is_valid(p_codec_info, __func__); }

extern "C" bool A2DP_IsSinkCodecValid(const uint8_t *p_codec_info) { return a2dp_is_valid(p_codec_info, __func__); }

extern "C" bool A2DP_IsPeerSourceCodecValid(const uint8_t *p_codec_info) { return a2dp_is_valid(p_codec_info, __func__); }

extern "C" bool A2DP_IsPeerSinkCodecValid(const uint8_t *p_codec_info) { return a2dp_is_valid(p_codec_info, __func__); }

// Parses the element as a configuration, so each choice field must hold exactly one value and this
// sink must take it.
extern "C" bool A2DP_IsSinkCodecSupported(const uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr && p_codec->matches_capability(p_codec_info, false) == A2DP_SUCCESS;
}

// Parses the element as a capability, so an overlap with this sink is enough. An AAC element that
// offers both 44100 and 48000 can pass here, yet A2DP_IsSinkCodecSupported refuses it.
extern "C" bool A2DP_IsPeerSourceCodecSupported(const uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr && p_codec->matches_capability(p_codec_info, true) == A2DP_SUCCESS;
}

// The default codec is SBC with its default configuration. No result is reported; a null pointer
// leaves nothing written.
extern "C" void A2DP_InitDefaultCodec(uint8_t *p_codec_info) { a2dp_init_default_sbc(p_codec_info); }

// Takes the codec type directly because there is no element to read yet; p_codec_info is output
// only.
extern "C" bool A2DP_GetDefaultCodecInfo(tA2DP_CODEC_TYPE codec_type, uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_find_codec(codec_type);
  if (p_codec == nullptr) {
    A2DP_CODEC_ERROR("%s: unsupported codec type 0x%x", __func__, codec_type);
    return false;
  }
  return p_codec->init_default(p_codec_info);
}

// A null source element is reported as an unsupported codec type, like an unknown one. What
// p_pref_cfg holds after a failure depends on the codec: SBC leaves its default configuration
// there, AAC leaves the buffer untouched.
extern "C" tA2DP_STATUS A2DP_BuildSrc2SinkConfig(const uint8_t *p_src_cap, uint8_t *p_pref_cfg) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_src_cap, __func__);
  if (p_codec == nullptr) return A2DP_NOT_SUPPORTED_CODEC_TYPE;
  return p_codec->build_src2sink(p_src_cap, p_pref_cfg);
}

// Looks only at the codec type, not at the table, so a type without a row also gives true. The
// pointer must not be null.
extern "C" bool A2DP_UsesRtpHeader(bool, const uint8_t *p_codec_info) {
  return A2DP_GetCodecType(p_codec_info) != A2DP_MEDIA_CT_NON_A2DP;
}

// Returns a constant string, never null, so the result can go straight into a log line.
extern "C" const char *A2DP_CodecName(const uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr ? p_codec->name : "UNKNOWN CODEC";
}

extern "C" bool A2DP_CodecTypeEquals(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b) {
  if (p_codec_info_a == nullptr || p_codec_info_b == nullptr) return false;
  // Comparing the types first means that one row's functions suit both elements.
  if (A2DP_GetCodecType(p_codec_info_a) != A2DP_GetCodecType(p_codec_info_b)) return false;
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info_a, __func__);
  return p_codec != nullptr && p_codec->type_equals(p_codec_info_a, p_codec_info_b);
}

// Stricter than A2DP_CodecTypeEquals: two AAC elements that differ only in bit rate have equal
// types but are not equal here.
extern "C" bool A2DP_CodecEquals(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b) {
  if (p_codec_info_a == nullptr || p_codec_info_b == nullptr) return false;
  if (A2DP_GetCodecType(p_codec_info_a) != A2DP_GetCodecType(p_codec_info_b)) return false;
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info_a, __func__);
  return p_codec != nullptr && p_codec->equals(p_codec_info_a, p_codec_info_b);
}

// In Hz. Besides an unknown codec, -1 also results from a capability that offers several rates.
extern "C" int A2DP_GetTrackSampleRate(const uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr ? p_codec->track_sample_rate(p_codec_info) : -1;
}

extern "C" int A2DP_GetTrackChannelCount(const uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr ? p_codec->track_channel_count(p_codec_info) : -1;
}

extern "C" int A2DP_GetSinkTrackChannelType(const uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr ? p_codec->sink_track_channel_type(p_codec_info) : -1;
}

extern "C" bool A2DP_GetPacketTimestamp(const uint8_t *p_codec_info, const uint8_t *p_data, uint32_t *p_timestamp) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr && p_codec->packet_timestamp(p_codec_info, p_data, p_timestamp);
}

// Whether the buffer changes depends on the codec: SBC moves the offset back and adds a byte, AAC
// does nothing. Call it once per packet, or SBC adds another byte.
extern "C" bool A2DP_BuildCodecHeader(const uint8_t *p_codec_info, BT_HDR *p_buf, uint16_t frames_per_packet) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr && p_codec->build_codec_header(p_codec_info, p_buf, frames_per_packet);
}

// Null when the codec is unknown or the element does not parse, so test the result before using
// the table.
extern "C" const tA2DP_DECODER_OPS *A2DP_GetDecoderInterface(const uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr ? p_codec->decoder_interface(p_codec_info) : nullptr;
}

// May rewrite the element in place: SBC lowers a maximum bit pool that is too high, while AAC only
// checks that the element parses.
extern "C" bool A2DP_AdjustCodec(uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr && p_codec->adjust(p_codec_info);
}

// The answer is the source index whichever side the element came from; BTAV_A2DP_CODEC_INDEX_MAX
// stands for no codec.
extern "C" btav_a2dp_codec_index_t A2DP_SourceCodecIndex(const uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr ? p_codec->source_index : BTAV_A2DP_CODEC_INDEX_MAX;
}

extern "C" const char *A2DP_CodecIndexStr(btav_a2dp_codec_index_t codec_index) {
  switch (codec_index) {
    case BTAV_A2DP_CODEC_INDEX_SOURCE_SBC: return "SBC";
    case BTAV_A2DP_CODEC_INDEX_SOURCE_AAC: return "AAC";
    case BTAV_A2DP_CODEC_INDEX_SINK_SBC: return "SBC SINK";
    case BTAV_A2DP_CODEC_INDEX_SINK_AAC: return "AAC SINK";
    default: return "UNKNOWN CODEC INDEX";
  }
}

// Builds the capability element for a sink index; the source indices are refused. The protection
// outputs are cleared before the switch, so they are set even when the result is false. Either may
// be null.
extern "C" bool A2DP_InitCodecConfig(btav_a2dp_codec_index_t codec_index, uint8_t *p_codec_info,
                                     uint8_t *p_num_protect, uint8_t *p_protect_info) {
  // No content protection is offered.
  if (p_num_protect != nullptr) *p_num_protect = 0;
  // Only the first byte is cleared; the rest of the caller's buffer keeps its contents.
  if (p_protect_info != nullptr) p_protect_info[0] = 0;
  switch (codec_index) {
    case BTAV_A2DP_CODEC_INDEX_SINK_SBC: return A2DP_InitCodecConfigSbcSink(p_codec_info);
    case BTAV_A2DP_CODEC_INDEX_SINK_AAC: return A2DP_InitCodecConfigAacSink(p_codec_info);
    default: return false;
  }
}

extern "C" bool A2DP_DumpCodecInfo(const uint8_t *p_codec_info) {
  const A2dpCodec *p_codec = a2dp_codec_of(p_codec_info, __func__);
  return p_codec != nullptr && p_codec->dump(p_codec_info);
}
