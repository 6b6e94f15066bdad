/*
 * Computes N chosen units of a dense layer per step and slot instead of all of them. The caller
 * first fills the index buffer for the current sequence length; then stage 0, run by one shard,
 * writes the chosen biases to the output, adds each connection's weight row times the input, and
 * clamps for a rectified linear activation. The subclasses differ in how they add the products:
 * the float one multiplies directly, the 8-bit one quantizes the input first. Logistic and tanh
 * follow in stage 1, which works on the finished sums and so must start after stage 0 has ended.
 */
#include "speech/kefo/engines/net/impl/sparse_output_dnn_layer.h"

#include <algorithm>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {

SparseOutputDnnLayer::SparseOutputDnnLayer(const SparseOutputDnnLayerConfig& config,
                                           int max_batch_size,
                                           const std::vector<Connection*>& connections,
                                           int flags, int sequence_length, int layer_id)
    : StatelessLayer(config.base_config.n_inputs, config.n_sparse_outputs,
                     config.base_config.input_connection_ids,
                     config.base_config.n_input_connections, connections, sequence_length,
                     flags, max_batch_size, layer_id),
      config_(config),
      activation_(ActivationOf(config.base_config.activation)),
      sparse_(config.n_sparse_outputs),
      index_steps_(0) {
  // The index buffer doesn't exist yet, so this call allocates it, even for a length of zero.
  // During construction the call reaches this class's own version, whatever the subclass.
  SetSequenceLength(sequence_length, false);
  if (!(config_.base_config.version > 1)) {
    LOG(FATAL) << "Check failed: config_.base_config.version > 1";
  }
  // Only N of the dense units are computed, so the sum over all outputs that a softmax divides by
  // isn't available.
  if (activation_ == Activation::kLogSoftmax) {
    LOG(FATAL) << "Check failed: config_.base_config.activation != "
                  "ActivationFunctionType::LOG_SOFTMAX SparseOutputDnnLayer cannot have "
                  "softmax activation.";
  }
  // The map points into the config, and config_ is a reference, so the config must outlive the
  // layer. If an id occurs twice, the later matrix replaces the earlier one.
  for (int i = 0; i < config.base_config.n_input_connections; ++i) {
    weights_[config.base_config.input_connection_ids[i]] = &config.base_config.weight_matrices[i];
  }
}

// A rectified linear activation needs no second stage because SetSparseOutputBiases clamps at the
// end of stage 0.
int SparseOutputDnnLayer::GetNumComputeStages() {
  return activation_ == Activation::kLogistic || activation_ == Activation::kTanh ? 2 : 1;
}

// The buffer grows but doesn't shrink. Growing replaces it with a zeroed one, so indices written
// earlier are lost and pointers from GetSparseOutputIndexBuffer must be fetched again.
bool SparseOutputDnnLayer::SetSequenceLength(int length, bool reset_state) {
  if (indices_ == nullptr || length > index_steps_) {
    index_steps_ = std::max(length, index_steps_);
    // Negative sizes count as zero, and the extra element keeps the allocation non-empty. With N =
    // 3, 2 slots and 4 steps this gives 24 indices plus one.
    const size_t n = static_cast<size_t>(std::max(sparse_, 0)) * std::max(max_batch_size(), 0) *
                     std::max(index_steps_, 0);
    indices_.reset(new int32_t[n + 1]());
  }
  return StatelessLayer::SetSequenceLength(length, reset_state);
}

int32_t* SparseOutputDnnLayer::GetSparseOutputIndexBuffer(int* size) {
  *size = sparse_ * max_batch_size() * sequence_length();
  return indices_.get();
}

// The same storage under the base class's float signature. The caller must write int32 bit
// patterns, not float values: 5.0f stored here would be read as index 1084227584 and fail the
// range check.
float* SparseOutputDnnLayer::GetAuxDataBuffer(int* size) {
  return reinterpret_cast<float*>(GetSparseOutputIndexBuffer(size));
}

void SparseOutputDnnLayer::CheckSparseOutputIndex(int sparse_output_index) {
  CHECK(sparse_output_index >= 0);
  CHECK(sparse_output_index < GetDenseOutputCount());
}

const int32_t* SparseOutputDnnLayer::GetSparseOutputIndices(int time_index, int batch_index) {
  // The local's name is what the CHECK below prints when it fails.
  const int max_batch_size_ = max_batch_size();
  CHECK(batch_index < max_batch_size_);
  // Indices are ordered by step, then slot, then output. With N = 3 and 2 slots, step 1 of slot 1
  // starts at (1 × 2 + 1) × 3 = 9. The stride is the maximum batch size, not the num_batches of a
  // call.
  return indices_.get() + (static_cast<int64_t>(time_index) * max_batch_size() + batch_index) *
                              sparse_;
}

void SparseOutputDnnLayer::Compute(int stage, int num_batches, const int* batch_in_use,
                                   int shard, int shard_count, int time_index,
                                   LayerLog* /*log*/) {
  if (stage == 0) {
    SetSparseOutputBiases(num_batches, batch_in_use, shard, shard_count, time_index);
  } else if (stage == 1) {
    // No softmax scratch: only logistic and tanh have a second stage.
    float unused = 0;
    ActivationPass(activation_, num_batches, batch_in_use, shard, shard_count, time_index,
                   &unused);
  } else {
    LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

void SparseOutputDnnLayer::SetSparseOutputBiases(int num_batches, const int* batch_in_use,
                                                 int shard, int shard_count, int time_index) {
  // The last shard does all the work of this stage, and the others return at once. The 8-bit
  // subclass relies on this, since its code and row buffers exist once per layer.
  if (shard != shard_count - 1) return;
  float* out = GetOutputAtTime(time_index);
  for (int b = 0; b < num_batches; ++b) {
    // An idle slot's indices aren't read, so they may hold anything.
    if (batch_in_use[b] == 0) continue;
    const int32_t* indices = GetSparseOutputIndices(time_index, b);
    for (int j = 0; j < sparse_; ++j) {
      CheckSparseOutputIndex(indices[j]);
      // Assignment, not addition: this discards what the previous computation left and starts the
      // sum. Output j depends on its own index alone, so repeated indices simply give equal
      // outputs.
      out[static_cast<int64_t>(b) * sparse_ + j] = config_.base_config.biases[indices[j]];
    }
  }
  // The order matters: products add onto the biases, and clamping comes last. A bias of -1 with a
  // product of 3 must give 2; clamping before the addition would give 3.
  AccumulateSparseOutputs(num_batches, batch_in_use, time_index);
  if (activation_ == Activation::kRectifiedLinear) {
    // The window spans the first num_batches slots, including idle ones, without consulting
    // batch_in_use.
    MatrixView all{out, sparse_, max_batch_size(), 0, 0, sparse_, num_batches};
    MatrixView::MaxWithScalar(all, 0.0f, &all);
  }
}

// Forms one 1 × 1 product per connection, slot and index and adds it to the output, which must
// already hold the bias.
void FloatSparseOutputDnnLayer::AccumulateSparseOutputs(int num_batches,
                                                        const int* batch_in_use,
                                                        int time_index) {
  float* out = GetOutputAtTime(time_index);
  const int dense = GetDenseOutputCount();
  for (const auto& [id, buffer] : inputs()) {
    const KefoMatrix& m = *WeightsOf(weights_, id);
    const float* x = GetInputAtTime(buffer, time_index);
    for (int b = 0; b < num_batches; ++b) {
      if (batch_in_use[b] == 0) continue;
      const int32_t* indices = GetSparseOutputIndices(time_index, b);
      const MatrixView xb{const_cast<float*>(x), n_inputs(), max_batch_size(), 0, b,
                          n_inputs(), 1};
      for (int j = 0; j < sparse_; ++j) {
        const int k = indices[j];
        CheckSparseOutputIndex(k);
        // Row k of the D × n_inputs matrix, as a 1 × n_inputs window.
        const MatrixView w{const_cast<float*>(m.float_values()), dense, n_inputs(), k, 0, 1,
                           n_inputs()};
        // A single output cell: row j of slot b's column. No value range is requested, hence the
        // null last argument below.
        MatrixView o{out, sparse_, max_batch_size(), j, b, 1, 1};
        MatrixView::AddProductWithRange(w, m.layout == 1, xb, &o, nullptr);
      }
    }
  }
}

// The code buffer holds one byte per input for a full batch and is reused for each connection;
// row_ holds one gathered weight row.
Uint8SparseOutputDnnLayer::Uint8SparseOutputDnnLayer(const SparseOutputDnnLayerConfig& config,
                                                     int max_batch_size,
                                                     const std::vector<Connection*>& connections,
                                                     int flags, int sequence_length,
                                                     int layer_id)
    : SparseOutputDnnLayer(config, max_batch_size, connections, flags, sequence_length,
                           layer_id),
      input_codes_(new uint8_t[static_cast<size_t>(std::max(max_batch_size, 0)) *
                                   std::max(n_inputs(), 0) + 1]),
      row_(new uint8_t[std::max(n_inputs(), 0) + 1]) {
  for (int i = 0; i < config.base_config.n_input_connections; ++i) {
    row_per_output_[config.base_config.input_connection_ids[i]] =
        config.base_config.weight_matrices[i].layout == 1;
  }
}

// Quantizes a connection's input once for the whole batch, then multiplies one weight row at a
// time by the slot's codes. Unlike the float version, it needs each row's weights side by side in
// memory.
void Uint8SparseOutputDnnLayer::AccumulateSparseOutputs(int num_batches,
                                                        const int* batch_in_use,
                                                        int time_index) {
  float* out = GetOutputAtTime(time_index);
  const int dense = GetDenseOutputCount();
  const int depth = n_inputs();
  for (const auto& [id, buffer] : inputs()) {
    const auto it = weights_.find(id);
    CHECK(it != weights_.end()) << "Cannot find the weight matrix corresponding to " << id;
    const KefoMatrix& m = *it->second;
    const bool row_per_output = WeightsOf(row_per_output_, id);
    const int type = kOlderBuild ? 1 : m.quantization_type;
    float x_min, x_max;
    // One x_min and x_max pair comes back for the whole batch, so the products of each slot below
    // must use that same pair.
    QuantizeBatch(GetInputAtTime(buffer, time_index), num_batches * depth, num_batches,
                  batch_in_use, input_codes_.get(), &x_min, &x_max, type, 100.0f);
    for (int b = 0; b < num_batches; ++b) {
      if (batch_in_use[b] == 0) continue;
      const int32_t* indices = GetSparseOutputIndices(time_index, b);
      for (int j = 0; j < sparse_; ++j) {
        const int k = indices[j];
        CheckSparseOutputIndex(k);
        const uint8_t* row = m.uint8_values() + static_cast<int64_t>(k) * depth;
        // Here the weights of one input lie together, so row k is scattered with a stride of the
        // dense count. With 4 dense units and k = 2, the row is gathered from positions 2, 6, 10
        // and so on.
        if (!row_per_output) {
          for (int i = 0; i < depth; ++i) {
            row_[i] = m.uint8_values()[static_cast<int64_t>(i) * dense + k];
          }
          row = row_.get();
        }
        // The product goes to a local and is then added, which keeps the bias and the shares of
        // earlier connections.
        float r = 0.0f;
        QuantizedMatrixProduct(false, false, false, 1, 1, depth, row,
                               input_codes_.get() + static_cast<int64_t>(b) * depth,
                               m.range_min, m.range_max, x_min, x_max, &r, type);
        out[static_cast<int64_t>(b) * sparse_ + j] += r;
      }
    }
  }
}

}  // namespace kefo
