/*
 * Runs a recurrent-style layer whose only state is a window of past features per filter, kept in a
 * buffer the caller supplies through SetStateBuffer. Compute is called stage by stage, and all
 * shards of a stage must finish before the next begins, because the stages hand data on through
 * activations_. Stage 0 leaves features there, stage 1 moves them into the memory and writes the
 * biases to the output, stage 2 overwrites activations_ with the filter results, and stage 3 adds
 * those to the output. The float subclass splits stages 0 and 2 among shards, while the 8-bit one
 * runs them in the last shard.
 */
#include "speech/kefo/engines/net/impl/svdf_layer.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {
namespace {

// Ids under which the float layer reports value ranges to the log; the 8-bit layer reports none.
constexpr int kLogFeatureWeightDotInput = 14;
constexpr int kLogTimeWeightDotMemory = 15;

// Element count for an a × b buffer, also used for byte buffers. Negative sizes count as zero and
// one is added, so (6, 2) gives 13 and (-1, 5) gives 1.
size_t Floats(int64_t a, int64_t b) {
  return static_cast<size_t>(std::max<int64_t>(a, 0) * std::max<int64_t>(b, 0)) + 1;
}

}  // namespace

// The buffer sizes use filters_ and units_, which the class declares before the buffers, so they
// are set first. The layer keeps a reference to the config and pointers to its matrices, so the
// config must outlive it.
SvdfLayer::SvdfLayer(const SvdfLayerConfig& config, int max_batch_size,
                     const std::vector<Connection*>& connections, int flags,
                     int sequence_length, int layer_id)
    : LayerBase(config.n_inputs, config.n_outputs, config.input_connection_ids,
                config.n_input_connections, connections, sequence_length, flags,
                max_batch_size, layer_id),
      config_(config),
      units_(config.n_outputs),
      rank_(config.rank),
      memory_(config.memory_size),
      filters_(config.n_outputs * config.rank),
      activations_(new float[Floats(filters_, max_batch_size)]()),
      softmax_scratch_(new float[Floats(units_, max_batch_size)]) {
  if (!(config_.version > 1)) LOG(FATAL) << "Check failed: config_.version > 1";
  for (int i = 0; i < config.n_input_connections; ++i) {
    weights_[config.input_connection_ids[i]] = &config.feature_weight_matrices[i];
  }
}

// Bytes for all slots, rounded up to a multiple of 16. Three filters with a memory of 1 and one
// slot need 12 bytes and report 16; 4 filters with a memory of 3 and 2 slots need 96 and stay at
// 96.
int SvdfLayer::GetStateSize() {
  const int64_t bytes = int64_t{filters_} * memory_ * max_batch_size() * 4;
  return static_cast<int>((bytes + 15) / 16 * 16);
}

// The layer doesn't own the buffer, which must hold GetStateSize() bytes. Its contents are cleared
// here, so a state to be restored has to be copied in afterwards.
void SvdfLayer::SetStateBuffer(void* state) {
  state_ = static_cast<float*>(state);
  ResetState();
}

// Clears the memories of all slots, rounding bytes included, and the outputs of all steps. Before
// a state buffer is set, only the outputs are cleared.
void SvdfLayer::ResetState() {
  if (state_ != nullptr) std::memset(state_, 0, GetStateSize());
  std::memset(GetOutput(), 0,
              sizeof(float) * units_ * max_batch_size() * std::max(sequence_length(), 0));
}

// Clears one slot and leaves the others' history intact. The locals repeat the arguments under the
// names that the CHECK messages print.
void SvdfLayer::ResetState(int batch_index) {
  const int index = batch_index;
  const int max_batch_size_ = max_batch_size();
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  if (state_ != nullptr) {
    // A slot's filters lie side by side, so a single block of filters_ × memory_ floats covers its
    // whole history.
    std::memset(Memory(index, 0), 0, sizeof(float) * filters_ * memory_);
  }
  for (int t = 0; t < sequence_length(); ++t) {
    std::memset(GetOutputAtTime(t) + static_cast<int64_t>(index) * units_, 0,
                sizeof(float) * units_);
  }
}

int SvdfLayer::GetNumComputeStages() {
  const int a = config_.activation;
  if (a == LINEAR) return 4;
  if (a >= 1 && a <= 5) return 5;
  LOG(FATAL) << "Unexpected activation function: " << a;
  return 0;
}

// FilterTime gets no time_index because it reads only the memory and writes only activations_,
// neither of which is kept per step.
void SvdfLayer::Compute(int stage, int num_batches, const int* batch_in_use, int shard,
                        int shard_count, int time_index, LayerLog* log) {
  switch (stage) {
    case 0:
      ComputeFeatures(num_batches, batch_in_use, shard, shard_count, time_index, log);
      break;
    case 1:
      UpdateMemory(num_batches, batch_in_use, shard, shard_count, time_index);
      break;
    case 2:
      FilterTime(num_batches, batch_in_use, shard, shard_count, log);
      break;
    case 3:
      ReduceRank(num_batches, batch_in_use, shard, shard_count, time_index);
      break;
    case 4:
      Activate(num_batches, batch_in_use, shard, shard_count, time_index);
      break;
    default:
      LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

// Must run exactly once per step, since each run pushes a new feature and drops the oldest. Idle
// slots are skipped, so their history doesn't advance.
void SvdfLayer::UpdateMemory(int num_batches, const int* batch_in_use, int shard,
                             int shard_count, int time_index) {
  if (shard != shard_count - 1) return;
  CHECK(state_ != nullptr);
  float* out = GetOutputAtTime(time_index);
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] == 0) continue;
    // The slot's filters are adjacent: one move shifts every memory, and
    // each newest position then takes its feature.
    float* block = Memory(b, 0);
    const int64_t n = int64_t{filters_} * memory_;
    // With two filters and M = 3, a0 a1 a2 b0 b1 b2 becomes a1 a2 b0 b1 b2 b2. The b0 that slid
    // into the first filter's last place is then overwritten by its new feature. The guard keeps n
    // - 1 from going negative for an empty memory.
    if (n > 1) std::memmove(block, block + 1, sizeof(float) * (n - 1));
    for (int f = 0; f < filters_; ++f) {
      Memory(b, f)[memory_ - 1] = activations_[static_cast<int64_t>(b) * filters_ + f];
    }
    // Starts the sum that ReduceRank adds to. Writing it here, in a stage that one shard runs,
    // means the bias is in place before any shard of stage 3 begins.
    std::memcpy(out + static_cast<int64_t>(b) * units_, config_.biases, sizeof(float) * units_);
  }
}

// Shards split the units, so each writes its own outputs in the slots in use. A second run would
// add the filter results twice.
void SvdfLayer::ReduceRank(int num_batches, const int* batch_in_use, int shard,
                           int shard_count, int time_index) {
  int first, count;
  ShardRange(units_, shard_count, shard, &first, &count);
  // A shard can get no units, for example when there are more shards than units.
  if (count < 1) return;
  float* out = GetOutputAtTime(time_index);
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] == 0) continue;
    const float* act = activations_.get() + static_cast<int64_t>(b) * filters_;
    for (int u = first; u < first + count; ++u) {
      float s = out[static_cast<int64_t>(b) * units_ + u];
      // With 2 units and rank 3, unit 1 sums filters 1, 3 and 5.
      for (int r = 0; r < rank_; ++r) s += act[r * units_ + u];
      out[static_cast<int64_t>(b) * units_ + u] = s;
    }
  }
}

void SvdfLayer::Activate(int num_batches, const int* batch_in_use, int shard, int shard_count,
                         int time_index) {
  const Activation activation = ActivationOf(config_.activation);
  // Rectified linear is clamped slot by slot below; the other activations go through the shared
  // pass, which gets the softmax scratch.
  if (activation != Activation::kRectifiedLinear) {
    ActivationPass(activation, num_batches, batch_in_use, shard, shard_count, time_index,
                   softmax_scratch_.get());
    return;
  }
  int first, count;
  ShardRange(num_batches, shard_count, shard, &first, &count);
  for (int b = first; b < first + count; ++b) {
    if (batch_in_use[b] == 0) continue;
    MatrixView v = MatrixView::Whole(GetOutputAtTime(time_index) + int64_t{b} * units_,
                                     units_, 1);
    MatrixView::MaxWithScalar(v, 0.0f, &v);
  }
}

// Shards split the filters, each filling its own rows for the whole batch. Idle slots are computed
// too, but UpdateMemory doesn't take their features.
void FloatSvdfLayer::ComputeFeatures(int num_batches, const int* /*batch_in_use*/, int shard,
                                     int shard_count, int time_index, LayerLog* log) {
  int first, count;
  ShardRange(filters_, shard_count, shard, &first, &count);
  if (count < 1) return;
  MatrixView act{activations_.get(), filters_, max_batch_size(), first, 0, count, num_batches};
  // Needed before the loop: the connections add up, and activations_ still holds the previous
  // step's filter results.
  MatrixView::SetZero(&act);
  for (const auto& [id, buffer] : inputs()) {
    const KefoMatrix& m = *WeightsOf(weights_, id);
    const MatrixView w{const_cast<float*>(m.float_values()), filters_, n_inputs(), first, 0,
                       count, n_inputs()};
    const MatrixView x{const_cast<float*>(GetInputAtTime(buffer, time_index)), n_inputs(),
                       max_batch_size(), 0, 0, n_inputs(), num_batches};
    float range[2];
    // The value range is asked for only when there is a log to receive it.
    MatrixView::AddProductWithRange(w, m.layout == 1, x, &act, log != nullptr ? range : nullptr);
    if (log != nullptr) log->LogRange(kLogFeatureWeightDotInput, range, id);
  }
}

void FloatSvdfLayer::FilterTime(int num_batches, const int* batch_in_use, int shard,
                                int shard_count, LayerLog* log) {
  CHECK(state_ != nullptr);
  int first, count;
  // Shards split slot and filter pairs. With 4 filters, pair 6 is slot 1, filter 2.
  ShardRange(num_batches * filters_, shard_count, shard, &first, &count);
  const KefoMatrix& t = *config_.time_weight_matrix;
  for (int pair = first; pair < first + count; ++pair) {
    const int b = pair / filters_, f = pair % filters_;
    if (batch_in_use[b] == 0) continue;
    const MatrixView w{const_cast<float*>(t.float_values()), filters_, memory_, f, 0, 1, memory_};
    const MatrixView mem = MatrixView::Whole(Memory(b, f), memory_, 1);
    MatrixView out{activations_.get(), filters_, max_batch_size(), f, b, 1, 1};
    // Replaces the feature with the filter's result. That loses nothing, because UpdateMemory has
    // already copied the feature into the memory.
    MatrixView::ProductWithRange(w, t.layout == 1, mem, &out, nullptr);
  }
  if (log != nullptr) {
    const MatrixView all{activations_.get(), filters_, max_batch_size(), 0, 0, filters_,
                         num_batches};
    const float range[2] = {all.Min(), all.Max()};
    // The time weights belong to no input connection, so -1 is passed where the features pass a
    // connection id.
    log->LogRange(kLogTimeWeightDotMemory, range, -1);
  }
}

Uint8SvdfLayer::Uint8SvdfLayer(const SvdfLayerConfig& config, int max_batch_size,
                               const std::vector<Connection*>& connections, int flags,
                               int sequence_length, int layer_id)
    : SvdfLayer(config, max_batch_size, connections, flags, sequence_length, layer_id),
      time_weights_(new float[Floats(filters_, memory_)]()),
      input_codes_(new uint8_t[Floats(max_batch_size, config.n_inputs)]),
      product_(new float[Floats(max_batch_size, filters_)]),
      gathered_(new float[Floats(memory_, 1)]) {
  // Zeroed first: time weights of a quantization type DequantizeRow does not
  // decode contribute nothing, as feature weights of such a type do.
  const KefoMatrix& t = *config.time_weight_matrix;
  // Decoding keeps the stored order, so FilterTime still has to look at the matrix layout.
  DequantizeRow(t.uint8_values(), filters_ * memory_, time_weights_.get(), t.quantization_type,
                t.range_min, t.range_max);
}

void Uint8SvdfLayer::ComputeFeatures(int num_batches, const int* batch_in_use, int shard,
                                     int shard_count, int time_index, LayerLog* /*log*/) {
  // One shard does everything, because input_codes_ and product_ exist once per layer.
  if (shard != shard_count - 1) return;
  MatrixView act{activations_.get(), filters_, max_batch_size(), 0, 0, filters_, num_batches};
  MatrixView::SetZero(&act);
  for (const auto& [id, buffer] : inputs()) {
    const KefoMatrix& m = *WeightsOf(weights_, id);
    const float* x = GetInputAtTime(buffer, time_index);
    const MatrixView input{const_cast<float*>(x), n_inputs(), num_batches, 0, 0, n_inputs(),
                           num_batches};
    const int type = m.quantization_type;
    // A skipped connection adds nothing. If all are skipped the features are zero, and
    // UpdateMemory still pushes those zeros, so time advances.
    if (input.IsAllZero() || (type != 1 && type != 2)) continue;
    float x_min, x_max;
    QuantizeBatch(x, num_batches * n_inputs(), num_batches, batch_in_use, input_codes_.get(),
                  &x_min, &x_max, type, 100.0f);
    QuantizedMatrixProduct(m.layout == 1, false, false, filters_, num_batches, n_inputs(),
                           m.uint8_values(), input_codes_.get(), m.range_min, m.range_max, x_min,
                           x_max, product_.get(), type);
    // The product is packed with filters_ values per slot, the same stride as activations_, so the
    // two add element by element.
    const MatrixView product = MatrixView::Whole(product_.get(), filters_, num_batches);
    MatrixView::Add(act, product, &act);
  }
}

void Uint8SvdfLayer::FilterTime(int num_batches, const int* batch_in_use, int shard,
                                int shard_count, LayerLog* /*log*/) {
  if (shard != shard_count - 1) return;
  CHECK(state_ != nullptr);
  const bool rows = config_.time_weight_matrix->layout != 0;
  for (int b = 0; b < num_batches; ++b) {
    float* act = activations_.get() + static_cast<int64_t>(b) * filters_;
    // Idle slots get zeros here, whereas the float layer leaves their values as they are;
    // ReduceRank reads neither.
    if (batch_in_use[b] == 0) {
      std::fill(act, act + filters_, 0.0f);
      continue;
    }
    for (int f = 0; f < filters_; ++f) {
      const float* w = time_weights_.get() + static_cast<int64_t>(f) * memory_;
      if (!rows) {
        // Here the weights of one time position lie together. With 4 filters, filter 1 is gathered
        // from positions 1, 5, 9 and so on.
        for (int m = 0; m < memory_; ++m) gathered_[m] = time_weights_[int64_t{m} * filters_ + f];
        w = gathered_.get();
      }
      const float* mem = Memory(b, f);
      float sum = 0;
      int m = 0;
      // Each full group of eight is summed on its own before joining the total, and the rest are
      // added singly: a memory of 19 gives two groups and three single terms. Float addition
      // depends on order, so regrouping could change the last bits of the result.
      for (; m + 8 <= memory_; m += 8) {
        float group = 0;
        for (int i = m; i < m + 8; ++i) group += w[i] * mem[i];
        sum += group;
      }
      for (; m < memory_; ++m) sum += w[m] * mem[m];
      act[f] = sum;
    }
  }
}

}  // namespace kefo
