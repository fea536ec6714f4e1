#include "qx_dsp.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" const int16_t DB_TABLE_Q12[55] = {
    65,    73,    82,    92,    104,   116,   130,   146,   164,   184,    //
    207,   232,   260,   292,   328,   368,   413,   463,   519,   583,    //
    654,   734,   823,   923,   1036,  1163,  1304,  1464,  1642,  1843,   //
    2067,  2320,  2603,  2920,  3277,  3677,  4125,  4628,  5193,  5827,   //
    6538,  7336,  8231,  9235,  10362, 11626, 13045, 14636, 16422, 18426,  //
    20675, 23197, 26028, 29204, 32767,
};

extern "C" const int16_t DB_TABLE_N40P0_Q15[100] = {
    343,   359,   376,   394,   413,   432,   452,   474,   496,   519,    //
    544,   569,   596,   624,   654,   685,   717,   751,   786,   823,    //
    862,   902,   945,   990,   1036,  1085,  1136,  1190,  1246,  1304,   //
    1366,  1430,  1498,  1568,  1642,  1720,  1801,  1886,  1974,  2067,   //
    2165,  2267,  2374,  2486,  2603,  2725,  2854,  2988,  3129,  3277,   //
    3431,  3593,  3762,  3939,  4125,  4320,  4523,  4736,  4959,  5193,   //
    5438,  5694,  5963,  6244,  6538,  6846,  7169,  7506,  7860,  8231,   //
    8619,  9025,  9450,  9895,  10362, 10850, 11362, 11897, 12458, 13045,  //
    13660, 14303, 14977, 15683, 16422, 17196, 18007, 18855, 19744, 20675,  //
    21649, 22669, 23738, 24856, 26028, 27254, 28539, 29884, 31292, 32767,
};

namespace {

constexpr int kDbTableZero = 36;  // index of 0 dB in DB_TABLE_Q12
constexpr int kSmoothMinDb = -18;
constexpr int kSmoothMaxDb = 18;
constexpr int kVolumeMinDb = -36;
constexpr int kVolumeMaxDb = 36;
constexpr int kFullStageDb = 18;  // the table's top entry
constexpr int kMediaIndexMax = 99;

// GCC 12 for armhf (no NEON) vectorises the high half of a 16 x 16-bit
// product over two samples packed in one 32-bit word with a 32 x 32-bit
// multiply, which mixes the two samples: qx_Media_Volume is kept scalar
// there.
#if defined(__GNUC__) && !defined(__clang__) && defined(__arm__)
#define QX_DSP_NO_GCC_VECTORISE __attribute__((optimize("no-tree-vectorize")))
#else
#define QX_DSP_NO_GCC_VECTORISE
#endif

inline int16_t saturate16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

// Q12 gain with rounding; the shift is arithmetic.
inline int16_t gain_q12(int16_t sample, int32_t gain) { return saturate16((sample * gain + 2048) >> 12); }

// Applies `op` four samples at a time (all four read before any is written,
// as dst may be src; a shape the compiler maps onto the vector unit), then
// the rest one by one.
template <class Op>
void for_each_sample(int16_t *dst, const int16_t *src, int count, Op op) {
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const int16_t s0 = src[i], s1 = src[i + 1], s2 = src[i + 2], s3 = src[i + 3];
    dst[i] = op(s0);
    dst[i + 1] = op(s1);
    dst[i + 2] = op(s2);
    dst[i + 3] = op(s3);
  }
  for (; i < count; ++i) dst[i] = op(src[i]);
}

void fixed_gain(int16_t *dst, const int16_t *src, int32_t gain, int count) {
  for_each_sample(dst, src, count, [gain](int16_t s) { return gain_q12(s, gain); });
}

}  // namespace

extern "C" void qx_DSP_Volume(int16_t *dst, const int16_t *src, int level_db, int count) {
  if (dst == nullptr || src == nullptr || count <= 0) return;
  // The table holds -36..+36 only; a level beyond would read past it.
  level_db = std::clamp(level_db, kVolumeMinDb, kVolumeMaxDb);
  if (level_db == 0) {
    if (dst != src) std::memmove(dst, src, static_cast<size_t>(count) * sizeof(int16_t));
    return;
  }
  if (level_db <= kFullStageDb) {
    fixed_gain(dst, src, DB_TABLE_Q12[level_db + kDbTableZero], count);
    return;
  }
  fixed_gain(dst, src, DB_TABLE_Q12[kFullStageDb + kDbTableZero], count);
  fixed_gain(dst, dst, DB_TABLE_Q12[level_db - kFullStageDb + kDbTableZero], count);
}

extern "C" void qx_DSP_Smooth_Volume(qx_gain_t *state, int16_t *dst, const int16_t *src, int level_db, int count) {
  if (state == nullptr || dst == nullptr || src == nullptr || count <= 0) return;
  level_db = std::clamp(level_db, kSmoothMinDb, kSmoothMaxDb);
  state->target_gain = DB_TABLE_Q12[level_db + kDbTableZero];
  if (state->current_gain == state->target_gain) {
    fixed_gain(dst, src, state->target_gain, count);
    return;
  }
  const int32_t k = state->coefficient;
  const int32_t target = state->target_gain;
  for (int i = 0; i < count; ++i) {
    const int16_t a = saturate16((target * (32767 - k) + 16384) >> 15);
    const int16_t b = saturate16((state->current_gain * k + 16384) >> 15);
    const int16_t g = saturate16(a + b);
    // A ramp that no longer moves lands on the target.
    state->current_gain = g == state->current_gain ? state->target_gain : g;
    dst[i] = gain_q12(src[i], state->current_gain);
  }
}

extern "C" QX_DSP_NO_GCC_VECTORISE void qx_Media_Volume(int16_t *dst, const int16_t *src, int index, int count) {
  if (dst == nullptr || src == nullptr || count <= 0 || index > kMediaIndexMax) return;
  if (index <= 0) {
    std::memset(dst, 0, static_cast<size_t>(count) * sizeof(int16_t));
    return;
  }
  const int32_t gain = DB_TABLE_N40P0_Q15[index - 1];
  for_each_sample(dst, src, count, [gain](int16_t s) { return static_cast<int16_t>((s * gain) >> 16); });
}

extern "C" int qx_Media_Max(const int16_t *samples, int count) {
  if (samples == nullptr) return 0;
  int peak = 0;
  for (int i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  return std::min(peak, 32767);
}
