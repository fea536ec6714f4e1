// ctest: LABELS=tsan
// ctest: WRAP=snd_pcm_hw_params_set_rate_near,snd_pcm_writei,snd_pcm_state,snd_pcm_prepare,snd_pcm_resume
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "alsa_world.h"
#include "log_capture.h"
#include "qx_sa.h"

// The seam on the wrapper's ALSA calls: what no stock device shows without
// hardware (another rate granted, a descriptor in a bad state, a failing
// prepare or resume). Everything not forced goes to ALSA.
namespace {
// Shared by the wrappers and the tests. After clear() the rate, write, state and prepare calls
// pass through to ALSA; a test sets a field to force one answer.
struct Seam {
  std::atomic<unsigned> grant_rate{0};
  std::atomic<int> bad_state_writes{0};  // writes answered -EBADFD
  // Minus 1 means not forced. Zero could not serve, as it is a valid ALSA state.
  std::atomic<int> forced_state{-1};     // while bad_state_writes are due
  // ALSA's prepare returns 0 or a negative error, so 1 is free to mean pass through.
  std::atomic<int> prepare_result{1};    // 1: ALSA's own
  // Has no pass-through value: the resume wrapper returns this and does not call ALSA.
  std::atomic<int> resume_result{0};
  std::atomic<int> writes{0};
  std::atomic<int> prepares{0};
  std::atomic<int> resumes{0};
  void clear() {
    grant_rate = 0;
    bad_state_writes = 0;
    forced_state = -1;
    prepare_result = 1;
    resume_result = 0;
    writes = prepares = resumes = 0;
  }
};
Seam g_seam;
// A write that spins in a bad state ends here instead of hanging the test.
constexpr int kSpinLimit = 1000;
}  // namespace

extern "C" {
int __real_snd_pcm_hw_params_set_rate_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned *, int *);
snd_pcm_sframes_t __real_snd_pcm_writei(snd_pcm_t *, const void *, snd_pcm_uframes_t);
snd_pcm_state_t __real_snd_pcm_state(snd_pcm_t *);
int __real_snd_pcm_prepare(snd_pcm_t *);
int __real_snd_pcm_resume(snd_pcm_t *);

int __wrap_snd_pcm_hw_params_set_rate_near(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, unsigned *rate, int *dir) {
  int rc = __real_snd_pcm_hw_params_set_rate_near(pcm, hw, rate, dir);
  // ALSA first handles the real request, then just the reported rate is replaced. The call still
  // succeeds, so the caller can notice the difference only by comparing rates.
  if (g_seam.grant_rate != 0) *rate = g_seam.grant_rate;
  return rc;
}
snd_pcm_sframes_t __wrap_snd_pcm_writei(snd_pcm_t *pcm, const void *buf, snd_pcm_uframes_t n) {
  // Refused writes count too, so one refusal and its retry make 2.
  int count = ++g_seam.writes;
  if (g_seam.bad_state_writes > 0) {
    // Applies only while refusals are still due: a caller that keeps retrying gets -EIO from write
    // 1001 on, an error other than the one it is looping on.
    if (count > kSpinLimit) return -EIO;
    --g_seam.bad_state_writes;
    return -EBADFD;
  }
  return __real_snd_pcm_writei(pcm, buf, n);
}
snd_pcm_state_t __wrap_snd_pcm_state(snd_pcm_t *pcm) {
  int forced = g_seam.forced_state;
  return forced >= 0 ? static_cast<snd_pcm_state_t>(forced) : __real_snd_pcm_state(pcm);
}
int __wrap_snd_pcm_prepare(snd_pcm_t *pcm) {
  ++g_seam.prepares;
  // Once no refusal is due, a prepare ends the forced state, as a real one would leave it. This
  // happens even when the prepare itself is forced to fail.
  if (g_seam.forced_state >= 0 && g_seam.bad_state_writes == 0) g_seam.forced_state = -1;
  int forced = g_seam.prepare_result;
  return forced != 1 ? forced : __real_snd_pcm_prepare(pcm);
}
int __wrap_snd_pcm_resume(snd_pcm_t *) {
  ++g_seam.resumes;
  return g_seam.resume_result;
}
}

namespace {

class SaTest : public ::testing::Test {
 protected:
  void SetUp() override { g_seam.clear(); }
  void TearDown() override {
    // Closing logs the device name, so it comes before the name is taken away. Tests that have
    // already closed the record can pass here too, since a second close returns 0.
    qx_sa_close(&sa_);
    qx_sa_set_device(&sa_, nullptr);
    g_seam.clear();
  }
  // A playback record as the ring output's: S16_LE stereo 44,100 Hz, 8192 /
  // 1024 frames.
  qx_sa_t record(const char *device, int stream = SND_PCM_STREAM_PLAYBACK) {
    // Zeroed first, so the descriptor is null until qx_sa_open sets it.
    qx_sa_t sa{};
    sa.format = SND_PCM_FORMAT_S16_LE;
    sa.channels = 2;
    sa.rate = 44100;
    sa.resample = 1;
    sa.buffer_size = 8192;
    sa.period = 1024;
    sa.stream = stream;
    qx_sa_set_device(&sa, device);
    return sa;
  }
  // Runs the steps in the order they need and returns the number of the one that failed, so a
  // failed assertion shows where it stopped. Whatever was opened is left for TearDown to close.
  int open_all() {
    if (qx_sa_open(&sa_) != 0) return 1;
    if (qx_sa_set_params(&sa_) != 0) return 2;
    if (qx_sa_prepare(&sa_) != 0) return 3;
    return 0;
  }
  qxtest::AlsaWorld alsa_;
  qxtest::LogCapture log_{false};  // the wrapper's lines ignore the switch
  qx_sa_t sa_{};
};

TEST_F(SaTest, FileDeviceOpensTakesParametersAndKeepsTheFramesWritten) {
  sa_ = record("qxtest_wav");
  ASSERT_EQ(open_all(), 0) << log_.dump();
  EXPECT_EQ(sa_.buffer_size, 8192);
  // The division drops the fraction: 8192000000 / 44100 gives 185759 microseconds. The product
  // does not fit in 32 bits, hence the LL.
  EXPECT_EQ(sa_.buffer_time_us, 8192 * 1000000LL / 44100);
  EXPECT_TRUE(log_.contains("qx_dsp qx_sa_prepare("));
  EXPECT_TRUE(log_.contains("alsa buffer size = 8192, period = 1024 \n"));
  EXPECT_TRUE(log_.contains("snd_pcm_open: qxtest_wav\n"));
  // 10 frames of 2 channels with 2 bytes each; a negative count gives 0 and not a negative size.
  EXPECT_EQ(qx_sa_frame_to_byte(&sa_, 10), 40);
  EXPECT_EQ(qx_sa_frame_to_byte(&sa_, -1), 0);
  std::vector<int16_t> frames(2 * 3000);
  // Values past 32767 wrap to negative ones, e.g. the last, 5999 * 7 = 41993, becomes -23543, so
  // both signs are covered.
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int16_t>(i * 7);
  ASSERT_EQ(qx_sa_write(&sa_, frames.data(), 3000), 3000);
  // Play-out starts only with a full buffer.
  EXPECT_EQ(qx_sa_is_runtime(&sa_), 0);
  // 3000 frames are already queued, so 8192 more must fill the 8192-frame buffer and start the
  // play-out.
  std::vector<int16_t> more(2 * 8192);
  ASSERT_EQ(qx_sa_write(&sa_, more.data(), 8192), 8192);
  EXPECT_EQ(qx_sa_is_runtime(&sa_), 1);
  EXPECT_EQ(qx_sa_close(&sa_), 0);
  EXPECT_EQ(sa_.pcm, nullptr);
  EXPECT_TRUE(log_.contains("snd_pcm_close: qxtest_wav\n"));
  auto wav = qxtest::read_wav(alsa_.wav_path());
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.rate, 44100u);
  EXPECT_EQ(wav.channels, 2u);
  // The recording may go on with the zero frames of the second write; just its beginning is
  // compared.
  ASSERT_GE(wav.samples.size(), frames.size());
  EXPECT_TRUE(std::equal(frames.begin(), frames.end(), wav.samples.begin()));
}

TEST_F(SaTest, NullDeviceOpensMonoAt16k) {
  sa_ = record("qxtest_null");
  sa_.channels = 1;
  sa_.rate = 16000;
  ASSERT_EQ(open_all(), 0) << log_.dump();
  EXPECT_EQ(sa_.buffer_size, 8192);
  std::vector<int16_t> frames(1024);
  EXPECT_EQ(qx_sa_write(&sa_, frames.data(), 1024), 1024);
}

TEST_F(SaTest, UndefinedDeviceFailsToOpen) {
  sa_ = record(qxtest::AlsaWorld::kNoSuchDevice);
  EXPECT_EQ(qx_sa_open(&sa_), -2);
  EXPECT_EQ(sa_.pcm, nullptr);
  EXPECT_TRUE(log_.contains("open qxtest_nosuch error: "));
  // With no open descriptor the later steps return the same -2 instead of going on.
  EXPECT_EQ(qx_sa_set_params(&sa_), -2);
  EXPECT_EQ(qx_sa_prepare(&sa_), -2);
}

TEST_F(SaTest, AnotherRateGrantedFailsWithBothRatesLogged) {
  sa_ = record("qxtest_null");
  ASSERT_EQ(qx_sa_open(&sa_), 0);
  // Set after the open and left in force, so both the direct call and the one through the record
  // see 48000.
  g_seam.grant_rate = 48000;
  EXPECT_EQ(qx_pcm_set_params(sa_.pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 44100, 1, 8192, 1024),
            -22);
  EXPECT_TRUE(log_.contains("Rate doesn't match (requested 44100Hz, get 48000Hz)\n"));
  // Drops the line of the direct call, so the count of 2 below belongs to qx_sa_set_params alone.
  log_.clear();
  EXPECT_EQ(qx_sa_set_params(&sa_), -2);
  EXPECT_EQ(log_.count("Rate doesn't match"), 2u);  // also with buffer and period left to ALSA
  EXPECT_TRUE(log_.contains("Alsa qxtest_null setparams error: "));
}

TEST_F(SaTest, WriteOnACaptureOrClosedDescriptorIsRefused) {
  sa_ = record("qxtest_null", SND_PCM_STREAM_CAPTURE);
  ASSERT_EQ(qx_sa_open(&sa_), 0);
  std::vector<int16_t> frames(64);
  EXPECT_EQ(qx_sa_write(&sa_, frames.data(), 32), -1);
  qx_sa_close(&sa_);
  // Back to playback, so that the closed descriptor is the one remaining reason to refuse.
  sa_.stream = SND_PCM_STREAM_PLAYBACK;
  EXPECT_EQ(qx_sa_write(&sa_, frames.data(), 32), -1);
  // Both refusals came before any ALSA write was tried.
  EXPECT_EQ(g_seam.writes.load(), 0);
  EXPECT_EQ(qx_sa_close(&sa_), 0);
}

TEST_F(SaTest, CaptureReadsFromTheNullDevice) {
  sa_ = record("qxtest_null", SND_PCM_STREAM_CAPTURE);
  ASSERT_EQ(open_all(), 0) << log_.dump();
  std::vector<int16_t> frames(2 * 1024, 5);
  EXPECT_EQ(qx_sa_read(&sa_, frames.data(), 1024), 1024);
  // Only the record's field changes, while the descriptor is still an open capture one: the
  // refusal follows the field.
  sa_.stream = SND_PCM_STREAM_PLAYBACK;
  EXPECT_EQ(qx_sa_read(&sa_, frames.data(), 16), -1);  // not a capture record
}

// -EBADFD from a write: what state ALSA reports decides the step.
struct BadStateCase {
  std::string name;
  int state;
  int prepare_result;  // 1: ALSA's own
  int resume_result;
  int result;  // of the 256-frame write
  // Includes the refused first write: 2 means it was tried again, 1 that the error was returned at
  // once.
  int writes;
  int prepares;
  int resumes;
};

void PrintTo(const BadStateCase &c, std::ostream *os) { *os << c.name; }

class SaBadState : public SaTest, public ::testing::WithParamInterface<BadStateCase> {};

TEST_P(SaBadState, RecoversOrReturns) {
  const auto &c = GetParam();
  sa_ = record("qxtest_null");
  // The counters run from SetUp and are not reset after this. The Disconnected case expects 0
  // prepares, so opening must not add one through the wrapper.
  ASSERT_EQ(open_all(), 0);
  // One refusal: the first write gets -EBADFD and a retry goes to ALSA.
  g_seam.bad_state_writes = 1;
  g_seam.forced_state = c.state;
  g_seam.prepare_result = c.prepare_result;
  g_seam.resume_result = c.resume_result;
  std::vector<int16_t> frames(512);
  EXPECT_EQ(qx_sa_write(&sa_, frames.data(), 256), c.result);
  EXPECT_EQ(g_seam.writes.load(), c.writes);
  EXPECT_EQ(g_seam.prepares.load(), c.prepares);
  EXPECT_EQ(g_seam.resumes.load(), c.resumes);
}

// Traced for Suspended: write 1 is refused, resume returns 0, prepare goes to ALSA, write 2 takes
// the 256 frames. A failing resume stops before the prepare, and a failing prepare before the
// second write; each returns its own error.
INSTANTIATE_TEST_SUITE_P(
    Write, SaBadState,
    ::testing::Values(BadStateCase{"SetupIsPrepared", SND_PCM_STATE_SETUP, 1, 0, 256, 2, 1, 0},
                      BadStateCase{"SuspendedIsResumedAndPrepared", SND_PCM_STATE_SUSPENDED, 1, 0, 256, 2, 1, 1},
                      BadStateCase{"DisconnectedIsReturned", SND_PCM_STATE_DISCONNECTED, 1, 0, -EBADFD, 1, 0, 0},
                      BadStateCase{"FailingPrepareIsReturned", SND_PCM_STATE_SETUP, -EIO, 0, -EIO, 1, 1, 0},
                      BadStateCase{"FailingResumeIsReturned", SND_PCM_STATE_SUSPENDED, 1, -ENOSYS, -ENOSYS, 1, 0, 1}),
    [](const auto &info) { return info.param.name; });

TEST_F(SaTest, SettersAndTimestamp) {
  sa_ = record("qxtest_null");
  qx_sa_set_sampleRate(&sa_, 48000);
  // The rate is set first because the time is derived from it: 4800 frames at 48000 Hz last 100000
  // microseconds.
  EXPECT_EQ(qx_sa_set_bufferSize(&sa_, 4800), 4800);
  EXPECT_EQ(sa_.buffer_time_us, 100000);
  EXPECT_TRUE(log_.contains("alsa buffer time = 100000\n"));
  qx_sa_set_period(&sa_, 480);
  qx_sa_set_format(&sa_, SND_PCM_FORMAT_S16_LE);
  EXPECT_EQ(sa_.period, 480);
  EXPECT_EQ(qx_sa_volume(&sa_, 50), 0);
  EXPECT_EQ(current_timestamp(&sa_), 0);  // closed
  EXPECT_EQ(qx_sa_timestamp(&sa_), 0);
  EXPECT_EQ(sa_.timestamp_us, 0);
}

}  // namespace
