// ctest: LABELS=tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alsa_world.h"
#include "gain_reference.h"
#include "log_capture.h"
#include "qx_a2dp_sound.h"
#include "qx_dsp.h"

namespace {

using qxtest::gain_of_db;
using qxtest::mul_q12;
using qxtest::RefGain;

// A full-scale stereo tone, so that 0 dB (4125/4096) saturates its peaks.
std::vector<int16_t> tone_period(int period, int frames) {
  // Two interleaved channels, so index 2 * i is the left sample of frame i and 2 * i + 1 its right
  // one.
  std::vector<int16_t> v(2 * frames);
  for (int i = 0; i < frames; ++i) {
    // The phase counts frames from the start of period 0, so successive periods join into one
    // unbroken tone of 100 frames a cycle; restarting at zero would put a step into the signal at
    // each block edge.
    int16_t s = static_cast<int16_t>(std::lround(32767.0 * std::sin((period * frames + i) * 2 * M_PI / 100.0)));
    v[2 * i] = s;
    // The right channel is inverted and at half level, so swapped or merged channels would show in
    // the comparison.
    v[2 * i + 1] = static_cast<int16_t>(-s / 2);
  }
  return v;
}

// Device name and volume are set through free functions that take no handle, so they outlive a
// test; TearDown puts both back for the next one. It also closes the device while the ALSA world,
// the log capture and the diagnostic recorder still exist, since members are destroyed only after
// TearDown.
class A2dpSoundTest : public ::testing::Test {
 protected:
  void SetUp() override { qx_a2dp_sound_set_device_info("qxtest_wav"); }
  void TearDown() override {
    qx_a2dp_sound_close();
    qx_a2dp_sound_set_device_info(nullptr);
    qx_a2dp_sound_volume(100);
  }
  qxtest::AlsaWorld alsa_;
  qxtest::LogCapture log_;
  qxtest::DiagRecorder diag_;
};

TEST_F(A2dpSoundTest, ToneAtThreeVolumesFadesInThenPlaysEachLevelsGain) {
  // Rate and channel count are both passed as 0; the wav header read back below must then show
  // 44100 Hz and 2 channels.
  ASSERT_EQ(qx_a2dp_sound_open(0, 0), 0) << log_.dump();
  auto events = diag_.events();
  // A successful open records exactly two codes in this order, 1036 and then 1026. A failed one,
  // tested further down, records 1036 and 130 without 1026.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, 1036u);
  EXPECT_EQ(events[1].code, 1026u);
  EXPECT_EQ(qx_a2dp_sound_get_period(), 512);
  EXPECT_EQ(qx_a2dp_sound_get_bufferSize(), 4096);

  struct Level {
    int volume;
    int plays_db;
  } levels[] = {{100, 0}, {60, -8}, {0, -18}};
  constexpr int kPeriods = 12;  // 6,144 frames a level: the ramp settles well within
  // One reference runs through all three levels without a restart, so the ramps from one level to
  // the next are compared sample by sample as well as the first fade.
  RefGain ref;
  std::vector<int16_t> want;
  std::vector<std::vector<int16_t>> settled;  // each level's last period, plainly scaled
  int period = 0;
  for (const auto &level : levels) {
    qx_a2dp_sound_volume(level.volume);
    const int16_t gain = gain_of_db(level.plays_db);
    for (int p = 0; p < kPeriods; ++p, ++period) {
      auto block = tone_period(period, 512);
      std::vector<int16_t> plain(block.size());
      for (size_t i = 0; i < block.size(); ++i) {
        // Both expectations must be computed before the write, because qx_a2dp_sound_write scales
        // the caller's block in place.
        want.push_back(ref.step(block[i], gain));
        plain[i] = mul_q12(block[i], gain);
      }
      // The length goes in as bytes and the result comes back as frames: 1024 samples are 2048
      // bytes and 512 frames.
      ASSERT_EQ(qx_a2dp_sound_write(block.data(), static_cast<int>(block.size() * 2)), 512);
      if (p == kPeriods - 1) settled.push_back(plain);
    }
  }
  qx_a2dp_sound_close();
  EXPECT_EQ(diag_.count(1027), 1u);

  auto wav = qxtest::read_wav(alsa_.wav_path());
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.rate, 44100u);
  EXPECT_EQ(wav.channels, 2u);
  ASSERT_EQ(wav.samples.size(), want.size());
  EXPECT_EQ(wav.samples, want);
  // The first block rises from silence.
  EXPECT_EQ(wav.samples[0], 0);
  // Index 50 is the left sample of frame 25, a quarter cycle in, where the tone peaks at 32767.
  // Staying below 1638 there shows that the gain is still near the bottom of its ramp.
  EXPECT_LT(std::abs(wav.samples[50]), 32767 / 20);
  // Settled, each level is exactly the sample times its gain, saturated.
  for (size_t l = 0; l < settled.size(); ++l) {
    // Finds the first sample of each level's last period, at 1024 samples a period: level 0 starts
    // at 11 * 1024 = 11264, level 1 at 23 * 1024 = 23552.
    const size_t at = ((l + 1) * kPeriods - 1) * 1024;
    EXPECT_TRUE(std::equal(settled[l].begin(), settled[l].end(), wav.samples.begin() + at)) << l;
  }
  EXPECT_EQ(*std::max_element(settled[0].begin(), settled[0].end()), 32767);
}

TEST_F(A2dpSoundTest, VolumePercentToDecibels) {
  // Heard through the smoothing's clamp: 0 % is -20 dB, played at -18.
  struct Case {
    int volume;
    // The expected levels follow (100 - volume) / 5 with the fraction dropped: 96 gives 4 / 5 = 0
    // dB, 95 gives 5 / 5 = 1 dB down, 60 gives 8 dB down.
    int db;
  } cases[] = {{100, 0}, {96, 0}, {95, -1}, {60, -8}, {50, -10}, {0, -18}};
  for (const auto &c : cases) {
    ASSERT_EQ(qx_a2dp_sound_open(44100, 2), 0);
    qx_a2dp_sound_volume(c.volume);
    // The long block only gives the ramp time to settle; the short probe after it then meets a
    // constant gain, and its first sample shows the level directly.
    std::vector<int16_t> block(2 * 4096, 1000);
    ASSERT_EQ(qx_a2dp_sound_write(block.data(), static_cast<int>(block.size() * 2)), 4096);
    std::vector<int16_t> probe(8, 1000);
    ASSERT_EQ(qx_a2dp_sound_write(probe.data(), 16), 4);
    EXPECT_EQ(probe[0], mul_q12(1000, gain_of_db(c.db))) << c.volume;
    qx_a2dp_sound_close();
  }
}

TEST_F(A2dpSoundTest, DiagnosticsOfCloseAndOfADeviceThatCannotOpen) {
  // Closing with nothing open must stay silent, so 1027 marks only the end of a real open.
  qx_a2dp_sound_close();
  EXPECT_TRUE(diag_.events().empty());
  qx_a2dp_sound_set_device_info(qxtest::AlsaWorld::kNoSuchDevice);
  EXPECT_TRUE(log_.contains("tivra_Media qx_a2dp_sound_set_device_info("));
  EXPECT_EQ(qx_a2dp_sound_open(44100, 2), 1);
  EXPECT_EQ(diag_.count(1036), 1u);
  EXPECT_EQ(diag_.count(130), 1u);
  EXPECT_EQ(diag_.count(1026), 0u);
  EXPECT_TRUE(log_.contains("qx_sa_open() fail\n"));
  // After the failed open there is no device to write to, so the write answers -1, and the close
  // that follows again records no 1027.
  std::vector<int16_t> block(64);
  EXPECT_EQ(qx_a2dp_sound_write(block.data(), 128), -1);
  qx_a2dp_sound_close();
  EXPECT_EQ(diag_.count(1027), 0u);
}

TEST_F(A2dpSoundTest, DeviceNameQuery) {
  qx_a2dp_sound_set_device_info(nullptr);
  // "default", the name reported after a null one was set, takes seven characters plus the
  // terminator. Seven bytes are therefore refused with the buffer left as it was, and eight are
  // just enough.
  char seven[7];
  std::memset(seven, 'x', sizeof(seven));
  qx_a2dp_sound_get_device_info(seven, 7);
  EXPECT_TRUE(log_.contains("qx_a2dp_sound_get_device_info - buffer too small\n"));
  EXPECT_EQ(std::string(seven, 7), "xxxxxxx");
  char eight[8];
  qx_a2dp_sound_get_device_info(eight, 8);
  EXPECT_STREQ(eight, "default");
  EXPECT_TRUE(log_.contains("qx_sound_get_device_info(default)\n"));
  // A null destination and a zero size are each logged once, hence the count of 2; the text is
  // matched exactly as the library spells it.
  qx_a2dp_sound_get_device_info(nullptr, 8);
  qx_a2dp_sound_get_device_info(eight, 0);
  EXPECT_EQ(log_.count("Invalid paramter"), 2u);
}

// The render thread opens, writes and closes while the application's thread
// changes the volume and the device name: a name change takes effect at the
// next open and never races with one in progress.
TEST_F(A2dpSoundTest, RenderThreadBesideVolumeAndNameChanges) {
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread render([&] {
    std::vector<int16_t> block(2 * 512, 1000);
    while (!stop) {
      if (qx_a2dp_sound_open(44100, 2) != 0) continue;
      ++opened;
      for (int i = 0; i < 4; ++i) qx_a2dp_sound_write(block.data(), static_cast<int>(block.size() * 2));
      qx_a2dp_sound_close();
    }
  });
  // Runs at least 200 rounds and goes on until 20 opens have succeeded, so the two threads really
  // overlap even on a slow machine.
  for (int i = 0; i < 200 || opened.load() < 20; ++i) {
    qx_a2dp_sound_volume(i % 101);
    qx_a2dp_sound_set_device_info(i % 2 ? "qxtest_null" : "qxtest_wav");
    char name[32];
    qx_a2dp_sound_get_device_info(name, sizeof(name));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  // The render thread tests stop only between cycles, so once it has joined each open has had its
  // close and the counts are final.
  render.join();
  EXPECT_GE(opened.load(), 20);
  EXPECT_EQ(diag_.count(130), 0u);
  EXPECT_EQ(diag_.count(1026), diag_.count(1027));
}

TEST(ScoHooks, EveryHookAnswersMinusOneAndWritesNothing) {
  // The two output variables start at distinctive values, so a hook that stored anything before
  // answering -1 would be caught.
  uint32_t render = 77;
  int mute_record = 55;
  EXPECT_EQ(qx_sco_routing_start(1), -1);
  EXPECT_EQ(qx_sco_routing_end(), -1);
  EXPECT_EQ(qx_set_sco_spkrender_status(), -1);
  EXPECT_EQ(qx_get_sco_spkrender_status(&render), -1);
  EXPECT_EQ(qx_set_sco_micmute_status(1), -1);
  EXPECT_EQ(qx_get_sco_micmute_status(&mute_record), -1);
  EXPECT_EQ(qx_set_sco_ampvolume(7), -1);
  EXPECT_EQ(qx_set_sco_spkvolume(-3), -1);
  EXPECT_EQ(qx_set_sco_micvolume(4), -1);
  EXPECT_EQ(render, 77u);
  EXPECT_EQ(mute_record, 55);
}

}  // namespace
