/*
 * Multiplies the inputs of a whole sequence by several 8-bit weight matrices at once. The steps
 * are quantized one by one and packed into consecutive rows, leaving out all-zero steps, and each
 * matrix is then applied to all rows in one call. first_row_ maps a step to its first row.
 */
#include "speech/kefo/engines/net/impl/sequence_products.h"

#include <algorithm>

#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

SequenceInputProducts::SequenceInputProducts(int n_products, int n_outputs, int depth,
                                             int max_batch_size)
    : n_products_(std::max(n_products, 0)),
      n_outputs_(std::max(n_outputs, 0)),
      depth_(std::max(depth, 0)),
      max_batch_size_(std::max(max_batch_size, 0)) {}

// Buffers grow and do not shrink. Growing changes capacity_rows_, and with it the place where each
// product's block starts.
void SequenceInputProducts::Reserve(int steps) {
  const int64_t rows = static_cast<int64_t>(std::max(steps, 0)) * max_batch_size_;
  if (rows <= capacity_rows_) return;
  capacity_rows_ = rows;
  codes_.resize(static_cast<size_t>(rows * depth_) + 1);
  mins_.resize(static_cast<size_t>(rows) + 1);
  maxs_.resize(static_cast<size_t>(rows) + 1);
  first_row_.resize(static_cast<size_t>(std::max(steps, 0)) + 1);
  products_.resize(static_cast<size_t>(n_products_ * rows * n_outputs_) + 1);
}

// num_batches must not exceed max_batch_size_, for which the rows are reserved. With 3 steps of 2
// slots and step 1 all zero, first_row_ becomes 0, -1, 2 and 4 rows are multiplied.
void SequenceInputProducts::Compute(int steps, const float* input, int64_t step_stride,
                                    int num_batches, const int* batch_in_use, int type,
                                    const QuantizedWeights* const* weights) {
  Reserve(steps);
  int64_t rows = 0;
  for (int t = 0; t < steps; ++t) {
    const float* x = input + t * step_stride;
    const MatrixView window{const_cast<float*>(x), depth_, num_batches, 0, 0, depth_,
                            num_batches};
    if (window.IsAllZero()) {
      first_row_[t] = -1;
      continue;
    }
    float x_min, x_max;
    QuantizeBatch(x, num_batches * depth_, num_batches, batch_in_use,
                  codes_.data() + rows * depth_, &x_min, &x_max, type, 100.0f);
    // Ranges are stored per row because steps differ in theirs, while the rows of one step share
    // one.
    std::fill(mins_.begin() + rows, mins_.begin() + rows + num_batches, x_min);
    std::fill(maxs_.begin() + rows, maxs_.begin() + rows + num_batches, x_max);
    first_row_[t] = rows;
    rows += num_batches;
  }
  if (rows == 0) return;
  for (int p = 0; p < n_products_; ++p) {
    if (weights[p] == nullptr) continue;
    // Blocks are spaced by capacity, not by the rows in use: with 8 rows reserved and 5 outputs,
    // product 1 starts at float 40 however many steps were skipped.
    weights[p]->ProductPerRow(static_cast<int>(rows), codes_.data(), mins_.data(), maxs_.data(),
                              products_.data() + p * capacity_rows_ * n_outputs_);
  }
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
