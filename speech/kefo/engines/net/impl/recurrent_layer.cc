/*
 * Computes a simple recurrent layer one time step at a time, in float or with 8-bit weights. Stage
 * 0 starts the step's output from the biases, adds the product of each input connection and then
 * that of the previous output, and rectifies if asked; stage 1 copies the result into the state.
 * All shards of stage 0 must be done before stage 1 starts, since stage 0 reads the state that
 * stage 1 overwrites. The base class holds the state handling and the weights by connection id,
 * while the two subclasses supply stage 0.
 */
#include "speech/kefo/engines/net/impl/recurrent_layer.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace {

// Tags that tell the two kinds of product apart in the range log.
constexpr int kLogWeightDotInput = 17;
constexpr int kLogRecurrentDotHidden = 18;

// Element count for a scratch buffer. Negative sizes count as zero, the product is taken in 64
// bits, and the extra element keeps the array from being empty: 3 by 2 gives 7, -1 by 2 gives 1.
size_t Floats(int64_t a, int64_t b) {
  return static_cast<size_t>(std::max<int64_t>(a, 0) * std::max<int64_t>(b, 0)) + 1;
}

// The older build stores no quantization type: its 8-bit weights are
// asymmetric.
int QuantizationTypeOf(const KefoMatrix& m) { return kOlderBuild ? 1 : m.quantization_type; }

// Matrices of another type add nothing to the 8-bit sum, see add_product.
bool KnownType(int type) { return type == 1 || type == 2; }

// A window on rows [first, first + count) of a float matrix, over all its columns. The cast is
// there because the view takes a mutable pointer; the callers use the window as a read operand.
MatrixView WeightRows(const KefoMatrix& m, int rows, int cols, int first, int count) {
  return MatrixView{const_cast<float*>(m.float_values()), rows, cols, first, 0, count, cols};
}

}  // namespace

// The config is kept by reference and weights_ points into its matrices, so it must outlive the
// layer, and later changes to it, such as new biases, show up in the next step.
RecurrentLayer::RecurrentLayer(const RecurrentLayerConfig& config, int max_batch_size,
                               const std::vector<Connection*>& connections, int flags,
                               int sequence_length, int layer_id)
    : LayerBase(config.n_inputs, config.n_outputs, config.input_connection_ids,
                config.n_input_connections, connections, sequence_length, flags,
                max_batch_size, layer_id),
      config_(config) {
  if (!(config_.version > 1)) LOG(FATAL) << "Check failed: config_.version > 1";
  for (int i = 0; i < config.n_input_connections; ++i) {
    // Keyed by connection id, not position, as inputs() yields ids. If an id occurs twice, the
    // later matrix wins.
    weights_[config.input_connection_ids[i]] = &config.weight_matrices[i];
  }
}

// One float per output and slot, rounded up to a multiple of 16 bytes: 3 outputs and 2 slots take
// 24 bytes, which becomes 32.
int RecurrentLayer::GetStateSize() {
  const int64_t bytes = int64_t{n_outputs()} * max_batch_size() * 4;
  return static_cast<int>((bytes + 15) / 16 * 16);
}

// The caller keeps ownership of the buffer, which must hold GetStateSize() bytes. Its previous
// contents are lost, and the outputs of all steps are cleared with it.
void RecurrentLayer::SetStateBuffer(void* state) {
  state_ = static_cast<float*>(state);
  ResetState();
}

void RecurrentLayer::ResetState() {
  const size_t column_bytes = sizeof(float) * n_outputs() * max_batch_size();
  if (state_ != nullptr) std::memset(state_, 0, column_bytes);
  // Without the clamp a negative sequence length would turn into a huge unsigned byte count.
  std::memset(GetOutput(), 0, column_bytes * std::max(sequence_length(), 0));
}

// Clears one slot in the state and in each step's output and leaves the other slots alone. With 3
// outputs, slot 1 covers floats 3 to 5 of every column block.
void RecurrentLayer::ResetState(int batch_index) {
  const int index = batch_index;
  // CHECK prints its expression, so the names of these locals are part of the failure message that
  // the death test matches.
  const int max_batch_size_ = max_batch_size();
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  const int64_t at = int64_t{index} * n_outputs();
  if (state_ != nullptr) std::memset(state_ + at, 0, sizeof(float) * n_outputs());
  for (int t = 0; t < sequence_length(); ++t) {
    std::memset(GetOutputAtTime(t) + at, 0, sizeof(float) * n_outputs());
  }
}

void RecurrentLayer::Compute(int stage, int num_batches, const int* batch_in_use, int shard,
                             int shard_count, int time_index, LayerLog* log) {
  if (stage == 0) {
    ComputeOutput(num_batches, batch_in_use, shard, shard_count, time_index, log);
  } else if (stage == 1) {
    SaveState(num_batches, batch_in_use, shard, shard_count, time_index);
  } else {
    LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

void RecurrentLayer::CheckActivation() const {
  if (!(config_.activation == LINEAR || config_.activation == RECTIFIED_LINEAR)) {
    LOG(FATAL) << "Check failed: config_.activation == ActivationFunctionType::LINEAR || "
                  "config_.activation == ActivationFunctionType::RECTIFIED_LINEAR";
  }
}

// Overwrites what the output held, so this must come before the products, which add to it. A slot
// not in use gets no biases, so its output is no valid result for the step; SaveState passes over
// it too.
void RecurrentLayer::SetBiases(int num_batches, const int* batch_in_use, int first, int count,
                               int time_index) {
  float* out = GetOutputAtTime(time_index);
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] == 0) continue;
    std::memcpy(out + int64_t{b} * n_outputs() + first, config_.biases + first,
                sizeof(float) * count);
  }
}

// Each shard copies its own range of slots, so shards write disjoint memory. A slot not in use
// keeps its state from the last step it took part in.
void RecurrentLayer::SaveState(int num_batches, const int* batch_in_use, int shard,
                               int shard_count, int time_index) {
  int first, count;
  ShardRange(num_batches, shard_count, shard, &first, &count);
  const float* out = GetOutputAtTime(time_index);
  for (int b = first; b < first + count; ++b) {
    if (batch_in_use[b] == 0) continue;
    const int64_t at = int64_t{b} * n_outputs();
    std::memcpy(state_ + at, out + at, sizeof(float) * n_outputs());
  }
}

// Every shard reads the whole input and state but writes its own output rows, so the shards need
// no locking.
void FloatRecurrentLayer::ComputeOutput(int num_batches, const int* batch_in_use, int shard,
                                        int shard_count, int time_index, LayerLog* log) {
  CheckActivation();
  int first, count;
  ShardRange(n_outputs(), shard_count, shard, &first, &count);
  // With more shards than outputs, some get no rows: 2 outputs over 3 shards leave at least one
  // empty.
  if (count < 1) return;
  SetBiases(num_batches, batch_in_use, first, count, time_index);
  MatrixView out{GetOutputAtTime(time_index), n_outputs(), max_batch_size(), first, 0, count,
                 num_batches};
  float range[2];
  // The value range is requested from the product only when there is a log to receive it.
  float* range_out = log != nullptr ? range : nullptr;
  for (const auto& [id, buffer] : inputs()) {
    const KefoMatrix& m = *WeightsOf(weights_, id);
    const MatrixView x{const_cast<float*>(GetInputAtTime(buffer, time_index)), n_inputs(),
                       max_batch_size(), 0, 0, n_inputs(), num_batches};
    MatrixView::AddProductWithRange(WeightRows(m, n_outputs(), n_inputs(), first, count),
                                    m.layout == 1, x, &out, range_out);
    if (log != nullptr) log->LogRange(kLogWeightDotInput, range, id);
  }
  const KefoMatrix& r = *config_.recurrent_weight_matrix;
  // The state still holds the previous step's output here, because stage 1 has not run yet.
  const MatrixView h{state_, n_outputs(), max_batch_size(), 0, 0, n_outputs(), num_batches};
  MatrixView::AddProductWithRange(WeightRows(r, n_outputs(), n_outputs(), first, count),
                                  r.layout == 1, h, &out, range_out);
  // The recurrent product belongs to no input connection, hence -1 as the id.
  if (log != nullptr) log->LogRange(kLogRecurrentDotHidden, range, -1);
  // The rectifier must follow the last product: clipping a partial sum would change the result.
  if (config_.activation == RECTIFIED_LINEAR) MatrixView::MaxWithScalar(out, 0.0f, &out);
}

// The scratch buffers are sized for the full batch and allocated once, so a step allocates none of
// them. There is one set per layer, which is why two shards must not compute at the same time.
Uint8RecurrentLayer::Uint8RecurrentLayer(const RecurrentLayerConfig& config, int max_batch_size,
                                         const std::vector<Connection*>& connections,
                                         int flags, int sequence_length, int layer_id)
    : RecurrentLayer(config, max_batch_size, connections, flags, sequence_length, layer_id),
      recurrent_row_per_output_(config.recurrent_weight_matrix != nullptr &&
                                config.recurrent_weight_matrix->layout == 1),
      product_(new float[Floats(config.n_outputs, max_batch_size)]),
      input_codes_(new uint8_t[Floats(config.n_inputs, max_batch_size)]),
      state_codes_(new uint8_t[Floats(config.n_outputs, max_batch_size)]) {
  for (int i = 0; i < config.n_input_connections; ++i) {
    row_per_output_[config.input_connection_ids[i]] = config.weight_matrices[i].layout == 1;
  }
}

void Uint8RecurrentLayer::ComputeOutput(int num_batches, const int* batch_in_use, int shard,
                                        int shard_count, int time_index, LayerLog* /*log*/) {
  // The whole stage runs in the last shard, the runner's own thread.
  if (shard != shard_count - 1) return;
  CheckActivation();
  const int u = n_outputs();
  SetBiases(num_batches, batch_in_use, 0, u, time_index);
  MatrixView out{GetOutputAtTime(time_index), u, max_batch_size(), 0, 0, u, num_batches};
  const MatrixView product = MatrixView::Whole(product_.get(), u, num_batches);
  // out += m · x for the num_batches vectors x of `depth` floats, skipped
  // when x is all zero.
  auto add_product = [&](const KefoMatrix& m, bool row_per_output, const float* x, int depth,
                         uint8_t* codes) {
    const MatrixView window{const_cast<float*>(x), depth, num_batches, 0, 0, depth,
                            num_batches};
    const int type = QuantizationTypeOf(m);
    // An all-zero vector batch adds nothing, so quantizing it is skipped; this is the case for the
    // state in the first step after a reset.
    if (!KnownType(type) || window.IsAllZero()) return;
    float x_min, x_max;
    // One range, x_min to x_max, comes back for all the vectors of the batch together, and the
    // product needs it to turn codes back into floats.
    QuantizeBatch(x, num_batches * depth, num_batches, batch_in_use, codes, &x_min, &x_max,
                  type, 100.0f);
    QuantizedMatrixProduct(row_per_output, false, false, u, num_batches, depth,
                           m.uint8_values(), codes, m.range_min, m.range_max, x_min, x_max,
                           product_.get(), type);
    MatrixView::Add(out, product, &out);
  };
  // The connections take turns with input_codes_ and product_, which works because each product is
  // added to the output before the next one starts.
  for (const auto& [id, buffer] : inputs()) {
    add_product(*WeightsOf(weights_, id), WeightsOf(row_per_output_, id),
                GetInputAtTime(buffer, time_index), n_inputs(), input_codes_.get());
  }
  add_product(*config_.recurrent_weight_matrix, recurrent_row_per_output_, state_, u,
              state_codes_.get());
  if (config_.activation == RECTIFIED_LINEAR) MatrixView::MaxWithScalar(out, 0.0f, &out);
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
