#include "speech/vesko3/acoustic_model/gauss_distance.h"

#include <cmath>
#include <cstring>

#include "speech/portable/core/kernel_dispatch.h"

// The AVX2/FMA kernels are compiled on x86-64 with GCC, as the FFT kernels
// are, and picked at start-up when the processor has AVX2 and FMA.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SPEECH_GAUSS_WIDE_KERNELS 1
#include <immintrin.h>
#endif

namespace vesko {
namespace {

namespace reference {

float DistanceFloat(const float* a, const float* b, const float* prec,
                    int32_t dim) {
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int32_t j = 0;
  for (; j + 4 <= dim; j += 4) {
    for (int l = 0; l < 4; ++l) {
      const float d = a[j + l] - b[j + l];
      const float q = d * d;
      acc[l] = std::fma(q, prec[j + l], acc[l]);
    }
  }
  const int32_t r = dim % 4;
  if (r != 0) {
    const int32_t start = dim - 4;
    for (int l = 0; l < 4; ++l) {
      const int32_t k = start + l;
      if (k < 0) continue;  // no element before the array: adds nothing
      const float m = l >= 4 - r ? 1.0f : 0.0f;
      const float w = prec[k] * m;
      const float d = a[k] - b[k];
      const float q = d * d;
      acc[l] = std::fma(q, w, acc[l]);
    }
  }
  return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

uint32_t Term(int8_t a, int8_t b, uint16_t prec, int32_t shift) {
  int d = int{a} - int{b};
  d = d > 127 ? 127 : (d < -128 ? -128 : d);
  const uint16_t q = static_cast<uint16_t>(d * d);
  const uint32_t p = uint32_t{q} * uint32_t{prec};
  if (shift >= 0) return shift >= 32 ? 0u : p << shift;
  const int64_t right = -int64_t{shift};
  return right >= 32 ? 0u : p >> right;
}

int32_t DistanceInt8(const int8_t* a, const int8_t* b, const uint16_t* prec,
                     const int32_t* shift, int32_t dim) {
  uint32_t acc[4] = {0, 0, 0, 0};
  int32_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    for (int i = 0; i < 8; ++i) {
      acc[i % 4] += Term(a[j + i], b[j + i], prec[j + i], shift[j + i]);
    }
  }
  const int32_t r = dim % 8;
  if (r != 0) {
    const int32_t start = dim - 8;
    for (int i = 0; i < 8; ++i) {
      const int32_t k = start + i;
      if (k < 0) continue;
      const uint16_t m = i >= 8 - r ? 1 : 0;
      const uint16_t w = static_cast<uint16_t>(prec[k] * m);
      acc[i % 4] += Term(a[k], b[k], w, shift[k]);
    }
  }
  const uint32_t sum = (acc[0] + acc[2]) + (acc[1] + acc[3]);
  int32_t result;
  std::memcpy(&result, &sum, sizeof(result));
  return result;
}

void DistanceFloatFrames(const float* const* frames, int32_t n,
                         const float* mean, const float* prec, int32_t dim,
                         float* out) {
  for (int32_t i = 0; i < n; ++i) {
    out[i] = DistanceFloat(frames[i], mean, prec, dim);
  }
}

void DistanceInt8Frames(const int8_t* const* frames, int32_t n,
                        const int8_t* mean, const uint16_t* prec,
                        const int32_t* shift, int32_t dim, int32_t* out) {
  for (int32_t i = 0; i < n; ++i) {
    out[i] = DistanceInt8(frames[i], mean, prec, shift, dim);
  }
}


void CostsFloatFrames(const float* const* frames, int32_t n,
                      const float* log_dets, const float* means,
                      const float* precs, const float* weights,
                      const float* consts, int32_t m, int32_t dim,
                      float* costs) {
  for (int32_t c = 0; c < m; ++c) {
    float* out = costs + int64_t{c} * n;
    DistanceFloatFrames(frames, n, means + int64_t{c} * dim,
                        precs + int64_t{c} * dim, dim, out);
    for (int32_t i = 0; i < n; ++i) {
      out[i] = std::fma(0.5f, out[i], (-log_dets[i] - weights[c]) + consts[c]);
    }
  }
}

void CostsInt8Frames(const int8_t* const* frames, int32_t n,
                     const int32_t* log_dets, const int8_t* means,
                     const uint16_t* precs, const int32_t* shift,
                     const int32_t* weights, const int32_t* consts, int32_t m,
                     int32_t dim, int32_t* costs) {
  for (int32_t c = 0; c < m; ++c) {
    int32_t* out = costs + int64_t{c} * n;
    DistanceInt8Frames(frames, n, means + int64_t{c} * dim,
                       precs + int64_t{c} * dim, shift, dim, out);
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t sum = static_cast<uint32_t>(consts[c]) +
                           static_cast<uint32_t>(out[i] >> 1) -
                           static_cast<uint32_t>(log_dets[i]) -
                           static_cast<uint32_t>(weights[c]);
      out[i] = static_cast<int32_t>(sum);
    }
  }
}

}  // namespace reference

#ifdef SPEECH_GAUSS_WIDE_KERNELS
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace wide {

// Lane masks of the remainder block, by r = dim mod 4.
alignas(16) constexpr float kFloatMask[4][4] = {
    {1, 1, 1, 1}, {0, 0, 0, 1}, {0, 0, 1, 1}, {0, 1, 1, 1}};
// By r = dim mod 8: 16-bit all-ones for counted lanes.
alignas(16) constexpr uint16_t kInt8Mask[8][8] = {
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0, 0, 0, 0, 0, 0, 0xFFFF},
    {0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF},
    {0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};

inline float Reduce(__m128 acc) {
  const __m128 pairs = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));  // a0+a2, a1+a3
  return _mm_cvtss_f32(
      _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 1, 1))));
}

float DistanceFloat(const float* a, const float* b, const float* prec,
                    int32_t dim) {
  if (dim < 4) return reference::DistanceFloat(a, b, prec, dim);
  __m128 acc = _mm_setzero_ps();
  int32_t j = 0;
  for (; j + 4 <= dim; j += 4) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + j), _mm_loadu_ps(b + j));
    acc = _mm_fmadd_ps(_mm_mul_ps(d, d), _mm_loadu_ps(prec + j), acc);
  }
  const int32_t r = dim % 4;
  if (r != 0) {
    const int32_t k = dim - 4;
    const __m128 w = _mm_mul_ps(_mm_loadu_ps(prec + k), _mm_load_ps(kFloatMask[r]));
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k));
    acc = _mm_fmadd_ps(_mm_mul_ps(d, d), w, acc);
  }
  return Reduce(acc);
}

// Four pairs of frames at a time, a pair per 256-bit register (one frame in
// each half), so each Gaussian keeps its own four lanes.
void DistanceFloatFrames(const float* const* frames, int32_t n,
                         const float* mean, const float* prec, int32_t dim,
                         float* out) {
  if (dim < 4) {
    reference::DistanceFloatFrames(frames, n, mean, prec, dim, out);
    return;
  }
  const int32_t r = dim % 4;
  const int32_t full = dim - r;
  const __m256 mask = _mm256_broadcast_ps(
      reinterpret_cast<const __m128*>(kFloatMask[r]));
  for (int32_t t = 0; t < n; t += 8) {
    const float* x[8];
    for (int i = 0; i < 8; ++i) x[i] = frames[t + i < n ? t + i : n - 1];
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    const int32_t left = n - t < 8 ? n - t : 8;
    const int32_t pairs = (left + 1) / 2;
    auto step = [&](int32_t j, __m256 m, __m256 w) {
      // m - x squares to the same value as x - m: rounding is symmetric.
      __m256 d0 = _mm256_sub_ps(m, _mm256_loadu2_m128(x[1] + j, x[0] + j));
      acc0 = _mm256_fmadd_ps(_mm256_mul_ps(d0, d0), w, acc0);
      if (pairs > 1) {
        __m256 d1 = _mm256_sub_ps(m, _mm256_loadu2_m128(x[3] + j, x[2] + j));
        acc1 = _mm256_fmadd_ps(_mm256_mul_ps(d1, d1), w, acc1);
      }
      if (pairs > 2) {
        __m256 d2 = _mm256_sub_ps(m, _mm256_loadu2_m128(x[5] + j, x[4] + j));
        acc2 = _mm256_fmadd_ps(_mm256_mul_ps(d2, d2), w, acc2);
      }
      if (pairs > 3) {
        __m256 d3 = _mm256_sub_ps(m, _mm256_loadu2_m128(x[7] + j, x[6] + j));
        acc3 = _mm256_fmadd_ps(_mm256_mul_ps(d3, d3), w, acc3);
      }
    };
    for (int32_t j = 0; j < full; j += 4) {
      step(j, _mm256_broadcast_ps(reinterpret_cast<const __m128*>(mean + j)),
           _mm256_broadcast_ps(reinterpret_cast<const __m128*>(prec + j)));
    }
    if (r != 0) {
      const int32_t k = dim - 4;
      step(k, _mm256_broadcast_ps(reinterpret_cast<const __m128*>(mean + k)),
           _mm256_mul_ps(
               _mm256_broadcast_ps(reinterpret_cast<const __m128*>(prec + k)),
               mask));
    }
    const __m256 accs[4] = {acc0, acc1, acc2, acc3};
    for (int32_t p = 0; p < pairs; ++p) {
      if (t + 2 * p < n) out[t + 2 * p] = Reduce(_mm256_castps256_ps128(accs[p]));
      if (t + 2 * p + 1 < n) {
        out[t + 2 * p + 1] = Reduce(_mm256_extractf128_ps(accs[p], 1));
      }
    }
  }
}

inline __m256i Terms(__m128i a8, __m128i b8, __m128i prec16, __m256i shift) {
  const __m128i d = _mm_cvtepi8_epi16(_mm_subs_epi8(a8, b8));
  const __m128i q = _mm_mullo_epi16(d, d);  // at most 16384
  const __m256i p = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(q),
                                       _mm256_cvtepu16_epi32(prec16));
  // Counts of 32 or more (negative amounts seen unsigned) give 0, so exactly
  // one of the two shifts applies (both give p for a shift of 0).
  const __m256i left = _mm256_sllv_epi32(p, shift);
  const __m256i right =
      _mm256_srlv_epi32(p, _mm256_sub_epi32(_mm256_setzero_si256(), shift));
  return _mm256_or_si256(left, right);
}

inline int32_t ReduceInt(__m128i acc) {
  const __m128i pairs = _mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc));
  const __m128i sum = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 1));
  return _mm_cvtsi128_si32(sum);
}

inline __m128i AddHalves(__m128i acc, __m256i v) {
  return _mm_add_epi32(acc, _mm_add_epi32(_mm256_castsi256_si128(v),
                                          _mm256_extracti128_si256(v, 1)));
}

int32_t DistanceInt8(const int8_t* a, const int8_t* b, const uint16_t* prec,
                     const int32_t* shift, int32_t dim) {
  if (dim < 8) return reference::DistanceInt8(a, b, prec, shift, dim);
  __m128i acc = _mm_setzero_si128();
  int32_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    acc = AddHalves(
        acc, Terms(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + j)),
                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + j)),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(prec + j)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shift + j))));
  }
  const int32_t r = dim % 8;
  if (r != 0) {
    const int32_t k = dim - 8;
    const __m128i w = _mm_and_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(prec + k)),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kInt8Mask[r])));
    acc = AddHalves(
        acc, Terms(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + k)),
                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + k)), w,
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shift + k))));
  }
  return ReduceInt(acc);
}

void DistanceInt8Frames(const int8_t* const* frames, int32_t n,
                        const int8_t* mean, const uint16_t* prec,
                        const int32_t* shift, int32_t dim, int32_t* out) {
  for (int32_t i = 0; i < n; ++i) {
    out[i] = DistanceInt8(frames[i], mean, prec, shift, dim);
  }
}


// Frames are copied once into pairs of 4-lane blocks (frame 2p in the low
// half, 2p + 1 in the high half), so each block of a pair is one load; the
// block of the remainder comes last. Up to eight frames and 256 dimensions
// take this path.
constexpr int32_t kMaxPairedDim = 256;
constexpr int32_t kMaxBlocks = kMaxPairedDim / 4 + 1;

// The costs of m components over kPairs frame pairs; the accumulators stay
// in registers.
template <int kPairs>
void PairedCosts(const float (*paired)[kMaxBlocks * 8], int32_t n,
                 const float* log_dets, const float* means, const float* precs,
                 const float* weights, const float* consts, int32_t m,
                 int32_t dim, __m256 mask, float* costs) {
  const int32_t r = dim % 4;
  const int32_t full = dim / 4;
  for (int32_t c = 0; c < m; ++c) {
    const float* mean = means + int64_t{c} * dim;
    const float* prec = precs + int64_t{c} * dim;
    __m256 acc[kPairs];
#pragma GCC unroll 4
    for (int p = 0; p < kPairs; ++p) acc[p] = _mm256_setzero_ps();
    for (int32_t b = 0; b < full; ++b) {
      const __m256 mv =
          _mm256_broadcast_ps(reinterpret_cast<const __m128*>(mean + 4 * b));
      const __m256 w =
          _mm256_broadcast_ps(reinterpret_cast<const __m128*>(prec + 4 * b));
      // mean - x squares to the same value as x - mean.
#pragma GCC unroll 4
      for (int p = 0; p < kPairs; ++p) {
        const __m256 d = _mm256_sub_ps(mv, _mm256_load_ps(paired[p] + 8 * b));
        acc[p] = _mm256_fmadd_ps(_mm256_mul_ps(d, d), w, acc[p]);
      }
    }
    if (r != 0) {
      const int32_t j = dim - 4;
      const __m256 mv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(mean + j));
      const __m256 w = _mm256_mul_ps(
          _mm256_broadcast_ps(reinterpret_cast<const __m128*>(prec + j)), mask);
#pragma GCC unroll 4
      for (int p = 0; p < kPairs; ++p) {
        const __m256 d = _mm256_sub_ps(mv, _mm256_load_ps(paired[p] + 8 * full));
        acc[p] = _mm256_fmadd_ps(_mm256_mul_ps(d, d), w, acc[p]);
      }
    }
    float* out = costs + int64_t{c} * n;
#pragma GCC unroll 4
    for (int p = 0; p < kPairs; ++p) {
      out[2 * p] = Reduce(_mm256_castps256_ps128(acc[p]));
      if (2 * p + 1 < n) out[2 * p + 1] = Reduce(_mm256_extractf128_ps(acc[p], 1));
    }
    for (int32_t i = 0; i < n; ++i) {
      out[i] = std::fma(0.5f, out[i], (-log_dets[i] - weights[c]) + consts[c]);
    }
  }
}

void CostsFloatFrames(const float* const* frames, int32_t n,
                      const float* log_dets, const float* means,
                      const float* precs, const float* weights,
                      const float* consts, int32_t m, int32_t dim,
                      float* costs) {
  if (dim < 4 || dim > kMaxPairedDim || n > 8) {
    for (int32_t c = 0; c < m; ++c) {
      float* out = costs + int64_t{c} * n;
      DistanceFloatFrames(frames, n, means + int64_t{c} * dim,
                          precs + int64_t{c} * dim, dim, out);
      for (int32_t i = 0; i < n; ++i) {
        out[i] = std::fma(0.5f, out[i], (-log_dets[i] - weights[c]) + consts[c]);
      }
    }
    return;
  }
  const int32_t r = dim % 4;
  const int32_t full = dim / 4;
  const int32_t blocks = full + (r != 0 ? 1 : 0);
  const int32_t pairs = (n + 1) / 2;
  alignas(32) float paired[4][kMaxBlocks * 8];
  for (int32_t p = 0; p < pairs; ++p) {
    const float* lo = frames[2 * p];
    const float* hi = frames[2 * p + 1 < n ? 2 * p + 1 : 2 * p];
    for (int32_t b = 0; b < blocks; ++b) {
      const int32_t j = b < full ? 4 * b : dim - 4;
      _mm256_store_ps(paired[p] + 8 * b, _mm256_loadu2_m128(hi + j, lo + j));
    }
  }
  const __m256 mask =
      _mm256_broadcast_ps(reinterpret_cast<const __m128*>(kFloatMask[r]));
  switch (pairs) {
    case 1:
      PairedCosts<1>(paired, n, log_dets, means, precs, weights, consts, m, dim,
                     mask, costs);
      break;
    case 2:
      PairedCosts<2>(paired, n, log_dets, means, precs, weights, consts, m, dim,
                     mask, costs);
      break;
    case 3:
      PairedCosts<3>(paired, n, log_dets, means, precs, weights, consts, m, dim,
                     mask, costs);
      break;
    default:
      PairedCosts<4>(paired, n, log_dets, means, precs, weights, consts, m, dim,
                     mask, costs);
      break;
  }
}

// Per component, the widened precisions and shift counts of every block are
// prepared once and used for all frames. Lane i of a block's eight products
// is folded into lane i mod 4 at the end; the sums wrap, so their order does
// not matter.
constexpr int32_t kMaxInt8Blocks = 64;

void CostsInt8Frames(const int8_t* const* frames, int32_t n,
                     const int32_t* log_dets, const int8_t* means,
                     const uint16_t* precs, const int32_t* shift,
                     const int32_t* weights, const int32_t* consts, int32_t m,
                     int32_t dim, int32_t* costs) {
  const int32_t r = dim % 8;
  const int32_t full = dim / 8;
  const int32_t blocks = full + (r != 0 ? 1 : 0);
  if (dim < 8 || blocks > kMaxInt8Blocks) {
    for (int32_t c = 0; c < m; ++c) {
      int32_t* out = costs + int64_t{c} * n;
      DistanceInt8Frames(frames, n, means + int64_t{c} * dim,
                         precs + int64_t{c} * dim, shift, dim, out);
      for (int32_t i = 0; i < n; ++i) {
        const uint32_t sum = static_cast<uint32_t>(consts[c]) +
                             static_cast<uint32_t>(out[i] >> 1) -
                             static_cast<uint32_t>(log_dets[i]) -
                             static_cast<uint32_t>(weights[c]);
        out[i] = static_cast<int32_t>(sum);
      }
    }
    return;
  }
  __m256i left[kMaxInt8Blocks];
  __m256i right[kMaxInt8Blocks];
  for (int32_t b = 0; b < blocks; ++b) {
    const int32_t j = b < full ? 8 * b : dim - 8;
    left[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shift + j));
    right[b] = _mm256_sub_epi32(_mm256_setzero_si256(), left[b]);
  }
  __m256i prec32[kMaxInt8Blocks];
  __m128i mean8[kMaxInt8Blocks];
  for (int32_t c = 0; c < m; ++c) {
    const int8_t* mean = means + int64_t{c} * dim;
    const uint16_t* prec = precs + int64_t{c} * dim;
    for (int32_t b = 0; b < blocks; ++b) {
      const int32_t j = b < full ? 8 * b : dim - 8;
      __m128i p16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prec + j));
      if (b == full) {
        p16 = _mm_and_si128(
            p16, _mm_load_si128(reinterpret_cast<const __m128i*>(kInt8Mask[r])));
      }
      prec32[b] = _mm256_cvtepu16_epi32(p16);
      mean8[b] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mean + j));
    }
    int32_t* out = costs + int64_t{c} * n;
    for (int32_t i = 0; i < n; ++i) {
      const int8_t* x = frames[i];
      __m256i acc = _mm256_setzero_si256();
      for (int32_t b = 0; b < blocks; ++b) {
        const int32_t j = b < full ? 8 * b : dim - 8;
        const __m128i d = _mm_cvtepi8_epi16(_mm_subs_epi8(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + j)), mean8[b]));
        const __m256i p = _mm256_mullo_epi32(
            _mm256_cvtepu16_epi32(_mm_mullo_epi16(d, d)), prec32[b]);
        acc = _mm256_add_epi32(
            acc, _mm256_or_si256(_mm256_sllv_epi32(p, left[b]),
                                 _mm256_srlv_epi32(p, right[b])));
      }
      const int32_t dist = ReduceInt(_mm_add_epi32(
          _mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
      const uint32_t sum = static_cast<uint32_t>(consts[c]) +
                           static_cast<uint32_t>(dist >> 1) -
                           static_cast<uint32_t>(log_dets[i]) -
                           static_cast<uint32_t>(weights[c]);
      out[i] = static_cast<int32_t>(sum);
    }
  }
}

}  // namespace wide
#pragma GCC pop_options
#endif

struct Implementation {
  float (*distance_float)(const float*, const float*, const float*, int32_t);
  int32_t (*distance_int8)(const int8_t*, const int8_t*, const uint16_t*,
                           const int32_t*, int32_t);
  void (*float_frames)(const float* const*, int32_t, const float*,
                       const float*, int32_t, float*);
  void (*int8_frames)(const int8_t* const*, int32_t, const int8_t*,
                      const uint16_t*, const int32_t*, int32_t, int32_t*);
  void (*float_costs)(const float* const*, int32_t, const float*,
                      const float*, const float*, const float*, const float*,
                      int32_t, int32_t, float*);
  void (*int8_costs)(const int8_t* const*, int32_t, const int32_t*,
                     const int8_t*, const uint16_t*, const int32_t*,
                     const int32_t*, const int32_t*, int32_t, int32_t,
                     int32_t*);
};

constexpr Implementation kReference = {
    reference::DistanceFloat, reference::DistanceInt8,
    reference::DistanceFloatFrames, reference::DistanceInt8Frames,
    reference::CostsFloatFrames,    reference::CostsInt8Frames};
#ifdef SPEECH_GAUSS_WIDE_KERNELS
constexpr Implementation kWide = {wide::DistanceFloat, wide::DistanceInt8,
                                  wide::DistanceFloatFrames,
                                  wide::DistanceInt8Frames,
                                  wide::CostsFloatFrames,
                                  wide::CostsInt8Frames};
#endif

#ifdef SPEECH_GAUSS_WIDE_KERNELS
speech::KernelDispatch<Implementation> g_dispatch(&kReference, &kWide);
#else
speech::KernelDispatch<Implementation> g_dispatch(&kReference, nullptr);
#endif

const Implementation& Kernels() { return g_dispatch.Get(); }

}  // namespace

float DiagGaussDistanceFloat(const float* a, const float* b, const float* prec,
                             int32_t dim) {
  return Kernels().distance_float(a, b, prec, dim);
}

int32_t DiagGaussDistanceInt8(const int8_t* a, const int8_t* b,
                              const uint16_t* prec, const int32_t* shift,
                              int32_t dim) {
  return Kernels().distance_int8(a, b, prec, shift, dim);
}

void DiagGaussDistanceFloatFrames(const float* const* frames, int32_t n,
                                  const float* mean, const float* prec,
                                  int32_t dim, float* out) {
  Kernels().float_frames(frames, n, mean, prec, dim, out);
}

void DiagGaussDistanceInt8Frames(const int8_t* const* frames, int32_t n,
                                 const int8_t* mean, const uint16_t* prec,
                                 const int32_t* shift, int32_t dim,
                                 int32_t* out) {
  Kernels().int8_frames(frames, n, mean, prec, shift, dim, out);
}

void DiagGaussCostsFloatFrames(const float* const* frames, int32_t n,
                               const float* log_dets, const float* means,
                               const float* precs, const float* weights,
                               const float* consts, int32_t m, int32_t dim,
                               float* costs) {
  Kernels().float_costs(frames, n, log_dets, means, precs, weights, consts, m,
                        dim, costs);
}

void DiagGaussCostsInt8Frames(const int8_t* const* frames, int32_t n,
                              const int32_t* log_dets, const int8_t* means,
                              const uint16_t* precs, const int32_t* shift,
                              const int32_t* weights, const int32_t* consts,
                              int32_t m, int32_t dim, int32_t* costs) {
  Kernels().int8_costs(frames, n, log_dets, means, precs, shift, weights,
                       consts, m, dim, costs);
}

bool GaussDistanceKernels::UseWideKernelsForTesting(bool wide) {
  return g_dispatch.UseWideForTesting(wide);
}

bool GaussDistanceKernels::WideKernelsActive() { return g_dispatch.WideActive(); }

}  // namespace vesko
