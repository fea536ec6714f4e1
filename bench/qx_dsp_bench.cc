// The software volume's cost per sample: the smoothed gain while it ramps
// (after every open) and once it has settled (the fixed gain four samples at
// a time), beside a plain scalar loop of the same Q12 multiply. One A2DP
// period is 512 stereo frames, 1,024 samples.
//
//   bench_qx_dsp [benchmark options]   the time per sample of each
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qx_dsp.h"

namespace {

constexpr int kSamples = 1024;

std::vector<int16_t> tone() {
  std::vector<int16_t> v(kSamples);
  for (int i = 0; i < kSamples; ++i) v[i] = static_cast<int16_t>(std::lround(30000.0 * std::sin(i * 0.05)));
  return v;
}

void per_sample(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations() * kSamples);
  // Seconds per sample, printed with its SI prefix (ns).
  state.counters["per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSamples,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SmoothVolumeRamping(benchmark::State &state) {
  auto src = tone();
  std::vector<int16_t> dst(kSamples);
  for (auto _ : state) {
    qx_gain_t gain{0, 0, QX_GAIN_FADE_COEFFICIENT};  // a fresh fade-in every period
    qx_DSP_Smooth_Volume(&gain, dst.data(), src.data(), -6, kSamples);
    benchmark::DoNotOptimize(dst.data());
  }
  per_sample(state);
}

void BM_SmoothVolumeSettled(benchmark::State &state) {
  auto src = tone();
  std::vector<int16_t> dst(kSamples);
  qx_gain_t gain{DB_TABLE_Q12[30], 0, QX_GAIN_FADE_COEFFICIENT};  // -6 dB reached
  for (auto _ : state) {
    qx_DSP_Smooth_Volume(&gain, dst.data(), src.data(), -6, kSamples);
    benchmark::DoNotOptimize(dst.data());
  }
  per_sample(state);
}

void BM_PlainScalarLoop(benchmark::State &state) {
  auto src = tone();
  std::vector<int16_t> dst(kSamples);
  const int32_t gain = DB_TABLE_Q12[30];
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      benchmark::DoNotOptimize(i);  // one sample at a time, as written
      dst[i] = static_cast<int16_t>(std::clamp<int32_t>((src[i] * gain + 2048) >> 12, -32768, 32767));
    }
    benchmark::DoNotOptimize(dst.data());
  }
  per_sample(state);
}

BENCHMARK(BM_SmoothVolumeRamping);
BENCHMARK(BM_SmoothVolumeSettled);
BENCHMARK(BM_PlainScalarLoop);

}  // namespace

BENCHMARK_MAIN();
