#include "audio/aurl/common/real_fft.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "speech/portable/fft/fft_kernels.h"

namespace audio_aurl {
namespace {

using vesko::FftKernels;

constexpr float kSqrtHalf = static_cast<float>(M_SQRT1_2);

// Lengths handled, as log2: 32 … 2048 (128 is no entry plan, but its spine
// pass and complex block serve the longer ones).
constexpr int kMinLog2 = 5;
constexpr int kMaxLog2 = 11;

// Position of X+(s) = sum_n x[n] e^{+2 pi i ns/L} after the complex
// split-radix kernels of size L (L = 1 is the identity).
int32_t ComplexPosition(int32_t size, int32_t s) {
  if (size == 1) return 0;
  return FftKernels::OrderTable(size)[(size - s) % size];
}

// Where bin k (0 < k < M/2) of a real transform of length M ends up in the
// packed work array: the complex index, and whether it is read conjugated.
// Even bins are those of the half-length transform in the first half; the
// pass's complex block of M/4 values holds Y+(s) = conj(X[4s + 1]) =
// X[M - 4s - 1].
void BinPosition(int32_t m, int32_t k, int32_t* index, bool* conjugated) {
  if (k % 2 == 0) {
    BinPosition(m / 2, k / 2, index, conjugated);
    return;
  }
  const int32_t quarter = m / 4;
  if (k % 4 == 1) {
    *index = quarter + ComplexPosition(quarter, (k - 1) / 4);
    *conjugated = true;
  } else {
    *index = quarter + ComplexPosition(quarter, (m - k - 1) / 4);
    *conjugated = false;
  }
}

struct Tables {
  // Per length (log2), for bin k > 0: its float offset in the work array
  // and the factor (1, or -1 where it is read conjugated) of its imaginary
  // part. For N = 32 the signed offsets begin -16, -8, 28, -4, -24, 14.
  std::vector<int32_t> offsets[kMaxLog2 + 1];
  std::vector<float> signs[kMaxLog2 + 1];
  // Twiddle pairs (cos, sin) of 2 pi k / M, from k = 1, per log2 of M.
  const float* twiddles[kMaxLog2 + 1] = {};

  Tables() {
    for (int log = 3; log <= kMaxLog2; ++log) {
      twiddles[log] = FftKernels::TwiddleTable(1 << log);
    }
    for (int log = kMinLog2; log <= kMaxLog2; ++log) {
      const int32_t n = 1 << log;
      offsets[log].assign(n / 2, 0);
      signs[log].assign(n / 2, 1.0f);
      for (int32_t k = 1; k < n / 2; ++k) {
        int32_t index = 0;
        bool conjugated = false;
        BinPosition(n, k, &index, &conjugated);
        offsets[log][k] = 2 * index;
        signs[log][k] = conjugated ? -1.0f : 1.0f;
      }
    }
  }
};

const Tables& GetTables() {
  static const Tables* const tables = new Tables();
  return *tables;
}

// Built at start-up, so the first frame does not pay for the tables.
[[maybe_unused]] const Tables& g_tables_at_load = GetTables();

// The butterfly of one spine pass: p = (a, b), q = (c, d) become
// p' = (a + b, c + d) and q' = ((a - b) + i (c - d)) (tc + i ts).
inline void SpineButterfly(float* p, float* q, float tc, float ts) {
  const float re = p[0] - p[1];
  const float im = q[0] - q[1];
  p[0] = p[0] + p[1];
  p[1] = q[0] + q[1];
  q[0] = re * tc - im * ts;
  q[1] = re * ts + im * tc;
}

// One real spine pass over a length-M real transform held as M/2 packed
// values: p = z[k], q = z[k + M/4] for k < M/4, with t_k = (cos 2 pi k/M,
// sin 2 pi k/M), t_0 = 1. Tables of M up to 512 hold t_1 … t_{M/4-1}.
template <int M>
inline void SpinePass(float* z, const float* table) {
  constexpr int kQuarter = M / 4;
  float* q = z + 2 * kQuarter;
  SpineButterfly(z, q, 1.0f, 0.0f);
  for (int k = 1; k < kQuarter; ++k) {
    SpineButterfly(z + 2 * k, q + 2 * k, table[2 * (k - 1)], table[2 * (k - 1) + 1]);
  }
}

// The same pass for M = 1024 and 2048, whose tables hold only t_1 …
// t_{M/8-1}: forwards below M/8, (sqrt 1/2, sqrt 1/2) at M/8, and
// backwards with cosine and sine exchanged above it, since t_{M/4-j} =
// (sin, cos) of t_j.
template <int M>
inline void SpinePassMirrored(float* z, const float* table) {
  constexpr int kQuarter = M / 4;
  constexpr int kEighth = M / 8;
  float* q = z + 2 * kQuarter;
  SpineButterfly(z, q, 1.0f, 0.0f);
  for (int k = 1; k < kEighth; ++k) {
    SpineButterfly(z + 2 * k, q + 2 * k, table[2 * (k - 1)], table[2 * (k - 1) + 1]);
  }
  SpineButterfly(z + 2 * kEighth, q + 2 * kEighth, kSqrtHalf, kSqrtHalf);
  for (int k = kEighth + 1; k < kQuarter; ++k) {
    const int j = kQuarter - k;
    SpineButterfly(z + 2 * k, q + 2 * k, table[2 * (j - 1) + 1], table[2 * (j - 1)]);
  }
}

template <int L>
inline void ComplexBlock(float* z) {
  if constexpr (L >= 2) FftKernels::SplitRadixForwardInPlace(z, L);
}

template <int M>
struct RealSpine {
  static void Run(float* z, const Tables& tables) {
    if constexpr (M >= 1024) {
      SpinePassMirrored<M>(z, tables.twiddles[__builtin_ctz(M)]);
    } else {
      SpinePass<M>(z, tables.twiddles[__builtin_ctz(M)]);
    }
    RealSpine<M / 2>::Run(z, tables);
    ComplexBlock<M / 4>(z + 2 * (M / 4));
  }
};

// Length 2 held as one packed value (v0, v1): (X[0], X[1]).
template <>
struct RealSpine<2> {
  static void Run(float* z, const Tables&) {
    const float a = z[0];
    const float b = z[1];
    z[0] = a + b;
    z[1] = a - b;
  }
};

// The first spine pass of length N reads the inputs in place of their
// packed form z[c] = (v[c], v[c + N/2]): p = z[k] and q = z[k + N/4] are
// (v[k], v[k + N/2]) and (v[k + N/4], v[k + 3N/4]).
inline void FirstSpineButterfly(const float* __restrict v, float* __restrict z,
                                int n, int k, float tc, float ts) {
  const int quarter = n / 4;
  const float a = v[k];
  const float b = v[k + 2 * quarter];
  const float c = v[k + quarter];
  const float d = v[k + 3 * quarter];
  const float re = a - b;
  const float im = c - d;
  z[2 * k] = a + b;
  z[2 * k + 1] = c + d;
  z[2 * (k + quarter)] = re * tc - im * ts;
  z[2 * (k + quarter) + 1] = re * ts + im * tc;
}

template <int N>
inline void FirstSpinePass(const float* __restrict v, float* __restrict z,
                           const float* table) {
  constexpr int kQuarter = N / 4;
  FirstSpineButterfly(v, z, N, 0, 1.0f, 0.0f);
  if constexpr (N < 1024) {
    for (int k = 1; k < kQuarter; ++k) {
      FirstSpineButterfly(v, z, N, k, table[2 * (k - 1)], table[2 * (k - 1) + 1]);
    }
  } else {
    // The mirrored table: see SpinePassMirrored.
    constexpr int kEighth = N / 8;
    for (int k = 1; k < kEighth; ++k) {
      FirstSpineButterfly(v, z, N, k, table[2 * (k - 1)], table[2 * (k - 1) + 1]);
    }
    FirstSpineButterfly(v, z, N, kEighth, kSqrtHalf, kSqrtHalf);
    for (int k = kEighth + 1; k < kQuarter; ++k) {
      const int j = kQuarter - k;
      FirstSpineButterfly(v, z, N, k, table[2 * (j - 1) + 1], table[2 * (j - 1)]);
    }
  }
}

template <int N>
void RealFftOfLength(const float* in, float* work, float* out) {
  const Tables& tables = GetTables();
  FirstSpinePass<N>(in, work, tables.twiddles[__builtin_ctz(N)]);
  RealSpine<N / 2>::Run(work, tables);
  ComplexBlock<N / 4>(work + 2 * (N / 4));
  const int32_t* __restrict offsets = tables.offsets[__builtin_ctz(N)].data();
  const float* __restrict signs = tables.signs[__builtin_ctz(N)].data();
  const float* __restrict from = work;
  float* __restrict to = out;
  to[0] = from[0];
  to[1] = from[1];
  for (int k = 1; k < N / 2; ++k) {
    const float re = from[offsets[k]];
    const float im = from[offsets[k] + 1];
    to[2 * k] = re;
    to[2 * k + 1] = signs[k] * im;
  }
}

}  // namespace

bool IsSupportedFftLength(int fft_length) {
  return fft_length == 32 || fft_length == 64 || fft_length == 256 ||
         fft_length == 512 || fft_length == 1024 || fft_length == 2048;
}

void RealFft(int fft_length, const float* in, float* work, float* out) {
  switch (fft_length) {
    case 32:
      return RealFftOfLength<32>(in, work, out);
    case 64:
      return RealFftOfLength<64>(in, work, out);
    case 256:
      return RealFftOfLength<256>(in, work, out);
    case 512:
      return RealFftOfLength<512>(in, work, out);
    case 1024:
      return RealFftOfLength<1024>(in, work, out);
    case 2048:
      return RealFftOfLength<2048>(in, work, out);
    default:
      CHECK(false) << ": Unsupported fft_length: " << fft_length;
  }
}

}  // namespace audio_aurl
