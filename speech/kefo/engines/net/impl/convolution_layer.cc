/*
 * Runs one time step as a pipeline over shared buffers: the inputs are added into input_sum_, cut
 * into the columns of patches_, multiplied by the filters into filter_output_, and pooled into the
 * output. Compute selects the stage. A stage reads what all shards of the stage before it wrote,
 * so every shard must finish before the next stage starts. Within a stage, each shard writes only
 * its own rows or columns, except that the 8-bit filter stage is done by a single shard.
 */
#include "speech/kefo/engines/net/impl/convolution_layer.h"

#include <algorithm>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace {

constexpr int kLogFiltersDotInput = 16;
constexpr int kClipAtOne = 6;

// Multiplies in 64 bits, takes a negative factor as 0 and adds one, so that the array is never
// empty: Count(10, 3) is 31 and Count(-1, 3) is 1.
size_t Count(int64_t a, int64_t b, int64_t c = 1) {
  const int64_t n = std::max<int64_t>(a, 0) * std::max<int64_t>(b, 0) * std::max<int64_t>(c, 0);
  return static_cast<size_t>(n) + 1;
}

}  // namespace

// Keeps a reference to config, which must therefore outlive the layer. The buffers are sized for
// max_batch_size slots. filter_output_ needs K × C values per slot and gets n_outputs × P, which
// is the same number: 4 filters, 8 positions and pooling by 2 give 16 outputs, and 16 × 2 = 4 × 8.
ConvolutionLayer::ConvolutionLayer(const ConvolutionLayerConfig& config, int max_batch_size,
                                   const std::vector<Connection*>& connections, int flags,
                                   int sequence_length, int layer_id)
    : StatelessLayer(config.n_inputs, config.n_outputs, config.input_connection_ids,
                     config.n_input_connections, connections, sequence_length, flags,
                     max_batch_size, layer_id),
      config_(config),
      filter_dimension_(config.filter_dimension),
      n_filters_(config.n_filters),
      n_convolutions_(config.n_convolutions),
      pooling_(config.pooling_dimension),
      input_sum_(new float[Count(config.n_inputs, max_batch_size)]()),
      patches_(new float[Count(config.filter_dimension, config.n_convolutions, max_batch_size)]()),
      filter_output_(
          new float[Count(max_batch_size, config.n_outputs, config.pooling_dimension)]()) {}

// Only the first and last stages use time_index. The buffers between them hold a single step, so
// the four stages of one step must be finished before another step begins.
void ConvolutionLayer::Compute(int stage, int num_batches, const int* batch_in_use, int shard,
                               int shard_count, int time_index, LayerLog* log) {
  switch (stage) {
    case 0:
      SumInputs(num_batches, shard, shard_count, time_index);
      break;
    case 1:
      ExtractPatches(num_batches, batch_in_use, shard, shard_count);
      break;
    case 2:
      ApplyFilters(num_batches, batch_in_use, shard, shard_count, log);
      break;
    case 3:
      Pool(num_batches, batch_in_use, shard, shard_count, time_index);
      break;
    default:
      LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

void ConvolutionLayer::SumInputs(int num_batches, int shard, int shard_count, int time_index) {
  int first, count;
  ShardRange(n_inputs(), shard_count, shard, &first, &count);
  if (count < 1) return;
  MatrixView sum{input_sum_.get(), n_inputs(), max_batch_size(), first, 0, count, num_batches};
  // Clearing comes first because the buffer still holds the previous step's sum and the loop only
  // adds to it.
  MatrixView::SetZero(&sum);
  for (const auto& [id, buffer] : inputs()) {
    // The view type takes a non-const pointer; x is only read.
    const MatrixView x{const_cast<float*>(GetInputAtTime(buffer, time_index)), n_inputs(),
                       max_batch_size(), first, 0, count, num_batches};
    MatrixView::Add(sum, x, &sum);
  }
}

void ConvolutionLayer::ExtractPatches(int num_batches, const int* batch_in_use, int shard,
                                      int shard_count) {
  int first, count;
  ShardRange(n_convolutions_, shard_count, shard, &first, &count);
  if (count < 1) return;
  const int f = filter_dimension_, c = n_convolutions_;
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] == 0) continue;
    for (int j = first; j < first + count; ++j) {
      // Column b * C + j receives the F inputs that start at position j of slot b, so neighbouring
      // patches overlap. With 10 inputs, F = 3 and C = 8, the last patch starts at 7 and reads
      // inputs 7 to 9. A larger C would run into the next slot.
      const MatrixView source{input_sum_.get(), n_inputs(), max_batch_size(), j, b, f, 1};
      MatrixView patch{patches_.get(), f, c * max_batch_size(), 0, b * c + j, f, 1};
      MatrixView::Copy(source, &patch);
    }
  }
}

void ConvolutionLayer::AddBiases(const int* batch_in_use, int first, int count) {
  const int k = n_filters_;
  for (int col = first; col < first + count; ++col) {
    // The columns of a slot are adjacent, C to a slot: with C = 8, column 17 belongs to slot 2.
    if (batch_in_use[col / n_convolutions_] == 0) continue;
    float* o = filter_output_.get() + static_cast<int64_t>(col) * k;
    for (int i = 0; i < k; ++i) o[i] += config_.biases[i];
  }
}

void ConvolutionLayer::Pool(int num_batches, const int* batch_in_use, int shard,
                            int shard_count, int time_index) {
  const int pooled = n_convolutions_ / pooling_;
  int first, count;
  ShardRange(num_batches * pooled, shard_count, shard, &first, &count);
  if (count < 1) return;
  const int k = n_filters_;
  MatrixView out{GetOutputAtTime(time_index), k, num_batches * pooled, 0, first, k, count};
  // Zeroing comes before the test for slots in use, so an idle slot's output is zero and not a
  // leftover of an earlier step. For the other slots the zeros are the floor of the maximum.
  MatrixView::SetZero(&out);
  const MatrixView responses = MatrixView::Whole(filter_output_.get(), k,
                                                 num_batches * n_convolutions_);
  for (int col = first; col < first + count; ++col) {
    // Finds the slot of a pooled column through its first unpooled column. With C = 8 and P = 2,
    // pooled column 5 starts at column 10, which is in slot 1.
    if (batch_in_use[col * pooling_ / n_convolutions_] == 0) continue;
    MatrixView pooled_column = out.Window(0, col - first, k, 1);
    for (int j = 0; j < pooling_; ++j) {
      MatrixView::Maximum(pooled_column, responses.Window(0, col * pooling_ + j, k, 1),
                          &pooled_column);
    }
  }
  if (config_.activation == kClipAtOne) MatrixView::MinWithScalar(out, 1.0f, &out);
}

void FloatConvolutionLayer::ApplyFilters(int num_batches, const int* batch_in_use, int shard,
                                         int shard_count, LayerLog* log) {
  const int columns = num_batches * n_convolutions_;
  int first, count;
  ShardRange(columns, shard_count, shard, &first, &count);
  if (count < 1) return;
  const KefoMatrix& m = *config_.filter_matrix;
  const int k = n_filters_, f = filter_dimension_;
  const MatrixView w{const_cast<float*>(m.float_values()), k, f, 0, 0, k, f};
  const MatrixView patches{patches_.get(), f, columns, 0, first, f, count};
  MatrixView out{filter_output_.get(), k, columns, 0, first, k, count};
  float range[2];
  // The product covers the shard's columns of idle slots too; AddBiases and Pool then skip those.
  // The range is asked for only when there is a log to take it.
  MatrixView::ProductWithRange(w, m.layout == 1, patches, &out, log != nullptr ? range : nullptr);
  if (log != nullptr) log->LogRange(kLogFiltersDotInput, range, -1);
  AddBiases(batch_in_use, first, count);
}

Uint8ConvolutionLayer::Uint8ConvolutionLayer(const ConvolutionLayerConfig& config,
                                             int max_batch_size,
                                             const std::vector<Connection*>& connections,
                                             int flags, int sequence_length, int layer_id)
    : ConvolutionLayer(config, max_batch_size, connections, flags, sequence_length, layer_id),
      patch_codes_(new uint8_t[Count(max_batch_size, config.filter_dimension,
                                     config.n_convolutions)]),
      row_per_output_(config.filter_matrix != nullptr && config.filter_matrix->layout == 1) {}

void Uint8ConvolutionLayer::ApplyFilters(int num_batches, const int* batch_in_use, int shard,
                                         int shard_count, LayerLog* /*log*/) {
  // One x_min and x_max pair serves the patches of the whole batch, so the work is not split: the
  // last shard does all columns and the others return at once. With one shard, that is shard 0.
  if (shard != shard_count - 1) return;
  const int columns = num_batches * n_convolutions_;
  const int k = n_filters_, f = filter_dimension_;
  const MatrixView patches = MatrixView::Whole(patches_.get(), f, columns);
  MatrixView out = MatrixView::Whole(filter_output_.get(), k, columns);
  const KefoMatrix& m = *config_.filter_matrix;
  // The older build does not look at the matrix's own quantization type and always uses 1.
  const int type = kOlderBuild ? 1 : m.quantization_type;
  // All-zero patches give a zero product whatever the weights, so there is no need to quantize a
  // range of zero width. A type other than 1 or 2 also takes this branch.
  if (patches.IsAllZero() || (type != 1 && type != 2)) {
    MatrixView::SetZero(&out);
  } else {
    float x_min, x_max;
    QuantizeBatch(patches_.get(), columns * f, num_batches, batch_in_use, patch_codes_.get(),
                  &x_min, &x_max, type, 100.0f);
    QuantizedMatrixProduct(row_per_output_, false, false, k, columns, f, m.uint8_values(),
                           patch_codes_.get(), m.range_min, m.range_max, x_min, x_max,
                           filter_output_.get(), type);
  }
  // Runs after both branches, so with zero input the responses are the biases alone. It covers all
  // columns, since no other shard adds any.
  AddBiases(batch_in_use, 0, columns);
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
