// Software volume on 16-bit signed samples: gains in dB from fixed-point
// tables, with and without a per-sample smoothing ramp, and the peak level of
// a block. Counts are samples, not frames; destination and source may be the
// same buffer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A smoothed gain. Owners set current_gain 0 and coefficient 32734 at every
// open, so each start fades in from silence.
typedef struct qx_gain_t {
  int16_t current_gain;  // Q12, the gain of the last sample
  int16_t target_gain;   // Q12, from the requested level
  int16_t coefficient;   // Q15 smoothing factor
} qx_gain_t;

// Entry k = round(32767 x 10^((k - 54) / 20)); entry L + 36 is L dB in Q12
// (-36 dB .. +18 dB; 0 dB is 4125).
extern const int16_t DB_TABLE_Q12[55];
// Entry i - 1 = round(32767 x 10^(-0.02 x (100 - i))), i = 1..100: 0.4 dB
// steps from -39.6 dB to 0 dB in Q15.
extern const int16_t DB_TABLE_N40P0_Q15[100];

// The fade state's values at an open.
#define QX_GAIN_FADE_COEFFICIENT 32734

// Ramps towards the gain of `level_db` (clamped to -18..+18).
void qx_DSP_Smooth_Volume(qx_gain_t *state, int16_t *dst, const int16_t *src, int level_db, int count);
// A fixed gain of `level_db` (-36..+36; outside, the nearest end); 0 copies.
void qx_DSP_Volume(int16_t *dst, const int16_t *src, int level_db, int count);
// index > 99: nothing written; index <= 0: zeros; else (sample x
// DB_TABLE_N40P0_Q15[index - 1]) >> 16.
void qx_Media_Volume(int16_t *dst, const int16_t *src, int index, int count);
// The largest absolute sample, capped at 32767; 0 for an empty block.
int qx_Media_Max(const int16_t *samples, int count);

#ifdef __cplusplus
}
#endif
