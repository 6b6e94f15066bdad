// kefo::SequenceInputProducts: the 8-bit products of a layer's input with
// its weight matrices for every step of a sequence, formed at once when the
// sequence's first step is computed (a layer sees its whole input before it
// computes any step). Each step's input is quantized over its own range as
// that step alone would quantize it, and the steps meet each matrix in one
// product whose rows are the steps (QuantizedWeights::ProductPerRow), so
// every step's share has the bits the step's own product would have.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_SEQUENCE_PRODUCTS_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_SEQUENCE_PRODUCTS_H_

#include <cstdint>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"

namespace kefo {

class QuantizedWeights;

KEFO_BUILD_NAMESPACE_BEGIN

class SequenceInputProducts {
 public:
  // Products with up to n_products matrices of n_outputs rows over depth
  // inputs, for max_batch_size slots.
  SequenceInputProducts(int n_products, int n_outputs, int depth, int max_batch_size);

  // Sizes the buffers for sequences of `steps` (they only grow).
  void Reserve(int steps);

  // For t < steps, the step's input is the window of num_batches slots of
  // depth floats at input + t × step_stride; an all-zero window is skipped,
  // any other quantized with QuantizeBatch (percentile 100, `type`). Then
  // every non-null weights[p], p < n_products, multiplies all of them.
  void Compute(int steps, const float* input, int64_t step_stride, int num_batches,
               const int* batch_in_use, int type, const QuantizedWeights* const* weights);

  // Whether step t's input was all zero (it has no product).
  bool Skipped(int t) const { return first_row_[t] < 0; }
  // Step t's product with matrix p: num_batches rows of n_outputs floats.
  const float* Product(int p, int t) const {
    return products_.data() +
           (static_cast<int64_t>(p) * capacity_rows_ + first_row_[t]) * n_outputs_;
  }

 private:
  int n_products_;
  int n_outputs_;
  int depth_;
  int max_batch_size_;
  int64_t capacity_rows_ = 0;
  std::vector<uint8_t> codes_;
  std::vector<float> mins_;
  std::vector<float> maxs_;
  std::vector<int64_t> first_row_;
  std::vector<float> products_;
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_SEQUENCE_PRODUCTS_H_
