// ctest: WRAP=btif_av_set_decoded_data,bta_av_co_init,bta_av_co_get_decoder_interface,bta_av_ci_src_data_ready
// ctest: TIMEOUT=180
// The media task: real SBC and AAC streams queued on the stack task and
// decoded on GKI task 2 into the A2DP HAL's PCM hand-over, the bounded
// queue and the state machine's hooks on the BTIF task, the decoders' life,
// the task's commands, start and stop, and the source role's commands with
// the bit-pool search.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "a2dp_sbc.h"
#include "a2dp_aac_decoder.h"
#include "a2dp_sbc_decoder.h"
#include "media_task_world.h"
#include "process_holdings.h"

namespace {

using namespace qxtest;
using std::chrono::milliseconds;

// Fixture for the tests here. A typical test installs the recording decoder, queues packets on the
// stack task, then waits on the recorder for what the media task decoded. Checks that something
// did not happen rest on settle().
class MediaTaskTest : public MediaTaskWorld {
 protected:
  // Queues `count` packets (sequence numbers from `first_seq`) and returns
  // the queue length after each.
  static std::vector<uint8_t> enqueue_n(size_t count, uint16_t first_seq, const Bytes &payload = {0x01, 0xAA}) {
    // The cast keeps the arithmetic in 16 bits, so a run of sequence numbers that passes 0xFFFF
    // wraps to 0.
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) out.push_back(enqueue(payload, static_cast<uint16_t>(first_seq + i)));
    return out;
  }
  // Long enough for the media task's 20-ms poll to have drained anything
  // it was going to.
  void settle() {
    // The barrier first lets commands already sent to the media task run. The 60 ms after it then
    // cover about three of its 20-ms polls, counted from a state in which those commands have
    // taken effect.
    media_barrier();
    std::this_thread::sleep_for(milliseconds(60));
  }
  // The lookup has to be set before configure(), because the configuration is what makes the media
  // task look a decoder up. As the configuration also resets the decoder, this helper clears
  // receive flush, and the tests use it for that after a halt.
  void recording_decoder() {
    g_lookup = Lookup::kRecording;
    configure(kSbc44Joint);
  }
};

// ---- The decoded path ----------------------------------------------------------

struct StreamCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char *name;
  bool aac;
};

class MediaTaskStreamTest : public MediaTaskTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(MediaTaskStreamTest, TenSecondsAtTheirPaceDecodeByteIdenticalWithoutAGap) {
  const StreamCase &c = GetParam();
  const Tone tone{440, 1000, 0.5};
  std::vector<Bytes> payloads;
  std::vector<Bytes> reference;
  int rate = 0;
  milliseconds::rep pace_us = 0;
  if (!c.aac) {
    SbcStream sbc(SbcConfig{SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 53});
    // A packet carries 8 frames of 8 subbands x 16 blocks = 128 samples, so 1024 samples. 441000 /
    // 1024 gives 430, and the one added makes 431 packets, just over ten seconds.
    const size_t packets = 10 * 44100 / 1024 + 1;
    ASSERT_TRUE(sbc.encode(packets * 8, tone));
    for (size_t i = 0; i < packets; ++i) payloads.push_back(sbc.payload(i * 8, 8));
    reference = sbc.reference_pcm();
    rate = 44100;
    // Integer division gives 23219 us per SBC packet; the AAC branch gets 21333 us. Dropping the
    // fraction sends the packets very slightly early rather than late.
    pace_us = 1024 * 1000000LL / 44100;
  } else {
    AacLatmStream aac(AacConfig{48000, 2, 256000});
    // Here one packet is one AAC frame of 1024 samples: 480000 / 1024 gives 468, plus one is 469.
    const size_t packets = 10 * 48000 / 1024 + 1;
    ASSERT_TRUE(aac.encode(packets, tone));
    payloads = aac.elements();
    reference = aac.reference_pcm();
    rate = 48000;
    pace_us = 1024 * 1000000LL / 48000;
  }
  Bytes want;
  // The reference is joined into one run of bytes so that the comparison does not depend on how
  // the PCM was cut into pieces when it was handed over.
  for (const Bytes &b : reference) want.insert(want.end(), b.begin(), b.end());

  // Packets are decoded only while the peer counts as a source; those of a sink peer are dropped.
  // This therefore comes before the first packet.
  on_btif([] { btif_a2dp_set_peer_sep(AVDT_TSEP_SRC); });
  configure(c.aac ? kAac48Stereo : kSbc44Joint);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Each deadline is worked out from the common start, not from the previous packet, so delays
    // in enqueue() or in the scheduler do not add up over the ten seconds.
    std::this_thread::sleep_until(start + std::chrono::microseconds(pace_us * static_cast<long long>(i)));
    enqueue(payloads[i], static_cast<uint16_t>(i + 1));
    // At i == 3 four packets are queued, one short of the five that start decoding, so any PCM at
    // this point came too early.
    if (i == 3) {
      EXPECT_EQ(g_media_out.pcm_bytes(), 0u) << "decoding before five packets of pre-roll";
    }
  }
  ASSERT_TRUE(g_media_out.wait_pcm_bytes(want.size())) << g_media_out.pcm_bytes() << " of " << want.size();
  const Bytes got = g_media_out.joined();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the PCM differs from the library's own decoding";
  {
    // The counter is read directly, so its mutex must be held while the media task may still be
    // writing to the same record.
    std::lock_guard<std::mutex> lock(g_media_out.mu);
    EXPECT_EQ(g_media_out.calls_off_task, 0u) << "PCM handed on off the media task";
  }
  // Past the codec's start-up, each channel carries its tone.
  const Bytes tail(got.begin() + static_cast<long>(got.size() / 4), got.end());
  // The first quarter, about 2.5 s, is cut off. The arguments after the PCM are the channel count
  // and the channel to read: channel 0 must carry the 440 Hz tone and channel 1 the 1000 Hz one,
  // which also shows that left and right are not swapped.
  const ToneReading left = read_tone(tail, 2, 0, rate);
  const ToneReading right = read_tone(tail, 2, 1, rate);
  EXPECT_NEAR(left.hz, 440, 5);
  EXPECT_NEAR(right.hz, 1000, 10);
  // The level is compared as an RMS value: a sine with a peak of 0.5 has 0.5 / sqrt(2), about
  // 0.354.
  EXPECT_NEAR(left.level, 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(right.level, 0.5 / std::sqrt(2.0), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaTaskStreamTest,
                         ::testing::Values(StreamCase{"Sbc44JointStereoBitPool53", false},
                                           StreamCase{"Aac48Stereo", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The queue and the hooks ----------------------------------------------------

TEST_F(MediaTaskTest, AFiftyFifthPacketDropsTheOldest) {
  // The decoder is held before anything is queued, so that the first packet it receives blocks the
  // media task and the queue can be filled without being drained.
  recording_decoder();
  g_recorder.hold();
  EXPECT_EQ(enqueue_n(5, 1), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // The task now sits inside packet 1; 2..5 wait.
  ASSERT_TRUE(g_recorder.wait_holding());
  // Packets 6 to 60 join the four waiting. The 50th of them, number 55, brings the queue to 4 + 50
  // = 54. The last five, 56 to 60, each push out the oldest, which are 2, 3, 4, 5 and 6.
  std::vector<uint8_t> lengths = enqueue_n(55, 6);
  EXPECT_EQ(lengths[49], 54) << "packet 55 makes 54 queued";
  EXPECT_EQ(lengths.back(), 54) << "the queue never passes 54";
  EXPECT_TRUE(log_.contains("a2dp sink GKI queue full, drop packet"));
  g_recorder.release();
  // 55 is the packet that was held inside the decoder plus the 54 left in the queue.
  ASSERT_TRUE(g_recorder.wait_seen(55));
  std::vector<uint16_t> seqs;
  for (const SeenPacket &p : g_recorder.packets()) seqs.push_back(p.seq);
  std::vector<uint16_t> want = {1};
  // Numbers 7 to 60 are 54 packets. Number 1 stays at the front because it had already left the
  // queue when the dropping began.
  for (uint16_t s = 7; s <= 60; ++s) want.push_back(s);
  EXPECT_EQ(seqs, want) << "the newest 54 stay, behind the packet being decoded";
}

// The recorder notes sequence number, frame count and payload length, in that order. The first
// payload byte is the header: 0xF3 gives 3 frames because its upper four bits are ignored, and
// 0x0F gives the largest count, 15. The length includes the header byte.
TEST_F(MediaTaskTest, APacketKeepsItsSequenceNumberLengthAndFrameCount) {
  recording_decoder();
  enqueue({0x08, 1, 2, 3}, 700);
  enqueue({0xF3}, 701);
  enqueue({0x0F, 9}, 0xFFFF);
  // These two only bring the total to five, the number at which decoding starts.
  enqueue_n(2, 1);
  ASSERT_TRUE(g_recorder.wait_seen(5));
  const std::vector<SeenPacket> seen = g_recorder.packets();
  EXPECT_EQ(seen[0], (SeenPacket{700, 8, 4}));
  EXPECT_EQ(seen[1], (SeenPacket{701, 3, 1})) << "the frame count is the header's low 4 bits";
  EXPECT_EQ(seen[2], (SeenPacket{0xFFFF, 15, 2}));
}

// A state machine hook that must end decoding, with the name used in failure traces. The hooks
// taking an event get null, which they must treat as a halt without a failure.
struct HaltCase {
  const char *name;
  std::function<void()> hook;
};
// The hooks that end decoding.
std::vector<HaltCase> halt_cases() {
  return {
      {"stop", [] { btif_a2dp_on_stopped(nullptr); }},
      {"suspend", [] { btif_a2dp_on_suspended(nullptr); }},
      {"idle", [] { btif_a2dp_on_idle(); }},
  };
}

// Each case decodes ten packets in two rounds of five with the hook between them. Four packets
// must start nothing in either round; in the second this shows that the hook really ended
// decoding, since a task still decoding would take them at once.
TEST_F(MediaTaskTest, DecodingStartsAtTheFifthPacketAndAgainAfterEachHalt) {
  const std::vector<HaltCase> cases = halt_cases();
  recording_decoder();
  uint16_t seq = 1;
  for (const HaltCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is not reset between cases, so the counts are relative: 0, 10 and 20 at the
    // start of the three cases.
    const size_t before = g_recorder.seen_count();
    enqueue_n(4, seq);
    seq = static_cast<uint16_t>(seq + 4);
    settle();
    EXPECT_EQ(g_recorder.seen_count(), before) << "four packets start nothing";
    enqueue_n(1, seq++);
    ASSERT_TRUE(g_recorder.wait_seen(before + 5));
    on_btif(c.hook);
    // Receive flush: nothing is queued until the next configuration.
    EXPECT_EQ(enqueue({0x01, 0xAA}, seq++), 0);
    settle();
    EXPECT_EQ(g_recorder.seen_count(), before + 5);
    // The returned length of 1 after this also shows that the halt left no old packets in the
    // queue.
    recording_decoder();
    EXPECT_EQ(enqueue({0x01, 0xAA}, seq++), 1) << "the decoder reset clears receive flush";
    enqueue_n(3, seq);
    seq = static_cast<uint16_t>(seq + 3);
    settle();
    EXPECT_EQ(g_recorder.seen_count(), before + 5) << "decoding stopped: four packets start nothing";
    enqueue_n(1, seq++);
    ASSERT_TRUE(g_recorder.wait_seen(before + 10));
    // Leave the next case a stopped stream again.
    on_btif([] { btif_a2dp_on_stopped(nullptr); });
    // The stop just before turned receive flush on, so without this configuration the first
    // packets of the next case would be refused.
    recording_decoder();
  }
}

// Holds the media task inside a decoder reset, so that what the other
// tasks send waits in its mailbox in order.
void hold_media_task_in_reset() {
  // The hold must be in place before the reset is sent, or the media task could pass through the
  // decoder's init before the test catches it.
  g_recorder.hold_init();
  const CodecInfo info = sbc_info(kSbc44Joint);
  bool sent = false;
  // The request is sent directly and returns while the reset is still being held. The check for
  // success is made outside the lambda, on the test's own thread. A failed ASSERT here leaves only
  // this helper, not the calling test.
  run_on(BTIF_TASK, [&] { sent = btif_reset_decoder(info.data()); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(g_recorder.wait_in_init());
}

// Covers the case where start and halt wait in the mailbox together. The order is reset, start
// request, halt; once released, the task must handle all three and end up not decoding. If the
// halt were lost or overtaken by the start, the next four packets would be decoded at once.
TEST_F(MediaTaskTest, AHaltWhileAStartRequestIsQueuedEndsDecoding) {
  const std::vector<HaltCase> cases = halt_cases();
  recording_decoder();
  uint16_t seq = 1;
  for (const HaltCase &c : cases) {
    SCOPED_TRACE(c.name);
    hold_media_task_in_reset();
    // The fifth packet's start request waits behind the reset, then the halt.
    enqueue_n(5, seq);
    seq = static_cast<uint16_t>(seq + 5);
    on_btif(c.hook);
    g_recorder.release();
    // The barrier makes sure the start request and the halt have both been handled before the new
    // configuration lifts receive flush.
    media_barrier();
    recording_decoder();
    // The count is taken only now, so the result does not depend on whether any of the five held
    // packets reached the decoder between the start and the halt.
    const size_t before = g_recorder.seen_count();
    enqueue_n(4, seq);
    seq = static_cast<uint16_t>(seq + 4);
    settle();
    EXPECT_EQ(g_recorder.seen_count(), before) << "decoding outlived the halt";
    enqueue_n(1, seq++);
    ASSERT_TRUE(g_recorder.wait_seen(before + 5));
    on_btif([] { btif_a2dp_on_stopped(nullptr); });
    recording_decoder();
  }
}

TEST_F(MediaTaskTest, PacketsOfAPeerThatIsASinkAreDropped) {
  recording_decoder();
  on_btif([] { btif_a2dp_set_peer_sep(AVDT_TSEP_SNK); });
  // Six packets are enough to start decoding, so it is the peer's role and not a missing start
  // that keeps them from the decoder. The log line shows that each was taken from the queue and
  // dropped.
  enqueue_n(6, 1);
  ASSERT_TRUE(wait_count("State Changed happened in this tick", 6));
  EXPECT_EQ(g_recorder.seen_count(), 0u);
  on_btif([] { btif_a2dp_set_peer_sep(AVDT_TSEP_SRC); });
  // Decoding has been running since the fifth packet, so this single packet is decoded with no new
  // pre-roll.
  enqueue_n(1, 7);
  ASSERT_TRUE(g_recorder.wait_seen(1)) << "a change takes effect at the next packet";
}

// Decoding starts even when no decoder was found; the packets are then taken out and dropped one
// by one, with a log line for each. Finding a decoder later does not stop decoding, so packet 8 is
// decoded alone and is the first the recorder sees.
TEST_F(MediaTaskTest, WithoutADecoderEveryPacketIsDroppedUntilAResetFindsOne) {
  g_lookup = Lookup::kNone;
  configure(kSbc44Joint);
  EXPECT_TRUE(log_.contains("btif_media_task_aa_handle_decoder_reset: Cannot stream audio: no source decoder interface"));
  enqueue_n(7, 1);
  ASSERT_TRUE(wait_count("btif_media_task_handle_inc_media: Cannot stream audio: no source decoder interface", 7));
  recording_decoder();
  enqueue_n(1, 8);
  ASSERT_TRUE(g_recorder.wait_seen(1));
  EXPECT_EQ(g_recorder.packets()[0].seq, 8);
}

// The result depends on the event in this order: no event gives true, a failure gives the
// acknowledge flag, suspending gives false even when acknowledging. After a good start begun here
// the result is again the flag. A start begun by the phone gives false and is the one case that
// sets up the codec.
TEST_F(MediaTaskTest, AStartGivesTheResultsOfItsEvent) {
  struct Case {
    const char *name;
    bool has_event;
    tBTA_AV_STATUS status;
    bool suspending;
    bool initiator;
    bool ack;
    bool result;
    bool setup_codec;
  };
  const std::vector<Case> cases = {
      {"no event", false, 0, false, true, false, true, false},
      {"failed, acknowledging", true, 1, false, true, true, true, false},
      {"failed, not acknowledging", true, 1, false, true, false, false, false},
      {"suspending", true, 0, true, true, true, false, false},
      {"started here, acknowledging", true, 0, false, true, true, true, false},
      {"started here, not acknowledging", true, 0, false, true, false, false, false},
      {"started by the phone", true, 0, false, false, true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    tBTA_AV_START start{};
    start.status = c.status;
    start.suspending = c.suspending;
    start.initiator = c.initiator;
    // Preset to the opposite of what is expected, so a call that never assigned the result would
    // fail the check.
    bool result = !c.result;
    on_btif([&] { result = btif_a2dp_on_started(c.has_event ? &start : nullptr, c.ack); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log_.contains("## A2DP SETUP CODEC ##"), c.setup_codec);
    EXPECT_TRUE(log_.contains("## ON A2DP STARTED ##"));
  }
}

// Puts the state that idle must undo into place first: decoding runs, the recording decoder is
// stored and the call-out record names a codec. It then checks that each is gone, and finally uses
// real SBC packets to show which decoder was left behind.
TEST_F(MediaTaskTest, IdleResetsTheCallOutsStoresTheDefaultSbcDecoderAndStopsDecoding) {
  recording_decoder();
  enqueue_n(5, 1);
  ASSERT_TRUE(g_recorder.wait_seen(5));
  // A value other than the reset value, so that finding 0xFF later proves the reset ran. It is
  // written on the stack task, where the reset also runs.
  run_on(BTU_TASK, [] { bta_av_co_cb.peer_cfg_type = A2DP_MEDIA_CT_AAC; });
  // The lookup made by the idle hook must find the real SBC decoder. Clearing the record next
  // leaves that lookup as the only one counted.
  g_lookup = Lookup::kReal;
  g_media_out.clear();
  on_btif([] { btif_a2dp_on_idle(); });
  run_on(BTU_TASK, [] {});  // the reset handed to the stack task has run
  uint8_t cfg_type = 0;
  run_on(BTU_TASK, [&] { cfg_type = bta_av_co_cb.peer_cfg_type; });
  EXPECT_EQ(cfg_type, 0xFF) << "the call-out records are reset";
  CodecInfo sink_default{};
  ASSERT_TRUE(A2DP_InitCodecConfigSbcSink(sink_default.data()));
  {
    std::lock_guard<std::mutex> lock(g_media_out.mu);
    EXPECT_EQ(g_media_out.idle_resets, 1u);
    EXPECT_EQ(g_media_out.idle_resets_off_btif, 0u);
    // Exactly one lookup, made with the default SBC sink configuration and not with the one
    // configured earlier.
    ASSERT_EQ(g_media_out.looked_up.size(), 1u);
    EXPECT_EQ(g_media_out.looked_up[0], Bytes(sink_default.begin(), sink_default.end()));
  }
  EXPECT_TRUE(log_.contains("Stopped BT track"));
  // The stored decoder is SBC's and decoding has stopped: with receive
  // flush lifted, four real SBC packets wait, the fifth decodes all.
  SbcStream sbc(SbcConfig{SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 53});
  ASSERT_TRUE(sbc.encode(40, Tone{440, 1000, 0.5}));
  // Only a configuration initialises a decoder; the media task does not
  // run SBC's here.
  ASSERT_TRUE(a2dp_decoder_interface_sbc.init(btif_a2dp_sink_on_decode_complete));
  // Lifts flush without a configuration. Using configure() here would look up a decoder anew and
  // hide which one the idle hook had stored.
  on_btif([] { btif_a2dp_set_rx_flush(false); });
  for (size_t i = 0; i < 4; ++i) enqueue(sbc.payload(i * 8, 8), static_cast<uint16_t>(100 + i));
  settle();
  EXPECT_EQ(g_media_out.pcm_bytes(), 0u);
  enqueue(sbc.payload(32, 8), 104);
  // Five packets of 8 frames: the PCM of all 40 encoded frames, including the four packets that
  // waited.
  ASSERT_TRUE(g_media_out.wait_pcm_bytes(5 * 8 * sbc.config().frame_pcm_bytes()));
  EXPECT_EQ(g_recorder.seen_count(), 5u) << "the recording decoder is no longer used";
}

// Outputs start at -5 so that untouched ones can be told from failures, which are written as -1. A
// null output gives 12 and leaves the other alone. The rate is handled first: with two rate bits
// (0x31) the result is 195 and the channel count stays -5; with two channel bits (0x23) the rate
// 44100 is already stored when 197 is returned.
TEST_F(MediaTaskTest, TrackInfosFailures) {
  struct Case {
    const char *name;
    Bytes element;
    bool rate_out, channels_out;
    int result, rate, channels;
    const char *line;
  };
  const std::vector<Case> cases = {
      {"SBC 44.1 kHz joint stereo", kSbc44Joint, true, true, 0, 44100, 2, nullptr},
      {"AAC 48 kHz stereo", kAac48Stereo, true, true, 0, 48000, 2, nullptr},
      {"no rate output", kSbc44Joint, false, true, 12, -5, -5, "btif_a2dp_get_track_infos: Invalid paramters"},
      {"no channel output", kSbc44Joint, true, false, 12, -5, -5, "btif_a2dp_get_track_infos: Invalid paramters"},
      {"two rates", {0x06, 0x00, 0x00, 0x31, 0x15, 0x02, 0x35}, true, true, 195, -1, -5,
       "btif_a2dp_get_track_infos: cannot get the track frequency"},
      {"two channel modes", {0x06, 0x00, 0x00, 0x23, 0x15, 0x02, 0x35}, true, true, 197, 44100, -1,
       "btif_a2dp_get_track_infos: cannot get the channel count"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const CodecInfo info = sbc_info(c.element);
    int rate = -5, channels = -5;
    EXPECT_EQ(btif_a2dp_get_track_infos(info.data(), c.rate_out ? &rate : nullptr, c.channels_out ? &channels : nullptr),
              c.result);
    if (c.rate_out) {
      EXPECT_EQ(rate, c.rate);
    }
    if (c.channels_out) {
      EXPECT_EQ(channels, c.channels);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.contains(c.line)) << log_.dump();
    }
  }
}

// The helpers compare the whole byte and do not pick out their own bits. 0x21 holds a rate bit and
// a channel bit and is unknown to both, so a caller has to mask the byte before asking.
TEST_F(MediaTaskTest, TrackHelpersOverEveryBit) {
  struct Case {
    uint8_t bits;
    int frequency;
    int channels;
  };
  const std::vector<Case> cases = {
      {0x01, 0, 2},     {0x02, 0, 2}, {0x04, 0, 2},     {0x08, 0, 1},     {0x10, 48000, 0},
      {0x20, 44100, 0}, {0x40, 32000, 0}, {0x80, 16000, 0}, {0x00, 0, 0}, {0x21, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bits));
    log_.clear();
    EXPECT_EQ(btif_a2dp_get_track_frequency(c.bits), c.frequency);
    EXPECT_EQ(btif_a2dp_get_track_channel_count(c.bits), c.channels);
    EXPECT_EQ(log_.contains("unknown frequency " + std::to_string(c.bits)), c.frequency == 0);
    EXPECT_EQ(log_.contains("unknown channeltype " + std::to_string(c.bits)), c.channels == 0);
  }
}

// ---- The mends ---------------------------------------------------------------

// Every free buffer of the unrestricted pools, held until released.
class PoolDrain {
 public:
  void take_all() {
    // Each pool is emptied until it returns null.
    for (uint8_t pool : {0, 1, 2, 3, 9})
      while (void *p = GKI_getpoolbuf(pool)) held_.push_back(p);
  }
  // Gives back one buffer big enough for a media packet.
  void give_back_large() {
    // Searches from the buffer taken last and frees just one, so that exactly one request for a
    // media packet can succeed.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (GKI_get_buf_size(*it) >= 1024) {
        GKI_freebuf(*it);
        // erase() needs a forward iterator. The base of a reverse iterator lies one element
        // further on, so stepping once more before taking the base gives the element just freed.
        held_.erase(std::next(it).base());
        return;
      }
    }
  }
  void release() {
    for (void *p : held_) GKI_freebuf(p);
    held_.clear();
  }
  // Returns the buffers even when a failed ASSERT ends the test early. After an explicit release()
  // the list is empty and this frees nothing.
  ~PoolDrain() { release(); }

 private:
  std::vector<void *> held_;
};

TEST_F(MediaTaskTest, AStartRequestWithoutABufferIsRetriedByTheNextPacket) {
  recording_decoder();
  enqueue_n(4, 1);
  PoolDrain drain;
  // Emptying the pools and giving one buffer back happen in a single run on the stack task, where
  // the packets are queued too, so no packet can be queued between the two steps.
  run_on(BTU_TASK, [&] {
    drain.take_all();
    drain.give_back_large();
  });
  // The fifth packet takes the last buffer; its start request finds none.
  EXPECT_EQ(enqueue({0x01, 0xAA}, 5), 5);
  run_on(BTU_TASK, [&] { drain.release(); });
  settle();
  EXPECT_EQ(g_recorder.seen_count(), 0u);
  // The next packet sends the request again: decoding starts.
  EXPECT_EQ(enqueue({0x01, 0xAA}, 6), 6);
  ASSERT_TRUE(g_recorder.wait_seen(6)) << "the stream stays silent";
  // Packets keep coming at a phone's pace; the queue never fills.
  std::vector<uint8_t> lengths;
  // Sixty packets are more than the 54 the queue can hold, so a stream that had stayed silent
  // would show up as a full queue. At 5 ms apart, roughly four arrive in each 20-ms poll.
  for (uint16_t seq = 7; seq < 67; ++seq) {
    lengths.push_back(enqueue({0x01, 0xAA}, seq));
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(g_recorder.wait_seen(66));
  EXPECT_LT(*std::max_element(lengths.begin(), lengths.end()), 54);
  EXPECT_FALSE(log_.contains("a2dp sink GKI queue full, drop packet"));
}

TEST_F(MediaTaskTest, AnEmptyPayloadIsQueuedWithNoFrameAndDecodedAsItsDecoderSays) {
  recording_decoder();
  EXPECT_EQ(enqueue({}, 1), 1);
  enqueue_n(4, 2);
  ASSERT_TRUE(g_recorder.wait_seen(5));
  // With no header byte to read, the frame count is 0. The packet is queued all the same and
  // counts towards the five that start decoding.
  EXPECT_EQ(g_recorder.packets()[0], (SeenPacket{1, 0, 0}));

  // SBC refuses it ("Empty packet"); AAC takes it and hands on nothing.
  struct Case {
    const char *name;
    Bytes element;
    bool logs_failure;
  };
  const std::vector<Case> cases = {{"SBC", kSbc44Joint, true}, {"AAC", kAac48Stereo, false}};
  uint16_t seq = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the decoding left from before, so each case needs its own five packets. The
    // configuration that follows lifts the flush set by this stop.
    on_btif([] { btif_a2dp_on_stopped(nullptr); });
    g_lookup = Lookup::kReal;
    configure(c.element);
    // Cleared after the configuration, so the counts below come from the five empty packets alone.
    log_.clear();
    g_media_out.clear();
    for (int i = 0; i < 5; ++i) enqueue({}, seq++);
    if (c.logs_failure) {
      // Wait for all five refusals, then give any extra line time to show.
      ASSERT_TRUE(wait_count("Empty packet", 5)) << log_.dump();
      ASSERT_TRUE(wait_count("btif_media_task_handle_inc_media Decoding failed!", 5)) << log_.dump();
      settle();
    } else {
      // Nothing is to appear: only time shows that nothing did.
      settle();
      settle();
    }
    EXPECT_EQ(g_media_out.pcm_bytes(), 0u);
    EXPECT_EQ(log_.count("btif_media_task_handle_inc_media Decoding failed!"), c.logs_failure ? 5u : 0u) << log_.dump();
    EXPECT_EQ(log_.count("Empty packet"), c.logs_failure ? 5u : 0u);
  }
}

// ---- The decoders' life --------------------------------------------------------

TEST_F(MediaTaskTest, AConfigurationWhileDecodingReinitialisesTheDecoderAndLiftsFlush) {
  recording_decoder();
  enqueue_n(5, 1);
  ASSERT_TRUE(g_recorder.wait_seen(5));
  // Set by hand, not through a halt, so packets are refused while decoding itself goes on. That
  // lets the test separate lifting flush from starting decoding.
  on_btif([] { btif_a2dp_set_rx_flush(true); });
  EXPECT_EQ(enqueue({0x01, 0xAA}, 6), 0);
  recording_decoder();
  {
    std::lock_guard<std::mutex> lock(g_recorder.mu);
    EXPECT_EQ(g_recorder.inits, 2u);
    EXPECT_EQ(g_recorder.cleanups, 1u) << "the decoder initialised before is cleaned up first";
  }
  // Decoding goes on: the next packet decodes at once.
  EXPECT_EQ(enqueue({0x01, 0xAA}, 7), 1);
  ASSERT_TRUE(g_recorder.wait_seen(6));
  EXPECT_EQ(g_recorder.packets()[5].seq, 7);
}

// Whether the AAC decoder is still open: it takes a packet only then. Called
// while the media task does not use it.
bool aac_decoder_open(const Bytes &element) {
  // Calls the decoder directly on the calling thread, which is why the media task has to be
  // stopped or idle.
  MediaPacket pkt(element);
  return a2dp_decoder_interface_aac.decode_packet(pkt.hdr());
}

// Checks the two ways an AAC decoder must be closed: by a switch to another codec and by the end
// of the task. Elements 0 to 5 are streamed each time; 6 and 7 are kept back to ask the decoder
// whether it still takes packets.
TEST_F(MediaTaskTest, AacToSbcAndTheTaskExitRunTheAacCleanup) {
  AacLatmStream aac(AacConfig{48000, 2, 256000});
  ASSERT_TRUE(aac.encode(12, Tone{440, 1000, 0.5}));
  SbcStream sbc(SbcConfig{SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 53});
  ASSERT_TRUE(sbc.encode(48, Tone{440, 1000, 0.5}));
  auto stream_aac = [&] {
    configure(kAac48Stereo);
    g_media_out.clear();
    for (size_t i = 0; i < 6; ++i) enqueue(aac.elements()[i], static_cast<uint16_t>(i + 1));
    // 4096 bytes are one AAC frame of 1024 samples in 16-bit stereo, enough to show that the
    // decoder was really opened and used. A failed ASSERT here leaves only the lambda.
    ASSERT_TRUE(g_media_out.wait_pcm_bytes(4096));
    on_btif([] { btif_a2dp_on_stopped(nullptr); });
    // After the barrier the stop has been handled and the media task no longer uses the decoder,
    // which the later probe relies on.
    media_barrier();
  };
  stream_aac();
  configure(kSbc44Joint);
  EXPECT_FALSE(aac_decoder_open(aac.elements()[6])) << "the switch to SBC left the AAC decoder open";
  g_media_out.clear();
  for (size_t i = 0; i < 6; ++i) enqueue(sbc.payload(i * 8, 8), static_cast<uint16_t>(i + 10));
  ASSERT_TRUE(g_media_out.wait_pcm_bytes(6 * 8 * sbc.config().frame_pcm_bytes()));

  // AAC again, open when the task exits.
  on_btif([] { btif_a2dp_on_stopped(nullptr); });
  stream_aac();
  on_btif([] { btif_a2dp_stop_media_task(); });
  EXPECT_FALSE(aac_decoder_open(aac.elements()[7])) << "the task's exit left the AAC decoder open";
  int started = -1;
  // Started again so that the test ends with the media task running, as it began.
  on_btif([&] { started = btif_a2dp_start_media_task(); });
  ASSERT_EQ(started, 0);
  EXPECT_FALSE(log_.contains("Failed to initialize decoder"));
}

TEST_F(MediaTaskTest, AFailedDecoderInitIsLoggedAndEveryPacketDropped) {
  {
    std::lock_guard<std::mutex> lock(g_recorder.mu);
    // A decoder whose init fails is not kept: the six packets are dropped with the same log line
    // as when no decoder was found, and its decode function is not called.
    g_recorder.init_result = false;
  }
  g_lookup = Lookup::kRecording;
  configure(kSbc44Joint);
  EXPECT_TRUE(log_.contains("btif_media_task_aa_handle_decoder_reset: A2dpSink: Failed to initialize decoder"));
  enqueue_n(6, 1);
  ASSERT_TRUE(wait_count("btif_media_task_handle_inc_media: Cannot stream audio: no source decoder interface", 6));
  EXPECT_EQ(g_recorder.seen_count(), 0u);
}

// ---- The task ------------------------------------------------------------------

TEST_F(MediaTaskTest, StartingTwiceGivesOne) {
  int again = -1;
  on_btif([&] { again = btif_a2dp_start_media_task(); });
  // 1 means the task was already running; a fresh start gives 0.
  EXPECT_EQ(again, 1);
  EXPECT_TRUE(log_.contains("warning : media task already running"));
}

TEST_F(MediaTaskTest, CommandsWithoutHandlingLogTheirErrorAndEveryBufferIsFreed) {
  // 3, 7, 8 and 12 have names but no handling, 0 and 17 lie just outside the named range 1 to 16,
  // and 0x1234 is far outside it. The log prints the number in decimal.
  for (uint16_t cmd : {3, 7, 8, 12, 0, 17, 0x1234}) {
    SCOPED_TRACE(cmd);
    log_.clear();
    bool sent = false;
    on_btif([&] { sent = btif_media_task_send_cmd_evt(cmd); });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(wait_count("ERROR in btif_media_task_handle_cmd unknown event " + std::to_string(cmd), 1));
  }
  media_barrier();
  // Each command travels in a buffer of its own, which must be freed for unknown commands too. The
  // barrier before ensures that the last one has been finished.
  EXPECT_EQ(pools_in_use(), baseline_);
}

// Covers each value from 1 to 16 and the neighbour on each side, which must give the fallback
// text.
TEST_F(MediaTaskTest, EveryCommandHasItsName) {
  const std::vector<std::pair<uint16_t, std::string>> names = {
      {1, "BTIF_MEDIA_START_AA_TX"},
      {2, "BTIF_MEDIA_STOP_AA_TX"},
      {3, "BTIF_MEDIA_AA_RX_RDY"},
      {4, "BTIF_MEDIA_UIPC_RX_RDY"},
      {5, "BTIF_MEDIA_SBC_ENC_INIT"},
      {6, "BTIF_MEDIA_SBC_ENC_UPDATE"},
      {7, "BTIF_MEDIA_SBC_DEC_INIT"},
      {8, "BTIF_MEDIA_VIDEO_DEC_INIT"},
      {9, "BTIF_MEDIA_FLUSH_AA_TX"},
      {10, "BTIF_MEDIA_FLUSH_AA_RX"},
      {11, "BTIF_MEDIA_AUDIO_FEEDING_INIT"},
      {12, "BTIF_MEDIA_AUDIO_RECEIVING_INIT"},
      {13, "BTIF_MEDIA_AUDIO_SINK_CFG_UPDATE"},
      {14, "BTIF_MEDIA_AUDIO_SINK_START_DECODING"},
      {15, "BTIF_MEDIA_AUDIO_SINK_STOP_DECODING"},
      {16, "BTIF_MEDIA_AUDIO_SINK_CLEAR_TRACK"},
      {0, "UNKNOWN MEDIA EVENT"},
      {17, "UNKNOWN MEDIA EVENT"},
  };
  for (const auto &[event, name] : names) EXPECT_EQ(dump_media_event(event), name) << event;
}

// Sends packets for 7 s and notes when each new line shows up. With a window of 3 s, two lines
// fit, after about 3 s and 6 s.
TEST_F(MediaTaskTest, TheThroughputLineComesAtMostEveryThreeSecondsWhilePacketsArrive) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::time_point> lines;
  size_t seen = 0;
  uint16_t seq = 1;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(7000)) {
    enqueue({0x01, 0xAA, 0xBB, 0xCC}, seq++);
    const size_t n = log_.count("tput rx:");
    if (n > seen) {
      lines.push_back(std::chrono::steady_clock::now());
      seen = n;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GE(lines.size(), 2u) << "7 s of packets log the line twice";
  // The times are those at which the loop noticed a line, not when it was logged. 2.5 s leaves
  // room for that delay but still catches a line that comes too often.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i] - lines[i - 1], milliseconds(2500));
  // No packets, no line.
  const size_t quiet = log_.count("tput rx:");
  // 3.5 s is longer than a whole window, so a line driven by a timer instead of by packets would
  // appear.
  std::this_thread::sleep_for(milliseconds(3500));
  EXPECT_EQ(log_.count("tput rx:"), quiet);
  // The window's totals name the bytes received.
  EXPECT_TRUE(log_.contains("(tot : rx ")) << log_.dump();
}

TEST_F(MediaTaskTest, WhileDecodingTheQueueIsDrainedWithoutAnyOtherWakeUp) {
  recording_decoder();
  enqueue_n(5, 1);
  ASSERT_TRUE(g_recorder.wait_seen(5));
  // Packets queued with no command to wake the task: its poll drains them.
  for (uint16_t seq = 6; seq < 16; ++seq) {
    enqueue({0x01, 0xAA}, seq);
    // Sequence numbers start at 1 and none is skipped, so the number also serves as the expected
    // total. Waiting here before sending the next means each packet has to be fetched on its own.
    ASSERT_TRUE(g_recorder.wait_seen(seq));
  }
}

TEST_F(MediaTaskTest, TheTaskStopsAndStartsAgainInTheSameProcess) {
  recording_decoder();
  size_t threads = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    on_btif([] { btif_a2dp_stop_media_task(); });
    // The thread count after the first stop is the reference. A thread left behind by a later
    // round would raise the count above it.
    if (round == 0) threads = threads_now();
    EXPECT_EQ(threads_now(), threads) << thread_names();
    EXPECT_EQ(proc_entries("/proc/self/task", [](const std::string &tid) { return thread_named(tid, "A2DP-MEDIA"); }),
              0u);
    EXPECT_TRUE(log_.contains("MEDIA TASK EXITING"));
    {
      std::lock_guard<std::mutex> lock(g_recorder.mu);
      // The value is 1 in each round only because the recorder is reset at the end of the one
      // before.
      EXPECT_EQ(g_recorder.cleanups, 1u) << "the exit cleans up the decoder it initialised";
    }
    EXPECT_EQ(pools_in_use(), baseline_);
    int started = -1;
    on_btif([&] { started = btif_a2dp_start_media_task(); });
    ASSERT_EQ(started, 0);
    // Clears the exit line, so the next round has to log it again for its check to pass.
    log_.clear();
    recording_decoder();
    enqueue_n(5, 1);
    ASSERT_TRUE(g_recorder.wait_seen(5)) << "the started task decodes again";
    // Sets the counters back but leaves the decoder initialised in the media task. The next stop
    // must therefore run its cleanup.
    g_recorder.reset();
  }
}

// ---- The source role -------------------------------------------------------------

tBTIF_MEDIA_INIT_AUDIO enc_init(uint16_t freq, uint8_t mode, uint16_t mtu = 895) {
  // Codes as the tests use them: frequency 0 is 16 kHz, 2 is 44.1 kHz and 3 is 48 kHz; mode 0 is
  // mono, 2 stereo and 3 joint stereo. Fields not set below stay zero.
  tBTIF_MEDIA_INIT_AUDIO msg{};
  msg.SamplingFreq = freq;
  msg.ChannelMode = mode;
  msg.NumOfSubBands = 8;
  msg.NumOfBlocks = 16;
  msg.AllocationMethod = 0;
  msg.MtuSize = mtu;
  return msg;
}

TEST_F(MediaTaskTest, TheBitPoolSearch) {
  struct Case {
    const char *name;
    uint16_t freq;
    uint8_t mode;
    uint8_t min_bp, max_bp;
    int bitpool, rate;
    bool not_found;
  };
  // The search starts from 328 and moves the rate until the bit pool fits the peer's range. All
  // expected rates lie a multiple of 5 away: 233 is 95 lower, 368 is 40 higher, 318 is 10 lower.
  // In the last case no rate gives 151, so the search ends at 150, outside the range, and logs
  // that.
  const std::vector<Case> cases = {
      {"joint stereo, range 2..53", 2, 3, 2, 53, 53, 328, false},
      {"joint stereo, range 2..35", 2, 3, 2, 35, 35, 233, false},
      {"joint stereo, range 60..61", 2, 3, 60, 61, 60, 368, false},
      {"mono, range 2..250", 2, 0, 2, 250, 55, 328, false},
      {"16 kHz joint stereo, range 151..151", 0, 3, 151, 151, 150, 318, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const tBTIF_MEDIA_INIT_AUDIO init = enc_init(c.freq, c.mode);
    tBTIF_MEDIA_UPDATE_AUDIO update{};
    update.MinMtuSize = 895;
    update.MaxBitPool = c.max_bp;
    update.MinBitPool = c.min_bp;
    bool sent = false;
    // The update works on the settings the init request stored, so it goes second, and it is not
    // sent if the first could not be.
    on_btif([&] { sent = btif_media_task_enc_init_req(&init) && btif_media_task_enc_update_req(&update); });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(wait_count("btif_media_task_enc_update final bit rate", 1));
    EXPECT_TRUE(log_.contains("btif_media_task_enc_update final bit rate " + std::to_string(c.rate) +
                              ", final bit pool " + std::to_string(c.bitpool)))
        << log_.dump();
    EXPECT_EQ(log_.contains("btif_media_task_enc_update could not find bitpool in range"), c.not_found);
    EXPECT_FALSE(log_.contains("Avoiding division by zero"));
  }
}

TEST_F(MediaTaskTest, TheMtuIsAtMost4128) {
  // One below the limit, the limit itself, one above it and the largest 16-bit value: the first
  // two pass unchanged and the last two become 4128. The log still shows the peer's own value
  // beside the one used.
  for (uint16_t mtu : {4127, 4128, 4129, 0xFFFF}) {
    SCOPED_TRACE(mtu);
    log_.clear();
    const tBTIF_MEDIA_INIT_AUDIO init = enc_init(2, 3, mtu);
    tBTIF_MEDIA_UPDATE_AUDIO update{};
    update.MinMtuSize = mtu;
    update.MaxBitPool = 53;
    update.MinBitPool = 2;
    // Mono feeding makes the encoder reconfigure and log its MTU.
    tBTIF_MEDIA_INIT_AUDIO_FEEDING feeding{};
    feeding.format = BTIF_MEDIA_FEEDING_FORMAT_PCM;
    // 48000 Hz does not match the encoder's 44.1 kHz (code 2), which is what calls for the
    // reconfiguration.
    feeding.sampling_freq = 48000;
    feeding.num_channel = 2;
    feeding.bit_per_sample = 16;
    on_btif([&] {
      btif_media_task_enc_init_req(&init);
      btif_media_task_enc_update_req(&update);
      btif_media_task_audio_feeding_init_req(&feeding);
    });
    ASSERT_TRUE(wait_count("btif_media_task_pcm2sbc_init :: mtu", 1));
    const int want = std::min<int>(mtu, 4128);
    EXPECT_TRUE(log_.contains("mtu " + std::to_string(want) + ", peer mtu " + std::to_string(mtu))) << log_.dump();
    EXPECT_TRUE(log_.contains("btif_media_task_pcm2sbc_init :: mtu " + std::to_string(want)));
  }
}

// The encoder runs at 44.1 or 48 kHz, chosen by the family the PCM rate belongs to: 22050 goes to
// 44100 and 16000 to 48000. Two-channel PCM turns a mono encoder into joint stereo but leaves
// stereo as it is. An unsupported rate changes nothing, and a format other than PCM ends before
// the PCM settings are read.
TEST_F(MediaTaskTest, PcmFeedingMatchesTheEncoder) {
  struct Case {
    const char *name;
    uint16_t enc_freq;
    uint8_t enc_mode;
    uint8_t format;
    uint16_t pcm_freq;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"22050 Hz on 48 kHz", 3, 3, 5, 22050, {"SBC Reconfiguration needed at 44100", "freq 2"}, {"no SBC reconfig needed"}},
      {"44100 Hz on 44.1 kHz stereo", 2, 2, 5, 44100, {"no SBC reconfig needed"}, {"SBC Reconfiguration needed"}},
      {"16000 Hz on 44.1 kHz", 2, 2, 5, 16000, {"SBC Reconfiguration needed at 48000", "freq 3"}, {}},
      {"mono becomes joint stereo", 2, 0, 5, 44100, {"SBC Reconfiguration needed in Stereo", "ch mode 3"}, {}},
      {"unsupported rate keeps the code", 3, 2, 5, 64000, {"Feeding PCM sampling_freq unsupported", "no SBC reconfig needed"},
       {"SBC Reconfiguration needed"}},
      {"not PCM", 3, 2, 3, 44100, {"unknown feeding format 3"}, {"PCM feeding:"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const tBTIF_MEDIA_INIT_AUDIO init = enc_init(c.enc_freq, c.enc_mode);
    tBTIF_MEDIA_INIT_AUDIO_FEEDING feeding{};
    feeding.format = c.format;
    feeding.sampling_freq = c.pcm_freq;
    feeding.num_channel = 2;
    feeding.bit_per_sample = 16;
    on_btif([&] {
      btif_media_task_enc_init_req(&init);
      btif_media_task_audio_feeding_init_req(&feeding);
    });
    // A barrier instead of waiting for a line, because some cases check that lines are absent, and
    // that proves something only once both requests have been handled.
    media_barrier();
    for (const std::string &l : c.lines) EXPECT_TRUE(log_.contains(l)) << l << "\n" << log_.dump();
    for (const std::string &l : c.absent) EXPECT_FALSE(log_.contains(l)) << l;
  }
}

TEST_F(MediaTaskTest, TheTransmitTickRunsBetweenStartAndStopAndKnowsItsBytesPerTick) {
  tBTIF_MEDIA_INIT_AUDIO_FEEDING feeding{};
  feeding.format = BTIF_MEDIA_FEEDING_FORMAT_PCM;
  feeding.sampling_freq = 44100;
  feeding.num_channel = 2;
  feeding.bit_per_sample = 16;
  bool sent = false;
  // The feeding goes first, since the bytes per tick are worked out from it when the transmit side
  // starts.
  on_btif([&] { sent = btif_media_task_audio_feeding_init_req(&feeding) && btif_media_task_start_aa_req(); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(wait_count("[media task tx timer] ts", 5));
  EXPECT_TRUE(log_.contains("pcm bytes per tick 3528")) << "2 x 44100 x 2 bytes / 50";
  // Two ticks at 100 per second are 20 ms, or 50 periods per second, the divisor in the bytes per
  // tick above.
  EXPECT_TRUE(log_.contains("starting timer 2 ticks (100)"));
  on_btif([&] { sent = btif_media_task_stop_aa_req(); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(wait_count("btif_media_task_aa_stop_tx is timer: 1", 1));
  const size_t ticks = log_.count("[media task tx timer] ts");
  std::this_thread::sleep_for(milliseconds(150));
  // 150 ms would hold about seven more periods. One extra line is allowed for a tick already due
  // when the stop was handled.
  EXPECT_LE(log_.count("[media task tx timer] ts"), ticks + 1) << "the tick ends with its stop";
  // Nothing is ever produced for the transmit queue.
  EXPECT_EQ(btif_media_aa_readbuf(), nullptr);
}

TEST_F(MediaTaskTest, SourceReadyReachesTheAvLayerOnTheMediaTask) {
  bool sent = false;
  on_btif([&] { sent = btif_media_task_send_cmd_evt(BTIF_MEDIA_UIPC_RX_RDY); });
  ASSERT_TRUE(sent);
  media_barrier();
  std::lock_guard<std::mutex> lock(g_media_out.mu);
  // Comparing the whole list checks the channel and also that the AV layer was told exactly once.
  EXPECT_EQ(g_media_out.ready_chnl, std::vector<uint8_t>{BTA_AV_CHNL_AUDIO});
  EXPECT_EQ(g_media_out.ready_off_task, 0u);
}

TEST_F(MediaTaskTest, SourceHooksStopTheTransmitSide) {
  // With the peer set as a sink this side is the source, so the hooks must take their transmit
  // branch. The tick is started so that there is something to stop.
  on_btif([] {
    btif_a2dp_set_peer_sep(AVDT_TSEP_SNK);
    btif_media_task_start_aa_req();
  });
  ASSERT_TRUE(wait_count("btif_media_task_aa_start_tx", 1));
  struct Case {
    const char *name;
    std::function<void()> hook;
    std::vector<std::string> lines;
  };
  tBTA_AV_STOP failed{};
  failed.status = 1;
  // The stop line is expected from later hooks too, although the first one already ended the tick.
  // A good stop also flushes the transmit queue; a failed one only logs its status and leaves the
  // transmit side alone.
  const std::vector<Case> cases = {
      {"suspend", [] { btif_a2dp_on_suspended(nullptr); }, {"btif_media_task_aa_stop_tx"}},
      {"stop", [] { btif_a2dp_on_stopped(nullptr); }, {"btif_media_task_aa_tx_flush", "btif_media_task_aa_stop_tx"}},
      {"failed stop", [&] { btif_a2dp_on_stopped(&failed); }, {"AV STOP FAILED (1)"}},
      {"idle", [] { btif_a2dp_on_idle(); }, {"btif_media_task_aa_stop_tx"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    on_btif(c.hook);
    media_barrier();
    for (const std::string &l : c.lines) EXPECT_TRUE(log_.contains(l)) << l << "\n" << log_.dump();
    if (std::string(c.name) == "failed stop") {
      EXPECT_FALSE(log_.contains("btif_media_task_aa_stop_tx"));
    }
    EXPECT_FALSE(log_.contains("Stopped BT track")) << "no receive-side steps";
  }
  // The idle hook hands a reset to the stack task. This empty call waits until it has run, so it
  // cannot spill over into the next test.
  run_on(BTU_TASK, [] {});
}

}  // namespace
