#include "speech/kefo/engines/net/impl/matrix_view.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "speech/portable/core/kernel_dispatch.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define KEFO_VIEW_WIDE_KERNELS 1
#include <immintrin.h>
#endif

namespace kefo {
namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kClamp = 30.0f;

// What the two kernel sets implement: operations on one window column of n
// contiguous floats, the reductions over a whole window and the two product
// orientations.
struct ViewKernels {
  void (*copy)(const float* x, float* out, int n);
  void (*set_zero)(float* out, int n);
  void (*add)(const float* a, const float* b, float* out, int n);
  void (*multiply)(const float* a, const float* b, float* out, int n);
  void (*maximum)(const float* a, const float* b, float* out, int n);
  void (*one_minus)(const float* x, float* out, int n);
  void (*subtract_scalar)(const float* x, float c, float* out, int n);
  void (*min_with_scalar)(const float* x, float c, float* out, int n);
  void (*max_with_scalar)(const float* x, float c, float* out, int n);
  // out = x clamped to [-30, 30].
  void (*clamp)(const float* x, float* out, int n);
  float (*min)(const MatrixView& v);
  float (*max)(const MatrixView& v);
  float (*sum)(const MatrixView& v);
  bool (*all_zero)(const MatrixView& v);
  // out (=|+=) a · b with a column-major, and with a one row per output.
  void (*product_columns)(const MatrixView& a, const MatrixView& b,
                          bool accumulate, MatrixView* out);
  void (*product_rows)(const MatrixView& a, const MatrixView& b,
                       bool accumulate, MatrixView* out);
};

// Scalar forms of the element operations, shared by both sets for the tails.
inline float MaxOf(float a, float b) { return a > b ? a : b; }
inline float MinOf(float a, float b) { return a < b ? a : b; }
inline float Clamp30(float x) { return MinOf(MaxOf(x, -kClamp), kClamp); }

// The reference set: 4-lane loops over each column with a scalar tail.
namespace baseline {

#define KEFO_LANES4(expr)                        \
  int i = 0;                                     \
  for (; i + 4 <= n; i += 4) {                   \
    for (int l = i; l < i + 4; ++l) out[l] = expr(l); \
  }                                              \
  for (; i < n; ++i) out[i] = expr(i);

void Copy(const float* x, float* out, int n) {
#define E(l) x[l]
  KEFO_LANES4(E)
#undef E
}
void SetZero(float* out, int n) {
#define E(l) 0.0f
  KEFO_LANES4(E)
#undef E
}
void Add(const float* a, const float* b, float* out, int n) {
#define E(l) (a[l] + b[l])
  KEFO_LANES4(E)
#undef E
}
void Multiply(const float* a, const float* b, float* out, int n) {
#define E(l) (a[l] * b[l])
  KEFO_LANES4(E)
#undef E
}
void Maximum(const float* a, const float* b, float* out, int n) {
#define E(l) MaxOf(a[l], b[l])
  KEFO_LANES4(E)
#undef E
}
void OneMinus(const float* x, float* out, int n) {
#define E(l) (1.0f - x[l])
  KEFO_LANES4(E)
#undef E
}
void SubtractScalar(const float* x, float c, float* out, int n) {
#define E(l) (x[l] - c)
  KEFO_LANES4(E)
#undef E
}
void MinWithScalar(const float* x, float c, float* out, int n) {
#define E(l) MinOf(x[l], c)
  KEFO_LANES4(E)
#undef E
}
void MaxWithScalar(const float* x, float c, float* out, int n) {
#define E(l) MaxOf(x[l], c)
  KEFO_LANES4(E)
#undef E
}
void Clamp(const float* x, float* out, int n) {
#define E(l) Clamp30(x[l])
  KEFO_LANES4(E)
#undef E
}
#undef KEFO_LANES4

// Four lanes over the aligned rows of every column, folded, then the tail
// rows of every column.
template <typename Fold>
float Reduce(const MatrixView& v, float start, Fold fold) {
  float lanes[4] = {start, start, start, start};
  const int aligned = v.rows / 4 * 4;
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    for (int i = 0; i < aligned; i += 4) {
      for (int l = 0; l < 4; ++l) lanes[l] = fold(lanes[l], c[i + l]);
    }
  }
  float result = fold(fold(fold(lanes[0], lanes[1]), lanes[2]), lanes[3]);
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    for (int i = aligned; i < v.rows; ++i) result = fold(result, c[i]);
  }
  return result;
}

float Min(const MatrixView& v) {
  return Reduce(v, kFloatMax, [](float m, float x) { return MinOf(x, m); });
}
float Max(const MatrixView& v) {
  return Reduce(v, -kFloatMax, [](float m, float x) { return MaxOf(x, m); });
}
float Sum(const MatrixView& v) {
  return Reduce(v, 0.0f, [](float s, float x) { return s + x; });
}

bool AllZero(const MatrixView& v) {
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    int i = 0;
    for (; i + 4 <= v.rows; i += 4) {
      if (c[i] != 0.0f || c[i + 1] != 0.0f || c[i + 2] != 0.0f ||
          c[i + 3] != 0.0f) {
        return false;
      }
    }
    for (; i < v.rows; ++i) {
      if (c[i] != 0.0f) return false;
    }
  }
  return true;
}

// Every element (i, j) is the chain s = s + a(i, k) * b(k, j) over ascending
// k from 0, four rows at a time and the same chain for the tail rows.
void ProductColumns(const MatrixView& a, const MatrixView& b, bool accumulate,
                    MatrixView* out) {
  const int rows = out->rows;
  const int depth = b.rows;
  for (int j = 0; j < out->cols; ++j) {
    const float* bj = b.Column(j);
    float* oj = out->Column(j);
    int i = 0;
    for (; i + 4 <= rows; i += 4) {
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < depth; ++k) {
        const float* ak = a.Column(k) + i;
        for (int l = 0; l < 4; ++l) acc[l] = acc[l] + ak[l] * bj[k];
      }
      for (int l = 0; l < 4; ++l) oj[i + l] = accumulate ? oj[i + l] + acc[l] : acc[l];
    }
    for (; i < rows; ++i) {
      float acc = 0;
      for (int k = 0; k < depth; ++k) acc = acc + a.Column(k)[i] * bj[k];
      oj[i] = accumulate ? oj[i] + acc : acc;
    }
  }
}

// Every element is a dot product of a's row with b's column: four partial
// sums over the aligned depth, folded, then the tail.
void ProductRows(const MatrixView& a, const MatrixView& b, bool accumulate,
                 MatrixView* out) {
  const int depth = b.rows;
  for (int i = 0; i < out->rows; ++i) {
    const float* ai = &a.TransposedAt(i, 0);
    for (int j = 0; j < out->cols; ++j) {
      const float* bj = b.Column(j);
      float acc[4] = {0, 0, 0, 0};
      int k = 0;
      for (; k + 4 <= depth; k += 4) {
        for (int l = 0; l < 4; ++l) acc[l] = acc[l] + ai[k + l] * bj[k + l];
      }
      float s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
      for (; k < depth; ++k) s = s + ai[k] * bj[k];
      float* o = out->Column(j) + i;
      *o = accumulate ? *o + s : s;
    }
  }
}

}  // namespace baseline

constexpr ViewKernels kBaseline = {
    baseline::Copy,          baseline::SetZero,       baseline::Add,
    baseline::Multiply,      baseline::Maximum,       baseline::OneMinus,
    baseline::SubtractScalar, baseline::MinWithScalar, baseline::MaxWithScalar,
    baseline::Clamp,         baseline::Min,           baseline::Max,
    baseline::Sum,           baseline::AllZero,       baseline::ProductColumns,
    baseline::ProductRows,
};

#ifdef KEFO_VIEW_WIDE_KERNELS
namespace wide {

#define KEFO_WIDE __attribute__((target("avx2,fma")))

// 8 lanes, then the scalar tail; VEC and SCALAR compute element l.
#define KEFO_LANES8(VEC, SCALAR)                               \
  int i = 0;                                                   \
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, VEC(i)); \
  for (; i < n; ++i) out[i] = SCALAR(i);

KEFO_WIDE void Copy(const float* x, float* out, int n) {
#define V(l) _mm256_loadu_ps(x + l)
#define S(l) x[l]
  KEFO_LANES8(V, S)
#undef V
#undef S
}
KEFO_WIDE void SetZero(float* out, int n) {
#define V(l) _mm256_setzero_ps()
#define S(l) 0.0f
  KEFO_LANES8(V, S)
#undef V
#undef S
}
KEFO_WIDE void Add(const float* a, const float* b, float* out, int n) {
#define V(l) _mm256_add_ps(_mm256_loadu_ps(a + l), _mm256_loadu_ps(b + l))
#define S(l) (a[l] + b[l])
  KEFO_LANES8(V, S)
#undef V
#undef S
}
KEFO_WIDE void Multiply(const float* a, const float* b, float* out, int n) {
#define V(l) _mm256_mul_ps(_mm256_loadu_ps(a + l), _mm256_loadu_ps(b + l))
#define S(l) (a[l] * b[l])
  KEFO_LANES8(V, S)
#undef V
#undef S
}
// maxps(x, y) is x > y ? x : y, the scalar rule.
KEFO_WIDE void Maximum(const float* a, const float* b, float* out, int n) {
#define V(l) _mm256_max_ps(_mm256_loadu_ps(a + l), _mm256_loadu_ps(b + l))
#define S(l) MaxOf(a[l], b[l])
  KEFO_LANES8(V, S)
#undef V
#undef S
}
KEFO_WIDE void OneMinus(const float* x, float* out, int n) {
  const __m256 one = _mm256_set1_ps(1.0f);
#define V(l) _mm256_sub_ps(one, _mm256_loadu_ps(x + l))
#define S(l) (1.0f - x[l])
  KEFO_LANES8(V, S)
#undef V
#undef S
}
KEFO_WIDE void SubtractScalar(const float* x, float c, float* out, int n) {
  const __m256 cv = _mm256_set1_ps(c);
#define V(l) _mm256_sub_ps(_mm256_loadu_ps(x + l), cv)
#define S(l) (x[l] - c)
  KEFO_LANES8(V, S)
#undef V
#undef S
}
KEFO_WIDE void MinWithScalar(const float* x, float c, float* out, int n) {
  const __m256 cv = _mm256_set1_ps(c);
#define V(l) _mm256_min_ps(_mm256_loadu_ps(x + l), cv)
#define S(l) MinOf(x[l], c)
  KEFO_LANES8(V, S)
#undef V
#undef S
}
KEFO_WIDE void MaxWithScalar(const float* x, float c, float* out, int n) {
  const __m256 cv = _mm256_set1_ps(c);
#define V(l) _mm256_max_ps(_mm256_loadu_ps(x + l), cv)
#define S(l) MaxOf(x[l], c)
  KEFO_LANES8(V, S)
#undef V
#undef S
}
KEFO_WIDE void Clamp(const float* x, float* out, int n) {
  const __m256 lo = _mm256_set1_ps(-kClamp);
  const __m256 hi = _mm256_set1_ps(kClamp);
#define V(l) _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(x + l), lo), hi)
#define S(l) Clamp30(x[l])
  KEFO_LANES8(V, S)
#undef V
#undef S
}
#undef KEFO_LANES8

KEFO_WIDE inline float FoldMin(__m256 v) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  float m = l[0];
  for (int i = 1; i < 8; ++i) m = MinOf(l[i], m);
  return m;
}
KEFO_WIDE inline float FoldMax(__m256 v) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  float m = l[0];
  for (int i = 1; i < 8; ++i) m = MaxOf(l[i], m);
  return m;
}
// The one horizontal sum every wide kernel uses, so that equal lanes give
// equal results wherever they are folded.
KEFO_WIDE inline float FoldSum(__m256 v) {
  const __m128 q = _mm_add_ps(_mm256_castps256_ps128(v),
                              _mm256_extractf128_ps(v, 1));
  const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 0x55)));
}

KEFO_WIDE float Min(const MatrixView& v) {
  __m256 m = _mm256_set1_ps(kFloatMax);
  const int aligned = v.rows / 8 * 8;
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    for (int i = 0; i < aligned; i += 8) m = _mm256_min_ps(_mm256_loadu_ps(c + i), m);
  }
  float result = FoldMin(m);
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    for (int i = aligned; i < v.rows; ++i) result = MinOf(c[i], result);
  }
  return result;
}
KEFO_WIDE float Max(const MatrixView& v) {
  __m256 m = _mm256_set1_ps(-kFloatMax);
  const int aligned = v.rows / 8 * 8;
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    for (int i = 0; i < aligned; i += 8) m = _mm256_max_ps(_mm256_loadu_ps(c + i), m);
  }
  float result = FoldMax(m);
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    for (int i = aligned; i < v.rows; ++i) result = MaxOf(c[i], result);
  }
  return result;
}
KEFO_WIDE float Sum(const MatrixView& v) {
  __m256 s = _mm256_setzero_ps();
  const int aligned = v.rows / 8 * 8;
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    for (int i = 0; i < aligned; i += 8) s = _mm256_add_ps(s, _mm256_loadu_ps(c + i));
  }
  float result = FoldSum(s);
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    for (int i = aligned; i < v.rows; ++i) result += c[i];
  }
  return result;
}
KEFO_WIDE bool AllZero(const MatrixView& v) {
  const __m256 zero = _mm256_setzero_ps();
  for (int j = 0; j < v.cols; ++j) {
    const float* c = v.Column(j);
    int i = 0;
    for (; i + 8 <= v.rows; i += 8) {
      const __m256 ne = _mm256_cmp_ps(_mm256_loadu_ps(c + i), zero, _CMP_NEQ_UQ);
      if (_mm256_movemask_ps(ne) != 0) return false;
    }
    for (; i < v.rows; ++i) {
      if (c[i] != 0.0f) return false;
    }
  }
  return true;
}

inline void Store(float* o, float v, bool accumulate) {
  *o = accumulate ? *o + v : v;
}

// Column-major a. Every element (i, j) is the fma chain
// s = fma(a(i, k), b(k, j), s) over ascending k from s = 0, whichever of the
// loops below computes it, so any split of the rows gives the same bits.

// RV × 8 rows by NC columns of out from a packed copy of the rows: pa holds
// 8 RV floats per k, contiguous.
template <int RV, int NC>
KEFO_WIDE void PackedColumnTile(const float* pa, const MatrixView& b, int i,
                                int j, bool accumulate, MatrixView* out) {
  const int depth = b.rows;
  __m256 acc[RV][NC];
  for (int r = 0; r < RV; ++r) {
    for (int c = 0; c < NC; ++c) acc[r][c] = _mm256_setzero_ps();
  }
  const float* bc[NC];
  for (int c = 0; c < NC; ++c) bc[c] = b.Column(j + c);
  for (int k = 0; k < depth; ++k, pa += 8 * RV) {
    __m256 av[RV];
    for (int r = 0; r < RV; ++r) av[r] = _mm256_loadu_ps(pa + 8 * r);
    for (int c = 0; c < NC; ++c) {
      const __m256 bk = _mm256_broadcast_ss(bc[c] + k);
      for (int r = 0; r < RV; ++r) acc[r][c] = _mm256_fmadd_ps(av[r], bk, acc[r][c]);
    }
  }
  for (int c = 0; c < NC; ++c) {
    float* o = out->Column(j + c) + i;
    for (int r = 0; r < RV; ++r) {
      __m256 v = acc[r][c];
      if (accumulate) v = _mm256_add_ps(_mm256_loadu_ps(o + 8 * r), v);
      _mm256_storeu_ps(o + 8 * r, v);
    }
  }
}

// Columns four at a time: each block of 24 rows is copied once into a
// contiguous panel and multiplied with every block of columns, so a is read
// from memory once whatever the number of columns.
KEFO_WIDE void ColumnBlocks(const MatrixView& a, const MatrixView& b, int cols,
                            bool accumulate, MatrixView* out) {
  constexpr int kRows = 24;
  const int depth = b.rows;
  const int blocks = out->rows / kRows * kRows;
  std::unique_ptr<float[]> panel(new float[static_cast<size_t>(kRows) * depth]);
  for (int i = 0; i < blocks; i += kRows) {
    float* p = panel.get();
    for (int k = 0; k < depth; ++k, p += kRows) {
      const float* ak = a.Column(k) + i;
      for (int r = 0; r < kRows; r += 8) _mm256_storeu_ps(p + r, _mm256_loadu_ps(ak + r));
    }
    for (int j = 0; j < cols; j += 4) {
      PackedColumnTile<3, 4>(panel.get(), b, i, j, accumulate, out);
    }
  }
  // The remaining rows, 8 at a time and then one by one, packed alike.
  int i = blocks;
  for (; i + 8 <= out->rows; i += 8) {
    float* p = panel.get();
    for (int k = 0; k < depth; ++k, p += 8) _mm256_storeu_ps(p, _mm256_loadu_ps(a.Column(k) + i));
    for (int j = 0; j < cols; j += 4) PackedColumnTile<1, 4>(panel.get(), b, i, j, accumulate, out);
  }
  for (; i < out->rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const float* bj = b.Column(j);
      float s = 0;
      for (int k = 0; k < depth; ++k) s = std::fma(a.Column(k)[i], bj[k], s);
      Store(out->Column(j) + i, s, accumulate);
    }
  }
}

// One column of b as an axpy over a block of rows: N columns of a per pass
// down the block, the partial sums of the block's rows in acc (the same fma
// chain per element as the tiles).
template <int N>
KEFO_WIDE void AxpyPass(const MatrixView& a, const float* bj, int k, bool first, int i0,
                        int rows, float* acc) {
  const float* ak[N];
  __m256 bk[N];
  for (int t = 0; t < N; ++t) {
    ak[t] = a.Column(k + t) + i0;
    bk[t] = _mm256_broadcast_ss(bj + k + t);
  }
  const int vec = rows / 8 * 8;
  for (int i = 0; i < vec; i += 8) {
    __m256 s = first ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + i);
    for (int t = 0; t < N; ++t) s = _mm256_fmadd_ps(_mm256_loadu_ps(ak[t] + i), bk[t], s);
    _mm256_storeu_ps(acc + i, s);
  }
  for (int i = vec; i < rows; ++i) {
    float s = first ? 0.0f : acc[i];
    for (int t = 0; t < N; ++t) s = std::fma(ak[t][i], bj[k + t], s);
    acc[i] = s;
  }
}

KEFO_WIDE void ColumnAxpy(const MatrixView& a, const MatrixView& b, int j, bool accumulate,
                          MatrixView* out) {
  constexpr int kBlock = 512;
  alignas(32) float acc[kBlock];
  const float* bj = b.Column(j);
  const int depth = b.rows;
  for (int i0 = 0; i0 < out->rows; i0 += kBlock) {
    const int rows = out->rows - i0 < kBlock ? out->rows - i0 : kBlock;
    int k = 0;
    for (; k + 8 <= depth; k += 8) AxpyPass<8>(a, bj, k, k == 0, i0, rows, acc);
    for (; k + 4 <= depth; k += 4) AxpyPass<4>(a, bj, k, k == 0, i0, rows, acc);
    switch (depth - k) {
      case 3: AxpyPass<3>(a, bj, k, k == 0, i0, rows, acc); break;
      case 2: AxpyPass<2>(a, bj, k, k == 0, i0, rows, acc); break;
      case 1: AxpyPass<1>(a, bj, k, k == 0, i0, rows, acc); break;
      default: break;
    }
    float* o = out->Column(j) + i0;
    if (accumulate) {
      Add(o, acc, o, rows);
    } else {
      Copy(acc, o, rows);
    }
  }
}

// Register tiles on a in place: RV × 8 rows by NC columns over all of k.
template <int RV, int NC>
KEFO_WIDE void ColumnTile(const MatrixView& a, const MatrixView& b, int i,
                          int j, bool accumulate, MatrixView* out) {
  const int depth = b.rows;
  __m256 acc[RV][NC];
  for (int r = 0; r < RV; ++r) {
    for (int c = 0; c < NC; ++c) acc[r][c] = _mm256_setzero_ps();
  }
  const float* bc[NC];
  for (int c = 0; c < NC; ++c) bc[c] = b.Column(j + c);
  const float* ak = a.Column(0) + i;
  const int64_t lda = a.n_rows;
  for (int k = 0; k < depth; ++k, ak += lda) {
    __m256 av[RV];
    for (int r = 0; r < RV; ++r) av[r] = _mm256_loadu_ps(ak + 8 * r);
    for (int c = 0; c < NC; ++c) {
      const __m256 bk = _mm256_broadcast_ss(bc[c] + k);
      for (int r = 0; r < RV; ++r) acc[r][c] = _mm256_fmadd_ps(av[r], bk, acc[r][c]);
    }
  }
  for (int c = 0; c < NC; ++c) {
    float* o = out->Column(j + c) + i;
    for (int r = 0; r < RV; ++r) {
      __m256 v = acc[r][c];
      if (accumulate) v = _mm256_add_ps(_mm256_loadu_ps(o + 8 * r), v);
      _mm256_storeu_ps(o + 8 * r, v);
    }
  }
}

// Four columns of out at j, with the tiles above.
KEFO_WIDE void ColumnStrip4(const MatrixView& a, const MatrixView& b, int j,
                            bool accumulate, MatrixView* out) {
  int i = 0;
  for (; i + 24 <= out->rows; i += 24) ColumnTile<3, 4>(a, b, i, j, accumulate, out);
  for (; i + 8 <= out->rows; i += 8) ColumnTile<1, 4>(a, b, i, j, accumulate, out);
  for (; i < out->rows; ++i) {
    for (int c = j; c < j + 4; ++c) {
      const float* bc = b.Column(c);
      float s = 0;
      for (int k = 0; k < b.rows; ++k) s = std::fma(a.Column(k)[i], bc[k], s);
      Store(out->Column(c) + i, s, accumulate);
    }
  }
}

// Packing pays for itself from eight columns on (measured); below that the
// tiles read a in place, and single columns run as an axpy over eight
// columns of a at a time (measured faster than tiles on in-cache weights).
KEFO_WIDE void ProductColumns(const MatrixView& a, const MatrixView& b,
                              bool accumulate, MatrixView* out) {
  const int blocked = out->cols / 4 * 4;
  if (blocked >= 8) {
    ColumnBlocks(a, b, blocked, accumulate, out);
  } else {
    for (int j = 0; j < blocked; j += 4) ColumnStrip4(a, b, j, accumulate, out);
  }
  if (blocked == out->cols) return;
  for (int j = blocked; j < out->cols; ++j) ColumnAxpy(a, b, j, accumulate, out);
}

// a one row per output: NR rows of a by NC columns of b, each element eight
// partial sums over the aligned depth, folded by FoldSum, then the tail.
template <int NR, int NC>
KEFO_WIDE void RowTile(const MatrixView& a, const MatrixView& b, int i, int j,
                       bool accumulate, MatrixView* out) {
  const int depth = b.rows;
  const float* ar[NR];
  for (int r = 0; r < NR; ++r) ar[r] = &a.TransposedAt(i + r, 0);
  const float* bc[NC];
  for (int c = 0; c < NC; ++c) bc[c] = b.Column(j + c);
  __m256 acc[NR][NC];
  for (int r = 0; r < NR; ++r) {
    for (int c = 0; c < NC; ++c) acc[r][c] = _mm256_setzero_ps();
  }
  int k = 0;
  // With eight rows (matrix-vector steps, which stream the weights once),
  // the same stretch of the next eight rows is prefetched: each row is a
  // short run that the hardware's stream detection would only pick up late.
  const int64_t next_rows = static_cast<int64_t>(NR) * a.n_cols;
  for (; k + 8 <= depth; k += 8) {
    if (NR == 8 && (k & 15) == 0) {
      for (int r = 0; r < NR; ++r) {
        _mm_prefetch(reinterpret_cast<const char*>(ar[r] + k + next_rows), _MM_HINT_T0);
      }
    }
    __m256 bv[NC];
    for (int c = 0; c < NC; ++c) bv[c] = _mm256_loadu_ps(bc[c] + k);
    for (int r = 0; r < NR; ++r) {
      const __m256 av = _mm256_loadu_ps(ar[r] + k);
      for (int c = 0; c < NC; ++c) acc[r][c] = _mm256_fmadd_ps(av, bv[c], acc[r][c]);
    }
  }
  for (int r = 0; r < NR; ++r) {
    for (int c = 0; c < NC; ++c) {
      float s = FoldSum(acc[r][c]);
      for (int t = k; t < depth; ++t) s = std::fma(ar[r][t], bc[c][t], s);
      Store(out->Column(j + c) + i + r, s, accumulate);
    }
  }
}

// Rows of a outermost, so that a block of rows stays in cache while it
// meets every column of b.
template <int NR>
KEFO_WIDE void RowBlock(const MatrixView& a, const MatrixView& b, int i,
                        bool accumulate, MatrixView* out) {
  int j = 0;
  for (; j + 3 <= out->cols; j += 3) RowTile<NR, 3>(a, b, i, j, accumulate, out);
  for (; j < out->cols; ++j) RowTile<NR, 1>(a, b, i, j, accumulate, out);
}

KEFO_WIDE void ProductRows(const MatrixView& a, const MatrixView& b,
                           bool accumulate, MatrixView* out) {
  int i = 0;
  // One or two columns (a matrix-vector step): eight rows at a time keep
  // eight independent fma chains going (four leave half the fma units
  // idle); each element's chain is the same as in the tiles below.
  if (out->cols < 3) {
    for (; i + 8 <= out->rows; i += 8) {
      for (int j = 0; j < out->cols; ++j) RowTile<8, 1>(a, b, i, j, accumulate, out);
    }
  }
  for (; i + 4 <= out->rows; i += 4) RowBlock<4>(a, b, i, accumulate, out);
  for (; i < out->rows; ++i) RowBlock<1>(a, b, i, accumulate, out);
}

#undef KEFO_WIDE

}  // namespace wide

constexpr ViewKernels kWide = {
    wide::Copy,          wide::SetZero,       wide::Add,
    wide::Multiply,      wide::Maximum,       wide::OneMinus,
    wide::SubtractScalar, wide::MinWithScalar, wide::MaxWithScalar,
    wide::Clamp,         wide::Min,           wide::Max,
    wide::Sum,           wide::AllZero,       wide::ProductColumns,
    wide::ProductRows,
};
speech::KernelDispatch<ViewKernels> g_dispatch(&kBaseline, &kWide);
#else
speech::KernelDispatch<ViewKernels> g_dispatch(&kBaseline, nullptr);
#endif

const ViewKernels& K() { return g_dispatch.Get(); }

bool Empty(const MatrixView& v) { return v.rows <= 0 || v.cols <= 0; }

// Applies op(column of x, column of out, rows) to every column.
template <typename Op>
void EachColumn(const MatrixView& x, MatrixView* out, Op op) {
  if (Empty(*out)) return;
  for (int j = 0; j < out->cols; ++j) op(x.Column(j), out->Column(j), out->rows);
}
template <typename Op>
void EachColumn2(const MatrixView& a, const MatrixView& b, MatrixView* out,
                 Op op) {
  if (Empty(*out)) return;
  for (int j = 0; j < out->cols; ++j) {
    op(a.Column(j), b.Column(j), out->Column(j), out->rows);
  }
}

// Clamps into out, then applies f element by element.
template <typename F>
void ClampThen(const MatrixView& x, MatrixView* out, F f) {
  const auto clamp = K().clamp;
  EachColumn(x, out, [&](const float* xc, float* oc, int n) {
    clamp(xc, oc, n);
    for (int i = 0; i < n; ++i) oc[i] = f(oc[i]);
  });
}

}  // namespace

void MatrixView::Copy(const MatrixView& source, MatrixView* out) {
  EachColumn(source, out, K().copy);
}

void MatrixView::SetZero(MatrixView* out) {
  const auto set_zero = K().set_zero;
  EachColumn(*out, out, [&](const float*, float* oc, int n) { set_zero(oc, n); });
}

void MatrixView::Add(const MatrixView& a, const MatrixView& b, MatrixView* out) {
  EachColumn2(a, b, out, K().add);
}

void MatrixView::AddTransposed(const MatrixView& a, const MatrixView& b,
                               MatrixView* out) {
  if (Empty(*out)) return;
  for (int j = 0; j < out->cols; ++j) {
    const float* ac = a.Column(j);
    float* oc = out->Column(j);
    for (int i = 0; i < out->rows; ++i) oc[i] = ac[i] + b.TransposedAt(i, j);
  }
}

void MatrixView::Multiply(const MatrixView& a, const MatrixView& b,
                          MatrixView* out) {
  EachColumn2(a, b, out, K().multiply);
}

void MatrixView::Maximum(const MatrixView& a, const MatrixView& b,
                         MatrixView* out) {
  EachColumn2(a, b, out, K().maximum);
}

void MatrixView::OneMinus(const MatrixView& x, MatrixView* out) {
  EachColumn(x, out, K().one_minus);
}

void MatrixView::SubtractScalar(const MatrixView& x, float c, MatrixView* out) {
  const auto op = K().subtract_scalar;
  EachColumn(x, out, [&](const float* xc, float* oc, int n) { op(xc, c, oc, n); });
}

void MatrixView::MinWithScalar(const MatrixView& x, float c, MatrixView* out) {
  const auto op = K().min_with_scalar;
  EachColumn(x, out, [&](const float* xc, float* oc, int n) { op(xc, c, oc, n); });
}

void MatrixView::MaxWithScalar(const MatrixView& x, float c, MatrixView* out) {
  const auto op = K().max_with_scalar;
  EachColumn(x, out, [&](const float* xc, float* oc, int n) { op(xc, c, oc, n); });
}

void MatrixView::Sigmoid(const MatrixView& x, MatrixView* out) {
  ClampThen(x, out, [](float y) { return 1.0f / (1.0f + std::exp(-y)); });
}

void MatrixView::Tanh(const MatrixView& x, MatrixView* out) {
  ClampThen(x, out, [](float y) {
    const float e = std::exp(2.0f * y);
    return (e - 1.0f) / (e + 1.0f);
  });
}

float MatrixView::Exp(const MatrixView& x, MatrixView* out) {
  float last = 0.0f;
  EachColumn(x, out, [&](const float* xc, float* oc, int n) {
    for (int i = 0; i < n; ++i) last = oc[i] = std::exp(xc[i]);
  });
  return last;
}

float MatrixView::Min() const { return Empty(*this) ? kFloatMax : K().min(*this); }
float MatrixView::Max() const { return Empty(*this) ? -kFloatMax : K().max(*this); }
float MatrixView::Sum() const { return Empty(*this) ? 0.0f : K().sum(*this); }
float MatrixView::Mean() const {
  return Sum() / static_cast<float>(rows * cols);
}
bool MatrixView::IsAllZero() const { return Empty(*this) || K().all_zero(*this); }

void MatrixView::Product(const MatrixView& a, bool a_row_per_output,
                         const MatrixView& b, bool accumulate, MatrixView* out) {
  if (Empty(*out)) return;
  if (b.rows <= 0) {
    if (!accumulate) SetZero(out);
    return;
  }
  if (a_row_per_output) {
    K().product_rows(a, b, accumulate, out);
  } else {
    K().product_columns(a, b, accumulate, out);
  }
}

void MatrixView::ProductWithRange(const MatrixView& a, bool a_row_per_output,
                                  const MatrixView& b, MatrixView* out,
                                  float* range) {
  Product(a, a_row_per_output, b, /*accumulate=*/false, out);
  if (range != nullptr) {
    range[0] = out->Min();
    range[1] = out->Max();
  }
}

void MatrixView::AddProductWithRange(const MatrixView& a, bool a_row_per_output,
                                     const MatrixView& b, MatrixView* out,
                                     float* range) {
  if (range != nullptr) {
    const int rows = out->rows > 0 ? out->rows : 0;
    const int cols = out->cols > 0 ? out->cols : 0;
    std::unique_ptr<float[]> scratch(
        new float[static_cast<size_t>(rows) * cols + 1]);
    MatrixView product = Whole(scratch.get(), rows, cols);
    ProductWithRange(a, a_row_per_output, b, &product, range);
    Add(*out, product, out);
    return;
  }
  Product(a, a_row_per_output, b, /*accumulate=*/true, out);
}

void MatrixView::ScaleColumns(const float* v, const MatrixView& m,
                              MatrixView* out) {
  const auto multiply = K().multiply;
  EachColumn(m, out, [&](const float* mc, float* oc, int n) { multiply(v, mc, oc, n); });
}

void MatrixView::ScaleColumnsWithRange(const float* v, const MatrixView& m,
                                       const MatrixView& x, MatrixView* out,
                                       float* range) {
  // The product goes to a buffer of its own: x may be out itself (the
  // gate block of an LSTM, which must become gate + v ⊙ m).
  const int rows = out->rows > 0 ? out->rows : 0;
  const int cols = out->cols > 0 ? out->cols : 0;
  std::unique_ptr<float[]> scratch(new float[static_cast<size_t>(rows) * cols + 1]);
  MatrixView product = Whole(scratch.get(), rows, cols);
  ScaleColumns(v, m, &product);
  if (range != nullptr) {
    range[0] = product.Min();
    range[1] = product.Max();
  }
  Add(product, x, out);
}

bool UseWideMatrixViewKernelsForTesting(bool wide) {
  return g_dispatch.UseWideForTesting(wide);
}

}  // namespace kefo
