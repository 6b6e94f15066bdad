// The peak rate of 8-lane fused multiply-adds of one core, measured by a
// register-only loop, for benches that report their arithmetic against it.
// Header only.
#ifndef BENCH_FMA_PEAK_H_
#define BENCH_FMA_PEAK_H_

#include <chrono>
#include <cstdint>

#include "benchmark/benchmark.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bench {

// Peak 8-lane FMA lane-operations per second of one core: twelve independent
// accumulators kept in registers. 0 where there is no AVX2/FMA.
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline double MeasureFmaPeakOnce() {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * i);
  const __m256 m = _mm256_set1_ps(0.999f);
  const __m256 c = _mm256_set1_ps(0.001f);
  constexpr int64_t kIterations = 20000000;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t it = 0; it < kIterations; ++it) {
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
    asm volatile("" : "+x"(a[0]), "+x"(a[1]), "+x"(a[2]), "+x"(a[3]),
                 "+x"(a[4]), "+x"(a[5]), "+x"(a[6]), "+x"(a[7]), "+x"(a[8]),
                 "+x"(a[9]), "+x"(a[10]), "+x"(a[11]));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  float sink = 0;
  for (int i = 0; i < 12; ++i) sink += _mm256_cvtss_f32(a[i]);
  benchmark::DoNotOptimize(sink);
  return kIterations * 12.0 * 8.0 / seconds;
}

// The best of five runs: on a shared machine a run may lose the core for a
// while, which would understate the peak.
inline double MeasureFmaPeak() {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const double peak = MeasureFmaPeakOnce();
    if (peak > best) best = peak;
  }
  return best;
}
#else
inline double MeasureFmaPeak() { return 0.0; }
#endif

// Measured once per process.
inline double FmaPeak() {
  static const double peak = MeasureFmaPeak();
  return peak;
}

}  // namespace bench

#endif  // BENCH_FMA_PEAK_H_
