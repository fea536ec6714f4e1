// The A2DP codec information element: parsing as a configuration and as a
// capability, building back, matching against this sink, the choice of a
// sink configuration from a source's capabilities, the dispatcher over the
// codec type and the accessors.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "a2d_api.h"
#include "a2dp_aac.h"
#include "a2dp_aac_decoder.h"
#include "a2dp_codec_api.h"
#include "a2dp_sbc.h"
#include "a2dp_sbc_decoder.h"
#include "gki.h"
#include "log_capture.h"

namespace {

using Elem = std::array<uint8_t, A2DP_CODEC_INFO_SIZE>;

// Lays the bytes at the front and leaves the rest zero, which makes comparisons of whole arrays
// dependable. The list must not be longer than A2DP_CODEC_INFO_SIZE, since the index is not
// checked. Byte 0 counts the bytes after it, so an SBC element that starts with 6 occupies 7 bytes
// and an AAC one with 8 occupies 9.
Elem elem(std::initializer_list<uint8_t> bytes) {
  Elem e{};
  size_t i = 0;
  for (uint8_t b : bytes) e[i++] = b;
  return e;
}

// The SBC default configuration, the sink capabilities, and AAC's.
const Elem kSbcDefault = elem({6, 0, 0, 0x21, 0x15, 2, 53});
// 0x3F is 44.1 and 48 kHz (0x30) with the four channel modes (0x0F). 0xFF sets every block length,
// subband count and allocation method. The last two bytes are the bit pool range, 2 to 53.
const Elem kSbcSinkCaps = elem({6, 0, 0, 0x3F, 0xFF, 2, 53});
// Byte 3 is the object type. Byte 4 and the high nibble of byte 5 hold the frequencies, here
// 44100, and bits 3-2 of byte 5 the channels, here two. The top bit of byte 6 is the variable bit
// rate flag; its other 7 bits and the last two bytes form the bit rate: 0x04E200 = 320000.
const Elem kAacDefault = elem({8, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00});
// Differs from the default in three places: the 0x80 in byte 5 adds 48000, its 0x0C allows one or
// two channels, and the top bit of byte 6 offers variable bit rate. The bit rate is still 320000.
const Elem kAacSinkCaps = elem({8, 0, 2, 0x80, 0x01, 0x8C, 0x84, 0xE2, 0x00});
// A codec type this sink does not know.
const Elem kType1 = elem({6, 0, 1, 0x21, 0x15, 2, 53});

// Writes each byte as two digits and a space, so the text ends in a space, and expected literals
// need that space too. The buffer of 4 holds exactly the digits, the space and the terminator.
std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x ", p[i]);
    s += b;
  }
  return s;
}

// Compares field by field, so padding between the members of the records cannot make equal records
// look different.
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

// ---- Parsing ----

struct ParseCase {
  const char *name;
  Elem e;
  // As a configuration, an element must have exactly one bit set in each choice field. As a
  // capability it may have several, or none: the parser lets an empty field through, and the
  // matching tests further down refuse it.
  tA2DP_STATUS as_config;
  tA2DP_STATUS as_capability;
};

// The status names the field at fault: 0xC3 frequency, 0xC5 channel mode, 0xDD block length, 0xC7
// subbands, 0xC9 allocation, 0xCB minimum and 0xCD maximum bit pool, and 0x0D a wrong length,
// media type or codec type. The row with 251 for both bit pools yields 0xCB, so the minimum is
// judged before the maximum. A maximum below the minimum counts against the maximum.
const ParseCase kSbcParseCases[] = {
    // name                                     element                                  config  capability
    {"default configuration",                   kSbcDefault,                             0x00,   0x00},
    {"sink capabilities",                       kSbcSinkCaps,                            0xC3,   0x00},
    {"minimum bit pool 1",                      elem({6, 0, 0, 0x21, 0x15, 1, 53}),      0xCB,   0xCB},
    {"minimum bit pool 251",                    elem({6, 0, 0, 0x21, 0x15, 251, 251}),   0xCB,   0xCB},
    {"minimum and maximum 2",                   elem({6, 0, 0, 0x21, 0x15, 2, 2}),       0x00,   0x00},
    {"minimum and maximum 250",                 elem({6, 0, 0, 0x21, 0x15, 250, 250}),   0x00,   0x00},
    {"maximum bit pool 251",                    elem({6, 0, 0, 0x21, 0x15, 2, 251}),     0xCD,   0xCD},
    {"maximum bit pool 1",                      elem({6, 0, 0, 0x21, 0x15, 2, 1}),       0xCD,   0xCD},
    {"maximum 10 below minimum 20",             elem({6, 0, 0, 0x21, 0x15, 20, 10}),     0xCD,   0xCD},
    {"two sampling frequencies",                elem({6, 0, 0, 0x31, 0x15, 2, 53}),      0xC3,   0x00},
    {"no sampling frequency",                   elem({6, 0, 0, 0x01, 0x15, 2, 53}),      0xC3,   0x00},
    {"two channel modes",                       elem({6, 0, 0, 0x23, 0x15, 2, 53}),      0xC5,   0x00},
    {"two block lengths",                       elem({6, 0, 0, 0x21, 0x35, 2, 53}),      0xDD,   0x00},
    {"two subband counts",                      elem({6, 0, 0, 0x21, 0x1D, 2, 53}),      0xC7,   0x00},
    {"two allocation methods",                  elem({6, 0, 0, 0x21, 0x17, 2, 53}),      0xC9,   0x00},
    {"no allocation method",                    elem({6, 0, 0, 0x21, 0x14, 2, 53}),      0xC9,   0x00},
    {"length 5",                                elem({5, 0, 0, 0x21, 0x15, 2, 53}),      0x0D,   0x0D},
    {"length 7",                                elem({7, 0, 0, 0x21, 0x15, 2, 53}),      0x0D,   0x0D},
    {"media type 1 (byte 1 = 0x10)",            elem({6, 0x10, 0, 0x21, 0x15, 2, 53}),   0x0D,   0x0D},
    {"byte 1 = 0x0F is still audio",            elem({6, 0x0F, 0, 0x21, 0x15, 2, 53}),   0x00,   0x00},
    {"codec type AAC",                          elem({6, 0, 2, 0x21, 0x15, 2, 53}),      0x0D,   0x0D},
};

// Here 0xD6 stands for the object type, while frequency, channels and header share their codes
// with SBC. The frequency field spans two bytes: 0x01 in byte 4 is 44100, whereas 0x80 and 0x10 in
// byte 5 are 48000 and 96000. The 96000 row parses although this sink does not offer that rate,
// because parsing does not look at the sink's capabilities.
const ParseCase kAacParseCases[] = {
    {"default configuration",                   kAacDefault,                                          0x00, 0x00},
    {"sink capabilities",                       kAacSinkCaps,                                         0xC3, 0x00},
    {"44100 and 48000",                         elem({8, 0, 2, 0x80, 0x01, 0x84, 0x04, 0xE2, 0x00}),  0xC3, 0x00},
    {"48000 only",                              elem({8, 0, 2, 0x80, 0x00, 0x84, 0x04, 0xE2, 0x00}),  0x00, 0x00},
    {"96000 only",                              elem({8, 0, 2, 0x80, 0x00, 0x14, 0x04, 0xE2, 0x00}),  0x00, 0x00},
    {"no sampling frequency",                   elem({8, 0, 2, 0x80, 0x00, 0x04, 0x04, 0xE2, 0x00}),  0xC3, 0x00},
    {"two object types",                        elem({8, 0, 2, 0xC0, 0x01, 0x04, 0x04, 0xE2, 0x00}),  0xD6, 0x00},
    {"no object type",                          elem({8, 0, 2, 0x00, 0x01, 0x04, 0x04, 0xE2, 0x00}),  0xD6, 0x00},
    {"one and two channels",                    elem({8, 0, 2, 0x80, 0x01, 0x0C, 0x04, 0xE2, 0x00}),  0xC5, 0x00},
    {"no channel bit",                          elem({8, 0, 2, 0x80, 0x01, 0x00, 0x04, 0xE2, 0x00}),  0xC5, 0x00},
    {"length 7",                                elem({7, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00}),  0x0D, 0x0D},
    {"length 9",                                elem({9, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00}),  0x0D, 0x0D},
    {"media type 2 (byte 1 = 0x20)",            elem({8, 0x20, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0}),  0x0D, 0x0D},
    {"codec type SBC",                          elem({8, 0, 0, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00}),  0x0D, 0x0D},
};

TEST(A2dpCodecParse, SbcElementsAsConfigurationAndAsCapability) {
  for (const ParseCase &c : kSbcParseCases) {
    SCOPED_TRACE(c.name);
    tA2DP_SBC_CIE ie;
    // The same bytes are parsed under both readings and only the statuses are compared. What ends
    // up in the record is checked in FieldsOfTheRecords.
    EXPECT_EQ(A2DP_ParseInfoSbc(&ie, c.e.data(), false), c.as_config);
    EXPECT_EQ(A2DP_ParseInfoSbc(&ie, c.e.data(), true), c.as_capability);
  }
}

TEST(A2dpCodecParse, AacElementsAsConfigurationAndAsCapability) {
  for (const ParseCase &c : kAacParseCases) {
    SCOPED_TRACE(c.name);
    tA2DP_AAC_CIE ie;
    EXPECT_EQ(A2DP_ParseInfoAac(&ie, c.e.data(), false), c.as_config);
    EXPECT_EQ(A2DP_ParseInfoAac(&ie, c.e.data(), true), c.as_capability);
  }
}

TEST(A2dpCodecParse, FieldsOfTheRecords) {
  tA2DP_SBC_CIE sbc;
  // Fields are masked out and left in their bit positions, not shifted down: 0x9A splits into 0x90
  // and 0x0A, and 0x66 into 0x60, 0x04 and 0x02. Several fields have two bits set, so the element
  // has to be parsed as a capability.
  ASSERT_EQ(A2DP_ParseInfoSbc(&sbc, elem({6, 0, 0, 0x9A, 0x66, 7, 99}).data(), true), A2DP_SUCCESS);
  EXPECT_EQ(sbc.samp_freq, 0x90);
  EXPECT_EQ(sbc.ch_mode, 0x0A);
  EXPECT_EQ(sbc.block_len, 0x60);
  EXPECT_EQ(sbc.num_subbands, 0x04);
  EXPECT_EQ(sbc.alloc_method, 0x02);
  EXPECT_EQ(sbc.min_bitpool, 7);
  EXPECT_EQ(sbc.max_bitpool, 99);
  // The element has no bits for the sample width; the parser fills this field in itself.
  EXPECT_EQ(sbc.bits_per_sample, A2DP_BITS_PER_SAMPLE_16);

  tA2DP_AAC_CIE aac;
  // Byte 4 is the low byte of the frequency and the high nibble of byte 5 the top: 0xA5 and 0x50
  // give 0x50A5. The two lowest bits of 0x5F belong to no field, leaving 0x0C for the channels.
  // 0xFF splits into the flag 0x80 and the top 7 bits of the rate, so the rate is 0x7F1234.
  ASSERT_EQ(A2DP_ParseInfoAac(&aac, elem({8, 0, 2, 0x50, 0xA5, 0x5F, 0xFF, 0x12, 0x34}).data(), true), A2DP_SUCCESS);
  EXPECT_EQ(aac.object_type, 0x50);
  EXPECT_EQ(aac.samp_freq, 0x50A5);
  EXPECT_EQ(aac.ch_mode, 0x0C);
  EXPECT_EQ(aac.variable_bit_rate, 0x80);
  EXPECT_EQ(aac.bit_rate, 0x7F1234u);
  EXPECT_EQ(aac.bits_per_sample, A2DP_BITS_PER_SAMPLE_16);
}

TEST(A2dpCodecParse, NoRecordOrNoElementIsInvalidParameters) {
  tA2DP_SBC_CIE sbc;
  tA2DP_AAC_CIE aac;
  EXPECT_EQ(A2DP_ParseInfoSbc(nullptr, kSbcDefault.data(), false), A2DP_INVALID_PARAMS);
  EXPECT_EQ(A2DP_ParseInfoSbc(&sbc, nullptr, true), A2DP_INVALID_PARAMS);
  EXPECT_EQ(A2DP_ParseInfoAac(nullptr, kAacDefault.data(), false), A2DP_INVALID_PARAMS);
  EXPECT_EQ(A2DP_ParseInfoAac(&aac, nullptr, true), A2DP_INVALID_PARAMS);
}

// ---- Building ----

TEST(A2dpCodecBuild, EveryRefusalIsInvalidParametersAndWritesNothing) {
  // Each case starts from a copy of this valid record and spoils what its name says, so a refusal
  // can be put down to that one rule.
  const tA2DP_SBC_CIE ok = a2dp_sbc_default_config;
  struct SbcCase {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(tA2DP_SBC_CIE *);
  };
  const SbcCase sbc_cases[] = {
      {"sampling frequency in the low nibble", [](tA2DP_SBC_CIE *p) { p->samp_freq |= 0x01; }},
      {"channel mode above 15", [](tA2DP_SBC_CIE *p) { p->ch_mode = 0x10; }},
      {"block length in the low nibble", [](tA2DP_SBC_CIE *p) { p->block_len |= 0x08; }},
      {"subbands outside 0x0C", [](tA2DP_SBC_CIE *p) { p->num_subbands = 0x10; }},
      {"subbands in the allocation bits", [](tA2DP_SBC_CIE *p) { p->num_subbands = 0x01; }},
      {"allocation above 3", [](tA2DP_SBC_CIE *p) { p->alloc_method = 0x04; }},
      {"minimum bit pool 1", [](tA2DP_SBC_CIE *p) { p->min_bitpool = 1; }},
      {"minimum bit pool 251", [](tA2DP_SBC_CIE *p) { p->min_bitpool = 251; p->max_bitpool = 251; }},
      {"maximum bit pool 251", [](tA2DP_SBC_CIE *p) { p->max_bitpool = 251; }},
      {"maximum bit pool 1", [](tA2DP_SBC_CIE *p) { p->max_bitpool = 1; }},
      {"maximum below minimum", [](tA2DP_SBC_CIE *p) { p->min_bitpool = 20; p->max_bitpool = 10; }},
  };
  for (const SbcCase &c : sbc_cases) {
    SCOPED_TRACE(c.name);
    tA2DP_SBC_CIE ie = ok;
    c.spoil(&ie);
    Elem out;
    // 0xEE is a filler that makes writes visible. A builder that stored the length or the first
    // fields before checking the rest would change it and fail the comparison below.
    out.fill(0xEE);
    EXPECT_EQ(A2DP_BuildInfoSbc(&ie, out.data()), A2DP_INVALID_PARAMS);
    Elem untouched;
    untouched.fill(0xEE);
    EXPECT_EQ(out, untouched) << "written: " << hex(out.data(), 7);
  }

  struct AacCase {
    const char *name;
    void (*spoil)(tA2DP_AAC_CIE *);
  };
  // These three fields must not be empty when an AAC element is built, although the parser accepts
  // them empty in a capability. Parsing successfully therefore does not guarantee that the record
  // can be built again.
  const AacCase aac_cases[] = {
      {"no object type", [](tA2DP_AAC_CIE *p) { p->object_type = 0; }},
      {"no sampling frequency", [](tA2DP_AAC_CIE *p) { p->samp_freq = 0; }},
      {"no channel mode", [](tA2DP_AAC_CIE *p) { p->ch_mode = 0; }},
  };
  for (const AacCase &c : aac_cases) {
    SCOPED_TRACE(c.name);
    tA2DP_AAC_CIE ie = a2dp_aac_default_config;
    c.spoil(&ie);
    Elem out;
    out.fill(0xEE);
    EXPECT_EQ(A2DP_BuildInfoAac(&ie, out.data()), A2DP_INVALID_PARAMS);
    Elem untouched;
    untouched.fill(0xEE);
    EXPECT_EQ(out, untouched);
  }

  Elem out{};
  EXPECT_EQ(A2DP_BuildInfoSbc(nullptr, out.data()), A2DP_INVALID_PARAMS);
  EXPECT_EQ(A2DP_BuildInfoSbc(&ok, nullptr), A2DP_INVALID_PARAMS);
  EXPECT_EQ(A2DP_BuildInfoAac(nullptr, out.data()), A2DP_INVALID_PARAMS);
  EXPECT_EQ(A2DP_BuildInfoAac(&a2dp_aac_default_config, nullptr), A2DP_INVALID_PARAMS);
}

TEST(A2dpCodecBuild, TheConstantRecordsAsBytes) {
  struct Case {
    const char *name;
    bool sbc;
    // Untyped because the two codecs have different record types. The sbc flag in the same row
    // decides the cast below, so the two must agree.
    const void *record;
    Elem bytes;
  };
  // The source offers less than the sink: 0x29 is 44.1 kHz with joint stereo or mono, and 0xF5 is
  // every block length with 8 subbands and loudness. The AAC source capabilities come out as the
  // same bytes as the AAC default configuration.
  const Case cases[] = {
      {"SBC source capabilities", true, &a2dp_sbc_caps, elem({6, 0, 0, 0x29, 0xF5, 2, 53})},
      {"SBC sink capabilities", true, &a2dp_sbc_sink_caps, kSbcSinkCaps},
      {"SBC default configuration", true, &a2dp_sbc_default_config, kSbcDefault},
      {"AAC source capabilities", false, &a2dp_aac_caps, kAacDefault},
      {"AAC sink capabilities", false, &a2dp_aac_sink_caps, kAacSinkCaps},
      {"AAC default configuration", false, &a2dp_aac_default_config, kAacDefault},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Elem out{};
    const tA2DP_STATUS status = c.sbc ? A2DP_BuildInfoSbc(static_cast<const tA2DP_SBC_CIE *>(c.record), out.data())
                                      : A2DP_BuildInfoAac(static_cast<const tA2DP_AAC_CIE *>(c.record), out.data());
    EXPECT_EQ(status, A2DP_SUCCESS);
    // Each side is printed up to its own length byte, 7 bytes for SBC and 9 for AAC. A wrong
    // length byte therefore shows up as texts that differ.
    EXPECT_EQ(hex(out.data(), out[0] + 1u), hex(c.bytes.data(), c.bytes[0] + 1u));
  }
}

TEST(A2dpCodecBuild, ParseOfABuiltRecordIsThatRecord) {
  // Besides the constants, two records at the edges: one bit per field with both bit pools at the
  // lower limit 2, and every bit set with both at the upper limit 250.
  tA2DP_SBC_CIE sbc_records[] = {a2dp_sbc_caps, a2dp_sbc_sink_caps, a2dp_sbc_default_config,
                                 {0x80, 0x08, 0x80, 0x08, 0x02, 2, 2, A2DP_BITS_PER_SAMPLE_16},
                                 {0xF0, 0x0F, 0xF0, 0x0C, 0x03, 250, 250, A2DP_BITS_PER_SAMPLE_16}};
  for (const tA2DP_SBC_CIE &r : sbc_records) {
    Elem e{};
    ASSERT_EQ(A2DP_BuildInfoSbc(&r, e.data()), A2DP_SUCCESS);
    tA2DP_SBC_CIE back;
    // Parsed as a capability, since records with several bits in a field would be refused as a
    // configuration.
    ASSERT_EQ(A2DP_ParseInfoSbc(&back, e.data(), true), A2DP_SUCCESS);
    EXPECT_TRUE(same_sbc(back, r)) << hex(e.data(), 7);
  }
  // The added records take the bit rate to both ends of its 23 bits, 0x7FFFFF and 0, and the
  // second one has its frequency in the upper byte alone.
  tA2DP_AAC_CIE aac_records[] = {a2dp_aac_caps, a2dp_aac_sink_caps, a2dp_aac_default_config,
                                 {0xF0, 0xF0FF, 0x0C, 0x80, 0x7FFFFF, A2DP_BITS_PER_SAMPLE_16},
                                 {0x10, 0x1000, 0x08, 0x00, 0, A2DP_BITS_PER_SAMPLE_16}};
  for (const tA2DP_AAC_CIE &r : aac_records) {
    Elem e{};
    ASSERT_EQ(A2DP_BuildInfoAac(&r, e.data()), A2DP_SUCCESS);
    tA2DP_AAC_CIE back;
    ASSERT_EQ(A2DP_ParseInfoAac(&back, e.data(), true), A2DP_SUCCESS);
    EXPECT_TRUE(same_aac(back, r)) << hex(e.data(), 9);
  }
}

TEST(A2dpCodecBuild, BuildOfAParsedElementIsTheElementWhenItsUnusedBitsAreZero) {
  // Every byte value in each codec byte position, one at a time, over a
  // valid base; unused bits (byte 1's low nibble, AAC byte 5's bits 1-0)
  // come back as zeros.
  for (int codec = 0; codec < 2; ++codec) {
    const Elem base = codec == 0 ? kSbcDefault : kAacDefault;
    const size_t last = codec == 0 ? 6 : 8;
    for (size_t pos = 1; pos <= last; ++pos) {
      // The codec type stays fixed, since the parser for this codec refuses other types. The
      // length byte is left out for the same reason, by starting at position 1.
      if (pos == 2) continue;
      for (int v = 0; v < 256; ++v) {
        Elem e = base;
        e[pos] = static_cast<uint8_t>(v);
        // Starts as zeros because the comparison below covers the whole array, including the bytes
        // behind an SBC element.
        Elem built{};
        bool ok;
        if (codec == 0) {
          tA2DP_SBC_CIE ie;
          ok = A2DP_ParseInfoSbc(&ie, e.data(), true) == A2DP_SUCCESS &&
               A2DP_BuildInfoSbc(&ie, built.data()) == A2DP_SUCCESS;
        } else {
          // A capability without object type, frequency or channels parses
          // but does not build.
          tA2DP_AAC_CIE ie;
          ok = A2DP_ParseInfoAac(&ie, e.data(), true) == A2DP_SUCCESS &&
               A2DP_BuildInfoAac(&ie, built.data()) == A2DP_SUCCESS;
        }
        // Values that do not survive both steps are passed over, for example an SBC minimum bit
        // pool of 54 above the base's maximum of 53, or a nonzero media type in the high nibble of
        // byte 1.
        if (!ok) continue;
        Elem want = e;
        // The builder writes zeros where the parser ignored bits: 0x0F in byte 1 comes back as
        // 0x00, and 0x07 in AAC byte 5 as 0x04.
        want[1] &= 0xF0;
        if (codec == 1) want[5] &= 0xFC;
        EXPECT_EQ(hex(built.data(), built.size()), hex(want.data(), want.size())) << "from " << hex(e.data(), last + 1);
      }
    }
  }
}

// ---- Matching against this sink ----

TEST(A2dpCodecMatch, ConfigurationsAndCapabilitiesAgainstTheSinkCapabilities) {
  struct Case {
    const char *name;
    Elem e;
    bool is_capability;
    tA2DP_STATUS status;
  };
  // Matching has its own SBC codes for a field that parses but shares nothing with the sink: 0xC4
  // frequency, 0xC6 channel mode, 0xC8 subbands, 0xCA allocation and 0xCC minimum bit pool. A
  // missing block length is 0xDD here as well. The bit pool rule is that the minimum must not
  // exceed the sink's 53; a maximum of 60 does no harm. For AAC, a frequency the sink lacks is
  // 0xC3, and a rate one above 320000 is 0xD4.
  const Case cases[] = {
      {"SBC default", kSbcDefault, false, 0x00},
      {"SBC 48 kHz stereo 4 subbands SNR", elem({6, 0, 0, 0x12, 0x89, 2, 35}), false, 0x00},
      {"SBC 32 kHz", elem({6, 0, 0, 0x41, 0x15, 2, 53}), false, 0xC4},
      {"SBC 16 kHz", elem({6, 0, 0, 0x81, 0x15, 2, 53}), false, 0xC4},
      {"SBC capability with no channel mode", elem({6, 0, 0, 0x20, 0x15, 2, 53}), true, 0xC6},
      {"SBC capability with no block length", elem({6, 0, 0, 0x21, 0x05, 2, 53}), true, 0xDD},
      {"SBC capability with no subbands", elem({6, 0, 0, 0x21, 0x11, 2, 53}), true, 0xC8},
      {"SBC capability with no allocation", elem({6, 0, 0, 0x21, 0x14, 2, 53}), true, 0xCA},
      {"SBC minimum bit pool 54", elem({6, 0, 0, 0x21, 0x15, 54, 60}), false, 0xCC},
      {"SBC minimum bit pool 53", elem({6, 0, 0, 0x21, 0x15, 53, 60}), false, 0x00},
      {"SBC parse error returned as it is", elem({6, 0, 0, 0x31, 0x15, 2, 53}), false, 0xC3},
      {"SBC sink capabilities as a capability", kSbcSinkCaps, true, 0x00},
      {"AAC default", kAacDefault, false, 0x00},
      {"AAC MPEG-4 AAC LC only", elem({8, 0, 2, 0x40, 0x01, 0x04, 0x04, 0xE2, 0x00}), false, 0xD6},
      {"AAC 32000 only", elem({8, 0, 2, 0x80, 0x02, 0x04, 0x04, 0xE2, 0x00}), false, 0xC3},
      {"AAC 320000 bit/s", elem({8, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00}), false, 0x00},
      {"AAC 320001 bit/s", elem({8, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x01}), false, 0xD4},
      {"AAC capability with no channel bit", elem({8, 0, 2, 0x80, 0x01, 0x00, 0x04, 0xE2, 0x00}), true, 0xC6},
      {"AAC sink capabilities as a capability", kAacSinkCaps, true, 0x00},
      {"AAC parse error returned as it is", kAacSinkCaps, false, 0xC3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Byte 2 is the codec type and picks the matcher. Rows whose parse fails still carry the right
    // type, so their error comes from the intended codec.
    const bool sbc = c.e[2] == A2DP_MEDIA_CT_SBC;
    EXPECT_EQ(sbc ? A2DP_CodecInfoMatchesCapabilitySbc(c.e.data(), c.is_capability)
                  : A2DP_CodecInfoMatchesCapabilityAac(c.e.data(), c.is_capability),
              c.status);
    // The two yes-or-no entry points are held to the same table: a capability goes through the
    // peer source check, a configuration through the sink check, and each must say yes exactly
    // when the matcher reports success.
    if (c.is_capability) {
      EXPECT_EQ(A2DP_IsPeerSourceCodecSupported(c.e.data()), c.status == A2DP_SUCCESS);
    } else {
      EXPECT_EQ(A2DP_IsSinkCodecSupported(c.e.data()), c.status == A2DP_SUCCESS);
    }
  }
}

// ---- The sink configuration from a source's capabilities ----

struct Src2SinkCase {
  const char *name;
  Elem caps;
  // Failures are reduced to two codes: 0x0A when SBC or AAC capabilities cannot be used, whatever
  // the detailed reason, and 0xC2 for an unsupported codec type.
  tA2DP_STATUS status;
  Elem config;  // what the output holds afterwards
};

// For SBC, 48 kHz wins over 44.1, and the maximum bit pool is the smaller of the source's value
// and 51 at 48 kHz or 53 at 44.1 kHz. So 64 becomes 51 or 53, 35 is kept, and a minimum of 52 at
// 48 kHz leaves no range. AAC prefers 44100 and caps the bit rate at 320000: 0x7FFFFF is lowered,
// 0x03E800 = 256000 is kept. On failure SBC leaves its default in the output, while AAC leaves it
// untouched.
const Src2SinkCase kSrc2SinkCases[] = {
    {"SBC 44.1 and 48 kHz, maximum 64: 48 kHz and 51", elem({6, 0, 0, 0x31, 0x15, 2, 64}), 0,
     elem({6, 0, 0, 0x11, 0x15, 2, 51})},
    {"SBC 44.1 kHz only, maximum 64: 53", elem({6, 0, 0, 0x21, 0x15, 2, 64}), 0, elem({6, 0, 0, 0x21, 0x15, 2, 53})},
    {"SBC 48 kHz, maximum 35 kept", elem({6, 0, 0, 0x11, 0x15, 2, 35}), 0, elem({6, 0, 0, 0x11, 0x15, 2, 35})},
    {"SBC 44.1 kHz, maximum 35 kept", elem({6, 0, 0, 0x21, 0x15, 2, 35}), 0, elem({6, 0, 0, 0x21, 0x15, 2, 35})},
    {"SBC source minimum kept", elem({6, 0, 0, 0x21, 0x15, 30, 40}), 0, elem({6, 0, 0, 0x21, 0x15, 30, 40})},
    {"SBC joint before stereo, dual, mono", elem({6, 0, 0, 0x2F, 0x15, 2, 53}), 0, elem({6, 0, 0, 0x21, 0x15, 2, 53})},
    {"SBC stereo before dual, mono", elem({6, 0, 0, 0x2E, 0x15, 2, 53}), 0, elem({6, 0, 0, 0x22, 0x15, 2, 53})},
    {"SBC dual before mono", elem({6, 0, 0, 0x2C, 0x15, 2, 53}), 0, elem({6, 0, 0, 0x24, 0x15, 2, 53})},
    {"SBC mono", elem({6, 0, 0, 0x28, 0x15, 2, 53}), 0, elem({6, 0, 0, 0x28, 0x15, 2, 53})},
    {"SBC 16 blocks first", elem({6, 0, 0, 0x21, 0xF5, 2, 53}), 0, elem({6, 0, 0, 0x21, 0x15, 2, 53})},
    {"SBC 12 blocks before 8, 4", elem({6, 0, 0, 0x21, 0xE5, 2, 53}), 0, elem({6, 0, 0, 0x21, 0x25, 2, 53})},
    {"SBC 8 blocks before 4", elem({6, 0, 0, 0x21, 0xC5, 2, 53}), 0, elem({6, 0, 0, 0x21, 0x45, 2, 53})},
    {"SBC 4 blocks", elem({6, 0, 0, 0x21, 0x85, 2, 53}), 0, elem({6, 0, 0, 0x21, 0x85, 2, 53})},
    {"SBC 8 subbands before 4", elem({6, 0, 0, 0x21, 0x1D, 2, 53}), 0, elem({6, 0, 0, 0x21, 0x15, 2, 53})},
    {"SBC 4 subbands", elem({6, 0, 0, 0x21, 0x19, 2, 53}), 0, elem({6, 0, 0, 0x21, 0x19, 2, 53})},
    {"SBC loudness before SNR", elem({6, 0, 0, 0x21, 0x17, 2, 53}), 0, elem({6, 0, 0, 0x21, 0x15, 2, 53})},
    {"SBC SNR", elem({6, 0, 0, 0x21, 0x16, 2, 53}), 0, elem({6, 0, 0, 0x21, 0x16, 2, 53})},
    {"SBC every option", elem({6, 0, 0, 0xFF, 0xFF, 2, 250}), 0, elem({6, 0, 0, 0x11, 0x15, 2, 51})},
    {"SBC unparsable: the default stays, 0x0A", elem({6, 0, 0, 0x21, 0x15, 1, 53}), 0x0A, kSbcDefault},
    {"SBC wrong length: the default stays, 0x0A", elem({5, 0, 0, 0x21, 0x15, 2, 53}), 0x0A, kSbcDefault},
    {"SBC 48 kHz, minimum 52 above the lowered 51: the default stays, 0x0A", elem({6, 0, 0, 0x11, 0x15, 52, 64}),
     0x0A, kSbcDefault},
    {"SBC 32 and 16 kHz only: the default stays, 0x0A", elem({6, 0, 0, 0xC1, 0x15, 2, 53}), 0x0A, kSbcDefault},
    {"SBC without a channel mode: the default stays, 0x0A", elem({6, 0, 0, 0x20, 0x15, 2, 53}), 0x0A, kSbcDefault},
    {"SBC without a block length: the default stays, 0x0A", elem({6, 0, 0, 0x21, 0x05, 2, 53}), 0x0A, kSbcDefault},
    {"SBC without subbands: the default stays, 0x0A", elem({6, 0, 0, 0x21, 0x11, 2, 53}), 0x0A, kSbcDefault},
    {"SBC without an allocation: the default stays, 0x0A", elem({6, 0, 0, 0x21, 0x14, 2, 53}), 0x0A, kSbcDefault},
    {"AAC 44100 and 48000: 44100", elem({8, 0, 2, 0x80, 0x01, 0x8C, 0x04, 0xE2, 0x00}), 0,
     elem({8, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00})},
    {"AAC 48000 only: 48000", elem({8, 0, 2, 0x80, 0x00, 0x84, 0x04, 0xE2, 0x00}), 0,
     elem({8, 0, 2, 0x80, 0x00, 0x84, 0x04, 0xE2, 0x00})},
    {"AAC one channel", elem({8, 0, 2, 0x80, 0x01, 0x08, 0x04, 0xE2, 0x00}), 0,
     elem({8, 0, 2, 0x80, 0x01, 0x08, 0x04, 0xE2, 0x00})},
    {"AAC variable bit rate taken", elem({8, 0, 2, 0x80, 0x01, 0x04, 0x84, 0xE2, 0x00}), 0,
     elem({8, 0, 2, 0x80, 0x01, 0x04, 0x84, 0xE2, 0x00})},
    {"AAC bit rate capped at 320000", elem({8, 0, 2, 0xC0, 0x01, 0x04, 0x7F, 0xFF, 0xFF}), 0,
     elem({8, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00})},
    {"AAC bit rate below 320000 kept", elem({8, 0, 2, 0x80, 0x01, 0x04, 0x03, 0xE8, 0x00}), 0,
     elem({8, 0, 2, 0x80, 0x01, 0x04, 0x03, 0xE8, 0x00})},
    {"AAC MPEG-4 LC only: 0x0A", elem({8, 0, 2, 0x40, 0x01, 0x04, 0x04, 0xE2, 0x00}), 0x0A, Elem{}},
    {"AAC without 44100 or 48000: 0x0A", elem({8, 0, 2, 0x80, 0x02, 0x04, 0x04, 0xE2, 0x00}), 0x0A, Elem{}},
    {"AAC unparsable: 0x0A", elem({7, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00}), 0x0A, Elem{}},
    {"another codec type: 0xC2", kType1, 0xC2, Elem{}},
};

TEST(A2dpCodecSrc2Sink, ChoosesTheSinkConfigurationInTheOrderOfPreference) {
  for (const Src2SinkCase &c : kSrc2SinkCases) {
    SCOPED_TRACE(c.name);
    // Zeroed for each row, so that an output the function does not write compares equal to an
    // empty Elem and no earlier result can stand in for it.
    Elem out{};
    EXPECT_EQ(A2DP_BuildSrc2SinkConfig(c.caps.data(), out.data()), c.status);
    EXPECT_EQ(hex(out.data(), out.size()), hex(c.config.data(), c.config.size()));
    if (c.status == A2DP_SUCCESS) {
      // Ties the choice to the matching rules: what is picked from the source's offer must pass
      // this sink's own check for configurations.
      EXPECT_TRUE(A2DP_IsSinkCodecSupported(out.data())) << "the choice is a configuration this sink takes";
    }
  }
}

// ---- The dispatcher ----

// Each entry with SBC, AAC and codec type 1, whose answer is the table's
// fallback, logged.
TEST(A2dpCodecDispatch, EveryEntryWithSbcAacAndAnUnsupportedCodecType) {
  // Installed before the first call, because the messages checked at the end of the test come from
  // calls spread over its whole length.
  qxtest::LogCapture log;
  // The unsupported element is the SBC default with just the codec type changed, so the different
  // answers can come only from that byte.
  const Elem sbc = kSbcDefault, aac = kAacDefault, other = kType1;

  EXPECT_EQ(A2DP_GetCodecType(sbc.data()), 0);
  EXPECT_EQ(A2DP_GetCodecType(aac.data()), 2);
  EXPECT_EQ(A2DP_GetCodecType(other.data()), 1);
  // The media type is the high nibble of byte 1, so 0x30 gives 3.
  EXPECT_EQ(A2DP_GetMediaType(elem({6, 0x30, 0}).data()), 3);
  EXPECT_EQ(A2DP_GetMediaType(sbc.data()), 0);

  // The four validity checks must agree. They accept capabilities as well as configurations, and
  // they parse the element: a bit pool of 1 or a media type other than audio is refused even
  // though the codec type is known.
  for (bool (*valid)(const uint8_t *) :
       {A2DP_IsSourceCodecValid, A2DP_IsSinkCodecValid, A2DP_IsPeerSourceCodecValid, A2DP_IsPeerSinkCodecValid}) {
    EXPECT_TRUE(valid(sbc.data()));
    EXPECT_TRUE(valid(kSbcSinkCaps.data())) << "a capability";
    EXPECT_TRUE(valid(aac.data()));
    EXPECT_TRUE(valid(kAacSinkCaps.data()));
    EXPECT_FALSE(valid(elem({6, 0, 0, 0x21, 0x15, 1, 53}).data()));
    EXPECT_FALSE(valid(elem({8, 0x10, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00}).data()));
    EXPECT_FALSE(valid(other.data()));
  }
  EXPECT_TRUE(A2DP_IsSinkCodecSupported(sbc.data()));
  EXPECT_TRUE(A2DP_IsSinkCodecSupported(aac.data()));
  EXPECT_FALSE(A2DP_IsSinkCodecSupported(other.data()));
  EXPECT_TRUE(A2DP_IsPeerSourceCodecSupported(kSbcSinkCaps.data()));
  EXPECT_TRUE(A2DP_IsPeerSourceCodecSupported(kAacSinkCaps.data()));
  EXPECT_FALSE(A2DP_IsPeerSourceCodecSupported(other.data()));

  Elem out{};
  A2DP_InitDefaultCodec(out.data());
  EXPECT_EQ(out, kSbcDefault);
  // Cleared between calls, so that each result is seen to be written by its own call and a refusal
  // to leave the buffer as it was.
  out = {};
  EXPECT_TRUE(A2DP_GetDefaultCodecInfo(0, out.data()));
  EXPECT_EQ(out, kSbcDefault);
  out = {};
  EXPECT_TRUE(A2DP_GetDefaultCodecInfo(2, out.data()));
  EXPECT_EQ(out, kAacDefault);
  out = {};
  EXPECT_FALSE(A2DP_GetDefaultCodecInfo(1, out.data()));
  EXPECT_EQ(out, Elem{});

  EXPECT_TRUE(A2DP_UsesRtpHeader(false, sbc.data()));
  EXPECT_TRUE(A2DP_UsesRtpHeader(true, aac.data()));
  // An unsupported codec type still counts as using the RTP header. The exception shown is codec
  // type 0xFF on the next line.
  EXPECT_TRUE(A2DP_UsesRtpHeader(false, other.data()));
  EXPECT_FALSE(A2DP_UsesRtpHeader(false, elem({6, 0, 0xFF}).data()));

  EXPECT_STREQ(A2DP_CodecName(sbc.data()), "SBC");
  EXPECT_STREQ(A2DP_CodecName(aac.data()), "AAC");
  EXPECT_STREQ(A2DP_CodecName(other.data()), "UNKNOWN CODEC");

  // Compares just the codec type, so a configuration equals a capability of the same codec. Both
  // elements must parse first, and for that reason an unsupported type does not even equal itself.
  EXPECT_TRUE(A2DP_CodecTypeEquals(sbc.data(), kSbcSinkCaps.data()));
  EXPECT_TRUE(A2DP_CodecTypeEquals(aac.data(), kAacSinkCaps.data()));
  EXPECT_FALSE(A2DP_CodecTypeEquals(sbc.data(), aac.data()));
  EXPECT_FALSE(A2DP_CodecTypeEquals(sbc.data(), elem({6, 0, 0, 0x21, 0x15, 1, 53}).data())) << "b does not parse";
  EXPECT_FALSE(A2DP_CodecTypeEquals(other.data(), other.data()));

  EXPECT_TRUE(A2DP_CodecEquals(sbc.data(), kSbcDefault.data()));
  EXPECT_FALSE(A2DP_CodecEquals(sbc.data(), elem({6, 0, 0, 0x21, 0x15, 2, 52}).data()));
  // The elements differ in raw bytes yet count as equal, because the low nibble of byte 1 carries
  // no meaning. A replacement by memcmp would fail here.
  EXPECT_TRUE(A2DP_CodecEquals(sbc.data(), elem({6, 0x0F, 0, 0x21, 0x15, 2, 53}).data())) << "unused bits";
  EXPECT_TRUE(A2DP_CodecEquals(aac.data(), kAacDefault.data()));
  EXPECT_FALSE(A2DP_CodecEquals(aac.data(), elem({8, 0, 2, 0x80, 0x01, 0x04, 0x84, 0xE2, 0x00}).data()))
      << "variable bit rate differs";
  EXPECT_FALSE(A2DP_CodecEquals(aac.data(), elem({8, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x01}).data()))
      << "bit rate differs";
  EXPECT_FALSE(A2DP_CodecEquals(sbc.data(), aac.data()));
  EXPECT_FALSE(A2DP_CodecEquals(other.data(), other.data()));

  EXPECT_EQ(A2DP_GetTrackSampleRate(other.data()), -1);
  EXPECT_EQ(A2DP_GetTrackChannelCount(other.data()), -1);
  EXPECT_EQ(A2DP_GetSinkTrackChannelType(other.data()), -1);

  const uint8_t data[4] = {0x01, 0x02, 0x03, 0x04};
  // The expected value is the four bytes in the machine's own order, 0x04030201 on a little-endian
  // one. The accessor therefore hands on the stored word without a byte swap, and a caller must
  // not expect one to have been done.
  uint32_t want;
  memcpy(&want, data, 4);
  uint32_t ts = 0;
  EXPECT_TRUE(A2DP_GetPacketTimestamp(sbc.data(), data, &ts));
  EXPECT_EQ(ts, want);
  ts = 0;
  EXPECT_TRUE(A2DP_GetPacketTimestamp(aac.data(), data, &ts));
  EXPECT_EQ(ts, want);
  ts = 0;
  EXPECT_FALSE(A2DP_GetPacketTimestamp(other.data(), data, &ts));
  // On refusal the timestamp is left as the caller set it, so the return value has to be checked
  // before the output is used.
  EXPECT_EQ(ts, 0u);

  // Compared by address: each codec has one interface object, and a configuration and a capability
  // lead to the same one. An element that does not parse, such as one with maximum bit pool 251 or
  // length 9, gives a null pointer, so callers have to test for it.
  EXPECT_EQ(A2DP_GetDecoderInterface(sbc.data()), &a2dp_decoder_interface_sbc);
  EXPECT_EQ(A2DP_GetDecoderInterface(kSbcSinkCaps.data()), &a2dp_decoder_interface_sbc);
  EXPECT_EQ(A2DP_GetDecoderInterface(aac.data()), &a2dp_decoder_interface_aac);
  EXPECT_EQ(A2DP_GetDecoderInterface(elem({6, 0, 0, 0x21, 0x15, 2, 251}).data()), nullptr);
  EXPECT_EQ(A2DP_GetDecoderInterface(elem({9, 0, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00}).data()), nullptr);
  EXPECT_EQ(A2DP_GetDecoderInterface(other.data()), nullptr);
  // The entries for a single codec refuse the other codec's element themselves and do not rely on
  // the dispatcher having checked the type.
  EXPECT_EQ(A2DP_GetDecoderInterfaceSbc(aac.data()), nullptr);
  EXPECT_EQ(A2DP_GetDecoderInterfaceAac(sbc.data()), nullptr);

  Elem adjust = sbc;
  EXPECT_TRUE(A2DP_AdjustCodec(adjust.data()));
  EXPECT_EQ(adjust, sbc);
  adjust = aac;
  EXPECT_TRUE(A2DP_AdjustCodec(adjust.data()));
  EXPECT_EQ(adjust, aac);
  adjust = other;
  EXPECT_FALSE(A2DP_AdjustCodec(adjust.data()));

  EXPECT_EQ(A2DP_SourceCodecIndex(sbc.data()), BTAV_A2DP_CODEC_INDEX_SOURCE_SBC);
  EXPECT_EQ(A2DP_SourceCodecIndex(aac.data()), BTAV_A2DP_CODEC_INDEX_SOURCE_AAC);
  // 7 is an index without a codec: A2DP_CodecIndexStr calls it unknown, and A2DP_InitCodecConfig
  // refuses it.
  EXPECT_EQ(A2DP_SourceCodecIndex(other.data()), 7);

  EXPECT_TRUE(A2DP_DumpCodecInfo(sbc.data()));
  EXPECT_TRUE(log.contains("\tsamp_freq: (44100)"));
  EXPECT_TRUE(log.contains("\tch_mode: (Joint)"));
  EXPECT_TRUE(A2DP_DumpCodecInfo(aac.data()));
  EXPECT_TRUE(log.contains("\tobjectType: (MPEG-2 AAC LC)"));
  EXPECT_TRUE(log.contains("\tbitRate: 320000"));
  EXPECT_FALSE(A2DP_DumpCodecInfo(other.data()));
  EXPECT_FALSE(A2DP_DumpCodecInfo(elem({6, 0, 0, 0x21, 0x15, 1, 53}).data()));

  EXPECT_TRUE(log.contains("A2DP_CodecName: unsupported codec type 0x1"));
  EXPECT_TRUE(log.contains("A2DP_GetTrackSampleRate: unsupported codec type 0x1"));
  EXPECT_TRUE(log.contains("A2DP_SourceCodecIndex: unsupported codec type 0x1"));
}

TEST(A2dpCodecDispatch, CodecHeaderGoesInFrontOfTheDataForSbcOnly) {
  // Aligned for BT_HDR because the bytes are used through that type. The 16 bytes behind the
  // header are the data area that offset counts from.
  alignas(BT_HDR) uint8_t mem[sizeof(BT_HDR) + 16] = {};
  BT_HDR *p_buf = reinterpret_cast<BT_HDR *>(mem);
  uint8_t *data = mem + sizeof(BT_HDR);
  p_buf->offset = 3;
  p_buf->len = 4;
  // With offset 3 the header byte lands at data[2]: the offset drops to 2 and the length grows
  // from 4 to 5. The frame count has only the low four bits of that byte, so 0x1B is stored as
  // 0x0B.
  EXPECT_TRUE(A2DP_BuildCodecHeader(kSbcDefault.data(), p_buf, 0x1B));
  EXPECT_EQ(p_buf->offset, 2);
  EXPECT_EQ(p_buf->len, 5);
  EXPECT_EQ(data[2], 0x0B);

  // AAC has no header of this kind, so the call succeeds and changes neither offset nor length.
  EXPECT_TRUE(A2DP_BuildCodecHeader(kAacDefault.data(), p_buf, 5));
  EXPECT_EQ(p_buf->offset, 2);
  EXPECT_EQ(p_buf->len, 5);

  EXPECT_FALSE(A2DP_BuildCodecHeader(kType1.data(), p_buf, 5));
  EXPECT_EQ(p_buf->offset, 2);

  // No room in front of the data: nothing is written before it.
  p_buf->offset = 0;
  // This byte lies directly in front of the data area, where a header written at offset 0 would
  // land.
  const uint8_t before = mem[sizeof(BT_HDR) - 1];
  EXPECT_FALSE(A2DP_BuildCodecHeader(kSbcDefault.data(), p_buf, 5));
  EXPECT_EQ(p_buf->offset, 0);
  EXPECT_EQ(p_buf->len, 5);
  EXPECT_EQ(mem[sizeof(BT_HDR) - 1], before);
}

// ---- Accessors ----

TEST(A2dpCodecAccessors, TrackRateChannelsAndChannelTypeOfTheDefaultsAndSinkConfigurations) {
  struct Case {
    const char *name;
    Elem e;
    // The channel type is 1 for one channel and 3 for two, whichever two-channel mode is used. -1
    // means there is no single answer, either because the element is a capability with several
    // choices or because it does not parse.
    int rate, channels, type;
  };
  // The accessors read what the element says and do not ask whether this sink supports it, so 32
  // kHz SBC or 96000 AAC gets its rate even though matching refuses it.
  const Case cases[] = {
      {"SBC default", kSbcDefault, 44100, 2, 3},
      {"SBC chosen at 48 kHz", elem({6, 0, 0, 0x11, 0x15, 2, 51}), 48000, 2, 3},
      {"SBC 32 kHz stereo", elem({6, 0, 0, 0x42, 0x15, 2, 51}), 32000, 2, 3},
      {"SBC 16 kHz dual", elem({6, 0, 0, 0x84, 0x15, 2, 51}), 16000, 2, 3},
      {"SBC mono", elem({6, 0, 0, 0x28, 0x15, 2, 53}), 44100, 1, 1},
      {"SBC sink capabilities: no single value", kSbcSinkCaps, -1, -1, -1},
      {"SBC not parsable", elem({6, 0, 0, 0x21, 0x15, 1, 53}), -1, -1, -1},
      {"AAC default", kAacDefault, 44100, 2, 3},
      {"AAC chosen at 48000", elem({8, 0, 2, 0x80, 0x00, 0x84, 0x04, 0xE2, 0x00}), 48000, 2, 3},
      {"AAC one channel (0x08)", elem({8, 0, 2, 0x80, 0x01, 0x08, 0x04, 0xE2, 0x00}), 44100, 1, 1},
      {"AAC 8000", elem({8, 0, 2, 0x80, 0x80, 0x04, 0x04, 0xE2, 0x00}), 8000, 2, 3},
      {"AAC 11025", elem({8, 0, 2, 0x80, 0x40, 0x04, 0x04, 0xE2, 0x00}), 11025, 2, 3},
      {"AAC 22050", elem({8, 0, 2, 0x80, 0x08, 0x04, 0x04, 0xE2, 0x00}), 22050, 2, 3},
      {"AAC 64000", elem({8, 0, 2, 0x80, 0x00, 0x44, 0x04, 0xE2, 0x00}), 64000, 2, 3},
      {"AAC 88200", elem({8, 0, 2, 0x80, 0x00, 0x24, 0x04, 0xE2, 0x00}), 88200, 2, 3},
      {"AAC 96000", elem({8, 0, 2, 0x80, 0x00, 0x14, 0x04, 0xE2, 0x00}), 96000, 2, 3},
      {"AAC sink capabilities: no single value", kAacSinkCaps, -1, -1, -1},
      {"AAC not parsable", elem({8, 0x10, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00}), -1, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(A2DP_GetTrackSampleRate(c.e.data()), c.rate);
    EXPECT_EQ(A2DP_GetTrackChannelCount(c.e.data()), c.channels);
    EXPECT_EQ(A2DP_GetSinkTrackChannelType(c.e.data()), c.type);
  }
}

TEST(A2dpCodecAccessors, SbcCodesOfEachFieldValue) {
  struct Case {
    Elem e;
    // The codes are small numbers and not the element's bits. Frequencies run from 0 for 16 kHz to
    // 3 for 48 kHz, channel modes from 0 for mono to 3 for joint stereo, and allocation is 0 for
    // loudness and 1 for SNR. Subbands and blocks are returned as counts. For example, 0x22 0x26
    // reads as 44.1 kHz and stereo (2 and 2), 12 blocks, 8 subbands and SNR.
    int subbands, blocks, alloc, mode, freq, min, max;
  };
  const Case cases[] = {
      {elem({6, 0, 0, 0x11, 0x15, 2, 51}), 8, 16, 0, 3, 3, 2, 51},
      {elem({6, 0, 0, 0x22, 0x26, 5, 40}), 8, 12, 1, 2, 2, 5, 40},
      {elem({6, 0, 0, 0x44, 0x49, 9, 9}), 4, 8, 0, 1, 1, 9, 9},
      {elem({6, 0, 0, 0x88, 0x8A, 2, 250}), 4, 4, 1, 0, 0, 2, 250},
      // A capability: no single value for the fields, its bit pools.
      {kSbcSinkCaps, -1, -1, -1, -1, -1, 2, 53},
      // Not parsable.
      {elem({6, 0, 0, 0x11, 0x15, 2, 251}), -1, -1, -1, -1, -1, -1, -1},
      {kAacDefault, -1, -1, -1, -1, -1, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(hex(c.e.data(), 7));
    EXPECT_EQ(A2DP_GetNumberOfSubbandsSbc(c.e.data()), c.subbands);
    EXPECT_EQ(A2DP_GetNumberOfBlocksSbc(c.e.data()), c.blocks);
    EXPECT_EQ(A2DP_GetAllocationMethodCodeSbc(c.e.data()), c.alloc);
    EXPECT_EQ(A2DP_GetChannelModeCodeSbc(c.e.data()), c.mode);
    EXPECT_EQ(A2DP_GetSamplingFrequencyCodeSbc(c.e.data()), c.freq);
    // The bit pools are plain numbers, not choices, so a capability still yields them while its
    // other fields give -1. They become -1 only when the element does not parse.
    EXPECT_EQ(A2DP_GetMinBitpoolSbc(c.e.data()), c.min);
    EXPECT_EQ(A2DP_GetMaxBitpoolSbc(c.e.data()), c.max);
  }
}

TEST(A2dpCodecAccessors, AacCodesAndTheMaximumBitRateForAnMtu) {
  struct Case {
    Elem e;
    // Object type, channels and the variable bit rate flag come back as the element's own bits,
    // 0x80 and 0x04 for the default. The maximum rate assumes one frame of 1024 samples per
    // packet, so it is rate x MTU x 8 / 1024: 308355 bit/s for 44100 Hz and 895 bytes, rounded
    // down. Two object types and elements without a single rate give -1.
    int object_type, channels, vbr, bit_rate, max_rate_at_895;
  };
  const Case cases[] = {
      {kAacDefault, 0x80, 0x04, 0, 320000, 44100 * 895 * 8 / 1024},
      {elem({8, 0, 2, 0x40, 0x00, 0x88, 0x81, 0x00, 0x00}), 0x40, 0x08, 0x80, 65536, 48000 * 895 * 8 / 1024},
      {elem({8, 0, 2, 0x20, 0x01, 0x04, 0x00, 0x00, 0x00}), 0x20, 0x04, 0, 0, -1},  // LTP
      {elem({8, 0, 2, 0x10, 0x01, 0x04, 0x00, 0x00, 0x01}), 0x10, 0x04, 0, 1, -1},  // scalable
      {kAacSinkCaps, 0x80, -1, 0x80, 320000, -1},  // two channel modes and two rates
      {elem({8, 0, 2, 0xC0, 0x01, 0x0C, 0x00, 0x00, 0x00}), -1, -1, 0, 0, -1},
      {kSbcDefault, -1, -1, -1, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(hex(c.e.data(), 9));
    EXPECT_EQ(A2DP_GetObjectTypeCodeAac(c.e.data()), c.object_type);
    EXPECT_EQ(A2DP_GetChannelModeCodeAac(c.e.data()), c.channels);
    EXPECT_EQ(A2DP_GetVariableBitRateSupportAac(c.e.data()), c.vbr);
    // The bit rate is a number like the SBC bit pools, so it is still returned when object type or
    // channels have no single value. 0 is a valid answer here and differs from the -1 of an
    // element of another codec.
    EXPECT_EQ(A2DP_GetBitRateAac(c.e.data()), c.bit_rate);
    EXPECT_EQ(A2DP_ComputeMaxBitRateAac(c.e.data(), 895), c.max_rate_at_895);
  }
  // The largest MTU at 96 kHz passes 32 bits on the way.
  EXPECT_EQ(A2DP_ComputeMaxBitRateAac(elem({8, 0, 2, 0x40, 0x00, 0x14, 0, 0, 0}).data(), 65535), 49151250);
}

TEST(A2dpCodecAccessors, NamesAndIndexesOfTheCodecs) {
  EXPECT_STREQ(A2DP_CodecIndexStr(BTAV_A2DP_CODEC_INDEX_SOURCE_SBC), "SBC");
  EXPECT_STREQ(A2DP_CodecIndexStr(BTAV_A2DP_CODEC_INDEX_SOURCE_AAC), "AAC");
  EXPECT_STREQ(A2DP_CodecIndexStr(BTAV_A2DP_CODEC_INDEX_SINK_SBC), "SBC SINK");
  EXPECT_STREQ(A2DP_CodecIndexStr(BTAV_A2DP_CODEC_INDEX_SINK_AAC), "AAC SINK");
  // 2, 3 and 4 lie between the source and the sink indexes and have no codec, 7 and 8 come after
  // the last one, and 255 shows that a value far outside the range is handled too.
  for (int i : {2, 3, 4, 7, 8, 255})
    EXPECT_STREQ(A2DP_CodecIndexStr(static_cast<btav_a2dp_codec_index_t>(i)), "UNKNOWN CODEC INDEX") << i;
}

TEST(A2dpCodecAccessors, InitCodecConfigBuildsTheSinkCapabilitiesOfIndexes5And6Only) {
  struct Case {
    int index;
    bool ok;
    Elem want;
  };
  const Case cases[] = {
      {5, true, kSbcSinkCaps}, {6, true, kAacSinkCaps}, {0, false, Elem{}}, {1, false, Elem{}}, {7, false, Elem{}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    Elem info{};
    // The fillers show what is written. The count is set to 0 and the first protection byte is
    // cleared even when the index is refused, while the second byte keeps its 0xEE.
    uint8_t num_protect = 0xEE;
    uint8_t protect[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(A2DP_InitCodecConfig(static_cast<btav_a2dp_codec_index_t>(c.index), info.data(), &num_protect, protect),
              c.ok);
    EXPECT_EQ(hex(info.data(), info.size()), hex(c.want.data(), c.want.size()));
    EXPECT_EQ(num_protect, 0);
    EXPECT_EQ(protect[0], 0);
    EXPECT_EQ(protect[1], 0xEE);
  }
  Elem info{};
  // Called directly, the codec's own initialiser gives the source capabilities, 0x29 0xF5, and not
  // the sink's 0x3F 0xFF that index 5 gives above. The two entry points are not interchangeable.
  EXPECT_TRUE(A2DP_InitCodecConfigSbc(info.data()));
  EXPECT_EQ(hex(info.data(), 7), "06 00 00 29 f5 02 35 ");
  EXPECT_TRUE(A2DP_InitCodecConfigAac(info.data()));
  EXPECT_EQ(info, kAacDefault);
}

TEST(A2dpCodecAccessors, AdjustLowersAnSbcMaximumBitPoolAbove53) {
  qxtest::LogCapture log;
  // Only the last byte may change: the maximum goes from 60 to 53 and is written back into the
  // caller's element, while the minimum and the choice bits stay.
  Elem e = elem({6, 0, 0, 0x21, 0x15, 2, 60});
  EXPECT_TRUE(A2DP_AdjustCodec(e.data()));
  EXPECT_EQ(e, elem({6, 0, 0, 0x21, 0x15, 2, 53}));
  EXPECT_TRUE(log.contains("A2DP_AdjustCodecSbc: Updated the SBC codec max bitpool from 60 to 53"));

  e = elem({6, 0, 0, 0x21, 0x15, 2, 53});
  EXPECT_TRUE(A2DP_AdjustCodec(e.data()));
  EXPECT_EQ(e, elem({6, 0, 0, 0x21, 0x15, 2, 53}));
  // A minimum above 53 leaves no bit pool: refused, unchanged.
  e = elem({6, 0, 0, 0x21, 0x15, 54, 60});
  EXPECT_FALSE(A2DP_AdjustCodec(e.data()));
  EXPECT_EQ(e, elem({6, 0, 0, 0x21, 0x15, 54, 60}));
  // 251 is outside the valid bit pool range, so the element already fails to parse. It is refused
  // and not lowered to 53 as 60 is.
  e = elem({6, 0, 0, 0x21, 0x15, 2, 251});
  EXPECT_FALSE(A2DP_AdjustCodec(e.data()));
  // An AAC element has no bit pool to lower, but it must still parse, and media type 1 makes it
  // fail.
  e = elem({8, 0x10, 2, 0x80, 0x01, 0x04, 0x04, 0xE2, 0x00});
  EXPECT_FALSE(A2DP_AdjustCodec(e.data()));
}

TEST(A2dpCodecAccessors, BitsSetCountsNoneOneOrMore) {
  EXPECT_EQ(A2D_BitsSet(0), A2D_SET_ZERO_BIT);
  // The 1 has to be 64 bits wide before the shift, because shifting an int by 32 or more is
  // undefined.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(A2D_BitsSet(uint64_t{1} << i), A2D_SET_ONE_BIT) << i;
  EXPECT_EQ(A2D_BitsSet(0x03), A2D_SET_MULTL_BIT);
  // 0x8001 is also the AAC frequency field for 44100 and 48000 together, the kind of value that
  // must count as several choices.
  EXPECT_EQ(A2D_BitsSet(0x8001), A2D_SET_MULTL_BIT);
  // The two bits sit at opposite ends of the 64, so a count that looked at just one half would
  // find a single bit.
  EXPECT_EQ(A2D_BitsSet(0x8000000000000001ull), A2D_SET_MULTL_BIT);
}

}  // namespace
