/*
 * Computes, for each frame and unit, a bias plus the dot product of an input row and a weight row,
 * in a portable version and an AVX2/FMA version. Each version is a table of four functions, for
 * float, uint8, int8 and int16 inputs, and g_dispatch hands out one of the tables. Both have to
 * give the same bits: float sums are one fma chain over ascending k with the bias added last, and
 * integer sums wrap in 32 bits, so their order is free. The wide version groups frames by four and
 * units into tiles, with narrower code for what is left over.
 */
#include "speech/vesko3/dnn/matrix_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "speech/portable/core/kernel_dispatch.h"

#if defined(__x86_64__) && defined(__GNUC__)
// This only says that the compiler can build the wide kernels. Whether the processor can run them
// is a separate, run-time question, which is why both tables are kept.
#define VESKO_DNN_WIDE_KERNELS 1
#include <immintrin.h>
#endif

namespace vesko {
namespace {

// Strides count bytes, not elements, so that rows can carry padding: with five floats in a 32-byte
// row, row 2 starts at byte 64, not at element 10.
template <typename T>
const T* Row(const T* base, int64_t i, int64_t stride) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) +
                                    i * stride);
}
template <typename T>
T* MutableRow(T* base, int64_t i, int64_t stride) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(base) + i * stride);
}

// The wrapping product of one input and one weight, as an unsigned 32-bit
// value (both fit an int32, and so does their product).
template <typename X>
uint32_t Product(X x, int8_t w) {
  // The largest product in size is −32768 × −128 = 4194304. Returning it unsigned lets callers add
  // up with defined wrap-around, where an overflowing signed sum would be undefined behaviour.
  return static_cast<uint32_t>(static_cast<int32_t>(x) *
                               static_cast<int32_t>(w));
}

namespace baseline {

void FloatProduct(const float* x, int64_t x_stride, int64_t num_frames,
                  const float* w, int64_t w_stride, int64_t num_units,
                  int64_t depth, const float* bias, float* out,
                  int64_t out_stride) {
  for (int64_t f = 0; f < num_frames; ++f) {
    const float* xf = Row(x, f, x_stride);
    float* of = MutableRow(out, f, out_stride);
    for (int64_t j = 0; j < num_units; ++j) {
      const float* wj = Row(w, j, w_stride);
      // The chain starts from zero and the bias joins at the end. Starting from the bias would
      // round differently and no longer match the wide kernels. At depth 0 the result is the bias
      // plus zero.
      float sum = 0.0f;
      // std::fma rounds once per step whatever the processor offers, which makes this loop the
      // reference for the vector fma instructions.
      for (int64_t k = 0; k < depth; ++k) sum = std::fma(xf[k], wj[k], sum);
      of[j] = bias[j] + sum;
    }
  }
}

template <typename X>
void IntProduct(const X* x, int64_t x_stride, int64_t num_frames,
                const int8_t* w, int64_t w_stride, int64_t num_units,
                int64_t depth, const int32_t* bias, int32_t* out,
                int64_t out_stride) {
  for (int64_t f = 0; f < num_frames; ++f) {
    const X* xf = Row(x, f, x_stride);
    int32_t* of = MutableRow(out, f, out_stride);
    for (int64_t j = 0; j < num_units; ++j) {
      const int8_t* wj = Row(w, j, w_stride);
      uint32_t sum = 0;
      for (int64_t k = 0; k < depth; ++k) sum += Product(xf[k], wj[k]);
      // The bias is added as unsigned too, so that this last step wraps in the same way as the
      // sum.
      of[j] = static_cast<int32_t>(static_cast<uint32_t>(bias[j]) + sum);
    }
  }
}

}  // namespace baseline

#ifdef VESKO_DNN_WIDE_KERNELS
namespace wide {

// Turns on the instruction sets for single functions, so the rest of the file still runs on
// processors without them. A helper that uses these intrinsics needs the attribute as well.
#define VESKO_WIDE __attribute__((target("avx2,fma")))

// Frames are taken four at a time: with eight weight columns and four
// accumulators everything stays in registers.
constexpr int kFrameTile = 4;

// Units j0 … j0 + 7 for F frames. Each 8 × 8 block of weights is transposed in
// registers, so that lane r of column vector c holds w[j0 + r][k + c]; every
// lane then runs its own unit's fma chain over ascending k.
template <int F>
VESKO_WIDE void FloatTile8(const float* const* xr, const float* w0,
                           int64_t w_stride, int64_t depth, const float* bias,
                           float* const* outr) {
  const float* w[8];
  for (int r = 0; r < 8; ++r) w[r] = Row(w0, r, w_stride);
  // One accumulator per frame; lane r holds the running sum of unit r.
  __m256 acc[F];
  for (int f = 0; f < F; ++f) acc[f] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= depth; k += 8) {
    __m256 c[8];
    // Each half takes four columns, 16 bytes from each of the eight rows.
    for (int half = 0; half < 2; ++half) {
      const int64_t at = k + 4 * half;
      __m256 t[4];
      for (int r = 0; r < 4; ++r) {
        // Row r goes into the lower 128 bits and row r + 4 into the upper, because the unpack and
        // shuffle instructions below work within each 128-bit half. That leaves the units in lane
        // order 0 to 7 without a later permutation.
        t[r] = _mm256_insertf128_ps(
            _mm256_castps128_ps256(_mm_loadu_ps(w[r] + at)),
            _mm_loadu_ps(w[r + 4] + at), 1);
      }
      const __m256 u0 = _mm256_unpacklo_ps(t[0], t[1]);
      const __m256 u1 = _mm256_unpackhi_ps(t[0], t[1]);
      const __m256 u2 = _mm256_unpacklo_ps(t[2], t[3]);
      const __m256 u3 = _mm256_unpackhi_ps(t[2], t[3]);
      // In the lower half u0 is w0[0] w1[0] w0[1] w1[1] and u2 the same for rows 2 and 3. Mask
      // 0x44 joins their first pairs into column 0, and 0xEE their second pairs into column 1.
      c[4 * half + 0] = _mm256_shuffle_ps(u0, u2, 0x44);
      c[4 * half + 1] = _mm256_shuffle_ps(u0, u2, 0xEE);
      c[4 * half + 2] = _mm256_shuffle_ps(u1, u3, 0x44);
      c[4 * half + 3] = _mm256_shuffle_ps(u1, u3, 0xEE);
    }
    // The columns form the outer loop, so each sum sees k, k + 1 and so on in ascending order, as
    // in the scalar chain. Swapping two columns would change the rounding.
    for (int i = 0; i < 8; ++i) {
      for (int f = 0; f < F; ++f) {
        acc[f] = _mm256_fmadd_ps(_mm256_broadcast_ss(xr[f] + k + i), c[i],
                                 acc[f]);
      }
    }
  }
  for (; k < depth; ++k) {
    // The last columns, at most seven, are gathered one element at a time, because a full load
    // could read past the end of a row. _mm256_set_ps takes the highest lane first, hence w[7] at
    // the front.
    const __m256 c = _mm256_set_ps(w[7][k], w[6][k], w[5][k], w[4][k],
                                   w[3][k], w[2][k], w[1][k], w[0][k]);
    for (int f = 0; f < F; ++f) {
      acc[f] = _mm256_fmadd_ps(_mm256_broadcast_ss(xr[f] + k), c, acc[f]);
    }
  }
  const __m256 b = _mm256_loadu_ps(bias);
  for (int f = 0; f < F; ++f) _mm256_storeu_ps(outr[f], _mm256_add_ps(b, acc[f]));
}

// Lane r of c[i] gets w[r][at + i], for rows w[0] … w[7] and i < 4.
VESKO_WIDE inline void TransposeQuarter(const float* const* w, int64_t at,
                                        __m256* c) {
  // Reads elements at to at + 3 of eight rows, so the caller has to make sure that at + 4 does not
  // go beyond the depth.
  __m256 t[4];
  for (int r = 0; r < 4; ++r) {
    t[r] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(w[r] + at)),
                                _mm_loadu_ps(w[r + 4] + at), 1);
  }
  const __m256 u0 = _mm256_unpacklo_ps(t[0], t[1]);
  const __m256 u1 = _mm256_unpackhi_ps(t[0], t[1]);
  const __m256 u2 = _mm256_unpacklo_ps(t[2], t[3]);
  const __m256 u3 = _mm256_unpackhi_ps(t[2], t[3]);
  c[0] = _mm256_shuffle_ps(u0, u2, 0x44);
  c[1] = _mm256_shuffle_ps(u0, u2, 0xEE);
  c[2] = _mm256_shuffle_ps(u1, u3, 0x44);
  c[3] = _mm256_shuffle_ps(u1, u3, 0xEE);
}

// Units j0 … j0 + 15 for F frames, four k at a time: each broadcast input
// feeds two unit groups, which halves the broadcasts per fma against
// FloatTile8. Same chains, same order.
template <int F>
VESKO_WIDE void FloatTile16(const float* const* xr, const float* w0,
                            int64_t w_stride, int64_t depth, const float* bias,
                            float* const* outr) {
  const float* w[16];
  for (int r = 0; r < 16; ++r) w[r] = Row(w0, r, w_stride);
  __m256 lo[F], hi[F];
  // Units 0 to 7 sum up in lo and units 8 to 15 in hi, one pair for each frame.
  for (int f = 0; f < F; ++f) lo[f] = hi[f] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 4 <= depth; k += 4) {
    __m256 a[4], b[4];
    TransposeQuarter(w, k, a);
    // Passing w + 8 makes rows 8 to 15 look like rows 0 to 7 to the helper, so lane r of b belongs
    // to unit 8 + r.
    TransposeQuarter(w + 8, k, b);
    for (int i = 0; i < 4; ++i) {
      for (int f = 0; f < F; ++f) {
        const __m256 v = _mm256_broadcast_ss(xr[f] + k + i);
        lo[f] = _mm256_fmadd_ps(v, a[i], lo[f]);
        hi[f] = _mm256_fmadd_ps(v, b[i], hi[f]);
      }
    }
  }
  for (; k < depth; ++k) {
    // At most three columns are left here, as the main loop goes in steps of four.
    const __m256 a = _mm256_set_ps(w[7][k], w[6][k], w[5][k], w[4][k],
                                   w[3][k], w[2][k], w[1][k], w[0][k]);
    const __m256 b = _mm256_set_ps(w[15][k], w[14][k], w[13][k], w[12][k],
                                   w[11][k], w[10][k], w[9][k], w[8][k]);
    for (int f = 0; f < F; ++f) {
      const __m256 v = _mm256_broadcast_ss(xr[f] + k);
      lo[f] = _mm256_fmadd_ps(v, a, lo[f]);
      hi[f] = _mm256_fmadd_ps(v, b, hi[f]);
    }
  }
  const __m256 bias_lo = _mm256_loadu_ps(bias);
  const __m256 bias_hi = _mm256_loadu_ps(bias + 8);
  // The bias is added once, after the whole chain, as in the scalar kernel.
  for (int f = 0; f < F; ++f) {
    _mm256_storeu_ps(outr[f], _mm256_add_ps(bias_lo, lo[f]));
    _mm256_storeu_ps(outr[f] + 8, _mm256_add_ps(bias_hi, hi[f]));
  }
}

// One unit (the last units of a product, and every column product) for F
// frames, each frame's chain interleaved with the others' to hide the fma
// latency. F is fixed so that the sums stay in registers: with a run-time
// frame count the compiler keeps them in memory, and every fma then waits
// for the store of the one before.
template <int F>
VESKO_WIDE void FloatUnit(const float* const* xr, const float* wj,
                          int64_t depth, float bias, float* const* outr,
                          int64_t j) {
  float sum[F];
  for (int f = 0; f < F; ++f) sum[f] = 0.0f;
  for (int64_t k = 0; k < depth; ++k) {
    const float wk = wj[k];
    // The frames advance together, but each sum still depends only on its own frame and on
    // ascending k, so the interleaving does not change a result.
    for (int f = 0; f < F; ++f) sum[f] = std::fma(xr[f][k], wk, sum[f]);
  }
  for (int f = 0; f < F; ++f) outr[f][j] = bias + sum[f];
}

VESKO_WIDE void FloatProduct(const float* x, int64_t x_stride,
                             int64_t num_frames, const float* w,
                             int64_t w_stride, int64_t num_units, int64_t depth,
                             const float* bias, float* out,
                             int64_t out_stride) {
  // As an example, 5 frames and 27 units run as groups of four frames and one; within each group a
  // tile of 16 units, a tile of 8 and three single units.
  for (int64_t f0 = 0; f0 < num_frames; f0 += kFrameTile) {
    const int n = static_cast<int>(std::min<int64_t>(kFrameTile, num_frames - f0));
    const float* xr[kFrameTile];
    float* outr[kFrameTile];
    // Only the first n pointers are set, so the tile called below must have exactly n as its frame
    // count.
    for (int f = 0; f < n; ++f) {
      xr[f] = Row(x, f0 + f, x_stride);
      outr[f] = MutableRow(out, f0 + f, out_stride);
    }
    int64_t j = 0;
    for (; j + 16 <= num_units; j += 16) {
      const float* wj = Row(w, j, w_stride);
      float* o[kFrameTile];
      // The tiles write from position 0 of the pointers they get, so these are moved on to unit j,
      // in step with wj and bias + j.
      for (int f = 0; f < n; ++f) o[f] = outr[f] + j;
      // Turns the run-time frame count into a template argument. The default stands for four
      // frames, so a larger kFrameTile would need further cases here and in the other switches.
      switch (n) {
        case 1: FloatTile16<1>(xr, wj, w_stride, depth, bias + j, o); break;
        case 2: FloatTile16<2>(xr, wj, w_stride, depth, bias + j, o); break;
        case 3: FloatTile16<3>(xr, wj, w_stride, depth, bias + j, o); break;
        default: FloatTile16<4>(xr, wj, w_stride, depth, bias + j, o); break;
      }
    }
    for (; j + 8 <= num_units; j += 8) {
      const float* wj = Row(w, j, w_stride);
      float* o[kFrameTile];
      for (int f = 0; f < n; ++f) o[f] = outr[f] + j;
      switch (n) {
        case 1: FloatTile8<1>(xr, wj, w_stride, depth, bias + j, o); break;
        case 2: FloatTile8<2>(xr, wj, w_stride, depth, bias + j, o); break;
        case 3: FloatTile8<3>(xr, wj, w_stride, depth, bias + j, o); break;
        default: FloatTile8<4>(xr, wj, w_stride, depth, bias + j, o); break;
      }
    }
    for (; j < num_units; ++j) {
      const float* wj = Row(w, j, w_stride);
      switch (n) {
        // FloatUnit indexes the output with j itself, so it gets the unmoved row pointers.
        case 1: FloatUnit<1>(xr, wj, depth, bias[j], outr, j); break;
        case 2: FloatUnit<2>(xr, wj, depth, bias[j], outr, j); break;
        case 3: FloatUnit<3>(xr, wj, depth, bias[j], outr, j); break;
        default: FloatUnit<4>(xr, wj, depth, bias[j], outr, j); break;
      }
    }
  }
}

VESKO_WIDE inline int32_t HorizontalSum(__m256i v) {
  // Folds eight lanes to four, then two, then one: 0x4E swaps the two 64-bit halves and 0xB1 swaps
  // neighbouring lanes. The additions wrap, so the result is the sum modulo 2³².
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v),
                            _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Units j0 … j0 + U − 1 for F frames of int16 inputs: sixteen products per
// unit and frame per step, pairwise summed into int32 lanes by madd (no pair
// can overflow: one factor is an 8-bit weight). Wrapping sums are exact in
// any order.
template <int F, int U>
VESKO_WIDE void IntTile(const int16_t* const* xr, const int8_t* w0,
                        int64_t w_stride, int64_t depth, const int32_t* bias,
                        int32_t* const* outr) {
  const int8_t* w[U];
  for (int u = 0; u < U; ++u) w[u] = Row(w0, u, w_stride);
  __m256i acc[F][U];
  for (int f = 0; f < F; ++f) {
    for (int u = 0; u < U; ++u) acc[f][u] = _mm256_setzero_si256();
  }
  int64_t k = 0;
  for (; k + 16 <= depth; k += 16) {
    __m256i wv[U];
    for (int u = 0; u < U; ++u) {
      // Sign-extends sixteen weight bytes to int16, the width madd works on. They are widened once
      // for each step and reused for the F frames.
      wv[u] = _mm256_cvtepi8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[u] + k)));
    }
    for (int f = 0; f < F; ++f) {
      const __m256i xv =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr[f] + k));
      for (int u = 0; u < U; ++u) {
        acc[f][u] = _mm256_add_epi32(acc[f][u], _mm256_madd_epi16(xv, wv[u]));
      }
    }
  }
  for (int f = 0; f < F; ++f) {
    for (int u = 0; u < U; ++u) {
      uint32_t sum = static_cast<uint32_t>(HorizontalSum(acc[f][u]));
      // Goes on from where the vector loop stopped, for at most 15 products. Below a depth of 16
      // the vector sum is zero and this loop does all the work.
      for (int64_t t = k; t < depth; ++t) sum += Product(xr[f][t], w[u][t]);
      outr[f][u] = static_cast<int32_t>(static_cast<uint32_t>(bias[u]) + sum);
    }
  }
}

// Makes the run-time frame count n, from 1 to 4, a compile-time one, so that the loops over frames
// and units in IntTile have fixed lengths.
template <int U>
VESKO_WIDE void IntTiles(int n, const int16_t* const* xr, const int8_t* w,
                         int64_t w_stride, int64_t depth, const int32_t* bias,
                         int32_t* const* o) {
  switch (n) {
    case 1: IntTile<1, U>(xr, w, w_stride, depth, bias, o); break;
    case 2: IntTile<2, U>(xr, w, w_stride, depth, bias, o); break;
    case 3: IntTile<3, U>(xr, w, w_stride, depth, bias, o); break;
    default: IntTile<4, U>(xr, w, w_stride, depth, bias, o); break;
  }
}

// Inputs narrower than int16 are widened once per call into rows of their
// own, so that the unit loop reads them ready for madd.
template <typename X>
VESKO_WIDE void IntProduct(const X* x, int64_t x_stride, int64_t num_frames,
                           const int8_t* w, int64_t w_stride,
                           int64_t num_units, int64_t depth,
                           const int32_t* bias, int32_t* out,
                           int64_t out_stride) {
  std::vector<int16_t> widened;
  // The int16 case needs no copy and leaves the vector empty. The others store num_frames × depth
  // values without padding, so these rows are depth elements apart, whatever x_stride is.
  if (!std::is_same_v<X, int16_t>) {
    widened.resize(static_cast<size_t>(num_frames * depth));
    for (int64_t f = 0; f < num_frames; ++f) {
      const X* xf = Row(x, f, x_stride);
      int16_t* to = widened.data() + f * depth;
      // The conversion keeps the value: a uint8 input of 200 stays 200 and is not taken for a
      // negative number.
      for (int64_t k = 0; k < depth; ++k) to[k] = xf[k];
    }
  }
  for (int64_t f0 = 0; f0 < num_frames; f0 += kFrameTile) {
    const int n = static_cast<int>(std::min<int64_t>(kFrameTile, num_frames - f0));
    const int16_t* xr[kFrameTile];
    int32_t* outr[kFrameTile];
    for (int f = 0; f < n; ++f) {
      // The choice has to be made at compile time, since for narrower inputs Row returns a pointer
      // that cannot be assigned to xr.
      if constexpr (std::is_same_v<X, int16_t>) {
        xr[f] = Row(x, f0 + f, x_stride);
      } else {
        xr[f] = widened.data() + (f0 + f) * depth;
      }
      outr[f] = MutableRow(out, f0 + f, out_stride);
    }
    int64_t j = 0;
    int32_t* o[kFrameTile];
    // Units go in pairs and an odd last one alone; seven units make three pairs and one single.
    for (; j + 2 <= num_units; j += 2) {
      for (int f = 0; f < n; ++f) o[f] = outr[f] + j;
      IntTiles<2>(n, xr, Row(w, j, w_stride), w_stride, depth, bias + j, o);
    }
    for (; j < num_units; ++j) {
      for (int f = 0; f < n; ++f) o[f] = outr[f] + j;
      IntTiles<1>(n, xr, Row(w, j, w_stride), w_stride, depth, bias + j, o);
    }
  }
}

#undef VESKO_WIDE

}  // namespace wide
#endif  // VESKO_DNN_WIDE_KERNELS

// The functions are matched to the table's members by position: float, uint8, int8, int16. Both
// tables have to keep this order.
constexpr MatrixKernels kBaseline = {
    baseline::FloatProduct, baseline::IntProduct<uint8_t>,
    baseline::IntProduct<int8_t>, baseline::IntProduct<int16_t>};
#ifdef VESKO_DNN_WIDE_KERNELS
constexpr MatrixKernels kWide = {wide::FloatProduct, wide::IntProduct<uint8_t>,
                                 wide::IntProduct<int8_t>,
                                 wide::IntProduct<int16_t>};
// The dispatcher is given the addresses of the tables, which are static and so last as long as the
// program.
speech::KernelDispatch<MatrixKernels> g_dispatch(&kBaseline, &kWide);
#else
// Without wide kernels in the build there is no second table to offer, and the null pointer stands
// for that.
speech::KernelDispatch<MatrixKernels> g_dispatch(&kBaseline, nullptr);
#endif

}  // namespace

const MatrixKernels& GetMatrixKernels() { return g_dispatch.Get(); }

// The tests take a false result to mean that the table asked for cannot be used and leave out that
// round. The choice also holds for later calls of GetMatrixKernels.
bool UseWideMatrixKernelsForTesting(bool wide) {
  return g_dispatch.UseWideForTesting(wide);
}

}  // namespace vesko
