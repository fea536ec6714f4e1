// The software volume written out plainly, one sample at a time: the
// reference the audio tests hold the library's output against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qx_dsp.h"

namespace qxtest {

inline int16_t sat16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); }
// A sample times a Q12 gain, rounded and saturated.
inline int16_t mul_q12(int16_t s, int32_t g) { return sat16((s * g + 2048) >> 12); }
// The Q12 gain of a level in dB (-36 to +18), from the table's formula.
inline int16_t gain_of_db(int db) {
  return static_cast<int16_t>(std::lround(32767.0 * std::pow(10.0, (db + 36 - 54) / 20.0)));
}

// The smoothing: a ramp from the gain of the last sample towards the target.
struct RefGain {
  int32_t current = 0;
  int16_t step(int16_t s, int32_t target, int32_t k = QX_GAIN_FADE_COEFFICIENT) {
    const int16_t a = sat16((target * (32767 - k) + 16384) >> 15);
    const int16_t b = sat16((current * k + 16384) >> 15);
    const int16_t g = sat16(a + b);
    current = g == current ? target : g;
    return mul_q12(s, current);
  }
  void block(std::vector<int16_t> &out, const int16_t *src, int n, int db) {
    for (int i = 0; i < n; ++i) out.push_back(step(src[i], gain_of_db(db)));
  }
};

}  // namespace qxtest
