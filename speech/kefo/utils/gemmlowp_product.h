// The 8-bit product that kefo::QuantizedMatrixProduct hands to gemmlowp,
// run on gemmlowp's GEMM with a context of the calling thread's own, and
// the same product on weights packed once for gemmlowp's kernel.
#ifndef SPEECH_KEFO_UTILS_GEMMLOWP_PRODUCT_H_
#define SPEECH_KEFO_UTILS_GEMMLOWP_PRODUCT_H_

#include <cstdint>
#include <memory>

namespace kefo {

// output[i * n_outputs + j] = float(Σ_k (inputs[i * depth + k] + inputs_offset)
// × (weights[j * depth + k] + weights_offset)) × multiplier, the int32 sum
// wrapping, for i < n_rows and j < n_outputs: what gemmlowp's
// EightBitIntGemm gives with float result for (transpose_a, transpose_b,
// transpose_c) = (true, false, true), bit for bit, on the same GEMM. Unlike
// that entry it takes no global lock: each calling thread has its own
// gemmlowp context (one worker, its packing storage kept between calls) and
// its own int32 result buffer, so that concurrent callers run in parallel
// and a call allocates nothing once the buffers have grown to its shape.
void GemmlowpProduct(int n_rows, int n_outputs, int depth, const uint8_t* inputs,
                     int32_t inputs_offset, const uint8_t* weights,
                     int32_t weights_offset, float multiplier, float* output);

// A weight matrix of n_outputs rows of depth bytes, packed once into the
// block gemmlowp's kernel reads (with the row sums its offset terms use), so
// that a product packs only its input vectors (where gemmlowp's blocking
// keeps the weights in one block, as on x86; elsewhere products run row by
// row on GemmlowpProduct, with the same bits). Immutable after creation and
// read by any number of threads at once.
class GemmlowpWeights {
 public:
  // The packed form of `weights`, shared by every caller that asks for the
  // same bytes with the same shape while one of them holds it. The bytes
  // must stay unchanged for as long as the packed form is held.
  static std::shared_ptr<const GemmlowpWeights> Shared(const uint8_t* weights, int n_outputs,
                                                       int depth);
  ~GemmlowpWeights();
  GemmlowpWeights(const GemmlowpWeights&) = delete;
  GemmlowpWeights& operator=(const GemmlowpWeights&) = delete;

  // GemmlowpProduct on these weights, with an offset and a multiplier per
  // input row: row i of the result is bit for bit GemmlowpProduct of row i
  // alone with inputs_offsets[i] and multipliers[i]. The rows are the
  // columns of one gemmlowp GEMM (its packing, blocking and unpacking with
  // the offset terms), whose inner kernel is chosen here: one input row runs
  // on a kernel one column wide; more rows on gemmlowp's 12 x 4 block, in
  // gemmlowp's SSE4.1 kernel or in the same sums 256 bits wide where AVX2
  // runs. Every kernel forms the exact int32 sums of byte products.
  void Product(int n_rows, const uint8_t* inputs, const int32_t* inputs_offsets,
               int32_t weights_offset, const float* multipliers, float* output) const;

  int n_outputs() const { return n_outputs_; }
  int depth() const { return depth_; }

 private:
  struct Packed;
  GemmlowpWeights(const uint8_t* weights, int n_outputs, int depth);

  const uint8_t* weights_;
  int n_outputs_;
  int depth_;
  uint64_t checksum_;
  std::unique_ptr<Packed> packed_;
};

// For tests: products on prepared weights run on the AVX2 kernels (true) or
// on the SSE4.1 ones (false); false, changing nothing, where AVX2 cannot
// run. Not for concurrent use.
bool UseWideGemmlowpKernelForTesting(bool wide);

}  // namespace kefo

#endif  // SPEECH_KEFO_UTILS_GEMMLOWP_PRODUCT_H_
