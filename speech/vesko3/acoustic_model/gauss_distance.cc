/*
 * Computes precision-weighted squared distances between feature frames and diagonal Gaussians, in
 * float and in 8-bit fixed point, and turns them into costs of the form dist / 2 - log_det -
 * weight + const. The reference namespace has plain loops; the wide namespace has AVX2 versions
 * that hand dimensions they cannot load in whole blocks back to simpler code. Both use the same
 * assignment of elements to lanes and the same order of additions, which keeps float rounding in
 * step, so a change to one has to be made in the other. The public functions at the end call
 * through a table of function pointers that g_dispatch selects.
 */
#include "speech/vesko3/acoustic_model/gauss_distance.h"

#include <cmath>
#include <cstring>

#include "speech/portable/core/kernel_dispatch.h"

// The AVX2/FMA kernels are compiled on x86-64, as the FFT kernels
// are, and picked at start-up when the processor has AVX2 and FMA.
#ifdef SPEECH_HAVE_WIDE_KERNELS
#define SPEECH_GAUSS_WIDE_KERNELS 1
#include <immintrin.h>
#endif

namespace vesko {
namespace {

namespace reference {

// Sums prec * (a - b)^2 in four separate lanes. A remainder is handled as the last four elements,
// with those already counted weighted by 0, so it need not start at lane 0. For dim 6, elements
// 0-3 go to lanes 0-3; then the block 2-5 is visited and only elements 4 and 5 count, in lanes 2
// and 3. A dim of 0 gives 0.
float DistanceFloat(const float* a, const float* b, const float* prec,
                    int32_t dim) {
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int32_t j = 0;
  for (; j + 4 <= dim; j += 4) {
    for (int l = 0; l < 4; ++l) {
      const float d = a[j + l] - b[j + l];
      const float q = d * d;
      // The square is rounded first and the multiply-add once more, the same two roundings as the
      // vector code; merging them differently would change the last bits.
      acc[l] = std::fma(q, prec[j + l], acc[l]);
    }
  }
  const int32_t r = dim % 4;
  if (r != 0) {
    // Negative when dim is below 4: for dim 3 it is -1, so lane 0 is skipped and elements 0-2 land
    // in lanes 1-3.
    const int32_t start = dim - 4;
    for (int l = 0; l < 4; ++l) {
      const int32_t k = start + l;
      if (k < 0) continue;  // no element before the array: adds nothing
      // The last r lanes hold the elements not yet counted; the others get weight 0.
      const float m = l >= 4 - r ? 1.0f : 0.0f;
      const float w = prec[k] * m;
      const float d = a[k] - b[k];
      const float q = d * d;
      acc[l] = std::fma(q, w, acc[l]);
    }
  }
  // Lanes 0 and 2, then 1 and 3, then the two sums: float addition is not associative, so this
  // grouping has to match Reduce and ReduceFour.
  return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

// One element's fixed-point term: the squared difference times prec, shifted left by shift, or
// right by -shift when it is negative. A difference of 3 with prec 10 gives 90, and a shift of -1
// makes that 45.
uint32_t Term(int8_t a, int8_t b, uint16_t prec, int32_t shift) {
  int d = int{a} - int{b};
  // Clamped to the int8 range as the saturating vector subtraction does: 100 - (-100) = 200
  // becomes 127.
  d = d > 127 ? 127 : (d < -128 ? -128 : d);
  const uint16_t q = static_cast<uint16_t>(d * d);
  // Cannot overflow: the square is at most 128 * 128 = 16384, and 16384 * 65535 is below 2^30.
  const uint32_t p = uint32_t{q} * uint32_t{prec};
  // Shifting a 32-bit value by 32 or more is undefined in C++, so those counts give 0 explicitly,
  // which is also what the AVX2 variable shifts return.
  if (shift >= 0) return shift >= 32 ? 0u : p << shift;
  // Widened before the negation, because the lowest int32_t value has no positive counterpart in
  // 32 bits.
  const int64_t right = -int64_t{shift};
  return right >= 32 ? 0u : p >> right;
}

// Integer counterpart of DistanceFloat, in blocks of eight folded onto four lanes. The lanes are
// unsigned so that large totals wrap modulo 2^32 instead of overflowing, and wrapping makes the
// order of additions irrelevant. For dim 10 the second block is elements 2-9, of which only 8 and
// 9 count.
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
      // With dim below 8 the block would begin before the arrays, so those positions are skipped.
      if (k < 0) continue;
      const uint16_t m = i >= 8 - r ? 1 : 0;
      // A precision of 0 makes the whole term 0 whatever the shift is.
      const uint16_t w = static_cast<uint16_t>(prec[k] * m);
      acc[i % 4] += Term(a[k], b[k], w, shift[k]);
    }
  }
  const uint32_t sum = (acc[0] + acc[2]) + (acc[1] + acc[3]);
  int32_t result;
  // Copies the bits, so a total of 2^31 or more is returned as a negative number.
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


// Fills costs one component after another: the cost of frame i under component c is at c * n + i.
// The row first receives the plain distances and is then turned into costs in place, so costs
// needs room for m * n values. log_dets has one entry per frame; weights and consts have one per
// component.
void CostsFloatFrames(const float* const* frames, int32_t n,
                      const float* log_dets, const float* means,
                      const float* precs, const float* weights,
                      const float* consts, int32_t m, int32_t dim,
                      float* costs) {
  for (int32_t c = 0; c < m; ++c) {
    // Widened to 64 bits because c * n may exceed the range of int32_t.
    float* out = costs + int64_t{c} * n;
    DistanceFloatFrames(frames, n, means + int64_t{c} * dim,
                        precs + int64_t{c} * dim, dim, out);
    for (int32_t i = 0; i < n; ++i) {
      // The order negate, subtract weight, add constant is repeated in CostOf and ItemGroup to get
      // equal rounding. With dist 4, log_det 1, weight 0.5 and const 3 the cost is 2 + 1.5 = 3.5.
      out[i] = std::fma(0.5f, out[i], (-log_dets[i] - weights[c]) + consts[c]);
    }
  }
}

// Keeps the lowest cost per frame over all components. best is read as well as written: the caller
// has to fill it beforehand, and several calls can continue the same minimum.
void MinCostsFloatFrames(const float* const* frames, int32_t n,
                         const float* log_dets, const float* means,
                         const float* precs, const float* weights,
                         const float* consts, int32_t m, int32_t dim,
                         float* best) {
  for (int32_t c = 0; c < m; ++c) {
    for (int32_t i = 0; i < n; ++i) {
      const float dist = DistanceFloat(frames[i], means + int64_t{c} * dim,
                                       precs + int64_t{c} * dim, dim);
      const float cost =
          std::fma(0.5f, dist, (-log_dets[i] - weights[c]) + consts[c]);
      // A NaN cost compares false and leaves best as it was.
      if (best[i] > cost) best[i] = cost;
    }
  }
}

// Costs for a chosen list of frame and component pairs instead of the full grid: item j pairs
// frame_of[j] with comps[j], and its cost goes to costs[j]. The indices are used without a range
// check.
void CostsFloatItems(const float* const* frames, const float* log_dets,
                     const int32_t* frame_of, const int32_t* comps,
                     int32_t count, const float* means, const float* precs,
                     const float* weights, const float* consts, int32_t dim,
                     float* costs) {
  for (int32_t j = 0; j < count; ++j) {
    const int32_t c = comps[j];
    const int32_t t = frame_of[j];
    const float dist = DistanceFloat(frames[t], means + int64_t{c} * dim,
                                     precs + int64_t{c} * dim, dim);
    costs[j] = std::fma(0.5f, dist, (-log_dets[t] - weights[c]) + consts[c]);
  }
}

// Fixed-point version of the minimum, again combined with the values best has on entry. A single
// shift array, one count per element, serves all the components.
void MinCostsInt8Frames(const int8_t* const* frames, int32_t n,
                        const int32_t* log_dets, const int8_t* means,
                        const uint16_t* precs, const int32_t* shift,
                        const int32_t* weights, const int32_t* consts,
                        int32_t m, int32_t dim, int32_t* best) {
  for (int32_t c = 0; c < m; ++c) {
    for (int32_t i = 0; i < n; ++i) {
      const int32_t dist = DistanceInt8(frames[i], means + int64_t{c} * dim,
                                        precs + int64_t{c} * dim, shift, dim);
      // Done in unsigned arithmetic so that extreme values wrap, as the vector instructions do.
      // The distance is halved while still signed, so 7 becomes 3 and a negative value rounds
      // down.
      const uint32_t sum = static_cast<uint32_t>(consts[c]) +
                           static_cast<uint32_t>(dist >> 1) -
                           static_cast<uint32_t>(log_dets[i]) -
                           static_cast<uint32_t>(weights[c]);
      const int32_t cost = static_cast<int32_t>(sum);
      if (cost < best[i]) best[i] = cost;
    }
  }
}

// As the float version, the row of each component holds distances first and costs afterwards.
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
      // out[i] is read as a distance here and replaced by the cost below, so each entry must go
      // through this step exactly once.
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
SPEECH_WIDE_REGION_BEGIN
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

// Adds the lanes in the reference order, (a0 + a2) + (a1 + a3); a horizontal add of neighbours
// would round differently.
inline float Reduce(__m128 acc) {
  const __m128 pairs = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));  // a0+a2, a1+a3
  return _mm_cvtss_f32(
      _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 1, 1))));
}

float DistanceFloat(const float* a, const float* b, const float* prec,
                    int32_t dim) {
  // The remainder is loaded from dim - 4, which for a smaller dim would lie before the arrays.
  if (dim < 4) return reference::DistanceFloat(a, b, prec, dim);
  __m128 acc = _mm_setzero_ps();
  int32_t j = 0;
  for (; j + 4 <= dim; j += 4) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + j), _mm_loadu_ps(b + j));
    acc = _mm_fmadd_ps(_mm_mul_ps(d, d), _mm_loadu_ps(prec + j), acc);
  }
  const int32_t r = dim % 4;
  if (r != 0) {
    // The last four elements, overlapping the block before: for dim 6 this loads elements 2-5 and
    // the mask 0, 0, 1, 1 keeps 4 and 5.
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
  // Same limit as in DistanceFloat: a remainder block needs four elements to load.
  if (dim < 4) {
    reference::DistanceFloatFrames(frames, n, mean, prec, dim, out);
    return;
  }
  const int32_t r = dim % 4;
  // Counted in elements here, whereas PairFrames and PairedDistances use the same name for a count
  // of blocks.
  const int32_t full = dim - r;
  const __m256 mask = _mm256_broadcast_ps(
      reinterpret_cast<const __m128*>(kFloatMask[r]));
  for (int32_t t = 0; t < n; t += 8) {
    const float* x[8];
    // Slots past the last frame repeat it, so that each pointer can be read; their results are
    // dropped when out is written.
    for (int i = 0; i < 8; ++i) x[i] = frames[t + i < n ? t + i : n - 1];
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    const int32_t left = n - t < 8 ? n - t : 8;
    // Rounded up, so an odd last frame shares its register with a repeat: three frames left make
    // two pairs.
    const int32_t pairs = (left + 1) / 2;
    // Adds one block at element j to the accumulators in use. The first argument of
    // _mm256_loadu2_m128 is the high half, so even-numbered frames sit low and odd-numbered ones
    // high.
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
    // Done after all full blocks, as in the reference, since each lane's additions have to come in
    // the same order.
    if (r != 0) {
      const int32_t k = dim - 4;
      step(k, _mm256_broadcast_ps(reinterpret_cast<const __m128*>(mean + k)),
           _mm256_mul_ps(
               _mm256_broadcast_ps(reinterpret_cast<const __m128*>(prec + k)),
               mask));
    }
    const __m256 accs[4] = {acc0, acc1, acc2, acc3};
    // The low half is frame 2p of the group and the high half 2p + 1. The bound checks discard
    // repeated frames and keep the writes within out.
    for (int32_t p = 0; p < pairs; ++p) {
      if (t + 2 * p < n) out[t + 2 * p] = Reduce(_mm256_castps256_ps128(accs[p]));
      if (t + 2 * p + 1 < n) {
        out[t + 2 * p + 1] = Reduce(_mm256_extractf128_ps(accs[p], 1));
      }
    }
  }
}

// Vector form of Term for eight elements. The subtraction saturates to -128..127, which is the
// clamp of the scalar code, and the widening to 16 bits comes after it.
inline __m256i Terms(__m128i a8, __m128i b8, __m128i prec16, __m256i shift) {
  const __m128i d = _mm_cvtepi8_epi16(_mm_subs_epi8(a8, b8));
  const __m128i q = _mm_mullo_epi16(d, d);  // at most 16384
  // Both factors are zero-extended because prec uses the full unsigned 16-bit range; the product
  // stays below 2^30, so the low 32 bits are the whole product.
  const __m256i p = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(q),
                                       _mm256_cvtepu16_epi32(prec16));
  // Counts of 32 or more (negative amounts seen unsigned) give 0, so exactly
  // one of the two shifts applies (both give p for a shift of 0).
  const __m256i left = _mm256_sllv_epi32(p, shift);
  // The shift is negated for the right direction: -3 becomes a right shift by 3, while a positive
  // count turns into a huge unsigned one and yields 0.
  const __m256i right =
      _mm256_srlv_epi32(p, _mm256_sub_epi32(_mm256_setzero_si256(), shift));
  return _mm256_or_si256(left, right);
}

// Total of four lanes, wrapping, so the grouping has no effect on the result.
inline int32_t ReduceInt(__m128i acc) {
  const __m128i pairs = _mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc));
  const __m128i sum = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 1));
  return _mm_cvtsi128_si32(sum);
}

// Lanes 4-7 are added onto lanes 0-3, which is the i % 4 folding of the reference.
inline __m128i AddHalves(__m128i acc, __m256i v) {
  return _mm_add_epi32(acc, _mm_add_epi32(_mm256_castsi256_si128(v),
                                          _mm256_extracti128_si256(v, 1)));
}

int32_t DistanceInt8(const int8_t* a, const int8_t* b, const uint16_t* prec,
                     const int32_t* shift, int32_t dim) {
  // The remainder load starts at dim - 8 and would lie before the arrays for smaller dimensions.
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
    // Clears the precisions of elements that a full block has already counted; for dim 10 only the
    // last two of elements 2-9 remain.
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
// block of the remainder comes last. Groups of up to eight frames and up to
// 256 dimensions take this path.
constexpr int32_t kMaxPairedDim = 256;
// A dimension of 256 makes 64 blocks, and a smaller one with a remainder has at most 63 full
// blocks plus one, so block indices stay inside the array.
constexpr int32_t kMaxBlocks = kMaxPairedDim / 4 + 1;
using PairedBlocks = float[kMaxBlocks * 8];

// n (1 … 8) frames into pairs; a missing partner repeats the last frame.
void PairFrames(const float* const* frames, int32_t n, int32_t dim,
                PairedBlocks* paired) {
  // Counts whole blocks of four; a remainder adds one more, stored directly after them.
  const int32_t full = dim / 4;
  const int32_t blocks = full + (dim % 4 != 0 ? 1 : 0);
  for (int32_t p = 0; p < (n + 1) / 2; ++p) {
    const float* lo = frames[2 * p];
    // With an odd n the last pair holds the same frame in both halves, which avoids reading a
    // pointer past the group.
    const float* hi = frames[2 * p + 1 < n ? 2 * p + 1 : 2 * p];
    for (int32_t b = 0; b < blocks; ++b) {
      // The remainder block overlaps the one before it: for dim 6, block 1 begins at element 2.
      // The copied values are not masked; the precisions are, later on.
      const int32_t j = b < full ? 4 * b : dim - 4;
      // An aligned store: it relies on the 32-byte alignment of the array in FramesCosts and on
      // each block taking exactly eight floats, 32 bytes.
      _mm256_store_ps(paired[p] + 8 * b, _mm256_loadu2_m128(hi + j, lo + j));
    }
  }
}

// The lanes of four accumulators summed as (l0 + l2) + (l1 + l3) in each
// half: halves a.lo, a.hi, b.lo, … are items 0 … 7, and the result holds
// items 0, 2, 4, 6 in its low half and 1, 3, 5, 7 in its high half.
inline __m256 ReduceFour(__m256 a, __m256 b, __m256 c, __m256 d) {
  // (a0 + a2, b0 + b2, a1 + a3, b1 + b3) per half.
  const __m256 s = _mm256_add_ps(_mm256_unpacklo_ps(a, b), _mm256_unpackhi_ps(a, b));
  const __m256 u = _mm256_add_ps(_mm256_unpacklo_ps(c, d), _mm256_unpackhi_ps(c, d));
  // The first shuffle collects the l0 + l2 sums of a, b, c and d, the second their l1 + l3 sums,
  // so the last addition groups the lanes as Reduce does for a single accumulator.
  return _mm256_add_ps(_mm256_shuffle_ps(s, u, _MM_SHUFFLE(1, 0, 1, 0)),
                       _mm256_shuffle_ps(s, u, _MM_SHUFFLE(3, 2, 3, 2)));
}

// ReduceFour's items back in order 0 … 7.
inline __m256 InItemOrder(__m256 v) {
  // The input holds items 0, 2, 4, 6, 1, 3, 5, 7; taking lanes 0, 4, 1, 5 and so on interleaves
  // the halves into item order.
  return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// All-ones in lanes below n.
inline __m256i LanesBelow(int32_t n) {
  // For n = 3, lanes 0, 1 and 2 are set and the rest are 0. The masked loads and stores test each
  // lane's top bit, which is why all-ones is used.
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The distances of kComps consecutive components to kPairs frame pairs,
// in frame order per component; the accumulators stay in registers.
template <int kPairs, int kComps>
inline void PairedDistances(const PairedBlocks* paired, const float* means,
                            const float* precs, int32_t dim, __m256 mask,
                            __m256* dist) {
  const int32_t full = dim / 4;
  // Four accumulators per component whatever kPairs is, because ReduceFour reads four; those for
  // missing pairs stay zero.
  __m256 acc[kComps][4];
#pragma GCC unroll 4
  for (int k = 0; k < kComps; ++k) {
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) acc[k][p] = _mm256_setzero_ps();
  }
  // b is the block's position in the copied frames and j its first element in the Gaussian's
  // arrays. They run in step except for the remainder: for dim 6 that is b = 1 and j = 2.
  auto block = [&](int32_t b, int32_t j, bool last) {
    __m256 mv[kComps], w[kComps];
#pragma GCC unroll 4
    for (int k = 0; k < kComps; ++k) {
      mv[k] = _mm256_broadcast_ps(
          reinterpret_cast<const __m128*>(means + int64_t{k} * dim + j));
      w[k] = _mm256_broadcast_ps(
          reinterpret_cast<const __m128*>(precs + int64_t{k} * dim + j));
      // Masking the weights is enough to drop elements counted before, as each squared difference
      // is multiplied by its weight.
      if (last) w[k] = _mm256_mul_ps(w[k], mask);
    }
#pragma GCC unroll 4
    for (int p = 0; p < kPairs; ++p) {
      // Loaded once and used for all kComps components. This needs the aligned layout that
      // PairFrames writes.
      const __m256 x = _mm256_load_ps(paired[p] + 8 * b);
#pragma GCC unroll 4
      for (int k = 0; k < kComps; ++k) {
        // mean - x squares to the same value as x - mean.
        const __m256 d = _mm256_sub_ps(mv[k], x);
        acc[k][p] = _mm256_fmadd_ps(_mm256_mul_ps(d, d), w[k], acc[k][p]);
      }
    }
  };
  for (int32_t b = 0; b < full; ++b) block(b, 4 * b, false);
  // Last on purpose: the reference adds the remainder after the full blocks too.
  if (dim % 4 != 0) block(full, dim - 4, true);
#pragma GCC unroll 4
  for (int k = 0; k < kComps; ++k) {
    dist[k] = InItemOrder(ReduceFour(acc[k][0], acc[k][1], acc[k][2], acc[k][3]));
  }
}

// The costs fma(0.5, dist, (-log_det - weight) + const), lane by lane.
inline __m256 CostOf(__m256 dist, __m256 neg_log_det, float weight, float constant) {
  // Kept in the grouping of the reference, (-log_det - weight) + const; combining weight and const
  // first could round differently.
  const __m256 bias = _mm256_add_ps(
      _mm256_sub_ps(neg_log_det, _mm256_set1_ps(weight)), _mm256_set1_ps(constant));
  return _mm256_fmadd_ps(_mm256_set1_ps(0.5f), dist, bias);
}

// One group of up to eight frames over m components: with kMin, best
// (lanes below n) takes the lower of itself and each cost in component
// order, as the MAX scorers combine; otherwise row c of the costs (stride
// `stride`) gets the costs.
template <int kPairs, bool kMin>
void GroupCosts(const PairedBlocks* paired, int32_t n, __m256 neg_log_det,
                const float* means, const float* precs, const float* weights,
                const float* consts, int32_t m, int32_t dim, __m256 mask,
                int64_t stride, float* out) {
  // Keeps the number of live accumulators, kPairs * kComps, at eight or fewer: 1 * 4, 2 * 4, 3 * 2
  // or 4 * 2. AVX2 has sixteen vector registers, and means, weights and frame values need some of
  // them.
  constexpr int kComps = kPairs <= 2 ? 4 : 2;
  const __m256i lanes = LanesBelow(n);
  __m256 best = _mm256_setzero_ps();
  // The masked load takes the minimum so far for the group's own frames and reads nothing beyond
  // the n values of a short group.
  if (kMin) best = _mm256_maskload_ps(out, lanes);
  auto finish = [&](int32_t c, __m256 dist) {
    const __m256 cost = CostOf(dist, neg_log_det, weights[c], consts[c]);
    if (kMin) {
      // The operand order matters for NaN: the instruction returns its second operand then, so
      // best survives as it does in the scalar comparison.
      best = _mm256_min_ps(cost, best);  // cost < best ? cost : best
    } else if (n == 8) {
      _mm256_storeu_ps(out + c * stride, cost);
    } else {
      // In a short last group, lanes from n upwards would fall on the start of the next
      // component's row, where earlier groups have already stored costs, or past the end of the
      // array.
      _mm256_maskstore_ps(out + c * stride, lanes, cost);
    }
  };
  int32_t c = 0;
  for (; c + kComps <= m; c += kComps) {
    __m256 dist[kComps];
    PairedDistances<kPairs, kComps>(paired, means + int64_t{c} * dim,
                                    precs + int64_t{c} * dim, dim, mask, dist);
#pragma GCC unroll 4
    for (int k = 0; k < kComps; ++k) finish(c + k, dist[k]);
  }
  // Components left over when m is not a multiple of kComps are done singly: m = 7 with kComps = 4
  // gives one batch and then components 4, 5 and 6.
  for (; c < m; ++c) {
    __m256 dist[1];
    PairedDistances<kPairs, 1>(paired, means + int64_t{c} * dim,
                               precs + int64_t{c} * dim, dim, mask, dist);
    finish(c, dist[0]);
  }
  // With kMin the result stays in a register across all components and is written once, to the
  // group's own lanes.
  if (kMin) _mm256_maskstore_ps(out, lanes, best);
}

// The frames in groups of eight: costs (kMin false, c * n + i) or the best
// cost per frame (kMin, out[i], combined with its value on entry).
template <bool kMin>
void FramesCosts(const float* const* frames, int32_t n, const float* log_dets,
                 const float* means, const float* precs, const float* weights,
                 const float* consts, int32_t m, int32_t dim, float* out) {
  // The alignment is required by the aligned stores in PairFrames and the aligned loads in
  // PairedDistances.
  alignas(32) PairedBlocks paired[4];
  // When dim is a multiple of 4 this is the all-ones row, and no block uses it.
  const __m256 mask =
      _mm256_broadcast_ps(reinterpret_cast<const __m128*>(kFloatMask[dim % 4]));
  for (int32_t g = 0; g < n; g += 8) {
    const int32_t count = n - g < 8 ? n - g : 8;
    // Copied once per group, before the loop over components, so the cost of the copy is spread
    // over all m of them.
    PairFrames(frames + g, count, dim, paired);
    // log_dets belongs to the frames, so it is loaded per group; the mask keeps a short last group
    // from reading past its end.
    const __m256 neg_log_det = _mm256_sub_ps(
        _mm256_setzero_ps(), _mm256_maskload_ps(log_dets + g, LanesBelow(count)));
    float* at = out + g;
    // Turns the number of pairs into a template argument, so the inner loops have fixed lengths.
    // Counts 7 and 8 both reach the default with four pairs; the lane mask or the n == 8 test then
    // tells them apart.
    switch ((count + 1) / 2) {
      case 1:
        GroupCosts<1, kMin>(paired, count, neg_log_det, means, precs, weights,
                            consts, m, dim, mask, n, at);
        break;
      case 2:
        GroupCosts<2, kMin>(paired, count, neg_log_det, means, precs, weights,
                            consts, m, dim, mask, n, at);
        break;
      case 3:
        GroupCosts<3, kMin>(paired, count, neg_log_det, means, precs, weights,
                            consts, m, dim, mask, n, at);
        break;
      default:
        GroupCosts<4, kMin>(paired, count, neg_log_det, means, precs, weights,
                            consts, m, dim, mask, n, at);
        break;
    }
  }
}

void CostsFloatFrames(const float* const* frames, int32_t n,
                      const float* log_dets, const float* means,
                      const float* precs, const float* weights,
                      const float* consts, int32_t m, int32_t dim,
                      float* costs) {
  // Below 4 the remainder load would start before a row; above 256 the copied frames would not fit
  // into PairedBlocks.
  if (dim < 4 || dim > kMaxPairedDim) {
    reference::CostsFloatFrames(frames, n, log_dets, means, precs, weights,
                                consts, m, dim, costs);
    return;
  }
  FramesCosts<false>(frames, n, log_dets, means, precs, weights, consts, m, dim,
                     costs);
}

void MinCostsFloatFrames(const float* const* frames, int32_t n,
                         const float* log_dets, const float* means,
                         const float* precs, const float* weights,
                         const float* consts, int32_t m, int32_t dim,
                         float* best) {
  // Same range as CostsFloatFrames; the reference also continues from the values already in best,
  // so callers see no difference.
  if (dim < 4 || dim > kMaxPairedDim) {
    reference::MinCostsFloatFrames(frames, n, log_dets, means, precs, weights,
                                   consts, m, dim, best);
    return;
  }
  FramesCosts<true>(frames, n, log_dets, means, precs, weights, consts, m, dim,
                    best);
}

// Items (frame, component) eight at a time: accumulator p holds items 2p
// (low half) and 2p + 1 (high half), each block of both halves loaded from
// its own frame and component; groups of fewer items use fewer
// accumulators.
template <int kAccs>
inline void ItemGroup(const float* const* x, const float* const* mean,
                      const float* const* prec, int32_t dim, __m256 mask,
                      __m256 neg_log_det, __m256 w, __m256 cst, __m256i lanes,
                      bool all, float* costs) {
  // Each half of an accumulator has its own frame, mean and precisions, so all three are loaded
  // through per-item pointers and nothing is shared between items.
  const int32_t full = dim / 4;
  __m256 acc[4];
#pragma GCC unroll 4
  // Accumulators from kAccs on stay zero, because ReduceFour below still reads all four.
  for (int p = 0; p < 4; ++p) acc[p] = _mm256_setzero_ps();
  auto block = [&](int32_t j, bool last) {
#pragma GCC unroll 4
    for (int p = 0; p < kAccs; ++p) {
      __m256 wv = _mm256_loadu2_m128(prec[2 * p + 1] + j, prec[2 * p] + j);
      if (last) wv = _mm256_mul_ps(wv, mask);
      // mean - x squares to the same value as x - mean.
      const __m256 d = _mm256_sub_ps(_mm256_loadu2_m128(mean[2 * p + 1] + j, mean[2 * p] + j),
                                     _mm256_loadu2_m128(x[2 * p + 1] + j, x[2 * p] + j));
      acc[p] = _mm256_fmadd_ps(_mm256_mul_ps(d, d), wv, acc[p]);
    }
  };
  for (int32_t b = 0; b < full; ++b) block(4 * b, false);
  if (dim % 4 != 0) block(dim - 4, true);
  const __m256 dist = InItemOrder(ReduceFour(acc[0], acc[1], acc[2], acc[3]));
  // Grouped as in CostOf, but with vectors for weight and constant, since each lane may belong to
  // a different component.
  const __m256 bias = _mm256_add_ps(_mm256_sub_ps(neg_log_det, w), cst);
  const __m256 cost = _mm256_fmadd_ps(_mm256_set1_ps(0.5f), dist, bias);
  // A full group is stored plainly; otherwise only the lanes of real items are written, which
  // keeps the store inside costs.
  if (all) {
    _mm256_storeu_ps(costs, cost);
  } else {
    _mm256_maskstore_ps(costs, lanes, cost);
  }
}

void CostsFloatItems(const float* const* frames, const float* log_dets,
                     const int32_t* frame_of, const int32_t* comps,
                     int32_t count, const float* means, const float* precs,
                     const float* weights, const float* consts, int32_t dim,
                     float* costs) {
  // Smaller dimensions cannot supply the four elements the remainder load needs.
  if (dim < 4 || dim > kMaxPairedDim) {
    reference::CostsFloatItems(frames, log_dets, frame_of, comps, count, means,
                               precs, weights, consts, dim, costs);
    return;
  }
  const __m256 mask =
      _mm256_broadcast_ps(reinterpret_cast<const __m128*>(kFloatMask[dim % 4]));
  for (int32_t g = 0; g < count; g += 8) {
    const int32_t left = count - g < 8 ? count - g : 8;
    alignas(32) int32_t comp[8];
    alignas(32) int32_t frame[8];
    const float* x[8];
    const float* mean[8];
    const float* prec[8];
    for (int i = 0; i < 8; ++i) {
      // A short group repeats its last item, so that each of the eight indices is one the caller
      // supplied and the gathers and loads below read valid entries. With 3 items left, slots 3-7
      // all repeat item 2.
      const int32_t k = g + (i < left ? i : left - 1);
      comp[i] = comps[k];
      frame[i] = frame_of[k];
      x[i] = frames[frame[i]];
      mean[i] = means + int64_t{comp[i]} * dim;
      prec[i] = precs + int64_t{comp[i]} * dim;
    }
    const __m256i ci = _mm256_load_si256(reinterpret_cast<const __m256i*>(comp));
    const __m256i fi = _mm256_load_si256(reinterpret_cast<const __m256i*>(frame));
    // Picks each lane's weight by its component index; the scale 4 is the size of a float in
    // bytes. The log determinants are gathered by frame index instead.
    const __m256 w = _mm256_i32gather_ps(weights, ci, 4);
    const __m256 cst = _mm256_i32gather_ps(consts, ci, 4);
    const __m256 neg_log_det =
        _mm256_sub_ps(_mm256_setzero_ps(), _mm256_i32gather_ps(log_dets, fi, 4));
    const __m256i lanes = LanesBelow(left);
    // One accumulator per two items, rounded up, so short groups skip the work for unused ones.
    switch ((left + 1) / 2) {
      case 1:
        ItemGroup<1>(x, mean, prec, dim, mask, neg_log_det, w, cst, lanes,
                     left == 8, costs + g);
        break;
      case 2:
        ItemGroup<2>(x, mean, prec, dim, mask, neg_log_det, w, cst, lanes,
                     left == 8, costs + g);
        break;
      case 3:
        ItemGroup<3>(x, mean, prec, dim, mask, neg_log_det, w, cst, lanes,
                     left == 8, costs + g);
        break;
      default:
        ItemGroup<4>(x, mean, prec, dim, mask, neg_log_det, w, cst, lanes,
                     left == 8, costs + g);
        break;
    }
  }
}

// Dimensions outside the sixteen-element path: per component, the widened precisions and shift counts of every block are
// prepared once and used for all frames. Lane i of a block's eight products
// is folded into lane i mod 4 at the end; the sums wrap, so their order does
// not matter.
constexpr int32_t kMaxInt8Blocks = 64;

// Gives the same costs as the reference, for dimensions below 16 or above 256. Work is arranged in
// three levels: shift counts once per call, means and widened precisions once per component, and
// only the differences and sums for each frame.
void CostsInt8FramesBy8(const int8_t* const* frames, int32_t n,
                     const int32_t* log_dets, const int8_t* means,
                     const uint16_t* precs, const int32_t* shift,
                     const int32_t* weights, const int32_t* consts, int32_t m,
                     int32_t dim, int32_t* costs) {
  const int32_t r = dim % 8;
  const int32_t full = dim / 8;
  const int32_t blocks = full + (r != 0 ? 1 : 0);
  // Below 8 the remainder load would start before the arrays, and more than 64 blocks would
  // overrun the tables below. Either way each row is filled with distances first and then turned
  // into costs in place.
  if (dim < 8 || blocks > kMaxInt8Blocks) {
    for (int32_t c = 0; c < m; ++c) {
      int32_t* out = costs + int64_t{c} * n;
      DistanceInt8Frames(frames, n, means + int64_t{c} * dim,
                         precs + int64_t{c} * dim, shift, dim, out);
      for (int32_t i = 0; i < n; ++i) {
        // The same wrapping formula as in the reference, so that the path taken does not affect
        // the result.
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
    // For dim 12 the second block starts at element 4, overlapping the first; the mask later
    // leaves only elements 8-11.
    const int32_t j = b < full ? 8 * b : dim - 8;
    left[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shift + j));
    // Both directions are prepared for each block: in the shifts below, a count that is negative
    // in one table acts as 32 or more there and contributes 0.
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
      // True only for a remainder block, since blocks equals full when dim is a multiple of 8.
      if (b == full) {
        p16 = _mm_and_si128(
            p16, _mm_load_si128(reinterpret_cast<const __m128i*>(kInt8Mask[r])));
      }
      // Widened here rather than in the frame loop, so the n frames reuse it.
      prec32[b] = _mm256_cvtepu16_epi32(p16);
      mean8[b] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mean + j));
    }
    int32_t* out = costs + int64_t{c} * n;
    for (int32_t i = 0; i < n; ++i) {
      const int8_t* x = frames[i];
      __m256i acc = _mm256_setzero_si256();
      for (int32_t b = 0; b < blocks; ++b) {
        const int32_t j = b < full ? 8 * b : dim - 8;
        // The saturating subtraction has to come before the widening, or the differences would not
        // be clamped as in Term.
        const __m128i d = _mm_cvtepi8_epi16(_mm_subs_epi8(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + j)), mean8[b]));
        const __m256i p = _mm256_mullo_epi32(
            _mm256_cvtepu16_epi32(_mm_mullo_epi16(d, d)), prec32[b]);
        // For a shift of 0 both directions give p, and OR leaves it as p where an addition would
        // double it.
        acc = _mm256_add_epi32(
            acc, _mm256_or_si256(_mm256_sllv_epi32(p, left[b]),
                                 _mm256_srlv_epi32(p, right[b])));
      }
      // All eight lanes are added into one wrapping total.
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


// Blocks of sixteen elements: each block's sixteen 32-bit terms come from
// the low and high halves of 16 x 16-bit products, interleaved so that one
// register holds elements 0-3 and 8-11 of the block and the other 4-7 and
// 12-15; the shift counts are laid out the same way once per call. The
// remainder is the last sixteen elements with the precisions of those
// already counted masked to 0. Each element is counted once, and the sums
// wrap, so the order of the additions does not matter. Dimensions 16 to
// 256 take this path.
constexpr int32_t kMax16Blocks = 16;

// Tables derived from the shift counts and the dimension alone, so one instance serves all frames
// and components of a call. The arrays hold sixteen blocks, which limits dim to 256. The a tables
// match the register with elements 0-3 and 8-11, the b tables the one with 4-7 and 12-15.
struct Int8Layout {
  int32_t dim, full, blocks;
  bool right_only;  // every shift <= 0: the left shifts give nothing
  __m256i left_a[kMax16Blocks], left_b[kMax16Blocks];
  __m256i right_a[kMax16Blocks], right_b[kMax16Blocks];
  __m256i tail_mask16;  // the remainder block's precisions kept (all ones)
  int32_t start[kMax16Blocks];  // first element of each block
};

// The remainder block ends at the last element and overlaps its predecessor: for dim 20 it starts
// at 4. It needs a dim of at least 16.
inline int32_t BlockStart(const Int8Layout& l, int32_t b) {
  return b < l.full ? 16 * b : l.dim - 16;
}

void LayOutInt8(const int32_t* shift, int32_t dim, Int8Layout* l) {
  // dim and full have to be set before the loop, because BlockStart reads them from the layout.
  l->dim = dim;
  l->full = dim / 16;
  l->blocks = l->full + (dim % 16 != 0 ? 1 : 0);
  l->right_only = true;
  // One positive count anywhere clears the flag and selects the version that shifts both ways.
  for (int32_t k = 0; k < dim; ++k) l->right_only &= shift[k] <= 0;
  for (int32_t b = 0; b < l->blocks; ++b) {
    l->start[b] = BlockStart(*l, b);
    const int32_t* s = shift + l->start[b];
    // This order follows from the unpack instructions in FrameTerms, which work within each
    // 128-bit half; a plain load of eight counts would pair them with the wrong products.
    const __m256i a = _mm256_setr_epi32(s[0], s[1], s[2], s[3], s[8], s[9], s[10], s[11]);
    const __m256i c = _mm256_setr_epi32(s[4], s[5], s[6], s[7], s[12], s[13], s[14], s[15]);
    // Counts of 32 or more (negative amounts seen unsigned) give 0, so
    // exactly one of the two shifts applies (both give p for a shift of 0).
    l->left_a[b] = a;
    l->left_b[b] = c;
    l->right_a[b] = _mm256_sub_epi32(_mm256_setzero_si256(), a);
    l->right_b[b] = _mm256_sub_epi32(_mm256_setzero_si256(), c);
  }
  const int32_t r = dim % 16;
  alignas(32) uint16_t keep[16];
  // For dim 20, r is 4 and positions 12-15 of the last block are kept, which are elements 16-19.
  // With no remainder all are kept, and the mask goes unused.
  for (int i = 0; i < 16; ++i) keep[i] = r == 0 || i >= 16 - r ? 0xFFFF : 0;
  l->tail_mask16 = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep));
}

// The eight lane sums of the sixteen-element terms of two frames (one
// block's tables shared by both), or of x0 alone when kTwo is false.
template <bool kRightOnly, bool kTwo>
inline void FrameTerms(const Int8Layout& l, const int8_t* x0, const int8_t* x1,
                       const __m128i* mean8, const __m256i* prec16,
                       __m256i* acc0, __m256i* acc1) {
  __m256i a0 = _mm256_setzero_si256();
  __m256i a1 = _mm256_setzero_si256();
  for (int32_t b = 0; b < l.blocks; ++b) {
    const int32_t j = l.start[b];
    const __m128i m = mean8[b];
    const __m256i p16 = prec16[b];
    const __m256i ra = l.right_a[b];
    const __m256i rb = l.right_b[b];
    // Computes one frame's sixteen terms for this block and adds them in pairs into eight lanes.
    // Which lane an element ends in is lost, which is harmless because only the wrapping total is
    // used.
    auto terms = [&](const int8_t* x) {
      const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
      const __m256i d = _mm256_cvtepi8_epi16(_mm_subs_epi8(xv, m));
      const __m256i q = _mm256_mullo_epi16(d, d);  // at most 16384
      // The low and high 16 bits of each product are computed separately and joined by the
      // unpacks. For 16384 * 65535 = 0x3FFFC000, lo is 0xC000 and hi is 0x3FFF.
      const __m256i lo = _mm256_mullo_epi16(q, p16);
      const __m256i hi = _mm256_mulhi_epu16(q, p16);
      const __m256i pa = _mm256_unpacklo_epi16(lo, hi);
      const __m256i pb = _mm256_unpackhi_epi16(lo, hi);
      __m256i ta = _mm256_srlv_epi32(pa, ra);
      __m256i tb = _mm256_srlv_epi32(pb, rb);
      // Can be left out when no count is positive: the right shift alone already gives p for a
      // count of 0 and the shifted value for a negative one.
      if (!kRightOnly) {
        ta = _mm256_or_si256(ta, _mm256_sllv_epi32(pa, l.left_a[b]));
        tb = _mm256_or_si256(tb, _mm256_sllv_epi32(pb, l.left_b[b]));
      }
      return _mm256_add_epi32(ta, tb);
    };
    a0 = _mm256_add_epi32(a0, terms(x0));
    // When kTwo is false, *acc1 still gets written, as zeros, so the caller needs a valid slot for
    // it.
    if (kTwo) a1 = _mm256_add_epi32(a1, terms(x1));
  }
  *acc0 = a0;
  *acc1 = a1;
}

// The totals of eight accumulators, one per lane.
inline __m256i SumEach(const __m256i* acc) {
  // The two levels of horizontal adds leave, in each half, one partial sum for each of four
  // accumulators. The permutes then bring the low halves of g0 and g1 together, and likewise the
  // high ones, and adding them gives lane k the total of acc[k].
  const __m256i g0 = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]),
                                       _mm256_hadd_epi32(acc[2], acc[3]));
  const __m256i g1 = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[4], acc[5]),
                                       _mm256_hadd_epi32(acc[6], acc[7]));
  return _mm256_add_epi32(_mm256_permute2x128_si256(g0, g1, 0x20),
                          _mm256_permute2x128_si256(g0, g1, 0x31));
}

// Costs of n frames under m components for dimensions laid out by LayOutInt8. With kMin false the
// cost of frame i under component c goes to out[c * n + i]; with kMin true out has one value per
// frame, which is read first and lowered where a cost is smaller.
template <bool kRightOnly, bool kMin>
void Int8Costs16(const Int8Layout& l, const int8_t* const* frames, int32_t n,
                 const int32_t* log_dets, const int8_t* means,
                 const uint16_t* precs, const int32_t* weights,
                 const int32_t* consts, int32_t m, int32_t* out) {
  const int32_t dim = l.dim;
  __m128i mean8[kMax16Blocks];
  __m256i prec16[kMax16Blocks];
  for (int32_t g = 0; g < n; g += 8) {
    const int32_t count = n - g < 8 ? n - g : 8;
    const int8_t* x[8];
    // Slots past a short group point at its last frame, which keeps all eight pointers readable.
    for (int32_t i = 0; i < 8; ++i) x[i] = frames[g + (i < count ? i : count - 1)];
    const __m256i lanes = LanesBelow(count);
    // Masked so that the last group reads no further than the n entries of log_dets.
    const __m256i log_det = _mm256_maskload_epi32(log_dets + g, lanes);
    __m256i best = _mm256_setzero_si256();
    if (kMin) best = _mm256_maskload_epi32(out + g, lanes);
    for (int32_t c = 0; c < m; ++c) {
      const int8_t* mean = means + int64_t{c} * dim;
      const uint16_t* prec = precs + int64_t{c} * dim;
      // Means and precisions are loaded once per component and group, then used for up to eight
      // frames.
      for (int32_t b = 0; b < l.blocks; ++b) {
        const int32_t j = BlockStart(l, b);
        mean8[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mean + j));
        prec16[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prec + j));
      }
      // Only a remainder block is masked; doing it here, before the frame loop, lets FrameTerms
      // treat all blocks alike.
      if (l.blocks > l.full) {
        prec16[l.full] = _mm256_and_si256(prec16[l.full], l.tail_mask16);
      }
      // Lanes past the group's end are not stored.
      __m256i acc[8];
      int32_t i = 0;
      // Frames go in twos to share the loaded tables. With 3 frames, the first pass fills acc[0]
      // and acc[1], and the odd frame below fills acc[2] and zeroes acc[3].
      for (; i + 1 < count; i += 2) {
        FrameTerms<kRightOnly, true>(l, x[i], x[i + 1], mean8, prec16, &acc[i],
                                     &acc[i + 1]);
      }
      if (i < count) {
        FrameTerms<kRightOnly, false>(l, x[i], x[i], mean8, prec16, &acc[i],
                                      &acc[i + 1]);
        // Steps over both slots written for the odd frame; i is at most 6 at that point, so acc[i
        // + 1] is still in range.
        i += 2;
      }
      // SumEach reads all eight accumulators, so the unused ones must not stay uninitialised.
      for (; i < 8; ++i) acc[i] = _mm256_setzero_si256();
      const __m256i dist = SumEach(acc);
      // consts + (dist >> 1) - log_det - weight, wrapping.
      const __m256i cost = _mm256_sub_epi32(
          _mm256_sub_epi32(_mm256_add_epi32(_mm256_set1_epi32(consts[c]),
                                            _mm256_srai_epi32(dist, 1)),
                           log_det),
          _mm256_set1_epi32(weights[c]));
      if (kMin) {
        // A signed minimum, the same comparison as cost < best in the reference.
        best = _mm256_min_epi32(cost, best);
      } else if (count == 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + int64_t{c} * n + g), cost);
      } else {
        // Row c + 1 begins right after row c, so an unmasked store from a short group would
        // overwrite its first costs.
        _mm256_maskstore_epi32(out + int64_t{c} * n + g, lanes, cost);
      }
    }
    if (kMin) _mm256_maskstore_epi32(out + g, lanes, best);
  }
}

// Builds the layout once and chooses the shift version for the whole call, so that the inner loop
// contains no test of the shift signs.
template <bool kMin>
void Int8Costs16Dispatch(const int8_t* const* frames, int32_t n,
                         const int32_t* log_dets, const int8_t* means,
                         const uint16_t* precs, const int32_t* shift,
                         const int32_t* weights, const int32_t* consts,
                         int32_t m, int32_t dim, int32_t* out) {
  Int8Layout layout;
  LayOutInt8(shift, dim, &layout);
  if (layout.right_only) {
    Int8Costs16<true, kMin>(layout, frames, n, log_dets, means, precs, weights,
                            consts, m, out);
  } else {
    Int8Costs16<false, kMin>(layout, frames, n, log_dets, means, precs, weights,
                             consts, m, out);
  }
}

// At least 16 because the remainder load reaches back sixteen elements, and at most 256 because
// Int8Layout has room for sixteen blocks.
bool Int8Takes16(int32_t dim) { return dim >= 16 && dim <= 16 * kMax16Blocks; }

void CostsInt8Frames(const int8_t* const* frames, int32_t n,
                     const int32_t* log_dets, const int8_t* means,
                     const uint16_t* precs, const int32_t* shift,
                     const int32_t* weights, const int32_t* consts, int32_t m,
                     int32_t dim, int32_t* costs) {
  // The other dimensions still have a vector path in blocks of eight, which itself falls back
  // further for very small or very large ones.
  if (!Int8Takes16(dim)) {
    CostsInt8FramesBy8(frames, n, log_dets, means, precs, shift, weights,
                       consts, m, dim, costs);
    return;
  }
  Int8Costs16Dispatch<false>(frames, n, log_dets, means, precs, shift, weights,
                             consts, m, dim, costs);
}

void MinCostsInt8Frames(const int8_t* const* frames, int32_t n,
                        const int32_t* log_dets, const int8_t* means,
                        const uint16_t* precs, const int32_t* shift,
                        const int32_t* weights, const int32_t* consts,
                        int32_t m, int32_t dim, int32_t* best) {
  // Unlike the full costs, the minimum has no version in blocks of eight, so other dimensions use
  // the plain loops.
  if (!Int8Takes16(dim)) {
    reference::MinCostsInt8Frames(frames, n, log_dets, means, precs, shift,
                                  weights, consts, m, dim, best);
    return;
  }
  Int8Costs16Dispatch<true>(frames, n, log_dets, means, precs, shift, weights,
                            consts, m, dim, best);
}

}  // namespace wide
SPEECH_WIDE_REGION_END
#endif

struct Implementation {
  float (*distance_float)(const float*, const float*, const float*, int32_t);
  int32_t (*distance_int8)(const int8_t*, const int8_t*, const uint16_t*,
                           const int32_t*, int32_t);
  void (*float_frames)(const float* const*, int32_t, const float*,
                       const float*, int32_t, float*);
  void (*int8_frames)(const int8_t* const*, int32_t, const int8_t*,
                      const uint16_t*, const int32_t*, int32_t, int32_t*);
  // This member and float_min_costs have the same signature, as do the two int8 ones, although
  // their outputs differ: m * n costs here, one running minimum per frame there.
  void (*float_costs)(const float* const*, int32_t, const float*,
                      const float*, const float*, const float*, const float*,
                      int32_t, int32_t, float*);
  void (*int8_costs)(const int8_t* const*, int32_t, const int32_t*,
                     const int8_t*, const uint16_t*, const int32_t*,
                     const int32_t*, const int32_t*, int32_t, int32_t,
                     int32_t*);
  void (*float_min_costs)(const float* const*, int32_t, const float*,
                          const float*, const float*, const float*,
                          const float*, int32_t, int32_t, float*);
  void (*int8_min_costs)(const int8_t* const*, int32_t, const int32_t*,
                         const int8_t*, const uint16_t*, const int32_t*,
                         const int32_t*, const int32_t*, int32_t, int32_t,
                         int32_t*);
  void (*float_items)(const float* const*, const float*, const int32_t*,
                      const int32_t*, int32_t, const float*, const float*,
                      const float*, const float*, int32_t, float*);
};

// Filled by position, so the entries have to follow the member order of Implementation. Swapping
// the full and minimum cost functions would still compile, because their types are equal.
constexpr Implementation kReference = {
    reference::DistanceFloat, reference::DistanceInt8,
    reference::DistanceFloatFrames, reference::DistanceInt8Frames,
    reference::CostsFloatFrames,    reference::CostsInt8Frames,
    reference::MinCostsFloatFrames, reference::MinCostsInt8Frames,
    reference::CostsFloatItems};
#ifdef SPEECH_GAUSS_WIDE_KERNELS
// Has to list the same members in the same order as kReference; the fallbacks for unusual
// dimensions are inside the functions, so no entry needs a check by the caller.
constexpr Implementation kWide = {wide::DistanceFloat, wide::DistanceInt8,
                                  wide::DistanceFloatFrames,
                                  wide::DistanceInt8Frames,
                                  wide::CostsFloatFrames,
                                  wide::CostsInt8Frames,
                                  wide::MinCostsFloatFrames,
                                  wide::MinCostsInt8Frames,
                                  wide::CostsFloatItems};
#endif

#ifdef SPEECH_GAUSS_WIDE_KERNELS
speech::KernelDispatch<Implementation> g_dispatch(&kReference, &kWide);
#else
// Without compiled AVX2 kernels there is no second table to choose.
speech::KernelDispatch<Implementation> g_dispatch(&kReference, nullptr);
#endif

// The public distance and cost functions all fetch their table here, so whichever set g_dispatch
// selects is used for all of them alike.
const Implementation& Kernels() { return g_dispatch.Get(); }

}  // namespace

// The plain weighted sum, without the factor 0.5 that the cost functions apply: a = {1, 2}, b =
// {0, 0} and prec = {1, 0.5} give 1 + 2 = 3.
float DiagGaussDistanceFloat(const float* a, const float* b, const float* prec,
                             int32_t dim) {
  return Kernels().distance_float(a, b, prec, dim);
}

// shift has one count per element, positive for left and negative for right. Totals wrap at 32
// bits, so the scaling has to leave headroom if the result is to be read as a distance.
int32_t DiagGaussDistanceInt8(const int8_t* a, const int8_t* b,
                              const uint16_t* prec, const int32_t* shift,
                              int32_t dim) {
  return Kernels().distance_int8(a, b, prec, shift, dim);
}

// One Gaussian against n frames; out[i] belongs to frames[i], and the frames need not be adjacent
// in memory since they are given by pointer.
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

// means and precs hold m rows of dim values each, one after another, and costs receives m rows of
// n. log_dets is indexed by frame, weights and consts by component.
void DiagGaussCostsFloatFrames(const float* const* frames, int32_t n,
                               const float* log_dets, const float* means,
                               const float* precs, const float* weights,
                               const float* consts, int32_t m, int32_t dim,
                               float* costs) {
  Kernels().float_costs(frames, n, log_dets, means, precs, weights, consts, m,
                        dim, costs);
}

// Integer layout as in the float version, with the one shift array shared by all components. The
// halving drops the lowest bit of the distance.
void DiagGaussCostsInt8Frames(const int8_t* const* frames, int32_t n,
                              const int32_t* log_dets, const int8_t* means,
                              const uint16_t* precs, const int32_t* shift,
                              const int32_t* weights, const int32_t* consts,
                              int32_t m, int32_t dim, int32_t* costs) {
  Kernels().int8_costs(frames, n, log_dets, means, precs, shift, weights,
                       consts, m, dim, costs);
}

// best must hold n starting values, for example infinity for a new search; a model split over
// several calls can pass the same array again.
void DiagGaussMinCostsFloatFrames(const float* const* frames, int32_t n,
                                  const float* log_dets, const float* means,
                                  const float* precs, const float* weights,
                                  const float* consts, int32_t m, int32_t dim,
                                  float* best) {
  Kernels().float_min_costs(frames, n, log_dets, means, precs, weights, consts,
                            m, dim, best);
}

// For a new search the starting values can be the largest int32_t, since a cost replaces an entry
// only when it is strictly lower.
void DiagGaussMinCostsInt8Frames(const int8_t* const* frames, int32_t n,
                                 const int32_t* log_dets, const int8_t* means,
                                 const uint16_t* precs, const int32_t* shift,
                                 const int32_t* weights, const int32_t* consts,
                                 int32_t m, int32_t dim, int32_t* best) {
  Kernels().int8_min_costs(frames, n, log_dets, means, precs, shift, weights,
                           consts, m, dim, best);
}

// For sparse scoring: only the count listed pairs are computed, in list order, and the same frame
// or component may occur repeatedly.
void DiagGaussCostsFloatItems(const float* const* frames,
                              const float* log_dets, const int32_t* frame_of,
                              const int32_t* comps, int32_t count,
                              const float* means, const float* precs,
                              const float* weights, const float* consts,
                              int32_t dim, float* costs) {
  Kernels().float_items(frames, log_dets, frame_of, comps, count, means, precs,
                        weights, consts, dim, costs);
}

// Acts on the single g_dispatch object, so the choice affects later calls of all the distance and
// cost functions and not just the caller's own.
bool GaussDistanceKernels::UseWideKernelsForTesting(bool wide) {
  return g_dispatch.UseWideForTesting(wide);
}

bool GaussDistanceKernels::WideKernelsActive() { return g_dispatch.WideActive(); }

}  // namespace vesko
