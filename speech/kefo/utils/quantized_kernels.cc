/*
 * Multiplies byte matrices by byte vectors exactly and turns each 32-bit sum into a scaled float.
 * The matrix functions choose a kernel shape from the weight layout, and small functors carry
 * offsets and scale into the four vector functions, which clamp the dimensions and call through
 * the table K() returns. That table holds either plain loops or AVX2 kernels. Both work modulo
 * 2^32, where terms can be regrouped freely, so the wide kernels can move offsets out of the sums
 * and still match the plain loops bit for bit. The selected table is the only state shared between
 * calls.
 */
#include "speech/kefo/utils/quantized_kernels.h"

#include <cstdint>
#include <memory>

#include "speech/portable/core/kernel_dispatch.h"

#if defined(__x86_64__) && defined(__GNUC__)
// The wide kernels need x86-64 intrinsics and the GNU target attribute, which enables AVX2
// function by function, so the file as a whole needs no AVX2 flag. Elsewhere the dispatcher is
// given no wide table.
#define KEFO_QUANT_WIDE_KERNELS 1
#include <immintrin.h>
#endif

namespace kefo {
namespace {

// Offsets stand for the operand's type: uint8_t with offsets, int8_t without.
struct QuantizedKernels {
  void (*u8_rows_dot)(const uint8_t* m, int height, int depth, int32_t m_off,
                      const uint8_t* v, int32_t v_off, float scale, float* out,
                      int stride);
  void (*i8_rows_dot)(const int8_t* m, int height, int depth, const int8_t* v,
                      float scale, float* out, int stride);
  void (*u8_vector_rows)(const uint8_t* v, int n, int32_t v_off,
                         const uint8_t* m, int len, int32_t m_off, float scale,
                         float* out, int stride);
  void (*i8_vector_rows)(const int8_t* v, int n, const int8_t* m, int len,
                         float scale, float* out, int stride);
};

// Everything is summed as uint32: that is the wrapping int32 sum, without
// the undefined behaviour of signed overflow.
inline uint32_t U(int32_t x) { return static_cast<uint32_t>(x); }
// The sum is read back as two's complement before the division: 0xFFFFFFF9 is -7, and scale 2
// gives -3.5. Sums beyond 2^24 in magnitude may round on conversion to float, so a kernel has to
// convert first and divide second to give the same bits. A zero scale yields an infinity or NaN.
inline float Scaled(uint32_t sum, float scale) {
  return static_cast<float>(static_cast<int32_t>(sum)) / scale;
}

namespace baseline {

// Adding U(v_off) turns the promoted byte into uint32, so the additions and the product wrap too,
// not just the sum. With v = 200, m = 10 and both offsets -128, the term is 72 × -118 = -8496
// modulo 2^32.
void U8RowsDot(const uint8_t* m, int height, int depth, int32_t m_off,
               const uint8_t* v, int32_t v_off, float scale, float* out,
               int stride) {
  for (int i = 0; i < height; ++i) {
    // The index is widened before the multiplication because i * depth can exceed int in a large
    // matrix.
    const uint8_t* row = m + static_cast<int64_t>(i) * depth;
    uint32_t sum = 0;
    for (int k = 0; k < depth; ++k) sum += (v[k] + U(v_off)) * (row[k] + U(m_off));
    out[static_cast<int64_t>(i) * stride] = Scaled(sum, scale);
  }
}

void I8RowsDot(const int8_t* m, int height, int depth, const int8_t* v,
               float scale, float* out, int stride) {
  for (int i = 0; i < height; ++i) {
    const int8_t* row = m + static_cast<int64_t>(i) * depth;
    uint32_t sum = 0;
    // Two int8 values multiply to at most 16384 in magnitude, so the product fits int and only the
    // running sum has to wrap.
    for (int k = 0; k < depth; ++k) sum += U(v[k] * row[k]);
    out[static_cast<int64_t>(i) * stride] = Scaled(sum, scale);
  }
}

// Output j walks down column j, stepping len bytes for each element of v. With n = 0 the inner
// loop does nothing and every output becomes 0 / scale.
void U8VectorRows(const uint8_t* v, int n, int32_t v_off, const uint8_t* m,
                  int len, int32_t m_off, float scale, float* out, int stride) {
  for (int j = 0; j < len; ++j) {
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i) {
      sum += (v[i] + U(v_off)) * (m[static_cast<int64_t>(i) * len + j] + U(m_off));
    }
    out[static_cast<int64_t>(j) * stride] = Scaled(sum, scale);
  }
}

void I8VectorRows(const int8_t* v, int n, const int8_t* m, int len, float scale,
                  float* out, int stride) {
  for (int j = 0; j < len; ++j) {
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i) sum += U(v[i] * m[static_cast<int64_t>(i) * len + j]);
    out[static_cast<int64_t>(j) * stride] = Scaled(sum, scale);
  }
}

}  // namespace baseline

constexpr QuantizedKernels kBaseline = {baseline::U8RowsDot, baseline::I8RowsDot,
                                        baseline::U8VectorRows,
                                        baseline::I8VectorRows};

#ifdef KEFO_QUANT_WIDE_KERNELS
namespace wide {

#define KEFO_WIDE __attribute__((target("avx2,fma")))

// The four lane sums of a[0..3], wrapping, in one vector.
KEFO_WIDE inline __m128i LaneSums4(const __m256i* a) {
  // hadd works within each 128-bit half. After two rounds, element r of the low half is the sum of
  // lanes 0 to 3 of a[r], and element r of the high half that of lanes 4 to 7, so adding the
  // halves completes the sums in row order.
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a[0], a[1]),
                                      _mm256_hadd_epi32(a[2], a[3]));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// 32 bytes as 16 int16 words: Even() gives bytes 0, 2, …, 30 and Odd() bytes
// 1, 3, …, 31, each widened in its word, with masks and shifts rather than
// shuffles (which share one port).
struct Unsigned {
  // In the little-endian word 0x05C8 the even byte is 0xC8: the mask leaves 200, and the shift in
  // Odd() leaves 5.
  KEFO_WIDE static __m256i Even(__m256i w) { return _mm256_and_si256(w, _mm256_set1_epi16(0xFF)); }
  KEFO_WIDE static __m256i Odd(__m256i w) { return _mm256_srli_epi16(w, 8); }
};
struct Signed {
  KEFO_WIDE static __m256i Even(__m256i w) {
    // The left shift drops the odd byte and puts the even byte's sign at bit 15; the arithmetic
    // shift then copies it down. Word 0x05FE becomes 0xFE00, then 0xFFFE, which is -2.
    return _mm256_srai_epi16(_mm256_slli_epi16(w, 8), 8);
  }
  KEFO_WIDE static __m256i Odd(__m256i w) { return _mm256_srai_epi16(w, 8); }
};

// The vector widened to int16 (with an offset added), split into even and
// odd elements per block of 32 as Unsigned/Signed split the rows.
template <typename Bytes, typename T>
KEFO_WIDE std::unique_ptr<__m256i[]> WidenVector(const T* v, int blocks, int16_t offset) {
  // Each block of 32 elements takes two vectors, and the extra one keeps the array non-empty when
  // blocks is 0. The assignments below are aligned stores, so new has to honour the 32-byte
  // alignment of __m256i, as it does from C++17 on.
  std::unique_ptr<__m256i[]> w(new __m256i[2 * (blocks / 32) + 1]);
  // blocks must be a multiple of 32, since each pass reads 32 elements of v.
  for (int k = 0; k < blocks; k += 32) {
    alignas(32) int16_t even[16], odd[16];
    for (int t = 0; t < 16; ++t) {
      // The sum has to fit int16, or the cast would change its value; the caller picks the offset
      // accordingly.
      even[t] = static_cast<int16_t>(v[k + 2 * t] + offset);
      odd[t] = static_cast<int16_t>(v[k + 2 * t + 1] + offset);
    }
    w[2 * (k / 32)] = _mm256_load_si256(reinterpret_cast<const __m256i*>(even));
    w[2 * (k / 32) + 1] = _mm256_load_si256(reinterpret_cast<const __m256i*>(odd));
  }
  return w;
}

// out[r * stride] = (float)(int32)t[r] / scale for four rows: one vector
// division, the same IEEE quotient as four scalar ones.
KEFO_WIDE inline void Store4(const uint32_t* t, float scale, float* out, int64_t stride) {
  const __m128 q = _mm_div_ps(
      _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t))), _mm_set1_ps(scale));
  alignas(16) float f[4];
  _mm_store_ps(f, q);
  // The results are written one by one because they lie stride apart, and the floats between them
  // must stay untouched.
  for (int r = 0; r < 4; ++r) out[r * stride] = f[r];
}

// Σ_k row[k] × w[k] over the first `blocks` elements for R rows at once;
// madd sums pairs of products in int32 lanes, which wrap like the scalar
// sum. With w = ones, the row sums.
template <int R, typename Bytes>
KEFO_WIDE void DotRows(const uint8_t* const* rows, const __m256i* w, bool ones,
                       int blocks, __m256i* acc) {
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  for (int k = 0; k < blocks; k += 32) {
    // With ones set, w may be null, so it must not be read here.
    const __m256i we = ones ? one : w[2 * (k / 32)];
    const __m256i wo = ones ? one : w[2 * (k / 32) + 1];
    for (int r = 0; r < R; ++r) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + k));
      // A pair of products cannot overflow its lane: for unsigned rows it is at most 2 × 255 ×
      // 32768, about 16.7 million. Only the accumulation wraps. Even row bytes must meet the even
      // half of the vector, and odd bytes the odd half.
      acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(Bytes::Even(x), we));
      acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(Bytes::Odd(x), wo));
    }
  }
}

// The asymmetric sum is Σ (v + v_off)(m + m_off) = Σ m (v + v_off) + m_off Σ
// (v + v_off) (mod 2^32). When v + v_off fits 16 bits (zero offsets of real
// ranges always do), the vector is widened with its offset; otherwise the
// row sums are formed as well, for Σ v m + m_off Σ v + v_off Σ m + depth
// v_off m_off.
KEFO_WIDE void U8RowsDot(const uint8_t* m, int height, int depth, int32_t m_off,
                         const uint8_t* v, int32_t v_off, float scale,
                         float* out, int stride) {
  // Only whole blocks of 32 go through the vector code, so no load passes the end of a row. A
  // depth of 70 gives 64 here and leaves 6 elements to total().
  const int blocks = depth / 32 * 32;
  // The upper limit leaves room for the largest byte: 32512 + 255 = 32767. At the lower limit,
  // byte 0 gives exactly -32768.
  const bool narrow = v_off >= -32768 && v_off <= 32767 - 255;
  const int32_t widened_offset = narrow ? v_off : 0;
  const std::unique_ptr<__m256i[]> vw =
      WidenVector<Unsigned>(v, blocks, static_cast<int16_t>(widened_offset));
  uint32_t wv_sum = 0;  // Σ (v + widened_offset).
  for (int k = 0; k < depth; ++k) wv_sum += v[k] + U(widened_offset);
  // What is left of v_off after the widening.
  const uint32_t rest = U(v_off) - U(widened_offset);
  // These are the terms that do not depend on the row. When narrow, rest is 0 and the second one
  // vanishes. Take depth 1, v = 2, v_off = 40000, m = 3, m_off = 5: the constant is 5 × 2 + 40000
  // × 5 = 200010. total() adds 3 × 2 and 40000 × 3, giving 320016 = 40002 × 8.
  const uint32_t constant = U(m_off) * wv_sum + U(depth) * rest * U(m_off);
  // Completes one row: d and row_sum arrive covering the first `blocks` elements, and the tail is
  // added here. row_sum matters only when the offset was not widened into the vector; otherwise it
  // is ignored.
  auto total = [&](const uint8_t* row, uint32_t d, uint32_t row_sum) {
    for (int k = blocks; k < depth; ++k) d += U(row[k]) * (v[k] + U(widened_offset));
    if (!narrow) {
      for (int k = blocks; k < depth; ++k) row_sum += row[k];
      d += rest * row_sum;
    }
    return d + constant;
  };
  int i = 0;
  // Four rows share each loaded piece of the vector, and their four accumulators are what
  // LaneSums4 and Store4 take.
  for (; i + 4 <= height; i += 4) {
    const uint8_t* rows[4];
    for (int r = 0; r < 4; ++r) rows[r] = m + static_cast<int64_t>(i + r) * depth;
    __m256i acc[4];
    DotRows<4, Unsigned>(rows, vw.get(), false, blocks, acc);
    alignas(16) uint32_t d[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(d), LaneSums4(acc));
    alignas(16) uint32_t sums[4] = {0, 0, 0, 0};
    if (!narrow) {
      // This second pass overwrites acc, so the dot products must already be stored in d.
      DotRows<4, Unsigned>(rows, nullptr, true, blocks, acc);
      _mm_store_si128(reinterpret_cast<__m128i*>(sums), LaneSums4(acc));
    }
    for (int r = 0; r < 4; ++r) d[r] = total(rows[r], d[r], sums[r]);
    Store4(d, scale, out + static_cast<int64_t>(i) * stride, stride);
  }
  // The last one to three rows are summed in scalar code, split at the same point and with the
  // same widened offset, so total() finishes them unchanged.
  for (; i < height; ++i) {
    const uint8_t* row = m + static_cast<int64_t>(i) * depth;
    uint32_t d = 0, row_sum = 0;
    for (int k = 0; k < blocks; ++k) {
      d += U(row[k]) * (v[k] + U(widened_offset));
      row_sum += row[k];
    }
    out[static_cast<int64_t>(i) * stride] = Scaled(total(row, d, row_sum), scale);
  }
}

// Without offsets there is no constant and no row sum, only the dot product and its tail. The rows
// are passed as uint8_t because DotRows only loads raw bytes; Signed then restores their signs
// while widening.
KEFO_WIDE void I8RowsDot(const int8_t* m, int height, int depth, const int8_t* v,
                         float scale, float* out, int stride) {
  const int blocks = depth / 32 * 32;
  const std::unique_ptr<__m256i[]> vw = WidenVector<Signed>(v, blocks, 0);
  auto total = [&](const int8_t* row, uint32_t d) {
    for (int k = blocks; k < depth; ++k) d += U(row[k] * v[k]);
    return d;
  };
  int i = 0;
  for (; i + 4 <= height; i += 4) {
    const uint8_t* rows[4];
    for (int r = 0; r < 4; ++r) {
      rows[r] = reinterpret_cast<const uint8_t*>(m + static_cast<int64_t>(i + r) * depth);
    }
    __m256i acc[4];
    DotRows<4, Signed>(rows, vw.get(), false, blocks, acc);
    alignas(16) uint32_t d[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(d), LaneSums4(acc));
    for (int r = 0; r < 4; ++r) d[r] = total(reinterpret_cast<const int8_t*>(rows[r]), d[r]);
    Store4(d, scale, out + static_cast<int64_t>(i) * stride, stride);
  }
  for (; i < height; ++i) {
    const int8_t* row = m + static_cast<int64_t>(i) * depth;
    uint32_t d = 0;
    for (int k = 0; k < blocks; ++k) d += U(row[k] * v[k]);
    out[static_cast<int64_t>(i) * stride] = Scaled(total(row, d), scale);
  }
}

// Columns in blocks of 8 int32 accumulators, each row's (v[i] + v_off)
// broadcast and multiplied with 32-bit wrap (mullo); m_off Σ (v + v_off) is
// added at the end.
template <typename T>
KEFO_WIDE void VectorRows(const T* v, int n, int32_t v_off, const T* m, int len,
                          int32_t m_off, float scale, float* out, int stride) {
  // Σ w (m + m_off) is split into Σ w m + m_off Σ w, where w = v + v_off, so the second part is
  // shared by all columns. For w = {2, 3}, column {4, 5} and m_off = 10, that is 23 + 50 = 73, the
  // same as 2 × 14 + 3 × 15. With n = 0 both parts are 0.
  uint32_t w_sum = 0;
  for (int i = 0; i < n; ++i) w_sum += U(v[i]) + U(v_off);
  const uint32_t constant = U(m_off) * w_sum;
  int j = 0;
  for (; j + 32 <= len; j += 32) {
    __m256i acc[4];
    for (int b = 0; b < 4; ++b) acc[b] = _mm256_setzero_si256();
    for (int i = 0; i < n; ++i) {
      // mullo keeps the low 32 bits of each product, so any v_off works here without the 16-bit
      // limit U8RowsDot has to check.
      const __m256i w = _mm256_set1_epi32(static_cast<int32_t>(U(v[i]) + U(v_off)));
      const T* row = m + static_cast<int64_t>(i) * len + j;
      for (int b = 0; b < 4; ++b) {
        // Loads exactly 8 bytes; the four loads cover columns j to j + 31, which the loop
        // condition keeps inside the row.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * b));
        // static_cast<T>(-1) is positive only for an unsigned T, so this selects zero extension
        // for uint8_t and sign extension for int8_t.
        const __m256i x = sizeof(T) == 1 && static_cast<T>(-1) > 0
                              ? _mm256_cvtepu8_epi32(bytes)
                              : _mm256_cvtepi8_epi32(bytes);
        acc[b] = _mm256_add_epi32(acc[b], _mm256_mullo_epi32(x, w));
      }
    }
    alignas(32) uint32_t l[32];
    for (int b = 0; b < 4; ++b) _mm256_store_si256(reinterpret_cast<__m256i*>(l + 8 * b), acc[b]);
    for (int t = 0; t < 32; ++t) {
      out[static_cast<int64_t>(j + t) * stride] = Scaled(l[t] + constant, scale);
    }
  }
  // Up to 31 remaining columns are summed one at a time; sum again leaves out the m_off part,
  // which the constant supplies.
  for (; j < len; ++j) {
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i) {
      sum += (U(v[i]) + U(v_off)) * U(m[static_cast<int64_t>(i) * len + j]);
    }
    out[static_cast<int64_t>(j) * stride] = Scaled(sum + constant, scale);
  }
}

KEFO_WIDE void U8VectorRows(const uint8_t* v, int n, int32_t v_off,
                            const uint8_t* m, int len, int32_t m_off,
                            float scale, float* out, int stride) {
  VectorRows<uint8_t>(v, n, v_off, m, len, m_off, scale, out, stride);
}

KEFO_WIDE void I8VectorRows(const int8_t* v, int n, const int8_t* m, int len,
                            float scale, float* out, int stride) {
  // Zero offsets make the constant 0, leaving the plain signed product.
  VectorRows<int8_t>(v, n, 0, m, len, 0, scale, out, stride);
}

#undef KEFO_WIDE

}  // namespace wide

constexpr QuantizedKernels kWide = {wide::U8RowsDot, wide::I8RowsDot,
                                    wide::U8VectorRows, wide::I8VectorRows};
speech::KernelDispatch<QuantizedKernels> g_dispatch(&kBaseline, &kWide);
#else
speech::KernelDispatch<QuantizedKernels> g_dispatch(&kBaseline, nullptr);
#endif

// Fetched for every kernel call rather than kept by callers, so that no caller holds on to a table
// after the selection changes.
const QuantizedKernels& K() { return g_dispatch.Get(); }

// One vector through MatrixVector's choice, with an output stride.
template <typename T, typename RowsDot, typename VectorRows>
void MatrixVectorStrided(bool row_per_output, const T* w, int n_outputs,
                         int depth, const T* x, RowsDot rows_dot,
                         VectorRows vector_rows, float* out, int stride) {
  // The two shapes take their operands in opposite order. For 2 outputs and depth 3, w is 2 rows
  // of 3 bytes for rows_dot, or 3 rows of 2 bytes for vector_rows, where depth becomes the row
  // count.
  if (row_per_output) {
    rows_dot(w, n_outputs, depth, x, out, stride);
  } else {
    vector_rows(x, depth, w, n_outputs, out, stride);
  }
}

template <typename T, typename RowsDot, typename VectorRows>
void MatrixMatrix(bool row_per_output, const T* w, int n_outputs, int depth,
                  const T* x, int n_rows, bool inputs_transposed, float* out,
                  bool result_transposed, RowsDot rows_dot,
                  VectorRows vector_rows) {
  // depth is not tested here: with no input elements the outputs still have to be written as 0 /
  // scale.
  if (n_outputs <= 0 || n_rows <= 0) return;
  std::unique_ptr<T[]> gathered;
  // One buffer serves all input vectors: each pass refills it before its product, because the
  // kernels read v contiguously.
  if (inputs_transposed && depth > 0) gathered.reset(new T[depth]);
  for (int i = 0; i < n_rows; ++i) {
    const T* xi = x + static_cast<int64_t>(i) * depth;
    if (inputs_transposed) {
      for (int k = 0; k < depth; ++k) gathered[k] = x[static_cast<int64_t>(k) * n_rows + i];
      xi = gathered.get();
    }
    // A transposed result writes vector i down column i. With 3 outputs and 2 vectors, result (1,
    // 1) lands at out[1 + 1 × 2] = out[3], and untransposed at out[1 × 3 + 1] = out[4].
    float* oi = result_transposed ? out + i : out + static_cast<int64_t>(i) * n_outputs;
    MatrixVectorStrided(row_per_output, w, n_outputs, depth, xi, rows_dot,
                        vector_rows, oi, result_transposed ? n_rows : 1);
  }
}

}  // namespace

void Uint8RowsDotVector(const uint8_t* m, int height, int depth,
                        int32_t m_offset, const uint8_t* v, int32_t v_offset,
                        float scale, float* out, int stride) {
  if (height <= 0) return;
  // The wide kernel relies on this clamp: a depth of -64 would make blocks -64 and the array size
  // in WidenVector -3.
  if (depth < 0) depth = 0;
  K().u8_rows_dot(m, height, depth, m_offset, v, v_offset, scale, out, stride);
}

void Int8RowsDotVector(const int8_t* m, int height, int depth, const int8_t* v,
                       float scale, float* out, int stride) {
  if (height <= 0) return;
  if (depth < 0) depth = 0;
  K().i8_rows_dot(m, height, depth, v, scale, out, stride);
}

void Uint8VectorTimesRows(const uint8_t* v, int n, int32_t v_offset,
                          const uint8_t* m, int len, int32_t m_offset,
                          float scale, float* out, int stride) {
  // len counts the outputs, so only it can end the call early; n <= 0 still fills every output.
  if (len <= 0) return;
  if (n < 0) n = 0;
  K().u8_vector_rows(v, n, v_offset, m, len, m_offset, scale, out, stride);
}

void Int8VectorTimesRows(const int8_t* v, int n, const int8_t* m, int len,
                         float scale, float* out, int stride) {
  if (len <= 0) return;
  if (n < 0) n = 0;
  K().i8_vector_rows(v, n, m, len, scale, out, stride);
}

namespace {

// Binds offsets and scale so that MatrixVectorStrided can treat signed and unsigned kernels alike.
// The call goes through the public function and so keeps its checks on the dimensions.
struct U8Ops {
  int32_t w_off, x_off;
  float scale;
  void operator()(const uint8_t* m, int height, int depth, const uint8_t* v,
                  float* out, int stride) const {
    Uint8RowsDotVector(m, height, depth, w_off, v, x_off, scale, out, stride);
  }
};
struct U8VectorOps {
  int32_t w_off, x_off;
  float scale;
  void operator()(const uint8_t* v, int n, const uint8_t* m, int len,
                  float* out, int stride) const {
    // The vector comes first here, so x_off precedes w_off. Both are int32_t, and the compiler
    // would not notice a swap.
    Uint8VectorTimesRows(v, n, x_off, m, len, w_off, scale, out, stride);
  }
};
struct I8Ops {
  float scale;
  void operator()(const int8_t* m, int height, int depth, const int8_t* v,
                  float* out, int stride) const {
    Int8RowsDotVector(m, height, depth, v, scale, out, stride);
  }
};
struct I8VectorOps {
  float scale;
  void operator()(const int8_t* v, int n, const int8_t* m, int len, float* out,
                  int stride) const {
    Int8VectorTimesRows(v, n, m, len, scale, out, stride);
  }
};

}  // namespace

void Uint8MatrixVector(bool row_per_output, const uint8_t* w, int n_outputs,
                       int depth, int32_t w_offset, const uint8_t* x,
                       int32_t x_offset, float scale, float* out) {
  // Both functors are built but only the one matching the layout is called. Their initialisers are
  // positional: weight offset, input offset, scale.
  MatrixVectorStrided(row_per_output, w, n_outputs, depth, x,
                      U8Ops{w_offset, x_offset, scale},
                      U8VectorOps{w_offset, x_offset, scale}, out, 1);
}

void Int8MatrixVector(bool row_per_output, const int8_t* w, int n_outputs,
                      int depth, const int8_t* x, float scale, float* out) {
  MatrixVectorStrided(row_per_output, w, n_outputs, depth, x, I8Ops{scale},
                      I8VectorOps{scale}, out, 1);
}

void Uint8MatrixMatrix(bool row_per_output, const uint8_t* w, int n_outputs,
                       int depth, int32_t w_offset, const uint8_t* x,
                       int n_rows, bool inputs_transposed, int32_t x_offset,
                       float scale, float* out, bool result_transposed) {
  MatrixMatrix(row_per_output, w, n_outputs, depth, x, n_rows,
               inputs_transposed, out, result_transposed,
               U8Ops{w_offset, x_offset, scale},
               U8VectorOps{w_offset, x_offset, scale});
}

void Int8MatrixMatrix(bool row_per_output, const int8_t* w, int n_outputs,
                      int depth, const int8_t* x, int n_rows,
                      bool inputs_transposed, float scale, float* out,
                      bool result_transposed) {
  MatrixMatrix(row_per_output, w, n_outputs, depth, x, n_rows,
               inputs_transposed, out, result_transposed, I8Ops{scale},
               I8VectorOps{scale});
}

// The choice applies to the whole process and stays until the next call.
bool UseWideQuantizedKernelsForTesting(bool wide) {
  return g_dispatch.UseWideForTesting(wide);
}

}  // namespace kefo
