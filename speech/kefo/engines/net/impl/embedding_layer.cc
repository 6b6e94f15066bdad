/*
 * Computes a layer's output by summing weight-matrix columns picked by index, starting from the
 * biases. Compute runs stage 0 through the subclass's ComputeLinear, which overwrites each slot in
 * use with biases, decodes input elements through IndexOf and adds the columns they name; stage 1,
 * when the activation needs it, works on that finished output, so stage 0 must be done in every
 * shard first. The rectifier is the exception and is applied at the end of ComputeLinear. The
 * float subclass adds straight from the weights, while the 8-bit one decodes each column into
 * scratch buffers owned by the layer. Configuration and weights are referenced, not copied, so the
 * config must outlive the layer.
 */
#include "speech/kefo/engines/net/impl/embedding_layer.h"

#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {

EmbeddingLayer::EmbeddingLayer(const EmbeddingLayerConfig& config, int max_batch_size,
                               const std::vector<Connection*>& connections, int flags,
                               int sequence_length, int layer_id)
    : StatelessLayer(config.n_sparse_inputs,
                     config.west_input ? config.base_config.n_outputs * config.n_sparse_inputs
                                       : config.base_config.n_outputs,
                     config.base_config.input_connection_ids,
                     config.base_config.n_input_connections, connections, sequence_length,
                     flags, max_batch_size, layer_id),
      config_(config),
      activation_(ActivationOf(config.base_config.activation)),
      width_(config.base_config.n_outputs),
      sparse_(config.n_sparse_inputs),
      west_(config.west_input),
      softmax_scratch_(new float[static_cast<size_t>(std::max(n_outputs(), 0)) *
                                     std::max(max_batch_size, 0) + 1]) {
  // Written as a negated comparison on the stored reference, and placed in the body, so the base
  // class and scratch buffer are already set up when this aborts.
  if (!(config_.base_config.version > 1)) {
    LOG(FATAL) << "Check failed: config_.base_config.version > 1";
  }
  // Keeps pointers into the config's matrix array, keyed by connection id. If an id is listed
  // twice, the later matrix replaces the earlier one.
  for (int i = 0; i < config.base_config.n_input_connections; ++i) {
    weights_[config.base_config.input_connection_ids[i]] = &config.base_config.weight_matrices[i];
  }
}

int EmbeddingLayer::GetNumComputeStages() { return ActivationNeedsStage1(activation_) ? 2 : 1; }

void EmbeddingLayer::Compute(int stage, int num_batches, const int* batch_in_use, int shard,
                             int shard_count, int time_index, LayerLog* /*log*/) {
  if (stage == 0) {
    ComputeLinear(num_batches, batch_in_use, shard, shard_count, time_index);
  } else if (stage == 1) {
    ActivationPass(activation_, num_batches, batch_in_use, shard, shard_count, time_index,
                   softmax_scratch_.get());
  } else {
    LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

void EmbeddingLayer::CheckSparseInputIndex(int sparse_input_index) {
  CHECK(sparse_input_index >= 0);
  CHECK(sparse_input_index < GetDenseInputCount());
}

// Adds 0.5 and truncates toward zero, so 2.5 gives 3 and 2.49 gives 2. Truncation also means that
// anything above -1.5 and below 0.5 selects column 0: -0.5 becomes 0.0, and -1.4 becomes -0.9 and
// then 0. The index is checked before it is returned, so callers can use it for addressing
// directly.
int EmbeddingLayer::IndexOf(float value) {
  const double r = std::trunc(static_cast<double>(value) + 0.5);
  // Out-of-range and NaN values fail the check instead of converting
  // with undefined behaviour.
  int index = -1;
  // INT32_MAX can never be below an int column count, so oversized values fail the upper check.
  // NaN makes both comparisons false and leaves -1, which fails the lower one.
  if (r >= 2147483647.0) {
    index = INT32_MAX;
  } else if (r > -2147483648.0) {
    index = static_cast<int>(r);
  }
  CheckSparseInputIndex(index);
  return index;
}

// Copies rather than adds, which clears whatever the previous computation left in the column. With
// width 3 and two west segments, the same three biases land in rows 0-2 and again in rows 3-5.
void EmbeddingLayer::SetBiases(float* column) {
  const int segments = west_ ? sparse_ : 1;
  for (int j = 0; j < segments; ++j) {
    std::memcpy(column + static_cast<int64_t>(j) * width_, config_.base_config.biases,
                sizeof(float) * width_);
  }
}

void FloatEmbeddingLayer::ComputeLinear(int num_batches, const int* batch_in_use, int shard,
                                        int shard_count, int time_index) {
  // These defaults stay in force with west_, where one shard handles whole segments; otherwise
  // ShardRange narrows them to the rows this shard owns.
  int first = 0, count = width_;
  if (west_) {
    if (shard != shard_count - 1) return;
  } else {
    ShardRange(width_, shard_count, shard, &first, &count);
    // A shard can receive no rows, for instance when there are more shards than rows.
    if (count < 1) return;
  }
  float* out = GetOutputAtTime(time_index);
  const int dense = GetDenseInputCount();
  // Biases must be in place for every slot in use before any connection is added, because the copy
  // would wipe out sums already made.
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] == 0) continue;
    float* column = out + static_cast<int64_t>(b) * n_outputs();
    if (west_) {
      SetBiases(column);
    } else {
      std::memcpy(column + first, config_.base_config.biases + first, sizeof(float) * count);
    }
  }
  for (const auto& [id, buffer] : inputs()) {
    const KefoMatrix& m = *WeightsOf(weights_, id);
    float* w = const_cast<float*>(m.float_values());
    const float* x = GetInputAtTime(buffer, time_index);
    for (int b = 0; b < num_batches; ++b) {
      if (batch_in_use[b] == 0) continue;
      // Repeated indices are added once per occurrence: 4, 4, 7 yields the biases plus twice
      // column 4 plus column 7.
      for (int j = 0; j < sparse_; ++j) {
        const int k = IndexOf(x[b * sparse_ + j]);
        // With west_, index j goes to its own segment: at width 3, j = 1 starts at row 3. Without
        // it, all indices add into the same rows, beginning at this shard's first.
        const int row = west_ ? j * width_ : first;
        MatrixView target{out, n_outputs(), max_batch_size(), row, b, count, 1};
        if (m.layout == 1) {
          // Column k of an E × D matrix stored one row per output.
          const MatrixView wk{w, width_, dense, first, k, count, 1};
          MatrixView::AddTransposed(target, wk, &target);
        } else {
          const MatrixView wk{w, width_, dense, first, k, count, 1};
          MatrixView::Add(target, wk, &target);
        }
      }
    }
  }
  // Runs after all connections are summed, since clamping a partial sum would change the result.
  // The view spans all num_batches slots, including those not in use, but only the rows this shard
  // wrote.
  if (activation_ == Activation::kRectifiedLinear) {
    MatrixView rows{out, n_outputs(), max_batch_size(), west_ ? 0 : first, 0,
                    west_ ? n_outputs() : count, num_batches};
    MatrixView::MaxWithScalar(rows, 0.0f, &rows);
  }
}

Uint8EmbeddingLayer::Uint8EmbeddingLayer(const EmbeddingLayerConfig& config, int max_batch_size,
                                         const std::vector<Connection*>& connections, int flags,
                                         int sequence_length, int layer_id)
    : EmbeddingLayer(config, max_batch_size, connections, flags, sequence_length, layer_id),
      column_codes_(new uint8_t[std::max(width_, 0) + 1]),
      column_(new float[std::max(width_, 0) + 1]) {
  for (int i = 0; i < config.base_config.n_input_connections; ++i) {
    // The storage order is recorded once here, so ComputeLinear does not notice a later change to
    // the layout field in the config.
    row_per_output_[config.base_config.input_connection_ids[i]] =
        config.base_config.weight_matrices[i].layout == 1;
  }
}

void Uint8EmbeddingLayer::ComputeLinear(int num_batches, const int* batch_in_use, int shard,
                                        int shard_count, int time_index) {
  // column_codes_ and column_ are single buffers shared by the whole layer, so only one shard may
  // run the code below.
  if (shard != shard_count - 1) return;
  float* out = GetOutputAtTime(time_index);
  const int dense = GetDenseInputCount();
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] != 0) SetBiases(out + static_cast<int64_t>(b) * n_outputs());
  }
  for (const auto& [id, buffer] : inputs()) {
    const auto it = weights_.find(id);
    CHECK(it != weights_.end()) << "Cannot find the weight matrix corresponding to " << id;
    const KefoMatrix& m = *it->second;
    const bool row_per_output = WeightsOf(row_per_output_, id);
    // When kOlderBuild is set, the matrix's own quantization type is ignored and type 1 is used.
    const int type = kOlderBuild ? 1 : m.quantization_type;
    const float* x = GetInputAtTime(buffer, time_index);
    for (int b = 0; b < num_batches; ++b) {
      if (batch_in_use[b] == 0) continue;
      for (int j = 0; j < sparse_; ++j) {
        const int k = IndexOf(x[b * sparse_ + j]);
        // Column k: contiguous when stored column by column, else one byte
        // of every output row.
        const uint8_t* codes = m.uint8_values() + static_cast<int64_t>(k) * width_;
        // The bytes of column k are a full row apart here, so they are gathered into one run for
        // DequantizeRow. With 9 columns and k = 4, output row 2 comes from byte 2 * 9 + 4 = 22.
        if (row_per_output) {
          for (int i = 0; i < width_; ++i) {
            column_codes_[i] = m.uint8_values()[static_cast<int64_t>(i) * dense + k];
          }
          codes = column_codes_.get();
        }
        DequantizeRow(codes, width_, column_.get(), type, m.range_min, m.range_max);
        float* target = out + static_cast<int64_t>(b) * n_outputs() + (west_ ? j * width_ : 0);
        for (int i = 0; i < width_; ++i) target[i] += column_[i];
      }
    }
  }
  if (activation_ == Activation::kRectifiedLinear) {
    MatrixView all{out, n_outputs(), max_batch_size(), 0, 0, n_outputs(), num_batches};
    MatrixView::MaxWithScalar(all, 0.0f, &all);
  }
}

}  // namespace kefo
