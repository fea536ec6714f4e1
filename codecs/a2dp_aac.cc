// The MPEG-2/4 AAC codec information element: parse, build, match against
// this sink, the choice of a configuration, and the accessors.
#include "a2dp_aac.h"

#include <cstring>

#include "a2d_api.h"
#include "a2dp_aac_decoder.h"
#include "a2dp_codec_trace.h"

// MPEG-2 AAC LC; 44100; two channels; no variable bit rate; 320000 bit/s.
const tA2DP_AAC_CIE a2dp_aac_caps = {
    A2DP_AAC_IE_OBJ_TYPE_MPEG2_AAC_LC, A2DP_AAC_IE_SAMP_FREQ_44100, A2DP_AAC_IE_CHANNELS_2, 0,
    A2DP_AAC_MAX_BIT_RATE,             A2DP_BITS_PER_SAMPLE_16,
};

// MPEG-2 AAC LC; 44100 and 48000; one and two channels; variable bit rate;
// 320000 bit/s.
const tA2DP_AAC_CIE a2dp_aac_sink_caps = {
    A2DP_AAC_IE_OBJ_TYPE_MPEG2_AAC_LC,
    A2DP_AAC_IE_SAMP_FREQ_44100 | A2DP_AAC_IE_SAMP_FREQ_48000,
    A2DP_AAC_IE_CHANNELS_1 | A2DP_AAC_IE_CHANNELS_2,
    A2DP_AAC_IE_VBR,
    A2DP_AAC_MAX_BIT_RATE,
    A2DP_BITS_PER_SAMPLE_16,
};

// MPEG-2 AAC LC; 44100; two channels; no variable bit rate; 320000 bit/s.
const tA2DP_AAC_CIE a2dp_aac_default_config = {
    A2DP_AAC_IE_OBJ_TYPE_MPEG2_AAC_LC, A2DP_AAC_IE_SAMP_FREQ_44100, A2DP_AAC_IE_CHANNELS_2, 0,
    A2DP_AAC_MAX_BIT_RATE,             A2DP_BITS_PER_SAMPLE_16,
};

namespace {

// The element as a capability for an accessor; false (logged) when it does
// not parse.
bool aac_read(const uint8_t *p_codec_info, tA2DP_AAC_CIE *p_ie, const char *caller) {
  // Parsing as a capability accepts fields with several bits set, so the accessors take
  // configurations and capabilities alike. Whether a field holds one definite value is settled
  // later, by the exact match in aac_value_in.
  const tA2DP_STATUS status = A2DP_ParseInfoAac(p_ie, p_codec_info, true);
  if (status != A2DP_SUCCESS) {
    A2DP_CODEC_ERROR("%s: cannot decode codec information: %d", caller, status);
    return false;
  }
  return true;
}

// A field value of the element and what it stands for.
struct AacValue {
  // The row's key, as wide as the sampling frequency field, whose bits reach up to bit 15.
  uint16_t bit;
  // What an accessor returns for this row. The lookups use -1 for no match, so no row may carry -1
  // here.
  int value;
  const char *name;
};
constexpr AacValue kAacRates[] = {
    {A2DP_AAC_IE_SAMP_FREQ_8000, 8000, "8000"},    {A2DP_AAC_IE_SAMP_FREQ_11025, 11025, "11025"},
    {A2DP_AAC_IE_SAMP_FREQ_12000, 12000, "12000"}, {A2DP_AAC_IE_SAMP_FREQ_16000, 16000, "16000"},
    {A2DP_AAC_IE_SAMP_FREQ_22050, 22050, "22050"}, {A2DP_AAC_IE_SAMP_FREQ_24000, 24000, "24000"},
    {A2DP_AAC_IE_SAMP_FREQ_32000, 32000, "32000"}, {A2DP_AAC_IE_SAMP_FREQ_44100, 44100, "44100"},
    {A2DP_AAC_IE_SAMP_FREQ_48000, 48000, "48000"}, {A2DP_AAC_IE_SAMP_FREQ_64000, 64000, "64000"},
    {A2DP_AAC_IE_SAMP_FREQ_88200, 88200, "88200"}, {A2DP_AAC_IE_SAMP_FREQ_96000, 96000, "96000"},
};
// The value repeats the bit, so a lookup here returns the raw field value, or -1 when the field is
// not exactly one of these types.
constexpr AacValue kAacObjectTypes[] = {
    {A2DP_AAC_IE_OBJ_TYPE_MPEG2_AAC_LC, A2DP_AAC_IE_OBJ_TYPE_MPEG2_AAC_LC, "MPEG-2 AAC LC"},
    {A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_LC, A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_LC, "MPEG-4 AAC LC"},
    {A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_LTP, A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_LTP, "MPEG-4 AAC LTP"},
    {A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_SCA, A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_SCA, "MPEG-4 AAC Scalable"},
};
constexpr AacValue kAacChannelModes[] = {{A2DP_AAC_IE_CHANNELS_1, A2DP_AAC_IE_CHANNELS_1, "Mono"},
                                         {A2DP_AAC_IE_CHANNELS_2, A2DP_AAC_IE_CHANNELS_2, "Stereo"}};
// Same keys as kAacChannelModes, but the value is a number of channels instead of the raw bit.
constexpr AacValue kAacChannelCounts[] = {{A2DP_AAC_IE_CHANNELS_1, 1, "Mono"}, {A2DP_AAC_IE_CHANNELS_2, 2, "Stereo"}};

// What the field value stands for when it is exactly one of `values`, else
// -1.
template <size_t N>
int aac_value_in(uint16_t bits, const AacValue (&values)[N]) {
  // The comparison is for equality, not a mask test: a capability that offers both 44100 and 48000
  // matches no row and yields -1, since it names no single rate.
  for (const AacValue &v : values)
    if (bits == v.bit) return v.value;
  return -1;
}

// Reads one field of the element and looks it up; -1 covers both an element that does not parse
// and a field without one listed value. Field is deduced from the member pointer, so the members
// need not share a type; the value converts to uint16_t for the lookup.
template <typename Field, size_t N>
int aac_value_of(const uint8_t *p_codec_info, Field tA2DP_AAC_CIE::*field, const AacValue (&values)[N],
                 const char *caller) {
  tA2DP_AAC_CIE ie;
  if (!aac_read(p_codec_info, &ie, caller)) return -1;
  return aac_value_in(ie.*field, values);
}

// Logs the names of the values a field holds.
template <size_t N>
void aac_dump_field(const char *label, uint16_t bits, const AacValue (&values)[N]) {
  // A mask test here, unlike the lookup, so a capability logs one line for each listed bit it
  // offers and a field with none logs nothing.
  for (const AacValue &v : values)
    if (bits & v.bit) A2DP_CODEC_API("\t%s: (%s)", label, v.name);
}

}  // namespace

// Reads bytes 0 to 8, so p_codec_info must reach nine bytes. A null pointer or a wrong header
// leaves *p_ie untouched, but a failed single-bit check returns after all fields have been filled
// in.
extern "C" tA2DP_STATUS A2DP_ParseInfoAac(tA2DP_AAC_CIE *p_ie, const uint8_t *p_codec_info, bool is_capability) {
  if (p_ie == nullptr || p_codec_info == nullptr) return A2DP_INVALID_PARAMS;
  // The media type sits in the high nibble of byte 1 and must be zero; the low nibble is ignored.
  if (p_codec_info[0] != A2DP_AAC_INFO_LEN || p_codec_info[1] > 0x0F || p_codec_info[2] != A2DP_MEDIA_CT_AAC)
    return A2DP_WRONG_CODEC;

  p_ie->object_type = p_codec_info[3];
  // The frequency bits are split: byte 4 gives bits 0 to 7 and the high nibble of byte 5 gives
  // bits 12 to 15, leaving bits 8 to 11 zero. Byte 4 = 0x00 with byte 5 = 0x84 gives 0x8 << 12 =
  // 0x8000.
  p_ie->samp_freq = static_cast<uint16_t>(p_codec_info[4] | ((p_codec_info[5] >> 4) << 12));
  p_ie->ch_mode = p_codec_info[5] & A2DP_AAC_IE_CHANNELS_MSK;
  p_ie->variable_bit_rate = p_codec_info[6] & A2DP_AAC_IE_VBR;
  // A 23-bit big-endian number whose top byte shares its high bit with the variable bit rate flag.
  // Bytes 0x84, 0xE2, 0x00 give 0x04E200, which is 320000.
  p_ie->bit_rate = (static_cast<uint32_t>(p_codec_info[6] & 0x7F) << 16) |
                   (static_cast<uint32_t>(p_codec_info[7]) << 8) | p_codec_info[8];
  p_ie->bits_per_sample = A2DP_BITS_PER_SAMPLE_16;
  // A capability may offer several values per field, so it stops here; a field with no bit set
  // passes too.
  if (is_capability) return A2DP_SUCCESS;

  // A configuration must settle on one value per field. The first field that fails decides the
  // status; the bit rate and the variable bit rate flag are not checked.
  if (A2D_BitsSet(p_ie->object_type) != A2D_SET_ONE_BIT) return A2DP_INVALID_OBJECT_TYPE;
  if (A2D_BitsSet(p_ie->samp_freq) != A2D_SET_ONE_BIT) return A2DP_INVALID_SAMPLING_FREQUENCY;
  if (A2D_BitsSet(p_ie->ch_mode) != A2D_SET_ONE_BIT) return A2DP_INVALID_CHANNEL_MODE;
  return A2DP_SUCCESS;
}

// The inverse of the parser. Several bits per field are allowed, because the capability tables are
// built through here as well, but an empty field is refused. Nothing is written to p_result when
// it fails.
extern "C" tA2DP_STATUS A2DP_BuildInfoAac(const tA2DP_AAC_CIE *p_ie, uint8_t *p_result) {
  if (p_ie == nullptr || p_result == nullptr) return A2DP_INVALID_PARAMS;
  if (p_ie->object_type == 0 || p_ie->samp_freq == 0 || p_ie->ch_mode == 0) return A2DP_INVALID_PARAMS;

  p_result[0] = A2DP_AAC_INFO_LEN;
  p_result[1] = A2DP_MEDIA_TYPE_AUDIO << 4;
  p_result[2] = A2DP_MEDIA_CT_AAC;
  p_result[3] = p_ie->object_type;
  p_result[4] = static_cast<uint8_t>(p_ie->samp_freq & 0xFF);
  // Moves frequency bits 12 to 15 back into the high nibble: 0x8000 >> 8 is 0x80. Bits 8 to 11
  // have no place in the element and are dropped by the 0xF0 mask.
  p_result[5] = static_cast<uint8_t>(((p_ie->samp_freq >> 8) & 0xF0) | (p_ie->ch_mode & A2DP_AAC_IE_CHANNELS_MSK));
  // The 0x7F mask keeps a bit rate of more than 23 bits from spilling into the flag's bit.
  p_result[6] = static_cast<uint8_t>((p_ie->variable_bit_rate & A2DP_AAC_IE_VBR) | ((p_ie->bit_rate >> 16) & 0x7F));
  p_result[7] = static_cast<uint8_t>((p_ie->bit_rate >> 8) & 0xFF);
  p_result[8] = static_cast<uint8_t>(p_ie->bit_rate & 0xFF);
  return A2DP_SUCCESS;
}

// Compares with what this sink takes, a2dp_aac_sink_caps, and not with the narrower a2dp_aac_caps.
// As a capability one common bit per field is enough; as a configuration the single bit must be
// among the sink's.
extern "C" tA2DP_STATUS A2DP_CodecInfoMatchesCapabilityAac(const uint8_t *p_codec_info, bool is_capability) {
  const tA2DP_AAC_CIE &caps = a2dp_aac_sink_caps;
  tA2DP_AAC_CIE cfg;
  memset(&cfg, 0, sizeof(cfg));
  const tA2DP_STATUS status = A2DP_ParseInfoAac(&cfg, p_codec_info, is_capability);
  if (status != A2DP_SUCCESS) {
    A2DP_CODEC_ERROR("%s: parsing failed %d", __func__, status);
    return status;
  }
  // All fields are logged before the first check, so a refusal can be traced from the log even
  // when several fields differ. A difference in variable bit rate is only logged and refuses
  // nothing.
  A2DP_CODEC_VERBOSE("%s: Object Type peer: 0x%x, capability 0x%x", __func__, cfg.object_type, caps.object_type);
  A2DP_CODEC_VERBOSE("%s: FREQ peer: 0x%x, capability 0x%x", __func__, cfg.samp_freq, caps.samp_freq);
  A2DP_CODEC_VERBOSE("%s: CH_MODE peer: 0x%x, capability 0x%x", __func__, cfg.ch_mode, caps.ch_mode);
  A2DP_CODEC_VERBOSE("%s: VBR_SUPPORTED peer: 0x%x, capability 0x%x", __func__, cfg.variable_bit_rate,
                     caps.variable_bit_rate);
  A2DP_CODEC_VERBOSE("%s: BIT_RATE peer: %u, capability %u", __func__, cfg.bit_rate, caps.bit_rate);

  if ((cfg.object_type & caps.object_type) == 0) return A2DP_INVALID_OBJECT_TYPE;
  if ((cfg.samp_freq & caps.samp_freq) == 0) return A2DP_INVALID_SAMPLING_FREQUENCY;
  if ((cfg.ch_mode & caps.ch_mode) == 0) return A2DP_NOT_SUPPORTED_CHANNEL_MODE;
  // The sink's rate is an upper bound: 320000 passes and 320001 is refused.
  if (cfg.bit_rate > caps.bit_rate) return A2DP_INVALID_BIT_RATE;
  return A2DP_SUCCESS;
}

extern "C" bool A2DP_IsCodecValidAac(const uint8_t *p_codec_info) {
  tA2DP_AAC_CIE ie;
  return A2DP_ParseInfoAac(&ie, p_codec_info, false) == A2DP_SUCCESS ||
         A2DP_ParseInfoAac(&ie, p_codec_info, true) == A2DP_SUCCESS;
}

// True when both elements parse as AAC; their field values may differ.
extern "C" bool A2DP_CodecTypeEqualsAac(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b) {
  tA2DP_AAC_CIE a, b;
  return aac_read(p_codec_info_a, &a, __func__) && aac_read(p_codec_info_b, &b, __func__);
}

// Compares parsed fields rather than bytes, so the bits that the parser masks away do not make two
// elements differ. The sample width is left out because the parser sets it to a constant.
extern "C" bool A2DP_CodecEqualsAac(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b) {
  tA2DP_AAC_CIE a, b;
  if (!aac_read(p_codec_info_a, &a, __func__) || !aac_read(p_codec_info_b, &b, __func__)) return false;
  return a.object_type == b.object_type && a.samp_freq == b.samp_freq && a.ch_mode == b.ch_mode &&
         a.variable_bit_rate == b.variable_bit_rate && a.bit_rate == b.bit_rate;
}

// Picks one value per field from what the source offers, in this sink's order of preference. A
// failure of any kind is reported as A2DP_FAIL, and p_pref_cfg is then left as it was.
extern "C" tA2DP_STATUS A2DP_BuildSrc2SinkConfigAac(const uint8_t *p_src_cap, uint8_t *p_pref_cfg) {
  tA2DP_AAC_CIE src;
  const tA2DP_STATUS status = A2DP_ParseInfoAac(&src, p_src_cap, true);
  if (status != A2DP_SUCCESS) {
    A2DP_CODEC_ERROR("%s: Can't parse src cap ret = %d", __func__, status);
    return A2DP_FAIL;
  }
  tA2DP_AAC_CIE cfg;
  // The zeroes matter: a field for which no branch below applies stays 0, and A2DP_BuildInfoAac
  // refuses it.
  memset(&cfg, 0, sizeof(cfg));
  if (src.object_type & A2DP_AAC_IE_OBJ_TYPE_MPEG2_AAC_LC) cfg.object_type = A2DP_AAC_IE_OBJ_TYPE_MPEG2_AAC_LC;
  // With both rates on offer 44100 wins; the SBC choice prefers 48 kHz instead.
  if (src.samp_freq & A2DP_AAC_IE_SAMP_FREQ_44100) {
    cfg.samp_freq = A2DP_AAC_IE_SAMP_FREQ_44100;
  } else if (src.samp_freq & A2DP_AAC_IE_SAMP_FREQ_48000) {
    cfg.samp_freq = A2DP_AAC_IE_SAMP_FREQ_48000;
  }
  if (src.ch_mode & A2DP_AAC_IE_CHANNELS_2) {
    cfg.ch_mode = A2DP_AAC_IE_CHANNELS_2;
  } else if (src.ch_mode & A2DP_AAC_IE_CHANNELS_1) {
    cfg.ch_mode = A2DP_AAC_IE_CHANNELS_1;
  }
  cfg.variable_bit_rate = src.variable_bit_rate & A2DP_AAC_IE_VBR;
  // The lower of the two limits: a source at 256000 keeps 256000, one at 400000 is brought down to
  // 320000.
  cfg.bit_rate = src.bit_rate < A2DP_AAC_MAX_BIT_RATE ? src.bit_rate : A2DP_AAC_MAX_BIT_RATE;
  cfg.bits_per_sample = A2DP_BITS_PER_SAMPLE_16;
  // A field the source left without a value this sink takes fails the build.
  if (A2DP_BuildInfoAac(&cfg, p_pref_cfg) != A2DP_SUCCESS) return A2DP_FAIL;
  return A2DP_SUCCESS;
}

extern "C" int A2DP_GetTrackSampleRateAac(const uint8_t *p_codec_info) {
  return aac_value_of(p_codec_info, &tA2DP_AAC_CIE::samp_freq, kAacRates, __func__);
}

extern "C" int A2DP_GetTrackChannelCountAac(const uint8_t *p_codec_info) {
  return aac_value_of(p_codec_info, &tA2DP_AAC_CIE::ch_mode, kAacChannelCounts, __func__);
}

// The result is not the channel count: two channels give 3. An element that does not parse, or
// that offers both modes, gives -1.
extern "C" int A2DP_GetSinkTrackChannelTypeAac(const uint8_t *p_codec_info) {
  switch (A2DP_GetTrackChannelCountAac(p_codec_info)) {
    case 1: return 1;
    case 2: return 3;
    default: return -1;
  }
}

extern "C" int A2DP_GetObjectTypeCodeAac(const uint8_t *p_codec_info) {
  return aac_value_of(p_codec_info, &tA2DP_AAC_CIE::object_type, kAacObjectTypes, __func__);
}

extern "C" int A2DP_GetChannelModeCodeAac(const uint8_t *p_codec_info) {
  return aac_value_of(p_codec_info, &tA2DP_AAC_CIE::ch_mode, kAacChannelModes, __func__);
}

// Returns the masked flag bit, not 1, when the flag is set. The error value -1 is nonzero too, so
// test for it before using the result as a truth value.
extern "C" int A2DP_GetVariableBitRateSupportAac(const uint8_t *p_codec_info) {
  tA2DP_AAC_CIE ie;
  if (!aac_read(p_codec_info, &ie, __func__)) return -1;
  return ie.variable_bit_rate;
}

extern "C" int A2DP_GetBitRateAac(const uint8_t *p_codec_info) {
  tA2DP_AAC_CIE ie;
  if (!aac_read(p_codec_info, &ie, __func__)) return -1;
  return static_cast<int>(ie.bit_rate);
}

// The bit rate at which one AAC frame of 1024 samples fills mtu bytes: frames per second times
// bits per packet. For 44100 and an mtu of 1000, 44100 x 1000 x 8 / 1024 gives 344531, rounded
// down. An mtu of 0 gives 0, not -1.
extern "C" int A2DP_ComputeMaxBitRateAac(const uint8_t *p_codec_info, uint16_t mtu) {
  tA2DP_AAC_CIE ie;
  if (!aac_read(p_codec_info, &ie, __func__)) return -1;
  // Equality again, so a capability that offers both LC types is refused along with the other
  // object types.
  if (ie.object_type != A2DP_AAC_IE_OBJ_TYPE_MPEG2_AAC_LC && ie.object_type != A2DP_AAC_IE_OBJ_TYPE_MPEG4_AAC_LC)
    return -1;
  const int rate = aac_value_in(ie.samp_freq, kAacRates);
  if (rate < 0) return -1;
  // 96000 x 65535 x 8 does not fit 32 bits; the result does.
  return static_cast<int>(static_cast<int64_t>(rate) * mtu * 8 / 1024);
}

// Copies four bytes as they lie, without changing their byte order. memcpy is used so that p_data
// need not be aligned; it must reach four bytes.
extern "C" bool A2DP_GetPacketTimestampAac(const uint8_t *, const uint8_t *p_data, uint32_t *p_timestamp) {
  if (p_data == nullptr || p_timestamp == nullptr) return false;
  memcpy(p_timestamp, p_data, sizeof(*p_timestamp));
  return true;
}

// AAC puts no codec header before the payload, so the buffer is left alone; the SBC counterpart
// adds a byte.
extern "C" bool A2DP_BuildCodecHeaderAac(const uint8_t *, BT_HDR *, uint16_t) { return true; }

// Changes nothing in the element; the result only tells whether it parses.
extern "C" bool A2DP_AdjustCodecAac(uint8_t *p_codec_info) {
  tA2DP_AAC_CIE ie;
  return aac_read(p_codec_info, &ie, __func__);
}

extern "C" bool A2DP_DumpCodecInfoAac(const uint8_t *p_codec_info) {
  tA2DP_AAC_CIE ie;
  if (!aac_read(p_codec_info, &ie, __func__)) return false;
  A2DP_CODEC_API("%s", __func__);
  aac_dump_field("objectType", ie.object_type, kAacObjectTypes);
  aac_dump_field("samp_freq", ie.samp_freq, kAacRates);
  aac_dump_field("ch_mode", ie.ch_mode, kAacChannelModes);
  A2DP_CODEC_API("\tvariableBitRateSupport: %s", ie.variable_bit_rate != 0 ? "true" : "false");
  A2DP_CODEC_API("\tbitRate: %u", ie.bit_rate);
  return true;
}

extern "C" bool A2DP_InitCodecConfigAacSink(uint8_t *p_codec_info) {
  return A2DP_BuildInfoAac(&a2dp_aac_sink_caps, p_codec_info) == A2DP_SUCCESS;
}

extern "C" bool A2DP_InitCodecConfigAac(uint8_t *p_codec_info) {
  return A2DP_BuildInfoAac(&a2dp_aac_caps, p_codec_info) == A2DP_SUCCESS;
}

extern "C" bool A2DP_LoadDecoderAac(void) { return true; }

// Closes the decoder and frees its PCM buffer. Packets are refused from then on until
// a2dp_aac_decoder_init runs again.
extern "C" void A2DP_UnloadDecoderAac(void) { a2dp_aac_decoder_cleanup(); }

// Accepts a capability as well as a configuration. The table returned is shared and constant, so
// the caller has nothing to free.
extern "C" const tA2DP_DECODER_OPS *A2DP_GetDecoderInterfaceAac(const uint8_t *p_codec_info) {
  if (!A2DP_IsCodecValidAac(p_codec_info)) return nullptr;
  return &a2dp_decoder_interface_aac;
}
