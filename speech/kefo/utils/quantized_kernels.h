// The 8-bit product kernels behind kefo::QuantizedMatrixProduct: a matrix
// of bytes times a vector of bytes, with the weights stored one row per
// output ("rows dot vector") or one row per input element ("vector times
// rows"), in an asymmetric form (unsigned bytes, each operand with an int32
// offset added to every byte) and a symmetric one (signed bytes, no offset).
//
// Results are exact: the products of the offset bytes are summed in 32 bits
// with wrap-around, the sum is converted to float and divided once by scale.
// Output i is written to out[i * stride]. Dimensions <= 0 write nothing,
// except that a product over no rows writes 0 / scale to every output. The
// kernels keep no state and run in a wide (AVX2) form where the processor
// has it; both forms give the same bits.
#ifndef SPEECH_KEFO_UTILS_QUANTIZED_KERNELS_H_
#define SPEECH_KEFO_UTILS_QUANTIZED_KERNELS_H_

#include <cstdint>

namespace kefo {

// out[i * stride] = Σ_k (v[k] + v_offset)(m[i * depth + k] + m_offset) / scale
// for the height rows i of m.
void Uint8RowsDotVector(const uint8_t* m, int height, int depth,
                        int32_t m_offset, const uint8_t* v, int32_t v_offset,
                        float scale, float* out, int stride);
void Int8RowsDotVector(const int8_t* m, int height, int depth, const int8_t* v,
                       float scale, float* out, int stride);

// out[j * stride] = Σ_i (v[i] + v_offset)(m[i * len + j] + m_offset) / scale
// for the len columns j; m has one row of len bytes per element of v.
void Uint8VectorTimesRows(const uint8_t* v, int n, int32_t v_offset,
                          const uint8_t* m, int len, int32_t m_offset,
                          float scale, float* out, int stride);
void Int8VectorTimesRows(const int8_t* v, int n, const int8_t* m, int len,
                         float scale, float* out, int stride);

// n_outputs results of weights w times one input vector x of depth bytes:
// w is n_outputs rows of depth bytes when row_per_output is true, else depth
// rows of n_outputs bytes.
void Uint8MatrixVector(bool row_per_output, const uint8_t* w, int n_outputs,
                       int depth, int32_t w_offset, const uint8_t* x,
                       int32_t x_offset, float scale, float* out);
void Int8MatrixVector(bool row_per_output, const int8_t* w, int n_outputs,
                      int depth, const int8_t* x, float scale, float* out);

// The n_rows × n_outputs result of w (as in MatrixVector) times n_rows input
// vectors: vector i, element k is x[i * depth + k], or x[k * n_rows + i] when
// inputs_transposed. Result (i, j) goes to out[i * n_outputs + j], or to
// out[j * n_rows + i] when result_transposed.
void Uint8MatrixMatrix(bool row_per_output, const uint8_t* w, int n_outputs,
                       int depth, int32_t w_offset, const uint8_t* x,
                       int n_rows, bool inputs_transposed, int32_t x_offset,
                       float scale, float* out, bool result_transposed);
void Int8MatrixMatrix(bool row_per_output, const int8_t* w, int n_outputs,
                      int depth, const int8_t* x, int n_rows,
                      bool inputs_transposed, float scale, float* out,
                      bool result_transposed);

// Makes the wide (true) or baseline (false) kernels the ones in use; false,
// changing nothing, where the wide ones cannot run. For tests.
bool UseWideQuantizedKernelsForTesting(bool wide);

}  // namespace kefo

#endif  // SPEECH_KEFO_UTILS_QUANTIZED_KERNELS_H_
