// Quantization of float activations to 8 bits with a range computed on the
// fly, and the 8-bit matrix product with float result that the layers with
// 8-bit weights run.
//
// Quantization type 1 is asymmetric: unsigned bytes over [min, max] with a
// zero offset, s = 255 / (max - min) (a zero range becomes -0.1, so s =
// -2550), z = round(s min), x -> round(s x) - z, q -> (q + z) / s.
// Type 2 is symmetric: signed bytes -127..127 over [-m, m], m = max(|min|,
// |max|), s = 127 / m (1 when m is 0), x -> round(s x), q -> q m / 127.
// Other types leave every output untouched. Rounding is half away from zero
// throughout. The functions keep no state.
#ifndef SPEECH_KEFO_UTILS_QUANTIZATION_UTILS_H_
#define SPEECH_KEFO_UTILS_QUANTIZATION_UTILS_H_

#include <cstdint>
#include <memory>

#include "speech/kefo/utils/gemmlowp_product.h"

namespace kefo {

// Quantizes batch_size rows of size / batch_size floats (rows contiguous)
// into output, of the same shape. Rows whose in_use flag is 0 become zero
// bytes and take no part in the range. The range is the exact min and max
// of the rows in use when (int)(percentile * size / 100) == size; otherwise
// it is clipped around the mean to the given percentile of the elements by
// distance from it. The range goes to *min_out and *max_out; with no row in
// use and percentile 100 it stays (3.4028235e38, -3.4028235e38). Type 2 with
// a range of (0, 0) gives zero bytes everywhere. Fatal when batch_size,
// size or percentile is out of range, or size % batch_size != 0.
void QuantizeBatch(const float* input, int size, int batch_size,
                   const int* in_use, uint8_t* output, float* min_out,
                   float* max_out, int quantization_type, float percentile);

void QuantizeRow(const float* input, int n, uint8_t* output,
                 int quantization_type, float min, float max);
void DequantizeRow(const uint8_t* input, int n, float* output,
                   int quantization_type, float min, float max);

// output[i * n_outputs + j] = Σ_k w(j, k) x(i, k) in real values, computed
// on the 8-bit codes, for i < n_rows and j < n_outputs. x(i, k) is
// inputs[i * depth + k] (inputs[k * n_rows + i] when inputs_transposed);
// w(j, k) is weights[j * depth + k] when weights_row_per_output, else
// weights[k * n_outputs + j]. With result_transposed the result goes to
// output[j * n_rows + i]. Type 1 with weights one row per output, both
// further flags false and 8 <= depth <= 2048 runs on gemmlowp's eight-bit
// GEMM with float result (the same bits as its EightBitIntGemm entry, on a
// context of the calling thread's own: see gemmlowp_product.h); everything
// else on the own kernels.
void QuantizedMatrixProduct(bool weights_row_per_output, bool inputs_transposed,
                            bool result_transposed, int n_outputs, int n_rows,
                            int depth, const uint8_t* weights,
                            const uint8_t* inputs, float weights_min,
                            float weights_max, float inputs_min,
                            float inputs_max, float* output,
                            int quantization_type);

// The weights operand of QuantizedMatrixProduct prepared once: a layer keeps
// one per 8-bit weight matrix. Products that go to gemmlowp run on the
// weights packed once for its kernel (shared by every runner of the same
// network); the others run as QuantizedMatrixProduct. Read-only after
// construction; the weight bytes must outlive it.
class QuantizedWeights {
 public:
  QuantizedWeights(bool weights_row_per_output, int n_outputs, int depth,
                   const uint8_t* weights, float weights_min, float weights_max,
                   int quantization_type);
  ~QuantizedWeights();

  // QuantizedMatrixProduct(weights_row_per_output, false, false, n_outputs,
  // n_rows, depth, weights, inputs, weights_min, weights_max, inputs_min,
  // inputs_max, output, quantization_type), bit for bit.
  void Product(int n_rows, const uint8_t* inputs, float inputs_min, float inputs_max,
               float* output) const;
  // n_rows products of one input row each, row i quantized over
  // [inputs_min[i], inputs_max[i]] into row i of output: bit for bit what
  // Product gives row by row, as one product where it goes to gemmlowp.
  void ProductPerRow(int n_rows, const uint8_t* inputs, const float* inputs_min,
                     const float* inputs_max, float* output) const;

 private:
  bool row_per_output_;
  int n_outputs_;
  int depth_;
  const uint8_t* weights_;
  float weights_min_;
  float weights_max_;
  int type_;
  std::shared_ptr<const GemmlowpWeights> packed_;
};

// True when QuantizedMatrixProduct hands these arguments to gemmlowp (before
// the testing switch below).
bool QuantizedProductUsesGemmlowp(bool weights_row_per_output,
                                  bool inputs_transposed, bool result_transposed,
                                  int depth, int quantization_type);

// For tests and benchmarks: sends every product to the own kernels (true) or
// back to the specified routing (false); and the number of gemmlowp calls
// made so far.
void ForceOwnQuantizedKernelsForTesting(bool force);
int64_t GemmlowpCallsForTesting();

}  // namespace kefo

#endif  // SPEECH_KEFO_UTILS_QUANTIZATION_UTILS_H_
