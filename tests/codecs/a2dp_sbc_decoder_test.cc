// The SBC decoder over media payloads of frames libsbc encoded from a test
// signal: each payload decodes to one block of PCM equal to libsbc's own
// decoding of the same frames, and the payloads it must refuse hand
// nothing on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "a2dp_sbc_decoder.h"
#include "a2dp_streams.h"
#include "log_capture.h"

namespace {

using qxtest::Bytes;
using qxtest::SbcConfig;
using qxtest::SbcStream;
using qxtest::Tone;

// The callback handed to init takes no context argument, so what it receives has to land in a
// global. Each entry is one callback call, which makes size() a count of calls as well as a list
// of blocks. It outlives a single test, so every test starts by clearing it.
std::vector<Bytes> g_blocks;
// The bytes are copied out during the call, so a recorded block stays as it was whatever later
// happens to the decoder's buffer.
void record_pcm(uint8_t *buf, uint32_t len) { g_blocks.emplace_back(buf, buf + len); }

// Returns only the decoder's verdict. The PCM arrives separately, through record_pcm into
// g_blocks, before this returns. The packet is a local and is gone afterwards.
bool decode(const Bytes &payload) {
  qxtest::MediaPacket p(payload);
  return a2dp_decoder_interface_sbc.decode_packet(p.hdr());
}

// Requires first + count <= blocks.size(), since nothing here checks it. It serves both for
// libsbc's reference, with one entry per frame, and for g_blocks, with one entry per payload.
Bytes joined(const std::vector<Bytes> &blocks, size_t first, size_t count) {
  Bytes out;
  for (size_t i = first; i < first + count; ++i) out.insert(out.end(), blocks[i].begin(), blocks[i].end());
  return out;
}

class SbcDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_blocks.clear();
    ASSERT_TRUE(a2dp_decoder_interface_sbc.init(record_pcm));
  }
  void TearDown() override { a2dp_decoder_interface_sbc.cleanup(); }
};

const Tone kTone{440, 1000, 0.5};
// One frame is 16 blocks of 8 subbands, so 128 samples per channel, or 512 bytes of 16-bit stereo
// PCM.
const SbcConfig kJoint44{SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 53};

struct ConfigCase {
  const char *name;
  SbcConfig config;
};

// Between them the rows use each of the four sampling rates, channel modes and block counts, and
// both subband counts and allocation methods, with bit pools from 16 to 250. A new row needs a bit
// pool its mode allows: 128 is the ceiling for mono with 8 subbands, at 16 per subband.
const ConfigCase kConfigs[] = {
    {"44.1 kHz joint stereo, 8 subbands, 16 blocks, loudness", kJoint44},
    {"48 kHz stereo, 8 subbands, 16 blocks, SNR", {SBC_FREQ_48000, SBC_MODE_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_SNR, 51}},
    {"32 kHz dual channel, 8 subbands, 12 blocks, loudness",
     {SBC_FREQ_32000, SBC_MODE_DUAL_CHANNEL, SBC_SB_8, SBC_BLK_12, SBC_AM_LOUDNESS, 32}},
    {"16 kHz mono, 4 subbands, 8 blocks, SNR", {SBC_FREQ_16000, SBC_MODE_MONO, SBC_SB_4, SBC_BLK_8, SBC_AM_SNR, 20}},
    {"44.1 kHz mono, 8 subbands, 4 blocks, loudness",
     {SBC_FREQ_44100, SBC_MODE_MONO, SBC_SB_8, SBC_BLK_4, SBC_AM_LOUDNESS, 30}},
    {"48 kHz joint stereo, 4 subbands, 4 blocks, SNR",
     {SBC_FREQ_48000, SBC_MODE_JOINT_STEREO, SBC_SB_4, SBC_BLK_4, SBC_AM_SNR, 25}},
    {"16 kHz stereo, 4 subbands, 12 blocks, loudness",
     {SBC_FREQ_16000, SBC_MODE_STEREO, SBC_SB_4, SBC_BLK_12, SBC_AM_LOUDNESS, 40}},
    {"32 kHz joint stereo, 8 subbands, 8 blocks, SNR",
     {SBC_FREQ_32000, SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_8, SBC_AM_SNR, 35}},
    {"44.1 kHz dual channel, 4 subbands, 16 blocks, SNR",
     {SBC_FREQ_44100, SBC_MODE_DUAL_CHANNEL, SBC_SB_4, SBC_BLK_16, SBC_AM_SNR, 16}},
    {"48 kHz mono, 8 subbands, 16 blocks, loudness, high bit pool",
     {SBC_FREQ_48000, SBC_MODE_MONO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 128}},
    {"44.1 kHz stereo, 8 subbands, 16 blocks, loudness, bit pool 250",
     {SBC_FREQ_44100, SBC_MODE_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 250}},
};

TEST_F(SbcDecoderTest, EachPayloadIsOneBlockEqualToLibsbcsOwnDecoding) {
  for (const ConfigCase &c : kConfigs) {
    // 15 is the most a payload can announce, as the frame count in the SBC payload header is four
    // bits wide.
    for (size_t per_packet : {1u, 8u, 15u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(per_packet) + " frames per payload");
      // A fresh decoder for a fresh stream, as the reference has.
      a2dp_decoder_interface_sbc.cleanup();
      // SBC synthesis carries filter state from one frame to the next, so a decoder still holding
      // the previous stream would produce different first samples from the reference.
      ASSERT_TRUE(a2dp_decoder_interface_sbc.init(record_pcm));
      g_blocks.clear();
      SbcStream stream(c.config);
      const size_t packets = 3;
      ASSERT_TRUE(stream.encode(packets * per_packet, kTone));
      const std::vector<Bytes> want = stream.reference_pcm();
      // Payloads take consecutive frames in order: with 8 per packet, k = 1 carries frames 8 to 15
      // of 24.
      for (size_t k = 0; k < packets; ++k) EXPECT_TRUE(decode(stream.payload(k * per_packet, per_packet)));
      // Fatal, because the loop below indexes g_blocks up to packets - 1.
      ASSERT_EQ(g_blocks.size(), packets);
      for (size_t k = 0; k < packets; ++k) {
        EXPECT_EQ(g_blocks[k].size(), per_packet * c.config.frame_pcm_bytes());
        EXPECT_TRUE(g_blocks[k] == joined(want, k * per_packet, per_packet)) << "payload " << k;
      }
    }
  }
}

TEST_F(SbcDecoderTest, FifteenStereoFramesOf128SamplesFillTheBufferExactly) {
  SbcStream stream(kJoint44);
  ASSERT_TRUE(stream.encode(15, kTone));
  // Ties the buffer constant to the largest stereo payload: 15 frames of 512 bytes are 7680 bytes,
  // leaving no room to spare.
  ASSERT_EQ(kJoint44.frame_pcm_bytes() * 15, static_cast<size_t>(A2DP_SBC_DECODER_PCM_BYTES));
  EXPECT_TRUE(decode(stream.payload(0, 15)));
  ASSERT_EQ(g_blocks.size(), 1u);
  EXPECT_EQ(g_blocks[0].size(), 7680u);
  EXPECT_TRUE(g_blocks[0] == joined(stream.reference_pcm(), 0, 15));
}

TEST_F(SbcDecoderTest, PayloadsItRefusesHandNothingOn) {
  qxtest::LogCapture log;
  SbcStream stream(kJoint44);
  ASSERT_TRUE(stream.encode(15, kTone));

  // No frame announced: an empty block, decoded.
  EXPECT_TRUE(decode(stream.payload(0, 0)));
  ASSERT_EQ(g_blocks.size(), 1u);
  EXPECT_TRUE(g_blocks[0].empty());
  g_blocks.clear();
  // The third argument sets the announced count apart from the frames really present: three frames
  // follow a header that says 0.
  EXPECT_TRUE(decode(stream.payload(0, 3, 0)));
  ASSERT_EQ(g_blocks.size(), 1u) << "frames after a header announcing none are not decoded";
  EXPECT_TRUE(g_blocks[0].empty());
  g_blocks.clear();

  // Empty.
  EXPECT_FALSE(decode({}));
  EXPECT_TRUE(log.contains("a2dp_sbc_decoder_decode_packet: Empty packet"));
  EXPECT_TRUE(g_blocks.empty());

  // 5 frames, the third corrupt (its header's check byte).
  Bytes corrupt = stream.payload(0, 5);
  // Skips the one-byte payload header and the first two frames, to reach the first byte of the
  // third.
  const size_t third = 1 + stream.frames()[0].size() + stream.frames()[1].size();
  // The check byte is the fourth of an SBC frame header, and XOR with a non-zero value is certain
  // to change it. The two intact frames before it must not be handed on either.
  corrupt[third + 3] ^= 0x5A;
  EXPECT_FALSE(decode(corrupt));
  EXPECT_TRUE(log.contains("a2dp_sbc_decoder_decode_packet: Decoding failure: "));
  // The same with its sync word gone.
  corrupt = stream.payload(0, 5);
  corrupt[third] = 0x00;
  EXPECT_FALSE(decode(corrupt));

  // 15 announced, 14 there; and a last frame cut by one byte.
  EXPECT_FALSE(decode(stream.payload(0, 14, 15)));
  Bytes cut = stream.payload(0, 2);
  // The payload header still announces 2 frames.
  cut.pop_back();
  EXPECT_FALSE(decode(cut));
  // g_blocks was last cleared before the empty payload, so this covers every refusal since then.
  EXPECT_TRUE(g_blocks.empty());

  // Decoding goes on with the next payload.
  EXPECT_TRUE(decode(stream.payload(5, 2)));
  ASSERT_EQ(g_blocks.size(), 1u);
  // Only the size is compared: the refused payloads came before this one, so the filter state need
  // not match that of a reference decoded straight through from frame 0.
  EXPECT_EQ(g_blocks[0].size(), 2 * kJoint44.frame_pcm_bytes());
}

TEST_F(SbcDecoderTest, AStereoToneComesBackWithEachChannelsFrequencyAndLevel) {
  // 440 Hz left, 1000 Hz right at half scale: a swapped channel or byte
  // order does not come back as this.
  const Tone tone{440, 1000, 0.5};
  for (const SbcConfig &config : {kJoint44, SbcConfig{SBC_FREQ_48000, SBC_MODE_STEREO, SBC_SB_8, SBC_BLK_16,
                                                      SBC_AM_SNR, 51}}) {
    SCOPED_TRACE(config.rate());
    a2dp_decoder_interface_sbc.cleanup();
    ASSERT_TRUE(a2dp_decoder_interface_sbc.init(record_pcm));
    g_blocks.clear();
    SbcStream stream(config);
    // 320 frames of 128 samples give 40960 per channel, a little under a second at either rate.
    // Each of the 40 payloads becomes a block of 1024 samples per channel.
    ASSERT_TRUE(stream.encode(8 * 40, tone));
    for (size_t k = 0; k < 40; ++k) ASSERT_TRUE(decode(stream.payload(8 * k, 8)));
    // Past the filters' first samples.
    const Bytes pcm = joined(g_blocks, 2, g_blocks.size() - 2);
    const qxtest::ToneReading left = qxtest::read_tone(pcm, 2, 0, config.rate());
    const qxtest::ToneReading right = qxtest::read_tone(pcm, 2, 1, config.rate());
    // The RMS level of a sine of amplitude 0.5, about 0.354; the 5% tolerance accepts roughly
    // 0.336 to 0.371.
    const double level = 0.5 / std::sqrt(2.0);
    EXPECT_NEAR(left.hz, 440, 440 * 0.01);
    EXPECT_NEAR(right.hz, 1000, 1000 * 0.01);
    EXPECT_NEAR(left.level, level, level * 0.05);
    EXPECT_NEAR(right.level, level, level * 0.05);
  }
}

// A plain TEST, not the fixture, so no SetUp has initialised the decoder and the test makes its
// own init and cleanup calls.
TEST(SbcDecoderLife, WithoutInitNothingIsDecodedAndTheLibraryIsNotCalled) {
  qxtest::LogCapture log;
  g_blocks.clear();
  SbcStream stream(kJoint44);
  ASSERT_TRUE(stream.encode(2, kTone));
  a2dp_decoder_interface_sbc.cleanup();
  EXPECT_FALSE(decode(stream.payload(0, 2)));
  EXPECT_TRUE(log.contains("a2dp_sbc_decoder_decode_packet: decoder not initialised"));
  EXPECT_TRUE(g_blocks.empty());

  // Init twice is one decoder; cleanup twice is harmless.
  ASSERT_TRUE(a2dp_decoder_interface_sbc.init(record_pcm));
  ASSERT_TRUE(a2dp_decoder_interface_sbc.init(record_pcm));
  EXPECT_TRUE(decode(stream.payload(0, 2)));
  // One payload gives one block, even after two inits.
  EXPECT_EQ(g_blocks.size(), 1u);
  a2dp_decoder_interface_sbc.cleanup();
  a2dp_decoder_interface_sbc.cleanup();
  EXPECT_FALSE(decode(stream.payload(0, 2)));
  // Still the one block from before the cleanup, so the refused payload added nothing.
  EXPECT_EQ(g_blocks.size(), 1u);

  // Without a callback a payload is still decoded.
  ASSERT_TRUE(a2dp_decoder_interface_sbc.init(nullptr));
  EXPECT_TRUE(decode(stream.payload(0, 2)));
  // There is no TearDown here to do this.
  a2dp_decoder_interface_sbc.cleanup();
}

}  // namespace
