// The A2DP codec information element: each input is up to four 20-byte
// elements (a short last one filled with zeros), each parsed by both codecs
// as a configuration and as a capability, matched against this sink, turned
// into a sink configuration and read by every accessor; pairs go through
// the comparisons.
//
// What is checked: a parsed element builds back to one that parses to the
// same record (and equals the element but for its unused bits); every
// accessor and dispatcher entry agrees with the parse; a configuration
// chosen from a source this sink supports is one this sink supports, and a
// choice that succeeds is a configuration.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "a2d_api.h"
#include "a2dp_aac.h"
#include "a2dp_aac_decoder.h"
#include "a2dp_codec_api.h"
#include "a2dp_sbc.h"
#include "a2dp_sbc_decoder.h"
#include "fuzz_input.h"

namespace {

using qxfuzz::fuzz_check;
using Elem = std::array<uint8_t, A2DP_CODEC_INFO_SIZE>;
// The SBC default configuration, which a failed choice leaves in place.
const Elem kSbcDefaultElem = {6, 0, 0, 0x21, 0x15, 2, 53};

// The value a single-bit field stands for in `bits`/`values`, else -1.
int lookup(uint32_t field, const uint32_t *bits, const int *values, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (field == bits[i]) return values[i];
  // A field with no bit or several bits set ends here: samp_freq 0x30 offers two rates and equals
  // no single entry.
  return -1;
}

// Fields are compared one by one, so a field added to the record stays unchecked until it is named
// here.
bool same_sbc(const tA2DP_SBC_CIE &a, const tA2DP_SBC_CIE &b) {
  return a.samp_freq == b.samp_freq && a.ch_mode == b.ch_mode && a.block_len == b.block_len &&
         a.num_subbands == b.num_subbands && a.alloc_method == b.alloc_method && a.min_bitpool == b.min_bitpool &&
         a.max_bitpool == b.max_bitpool && a.bits_per_sample == b.bits_per_sample;
}

bool same_aac(const tA2DP_AAC_CIE &a, const tA2DP_AAC_CIE &b) {
  return a.object_type == b.object_type && a.samp_freq == b.samp_freq && a.ch_mode == b.ch_mode &&
         a.variable_bit_rate == b.variable_bit_rate && a.bit_rate == b.bit_rate &&
         a.bits_per_sample == b.bits_per_sample;
}

// Parses the element as a capability and as a configuration, then holds every other SBC entry
// point to those two records. When the capability parse fails, the accessors must answer -1 and
// the remaining checks expect a refusal.
void check_sbc(const Elem &e) {
  tA2DP_SBC_CIE cap{}, cfg{};
  const tA2DP_STATUS cap_status = A2DP_ParseInfoSbc(&cap, e.data(), true);
  const tA2DP_STATUS cfg_status = A2DP_ParseInfoSbc(&cfg, e.data(), false);
  const bool is_sbc = e[2] == A2DP_MEDIA_CT_SBC;
  // The configuration parse may be the stricter one, never the looser: what it accepts must also
  // parse as a capability.
  fuzz_check(cfg_status != A2DP_SUCCESS || cap_status == A2DP_SUCCESS, "SBC: a configuration that is no capability");
  fuzz_check(is_sbc || cap_status == A2DP_WRONG_CODEC, "SBC: another codec type parsed");
  const bool ok = cap_status == A2DP_SUCCESS;
  if (ok) {
    Elem built{};
    fuzz_check(A2DP_BuildInfoSbc(&cap, built.data()) == A2DP_SUCCESS, "SBC: a parsed record does not build");
    tA2DP_SBC_CIE back{};
    fuzz_check(A2DP_ParseInfoSbc(&back, built.data(), true) == A2DP_SUCCESS && same_sbc(back, cap),
               "SBC: the built element parses to another record");
    Elem want = e;
    // The record does not carry the low four bits of byte 1 or anything from byte 7 on, so these
    // are cleared before comparing. An element starting 06 0F 00 must build back as 06 00 00. Byte
    // 0 is left as it is, so the parse may accept no length other than the one the builder writes.
    want[1] &= 0xF0;
    for (size_t i = 7; i < want.size(); ++i) want[i] = 0;
    fuzz_check(built == want, "SBC: the built element is not the parsed one");
  }
  // The track accessors below serve AAC elements too, so for another codec type their answers need
  // not be -1.
  if (!is_sbc) return;

  // Each table of bits runs in step with the value tables that follow it, and the count given to
  // expect must be the length of both.
  static const uint32_t kFreq[] = {0x80, 0x40, 0x20, 0x10};
  static const int kRate[] = {16000, 32000, 44100, 48000}, kFreqCode[] = {0, 1, 2, 3};
  static const uint32_t kMode[] = {0x08, 0x04, 0x02, 0x01};
  // Mode 0x08 has one channel and type 1; the other three modes have two channels and type 3.
  static const int kCount[] = {1, 2, 2, 2}, kType[] = {1, 3, 3, 3}, kModeCode[] = {0, 1, 2, 3};
  static const uint32_t kBlock[] = {0x80, 0x40, 0x20, 0x10};
  static const int kBlocks[] = {4, 8, 12, 16};
  static const uint32_t kSub[] = {0x08, 0x04};
  static const int kSubs[] = {4, 8};
  static const uint32_t kAlloc[] = {0x01, 0x02};
  static const int kAllocCode[] = {0, 1};
  const auto expect = [&](int got, uint32_t field, const uint32_t *bits, const int *values, size_t n) {
    // The lookup counts only after a successful parse. A capability that offers several values
    // also expects -1, since the accessors name one value or none.
    fuzz_check(got == (ok ? lookup(field, bits, values, n) : -1), "SBC: an accessor disagrees with the parse");
  };
  // For samp_freq 0x20 the rate must be 44100 and the code 2.
  expect(A2DP_GetTrackSampleRate(e.data()), cap.samp_freq, kFreq, kRate, 4);
  expect(A2DP_GetSamplingFrequencyCodeSbc(e.data()), cap.samp_freq, kFreq, kFreqCode, 4);
  expect(A2DP_GetTrackChannelCount(e.data()), cap.ch_mode, kMode, kCount, 4);
  expect(A2DP_GetSinkTrackChannelType(e.data()), cap.ch_mode, kMode, kType, 4);
  expect(A2DP_GetChannelModeCodeSbc(e.data()), cap.ch_mode, kMode, kModeCode, 4);
  expect(A2DP_GetNumberOfBlocksSbc(e.data()), cap.block_len, kBlock, kBlocks, 4);
  expect(A2DP_GetNumberOfSubbandsSbc(e.data()), cap.num_subbands, kSub, kSubs, 2);
  expect(A2DP_GetAllocationMethodCodeSbc(e.data()), cap.alloc_method, kAlloc, kAllocCode, 2);
  // The bit pools are plain numbers rather than one-bit fields, so they are compared without a
  // table.
  fuzz_check(A2DP_GetMinBitpoolSbc(e.data()) == (ok ? cap.min_bitpool : -1), "SBC: minimum bit pool");
  fuzz_check(A2DP_GetMaxBitpoolSbc(e.data()) == (ok ? cap.max_bitpool : -1), "SBC: maximum bit pool");

  // What this sink supports: 44.1 or 48 kHz, any mode, block length,
  // subbands and allocation, a minimum bit pool up to 53.
  const auto supported = [](const tA2DP_SBC_CIE &c) {
    // The maximum bit pool plays no part: a range of 2 to 250 passes, because the choice further
    // down lowers the maximum instead of refusing it.
    return (c.samp_freq & 0x30) != 0 && c.ch_mode != 0 && c.block_len != 0 && c.num_subbands != 0 &&
           c.alloc_method != 0 && c.min_bitpool <= 53;
  };
  // The same test is applied to both records: the strict parse decides for a sink configuration,
  // the capability parse for a peer source.
  fuzz_check(A2DP_IsSinkCodecSupported(e.data()) == (cfg_status == A2DP_SUCCESS && supported(cfg)),
             "SBC: configuration support disagrees with the parse");
  fuzz_check(A2DP_IsPeerSourceCodecSupported(e.data()) == (ok && supported(cap)),
             "SBC: capability support disagrees with the parse");

  Elem out{};
  const tA2DP_STATUS chose = A2DP_BuildSrc2SinkConfig(e.data(), out.data());
  if (chose == A2DP_SUCCESS) {
    fuzz_check(ok, "SBC: a configuration chosen from no capability");
    // Support is demanded of the result only when the source passed the test above; the checks
    // after this one hold for every choice that succeeds.
    if (supported(cap)) fuzz_check(A2DP_IsSinkCodecSupported(out.data()), "SBC: a chosen configuration refused");
    tA2DP_SBC_CIE c{};
    fuzz_check(A2DP_ParseInfoSbc(&c, out.data(), false) == A2DP_SUCCESS, "SBC: the choice is no configuration");
    // The parse stands first because it fills the record the other terms read. The minimum must be
    // the source's own and the maximum may only go down: a 48 kHz choice from 2 to 250 ends at 51
    // or less, a 44.1 kHz one at 53 or less.
    fuzz_check(A2DP_ParseInfoSbc(&c, out.data(), true) == A2DP_SUCCESS && c.min_bitpool == cap.min_bitpool &&
                   c.max_bitpool <= cap.max_bitpool && (c.samp_freq != 0x10 || c.max_bitpool <= 51) &&
                   (c.samp_freq != 0x20 || c.max_bitpool <= 53),
               "SBC: the chosen bit pools");
  } else {
    fuzz_check(chose == A2DP_FAIL, "SBC: the choice failed with another status");
    // It fails for a capability that does not parse, offers none of a
    // field's values this sink takes, or a minimum above the maximum this
    // sink lowers the source's to.
    const bool none_common = (cap.samp_freq & 0x30) == 0 || cap.ch_mode == 0 || cap.block_len == 0 ||
                             cap.num_subbands == 0 || cap.alloc_method == 0;
    // The lower limit applies whenever 48 kHz is offered, even beside 44.1 kHz. A source with
    // samp_freq 0x30 and pools 52 to 60 gets min(60, 51) = 51, and as 52 is above it the choice
    // may fail. With 0x20 alone the limit is 53 and the choice must succeed if each other field
    // offers a value.
    const int lowered = std::min<int>(cap.max_bitpool, (cap.samp_freq & 0x10) != 0 ? 51 : 53);
    fuzz_check(!ok || none_common || cap.min_bitpool > lowered, "SBC: a choice failed for no reason");
    // All 20 bytes are compared, and those the default does not list are zero.
    fuzz_check(out == kSbcDefaultElem, "SBC: a failed choice left something other than the default");
  }

  // The call changes the element in place, so it works on a copy and e stays as the input gave it.
  Elem adjusted = e;
  if (A2DP_AdjustCodec(adjusted.data())) {
    fuzz_check(ok && A2DP_GetMaxBitpoolSbc(adjusted.data()) <= 53 && A2DP_GetMinBitpoolSbc(adjusted.data()) == cap.min_bitpool,
               "SBC: the adjusted bit pool");
  } else {
    // The limit here is 53 at every rate, unlike the 51 that a 48 kHz choice is held to.
    fuzz_check(!ok || cap.min_bitpool > 53, "SBC: an adjustment refused for no reason");
  }
}

// Follows the same plan as check_sbc with AAC's own fields; mtu matters only to the maximum bit
// rate.
void check_aac(const Elem &e, uint16_t mtu) {
  tA2DP_AAC_CIE cap{}, cfg{};
  const tA2DP_STATUS cap_status = A2DP_ParseInfoAac(&cap, e.data(), true);
  const tA2DP_STATUS cfg_status = A2DP_ParseInfoAac(&cfg, e.data(), false);
  const bool is_aac = e[2] == A2DP_MEDIA_CT_AAC;
  fuzz_check(cfg_status != A2DP_SUCCESS || cap_status == A2DP_SUCCESS, "AAC: a configuration that is no capability");
  fuzz_check(is_aac || cap_status == A2DP_WRONG_CODEC, "AAC: another codec type parsed");
  const bool ok = cap_status == A2DP_SUCCESS;
  if (ok) {
    Elem built{};
    // Unlike the SBC builder, this one may refuse a parsed record, but only when one of the three
    // fields tested in the else branch is empty.
    if (A2DP_BuildInfoAac(&cap, built.data()) == A2DP_SUCCESS) {
      tA2DP_AAC_CIE back{};
      fuzz_check(A2DP_ParseInfoAac(&back, built.data(), true) == A2DP_SUCCESS && same_aac(back, cap),
                 "AAC: the built element parses to another record");
      Elem want = e;
      want[1] &= 0xF0;
      // The low two bits of byte 5 are unused, so 0xFF there must come back as 0xFC. The AAC
      // element ends at byte 8, and the rest is cleared below.
      want[5] &= 0xFC;
      for (size_t i = 9; i < want.size(); ++i) want[i] = 0;
      fuzz_check(built == want, "AAC: the built element is not the parsed one");
    } else {
      fuzz_check(cap.object_type == 0 || cap.samp_freq == 0 || cap.ch_mode == 0, "AAC: a parsed record does not build");
    }
  }
  if (!is_aac) return;

  // The order follows the rates, not the bit values: the field spans two bytes, so 44100 is 0x0001
  // and the next rate, 48000, is 0x8000.
  static const uint32_t kFreq[] = {0x0080, 0x0040, 0x0020, 0x0010, 0x0008, 0x0004,
                                   0x0002, 0x0001, 0x8000, 0x4000, 0x2000, 0x1000};
  static const int kRate[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
  static const uint32_t kCh[] = {0x08, 0x04};
  // The code accessors return the bit itself, so kChCode and kObjCode repeat their bit tables; the
  // lookup is still needed to expect -1 for several bits.
  static const int kCount[] = {1, 2}, kType[] = {1, 3}, kChCode[] = {0x08, 0x04};
  static const uint32_t kObj[] = {0x80, 0x40, 0x20, 0x10};
  static const int kObjCode[] = {0x80, 0x40, 0x20, 0x10};
  const auto expect = [&](int got, uint32_t field, const uint32_t *bits, const int *values, size_t n) {
    fuzz_check(got == (ok ? lookup(field, bits, values, n) : -1), "AAC: an accessor disagrees with the parse");
  };
  expect(A2DP_GetTrackSampleRate(e.data()), cap.samp_freq, kFreq, kRate, 12);
  expect(A2DP_GetTrackChannelCount(e.data()), cap.ch_mode, kCh, kCount, 2);
  expect(A2DP_GetSinkTrackChannelType(e.data()), cap.ch_mode, kCh, kType, 2);
  expect(A2DP_GetChannelModeCodeAac(e.data()), cap.ch_mode, kCh, kChCode, 2);
  expect(A2DP_GetObjectTypeCodeAac(e.data()), cap.object_type, kObj, kObjCode, 4);
  fuzz_check(A2DP_GetVariableBitRateSupportAac(e.data()) == (ok ? cap.variable_bit_rate : -1), "AAC: variable bit rate");
  fuzz_check(A2DP_GetBitRateAac(e.data()) == (ok ? static_cast<int>(cap.bit_rate) : -1), "AAC: bit rate");
  const int rate = ok ? lookup(cap.samp_freq, kFreq, kRate, 12) : -1;
  // Exactly one of the two types must be set; 0xC0, which offers both, expects -1.
  const bool lc = cap.object_type == 0x80 || cap.object_type == 0x40;
  // At 44100 Hz and an mtu of 672 this is 44100 * 672 * 8 / 1024 = 231525. The product is formed
  // in 64 bits because 96000 * 65535 * 8 does not fit in 32, though the quotient does.
  fuzz_check(A2DP_ComputeMaxBitRateAac(e.data(), mtu) ==
                 (ok && lc && rate > 0 ? static_cast<int>(static_cast<int64_t>(rate) * mtu * 8 / 1024) : -1),
             "AAC: the maximum bit rate");

  const auto supported = [](const tA2DP_AAC_CIE &c) {
    // The mask 0x8001 joins the bits for 48000 and 44100.
    return (c.object_type & 0x80) != 0 && (c.samp_freq & 0x8001) != 0 && c.ch_mode != 0 && c.bit_rate <= 320000;
  };
  fuzz_check(A2DP_IsSinkCodecSupported(e.data()) == (cfg_status == A2DP_SUCCESS && supported(cfg)),
             "AAC: configuration support disagrees with the parse");
  fuzz_check(A2DP_IsPeerSourceCodecSupported(e.data()) == (ok && supported(cap)),
             "AAC: capability support disagrees with the parse");

  Elem out{};
  const tA2DP_STATUS chose = A2DP_BuildSrc2SinkConfig(e.data(), out.data());
  // A supported source must give a supported choice with its bit rate unchanged. For any other
  // source a refusal is accepted, and a success needs a valid parse and a bit rate of at most
  // 320000.
  if (ok && supported(cap)) {
    fuzz_check(chose == A2DP_SUCCESS && A2DP_IsSinkCodecSupported(out.data()), "AAC: a chosen configuration refused");
    fuzz_check(A2DP_GetBitRateAac(out.data()) == static_cast<int>(cap.bit_rate), "AAC: the chosen bit rate");
  } else if (chose == A2DP_SUCCESS) {
    fuzz_check(ok && A2DP_GetBitRateAac(out.data()) <= 320000, "AAC: the chosen bit rate is above 320000");
  }
  // The adjustment is made on a temporary copy and dropped; only the returned verdict is compared.
  fuzz_check(A2DP_AdjustCodec(Elem(e).data()) == ok, "AAC: the adjustment is its validity");
}

void check_dispatch(const Elem &e) {
  const uint8_t type = e[2];
  const bool known = type == A2DP_MEDIA_CT_SBC || type == A2DP_MEDIA_CT_AAC;
  tA2DP_SBC_CIE sbc{};
  tA2DP_AAC_CIE aac{};
  // Only the parser for the element's own type runs, and any other type leaves this false.
  const bool valid = (type == A2DP_MEDIA_CT_SBC && A2DP_ParseInfoSbc(&sbc, e.data(), true) == A2DP_SUCCESS) ||
                     (type == A2DP_MEDIA_CT_AAC && A2DP_ParseInfoAac(&aac, e.data(), true) == A2DP_SUCCESS);
  // All four checks must follow the capability parse, so an element offering several values counts
  // as valid for each of them.
  for (bool (*f)(const uint8_t *) :
       {A2DP_IsSourceCodecValid, A2DP_IsSinkCodecValid, A2DP_IsPeerSourceCodecValid, A2DP_IsPeerSinkCodecValid})
    fuzz_check(f(e.data()) == valid, "validity disagrees with the parse");
  const tA2DP_DECODER_OPS *ops = A2DP_GetDecoderInterface(e.data());
  fuzz_check(ops == (!valid ? nullptr
                            : type == A2DP_MEDIA_CT_SBC ? &a2dp_decoder_interface_sbc : &a2dp_decoder_interface_aac),
             "the decoder of an element");
  // The name and the index below depend on the type byte alone, so they hold even for an element
  // that does not parse.
  fuzz_check(strcmp(A2DP_CodecName(e.data()), type == 0 ? "SBC" : type == 2 ? "AAC" : "UNKNOWN CODEC") == 0,
             "the codec name");
  fuzz_check(A2DP_SourceCodecIndex(e.data()) == (type == 0 ? 0 : type == 2 ? 1 : 7), "the source codec index");
  // An element that does not parse is not equal even to itself.
  fuzz_check(A2DP_CodecEquals(e.data(), e.data()) == valid, "an element equals itself when it parses");
  fuzz_check(A2DP_CodecTypeEquals(e.data(), e.data()) == valid, "an element is of its own type when it parses");
  fuzz_check(A2DP_UsesRtpHeader(false, e.data()) == (type != 0xFF), "the RTP header");
  fuzz_check(A2DP_DumpCodecInfo(e.data()) == valid, "the dump");
  if (!known) {
    Elem out{};
    // The output must stay all zeros here, whereas a failed SBC choice writes the default
    // configuration.
    fuzz_check(A2DP_BuildSrc2SinkConfig(e.data(), out.data()) == A2DP_NOT_SUPPORTED_CODEC_TYPE && out == Elem{},
               "another codec type chose a configuration");
    fuzz_check(A2DP_GetTrackSampleRate(e.data()) == -1 && A2DP_GetTrackChannelCount(e.data()) == -1,
               "another codec type has a rate or channels");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The static initialiser turns logging off on the first input only.
  static const bool once = (qxfuzz::fuzz_log_off(), true);
  (void)once;
  std::vector<Elem> elems;
  // An input of 45 bytes gives three elements, the last with 5 bytes of input and 15 zeros; bytes
  // after the fourth element are not parsed as elements.
  for (size_t at = 0; at < size && elems.size() < 4; at += A2DP_CODEC_INFO_SIZE) {
    Elem e{};
    memcpy(e.data(), data + at, std::min<size_t>(A2DP_CODEC_INFO_SIZE, size - at));
    elems.push_back(e);
  }
  // The last two bytes are read high byte first, so 04 00 gives 1024. They may also belong to an
  // element. Shorter inputs use 672.
  const uint16_t mtu = size >= 2 ? static_cast<uint16_t>(data[size - 2] << 8 | data[size - 1]) : 672;
  for (const Elem &e : elems) {
    check_sbc(e);
    check_aac(e, mtu);
    check_dispatch(e);
  }
  // Only neighbours are compared, so four elements make three pairs. Writing i + 1 on the left
  // keeps an empty list from wrapping size() - 1.
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    const Elem &a = elems[i], &b = elems[i + 1];
    fuzz_check(A2DP_CodecEquals(a.data(), b.data()) == A2DP_CodecEquals(b.data(), a.data()), "equality is symmetric");
    if (A2DP_CodecEquals(a.data(), b.data()))
      fuzz_check(A2DP_CodecTypeEquals(a.data(), b.data()) && A2DP_GetTrackSampleRate(a.data()) ==
                                                                  A2DP_GetTrackSampleRate(b.data()),
                 "equal elements differ");
  }
  return 0;
}
