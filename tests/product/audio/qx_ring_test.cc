// ctest: LABELS=tsan TIMEOUT=240
// ctest: WRAP=snd_pcm_writei
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alsa_world.h"
#include "gain_reference.h"
#include "log_capture.h"
#include "qx_dsp.h"
#include "qx_paths.h"
#include "qx_ring.h"

// Each write of the ring output passes here, so a test can act at a chosen
// block (interrupt, play again) on the ring thread itself.
namespace {
// Counts from 1, because the wrapper increments before it reads. Atomic, since the test thread
// resets it while the writes are counted on the ring thread.
std::atomic<int> g_writes{0};
std::function<void(int)> g_on_write;  // set before a thread starts, cleared after it ended
}  // namespace

extern "C" {
snd_pcm_sframes_t __real_snd_pcm_writei(snd_pcm_t *, const void *, snd_pcm_uframes_t);
snd_pcm_sframes_t __wrap_snd_pcm_writei(snd_pcm_t *pcm, const void *buf, snd_pcm_uframes_t n) {
  int index = ++g_writes;
  // The real write comes before the hook. At index N, block N has already gone to the device, so
  // an interrupt or a play from the hook can change block N+1 at the earliest.
  snd_pcm_sframes_t rc = __real_snd_pcm_writei(pcm, buf, n);
  if (g_on_write) g_on_write(index);
  return rc;
}
}

namespace {

using namespace std::chrono_literals;

constexpr int kBlockFrames = 8192;
// Two channels: 8192 frames are 16384 samples or 32768 bytes. Offsets into the recorded samples
// below are multiples of this.
constexpr int kBlockSamples = kBlockFrames * 2;

using qxtest::gain_of_db;
using qxtest::mul_q12;
using qxtest::RefGain;

std::vector<int16_t> tone(int samples) {
  std::vector<int16_t> v(samples);
  // The peak is 20000 plus at most 6, so the value fits in int16_t and the cast loses nothing.
  for (int i = 0; i < samples; ++i) v[i] = static_cast<int16_t>(std::lround(20000.0 * std::sin(i * 0.013)) + (i % 7));
  return v;
}

std::string bytes_of(const std::vector<int16_t> &s) {
  return std::string(reinterpret_cast<const char *>(s.data()), s.size() * 2);
}

// The braces build the string from two single characters, so a zero byte is kept as data: le16(16)
// gives 0x10 0x00.
std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string chunk(const std::string &id, const std::string &body) { return id + le32(body.size()) + body; }
// Gives 16 bytes plus the extra ones. Data rate and frame size are computed for two-byte samples
// whatever the bits argument says, so the 8-bit case differs from a good header in that one field.
std::string fmt_body(uint16_t channels, uint32_t rate, uint16_t bits, size_t extra = 0) {
  return le16(1) + le16(channels) + le32(rate) + le32(rate * channels * 2) + le16(channels * 2) + le16(bits) +
         std::string(extra, '\0');
}
// The length field counts the 4 bytes of WAVE and the chunks, but not the 8 bytes of the RIFF tag
// and the length itself.
std::string riff(const std::string &chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }

// Counts this process's threads by name through Linux's /proc. It returns -1 when the directory
// cannot be read, so a check for 0 or 1 fails instead of mistaking the error for no threads.
int ring_threads() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread can exit between the directory read and this open. The name then stays empty and
    // the thread is not counted.
    std::getline(comm, name);
    if (name == "ring_thread") ++n;
  }
  closedir(d);
  return n;
}

// A ring thread that has reported its end is still listed until it has
// returned: wait (with a limit) for the list to empty.
int ring_threads_after_end() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = ring_threads();
  while (n != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ring_threads();
  }
  // After the time limit this is the last count seen, so the caller's comparison with 0 reports
  // the thread that stayed.
  return n;
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_writes = 0;
    qx_setenable_ring(1);
    qx_set_dev_ring("qxtest_wav");
  }
  void TearDown() override {
    qx_interrupt_ring();
    // A test that started the thread itself sets started_, which adds one more End line to wait
    // for; without it the result is ignored. The wait comes before the hook is cleared, because a
    // ring thread still writing would call it.
    EXPECT_TRUE(wait_ends(ends_seen_ + (started_ ? 1 : 0)) || !started_);
    g_on_write = nullptr;
    qx_set_dev_ring(nullptr);
    qx_set_pth_ring(nullptr);
  }
  // Plays `path` and waits for the thread's end; `on_write` acts at blocks.
  void play_to_end(const std::string &path, std::function<void(int)> on_write) {
    qx_set_pth_ring(path.c_str());
    // Counter and hook are set before the play starts, so index 1 is the first block of this play
    // and not a later block of an earlier one.
    g_writes = 0;
    g_on_write = std::move(on_write);
    qx_play_ring();
    // The tone repeats until something interrupts it, so a hook for a playable file must do so or
    // this wait runs to its limit. A failed assertion leaves only this helper: the test body goes
    // on, and TearDown clears the hook.
    ASSERT_TRUE(wait_ends(++ends_seen_)) << log_.dump();
    g_on_write = nullptr;
  }
  bool wait_ends(size_t n, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The count covers the log since it was last cleared. After log_.clear() the next end is
    // number 1 again, whatever ends_seen_ says.
    while (log_.count("): End\n") < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  qxtest::AlsaWorld alsa_;
  qxtest::LogCapture log_;
  qxtest::DiagRecorder diag_;
  // End lines already awaited by play_to_end; tests that call qx_play_ring directly do not add to
  // it.
  size_t ends_seen_ = 0;
  // True while a thread started without play_to_end may still run, so that TearDown waits for it
  // even when an assertion left the test early.
  bool started_ = false;
};

// Keeps order and repeats, so comparing with a list also checks that each code came just as often
// as listed.
std::vector<uint32_t> codes(const std::vector<qxtest::DiagEvent> &events) {
  std::vector<uint32_t> out;
  for (const auto &e : events) out.push_back(e.code);
  return out;
}

TEST_F(RingTest, RawFilePlaysTwiceWithThePauseThenFadesOnInterrupt) {
  // Two full blocks and half of one.
  const auto samples = tone(kBlockSamples * 5 / 2);
  const std::string path = alsa_.dir().write("tone.raw", bytes_of(samples));
  // Writes: 1-3 the first repeat, 4 the pause, 5-7 the second, 8 the pause,
  // 9 the third's first block; the interrupt then adds the fade step.
  play_to_end(path, [](int index) {
    if (index == 9) qx_interrupt_ring();
  });
  EXPECT_EQ(codes(diag_.events()), (std::vector<uint32_t>{1037, 1028, 1029}));
  EXPECT_TRUE(log_.contains("tivra_Ring qx_play_ring("));
  // The short last block has 8192 samples, hence 16384 bytes. Two lines, since the third repeat is
  // interrupted before it reaches the end of the file.
  EXPECT_EQ(log_.count("File End: 16384\n"), 2u);
  EXPECT_TRUE(log_.contains("interrupt\n"));

  // The reference carries its gain from block to block, so one object has to take the blocks in
  // the order they are played. That is why equal calls give a fade-in in the first repeat and the
  // fixed gain in the second.
  RefGain ref;
  std::vector<int16_t> want;
  const std::vector<int16_t> silence(kBlockSamples, 0);
  for (int repeat = 0; repeat < 2; ++repeat) {
    ref.block(want, samples.data(), kBlockSamples, 0);
    ref.block(want, samples.data() + kBlockSamples, kBlockSamples, 0);
    // The short last block goes out as read, no gain, the rest zeros.
    want.insert(want.end(), samples.begin() + 2 * kBlockSamples, samples.end());
    want.insert(want.end(), kBlockSamples / 2, 0);
    want.insert(want.end(), silence.begin(), silence.end());
  }
  ref.block(want, samples.data(), kBlockSamples, 0);
  // Nine blocks: two repeats of four (three from the file, one pause) and the first block of the
  // third, 9 * 16384 = 147456 samples.
  const size_t before_fade = want.size();
  ref.block(want, samples.data() + kBlockSamples, kBlockSamples, -18);  // -36 clamped

  auto wav = qxtest::read_wav(alsa_.wav_path());
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.rate, 44100u);
  EXPECT_EQ(wav.channels, 2u);
  // The close drops what the device still holds: the fade step is there as
  // far as the file device kept it.
  ASSERT_GE(wav.samples.size(), before_fade);
  // Must hold before the comparison: std::mismatch gets no end for the second range and would read
  // past it if the recording were longer.
  ASSERT_LE(wav.samples.size(), want.size());
  auto diff = std::mismatch(wav.samples.begin(), wav.samples.end(), want.begin());
  EXPECT_EQ(diff.first, wav.samples.end()) << "first difference at sample " << (diff.first - wav.samples.begin());
  // The fade-in starts from silence; the second repeat is at the fixed gain.
  EXPECT_EQ(wav.samples[0], 0);
  // Three blocks of the first repeat plus its pause, so the second repeat starts at sample 65536.
  const size_t second = 3 * kBlockSamples + kBlockSamples;
  EXPECT_EQ(wav.samples[second + 100], mul_q12(samples[100], 4125));
}

TEST_F(RingTest, PlayWhilePlayingStartsTheNextRepeatWithoutThePauseOrASecondThread) {
  const auto samples = tone(kBlockSamples * 5 / 2);
  const std::string path = alsa_.dir().write("tone.raw", bytes_of(samples));
  std::atomic<int> threads_seen{0};
  play_to_end(path, [&](int index) {
    if (index == 2) {
      qx_play_ring();
      // Counted on the ring thread itself, which is therefore in the list: 1 means that the second
      // play added no other.
      threads_seen = ring_threads();
    }
    if (index == 4) qx_interrupt_ring();
  });
  EXPECT_EQ(threads_seen.load(), 1);
  EXPECT_EQ(log_.count("play RingOutpthName = "), 2u);
  EXPECT_EQ(log_.count("Tigger\n"), 2u);
  auto wav = qxtest::read_wav(alsa_.wav_path());
  ASSERT_TRUE(wav.ok);
  // The second repeat's first block follows the first repeat's end at once.
  const size_t second = 3 * static_cast<size_t>(kBlockSamples);
  ASSERT_GT(wav.samples.size(), second + kBlockSamples);
  EXPECT_EQ(wav.samples[second + 100], mul_q12(samples[100], 4125));
}

TEST_F(RingTest, FlagOffOrMissingFileStartsNothing) {
  const std::string path = alsa_.dir().write("tone.raw", bytes_of(tone(100)));
  qx_set_pth_ring(path.c_str());
  qx_setenable_ring(0);
  EXPECT_EQ(qx_getenable_ring(), 0);
  EXPECT_EQ(qx_play_ring(), 0);
  qx_setenable_ring(1);
  qx_set_pth_ring(alsa_.dir().file("absent.raw").c_str());
  EXPECT_EQ(qx_play_ring(), 0);
  EXPECT_EQ(log_.count("!playing_ringtone\n"), 2u);
  // Gives a thread started by mistake time to appear before the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ring_threads(), 0);
  EXPECT_TRUE(diag_.events().empty());
  // Empties the log of the two refusals, so the check below sees what the interrupt alone writes.
  log_.clear();
  qx_interrupt_ring();  // no thread: nothing, not even a line
  EXPECT_TRUE(log_.lines().empty());
}

struct WavCase {
  std::string name;
  std::string file_name;
  std::string content;
  // Just the part after the path; the test adds the rest of the line around it.
  std::string printed;  // on the standard output; empty when it plays
  std::vector<uint32_t> diags;
  unsigned rate;  // played at, 0 when nothing plays
  unsigned channels;
};

// GoogleTest picks this up by overload when it prints a parameter, and shows the case name instead
// of the object's bytes.
void PrintTo(const WavCase &c, std::ostream *os) { *os << c.name; }

class RingWav : public RingTest, public ::testing::WithParamInterface<WavCase> {};

TEST_P(RingWav, PlaysAtItsFormatOrIsRefused) {
  const auto &c = GetParam();
  const std::string path = alsa_.dir().write(c.file_name, c.content);
  testing::internal::CaptureStdout();
  play_to_end(path, [](int index) {
    if (index == 1) qx_interrupt_ring();
  });
  // Paired with the capture started before the play, because the refusal is printed while the play
  // runs. It is reached even if play_to_end failed, so the output is always released.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(codes(diag_.events()), c.diags) << log_.dump();
  if (c.printed.empty()) {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_EQ(out, "Error: '" + path + "' " + c.printed + "\n");
    EXPECT_TRUE(log_.contains("Error open: [" + path + "]\n\n"));
  }
  if (c.rate != 0) {
    auto wav = qxtest::read_wav(alsa_.wav_path());
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.rate, c.rate);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_GT(wav.samples.size(), 0u);
  } else {
    EXPECT_TRUE(qxtest::read_wav(alsa_.wav_path()).samples.empty());
  }
  // The next raw file plays at the defaults again.
  if (c.rate != 0 && c.rate != 44100) {
    // Runs for the 16000 and 22050 Hz cases. The second play records to the same path, so the
    // header read below must have changed to the defaults.
    diag_.clear();
    play_to_end(alsa_.dir().write("after.raw", bytes_of(tone(4000))), [](int index) {
      if (index == 1) qx_interrupt_ring();
    });
    auto wav = qxtest::read_wav(alsa_.wav_path());
    EXPECT_EQ(wav.rate, 44100u);
    EXPECT_EQ(wav.channels, 2u);
  }
}

const std::string kData = chunk("data", bytes_of(tone(40000)));
const std::vector<uint32_t> kPlayed = {1037, 1028, 1029};
// Has no 1037, unlike the other two lists: a refused file ends before that code is raised.
const std::vector<uint32_t> kBadFile = {516};
// The same two codes as for a device that cannot open, but the exact comparison allows each once,
// so these cases must end without a retry.
const std::vector<uint32_t> kBadParams = {1037, 131};

// Each refused case spoils one thing in an otherwise good file. T.WAV being refused for its format
// shows that capitals still count as a WAV name. Zero channels or rate pass the file check, so
// nothing is printed although nothing plays.
INSTANTIATE_TEST_SUITE_P(
    Ring, RingWav,
    ::testing::Values(
        WavCase{"MonoAt16kPlaysAtThatFormat", "t.wav", riff(chunk("fmt ", fmt_body(1, 16000, 16)) + kData), "",
                kPlayed, 16000, 1},
        WavCase{"ListBeforeFmt", "t.wav", riff(chunk("LIST", "INFOabc") + chunk("fmt ", fmt_body(2, 44100, 16)) + kData),
                "", kPlayed, 44100, 2},
        WavCase{"FmtBodyOf18Bytes", "t.wav", riff(chunk("fmt ", fmt_body(2, 22050, 16, 2)) + kData), "", kPlayed,
                22050, 2},
        WavCase{"CapitalsWithEightBitSamples", "T.WAV", riff(chunk("fmt ", fmt_body(2, 44100, 8)) + kData),
                "is fmt error", kBadFile, 0, 0},
        WavCase{"NoFmt", "t.wav", riff(kData), "is fmt error", kBadFile, 0, 0},
        WavCase{"NoData", "t.wav", riff(chunk("fmt ", fmt_body(2, 44100, 16))), "is fmt error", kBadFile, 0, 0},
        WavCase{"NoRiff", "t.wav", "RIFX" + le32(4) + "WAVE" + chunk("fmt ", fmt_body(2, 44100, 16)) + kData,
                "is not a riff/wave file", kBadFile, 0, 0},
        WavCase{"ZeroChannelsEndAtTheParameters", "t.wav", riff(chunk("fmt ", fmt_body(0, 44100, 16)) + kData), "",
                kBadParams, 0, 0},
        WavCase{"ZeroRateEndsAtTheParameters", "t.wav", riff(chunk("fmt ", fmt_body(2, 0, 16)) + kData), "",
                kBadParams, 0, 0}),
    [](const auto &info) { return info.param.name; });

TEST_F(RingTest, OutputThatCannotOpenIsRetriedUntilInterrupted) {
  qx_set_dev_ring(qxtest::AlsaWorld::kNoSuchDevice);
  qx_set_pth_ring(alsa_.dir().write("tone.raw", bytes_of(tone(1000))).c_str());
  qx_play_ring();
  started_ = true;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (diag_.count(131) < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // A lower bound, since the retries go on at their own pace until the interrupt below.
  EXPECT_GE(diag_.count(131), 3u);
  EXPECT_GE(diag_.count(1037), 3u);
  EXPECT_GE(log_.count("open sa error\n"), 3u);
  qx_interrupt_ring();
  ASSERT_TRUE(wait_ends(1));
  started_ = false;
  EXPECT_EQ(diag_.count(1028), 0u);
  EXPECT_EQ(ring_threads_after_end(), 0);
}

// Two callers at the same moment, again and again: one ring thread at most.
TEST_F(RingTest, SimultaneousPlaysNeverLeaveTwoRingThreads) {
  qx_set_dev_ring("qxtest_null");
  qx_set_pth_ring(alsa_.dir().write("tone.raw", bytes_of(tone(kBlockSamples))).c_str());
  int most = 0;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0};
    auto caller = [&] {
      ++ready;
      // Each caller spins until both have arrived, so that the two plays overlap as closely as
      // possible.
      while (ready.load() < 2) {
      }
      qx_play_ring();
    };
    std::thread a(caller), b(caller);
    a.join();
    b.join();
    // Both callers have returned, but the ring thread may not have begun yet; counting before its
    // Start line could miss it.
    ASSERT_TRUE(log_.wait_for("Start\n")) << round;
    for (int i = 0; i < 10; ++i) {
      most = std::max(most, ring_threads());
      std::this_thread::sleep_for(2ms);
    }
    qx_interrupt_ring();
    ASSERT_TRUE(wait_ends(1)) << round;
    // Without this the old Start and End lines would satisfy the next round's waits at once.
    log_.clear();
    ASSERT_EQ(ring_threads_after_end(), 0) << round;
  }
  // Equality also proves that the counting saw a ring thread at all; 0 would fail too.
  EXPECT_EQ(most, 1);
}

// The built-in ring-tone path lies under the library's root prefix.
TEST_F(RingTest, DefaultPathUnderTheRootPrefix) {
  const std::string root = alsa_.dir().file("root");
  alsa_.dir().write("root/etc/bluetooth/ringtone.raw", bytes_of(tone(1000)));
  qx_set_root_prefix(root.c_str());
  qx_set_pth_ring(nullptr);
  char path[512];
  qx_get_pth_ring(path, sizeof(path));
  EXPECT_EQ(std::string(path), root + "/etc/bluetooth/ringtone.raw");
  g_writes = 0;
  // Set by hand because play_to_end would replace the built-in path with one of its own.
  g_on_write = [](int index) {
    if (index == 1) qx_interrupt_ring();
  };
  qx_play_ring();
  ASSERT_TRUE(wait_ends(1)) << log_.dump();
  g_on_write = nullptr;
  qx_set_root_prefix(nullptr);
  EXPECT_EQ(diag_.count(1028), 1u);
  EXPECT_TRUE(log_.contains("play RingOutpthName = " + root + "/etc/bluetooth/ringtone.raw\n"));
}

TEST_F(RingTest, NameQueries) {
  qx_set_pth_ring(nullptr);
  char small[4];
  qx_get_pth_ring(small, 4);
  EXPECT_TRUE(log_.contains("qx_get_pth_ring - buffer too small\n"));
  char big[512];
  qx_get_pth_ring(big, sizeof(big));
  EXPECT_NE(std::string(big).find("/etc/bluetooth/ringtone.raw"), std::string::npos);
  qx_set_dev_ring(nullptr);
  // The word default and its terminator take exactly the 8 bytes offered.
  qx_get_dev_ring(big, 8);
  EXPECT_STREQ(big, "default");
  qx_get_dev_ring(nullptr, 8);
  EXPECT_TRUE(log_.contains("qx_get_dev_ring - Invalid paramter\n"));
}

}  // namespace
