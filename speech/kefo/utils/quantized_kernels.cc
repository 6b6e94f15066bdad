#include "speech/kefo/utils/quantized_kernels.h"

#include <cstdint>
#include <memory>

#include "speech/portable/core/kernel_dispatch.h"

#if defined(__x86_64__) && defined(__GNUC__)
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
inline float Scaled(uint32_t sum, float scale) {
  return static_cast<float>(static_cast<int32_t>(sum)) / scale;
}

namespace baseline {

void U8RowsDot(const uint8_t* m, int height, int depth, int32_t m_off,
               const uint8_t* v, int32_t v_off, float scale, float* out,
               int stride) {
  for (int i = 0; i < height; ++i) {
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
    for (int k = 0; k < depth; ++k) sum += U(v[k] * row[k]);
    out[static_cast<int64_t>(i) * stride] = Scaled(sum, scale);
  }
}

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

// The sum of the eight int32 lanes, wrapping.
KEFO_WIDE inline uint32_t LaneSum(__m256i v) {
  alignas(32) uint32_t l[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), v);
  uint32_t s = 0;
  for (int i = 0; i < 8; ++i) s += l[i];
  return s;
}

// The asymmetric sum is expanded as Σ v·m + m_off Σ v + v_off Σ m +
// depth v_off m_off (mod 2^32), so that the inner loop multiplies plain
// bytes: 16 of them per madd, pairs of products summed in int32 lanes.
KEFO_WIDE void U8RowsDot(const uint8_t* m, int height, int depth, int32_t m_off,
                         const uint8_t* v, int32_t v_off, float scale,
                         float* out, int stride) {
  const int blocks = depth / 16 * 16;
  std::unique_ptr<__m256i[]> vw(new __m256i[blocks / 16 + 1]);
  uint32_t v_sum = 0;
  for (int k = 0; k < blocks; k += 16) {
    vw[k / 16] = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k)));
  }
  for (int k = 0; k < depth; ++k) v_sum += v[k];
  const uint32_t constant = U(depth) * U(v_off) * U(m_off) + U(m_off) * v_sum;
  const __m256i ones = _mm256_set1_epi16(1);
  for (int i = 0; i < height; ++i) {
    const uint8_t* row = m + static_cast<int64_t>(i) * depth;
    __m256i dot = _mm256_setzero_si256();
    __m256i sum = _mm256_setzero_si256();
    for (int k = 0; k < blocks; k += 16) {
      const __m256i r = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)));
      dot = _mm256_add_epi32(dot, _mm256_madd_epi16(r, vw[k / 16]));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(r, ones));
    }
    uint32_t d = LaneSum(dot);
    uint32_t s = LaneSum(sum);
    for (int k = blocks; k < depth; ++k) {
      d += U(row[k]) * v[k];
      s += row[k];
    }
    out[static_cast<int64_t>(i) * stride] = Scaled(d + U(v_off) * s + constant, scale);
  }
}

KEFO_WIDE void I8RowsDot(const int8_t* m, int height, int depth, const int8_t* v,
                         float scale, float* out, int stride) {
  const int blocks = depth / 16 * 16;
  std::unique_ptr<__m256i[]> vw(new __m256i[blocks / 16 + 1]);
  for (int k = 0; k < blocks; k += 16) {
    vw[k / 16] = _mm256_cvtepi8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k)));
  }
  for (int i = 0; i < height; ++i) {
    const int8_t* row = m + static_cast<int64_t>(i) * depth;
    __m256i dot = _mm256_setzero_si256();
    for (int k = 0; k < blocks; k += 16) {
      const __m256i r = _mm256_cvtepi8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)));
      dot = _mm256_add_epi32(dot, _mm256_madd_epi16(r, vw[k / 16]));
    }
    uint32_t d = LaneSum(dot);
    for (int k = blocks; k < depth; ++k) d += U(row[k] * v[k]);
    out[static_cast<int64_t>(i) * stride] = Scaled(d, scale);
  }
}

// Columns in blocks of 8 int32 accumulators, each row's (v[i] + v_off)
// broadcast and multiplied with 32-bit wrap (mullo); m_off Σ (v + v_off) is
// added at the end.
template <typename T>
KEFO_WIDE void VectorRows(const T* v, int n, int32_t v_off, const T* m, int len,
                          int32_t m_off, float scale, float* out, int stride) {
  uint32_t w_sum = 0;
  for (int i = 0; i < n; ++i) w_sum += U(v[i]) + U(v_off);
  const uint32_t constant = U(m_off) * w_sum;
  int j = 0;
  for (; j + 32 <= len; j += 32) {
    __m256i acc[4];
    for (int b = 0; b < 4; ++b) acc[b] = _mm256_setzero_si256();
    for (int i = 0; i < n; ++i) {
      const __m256i w = _mm256_set1_epi32(static_cast<int32_t>(U(v[i]) + U(v_off)));
      const T* row = m + static_cast<int64_t>(i) * len + j;
      for (int b = 0; b < 4; ++b) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * b));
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

const QuantizedKernels& K() { return g_dispatch.Get(); }

// One vector through MatrixVector's choice, with an output stride.
template <typename T, typename RowsDot, typename VectorRows>
void MatrixVectorStrided(bool row_per_output, const T* w, int n_outputs,
                         int depth, const T* x, RowsDot rows_dot,
                         VectorRows vector_rows, float* out, int stride) {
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
  if (n_outputs <= 0 || n_rows <= 0) return;
  std::unique_ptr<T[]> gathered;
  if (inputs_transposed && depth > 0) gathered.reset(new T[depth]);
  for (int i = 0; i < n_rows; ++i) {
    const T* xi = x + static_cast<int64_t>(i) * depth;
    if (inputs_transposed) {
      for (int k = 0; k < depth; ++k) gathered[k] = x[static_cast<int64_t>(k) * n_rows + i];
      xi = gathered.get();
    }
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

bool UseWideQuantizedKernelsForTesting(bool wide) {
  return g_dispatch.UseWideForTesting(wide);
}

}  // namespace kefo
