// The peak rates of one core's 8-lane float fused multiply-adds and of its
// 16-bit integer multiply-accumulates, each measured by a register-only loop,
// for benches that report their arithmetic against them.
// Header only.
#ifndef BENCH_FMA_PEAK_H_
#define BENCH_FMA_PEAK_H_

#include <time.h>

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bench {

// The CPU time of the calling thread: a loop that loses the core to another
// process is not charged for the time it waited (Google Benchmark's rates
// are per CPU second too).
inline double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

// Peak 8-lane FMA lane-operations per second of one core: twelve independent
// chains, each in a fixed ymm register for the whole loop (written in
// assembly, so the compiler can neither spill them nor fold the loop), four
// rounds of twelve FMAs per pass. Twelve chains cover the latency of two
// FMA pipes of up to six cycles. 0 where there is no AVX2/FMA.
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline double MeasureFmaPeakOnce() {
  alignas(32) float init[8] = {0.5f, 0.25f, 0.125f, 0.75f,
                               0.3f, 0.6f,  0.9f,   0.1f};
  alignas(32) const float mul[8] = {0.999f, 0.999f, 0.999f, 0.999f,
                                    0.999f, 0.999f, 0.999f, 0.999f};
  alignas(32) const float add[8] = {0.001f, 0.001f, 0.001f, 0.001f,
                                    0.001f, 0.001f, 0.001f, 0.001f};
  alignas(32) float out[8];
  constexpr int64_t kPasses = 5000000;  // 48 FMAs each
  int64_t passes = kPasses;
  const double start = ThreadSeconds();
  // a = a * m + c converges to 1: no overflow and no denormals.
  asm volatile(
      "vmovaps (%[init]), %%ymm0\n\t"
      "vmovaps %%ymm0, %%ymm1\n\t"
      "vmovaps %%ymm0, %%ymm2\n\t"
      "vmovaps %%ymm0, %%ymm3\n\t"
      "vmovaps %%ymm0, %%ymm4\n\t"
      "vmovaps %%ymm0, %%ymm5\n\t"
      "vmovaps %%ymm0, %%ymm6\n\t"
      "vmovaps %%ymm0, %%ymm7\n\t"
      "vmovaps %%ymm0, %%ymm8\n\t"
      "vmovaps %%ymm0, %%ymm9\n\t"
      "vmovaps %%ymm0, %%ymm10\n\t"
      "vmovaps %%ymm0, %%ymm11\n\t"
      "vmovaps (%[mul]), %%ymm12\n\t"
      "vmovaps (%[add]), %%ymm13\n\t"
      ".p2align 5\n"
      "1:\n\t"
      ".rept 4\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm0\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm1\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm2\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm3\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm4\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm5\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm6\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm7\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm8\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm9\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm10\n\t"
      "vfmadd213ps %%ymm13, %%ymm12, %%ymm11\n\t"
      ".endr\n\t"
      "dec %[passes]\n\t"
      "jnz 1b\n\t"
      "vaddps %%ymm1, %%ymm0, %%ymm0\n\t"
      "vaddps %%ymm3, %%ymm2, %%ymm2\n\t"
      "vaddps %%ymm5, %%ymm4, %%ymm4\n\t"
      "vaddps %%ymm7, %%ymm6, %%ymm6\n\t"
      "vaddps %%ymm9, %%ymm8, %%ymm8\n\t"
      "vaddps %%ymm11, %%ymm10, %%ymm10\n\t"
      "vaddps %%ymm2, %%ymm0, %%ymm0\n\t"
      "vaddps %%ymm6, %%ymm4, %%ymm4\n\t"
      "vaddps %%ymm10, %%ymm8, %%ymm8\n\t"
      "vaddps %%ymm4, %%ymm0, %%ymm0\n\t"
      "vaddps %%ymm8, %%ymm0, %%ymm0\n\t"
      "vmovaps %%ymm0, (%[out])\n\t"
      "vzeroupper\n\t"
      : [passes] "+r"(passes)
      : [init] "r"(init), [mul] "r"(mul), [add] "r"(add), [out] "r"(out)
      : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
        "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "cc");
  const double seconds = ThreadSeconds() - start;
  // The sum of the twelve chains is 12 once they have converged; reading it
  // keeps the result live.
  volatile float sink = out[0];
  (void)sink;
  return kPasses * 48.0 * 8.0 / seconds;
}

// The best of seven runs: on a shared machine a run may lose the core for a
// while, which would understate the peak.
template <typename Measure>
inline double BestOfSevenRuns(Measure measure) {
  double best = 0;
  for (int run = 0; run < 7; ++run) {
    const double peak = measure();
    if (peak > best) best = peak;
  }
  return best;
}

inline double MeasureFmaPeak() { return BestOfSevenRuns(MeasureFmaPeakOnce); }

// Peak 16-bit multiply-accumulates per second of one core in the integer
// matrix kernels' step: vpmaddwd (sixteen int16 products, summed in pairs
// into eight int32 lanes) and vpaddd into an accumulator. Its unit is not
// the float FMA's: one such step does 16 multiply-accumulates where an
// 8-lane FMA does 8, so integer products are set against this peak. Six
// accumulators in fixed registers (an add's latency is one cycle), the
// products in six others; integer sums wrap, so no value goes wrong.
__attribute__((target("avx2"))) inline double MeasureMaddPeakOnce() {
  alignas(32) const int16_t ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  alignas(32) int32_t out[8];
  constexpr int64_t kPasses = 5000000;  // 24 steps each
  int64_t passes = kPasses;
  const double start = ThreadSeconds();
  asm volatile(
      "vpxor %%ymm0, %%ymm0, %%ymm0\n\t"
      "vpxor %%ymm1, %%ymm1, %%ymm1\n\t"
      "vpxor %%ymm2, %%ymm2, %%ymm2\n\t"
      "vpxor %%ymm3, %%ymm3, %%ymm3\n\t"
      "vpxor %%ymm4, %%ymm4, %%ymm4\n\t"
      "vpxor %%ymm5, %%ymm5, %%ymm5\n\t"
      "vmovdqa (%[ones]), %%ymm12\n\t"
      "vmovdqa %%ymm12, %%ymm13\n\t"
      ".p2align 5\n"
      "1:\n\t"
      ".rept 4\n\t"
      "vpmaddwd %%ymm13, %%ymm12, %%ymm6\n\t"
      "vpmaddwd %%ymm13, %%ymm12, %%ymm7\n\t"
      "vpmaddwd %%ymm13, %%ymm12, %%ymm8\n\t"
      "vpmaddwd %%ymm13, %%ymm12, %%ymm9\n\t"
      "vpmaddwd %%ymm13, %%ymm12, %%ymm10\n\t"
      "vpmaddwd %%ymm13, %%ymm12, %%ymm11\n\t"
      "vpaddd %%ymm6, %%ymm0, %%ymm0\n\t"
      "vpaddd %%ymm7, %%ymm1, %%ymm1\n\t"
      "vpaddd %%ymm8, %%ymm2, %%ymm2\n\t"
      "vpaddd %%ymm9, %%ymm3, %%ymm3\n\t"
      "vpaddd %%ymm10, %%ymm4, %%ymm4\n\t"
      "vpaddd %%ymm11, %%ymm5, %%ymm5\n\t"
      ".endr\n\t"
      "dec %[passes]\n\t"
      "jnz 1b\n\t"
      "vpaddd %%ymm1, %%ymm0, %%ymm0\n\t"
      "vpaddd %%ymm3, %%ymm2, %%ymm2\n\t"
      "vpaddd %%ymm5, %%ymm4, %%ymm4\n\t"
      "vpaddd %%ymm2, %%ymm0, %%ymm0\n\t"
      "vpaddd %%ymm4, %%ymm0, %%ymm0\n\t"
      "vmovdqa %%ymm0, (%[out])\n\t"
      "vzeroupper\n\t"
      : [passes] "+r"(passes)
      : [ones] "r"(ones), [out] "r"(out)
      : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
        "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "cc");
  const double seconds = ThreadSeconds() - start;
  volatile int32_t sink = out[0];
  (void)sink;
  return kPasses * 24.0 * 16.0 / seconds;
}

inline double MeasureMaddPeak() { return BestOfSevenRuns(MeasureMaddPeakOnce); }
#else
inline double MeasureFmaPeak() { return 0.0; }
inline double MeasureMaddPeak() { return 0.0; }
#endif

// Measured once per process.
inline double FmaPeak() {
  static const double peak = MeasureFmaPeak();
  return peak;
}
inline double MaddPeak() {
  static const double peak = MeasureMaddPeak();
  return peak;
}

}  // namespace bench

#endif  // BENCH_FMA_PEAK_H_
