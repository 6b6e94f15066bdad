/*
 * Computes fully connected layers in two stages: stage 0 forms biases plus weighted inputs in the
 * step's output window, and stage 1 runs only for activations that need their own pass. In stage 0
 * the biases overwrite the output first, then each input's product is added, then the
 * AddFurtherTerms hook adds the auxiliary product, and the rectifier comes last. The float layers
 * split stage 0 by output rows, while the 8-bit layers do it in one shard because they share
 * scratch arrays. For sequences the 8-bit layers may form every step's product at once and reuse
 * them until ClearInputs. The config is held by reference and pointer, so it must outlive the
 * layer.
 */
#include "speech/kefo/engines/net/impl/dnn_layer.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace {

constexpr int kLogWeightDotInput = 12;
constexpr int kLogAuxWeightDotAuxInput = 13;

// Serves both the plain and the auxiliary config, with the same message for either; 2 is the
// lowest version that passes.
void CheckVersion(int version) {
  if (!(version > 1)) LOG(FATAL) << "Check failed: config_.version > 1";
}

// Rows [first, first + count) of an n_outputs × n_inputs weight matrix:
// column-major, or one row per output (read transposed) when layout is 1.
MatrixView WeightRows(const KefoMatrix& m, int n_outputs, int n_inputs, int first,
                      int count) {
  // The view is described the same way for both layouts, so a caller must also pass m.layout == 1
  // to the product to have it read transposed. Element (i, k) lies at k × n_outputs + i when
  // column-major and at i × n_inputs + k in layout 1.
  return MatrixView{const_cast<float*>(m.float_values()), n_outputs, n_inputs, first, 0,
                    count, n_inputs};
}

// The older build stores no quantization type: its 8-bit weights are
// asymmetric.
int QuantizationTypeOf(const KefoMatrix& m) {
  return kOlderBuild ? 1 : m.quantization_type;
}

}  // namespace

// Clamping the sizes at 0 keeps a negative count from turning into a huge size_t, and the extra
// element keeps the array from being empty. With 7 outputs and 3 slots the scratch has 22 floats.
DnnLayer::DnnLayer(const DnnLayerConfig& config, int max_batch_size,
                   const std::vector<Connection*>& connections, int flags,
                   int sequence_length, int layer_id)
    : StatelessLayer(config.n_inputs, config.n_outputs, config.input_connection_ids,
                     config.n_input_connections, connections, sequence_length, flags,
                     max_batch_size, layer_id),
      config_(config),
      activation_(ActivationOf(config.activation)),
      softmax_scratch_(new float[static_cast<size_t>(std::max(config.n_outputs, 0)) *
                                     std::max(max_batch_size, 0) + 1]) {
  CheckVersion(config_.version);
}

int DnnLayer::GetNumComputeStages() { return ActivationNeedsStage1(activation_) ? 2 : 1; }

// Stage 0 must be finished in every shard before stage 1 starts: the float layers split stage 0 by
// rows but the activation pass is split by slots, so one slot's column needs the rows of all
// shards.
void DnnLayer::Compute(int stage, int num_batches, const int* batch_in_use, int shard,
                       int shard_count, int time_index, LayerLog* log) {
  if (stage == 0) {
    ComputeLinear(num_batches, batch_in_use, shard, shard_count, time_index, log);
  } else if (stage == 1) {
    ActivationPass(activation_, num_batches, batch_in_use, shard, shard_count, time_index,
                   softmax_scratch_.get());
  } else {
    LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

// Overwrites instead of adding, which is what starts the sum afresh on each call. The later
// products span all num_batches columns, so only the slots in use end up holding a result.
void DnnLayer::SetBiases(int num_batches, const int* batch_in_use, int first, int count,
                         int time_index) {
  float* out = GetOutputAtTime(time_index);
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] == 0) continue;
    // Each slot's column is n_outputs floats long. With 7 outputs, slot 2 and first = 3, the copy
    // starts at float 17.
    std::memcpy(out + static_cast<int64_t>(b) * n_outputs() + first, config_.biases + first,
                sizeof(float) * count);
  }
}

// The view lies directly on the output buffer, so adding to it is writing the result. Shards with
// disjoint row ranges write disjoint floats and need no lock.
MatrixView DnnLayer::OutputRows(int time_index, int first, int count, int num_batches) {
  return MatrixView{GetOutputAtTime(time_index), n_outputs(), max_batch_size(), first, 0,
                    count, num_batches};
}

FloatDnnLayer::FloatDnnLayer(const DnnLayerConfig& config, int max_batch_size,
                             const std::vector<Connection*>& connections, int flags,
                             int sequence_length, int layer_id)
    : DnnLayer(config, max_batch_size, connections, flags, sequence_length, layer_id) {
  for (int i = 0; i < config.n_input_connections; ++i) {
    // Points into the config's own array and copies no weights. If an id occurs twice, the later
    // matrix replaces the earlier one.
    weights_[config.input_connection_ids[i]] = &config.weight_matrices[i];
  }
}

// Everything here is limited to this shard's rows, over the full input depth. For 10 outputs in 4
// shards, shard 1 computes rows 3 to 5 for every slot.
void FloatDnnLayer::ComputeLinear(int num_batches, const int* batch_in_use, int shard,
                                  int shard_count, int time_index, LayerLog* log) {
  int first, count;
  ShardRange(n_outputs(), shard_count, shard, &first, &count);
  // With more shards than outputs some shards get no rows, such as shard 10 of 12 for 10 outputs.
  if (count < 1) return;
  SetBiases(num_batches, batch_in_use, first, count, time_index);
  MatrixView out = OutputRows(time_index, first, count, num_batches);
  for (const auto& [id, buffer] : inputs()) {
    const KefoMatrix& m = *WeightsOf(weights_, id);
    const MatrixView w = WeightRows(m, n_outputs(), n_inputs(), first, count);
    // The input storage is max_batch_size columns wide although only num_batches of them are
    // multiplied.
    const MatrixView x{const_cast<float*>(GetInputAtTime(buffer, time_index)), n_inputs(),
                       max_batch_size(), 0, 0, n_inputs(), num_batches};
    float range[2];
    // The range is asked for only when there is a log to take it. It can cover no more than this
    // shard's rows.
    MatrixView::AddProductWithRange(w, m.layout == 1, x, &out, log != nullptr ? range : nullptr);
    if (log != nullptr) log->LogRange(kLogWeightDotInput, range, id);
  }
  // Further terms must come before the rectifier. A sum of -2 with an auxiliary term of 1.5 gives
  // -0.5 and so 0, whereas rectifying first would give 1.5.
  AddFurtherTerms(num_batches, first, count, time_index, &out, log);
  if (activation_ == Activation::kRectifiedLinear) MatrixView::MaxWithScalar(out, 0.0f, &out);
}

// The two scratch arrays hold one step: a code byte for each input value and a float for each
// output, over max_batch_size slots. Preparing the weights here spares each step from doing it.
Uint8DnnLayer::Uint8DnnLayer(const DnnLayerConfig& config, int max_batch_size,
                             const std::vector<Connection*>& connections, int flags,
                             int sequence_length, int layer_id)
    : DnnLayer(config, max_batch_size, connections, flags, sequence_length, layer_id),
      input_codes_(new uint8_t[static_cast<size_t>(std::max(max_batch_size, 0)) *
                                   std::max(config.n_inputs, 0) + 1]),
      product_(new float[static_cast<size_t>(std::max(max_batch_size, 0)) *
                             std::max(config.n_outputs, 0) + 1]) {
  // The product stage runs whole in the last shard.
  SetStageInLastShardOnly(0);
  for (int i = 0; i < config.n_input_connections; ++i) {
    const int id = config.input_connection_ids[i];
    const KefoMatrix& m = config.weight_matrices[i];
    weights_[id] = &m;
    row_per_output_[id] = m.layout == 1;
    // A matrix without values, or stored in another type, gets no entry in products_, and one such
    // matrix turns the sequence path off for the whole layer.
    if (m.MatrixValuesInitialized() && m.storage_type() == TYPE_UINT8) {
      products_[id] = std::make_unique<QuantizedWeights>(
          m.layout == 1, config.n_outputs, config.n_inputs, m.uint8_values(), m.range_min,
          m.range_max, QuantizationTypeOf(m));
    }
  }
  // The ids in products_ also occur in weights_, so equal sizes mean that every matrix was
  // prepared. The first condition keeps two empty maps from counting as a match.
  sequence_products_enabled_ =
      config.n_input_connections > 0 && products_.size() == weights_.size();
  if (sequence_products_enabled_) {
    for (const auto& [id, prepared] : products_) {
      auto& products = sequence_products_[id];
      // Each object is built for one weight matrix, hence the one-element array given to Compute
      // and the index 0 given to Product later.
      products = std::make_unique<SequenceInputProducts>(1, config.n_outputs, config.n_inputs,
                                                         max_batch_size);
      if (sequence_length > 1) products->Reserve(sequence_length);
    }
  }
}

// Defined here because deleting a QuantizedWeights needs its full type, which the header only
// forward-declares.
Uint8DnnLayer::~Uint8DnnLayer() = default;

// Room for the products is reserved before the base takes the new length, since ComputeLinear
// forms sequence_length() steps at once.
bool Uint8DnnLayer::SetSequenceLength(int length, bool reset_state) {
  for (auto& [id, products] : sequence_products_) {
    if (length > 1) products->Reserve(length);
  }
  return DnnLayer::SetSequenceLength(length, reset_state);
}

// Without this reset, the next sequence would be computed from the products of the previous one.
void Uint8DnnLayer::ClearInputs() {
  DnnLayer::ClearInputs();
  sequence_products_ready_ = false;
}

// Works in three steps: the inputs become codes, the product of the codes goes to product_ as
// floats, and that is added to out. Because product_ is a member, two calls must not run at the
// same time on one layer.
void Uint8DnnLayer::AddQuantizedProduct(const KefoMatrix& m, bool row_per_output,
                                        const QuantizedWeights* prepared, const float* x,
                                        int depth, int num_batches, const int* batch_in_use,
                                        uint8_t* codes, MatrixView* out) {
  const MatrixView input{const_cast<float*>(x), depth, num_batches, 0, 0, depth, num_batches};
  const int type = QuantizationTypeOf(m);
  // An unknown quantization type computes no product (its scratch would
  // hold stale values): the term counts as zero.
  if (type != 1 && type != 2) return;
  // Skipping leaves the sum exactly as it was, so a layer with zero input returns its biases
  // without rounding error.
  if (input.IsAllZero()) return;
  float x_min, x_max;
  // One range serves the whole batch, and x_min and x_max must go on to the product together with
  // the codes, which mean nothing without them.
  QuantizeBatch(x, num_batches * depth, num_batches, batch_in_use, codes, &x_min, &x_max, type,
                100.0f);
  if (prepared != nullptr) {
    prepared->Product(num_batches, codes, x_min, x_max, product_.get());
  } else {
    QuantizedMatrixProduct(row_per_output, false, false, n_outputs(), num_batches, depth,
                           m.uint8_values(), codes, m.range_min, m.range_max, x_min, x_max,
                           product_.get(), type);
  }
  // One n_outputs row per slot: the output's own column layout.
  const MatrixView product = MatrixView::Whole(product_.get(), n_outputs(), num_batches);
  MatrixView::Add(*out, product, out);
}

// Takes one of two routes per input: with sequences and all weights prepared it adds a product
// formed earlier, otherwise it quantizes and multiplies this step's input. The log is ignored.
void Uint8DnnLayer::ComputeLinear(int num_batches, const int* batch_in_use, int shard,
                                  int shard_count, int time_index, LayerLog* /*log*/) {
  // The whole stage runs in the last shard, the runner's own thread.
  if (shard != shard_count - 1) return;
  SetBiases(num_batches, batch_in_use, 0, n_outputs(), time_index);
  MatrixView out = OutputRows(time_index, 0, n_outputs(), num_batches);
  const bool whole_sequence = sequence_products_enabled_ && sequence_length() > 1;
  // The first step computed forms the products of all steps, using its own num_batches and
  // batch_in_use. Every step's input must therefore be in the buffers by then, and later changes
  // go unnoticed until ClearInputs.
  if (whole_sequence && !sequence_products_ready_) {
    // The steps' products, each as its step would form it.
    for (const auto& [id, buffer] : inputs()) {
      const int type = QuantizationTypeOf(*WeightsOf(weights_, id));
      if (type != 1 && type != 2) continue;
      const QuantizedWeights* weights[1] = {WeightsOf(products_, id).get()};
      // Steps lie n_inputs × max_batch_size floats apart, whatever num_batches is; with 19 inputs
      // and 2 slots, step 3 starts at float 114.
      WeightsOf(sequence_products_, id)
          ->Compute(sequence_length(), buffer, int64_t{n_inputs()} * max_batch_size(),
                    num_batches, batch_in_use, type, weights);
    }
    sequence_products_ready_ = true;
  }
  for (const auto& [id, buffer] : inputs()) {
    const KefoMatrix& m = *WeightsOf(weights_, id);
    if (whole_sequence) {
      const int type = QuantizationTypeOf(m);
      const SequenceInputProducts& products = *WeightsOf(sequence_products_, id);
      // Must leave out the same types as the loop that formed the products, since nothing was
      // computed for them.
      if ((type != 1 && type != 2) || products.Skipped(time_index)) continue;
      const MatrixView product = MatrixView::Whole(
          const_cast<float*>(products.Product(0, time_index)), n_outputs(), num_batches);
      MatrixView::Add(out, product, &out);
      continue;
    }
    const auto prepared = products_.find(id);
    AddQuantizedProduct(m, WeightsOf(row_per_output_, id),
                        prepared == products_.end() ? nullptr : prepared->second.get(),
                        GetInputAtTime(buffer, time_index),
                        n_inputs(), num_batches, batch_in_use, input_codes_.get(), &out);
  }
  // The auxiliary input is not among the sequence products, so its product is formed anew at each
  // step.
  AddFurtherTerms(num_batches, batch_in_use, time_index, &out);
  if (activation_ == Activation::kRectifiedLinear) MatrixView::MaxWithScalar(out, 0.0f, &out);
}

AuxiliaryInput::AuxiliaryInput(const DnnWithAuxInputLayerConfig& config, int max_batch_size,
                               int sequence_length)
    : n_auxiliary_(std::max(config.n_auxiliary, 0)),
      max_batch_size_(std::max(max_batch_size, 0)),
      steps_(0) {
  Resize(sequence_length);
}

// Never shrinks. Growing replaces the buffer, which drops its contents and invalidates pointers
// handed out before, so callers must fetch the buffer again. For 5 steps, 1 slot and 2 values it
// holds 11 floats.
void AuxiliaryInput::Resize(int length) {
  if (buffer_ != nullptr && length <= steps_) return;
  steps_ = std::max(length, steps_);
  const size_t n = static_cast<size_t>(std::max(steps_, 0)) * max_batch_size_ * n_auxiliary_;
  buffer_.reset(new float[n + 1]());
}

namespace {

// Checks the outer config only; the version of base_dnn was already checked when the base layer
// was built.
void CheckAuxConfig(const DnnWithAuxInputLayerConfig& config) {
  CheckVersion(config.version);
  if (!(config.weight_type == config.base_dnn.weight_type)) {
    LOG(FATAL) << "Check failed: config.weight_type == config.base_dnn.weight_type";
  }
}

}  // namespace

FloatDnnWithAuxInputLayer::FloatDnnWithAuxInputLayer(
    const DnnWithAuxInputLayerConfig& config, int max_batch_size,
    const std::vector<Connection*>& connections, int flags, int sequence_length, int layer_id)
    : FloatDnnLayer(config.base_dnn, max_batch_size, connections, flags, sequence_length,
                    layer_id),
      aux_config_(config),
      aux_(config, max_batch_size, sequence_length) {
  CheckAuxConfig(config);
}

bool FloatDnnWithAuxInputLayer::SetSequenceLength(int length, bool reset_state) {
  aux_.Resize(length);
  return FloatDnnLayer::SetSequenceLength(length, reset_state);
}

// The size returned is the number of values for one slot at one step, not the length of the
// buffer.
float* FloatDnnWithAuxInputLayer::GetAuxDataBuffer(int* size) {
  *size = aux_config_.n_auxiliary;
  return aux_.buffer();
}

// Slots are packed by num_batches here, unlike the layer inputs: with 2 slots and 3 values, step 2
// starts at float 12. The logged id is -1 because no connection supplies this input.
void FloatDnnWithAuxInputLayer::AddFurtherTerms(int num_batches, int first, int count,
                                                int time_index, MatrixView* out,
                                                LayerLog* log) {
  const int n_aux = aux_config_.n_auxiliary;
  const KefoMatrix& m = *aux_config_.auxiliary_weight_matrix;
  const MatrixView a = WeightRows(m, n_outputs(), n_aux, first, count);
  const MatrixView x{const_cast<float*>(aux_.AtTime(time_index, num_batches)), n_aux,
                     num_batches, 0, 0, n_aux, num_batches};
  float range[2];
  MatrixView::AddProductWithRange(a, m.layout == 1, x, out, log != nullptr ? range : nullptr);
  if (log != nullptr) log->LogRange(kLogAuxWeightDotAuxInput, range, -1);
}

// The auxiliary codes need their own array because n_auxiliary may be larger than n_inputs.
Uint8DnnWithAuxInputLayer::Uint8DnnWithAuxInputLayer(
    const DnnWithAuxInputLayerConfig& config, int max_batch_size,
    const std::vector<Connection*>& connections, int flags, int sequence_length, int layer_id)
    : Uint8DnnLayer(config.base_dnn, max_batch_size, connections, flags, sequence_length,
                    layer_id),
      aux_config_(config),
      aux_(config, max_batch_size, sequence_length),
      aux_codes_(new uint8_t[static_cast<size_t>(std::max(max_batch_size, 0)) *
                                 std::max(config.n_auxiliary, 0) + 1]) {
  CheckAuxConfig(config);
}

bool Uint8DnnWithAuxInputLayer::SetSequenceLength(int length, bool reset_state) {
  aux_.Resize(length);
  return Uint8DnnLayer::SetSequenceLength(length, reset_state);
}

float* Uint8DnnWithAuxInputLayer::GetAuxDataBuffer(int* size) {
  *size = aux_config_.n_auxiliary;
  return aux_.buffer();
}

// The null argument means that the auxiliary weights have no prepared form and are multiplied from
// their stored codes.
void Uint8DnnWithAuxInputLayer::AddFurtherTerms(int num_batches, const int* batch_in_use,
                                                int time_index, MatrixView* out) {
  const KefoMatrix& m = *aux_config_.auxiliary_weight_matrix;
  AddQuantizedProduct(m, m.layout == 1, nullptr, aux_.AtTime(time_index, num_batches),
                      aux_config_.n_auxiliary, num_batches, batch_in_use, aux_codes_.get(),
                      out);
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
