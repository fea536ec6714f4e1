// The head unit's PCM as the product plays it, for the A/V tests between
// whole stacks on btvirt (stack_pair.h) with the head unit running through
// the top table: every block the recording sink table's decoded_data_cb
// gets goes through ALSA to the raw file device of the test's own ALSA
// configuration (over the null device, not paced). A test binary includes
// this in one file. Calls:
//   "hal_alsa_start" rate(4)  -> 1   from the next decoded block on, the PCM
//                                    goes to the file at that rate
//   "hal_alsa_stop"           -> the file's samples (S16_LE), or nothing
//                                    when ALSA refused a step
// and, on the test's side, the PCM awaited until it settles, a reading of
// its tones, and the check of a file across a hand-over of the focus.
#pragma once

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "a2dp_streams.h"
#include "a2dp_test_phone.h"
#include "alsa_world.h"
#include "stack_pair.h"
#include "top_table_calls.h"

namespace qxtest {

struct PcmFile {
  std::unique_ptr<AlsaWorld> alsa;
  // The media task writes while the test's thread starts and stops: one
  // lock keeps a write from meeting a closed PCM, and a write after the
  // stop from opening it again.
  std::mutex mu;
  bool on = false;
  snd_pcm_t *pcm = nullptr;
  std::atomic<int> rate{0};
  std::atomic<bool> failed{false};
};
inline PcmFile g_pcm_file;

inline void pcm_file_write(const uint8_t *pcm, uint32_t len) {
  PcmFile &f = g_pcm_file;
  std::lock_guard<std::mutex> lock(f.mu);
  if (!f.on) return;
  if (f.pcm == nullptr) {
    if (snd_pcm_open(&f.pcm, "qxtest_raw", SND_PCM_STREAM_PLAYBACK, 0) != 0 ||
        snd_pcm_set_params(f.pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                           static_cast<unsigned>(f.rate.load()), 0, 500000) != 0) {
      f.failed = true;
      return;
    }
  }
  if (snd_pcm_writei(f.pcm, pcm, len / 4) != static_cast<snd_pcm_sframes_t>(len / 4)) f.failed = true;
}

QXTEST_STACK_CALL(hal_alsa_start) {
  PcmFile &f = g_pcm_file;
  f.rate = static_cast<int>(args.at(0) | args.at(1) << 8 | args.at(2) << 16 | static_cast<uint32_t>(args.at(3)) << 24);
  f.alsa = std::make_unique<AlsaWorld>();
  {
    std::lock_guard<std::mutex> lock(f.mu);
    f.on = true;
  }
  set_a2dp_pcm_hook(pcm_file_write);
  return Bytes{1};
}

QXTEST_STACK_CALL(hal_alsa_stop) {
  PcmFile &f = g_pcm_file;
  set_a2dp_pcm_hook(nullptr);
  {
    std::lock_guard<std::mutex> lock(f.mu);  // a write under way ends first
    f.on = false;
    if (f.pcm != nullptr) {
      snd_pcm_drain(f.pcm);
      snd_pcm_close(f.pcm);
      f.pcm = nullptr;
    }
  }
  const std::vector<int16_t> samples = read_samples(f.alsa->raw_path());
  f.alsa.reset();
  if (f.failed.exchange(false)) return Bytes{};
  Bytes out(samples.size() * 2);
  if (!out.empty()) memcpy(out.data(), samples.data(), out.size());
  return out;
}

// What the head unit's decoded_data_cb got since the last call, once the
// PCM has stopped growing (`*settled`; false when it still grew after 20 s).
inline Bytes settled_pcm(TopTable &th, bool *settled) {
  using namespace std::chrono_literals;
  Bytes delivered;
  int quiet = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s; quiet < 3 && std::chrono::steady_clock::now() < end;) {
    const Bytes more = th.a2dp_pcm();
    quiet = more.empty() ? quiet + 1 : 0;
    delivered.insert(delivered.end(), more.begin(), more.end());
    std::this_thread::sleep_for(200ms);
  }
  *settled = quiet == 3;
  return delivered;
}

// Both channels of the stereo `pcm` carry `tone` at `rate`.
inline void expect_tones(const Bytes &pcm, int rate, const Tone &tone, const char *what) {
  for (int ch = 0; ch < 2; ++ch) {
    const ToneReading t = read_tone(pcm, 2, ch, rate);
    const double hz = ch == 0 ? tone.left_hz : tone.right_hz;
    EXPECT_NEAR(t.hz, hz, hz * 0.03) << what << ", channel " << ch;
    EXPECT_NEAR(t.level, tone.amplitude / 1.41421356, 0.03) << what << ", channel " << ch;
  }
}

// The file of a hand-over from phone A to phone B: every frame A sent
// (`a`), as a bare decoder decodes them, then B's frames from the first the
// head unit queued after the hand-over on, as a fresh decoder (AAC when
// `b_aac`) decodes them; none of B's frames from before the hand-over.
// `*a_part` and `*b_part` get the two parts.
inline void expect_handed_over_file(const Bytes &file, const std::vector<MediaRecord> &a,
                                    const std::vector<MediaRecord> &b, bool b_aac, Bytes *a_part, Bytes *b_part) {
  const Bytes want_a = bare_decode(a, false);
  ASSERT_FALSE(want_a.empty());
  ASSERT_GT(file.size(), want_a.size()) << "no PCM of phone B reached the file";
  EXPECT_TRUE(std::equal(want_a.begin(), want_a.end(), file.begin()))
      << "the file does not begin with phone A's decoding alone";
  const Bytes got_b(file.begin() + static_cast<std::ptrdiff_t>(want_a.size()), file.end());
  // The head unit decoded every packet B sent from the hand-over to its
  // stream's end: counted back from the last, each packet's share of the
  // PCM is what a fresh decoder makes of it alone.
  size_t first = b.size(), size = 0;
  while (first > 0 && size < got_b.size()) size += bare_decode({b[--first]}, b_aac).size();
  ASSERT_EQ(size, got_b.size()) << "phone B's part is not made of whole packets of B's";
  EXPECT_GT(first, 5u) << "phone B's frames from before the hand-over reached the file";
  EXPECT_TRUE(got_b == bare_decode({b.begin() + static_cast<std::ptrdiff_t>(first), b.end()}, b_aac))
      << "phone B's part is not the fresh decoding of its frames from the hand-over on";
  *a_part = want_a;
  *b_part = got_b;
}

}  // namespace qxtest
