// kefo::MatrixView: a strided window on a column-major float buffer, and the
// element-wise operations, reductions, non-linearities and products that the
// float computations of the layers run on.
//
// A view never owns its storage; callers build views on the stack. Element
// (i, j) of the window is data[(col_offset + j) * n_rows + row_offset + i]: a
// window column is `rows` contiguous floats. A view "read transposed" (weights
// stored one row per output, the second operand of AddTransposed) takes
// element (i, j) from data[(row_offset + i) * n_cols + col_offset + j].
//
// Every operation walks the window column by column. Sources and the
// destination must have the same rows and cols; a destination may be a
// source. Nothing allocates except AddProductWithRange with a range array and
// ScaleColumnsWithRange.
// The kernels run in a wide (AVX2/FMA) form where the processor has it; the
// two forms agree within rounding, and a product computes every output
// element by the same chain of operations wherever it lies in the window, so
// a product split into row shards equals the whole product bit for bit.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_MATRIX_VIEW_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_MATRIX_VIEW_H_

#include <cstdint>

namespace kefo {

struct MatrixView {
  float* data = nullptr;
  int32_t n_rows = 0;  // Leading dimension: distance between columns.
  int32_t n_cols = 0;  // Distance between rows when read transposed.
  int32_t row_offset = 0;
  int32_t col_offset = 0;
  int32_t rows = 0;
  int32_t cols = 0;

  // The whole of an n_rows × n_cols column-major buffer.
  static MatrixView Whole(float* data, int32_t n_rows, int32_t n_cols) {
    return MatrixView{data, n_rows, n_cols, 0, 0, n_rows, n_cols};
  }
  // A window of this view's storage.
  MatrixView Window(int32_t row, int32_t col, int32_t window_rows,
                    int32_t window_cols) const {
    return MatrixView{data,           n_rows,      n_cols,     row_offset + row,
                      col_offset + col, window_rows, window_cols};
  }

  float* Column(int32_t j) const {
    return data + static_cast<int64_t>(col_offset + j) * n_rows + row_offset;
  }
  float& At(int32_t i, int32_t j) const { return Column(j)[i]; }
  float& TransposedAt(int32_t i, int32_t j) const {
    return data[static_cast<int64_t>(row_offset + i) * n_cols + col_offset + j];
  }

  // Element-wise operations.
  static void Copy(const MatrixView& source, MatrixView* out);
  static void SetZero(MatrixView* out);
  static void Add(const MatrixView& a, const MatrixView& b, MatrixView* out);
  // out = a + b with b read transposed: b's window has out's shape over a
  // matrix stored the other way round (one row per output, for example).
  static void AddTransposed(const MatrixView& a, const MatrixView& b,
                            MatrixView* out);
  static void Multiply(const MatrixView& a, const MatrixView& b,
                       MatrixView* out);
  // b's element where the two compare equal or unordered.
  static void Maximum(const MatrixView& a, const MatrixView& b,
                      MatrixView* out);
  static void OneMinus(const MatrixView& x, MatrixView* out);
  static void SubtractScalar(const MatrixView& x, float c, MatrixView* out);
  static void MinWithScalar(const MatrixView& x, float c, MatrixView* out);
  static void MaxWithScalar(const MatrixView& x, float c, MatrixView* out);
  // The input is clamped to [-30, 30] first.
  static void Sigmoid(const MatrixView& x, MatrixView* out);
  static void Tanh(const MatrixView& x, MatrixView* out);
  // Not clamped; returns the last value written (0 for an empty window).
  static float Exp(const MatrixView& x, MatrixView* out);

  // Reductions. An empty window gives 3.4028235e38, -3.4028235e38 and 0.
  float Min() const;
  float Max() const;
  float Sum() const;
  // Sum / (rows * cols); an empty window divides by 0.
  float Mean() const;
  // True when every element equals 0 (-0.0 included); an empty window is.
  bool IsAllZero() const;

  // out = a · b (or out += a · b when accumulate is true). a is rows(out) ×
  // rows(b), stored column-major, or one row per output when
  // a_row_per_output is true (then read transposed); out has one column per
  // column of b. When accumulating, the product is formed first and then
  // added to out.
  static void Product(const MatrixView& a, bool a_row_per_output,
                      const MatrixView& b, bool accumulate, MatrixView* out);
  // out = a · b; then, when range is not null, range[0] and range[1] are the
  // smallest and largest element of out.
  static void ProductWithRange(const MatrixView& a, bool a_row_per_output,
                               const MatrixView& b, MatrixView* out,
                               float* range);
  // out += a · b; when range is not null it receives the range of a · b
  // alone (formed in a temporary buffer of out's size).
  static void AddProductWithRange(const MatrixView& a, bool a_row_per_output,
                                  const MatrixView& b, MatrixView* out,
                                  float* range);
  // out(:, j) = v ⊙ m(:, j) for every column j; v has rows(m) floats.
  static void ScaleColumns(const float* v, const MatrixView& m,
                           MatrixView* out);
  // out = x + v ⊙ m, with the range of v ⊙ m alone into range when it is
  // not null. x may be out itself.
  static void ScaleColumnsWithRange(const float* v, const MatrixView& m,
                                    const MatrixView& x, MatrixView* out,
                                    float* range);
};

// Makes the wide (true) or baseline (false) kernels the ones in use; false,
// changing nothing, where the wide ones cannot run. For tests.
bool UseWideMatrixViewKernelsForTesting(bool wide);

}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_MATRIX_VIEW_H_
