// The SBC codec information element: parse, build, match against this
// sink, the choice of a configuration, and the accessors.
#include "a2dp_sbc.h"

#include <cstring>

#include "a2d_api.h"
#include "a2dp_codec_trace.h"
#include "a2dp_sbc_decoder.h"

// 44.1 kHz; mono and joint stereo; every block length; 8 subbands;
// loudness; bit pool 2..53.
const tA2DP_SBC_CIE a2dp_sbc_caps = {
    A2DP_SBC_IE_SAMP_FREQ_44,
    A2DP_SBC_IE_CH_MD_MONO | A2DP_SBC_IE_CH_MD_JOINT,
    A2DP_SBC_IE_BLOCKS_16 | A2DP_SBC_IE_BLOCKS_12 | A2DP_SBC_IE_BLOCKS_8 | A2DP_SBC_IE_BLOCKS_4,
    A2DP_SBC_IE_SUBBAND_8,
    A2DP_SBC_IE_ALLOC_MD_L,
    A2DP_SBC_IE_MIN_BITPOOL,
    A2DP_SBC_MAX_BITPOOL,
    A2DP_BITS_PER_SAMPLE_16,
};

// 44.1 and 48 kHz; every channel mode, block length, subband count and
// allocation; bit pool 2..53.
const tA2DP_SBC_CIE a2dp_sbc_sink_caps = {
    A2DP_SBC_IE_SAMP_FREQ_48 | A2DP_SBC_IE_SAMP_FREQ_44,
    A2DP_SBC_IE_CH_MD_MONO | A2DP_SBC_IE_CH_MD_STEREO | A2DP_SBC_IE_CH_MD_JOINT | A2DP_SBC_IE_CH_MD_DUAL,
    A2DP_SBC_IE_BLOCKS_16 | A2DP_SBC_IE_BLOCKS_12 | A2DP_SBC_IE_BLOCKS_8 | A2DP_SBC_IE_BLOCKS_4,
    A2DP_SBC_IE_SUBBAND_8 | A2DP_SBC_IE_SUBBAND_4,
    A2DP_SBC_IE_ALLOC_MD_L | A2DP_SBC_IE_ALLOC_MD_S,
    A2DP_SBC_IE_MIN_BITPOOL,
    A2DP_SBC_MAX_BITPOOL,
    A2DP_BITS_PER_SAMPLE_16,
};

// 44.1 kHz, joint stereo, 16 blocks, 8 subbands, loudness, bit pool 2..53.
const tA2DP_SBC_CIE a2dp_sbc_default_config = {
    A2DP_SBC_IE_SAMP_FREQ_44, A2DP_SBC_IE_CH_MD_JOINT, A2DP_SBC_IE_BLOCKS_16, A2DP_SBC_IE_SUBBAND_8,
    A2DP_SBC_IE_ALLOC_MD_L,   A2DP_SBC_IE_MIN_BITPOOL, A2DP_SBC_MAX_BITPOOL,  A2DP_BITS_PER_SAMPLE_16,
};

namespace {

// The limits here are those of the element. They are separate from A2DP_SBC_MAX_BITPOOL, the
// ceiling this sink works with, which the configuration choice and A2DP_AdjustCodecSbc apply.
bool sbc_bitpool_in_range(uint8_t v) { return v >= A2DP_SBC_IE_MIN_BITPOOL && v <= A2DP_SBC_IE_MAX_BITPOOL; }

// The element as a capability for an accessor; false (logged) when it does
// not parse.
bool sbc_read(const uint8_t *p_codec_info, tA2DP_SBC_CIE *p_ie, const char *caller) {
  // Read as a capability, so fields with several bits set are accepted and the accessors work on
  // both kinds of element. The bit pool range is checked in either case.
  const tA2DP_STATUS status = A2DP_ParseInfoSbc(p_ie, p_codec_info, true);
  if (status != A2DP_SUCCESS) {
    A2DP_CODEC_ERROR("%s: cannot decode codec information: %d", caller, status);
    return false;
  }
  return true;
}

// A field value of the element and what it stands for.
struct SbcValue {
  // The row's key: the field's bit at the position it has in the element's byte, since the parser
  // masks without shifting.
  uint8_t bit;
  // What an accessor returns for the row; -1 is kept for no match.
  int value;
  const char *name;
};
// The rates in Hz, used for the track's sample rate and for the dump.
constexpr SbcValue kSbcRates[] = {{A2DP_SBC_IE_SAMP_FREQ_16, 16000, "16000"},
                                  {A2DP_SBC_IE_SAMP_FREQ_32, 32000, "32000"},
                                  {A2DP_SBC_IE_SAMP_FREQ_44, 44100, "44100"},
                                  {A2DP_SBC_IE_SAMP_FREQ_48, 48000, "48000"}};
// The same keys as kSbcRates, but numbered 0 to 3 from the lowest rate to the highest. Mixing up
// the two tables would compile and return the wrong kind of number.
constexpr SbcValue kSbcFrequencies[] = {{A2DP_SBC_IE_SAMP_FREQ_48, 3, "48000"},
                                        {A2DP_SBC_IE_SAMP_FREQ_44, 2, "44100"},
                                        {A2DP_SBC_IE_SAMP_FREQ_32, 1, "32000"},
                                        {A2DP_SBC_IE_SAMP_FREQ_16, 0, "16000"}};
// Dual, stereo and joint stereo all carry two channels, so three rows share the value 2.
constexpr SbcValue kSbcChannelCounts[] = {{A2DP_SBC_IE_CH_MD_MONO, 1, "Mono"},
                                          {A2DP_SBC_IE_CH_MD_DUAL, 2, "Dual"},
                                          {A2DP_SBC_IE_CH_MD_STEREO, 2, "Stereo"},
                                          {A2DP_SBC_IE_CH_MD_JOINT, 2, "Joint"}};
// Tells apart the three two-channel modes that kSbcChannelCounts merges.
constexpr SbcValue kSbcModes[] = {{A2DP_SBC_IE_CH_MD_JOINT, 3, "Joint"},
                                  {A2DP_SBC_IE_CH_MD_STEREO, 2, "Stereo"},
                                  {A2DP_SBC_IE_CH_MD_DUAL, 1, "Dual"},
                                  {A2DP_SBC_IE_CH_MD_MONO, 0, "Mono"}};
constexpr SbcValue kSbcBlocks[] = {{A2DP_SBC_IE_BLOCKS_4, 4, "4"},
                                   {A2DP_SBC_IE_BLOCKS_8, 8, "8"},
                                   {A2DP_SBC_IE_BLOCKS_12, 12, "12"},
                                   {A2DP_SBC_IE_BLOCKS_16, 16, "16"}};
constexpr SbcValue kSbcSubbands[] = {{A2DP_SBC_IE_SUBBAND_4, 4, "4"}, {A2DP_SBC_IE_SUBBAND_8, 8, "8"}};
constexpr SbcValue kSbcAllocations[] = {{A2DP_SBC_IE_ALLOC_MD_L, 0, "Loudness"}, {A2DP_SBC_IE_ALLOC_MD_S, 1, "SNR"}};

// What the element's field stands for when it holds exactly one of
// `values`, else -1.
template <size_t N>
int sbc_value_of(const uint8_t *p_codec_info, uint8_t tA2DP_SBC_CIE::*field, const SbcValue (&values)[N],
                 const char *caller) {
  tA2DP_SBC_CIE ie;
  if (!sbc_read(p_codec_info, &ie, caller)) return -1;
  // Equality, not a mask test: a capability that offers both 8 and 16 blocks matches no row and
  // gives -1.
  for (const SbcValue &v : values)
    if (ie.*field == v.bit) return v.value;
  return -1;
}

// Logs the names of the values a field holds.
template <size_t N>
void sbc_dump_field(const char *label, uint8_t bits, const SbcValue (&values)[N]) {
  // A mask test, so a capability logs a line for each value it offers.
  for (const SbcValue &v : values)
    if (bits & v.bit) A2DP_CODEC_API("\t%s: (%s)", label, v.name);
}

// The first of `order` that `offered` holds, else 0.
template <size_t N>
uint8_t sbc_first_of(uint8_t offered, const uint8_t (&order)[N]) {
  // The position in `order` is the preference, not the size of the bit. With 48 kHz listed before
  // 44.1 kHz, an offer of both returns 48 kHz; an offer of only 32 kHz returns 0.
  for (uint8_t bit : order)
    if (offered & bit) return bit;
  return 0;
}

}  // namespace

// Reads bytes 0 to 6, so p_codec_info must reach seven bytes. *p_ie is untouched after a null
// pointer or a wrong header, but it is already filled in when a bit pool or single-bit check
// fails.
extern "C" tA2DP_STATUS A2DP_ParseInfoSbc(tA2DP_SBC_CIE *p_ie, const uint8_t *p_codec_info, bool is_capability) {
  if (p_ie == nullptr || p_codec_info == nullptr) return A2DP_INVALID_PARAMS;
  // The media type in the high nibble of byte 1 must be zero; the low nibble is ignored.
  if (p_codec_info[0] != A2DP_SBC_INFO_LEN || p_codec_info[1] > 0x0F || p_codec_info[2] != A2DP_MEDIA_CT_SBC)
    return A2DP_WRONG_CODEC;

  // Byte 3 holds two fields and byte 4 holds three. Each is masked but left in place, so the
  // builder can put them together again with a plain OR.
  p_ie->samp_freq = p_codec_info[3] & A2DP_SBC_IE_SAMP_FREQ_MSK;
  p_ie->ch_mode = p_codec_info[3] & A2DP_SBC_IE_CH_MD_MSK;
  p_ie->block_len = p_codec_info[4] & A2DP_SBC_IE_BLOCKS_MSK;
  p_ie->num_subbands = p_codec_info[4] & A2DP_SBC_IE_SUBBAND_MSK;
  p_ie->alloc_method = p_codec_info[4] & A2DP_SBC_IE_ALLOC_MD_MSK;
  p_ie->min_bitpool = p_codec_info[5];
  p_ie->max_bitpool = p_codec_info[6];
  p_ie->bits_per_sample = A2DP_BITS_PER_SAMPLE_16;

  // The bit pool is a range of numbers and not a set of choices, so it is checked for capabilities
  // too. A range of 30..20 fails on its maximum, because that lies below the minimum.
  if (!sbc_bitpool_in_range(p_ie->min_bitpool)) return A2DP_INVALID_MINIMUM_BITPOOL_VALUE;
  if (!sbc_bitpool_in_range(p_ie->max_bitpool) || p_ie->max_bitpool < p_ie->min_bitpool)
    return A2DP_INVALID_MAXIMUM_BITPOOL_VALUE;
  // A capability may offer several values per field; one that offers none in some field also
  // passes here.
  if (is_capability) return A2DP_SUCCESS;

  // A configuration needs exactly one value in each of the five choice fields. The first that
  // fails decides the status.
  if (A2D_BitsSet(p_ie->samp_freq) != A2D_SET_ONE_BIT) return A2DP_INVALID_SAMPLING_FREQUENCY;
  if (A2D_BitsSet(p_ie->ch_mode) != A2D_SET_ONE_BIT) return A2DP_INVALID_CHANNEL_MODE;
  if (A2D_BitsSet(p_ie->block_len) != A2D_SET_ONE_BIT) return A2DP_INVALID_BLOCK_LENGTH;
  if (A2D_BitsSet(p_ie->num_subbands) != A2D_SET_ONE_BIT) return A2DP_INVALID_SUBBANDS;
  if (A2D_BitsSet(p_ie->alloc_method) != A2D_SET_ONE_BIT) return A2DP_INVALID_ALLOCATION_METHOD;
  return A2DP_SUCCESS;
}

// The inverse of the parser. Several bits per field are allowed, as the capability tables need,
// and unlike the AAC builder it lets an empty field through, so a caller that wants a
// configuration must check for 0 itself. Nothing is written to p_result when it fails.
extern "C" tA2DP_STATUS A2DP_BuildInfoSbc(const tA2DP_SBC_CIE *p_ie, uint8_t *p_result) {
  if (p_ie == nullptr || p_result == nullptr) return A2DP_INVALID_PARAMS;
  // Fields that share a byte are joined by OR below, so a bit outside its own mask would change a
  // neighbouring field. The range test on the bit pool matches the parser's, so it does not refuse
  // what is built here.
  if ((p_ie->samp_freq & ~A2DP_SBC_IE_SAMP_FREQ_MSK) != 0 || (p_ie->ch_mode & ~A2DP_SBC_IE_CH_MD_MSK) != 0 ||
      (p_ie->block_len & ~A2DP_SBC_IE_BLOCKS_MSK) != 0 || (p_ie->num_subbands & ~A2DP_SBC_IE_SUBBAND_MSK) != 0 ||
      (p_ie->alloc_method & ~A2DP_SBC_IE_ALLOC_MD_MSK) != 0 || !sbc_bitpool_in_range(p_ie->min_bitpool) ||
      !sbc_bitpool_in_range(p_ie->max_bitpool) || p_ie->max_bitpool < p_ie->min_bitpool)
    return A2DP_INVALID_PARAMS;

  p_result[0] = A2DP_SBC_INFO_LEN;
  p_result[1] = A2DP_MEDIA_TYPE_AUDIO << 4;
  p_result[2] = A2DP_MEDIA_CT_SBC;
  p_result[3] = static_cast<uint8_t>(p_ie->samp_freq | p_ie->ch_mode);
  p_result[4] = static_cast<uint8_t>(p_ie->block_len | p_ie->num_subbands | p_ie->alloc_method);
  p_result[5] = p_ie->min_bitpool;
  p_result[6] = p_ie->max_bitpool;
  return A2DP_SUCCESS;
}

// Compares with a2dp_sbc_sink_caps, not with the narrower a2dp_sbc_caps. A capability needs one
// common value in each field; a configuration needs its single value to be among the sink's.
extern "C" tA2DP_STATUS A2DP_CodecInfoMatchesCapabilitySbc(const uint8_t *p_codec_info, bool is_capability) {
  const tA2DP_SBC_CIE &caps = a2dp_sbc_sink_caps;
  tA2DP_SBC_CIE cfg;
  memset(&cfg, 0, sizeof(cfg));
  const tA2DP_STATUS status = A2DP_ParseInfoSbc(&cfg, p_codec_info, is_capability);
  if (status != A2DP_SUCCESS) {
    A2DP_CODEC_ERROR("%s: parsing failed %d", __func__, status);
    return status;
  }
  // The fields are logged before any of them is judged, so the log shows the whole element when it
  // is refused.
  A2DP_CODEC_VERBOSE("%s: FREQ peer: 0x%x, capability 0x%x", __func__, cfg.samp_freq, caps.samp_freq);
  A2DP_CODEC_VERBOSE("%s: CH_MODE peer: 0x%x, capability 0x%x", __func__, cfg.ch_mode, caps.ch_mode);
  A2DP_CODEC_VERBOSE("%s: BLOCK_LEN peer: 0x%x, capability 0x%x", __func__, cfg.block_len, caps.block_len);
  A2DP_CODEC_VERBOSE("%s: SUB_BAND peer: 0x%x, capability 0x%x", __func__, cfg.num_subbands, caps.num_subbands);
  A2DP_CODEC_VERBOSE("%s: ALLOC_METHOD peer: 0x%x, capability 0x%x", __func__, cfg.alloc_method,
                     caps.alloc_method);
  A2DP_CODEC_VERBOSE("%s: MIN_BitPool peer: 0x%x, capability 0x%x", __func__, cfg.min_bitpool, caps.min_bitpool);
  A2DP_CODEC_VERBOSE("%s: MAX_BitPool peer: 0x%x, capability 0x%x", __func__, cfg.max_bitpool, caps.max_bitpool);

  if ((cfg.samp_freq & caps.samp_freq) == 0) return A2DP_NOT_SUPPORTED_SAMPLING_FREQUENCY;
  if ((cfg.ch_mode & caps.ch_mode) == 0) return A2DP_NOT_SUPPORTED_CHANNEL_MODE;
  if ((cfg.block_len & caps.block_len) == 0) return A2DP_INVALID_BLOCK_LENGTH;
  if ((cfg.num_subbands & caps.num_subbands) == 0) return A2DP_NOT_SUPPORTED_SUBBANDS;
  if ((cfg.alloc_method & caps.alloc_method) == 0) return A2DP_NOT_SUPPORTED_ALLOCATION_METHOD;
  // The two bit pool ranges only have to overlap. Against the sink's 2..53, a peer range of 40..60
  // passes, while 54..60 is refused because its minimum is above 53.
  if (cfg.min_bitpool > caps.max_bitpool) return A2DP_NOT_SUPPORTED_MINIMUM_BITPOOL_VALUE;
  // The parser has already refused a maximum below A2DP_SBC_IE_MIN_BITPOOL, which is the sink's
  // minimum as well, so this check takes effect only if the sink's minimum is raised.
  if (cfg.max_bitpool < caps.min_bitpool) return A2DP_NOT_SUPPORTED_MAXIMUM_BITPOOL_VALUE;
  return A2DP_SUCCESS;
}

// Accepts an element of either kind. Null gives false, since the parser refuses it.
extern "C" bool A2DP_IsCodecValidSbc(const uint8_t *p_codec_info) {
  tA2DP_SBC_CIE ie;
  return A2DP_ParseInfoSbc(&ie, p_codec_info, false) == A2DP_SUCCESS ||
         A2DP_ParseInfoSbc(&ie, p_codec_info, true) == A2DP_SUCCESS;
}

// True when both parse as SBC, whatever their fields hold. The second is not read when the first
// fails.
extern "C" bool A2DP_CodecTypeEqualsSbc(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b) {
  tA2DP_SBC_CIE a, b;
  return sbc_read(p_codec_info_a, &a, __func__) && sbc_read(p_codec_info_b, &b, __func__);
}

// Both ends of the bit pool count, so an element whose maximum was lowered by A2DP_AdjustCodecSbc
// no longer equals its original.
extern "C" bool A2DP_CodecEqualsSbc(const uint8_t *p_codec_info_a, const uint8_t *p_codec_info_b) {
  tA2DP_SBC_CIE a, b;
  if (!sbc_read(p_codec_info_a, &a, __func__) || !sbc_read(p_codec_info_b, &b, __func__)) return false;
  return a.samp_freq == b.samp_freq && a.ch_mode == b.ch_mode && a.block_len == b.block_len &&
         a.num_subbands == b.num_subbands && a.alloc_method == b.alloc_method && a.min_bitpool == b.min_bitpool &&
         a.max_bitpool == b.max_bitpool;
}

// Chooses one value per field from the source's capability, by the order of the lists below, and
// carries the source's bit pool over with its maximum limited. Apart from a null output, failures
// are reported as A2DP_FAIL.
extern "C" tA2DP_STATUS A2DP_BuildSrc2SinkConfigSbc(const uint8_t *p_src_cap, uint8_t *p_pref_cfg) {
  if (p_pref_cfg == nullptr) return A2DP_INVALID_PARAMS;
  // Written before the source is read, so the output holds a usable configuration even when the
  // choice fails. For the same reason the two pointers must not refer to the same buffer: the
  // source would be overwritten before it is parsed.
  A2DP_BuildInfoSbc(&a2dp_sbc_default_config, p_pref_cfg);
  tA2DP_SBC_CIE src;
  const tA2DP_STATUS status = A2DP_ParseInfoSbc(&src, p_src_cap, true);
  if (status != A2DP_SUCCESS) {
    A2DP_CODEC_ERROR("%s: can't parse src cap ret = %d", __func__, status);
    return A2DP_FAIL;
  }

  // The lists hold only values in a2dp_sbc_sink_caps, best first. A value added to the sink's
  // capability is not chosen until it is listed here too.
  static const uint8_t kFreqOrder[] = {A2DP_SBC_IE_SAMP_FREQ_48, A2DP_SBC_IE_SAMP_FREQ_44};
  // Joint stereo is preferred, and mono is taken only when no two-channel mode is offered.
  static const uint8_t kModeOrder[] = {A2DP_SBC_IE_CH_MD_JOINT, A2DP_SBC_IE_CH_MD_STEREO, A2DP_SBC_IE_CH_MD_DUAL,
                                       A2DP_SBC_IE_CH_MD_MONO};
  static const uint8_t kBlockOrder[] = {A2DP_SBC_IE_BLOCKS_16, A2DP_SBC_IE_BLOCKS_12, A2DP_SBC_IE_BLOCKS_8,
                                        A2DP_SBC_IE_BLOCKS_4};
  static const uint8_t kSubbandOrder[] = {A2DP_SBC_IE_SUBBAND_8, A2DP_SBC_IE_SUBBAND_4};
  static const uint8_t kAllocOrder[] = {A2DP_SBC_IE_ALLOC_MD_L, A2DP_SBC_IE_ALLOC_MD_S};
  tA2DP_SBC_CIE cfg;
  cfg.samp_freq = sbc_first_of(src.samp_freq, kFreqOrder);
  cfg.ch_mode = sbc_first_of(src.ch_mode, kModeOrder);
  cfg.block_len = sbc_first_of(src.block_len, kBlockOrder);
  cfg.num_subbands = sbc_first_of(src.num_subbands, kSubbandOrder);
  cfg.alloc_method = sbc_first_of(src.alloc_method, kAllocOrder);
  cfg.min_bitpool = src.min_bitpool;
  cfg.max_bitpool = src.max_bitpool;
  // The ceiling depends on the chosen frequency, so this must follow the choice of samp_freq. At
  // 44.1 kHz a source maximum of 80 becomes 53. If that source's minimum is 60, the range becomes
  // 60..53 and the build below refuses it.
  if (cfg.samp_freq == A2DP_SBC_IE_SAMP_FREQ_48 && cfg.max_bitpool > A2DP_SBC_MAX_BITPOOL_48)
    cfg.max_bitpool = A2DP_SBC_MAX_BITPOOL_48;
  if (cfg.samp_freq == A2DP_SBC_IE_SAMP_FREQ_44 && cfg.max_bitpool > A2DP_SBC_MAX_BITPOOL)
    cfg.max_bitpool = A2DP_SBC_MAX_BITPOOL;
  cfg.bits_per_sample = A2DP_BITS_PER_SAMPLE_16;
  // A source that offers none of a field's values this sink takes (such as
  // only 16 or 32 kHz) leaves nothing to configure: the default stays in the
  // output and the choice fails.
  if (cfg.samp_freq == 0 || cfg.ch_mode == 0 || cfg.block_len == 0 || cfg.num_subbands == 0 ||
      cfg.alloc_method == 0) {
    A2DP_CODEC_ERROR("%s: no common configuration: freq 0x%x mode 0x%x blocks 0x%x subbands 0x%x alloc 0x%x",
                     __func__, src.samp_freq, src.ch_mode, src.block_len, src.num_subbands, src.alloc_method);
    return A2DP_FAIL;
  }
  // A source minimum above the lowered maximum leaves no bit pool: the
  // default stays in the output and the choice fails.
  if (A2DP_BuildInfoSbc(&cfg, p_pref_cfg) != A2DP_SUCCESS) {
    A2DP_CODEC_ERROR("%s: can't build the configuration: bit pool %d..%d", __func__, cfg.min_bitpool,
                     cfg.max_bitpool);
    return A2DP_FAIL;
  }
  return A2DP_SUCCESS;
}

// In Hz; -1 when the element does not parse or offers several rates.
extern "C" int A2DP_GetTrackSampleRateSbc(const uint8_t *p_codec_info) {
  return sbc_value_of(p_codec_info, &tA2DP_SBC_CIE::samp_freq, kSbcRates, __func__);
}

extern "C" int A2DP_GetTrackChannelCountSbc(const uint8_t *p_codec_info) {
  return sbc_value_of(p_codec_info, &tA2DP_SBC_CIE::ch_mode, kSbcChannelCounts, __func__);
}

// The result is not the channel count: the two-channel modes give 3. A capability that offers
// several modes gives -1, even if all of them have two channels.
extern "C" int A2DP_GetSinkTrackChannelTypeSbc(const uint8_t *p_codec_info) {
  switch (A2DP_GetTrackChannelCountSbc(p_codec_info)) {
    case 1: return 1;
    case 2: return 3;
    default: return -1;
  }
}

extern "C" int A2DP_GetNumberOfSubbandsSbc(const uint8_t *p_codec_info) {
  return sbc_value_of(p_codec_info, &tA2DP_SBC_CIE::num_subbands, kSbcSubbands, __func__);
}

extern "C" int A2DP_GetNumberOfBlocksSbc(const uint8_t *p_codec_info) {
  return sbc_value_of(p_codec_info, &tA2DP_SBC_CIE::block_len, kSbcBlocks, __func__);
}

// 0 for loudness and 1 for SNR, so 0 is a valid answer and only -1 means failure.
extern "C" int A2DP_GetAllocationMethodCodeSbc(const uint8_t *p_codec_info) {
  return sbc_value_of(p_codec_info, &tA2DP_SBC_CIE::alloc_method, kSbcAllocations, __func__);
}

// Codes run from 0 for mono to 3 for joint stereo, so 0 must not be taken for an error.
extern "C" int A2DP_GetChannelModeCodeSbc(const uint8_t *p_codec_info) {
  return sbc_value_of(p_codec_info, &tA2DP_SBC_CIE::ch_mode, kSbcModes, __func__);
}

// Returns the code 0 to 3 and not the rate: 44.1 kHz gives 2. A2DP_GetTrackSampleRateSbc gives the
// rate itself.
extern "C" int A2DP_GetSamplingFrequencyCodeSbc(const uint8_t *p_codec_info) {
  return sbc_value_of(p_codec_info, &tA2DP_SBC_CIE::samp_freq, kSbcFrequencies, __func__);
}

// The bit pool is a plain number, so a capability gives a definite answer here, unlike the
// accessors for the choice fields.
extern "C" int A2DP_GetMinBitpoolSbc(const uint8_t *p_codec_info) {
  tA2DP_SBC_CIE ie;
  return sbc_read(p_codec_info, &ie, __func__) ? ie.min_bitpool : -1;
}

// The value as it stands in the element; it can exceed A2DP_SBC_MAX_BITPOOL if A2DP_AdjustCodecSbc
// has not been applied.
extern "C" int A2DP_GetMaxBitpoolSbc(const uint8_t *p_codec_info) {
  tA2DP_SBC_CIE ie;
  return sbc_read(p_codec_info, &ie, __func__) ? ie.max_bitpool : -1;
}

// Copies four bytes in the order they lie in, with no conversion. memcpy allows p_data to be
// unaligned, but four bytes must be readable there.
extern "C" bool A2DP_GetPacketTimestampSbc(const uint8_t *, const uint8_t *p_data, uint32_t *p_timestamp) {
  if (p_data == nullptr || p_timestamp == nullptr) return false;
  memcpy(p_timestamp, p_data, sizeof(*p_timestamp));
  return true;
}

// Prepends one byte whose low four bits are the number of frames; higher bits of the count are
// dropped, so 16 would be written as 0. With offset 10, len 100 and 5 frames, the result is offset
// 9, len 101 and 0x05 at position 9. A second call would prepend another byte.
extern "C" bool A2DP_BuildCodecHeaderSbc(const uint8_t *, BT_HDR *p_buf, uint16_t frames_per_packet) {
  // The header byte goes in front of the data, inside the buffer.
  if (p_buf == nullptr || p_buf->offset < 1) return false;
  // The offset moves first, because the write below uses the new offset to place the byte.
  p_buf->offset--;
  p_buf->len++;
  reinterpret_cast<uint8_t *>(p_buf + 1)[p_buf->offset] = static_cast<uint8_t>(frames_per_packet & 0x0F);
  return true;
}

// Lowers a maximum bit pool above this sink's ceiling, in place: 2..80 becomes 2..53. An element
// already within the ceiling is left unchanged and gives true.
extern "C" bool A2DP_AdjustCodecSbc(uint8_t *p_codec_info) {
  tA2DP_SBC_CIE ie;
  if (!sbc_read(p_codec_info, &ie, __func__)) return false;
  if (ie.max_bitpool <= A2DP_SBC_MAX_BITPOOL) return true;
  A2DP_CODEC_WARNING("%s: Updated the SBC codec max bitpool from %d to %d", __func__, ie.max_bitpool,
                     A2DP_SBC_MAX_BITPOOL);
  ie.max_bitpool = A2DP_SBC_MAX_BITPOOL;
  // If the element's minimum lies above the ceiling, as in 60..80, the builder refuses 60..53. The
  // result is then false and the element keeps its old bytes, although the warning has been
  // logged.
  return A2DP_BuildInfoSbc(&ie, p_codec_info) == A2DP_SUCCESS;
}

extern "C" bool A2DP_DumpCodecInfoSbc(const uint8_t *p_codec_info) {
  tA2DP_SBC_CIE ie;
  if (!sbc_read(p_codec_info, &ie, __func__)) return false;
  A2DP_CODEC_API("%s", __func__);
  // The choice fields are logged by name, one line per value, so a capability shows its whole
  // offer.
  sbc_dump_field("samp_freq", ie.samp_freq, kSbcRates);
  sbc_dump_field("ch_mode", ie.ch_mode, kSbcModes);
  sbc_dump_field("block_len", ie.block_len, kSbcBlocks);
  sbc_dump_field("num_subbands", ie.num_subbands, kSbcSubbands);
  sbc_dump_field("alloc_method", ie.alloc_method, kSbcAllocations);
  A2DP_CODEC_API("\tBit pool Min:%d Max:%d", ie.min_bitpool, ie.max_bitpool);
  return true;
}

// Writes the full offer of this sink, a capability with several values per field, not a
// configuration.
extern "C" bool A2DP_InitCodecConfigSbcSink(uint8_t *p_codec_info) {
  return A2DP_BuildInfoSbc(&a2dp_sbc_sink_caps, p_codec_info) == A2DP_SUCCESS;
}

// Writes the narrower a2dp_sbc_caps: 44.1 kHz, mono or joint stereo, 8 subbands and loudness only.
extern "C" bool A2DP_InitCodecConfigSbc(uint8_t *p_codec_info) {
  return A2DP_BuildInfoSbc(&a2dp_sbc_caps, p_codec_info) == A2DP_SUCCESS;
}

extern "C" bool A2DP_LoadDecoderSbc(void) { return true; }

// Nothing is released here, whereas the AAC counterpart cleans up its decoder.
extern "C" void A2DP_UnloadDecoderSbc(void) {}

// Any element that parses will do, a capability included. The table is shared and constant; null
// means that the element was refused.
extern "C" const tA2DP_DECODER_OPS *A2DP_GetDecoderInterfaceSbc(const uint8_t *p_codec_info) {
  if (!A2DP_IsCodecValidSbc(p_codec_info)) return nullptr;
  return &a2dp_decoder_interface_sbc;
}
