// The AAC decoder over AudioMuxElements fdk-aac encoded from a test signal
// (LATM with the configuration in band, as A2DP carries AAC): each element
// decodes to one frame equal to fdk-aac's own decoding. Through the glue's
// library table the library's failures are shown, and every payload, good
// or corrupt, ends within a bounded number of library calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "a2dp_aac_decoder.h"
#include "a2dp_aac_decoder_lib.h"
#include "a2dp_streams.h"
#include "log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Marks an AddressSanitizer build, the one kind in which the leak-check header is included, so
// TearDown compiles its leak check only where the function is declared.
#define QXTEST_LEAK_CHECK 1
#endif

namespace {

using qxtest::AacConfig;
using qxtest::AacLatmStream;
using qxtest::Bytes;
using qxtest::Tone;

// Holds one entry per callback call, so its size is the number of frames handed on. record_pcm
// copies the bytes, because the pointer is not assumed to stay valid after the callback returns.
std::vector<Bytes> g_blocks;
void record_pcm(uint8_t *buf, uint32_t len) { g_blocks.emplace_back(buf, buf + len); }

// fdk-aac behind a table that counts each call and can fail the open or
// take no bytes on the first fills.
struct LibWatch {
  // Each wrapper raises its counter before it does anything else, so a refused open and a fill
  // that takes nothing are counted as well.
  int opens = 0, fills = 0, decodes = 0, infos = 0, closes = 0;
  bool fail_open = false;
  int fills_taking_nothing = 0;
  const CStreamInfo *info = nullptr;  // in place of the decoder's
  // The sum lets a test compare a snapshot with a later value and so prove that no call, or a
  // bounded number of calls, happened in between.
  int calls() const { return opens + fills + decodes + infos + closes; }
};
// Global because the library table holds plain function pointers, which carry no context. SetUp
// replaces it with a fresh value so that counts and switches do not leak from one test into the
// next.
LibWatch g_lib;

HANDLE_AACDECODER watch_open(TRANSPORT_TYPE t, UINT layers) {
  ++g_lib.opens;
  return g_lib.fail_open ? nullptr : a2dp_aac_decoder_fdk.open(t, layers);
}
AAC_DECODER_ERROR watch_fill(HANDLE_AACDECODER h, UCHAR *buf[], const UINT size[], UINT *valid) {
  ++g_lib.fills;
  if (g_lib.fills_taking_nothing > 0) {
    // The allowance is used up one fill at a time, so what is left of it also tells how many fills
    // the decoder tried.
    --g_lib.fills_taking_nothing;
    return AAC_DEC_OK;  // *valid unchanged: none taken
  }
  return a2dp_aac_decoder_fdk.fill(h, buf, size, valid);
}
AAC_DECODER_ERROR watch_decode(HANDLE_AACDECODER h, INT_PCM *pcm, const INT size, const UINT flags) {
  ++g_lib.decodes;
  return a2dp_aac_decoder_fdk.decode_frame(h, pcm, size, flags);
}
CStreamInfo *watch_info(HANDLE_AACDECODER h) {
  ++g_lib.infos;
  if (g_lib.info != nullptr) return const_cast<CStreamInfo *>(g_lib.info);
  return a2dp_aac_decoder_fdk.get_stream_info(h);
}
void watch_close(HANDLE_AACDECODER h) {
  ++g_lib.closes;
  a2dp_aac_decoder_fdk.close(h);
}
const tA2DP_AAC_DECODER_LIB kWatchedLib = {watch_open, watch_fill, watch_decode, watch_info, watch_close};

// Sends one payload through the public decoder interface and returns its answer. The packet is a
// local, so its header is valid just for the duration of the call.
bool decode(const Bytes &payload) {
  qxtest::MediaPacket p(payload);
  return a2dp_decoder_interface_aac.decode_packet(p.hdr());
}

const Tone kTone{440, 1000, 0.5};

class AacDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lib = LibWatch{};
    g_blocks.clear();
    // The table must be in place before a test calls init. An open that bypassed the watch would
    // be missing from the count that TearDown compares with the closes.
    a2dp_aac_decoder_set_lib(&kWatchedLib);
  }
  void TearDown() override {
    // Closes whatever the test left open, while the watched table is still installed so that the
    // close is counted. After a test that cleaned up itself this adds no close.
    a2dp_decoder_interface_aac.cleanup();
    // With fail_open set, every open counts as refused, so one open expects 1 - 1 = 0 closes.
    // Otherwise opens and closes must be equal, as with the four of each in the configuration
    // loop. A test must therefore not set fail_open after an open that succeeded.
    EXPECT_EQ(g_lib.opens - (g_lib.fail_open ? g_lib.opens : 0), g_lib.closes) << "a decoder left open";
    a2dp_aac_decoder_set_lib(nullptr);
#ifdef QXTEST_LEAK_CHECK
    // Runs after cleanup so that a decoder still in use is not taken for a leak. The recoverable
    // check returns nonzero on a leak and lets the process go on, so the failure is pinned to this
    // test.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked";
#endif
  }
};

TEST_F(AacDecoderTest, EachElementIsOneFrameEqualToFdkAacsOwnDecoding) {
  const AacConfig configs[] = {{44100, 2, 256000}, {48000, 2, 256000}, {44100, 1, 128000}, {48000, 1, 128000}};
  for (const AacConfig &config : configs) {
    SCOPED_TRACE(std::to_string(config.rate) + " Hz, " + std::to_string(config.channels) + " channels");
    ASSERT_TRUE(a2dp_decoder_interface_aac.init(record_pcm));
    g_blocks.clear();
    AacLatmStream stream(config);
    ASSERT_TRUE(stream.encode(12, kTone));
    const std::vector<Bytes> want = stream.reference_pcm();
    // The loop below pairs output and reference by index, which is meaningful only when both hold
    // one frame per element.
    ASSERT_EQ(want.size(), stream.elements().size()) << "the reference decodes one frame per element";
    for (const Bytes &element : stream.elements()) EXPECT_TRUE(decode(element));
    ASSERT_EQ(g_blocks.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // A frame is 1024 samples per channel at 2 bytes each: 4096 bytes for two channels, 2048 for
      // one.
      EXPECT_EQ(g_blocks[i].size(), 1024u * static_cast<size_t>(config.channels) * 2) << "frame " << i;
      EXPECT_TRUE(g_blocks[i] == want[i]) << "frame " << i;
    }
    a2dp_decoder_interface_aac.cleanup();
  }
}

TEST_F(AacDecoderTest, TwoElementsInOnePayloadAreTwoFrames) {
  ASSERT_TRUE(a2dp_decoder_interface_aac.init(record_pcm));
  AacLatmStream stream({44100, 2, 256000});
  ASSERT_TRUE(stream.encode(4, kTone));
  const std::vector<Bytes> want = stream.reference_pcm();
  ASSERT_EQ(want.size(), 4u);
  Bytes two = stream.elements()[0];
  two.insert(two.end(), stream.elements()[1].begin(), stream.elements()[1].end());
  EXPECT_TRUE(decode(two));
  ASSERT_EQ(g_blocks.size(), 2u);
  EXPECT_EQ(g_blocks[0].size(), 4096u);
  EXPECT_TRUE(g_blocks[0] == want[0]);
  EXPECT_TRUE(g_blocks[1] == want[1]);
}

TEST_F(AacDecoderTest, AnEmptyPayloadIsDecodedToNothing) {
  ASSERT_TRUE(a2dp_decoder_interface_aac.init(record_pcm));
  EXPECT_TRUE(decode({}));
  EXPECT_TRUE(g_blocks.empty());
  // No fill is made for an empty payload, so the success comes without feeding the library.
  EXPECT_EQ(g_lib.fills, 0);
}

TEST_F(AacDecoderTest, AFailedOpenRefusesInitAndEveryDecodeWithoutCallingTheLibrary) {
  qxtest::LogCapture log;
  AacLatmStream stream({44100, 2, 256000});
  ASSERT_TRUE(stream.encode(1, kTone));
  g_lib.fail_open = true;
  EXPECT_FALSE(a2dp_decoder_interface_aac.init(record_pcm));
  EXPECT_TRUE(log.contains("a2dp_aac_decoder_init: aacDecoder_Open failed"));
  // Taken after init, because the refused open itself counts as one call. From here on the total
  // must stand still.
  const int after_init = g_lib.calls();
  EXPECT_FALSE(decode(stream.elements()[0]));
  // The same empty payload succeeds on an open decoder, so this refusal shows that the missing
  // decoder decides, not the length.
  EXPECT_FALSE(decode({}));
  EXPECT_EQ(g_lib.calls(), after_init);
  EXPECT_TRUE(g_blocks.empty());
  // Never initialised at all: the same.
  a2dp_decoder_interface_aac.cleanup();
  EXPECT_FALSE(decode(stream.elements()[0]));
  EXPECT_EQ(g_lib.calls(), after_init);
  EXPECT_TRUE(log.contains("a2dp_aac_decoder_decode_packet: decoder not initialised"));
}

TEST_F(AacDecoderTest, InitTwiceClosesTheFirstDecoder) {
  ASSERT_TRUE(a2dp_decoder_interface_aac.init(record_pcm));
  ASSERT_TRUE(a2dp_decoder_interface_aac.init(record_pcm));
  EXPECT_EQ(g_lib.opens, 2);
  EXPECT_EQ(g_lib.closes, 1);
  AacLatmStream stream({48000, 2, 256000});
  ASSERT_TRUE(stream.encode(2, kTone));
  EXPECT_TRUE(decode(stream.elements()[0]));
  EXPECT_EQ(g_blocks.size(), 1u);
  a2dp_decoder_interface_aac.cleanup();
  EXPECT_EQ(g_lib.closes, 2);
  a2dp_decoder_interface_aac.cleanup();
  EXPECT_EQ(g_lib.closes, 2) << "a closed decoder is not closed again";
}

TEST_F(AacDecoderTest, AFillThatTakesNoByteEndsThePacketAfterOnePass) {
  qxtest::LogCapture log;
  ASSERT_TRUE(a2dp_decoder_interface_aac.init(record_pcm));
  AacLatmStream stream({44100, 2, 256000});
  ASSERT_TRUE(stream.encode(3, kTone));

  // The fill takes nothing and nothing is buffered: the same bytes again
  // would change nothing, so the rest of the payload is dropped.
  g_lib.fills_taking_nothing = 3;
  EXPECT_FALSE(decode(stream.elements()[0]));
  EXPECT_EQ(g_lib.fills, 1);
  EXPECT_EQ(g_lib.decodes, 1);
  EXPECT_TRUE(g_blocks.empty());
  // Not one byte was taken, so the reported remainder is the size of the whole element.
  const std::string size = std::to_string(stream.elements()[0].size());
  EXPECT_TRUE(log.contains("a2dp_aac_decoder_decode_packet: no progress, " + size + " bytes of the packet dropped"))
      << log.dump();

  // Decoding goes on with the next packet.
  g_lib.fills_taking_nothing = 0;
  EXPECT_TRUE(decode(stream.elements()[1]));
  ASSERT_EQ(g_blocks.size(), 1u);
  EXPECT_EQ(g_blocks[0].size(), 4096u);
}

TEST_F(AacDecoderTest, StreamInformationWithoutARateOrLargerThanTheBufferHandsNothingOn) {
  qxtest::LogCapture log;
  ASSERT_TRUE(a2dp_decoder_interface_aac.init(record_pcm));
  AacLatmStream stream({44100, 2, 256000});
  ASSERT_TRUE(stream.encode(3, kTone));
  CStreamInfo info{};
  info.sampleRate = 0;
  info.frameSize = 1024;
  info.numChannels = 2;
  // The watch hands out this object by pointer, so the later changes to info take effect without
  // setting it again.
  g_lib.info = &info;
  EXPECT_TRUE(decode(stream.elements()[0])) << "every byte was fed";
  EXPECT_TRUE(log.contains("a2dp_aac_decode_buffered: Invalid stream info"));
  EXPECT_TRUE(g_blocks.empty());
  // 16384 samples in each of 2 channels would be 65536 bytes.
  info.sampleRate = 44100;
  info.frameSize = 16384;
  EXPECT_TRUE(decode(stream.elements()[1]));
  EXPECT_TRUE(g_blocks.empty());
  // 8192 in each of 2 are the whole buffer.
  info.frameSize = 8192;
  EXPECT_TRUE(decode(stream.elements()[2]));
  ASSERT_EQ(g_blocks.size(), 1u);
  // 8192 samples x 2 channels x 2 bytes = 32768 bytes, exactly the limit, which shows that the
  // size check refuses only what is larger.
  EXPECT_EQ(g_blocks[0].size(), static_cast<size_t>(A2DP_AAC_DECODER_PCM_BYTES));
}

// A small generator of its own, so that the cases are the same everywhere.
Bytes noise(size_t n, uint32_t seed) {
  Bytes out(n);
  for (uint8_t &b : out) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on each platform. Seed
    // 1 becomes 1103527590, and its bits 16 to 23 give 0xC6 as the first byte.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

Bytes cat(const Bytes &a, const Bytes &b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(AacDecoderTest, CorruptPayloadsEndWithinABoundedNumberOfLibraryCalls) {
  AacLatmStream stream({44100, 2, 256000});
  ASSERT_TRUE(stream.encode(3, kTone));
  // The middle element is the one to be damaged: element 0 configures the decoder before each
  // case, and element 2 follows the damage.
  const Bytes &good = stream.elements()[1];
  struct Case {
    std::string name;
    Bytes payload;
  };
  const Case cases[] = {
      {"first half of an element", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
      {"an element without its last byte", Bytes(good.begin(), good.end() - 1)},
      {"an element's second half", Bytes(good.begin() + static_cast<long>(good.size() / 2), good.end())},
      {"one byte", Bytes{0x47}},
      {"random bytes", noise(700, 1)},
      {"more random bytes", noise(4000, 2)},
      {"zeros", Bytes(1500, 0x00)},
      {"a valid element followed by garbage", cat(good, noise(300, 3))},
      {"a run of 0xFF after a valid element", cat(good, Bytes(2000, 0xFF))},
      {"0xFF only", Bytes(3000, 0xFF)},
      {"an element with its bits flipped", [&] {
         Bytes b = good;
         // Inverts bytes 0, 7, 14 and so on, which spreads the damage over the element and keeps
         // its length.
         for (size_t i = 0; i < b.size(); i += 7) b[i] ^= 0xFF;
         return b;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a2dp_decoder_interface_aac.init(record_pcm));
    // A good element first, so that the decoder is configured.
    ASSERT_TRUE(decode(stream.elements()[0]));
    g_blocks.clear();
    // Taken after init and the first good element, so the bound covers the calls for the corrupt
    // payload alone.
    const int before = g_lib.calls();
    decode(c.payload);  // either answer; it must end
    const int calls = g_lib.calls() - before;
    // The bound grows with the payload: 20 calls for the single byte, 2816 for the 700 random
    // ones. Slow progress passes, but a loop that stops consuming bytes does not.
    EXPECT_LE(calls, static_cast<int>(4 * c.payload.size() + 16));
    for (const Bytes &b : g_blocks) EXPECT_LE(b.size(), static_cast<size_t>(A2DP_AAC_DECODER_PCM_BYTES));
    // And the decoder takes the next good element.
    g_blocks.clear();
    decode(stream.elements()[2]);
    a2dp_decoder_interface_aac.cleanup();
  }
}

}  // namespace
