#include "audio/aurl/common/real_fft.h"

#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether the passes and the gather run SSE2 vector loops first.
#if defined(__SSE2__)
constexpr bool kVectorized = true;
#else
constexpr bool kVectorized = false;
#endif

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
  // (offsets[k]) and the factors of its real part (signs[2k], always 1) and
  // of its imaginary part (signs[2k + 1]: 1, or -1 where it is read
  // conjugated), so that the factors of two bins load as one vector. For
  // N = 32 the signed offsets begin -16, -8, 28, -4, -24, 14.
  std::vector<int32_t> offsets[kMaxLog2 + 1];
  std::vector<float> signs[kMaxLog2 + 1];
  // Per log2 of M (4 … 2048), the twiddles t_k = (cos 2 pi k/M, sin 2 pi
  // k/M) of a spine pass for k < M/4 as separate cosine and sine rows, so
  // that four neighbouring k load as one vector each. t_0 = (1, 0) is
  // multiplied out like the others.
  std::vector<float> spine_cos[kMaxLog2 + 1];
  std::vector<float> spine_sin[kMaxLog2 + 1];

  Tables() {
    for (int log = 2; log <= kMaxLog2; ++log) {
      const int32_t m = 1 << log;
      const int32_t quarter = m / 4;
      std::vector<float>& tc = spine_cos[log];
      std::vector<float>& ts = spine_sin[log];
      tc.assign(quarter, 1.0f);
      ts.assign(quarter, 0.0f);
      if (log < 3) continue;
      // The kernels' table holds (cos, sin) from k = 1: up to M/4 - 1, or
      // for M from 1024 on only up to M/8 - 1, the rest following from
      // t_{M/4-j} = (sin, cos) of t_j and t_{M/8} = (sqrt 1/2, sqrt 1/2).
      const float* table = FftKernels::TwiddleTable(m);
      for (int32_t k = 1; k < quarter; ++k) {
        if (m < 1024 || k < m / 8) {
          tc[k] = table[2 * (k - 1)];
          ts[k] = table[2 * (k - 1) + 1];
        } else if (k == m / 8) {
          tc[k] = kSqrtHalf;
          ts[k] = kSqrtHalf;
        } else {
          const int32_t j = quarter - k;
          tc[k] = table[2 * (j - 1) + 1];
          ts[k] = table[2 * (j - 1)];
        }
      }
    }
    for (int log = kMinLog2; log <= kMaxLog2; ++log) {
      const int32_t n = 1 << log;
      offsets[log].assign(n / 2, 0);
      signs[log].assign(n, 1.0f);
      for (int32_t k = 1; k < n / 2; ++k) {
        int32_t index = 0;
        bool conjugated = false;
        BinPosition(n, k, &index, &conjugated);
        offsets[log][k] = 2 * index;
        signs[log][2 * k + 1] = conjugated ? -1.0f : 1.0f;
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

#if defined(__SSE2__)
// Four butterflies at once, given a = (a_k … a_k+3) and so on for b, c, d:
// writes the packed p' at p and q' at q. The same multiplies, adds and
// subtracts as SpineButterfly, none fused, so every bit matches.
inline void SpineButterfly4(__m128 a, __m128 b, __m128 c, __m128 d, __m128 tc,
                            __m128 ts, float* p, float* q) {
  const __m128 sum_ab = _mm_add_ps(a, b);
  const __m128 sum_cd = _mm_add_ps(c, d);
  const __m128 re = _mm_sub_ps(a, b);
  const __m128 im = _mm_sub_ps(c, d);
  const __m128 out_re = _mm_sub_ps(_mm_mul_ps(re, tc), _mm_mul_ps(im, ts));
  const __m128 out_im = _mm_add_ps(_mm_mul_ps(re, ts), _mm_mul_ps(im, tc));
  _mm_storeu_ps(p, _mm_unpacklo_ps(sum_ab, sum_cd));
  _mm_storeu_ps(p + 4, _mm_unpackhi_ps(sum_ab, sum_cd));
  _mm_storeu_ps(q, _mm_unpacklo_ps(out_re, out_im));
  _mm_storeu_ps(q + 4, _mm_unpackhi_ps(out_re, out_im));
}
#endif

// One real spine pass over a length-M real transform held as M/2 packed
// values: p = z[k], q = z[k + M/4] for k < M/4, with the twiddles t_k.
template <int M>
inline void SpinePass(float* z, const Tables& tables) {
  constexpr int kQuarter = M / 4;
  const float* __restrict tc = tables.spine_cos[__builtin_ctz(M)].data();
  const float* __restrict ts = tables.spine_sin[__builtin_ctz(M)].data();
  constexpr int kVectorEnd = kVectorized ? kQuarter / 4 * 4 : 0;
  float* q = z + 2 * kQuarter;
#if defined(__SSE2__)
  for (int k = 0; k < kVectorEnd; k += 4) {
    // Deinterleave the packed (real, imaginary) pairs of z[k … k+3] into
    // the rows a, b and of q[k … k+3] into c, d.
    const __m128 p0 = _mm_loadu_ps(z + 2 * k);
    const __m128 p1 = _mm_loadu_ps(z + 2 * k + 4);
    const __m128 q0 = _mm_loadu_ps(q + 2 * k);
    const __m128 q1 = _mm_loadu_ps(q + 2 * k + 4);
    SpineButterfly4(_mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0)),
                    _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1)),
                    _mm_shuffle_ps(q0, q1, _MM_SHUFFLE(2, 0, 2, 0)),
                    _mm_shuffle_ps(q0, q1, _MM_SHUFFLE(3, 1, 3, 1)),
                    _mm_loadu_ps(tc + k), _mm_loadu_ps(ts + k), z + 2 * k, q + 2 * k);
  }
#endif
  for (int k = kVectorEnd; k < kQuarter; ++k) {
    SpineButterfly(z + 2 * k, q + 2 * k, tc[k], ts[k]);
  }
}

template <int L>
inline void ComplexBlock(float* z) {
  if constexpr (L >= 2) FftKernels::SplitRadixForwardInPlace(z, L);
}

template <int M>
struct RealSpine {
  static void Run(float* z, const Tables& tables) {
    SpinePass<M>(z, tables);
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
template <int N>
inline void FirstSpinePass(const float* __restrict v, float* __restrict z,
                           const Tables& tables) {
  constexpr int kQuarter = N / 4;
  const float* __restrict tc = tables.spine_cos[__builtin_ctz(N)].data();
  const float* __restrict ts = tables.spine_sin[__builtin_ctz(N)].data();
  constexpr int kVectorEnd = kVectorized ? kQuarter / 4 * 4 : 0;
#if defined(__SSE2__)
  for (int k = 0; k < kVectorEnd; k += 4) {
    SpineButterfly4(_mm_loadu_ps(v + k), _mm_loadu_ps(v + k + 2 * kQuarter),
                    _mm_loadu_ps(v + k + kQuarter), _mm_loadu_ps(v + k + 3 * kQuarter),
                    _mm_loadu_ps(tc + k), _mm_loadu_ps(ts + k), z + 2 * k,
                    z + 2 * (k + kQuarter));
  }
#endif
  for (int k = kVectorEnd; k < kQuarter; ++k) {
    const float a = v[k];
    const float b = v[k + 2 * kQuarter];
    const float c = v[k + kQuarter];
    const float d = v[k + 3 * kQuarter];
    const float re = a - b;
    const float im = c - d;
    z[2 * k] = a + b;
    z[2 * k + 1] = c + d;
    z[2 * (k + kQuarter)] = re * tc[k] - im * ts[k];
    z[2 * (k + kQuarter) + 1] = re * ts[k] + im * tc[k];
  }
}

template <int N>
void RealFftOfLength(const float* in, float* work, float* out) {
  const Tables& tables = GetTables();
  FirstSpinePass<N>(in, work, tables);
  RealSpine<N / 2>::Run(work, tables);
  ComplexBlock<N / 4>(work + 2 * (N / 4));
  const int32_t* __restrict offsets = tables.offsets[__builtin_ctz(N)].data();
  const float* __restrict signs = tables.signs[__builtin_ctz(N)].data();
  const float* __restrict from = work;
  float* __restrict to = out;
  to[0] = from[0];
  to[1] = from[1];
  // Bins 1 … N/2 - 1: pairs of them by vector, the odd one out last.
  constexpr int kVectorEnd = kVectorized ? N / 2 - 1 : 1;
#if defined(__SSE2__)
  // Each (real, imaginary) pair as one 64-bit load, the imaginary parts
  // multiplied by their signs and the reals by 1.
#pragma GCC unroll 4
  for (int k = 1; k < kVectorEnd; k += 2) {
    const __m128d lo = _mm_load_sd(reinterpret_cast<const double*>(from + offsets[k]));
    const __m128d both =
        _mm_loadh_pd(lo, reinterpret_cast<const double*>(from + offsets[k + 1]));
    _mm_storeu_ps(to + 2 * k, _mm_mul_ps(_mm_castpd_ps(both), _mm_loadu_ps(signs + 2 * k)));
  }
#endif
  for (int k = kVectorEnd; k < N / 2; ++k) {
    const float re = from[offsets[k]];
    const float im = from[offsets[k] + 1];
    to[2 * k] = re;
    to[2 * k + 1] = signs[2 * k + 1] * im;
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
