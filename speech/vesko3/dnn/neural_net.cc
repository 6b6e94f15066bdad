/*
 * Builds neural nets from a configuration and raw weights, and runs them over batches of frames.
 * Creation goes from file or memory through validation and CheckEvaluable to a matrix core for the
 * storage type; a problem found on that path is logged and gives a null net, while misuse during
 * evaluation stops the process through CHECK. A forward pass walks the layer graph and, without
 * precompute_all, stops just short of the output layer. The record it returns then holds that
 * layer's input, from which GetOutput and GetIntOutput compute one output unit for all frames.
 * Records can also be trimmed, packed into float buffers and rebuilt.
 */
#include "speech/vesko3/dnn/neural_net.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/dnn/matrix_core.h"

namespace vesko {
namespace {

using util_math::FastMatrix;

speech::Status Refuse(const std::string& text) {
  return speech::Status(INITIALIZATION_ERROR, text);
}

// Truncation toward zero into [lo, hi]; a NaN gives 0.
template <typename T>
T SaturatingTruncate(float v) {
  // A NaN compares false with both bounds below, so without this test it would reach the cast,
  // which is undefined for it.
  if (!(v == v)) return 0;
  // For int32 the maximum 2147483647 rounds up to 2147483648.0f as a float. With >= that value
  // saturates, and the next float below, 2147483520, still fits the cast. For int16 the bound is
  // exact: 40000.0 gives 32767 and -1.9 gives -1.
  if (v >= static_cast<float>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  if (v <= static_cast<float>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  return static_cast<T>(v);
}

}  // namespace

namespace impl {

// The net of one core type. Element types: frames become a matrix of Input
// (float, or int16 in the fixed-point net); every dense layer's activations
// are A; outputs computed by the forward pass (precompute_all) are read as
// Precomputed (float in the float net, else int32).
template <typename Core>
class NeuralNetImpl : public NeuralNet {
 public:
  using W = typename Core::Tag;
  using Input = typename W::InputType;
  using A = typename W::ActivationType;
  using Precomputed =
      std::conditional_t<std::is_same_v<W, NNFloatWeights>, float, int32_t>;

  NeuralNetImpl(const NeuralNetConfig& config, std::unique_ptr<Core> core)
      : NeuralNet(config), core_(std::move(core)) {}
  // The core's views point into weights the base may own: it goes first.
  ~NeuralNetImpl() override { core_.reset(); }

  // Kept apart from the constructor because bad weights are reported as a status. It hands the
  // core the topology owned by this net, so the net has to exist first and nothing may be
  // evaluated before this succeeds.
  speech::Status Init(const char* weights, int64_t length) {
    return core_->Init(&topology(), weights, length);
  }

  std::shared_ptr<ActivationData> ComputeActivations(
      const Frames& frames) const override;
  void KeepLastFrames(size_t count, ActivationData* activations) const override;
  void ActivationsToBuffer(const ActivationData& activations, bool dequantize,
                           size_t frame_id,
                           std::vector<float>* buffer) const override;
  std::shared_ptr<ActivationData> ActivationsFromBuffer(
      const Frames& buffers) const override;
  void GetOutput(const std::shared_ptr<ActivationData>& activations,
                 size_t target, std::vector<float>* outputs) const override;
  void GetIntOutput(const std::shared_ptr<ActivationData>& activations,
                    size_t target,
                    std::vector<int32_t>* outputs) const override;
  size_t PackedFrameSize() const override;

 private:
  using Records = std::vector<std::shared_ptr<ActivationData>>;

  size_t output_id() const { return topology().sink_id(); }
  std::shared_ptr<ActivationData> ConvertInput(const Frames& frames) const;
  std::shared_ptr<ActivationData> ComputeLayer(const Records& input,
                                               size_t layer_id) const;
  // Joins the records of several sources side by side, in the order of the layer's source list.
  // With promote the target holds Input elements, otherwise A.
  void ConcatenateInputs(const Records& input, size_t layer_id, bool promote,
                         ActivationData* target) const;
  template <typename T>
  void PackBlock(const FastMatrix<T>& matrix, bool dequantize, size_t frame_id,
                 std::vector<float>* buffer) const;

  std::unique_ptr<Core> core_;
};

// The number of frames of a record of any element type a forward pass
// makes.
template <typename Input, typename A>
int64_t NumFrames(const ActivationData& record) {
  // The element type of a record is known only at run time, so the types are tried in turn; a
  // record that is neither Input nor int32 is read as A.
  if (record.ActivationsAre<Input>()) return record.Matrix<Input>().NumBlocks();
  if (record.ActivationsAre<int32_t>()) {
    return record.Matrix<int32_t>().NumBlocks();
  }
  return record.Matrix<A>().NumBlocks();
}

// Walks the graph in topological order: a layer enters the queue once all its sources are done, so
// ComputeLayer finds its whole input ready. With precompute_all the output layer is computed too
// and its values are returned. Otherwise the pass returns what the output layer would read, and
// the output units are left to GetOutput and GetIntOutput.
template <typename Core>
std::shared_ptr<ActivationData> NeuralNetImpl<Core>::ComputeActivations(
    const Frames& frames) const {
  CHECK(!topology().HasDelay()) << "Not implemented";
  const size_t num_layers = topology().NumLayers();
  const bool precompute_all = config().precompute_all();
  std::shared_ptr<ActivationData> result;
  // Counts, for each layer, the sources finished so far. A layer with two sources goes to 1 on the
  // first and is queued when the second makes it 2.
  std::vector<int> computed(num_layers, 0);
  std::vector<Records> inputs(num_layers);
  std::deque<size_t> active_items = {topology().source_id()};
  while (!active_items.empty()) {
    const size_t l = active_items.front();
    // The output layer is left in the queue on purpose: the check after the loop expects it as the
    // only entry. Another entry there would mean a layer was still waiting to be computed.
    if (l == output_id() && !precompute_all) break;
    active_items.pop_front();
    std::shared_ptr<ActivationData> activations =
        l == topology().source_id() ? ConvertInput(frames)
                                    : ComputeLayer(inputs[l], l);
    // Must be set before the record is handed on, since ConcatenateInputs finds each source's
    // record by this id.
    activations->layer_id = l;
    // Drops this layer's hold on its input records. Each record is shared by the layers that read
    // it and is freed when the last of them has run, which keeps down the memory used in a deep
    // net.
    Records().swap(inputs[l]);
    const std::vector<size_t>& next = topology().layer_next(l);
    for (size_t f : next) {
      // The layer is queued just before its last record is stored. That is harmless, because the
      // queue is read again only in a later round of the outer loop.
      if (++computed[f] == config().layer(f).source_size()) {
        active_items.push_back(f);
      }
      inputs[f].push_back(activations);
    }
    // A layer without successors ends the net. Its activations are post-processed in place, and
    // this is the only spot where PostProcessOutput runs; the path that stops before the output
    // layer replaces result after the loop.
    if (next.empty()) {
      result = activations;
      core_->PostProcessOutput(result->template MutableMatrix<A>());
    }
  }
  if (precompute_all) return result;
  CHECK_EQ(active_items.size(), 1u)
      << "Did not stop at the output node or more than one terminal.";
  Records& output_inputs = inputs[output_id()];
  // With a single source the hidden layer's record is returned as it is, without a copy. Several
  // sources are joined once here, so that later calls for different output units all read the same
  // joined matrix.
  if (output_inputs.size() == 1) {
    result = output_inputs[0];
  } else {
    result = std::make_shared<ActivationData>();
    // Promotion is not needed: CheckEvaluable refuses an output layer that mixes the input layer
    // with other sources unless precompute_all is set, and that case has already returned.
    ConcatenateInputs(output_inputs, output_id(), false, result.get());
  }
  // GetOutput and GetIntOutput choose the element type by this same test, so a mismatch is caught
  // here and not at the first read.
  if (topology().IsConnectedToSource(output_id())) {
    CHECK(result->ActivationsAre<Input>());
  } else {
    CHECK(result->ActivationsAre<A>());
  }
  return result;
}

// Copies the frames into one matrix, a block per frame. An empty batch, a null frame or a frame of
// the wrong width stops the process before anything is copied.
template <typename Core>
std::shared_ptr<ActivationData> NeuralNetImpl<Core>::ConvertInput(
    const Frames& frames) const {
  auto record = std::make_shared<ActivationData>();
  record->Allocate<Input>();
  FastMatrix<Input>* matrix = record->MutableMatrix<Input>();
  CHECK_GT(frames.size(), 0u);
  const size_t expected_input_dim =
      config().layer(topology().source_id()).output_dimension();
  // Every frame, not only the first: a longer one would be copied past its
  // block.
  for (const std::shared_ptr<Frame>& frame : frames) {
    CHECK(frame != nullptr);
    CHECK_EQ(frame->GetFrame().size(), expected_input_dim)
        << "frames[i]->GetFrameSize() == expected_input_dim";
  }
  matrix->Resize(frames.size(), expected_input_dim);
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::vector<float>& values = frames[i]->GetFrame();
    Input* block = matrix->MutableBlock(i);
    for (size_t k = 0; k < values.size(); ++k) {
      if constexpr (std::is_same_v<Input, float>) {
        block[k] = values[k];
      } else {
        // An integer net takes whole numbers, so the fraction is dropped and large values are
        // clamped, as 1234.9 to 1234.
        block[k] = SaturatingTruncate<Input>(values[k]);
      }
    }
  }
  return record;
}

// Computes one dense layer for all frames. The choice between the first-layer and hidden-layer
// routines depends on whether the input layer is among the sources, because that decides the
// element type of the matrix read.
template <typename Core>
std::shared_ptr<ActivationData> NeuralNetImpl<Core>::ComputeLayer(
    const Records& input, size_t layer_id) const {
  CHECK_EQ(input.size(), static_cast<size_t>(config().layer(layer_id).source_size()))
      << "Computed inputs is not the same as required sources @" << layer_id;
  CHECK_NE(layer_id, topology().source_id())
      << "Computing dense activation on the output layer not supported.";
  auto record = std::make_shared<ActivationData>();
  record->Allocate<A>();
  FastMatrix<A>* out = record->MutableMatrix<A>();
  // Also true when the input layer is only one of several sources; the other sources are then
  // converted to Input so that one matrix can hold them all.
  const bool first = topology().IsConnectedToSource(layer_id);
  // A single source is read straight from its record; only layers with several sources pay for a
  // joined copy.
  if (input.size() == 1) {
    if (first) {
      core_->ComputeFirstLayer(input[0]->Matrix<Input>(), layer_id, out);
    } else {
      core_->ComputeHiddenLayer(input[0]->Matrix<A>(), layer_id, out);
    }
    return record;
  }
  // Needed only while the core computes this layer, so it is a local and its memory goes at
  // return.
  ActivationData concatenation;
  ConcatenateInputs(input, layer_id, first, &concatenation);
  if (first) {
    core_->ComputeFirstLayer(concatenation.Matrix<Input>(), layer_id, out);
  } else {
    core_->ComputeHiddenLayer(concatenation.Matrix<A>(), layer_id, out);
  }
  return record;
}

// Records arrive in the order their layers finished, but the weights expect the columns in the
// order of the layer's source list, so each source is looked up by id. Sources of widths 40 and 64
// go to columns 0 and 40 and fill 104 columns. The widths have to add up to the layer's
// input_dimension, to which the target is sized.
template <typename Core>
void NeuralNetImpl<Core>::ConcatenateInputs(const Records& input,
                                            size_t layer_id, bool promote,
                                            ActivationData* target) const {
  CHECK_NOTNULL(target);
  if (promote) {
    target->Allocate<Input>();
  } else {
    target->Allocate<A>();
  }
  CHECK_GT(input.size(), 0u);
  const NeuralNetLayer& layer = config().layer(layer_id);
  // One record is enough to size the target: all records of a pass stem from the same batch and
  // have a block per frame.
  const int64_t frames = NumFrames<Input, A>(*input[0]);
  if (promote) {
    target->MutableMatrix<Input>()->Resize(frames, layer.input_dimension());
  } else {
    target->MutableMatrix<A>()->Resize(frames, layer.input_dimension());
  }
  int offset = 0;
  bool found_source = false;
  for (int k = 0; k < layer.source_size(); ++k) {
    const NeuralNetLayerSource& source = layer.source(k);
    CHECK(!source.has_delay() || source.delay() == 0)
        << "Recurrent nets not implemented.";
    const size_t id = topology().NameToId(source.layer_name());
    size_t j = 0;
    // A linear search by id; ending at input.size() means that no record came from the wanted
    // layer, which the check below turns into a stop.
    while (j < input.size() && input[j]->layer_id != static_cast<int64_t>(id)) {
      ++j;
    }
    CHECK_NE(j, input.size()) << "Wanted layer: " << id << " not found.";
    const ActivationData& record = *input[j];
    int64_t block_size = 0;
    // Input layer values keep their own type, so they fit only a promoted target.
    if (id == topology().source_id()) {
      CHECK(promote) << "Input layer is in the inputs of this layer, "
                     << "but promotion not requested";
      const FastMatrix<Input>& matrix = record.Matrix<Input>();
      core_->CopyInputAtColumn(id, matrix, offset,
                               target->MutableMatrix<Input>());
      block_size = matrix.BlockSize();
      found_source = true;
    } else if (promote) {
      // Activations are brought back from their quantized form to the scale of the input values,
      // since both kinds end up in the same rows and are multiplied by the same layer's weights.
      const FastMatrix<A>& matrix = record.Matrix<A>();
      core_->CopyDequantizedAtColumn(id, matrix, offset,
                                     target->MutableMatrix<Input>());
      block_size = matrix.BlockSize();
    } else {
      const FastMatrix<A>& matrix = record.Matrix<A>();
      core_->CopyActivationsAtColumn(id, matrix, offset,
                                     target->MutableMatrix<A>());
      block_size = matrix.BlockSize();
    }
    offset += block_size;
  }
  // Callers ask for promotion because the topology says the layer reads the input layer. If no
  // source turned out to be it, topology and configuration disagree.
  CHECK(!promote || found_source)
      << "Requested float promotion but source isn't in the input";
}

// Gives the value of output unit target for each frame. The record must come from
// ComputeActivations or ActivationsFromBuffer of a net with the same configuration, as its layout
// depends on precompute_all and on the output layer's sources. Without precompute_all each call
// computes a single column of the output layer, so the cost grows with the number of units asked
// for.
template <typename Core>
void NeuralNetImpl<Core>::GetOutput(
    const std::shared_ptr<ActivationData>& activations, size_t target,
    std::vector<float>* outputs) const {
  CHECK_NOTNULL(outputs);
  CHECK_NOTNULL(activations.get());
  CHECK_LT(target, static_cast<size_t>(output_dimension()));
  if (config().precompute_all()) {
    const FastMatrix<Precomputed>& matrix = activations->Matrix<Precomputed>();
    // This scale is applied only to precomputed values; on the other path the result is left as
    // the core's column routines write it.
    const float scale = OutputScale();
    outputs->resize(matrix.NumBlocks());
    for (int64_t i = 0; i < matrix.NumBlocks(); ++i) {
      (*outputs)[i] = static_cast<float>(matrix.Block(i)[target]) * scale;
    }
    return;
  }
  if (topology().IsConnectedToSource(output_id())) {
    core_->ComputeFirstLayerColumn(activations->Matrix<Input>(), output_id(),
                                   target, outputs);
  } else {
    core_->ComputeHiddenColumn(activations->Matrix<A>(), output_id(), target,
                               outputs);
  }
}

// The counterpart of GetOutput for integer results, with the same preconditions and the same
// choice of path. OutputScale is not applied here.
template <typename Core>
void NeuralNetImpl<Core>::GetIntOutput(
    const std::shared_ptr<ActivationData>& activations, size_t target,
    std::vector<int32_t>* outputs) const {
  CHECK_NOTNULL(outputs);
  CHECK_NOTNULL(activations.get());
  CHECK_LT(target, static_cast<size_t>(output_dimension()));
  if (config().precompute_all()) {
    const FastMatrix<Precomputed>& matrix = activations->Matrix<Precomputed>();
    outputs->resize(matrix.NumBlocks());
    for (int64_t i = 0; i < matrix.NumBlocks(); ++i) {
      // A float net has no integer outputs, so its values are truncated toward zero and clamped:
      // -3.7 gives -3.
      if constexpr (std::is_same_v<Precomputed, float>) {
        (*outputs)[i] = SaturatingTruncate<int32_t>(matrix.Block(i)[target]);
      } else {
        (*outputs)[i] = matrix.Block(i)[target];
      }
    }
    return;
  }
  if (topology().IsConnectedToSource(output_id())) {
    core_->ComputeFirstLayerIntColumn(activations->Matrix<Input>(), output_id(),
                                      target, outputs);
  } else {
    core_->ComputeHiddenIntColumn(activations->Matrix<A>(), output_id(), target,
                                  outputs);
  }
}

namespace {

// Trims a matrix to its last count blocks and leaves it alone when it has no more than that. With
// 10 blocks and a count of 3, blocks 7 to 9 remain; a count of 0 leaves none.
template <typename T>
void KeepLast(size_t count, ActivationData* activations) {
  const FastMatrix<T>& matrix = activations->Matrix<T>();
  const int64_t n = matrix.NumBlocks();
  if (count >= static_cast<size_t>(n)) return;
  FastMatrix<T> last = matrix.BlockRange(n - static_cast<int64_t>(count), n);
  // The blocks must be owned before the swap. Afterwards last holds the old matrix and destroys it
  // at return, which would leave a mere view of that storage dangling.
  last.MakeOwned();
  activations->MutableMatrix<T>()->Swap(&last);
}

}  // namespace

// Changes the record in place, so everyone who shares it sees fewer frames afterwards. Callers use
// it to carry only recent context over to the next batch.
template <typename Core>
void NeuralNetImpl<Core>::KeepLastFrames(size_t count,
                                         ActivationData* activations) const {
  CHECK_NOTNULL(activations);
  if (activations->ActivationsAre<float>()) {
    KeepLast<float>(count, activations);
  } else if (activations->ActivationsAre<int32_t>()) {
    KeepLast<int32_t>(count, activations);
  } else {
    CHECK(activations->ActivationsAre<A>());
    KeepLast<A>(count, activations);
  }
}

// Writes one frame either as dequantized floats or as its raw bytes laid into floats. Raw bytes
// are rounded up to whole floats: 10 one-byte activations take (10 + 3) / 4 = 3 floats. Such a
// buffer is only a container, and its elements mean nothing as numbers.
template <typename Core>
template <typename T>
void NeuralNetImpl<Core>::PackBlock(const FastMatrix<T>& matrix,
                                    bool dequantize, size_t frame_id,
                                    std::vector<float>* buffer) const {
  CHECK_LT(frame_id, static_cast<size_t>(matrix.NumBlocks()));
  const T* block = matrix.Block(frame_id);
  if (dequantize) {
    // The scale is that of the output layer, although without precompute_all the block holds its
    // input. CheckEvaluable has refused a scale that is not positive, so dividing by it is
    // defined.
    DequantizeActivations(block, matrix.BlockSize(), buffer,
                          config().char_scale(output_id()));
    return;
  }
  const size_t bytes = matrix.BlockSize() * sizeof(T);
  // Zeroing first gives the unused bytes of the last float a fixed value, so equal activations
  // give equal buffers.
  buffer->assign((bytes + sizeof(float) - 1) / sizeof(float), 0.0f);
  // An empty buffer may have a null data pointer, which memcpy must not get even for zero bytes.
  if (bytes > 0) std::memcpy(buffer->data(), block, bytes);
}

// Float records are copied value by value and dequantize makes no difference to them. Other
// records go through PackBlock, where the flag decides between real values and packed bytes.
template <typename Core>
void NeuralNetImpl<Core>::ActivationsToBuffer(const ActivationData& activations,
                                              bool dequantize, size_t frame_id,
                                              std::vector<float>* buffer) const {
  CHECK_NOTNULL(buffer);
  if (activations.ActivationsAre<float>()) {
    const FastMatrix<float>& mat = activations.Matrix<float>();
    CHECK_LT(frame_id, static_cast<size_t>(mat.NumBlocks()));
    const float* block = mat.Block(frame_id);
    buffer->assign(block, block + mat.BlockSize());
    return;
  }
  if (config().precompute_all()) {
    PackBlock(activations.Matrix<Precomputed>(), dequantize, frame_id, buffer);
    return;
  }
  CHECK(activations.ActivationsAre<A>());
  PackBlock(activations.Matrix<A>(), dequantize, frame_id, buffer);
}

namespace {

// Undoes the raw form of PackBlock, one buffer per frame. For integer types the buffers must have
// been written with dequantize false: dequantized ones are long enough to pass the size check, but
// their bytes would be taken for activations.
template <typename T>
std::shared_ptr<ActivationData> Unpack(const NeuralNet::Frames& buffers,
                                       int64_t input_size) {
  CHECK(!buffers.empty());
  auto record = std::make_shared<ActivationData>();
  record->Allocate<T>();
  FastMatrix<T>* matrix = record->MutableMatrix<T>();
  matrix->Resize(buffers.size(), input_size);
  const size_t bytes = input_size * sizeof(T);
  // The same rounding as in PackBlock and PackedFrameSize; the three have to change together.
  // Longer buffers are accepted and their tail is ignored.
  const size_t floats = (bytes + sizeof(float) - 1) / sizeof(float);
  for (size_t i = 0; i < buffers.size(); ++i) {
    CHECK_NOTNULL(buffers[i].get());
    const std::vector<float>& values = buffers[i]->GetFrame();
    CHECK_GE(values.size(), floats)
        << "buffer[i]->GetFrameSize() >= packed size of " << input_size
        << " activations";
    if (bytes > 0) std::memcpy(matrix->MutableBlock(i), values.data(), bytes);
  }
  return record;
}

}  // namespace

// Rebuilds a record that GetOutput and GetIntOutput can read, so activations can be stored frame
// by frame and evaluated later. The layer_id is not set, as those two methods do not look at it.
template <typename Core>
std::shared_ptr<ActivationData> NeuralNetImpl<Core>::ActivationsFromBuffer(
    const Frames& buffers) const {
  const int64_t input_size = config().layer(output_id()).input_dimension();
  if (config().precompute_all()) {
    // The forward pass's output: one value per output unit.
    return Unpack<Precomputed>(buffers,
                               config().layer(output_id()).output_dimension());
  }
  // The type the output layer reads, which ActivationsToBuffer wrote.
  if (topology().IsConnectedToSource(output_id())) {
    return Unpack<Input>(buffers, input_size);
  }
  return Unpack<A>(buffers, input_size);
}

// The length of a packed frame in floats, not bytes. The three cases mirror those of
// ActivationsFromBuffer. For 129 one-byte inputs the result is (129 + 3) / 4 = 33.
template <typename Core>
size_t NeuralNetImpl<Core>::PackedFrameSize() const {
  const NeuralNetLayer& output = config().layer(output_id());
  size_t bytes = 0;
  if (config().precompute_all()) {
    bytes = output.output_dimension() * sizeof(Precomputed);
  } else if (topology().IsConnectedToSource(output_id())) {
    bytes = output.input_dimension() * sizeof(Input);
  } else {
    bytes = output.input_dimension() * sizeof(A);
  }
  return (bytes + sizeof(float) - 1) / sizeof(float);
}

}  // namespace impl

// --- NeuralNet ----------------------------------------------------------------

NeuralNet::NeuralNet(const NeuralNetConfig& config)
    : config_(std::make_unique<NeuralNetConfig>(config)),
      topology_(std::make_unique<NeuralNetTopology>(config_.get())) {}

NeuralNet::~NeuralNet() = default;

const NeuralNetConfig& NeuralNet::config() const {
  return *CHECK_NOTNULL(config_.get());
}

// Built from the net's own copy of the configuration, not the caller's, so the caller may drop its
// configuration once the net exists.
const NeuralNetTopology& NeuralNet::topology() const {
  return *CHECK_NOTNULL(topology_.get());
}

// Rests on the layer order: layer 0 is the input layer, which computes nothing, so its output
// width is the width of a frame.
int NeuralNet::input_dimension() const {
  return config().layer(0).output_dimension();
}

// Takes the last layer in the configuration to be the output layer, as CheckEvaluable and
// OutputScale do.
int NeuralNet::output_dimension() const {
  return config().layer(config().layer_size() - 1).output_dimension();
}

// The factor from raw outputs to real values. A list of int_scale entries too short to reach the
// output layer means no scaling: with 5 layers the output is index 4, so at least 5 entries are
// needed.
float NeuralNet::OutputScale() const {
  const int output = config().layer_size() - 1;
  return config().int_scale_size() > output ? config().int_scale(output) : 1.0f;
}

// Refuses configurations that are well formed but that the cores of type W cannot compute. Many of
// these would otherwise stop the process at a CHECK in the middle of a forward pass; here they
// become a status that names the layer. The topology must be the one built from this
// configuration.
template <typename W>
speech::Status NeuralNet::CheckEvaluable(const NeuralNetConfig& config,
                                         const NeuralNetTopology& topology) {
  constexpr bool kFloat = std::is_same_v<W, NNFloatWeights>;
  constexpr bool kFixedPoint = std::is_same_v<W, NNFixedPointSignedIntWeights>;
  const int output = config.layer_size() - 1;
  // Also catches a configuration without layers, where output is -1.
  if (output < 1) return Refuse("Output layer without sources: a single-layer net");
  if (!kFloat && config.precompute_all()) {
    return Refuse("precompute_all is only implemented for FLOAT nets");
  }
  // Integer outputs are dequantized by dividing by the output layer's
  // char_scale.
  if (!kFloat && config.char_scale_size() > output &&
      !(config.char_scale(output) > 0.0f)) {
    return Refuse(absl::StrCat("Output layer char_scale must be positive: ",
                               config.char_scale(output), " in layer: ",
                               config.layer(output).layer_name()));
  }
  // Layer 0 is the input layer and has no sources or non-linearity to check.
  for (int k = 1; k < config.layer_size(); ++k) {
    const NeuralNetLayer& layer = config.layer(k);
    const std::string at = " in layer: " + layer.layer_name();
    for (const NeuralNetLayerSource& source : layer.source()) {
      if (source.has_delay() && source.delay() != 0) {
        return Refuse("Recurrent nets not implemented: delayed source" + at);
      }
    }
    if (layer.source_size() == 0) {
      return Refuse("Layer without sources" + at);
    }
    // Such a value would read as the field's default, and the layer would silently compute another
    // function.
    if (EnumValueArrivedUnknown(layer, NeuralNetLayer::kNonLinearityFieldNumber)) {
      return Refuse("Unknown non-linearity" + at);
    }
    const NeuralNetLayer::NonLinearity f = layer.non_linearity();
    if (f == NeuralNetLayer::SOFTMAX || f == NeuralNetLayer::SOFTSIGN) {
      return Refuse(absl::StrCat("Unsupported non-linearity ",
                                 NeuralNetLayer::NonLinearity_Name(f), at));
    }
    const bool first = topology.IsConnectedToSource(k);
    // The output layer is computed whole only with precompute_all; otherwise
    // one column at a time.
    const bool whole = k != output || config.precompute_all();
    // Without precompute_all the output layer's sources are joined with promote false, and
    // ConcatenateInputs stops when it meets the input layer in that mode. With precompute_all the
    // layer goes through ComputeLayer, which promotes.
    if (k == output && first && layer.source_size() > 1 &&
        !config.precompute_all()) {
      return Refuse("Output layer reads the input layer beside other sources" +
                    at);
    }
    if (kFixedPoint && first && layer.source_size() > 1) {
      return Refuse(
          "Fixed-point layer concatenates the input layer with other sources" +
          at);
    }
    // Together with the refusal above, this means that a fixed-point net reads the input layer
    // only as the sole source of a hidden layer.
    if (kFixedPoint && first && k == output) {
      return Refuse("Fixed-point output layer reads the input layer" + at);
    }
    // Integer nets with precompute_all were refused earlier, so whole here just means that k is
    // not the output layer. TANH is thus refused in any fixed-point layer, and for the other
    // integer types in a hidden layer fed by the input layer. SIGMOID is refused only in an output
    // layer fed by hidden layers.
    if (!kFloat) {
      const char* missing = nullptr;
      if (f == NeuralNetLayer::TANH && (kFixedPoint || (first && whole))) {
        missing = "TANH";
      } else if (f == NeuralNetLayer::SIGMOID && !whole && !first) {
        missing = "column SIGMOID";
      }
      if (missing != nullptr) {
        return Refuse(absl::StrCat(missing, " is not implemented by the ",
                                   NeuralNetConfig::StorageType_Name(
                                       W::kStorageType),
                                   " cores", at));
      }
    }
  }
  return speech::Status::OK();
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template speech::Status NeuralNet::CheckEvaluable<NNFloatWeights>(
    const NeuralNetConfig&, const NeuralNetTopology&);
template speech::Status NeuralNet::CheckEvaluable<NNUnsignedIntWeights>(
    const NeuralNetConfig&, const NeuralNetTopology&);
template speech::Status NeuralNet::CheckEvaluable<NNSignedIntWeights>(
    const NeuralNetConfig&, const NeuralNetTopology&);
template speech::Status NeuralNet::CheckEvaluable<NNFixedPointSignedIntWeights>(
    const NeuralNetConfig&, const NeuralNetTopology&);

namespace {

// Runs the steps of creation for one weight type, cheapest first: configuration, core, then
// weights. The first failure is logged and gives null, with whatever was built so far freed on
// return.
template <typename W>
std::unique_ptr<NeuralNet> CreateFor(const std::string& core_name,
                                     const NeuralNetConfig& config,
                                     const char* weights, int64_t length) {
  using Core = MatrixCore<W>;
  speech::Status status = NeuralNetTopology::Validate(config);
  if (status.ok()) {
    // Validate accepted it, so this construction does not stop.
    NeuralNetTopology topology(&config);
    status = NeuralNet::CheckEvaluable<W>(config, topology);
  }
  if (!status.ok()) {
    LOG(ERROR) << "Refused neural net configuration: " << status.Message();
    return nullptr;
  }
  std::unique_ptr<Core> core;
  // The name selects one of the core implementations registered for this weight type; an unknown
  // one is an ordinary failure, not a stop.
  status = MatrixCoreFactory<Core>::Instantiate(core_name, &core);
  if (!status.ok()) {
    LOG(ERROR) << "Failed to instantiate matrix core: " << status;
    return nullptr;
  }
  CHECK_NOTNULL(core.get());
  auto net = std::make_unique<impl::NeuralNetImpl<Core>>(config, std::move(core));
  // Comes last because the core needs the topology inside the finished net, not the temporary one
  // used for the checks above.
  status = net->Init(weights, length);
  if (!status.ok()) {
    LOG(ERROR) << "Refused neural net weights: " << status.Message();
    return nullptr;
  }
  return net;
}

}  // namespace

// Picks the weight type from the configuration and returns null on any refusal. The net's core
// keeps pointing into weights, so the caller must keep those bytes alive and unchanged for as long
// as the net exists; ReadMapped does this by giving the net its mapping.
std::unique_ptr<NeuralNet> NeuralNet::Create(const std::string& core_name,
                                             const NeuralNetConfig& config,
                                             const char* weights,
                                             int64_t length) {
  // A storage type the enum does not know is kept as an unknown field and
  // reads as the default, FLOAT; it must not be taken for one.
  const bool unknown_type =
      EnumValueArrivedUnknown(config, NeuralNetConfig::kStorageTypeFieldNumber);
  // The 0 leads to the default case, which holds as long as no storage type in the cases has that
  // number.
  switch (unknown_type ? 0 : config.storage_type()) {
    case NeuralNetConfig::FLOAT:
      return CreateFor<NNFloatWeights>(core_name, config, weights, length);
    case NeuralNetConfig::UNSIGNED_INT:
      return CreateFor<NNUnsignedIntWeights>(core_name, config, weights, length);
    case NeuralNetConfig::SIGNED_INT:
      return CreateFor<NNSignedIntWeights>(core_name, config, weights, length);
    case NeuralNetConfig::FIXED_POINT_SIGNED_INT:
      return CreateFor<NNFixedPointSignedIntWeights>(core_name, config, weights,
                                                     length);
    default:
      LOG(ERROR) << "Not implemented storage type for: " << config.DebugString();
      return nullptr;
  }
}

// Opens a model file in place. It starts with two 32-bit numbers, the configuration's length and
// the offset of the weights; the configuration follows at byte 8, and the weights run from their
// offset to the end of the file. With a configuration of 100 bytes ending at 108, the weights can
// start at 112, the next multiple of 16.
std::unique_ptr<NeuralNet> NeuralNet::ReadMapped(const std::string& core_name,
                                                 const std::string& path) {
  auto mapping = std::make_unique<speech::MMapHandle>();
  const speech::Res opened = mapping->Open(path);
  if (!opened.ok()) {
    LOG(ERROR) << "Could not mmap from file: " << path << ": " << opened.Message();
    return nullptr;
  }
  const uint64_t size = mapping->size();
  const char* data = mapping->data();
  // Has to precede the copy of the header, which would otherwise read past a short mapping.
  if (size < 8) {
    LOG(ERROR) << "DNN model file shorter than its 8-byte header: " << path
               << " has " << size << " bytes";
    return nullptr;
  }
  uint32_t header[2];
  // The numbers are taken in the byte order of the machine.
  std::memcpy(header, data, sizeof(header));
  // Widened to 64 bits so that the sums below cannot wrap: in 32 bits a length of 4294967288 plus
  // 8 would give 0 and pass the size check.
  const uint64_t proto_length = header[0];
  const uint64_t padded_length = header[1];
  if (8 + proto_length > size) {
    LOG(ERROR) << "DNN model file " << path << ": configuration of "
               << proto_length << " bytes at offset 8 runs past the file's "
               << size << " bytes";
    return nullptr;
  }
  // The weights must not start inside the header or the configuration.
  if (padded_length < 8 + proto_length) {
    LOG(ERROR) << "DNN model file " << path << ": padded_length "
               << padded_length << " < 8 + proto_length " << proto_length;
    return nullptr;
  }
  if (padded_length > size) {
    LOG(ERROR) << "DNN model file " << path << ": weight area at "
               << padded_length << " starts past the file's " << size
               << " bytes";
    return nullptr;
  }
  // The cores read the weights in place as floats and integers.
  if (padded_length % 16 != 0) {
    LOG(ERROR) << "DNN model file " << path << ": weight area at "
               << padded_length << " is not 16-byte aligned";
    return nullptr;
  }
  NeuralNetConfig config;
  // The parser takes an int, so the range is tested before the cast; the order of the two
  // conditions matters.
  if (proto_length > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      !config.ParseFromArray(data + 8, static_cast<int>(proto_length))) {
    LOG(ERROR) << "DNN model file " << path
               << ": the configuration does not parse";
    return nullptr;
  }
  // When the offset equals the file size the length is 0, and it is left to the core's Init to
  // accept or refuse that.
  std::unique_ptr<NeuralNet> net =
      Create(core_name, config, data + padded_length,
             static_cast<int64_t>(size - padded_length));
  if (net == nullptr) {
    LOG(ERROR) << "DNN model file " << path << " refused";
    return nullptr;
  }
  // The net takes the mapping over because its core reads the weights there. Moving the handle's
  // pointer does not move the mapped bytes, so the core's views stay valid, and the derived
  // destructor releases the core before the mapping goes.
  net->mapping_ = std::move(mapping);
  return net;
}

// This build has no reader that loads weights into memory, so the call logs the reason and returns
// null whatever the path.
std::unique_ptr<NeuralNet> NeuralNet::Read(const std::string&,
                                           const std::string& path) {
  LOG(ERROR) << "Android build must use MMAP. DNN model file " << path
             << ": this build reads DNN models only memory-mapped (mmap_data: true)";
  return nullptr;
}

// One instantiation for each weight type that Create can choose. A new storage type needs an entry
// here, one for CheckEvaluable and a case in Create.
template class impl::NeuralNetImpl<MatrixCore<NNFloatWeights>>;
template class impl::NeuralNetImpl<MatrixCore<NNUnsignedIntWeights>>;
template class impl::NeuralNetImpl<MatrixCore<NNSignedIntWeights>>;
template class impl::NeuralNetImpl<MatrixCore<NNFixedPointSignedIntWeights>>;

}  // namespace vesko
