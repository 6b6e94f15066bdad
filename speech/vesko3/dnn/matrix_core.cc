/*
 * Turns a model's weight area into per-layer matrix and bias views and runs a layer as a product
 * followed by its non-linearity. Init comes first: it records the topology, lets CheckWeightArea
 * measure the area, then attaches the views in layer order, so both walks must use the same
 * element sizes and padding. The compute methods, except ComputeFirstLayerIntColumn, look up a
 * layer's views by id, fill local sums through the concrete core's Multiply functions and pass
 * them to the function for the configured non-linearity. The factory code at the end finds a
 * concrete core by name and hands it to the caller.
 */
#include "speech/vesko3/dnn/matrix_core.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/common/status.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

using Int128 = __int128;

// Rounds up to a multiple of granule by integer division: 20 bytes with granule 16 give 35 / 16 =
// 2, so 32. Zero stays zero. The granule must be at least 1 and bytes must not be negative.
Int128 RoundUp(Int128 bytes, int64_t granule) {
  return (bytes + granule - 1) / granule * granule;
}

// std::to_string has no 128-bit overload, so a value that fits is narrowed first. A larger one is
// reported as ">9223372036854775807", which is enough for an error message.
std::string ToString(Int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return ">" + std::to_string(INT64_MAX);
}

// Makes matrix and bias views of one layer's blocks at weights + offset;
// returns the offset of the next layer's blocks.
template <typename T, typename B>
int64_t AttachLayer(const char* weights, int64_t offset, int64_t aligned_size,
                    const NeuralNetLayer& layer, util_math::FastMatrix<T>* matrix,
                    util_math::FastVector<B>* bias) {
  // Widened to 64 bits so that the size products below are not computed in 32-bit int.
  const int64_t in = layer.input_dimension();
  const int64_t out = layer.output_dimension();
  // The views are read only; the cast serves the containers' one pointer type.
  matrix->Attach(out, in,
                 reinterpret_cast<T*>(const_cast<char*>(weights + offset)));
  // Skips the padded weight rows to reach the bias block. With 5 float inputs, 4 units and
  // aligned_size 16, a row is 20 bytes padded to 32, so the biases start 128 bytes on and the next
  // layer 16 bytes after that, at 144. The narrowing casts lose nothing, because CheckWeightArea
  // has already shown that these sums stay within a 64-bit length.
  offset += out * static_cast<int64_t>(RoundUp(in * sizeof(T), aligned_size));
  bias->Attach(out, reinterpret_cast<B*>(const_cast<char*>(weights + offset)));
  offset += static_cast<int64_t>(RoundUp(out * sizeof(B), aligned_size));
  return offset;
}

// The bytes of the weight area one layer's blocks take (by aligned_size) and
// the furthest byte its views reach from the blocks' start (by the views'
// 16-byte stride), for element sizes weight_size and bias_size.
struct LayerExtent {
  Int128 blocks;
  Int128 reach;
};

// Works in 128 bits because two 31-bit dimensions and a 4-byte element can already give a product
// near 2^64. The two results can differ: 5 float inputs and 4 units with aligned_size 4 take 4 *
// 20 + 16 = 96 bytes of blocks, while rows 32 bytes apart reach 3 * 32 + 20 = 116.
LayerExtent Extent(int64_t in, int64_t out, int64_t weight_size,
                   int64_t bias_size, int64_t aligned_size) {
  const Int128 row = RoundUp(static_cast<Int128>(in) * weight_size, aligned_size);
  const Int128 weight_block = static_cast<Int128>(out) * row;
  const Int128 bias_block =
      RoundUp(static_cast<Int128>(out) * bias_size, aligned_size);
  Int128 weight_reach = 0;
  // Without units, out - 1 would be -1 and make the reach negative.
  if (in > 0 && out > 0) {
    // The last row counts without padding, since no further row starts behind it.
    weight_reach = (out - 1) * RoundUp(static_cast<Int128>(in) * weight_size, 16) +
                   static_cast<Int128>(in) * weight_size;
  }
  const Int128 blocks = weight_block + bias_block;
  // Taking blocks into the maximum means the padding after the last bias must be present in the
  // area too: 3 biases are 12 bytes but need 16 when aligned_size is 16.
  const Int128 reach =
      std::max(std::max(weight_reach, weight_block + static_cast<Int128>(out) * bias_size),
               blocks);
  return {blocks, reach};
}

}  // namespace

// Rehearses the layout of Init with sizes alone, making no view and reading no weight. A bad
// configuration or a short area thus comes back as a status before Init reaches its fatal checks.
// It reads topology_, so that must be set before the call.
template <typename W>
speech::Status MatrixCore<W>::CheckWeightArea(const NeuralNetConfig& config,
                                              const char* weights,
                                              int64_t length) const {
  // Tested first because RoundUp divides by aligned_size.
  if (config.aligned_size() < 1) {
    return speech::Status(
        INITIALIZATION_ERROR,
        absl::StrCat("Weight area alignment must be positive: aligned_size ",
                     config.aligned_size()));
  }
  // Rows and biases are read in place as 32-bit floats and integers.
  if (config.aligned_size() % 4 != 0 || reinterpret_cast<uintptr_t>(weights) % 4 != 0) {
    return speech::Status(
        INITIALIZATION_ERROR,
        absl::StrCat("Weight area must be 4-byte aligned, with aligned_size a multiple of 4: "
                     "aligned_size ", config.aligned_size()));
  }
  // int_scale() and char_scale() index these lists by layer id, so integer cores need an entry for
  // each layer, the input layer included. The float core accepts lists of any length.
  if (W::kStorageType != NeuralNetConfig::FLOAT) {
    if (config.char_scale_size() != config.layer_size()) {
      return speech::Status(
          INITIALIZATION_ERROR,
          absl::StrCat("Check failed: config.char_scale_size() == "
                       "config.layer_size() (",
                       config.char_scale_size(), " vs. ", config.layer_size(),
                       ")"));
    }
    if (config.int_scale_size() != config.layer_size()) {
      return speech::Status(
          INITIALIZATION_ERROR,
          absl::StrCat("Check failed: config.int_scale_size() == "
                       "config.layer_size() (",
                       config.int_scale_size(), " vs. ", config.layer_size(),
                       ")"));
    }
  }
  Int128 offset = 0;
  Int128 needed = 0;
  // Starts at 1 because layer 0 is the input layer, which has no blocks in the area.
  for (int k = 1; k < config.layer_size(); ++k) {
    const NeuralNetLayer& layer = config.layer(k);
    // Must precede Extent: a negative dimension would shrink offset and hide the space that other
    // layers need.
    if (layer.input_dimension() < 0 || layer.output_dimension() < 0) {
      return speech::Status(
          INITIALIZATION_ERROR,
          absl::StrCat("Negative dimension in layer: ", layer.layer_name()));
    }
    // Picks the element sizes by the same test that Init uses to pick the views. In the unsigned
    // integer core, for example, a row of 5 inputs is 20 bytes of floats in a first layer but 5
    // bytes of int8_t in a hidden one.
    const bool first = topology_->IsConnectedToSource(k);
    const LayerExtent extent = Extent(
        layer.input_dimension(), layer.output_dimension(),
        first ? sizeof(typename W::FirstLayerWeightType)
              : sizeof(typename W::WeightType),
        first ? sizeof(typename W::FirstLayerBiasType)
              : sizeof(typename W::BiasType),
        config.aligned_size());
    // The maximum runs over all layers because an earlier layer can reach past the blocks of a
    // later one. If a layer has 96 bytes of blocks and a reach of 116, and the next takes 8 bytes,
    // the blocks end at 104 but 116 bytes are needed.
    needed = std::max(needed, offset + extent.reach);
    offset += extent.blocks;
  }
  // A null area is accepted when nothing is needed, as for a net with just an input layer.
  if (needed > length || (needed > 0 && weights == nullptr)) {
    return speech::Status(
        INITIALIZATION_ERROR,
        absl::StrCat("Weight area of ", length, " bytes is shorter than the ",
                     ToString(needed), " bytes its layers take"));
  }
  return speech::Status::OK();
}

template <typename W>
speech::Status MatrixCore<W>::Init(const NeuralNetTopology* topology,
                                   const char* weights, int64_t length) {
  // Set before the check, which asks topology_ which layers are first layers. After a failed check
  // the new topology therefore stays recorded, while the view lists are left as they were.
  topology_ = topology;
  const NeuralNetConfig& config = *topology->config();
  RETURN_IF_ERROR(CheckWeightArea(config, weights, length));
  // Cannot fire here, since CheckWeightArea has returned an error for the same mismatch.
  if (W::kStorageType != NeuralNetConfig::FLOAT) {
    CHECK_EQ(config.char_scale_size(), config.layer_size());
    CHECK_EQ(config.int_scale_size(), config.layer_size());
  }
  const size_t num_layers = config.layer_size();
  first_layer_weights_.assign(num_layers, FirstLayerWeights());
  weights_.assign(num_layers, Weights());
  first_layer_biases_.clear();
  biases_.clear();
  int64_t offset = 0;
  for (size_t k = 0; k < num_layers; ++k) {
    // The input layer takes no bytes from the area but still gets empty entries, so that list
    // positions remain equal to layer ids.
    if (k == topology->source_id()) {
      first_layer_biases_.emplace_back();
      biases_.emplace_back();
      continue;
    }
    // The bias lists grow by one entry per layer, unlike the weight lists, which are sized up
    // front. Both must hold exactly k entries here for the ones appended next to be at index k,
    // where AttachLayer fills them.
    CHECK_EQ(first_layer_biases_.size(), k);
    CHECK_EQ(biases_.size(), k);
    first_layer_biases_.emplace_back();
    biases_.emplace_back();
    // Just one of the two kinds gets views for layer k; the other keeps its empty entries. Both
    // branches advance the same offset, because first and hidden layers lie in the area in one
    // sequence by id.
    if (topology->IsConnectedToSource(k)) {
      offset = AttachLayer(weights, offset, config.aligned_size(),
                           config.layer(k), &first_layer_weights_[k],
                           &first_layer_biases_[k]);
    } else {
      offset = AttachLayer(weights, offset, config.aligned_size(),
                           config.layer(k), &weights_[k], &biases_[k]);
    }
  }
  CHECK_EQ(first_layer_weights_.size(), config.layer_size());
  CHECK_EQ(first_layer_biases_.size(), config.layer_size());
  CHECK_EQ(weights_.size(), config.layer_size());
  CHECK_EQ(biases_.size(), config.layer_size());
  return speech::Status::OK();
}

// Needs a layer that IsConnectedToSource accepts, since other layers have empty first-layer views.
// The sums have one block per input frame and one column per unit, so 2 frames through 4 units
// give 2 by 4. They are local, which keeps concurrent calls apart as long as each passes its own
// activations.
template <typename W>
void MatrixCore<W>::ComputeFirstLayer(const Input& input, int layer,
                                      Activations* activations) const {
  FirstLayerSums sums;
  sums.Resize(input.NumBlocks(), first_layer_weights_[layer].NumBlocks());
  MultiplyFirstLayer(input, first_layer_weights_[layer],
                     first_layer_biases_[layer], &sums);
  switch (non_linearity(layer)) {
    case NeuralNetLayer::LINEAR:
      return ComputeFirstLayerLinear(sums, layer, activations);
    case NeuralNetLayer::SIGMOID:
      return ComputeFirstLayerSigmoid(sums, layer, activations);
    case NeuralNetLayer::TANH:
      return ComputeFirstLayerTanH(sums, layer, activations);
    case NeuralNetLayer::RELU:
      return ComputeFirstLayerRectifiedLinear(sums, layer, activations);
    case NeuralNetLayer::SOFTPLUS:
      return ComputeFirstLayerSoftPlus(sums, layer, activations);
    // A configured value outside the five cases ends the process, so it has to be ruled out before
    // a net is evaluated.
    default:
      LOG(FATAL) << "Unsupported non-linearity.";
  }
}

// The hidden-layer twin of ComputeFirstLayer: it reads activations instead of raw input and uses
// weights_ and biases_, which are empty for first layers. The layer id goes along to the
// non-linearity so that a core can look up that layer's scales.
template <typename W>
void MatrixCore<W>::ComputeHiddenLayer(const Activations& input, int layer,
                                       Activations* activations) const {
  Sums sums;
  sums.Resize(input.NumBlocks(), weights_[layer].NumBlocks());
  MultiplyHiddenLayer(input, weights_[layer], biases_[layer], &sums);
  switch (non_linearity(layer)) {
    case NeuralNetLayer::LINEAR:
      return ComputeLinear(sums, layer, activations);
    case NeuralNetLayer::SIGMOID:
      return ComputeSigmoid(sums, layer, activations);
    case NeuralNetLayer::TANH:
      return ComputeTanH(sums, layer, activations);
    case NeuralNetLayer::RELU:
      return ComputeRectifiedLinear(sums, layer, activations);
    case NeuralNetLayer::SOFTPLUS:
      return ComputeSoftPlus(sums, layer, activations);
    default:
      LOG(FATAL) << "Unsupported non-linearity.";
  }
}

// Computes one output unit without the cost of the whole layer, multiplying just that unit's
// weight row with every frame. The layer must be a hidden one and unit must be in [0,
// output_dimension), as it selects both the row and the bias.
template <typename W>
void MatrixCore<W>::ComputeHiddenColumn(const Activations& input, int layer,
                                        int unit,
                                        std::vector<float>* out) const {
  Row row;
  weights_[layer].GetBlock(unit, &row);
  Column sums;
  sums.Resize(input.NumBlocks());
  MultiplyHiddenColumn(input, row, biases_[layer].data() + unit, &sums);
  // Gives out one element per frame before the non-linearity receives it.
  out->resize(sums.Size());
  switch (non_linearity(layer)) {
    case NeuralNetLayer::LINEAR:
      return ComputeColumnLinear(sums, layer, out);
    case NeuralNetLayer::SIGMOID:
      return ComputeColumnSigmoid(sums, layer, out);
    case NeuralNetLayer::TANH:
      return ComputeColumnTanH(sums, layer, out);
    case NeuralNetLayer::RELU:
      return ComputeColumnRectifiedLinear(sums, layer, out);
    case NeuralNetLayer::SOFTPLUS:
      return ComputeColumnSoftPlus(sums, layer, out);
    default:
      LOG(FATAL) << "Unsupported non-linearity.";
  }
}

// Forms the same sums as ComputeHiddenColumn but finishes in a ComputeIntH function, giving
// int32_t results. The versions of those in this class are fatal, so a core supports this call
// just for the non-linearities it overrides.
template <typename W>
void MatrixCore<W>::ComputeHiddenIntColumn(const Activations& input, int layer,
                                           int unit,
                                           std::vector<int32_t>* out) const {
  Row row;
  weights_[layer].GetBlock(unit, &row);
  Column sums;
  sums.Resize(input.NumBlocks());
  MultiplyHiddenColumn(input, row, biases_[layer].data() + unit, &sums);
  out->resize(sums.Size());
  switch (non_linearity(layer)) {
    case NeuralNetLayer::LINEAR:
      return ComputeIntHLinear(sums, layer, out);
    case NeuralNetLayer::SIGMOID:
      return ComputeIntHSigmoid(sums, layer, out);
    case NeuralNetLayer::TANH:
      return ComputeIntHTanH(sums, layer, out);
    case NeuralNetLayer::RELU:
      return ComputeIntHRectifiedLinear(sums, layer, out);
    case NeuralNetLayer::SOFTPLUS:
      return ComputeIntHSoftPlus(sums, layer, out);
    default:
      LOG(FATAL) << "Unsupported non-linearity.";
  }
}

// Same steps as ComputeHiddenColumn on the first-layer views, so the layer must read the input
// without delay. Sums here have the first-layer type, which is float in every tag but the
// fixed-point one.
template <typename W>
void MatrixCore<W>::ComputeFirstLayerColumn(const Input& input, int layer,
                                            int unit,
                                            std::vector<float>* out) const {
  FirstLayerRow row;
  first_layer_weights_[layer].GetBlock(unit, &row);
  FirstLayerColumn sums;
  sums.Resize(input.NumBlocks());
  MultiplyFirstLayerColumn(input, row, first_layer_biases_[layer].data() + unit,
                           &sums);
  out->resize(sums.Size());
  switch (non_linearity(layer)) {
    case NeuralNetLayer::LINEAR:
      return ComputeFirstLayerColumnLinear(sums, layer, out);
    case NeuralNetLayer::SIGMOID:
      return ComputeFirstLayerColumnSigmoid(sums, layer, out);
    case NeuralNetLayer::TANH:
      return ComputeFirstLayerColumnTanH(sums, layer, out);
    case NeuralNetLayer::RELU:
      return ComputeFirstLayerColumnRectifiedLinear(sums, layer, out);
    case NeuralNetLayer::SOFTPLUS:
      return ComputeFirstLayerColumnSoftPlus(sums, layer, out);
    default:
      LOG(FATAL) << "Unsupported non-linearity.";
  }
}

template <typename W>
void MatrixCore<W>::ComputeFirstLayerIntColumn(const Input&, int, int,
                                               std::vector<int32_t>*) const {
  LOG(FATAL) << "Not implemented.";
}

namespace {

// Places one source's columns inside a wider matrix. Joining sources of 5 and 2 units takes two
// calls, with col_start 0 and 5, on a matrix 7 wide. The target is not resized: it must already
// have as many blocks as the source and room for col_start + BlockSize() elements in each. Columns
// outside that range are untouched, so the sources can be copied in any order.
template <typename T>
void CopyBlocksAtColumn(const util_math::FastMatrix<T>& matrix, int col_start,
                        util_math::FastMatrix<T>* big) {
  for (int64_t f = 0; f < matrix.NumBlocks(); ++f) {
    // memmove requires valid pointers even for a length of zero, which a matrix without columns
    // may not have.
    if (matrix.BlockSize() == 0) continue;
    // col_start counts elements, while the length has to be converted to bytes.
    std::memmove(big->MutableBlock(f) + col_start, matrix.Block(f),
                 matrix.BlockSize() * sizeof(T));
  }
}

}  // namespace

template <typename W>
void MatrixCore<W>::CopyInputAtColumn(int, const Input& matrix, int col_start,
                                      Input* big_matrix) const {
  CopyBlocksAtColumn(matrix, col_start, big_matrix);
}

// Values are copied as stored, with no rescaling between layers; the ignored first parameter is
// the source layer's id, for overrides that need it.
template <typename W>
void MatrixCore<W>::CopyActivationsAtColumn(int, const Activations& matrix,
                                            int col_start,
                                            Activations* big_matrix) const {
  CopyBlocksAtColumn(matrix, col_start, big_matrix);
}

template <typename W>
void MatrixCore<W>::PostProcessOutput(Activations*) const {}

// This and the four functions below are defaults rather than pure virtuals, so a core without
// integer outputs can leave them out. Reaching one through ComputeHiddenIntColumn ends the
// process.
template <typename W>
void MatrixCore<W>::ComputeIntHSigmoid(const Column&, int,
                                       std::vector<int32_t>*) const {
  LOG(FATAL) << "ComputeIntHSigmoid not implemented.";
}
template <typename W>
void MatrixCore<W>::ComputeIntHTanH(const Column&, int,
                                    std::vector<int32_t>*) const {
  LOG(FATAL) << "ComputeIntHTanH not implemented.";
}
template <typename W>
void MatrixCore<W>::ComputeIntHRectifiedLinear(const Column&, int,
                                               std::vector<int32_t>*) const {
  LOG(FATAL) << "ComputeIntHRectifiedLinear not implemented.";
}
template <typename W>
void MatrixCore<W>::ComputeIntHSoftPlus(const Column&, int,
                                        std::vector<int32_t>*) const {
  LOG(FATAL) << "ComputeIntHSoftPlus not implemented.";
}
template <typename W>
void MatrixCore<W>::ComputeIntHLinear(const Column&, int,
                                      std::vector<int32_t>*) const {
  LOG(FATAL) << "ComputeIntHLinear not implemented.";
}

// Looks up the factory under the extended name, so "SlowFloatMatrixCore" becomes
// "SlowFloatMatrixCoreRegisterFactory". The factory belongs to this function and is deleted once
// it has made the core. On a failed lookup *core keeps its old value; on success the core it held
// before is destroyed.
template <typename Core>
speech::Status MatrixCoreFactory<Core>::Instantiate(
    const std::string& core_name, std::unique_ptr<Core>* core) {
  MatrixCoreFactory* factory = nullptr;
  const speech::Status status = ObjectRegistry::Instance::get()->Instantiate(
      core_name + "RegisterFactory", &factory);
  if (!status.ok()) return status;
  core->reset(factory->Create());
  delete factory;
  return speech::Status::OK();
}

// For callers that cannot go on without a core: a failed lookup or a null factory ends the
// process. The result is a raw pointer that the caller must delete.
template <typename Core>
Core* MatrixCoreFactory<Core>::Instantiate(const std::string& core_name) {
  MatrixCoreFactory* factory = nullptr;
  const speech::Status status = ObjectRegistry::Instance::get()->Instantiate(
      core_name + "RegisterFactory", &factory);
  if (!status.ok()) LOG(FATAL) << "Failed to instantiate matrix core: " << status;
  CHECK_NOTNULL(factory);
  Core* core = factory->Create();
  delete factory;
  return core;
}

// The member definitions are in this source file and the header declares these instantiations
// extern, so other code links against the ones made here. A new weight tag needs its own entry for
// both the core and the factory, here and in the header.
template class MatrixCore<NNFloatWeights>;
template class MatrixCore<NNUnsignedIntWeights>;
template class MatrixCore<NNSignedIntWeights>;
template class MatrixCore<NNFixedPointSignedIntWeights>;

template class MatrixCoreFactory<MatrixCore<NNFloatWeights>>;
template class MatrixCoreFactory<MatrixCore<NNUnsignedIntWeights>>;
template class MatrixCoreFactory<MatrixCore<NNSignedIntWeights>>;
template class MatrixCoreFactory<MatrixCore<NNFixedPointSignedIntWeights>>;

}  // namespace vesko
