/*
 * Checks the gain tables and the sample-scaling functions against plain arithmetic, one sample at
 * a time. The tables are recomputed from their formulas, while the expected samples come from a
 * fixed-point multiply and, for the ramp, from a reference that advances one sample per step. The
 * ramp's state sits in a qx_gain_t that each test builds for itself, so the tests share nothing
 * and can run in any order. Results are compared exactly, so a change in rounding or saturation
 * counts as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gain_reference.h"
#include "qx_dsp.h"

namespace {

// The tables from their formulas.
int16_t q12_entry(int k) { return static_cast<int16_t>(std::lround(32767.0 * std::pow(10.0, (k - 54) / 20.0))); }
// Steps of 0.4 dB below full scale at 100: entry 50 is 32767 * 10^-1, rounded to 3277.
int16_t q15_entry(int i) { return static_cast<int16_t>(std::lround(32767.0 * std::pow(10.0, -0.02 * (100 - i)))); }
using qxtest::gain_of_db;
using qxtest::mul_q12;
using qxtest::RefGain;

std::vector<int16_t> tone(int n) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(30000.0 * std::sin(i * 0.05)));
  return v;
}

TEST(DspTables, MatchTheirFormulas) {
  // Index k stands for k - 36 dB: index 0 is -18 dB, 36 is 0 dB (4125) and 54 is +18 dB, where the
  // entry reaches 32767, the largest int16_t.
  for (int k = 0; k < 55; ++k) EXPECT_EQ(DB_TABLE_Q12[k], q12_entry(k)) << k;
  // Percent i sits at index i - 1, so 0 % has no entry.
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(DB_TABLE_N40P0_Q15[i - 1], q15_entry(i)) << i;
  EXPECT_EQ(DB_TABLE_Q12[36], 4125);
}

TEST(SmoothVolume, LevelsBeyondTheRangeAreClamped) {
  struct Case {
    int asked;
    int plays;
  } cases[] = {{-25, -18}, {-18, -18}, {30, 18}, {18, 18}, {-5, -5}};
  for (const auto &c : cases) {
    qx_gain_t state{0, 0, QX_GAIN_FADE_COEFFICIENT};
    auto src = tone(64);
    std::vector<int16_t> out(64);
    // 64 samples are enough because the target is set by the call itself, however far the ramp has
    // come.
    qx_DSP_Smooth_Volume(&state, out.data(), src.data(), c.asked, 64);
    EXPECT_EQ(state.target_gain, gain_of_db(c.plays)) << c.asked;
  }
}

TEST(SmoothVolume, FirstCallAfterTheResetRisesFromSilenceAndSettlesOnTheTarget) {
  qx_gain_t state{0, 0, QX_GAIN_FADE_COEFFICIENT};
  const int n = 20000;
  auto src = tone(n);
  std::vector<int16_t> out(n);
  qx_DSP_Smooth_Volume(&state, out.data(), src.data(), -6, n);
  RefGain ref;
  const int16_t target = gain_of_db(-6);
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], ref.step(src[i], target, QX_GAIN_FADE_COEFFICIENT)) << i;
  EXPECT_EQ(out[0], 0);
  // Sample 20 of the tone is about 25244, so the output must still be below about 2524.
  EXPECT_LT(std::abs(out[20]), std::abs(src[20]) / 10);
  EXPECT_EQ(state.current_gain, target);  // exactly, not near
  // Settled: the next call is the fixed gain.
  std::vector<int16_t> again(100);
  qx_DSP_Smooth_Volume(&state, again.data(), src.data(), -6, 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(again[i], mul_q12(src[i], target));
}

TEST(DspVolume, ZeroCopiesAndTwentyFourSaturatesInTheFirstStage) {
  std::vector<int16_t> src = {32767, -32768, 1000, -1000, 5, 0, 77};
  std::vector<int16_t> out(src.size());
  qx_DSP_Volume(out.data(), src.data(), 0, static_cast<int>(src.size()));
  EXPECT_EQ(out, src);
  // +24 dB does not fit a single int16_t gain, so it is applied as +18 dB (32767) and then +6 dB,
  // with saturation after each stage.
  qx_DSP_Volume(out.data(), src.data(), 24, static_cast<int>(src.size()));
  const int16_t six = gain_of_db(6);
  for (size_t i = 0; i < src.size(); ++i) EXPECT_EQ(out[i], mul_q12(mul_q12(src[i], 32767), six)) << i;
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  qx_DSP_Volume(out.data(), src.data(), -12, static_cast<int>(src.size()));
  for (size_t i = 0; i < src.size(); ++i) EXPECT_EQ(out[i], mul_q12(src[i], gain_of_db(-12))) << i;
}

TEST(MediaVolume, IndexesAtTheEnds) {
  std::vector<int16_t> src = {1000, -2000, 3000};
  // The sevens show whether the output is touched at all: at 100 nothing is written, not even a
  // copy of the source, while at 0 zeros are written.
  std::vector<int16_t> out = {7, 7, 7};
  qx_Media_Volume(out.data(), src.data(), 100, 3);
  EXPECT_EQ(out, (std::vector<int16_t>{7, 7, 7}));
  qx_Media_Volume(out.data(), src.data(), 0, 3);
  EXPECT_EQ(out, (std::vector<int16_t>{0, 0, 0}));
  qx_Media_Volume(out.data(), src.data(), 50, 3);
  // With the entry 3277, 1000 gives 3277000 >> 16 = 50. The shift rounds down, so -2000 gives -101
  // and not -100.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], static_cast<int16_t>((src[i] * q15_entry(50)) >> 16));
}

TEST(MediaMax, PeakCappedAndEmpty) {
  std::vector<int16_t> v = {5, -32768, 100};
  // The magnitude of -32768 is 32768, one more than an int16_t can hold, so the peak is capped at
  // 32767.
  EXPECT_EQ(qx_Media_Max(v.data(), 3), 32767);
  EXPECT_EQ(qx_Media_Max(v.data(), 0), 0);
  std::vector<int16_t> w = {5, -300, 299};
  EXPECT_EQ(qx_Media_Max(w.data(), 3), 300);
}

// The four-at-a-time blocks and their tail give what a plain loop gives, for
// every length across the block edge, in place and apart.
TEST(DspVolume, FourAtATimeMatchesAPlainLoopForLengthsZeroToNine) {
  const auto src = tone(9);
  // Lengths up to 9 cover no block, one and two full blocks of four, with each possible tail of 0
  // to 3 samples.
  for (int n = 0; n <= 9; ++n) {
    for (int db : {-12, 7, 30}) {
      // Expected and actual buffers both start as copies of the source, so comparing all nine
      // samples also proves that nothing past n is written.
      std::vector<int16_t> want(src.begin(), src.end());
      for (int i = 0; i < n; ++i) {
        int16_t s = src[i];
        want[i] = db > 18 ? mul_q12(mul_q12(s, 32767), gain_of_db(db - 18)) : mul_q12(s, gain_of_db(db));
      }
      std::vector<int16_t> apart(src.begin(), src.end());
      qx_DSP_Volume(apart.data(), src.data(), db, n);
      EXPECT_EQ(apart, want) << n << " " << db;
      std::vector<int16_t> in_place(src.begin(), src.end());
      qx_DSP_Volume(in_place.data(), in_place.data(), db, n);
      EXPECT_EQ(in_place, want) << n << " " << db;
    }
    std::vector<int16_t> media(src.begin(), src.end());
    std::vector<int16_t> media_want(src.begin(), src.end());
    for (int i = 0; i < n; ++i) media_want[i] = static_cast<int16_t>((src[i] * q15_entry(37)) >> 16);
    qx_Media_Volume(media.data(), media.data(), 37, n);
    EXPECT_EQ(media, media_want) << n;
    // Starts with the gain already at the -3 dB target, so no ramp runs and the fixed gain must
    // hold from the first sample.
    qx_gain_t settled{gain_of_db(-3), 0, QX_GAIN_FADE_COEFFICIENT};
    std::vector<int16_t> smooth(src.begin(), src.end());
    qx_DSP_Smooth_Volume(&settled, smooth.data(), smooth.data(), -3, n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(smooth[i], mul_q12(src[i], gain_of_db(-3))) << n;
  }
}

}  // namespace
