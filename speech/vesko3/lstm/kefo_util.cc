/*
 * Moves recurrent state between kefo runners and plain memory blocks, and runs single steps on top
 * of that. RunPredictionStep puts the pieces in order: it sets the one-hot input, loads or resets
 * the state, runs, and then saves the new state. KefoNetwork is the simpler case, where the state
 * stays in the runner from one Compute to the next until ResetState. Saved blocks carry no length,
 * so a block must go back to a runner of the same network.
 */
#include "speech/vesko3/lstm/kefo_util.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"

namespace vesko {
namespace {

// A shape of {1, 1, 3} gives 3. An empty shape gives 0 without reading the pointer.
int LastDim(const int* dims, int num_dims) { return num_dims > 0 ? dims[num_dims - 1] : 0; }

}  // namespace

void SaveNeuralNetworkState(kefo::InferenceRunner* runner, NeuralNetworkState* output_state) {
  CHECK(*output_state == nullptr)
      << "The *output_state needs to be null when it is passed to SaveNeuralNetworkState().";
  int state_size = 0;
  const void* state = runner->GetStateBuffer(&state_size);
  // malloc(0) may return null; a saved state is always a block.
  void* block = std::malloc(std::max(state_size, 1));
  CHECK(block != nullptr);
  if (state_size > 0) std::memcpy(block, state, state_size);
  output_state->reset(block);
}

void LoadNeuralNetworkState(const void* input_state, kefo::InferenceRunner* runner) {
  CHECK(input_state != nullptr)
      << "The input_state pointer cannot be null when it is passed to LoadNeuralNetworkState().";
  // The size comes from the runner, not from the block, so a block from a network with a smaller
  // state would be read past its end.
  int state_size = 0;
  void* target = runner->GetStateBuffer(&state_size);
  if (state_size > 0) std::memcpy(target, input_state, state_size);
  // Read the buffer back from the runner: it must now hold the saved state.
  const void* state = runner->GetStateBuffer(&state_size);
  CHECK(state_size == 0 || std::memcmp(state, input_state, state_size) == 0)
      << "lstm_network_->GetStateBuffer() != input_state";
}

int RunnerInputWidth(kefo::InferenceRunner* runner) {
  int num_dims = 0;
  const int* dims = runner->GetInputDims(&num_dims);
  return LastDim(dims, num_dims);
}

int RunnerOutputWidth(kefo::InferenceRunner* runner) {
  int num_dims = 0;
  const int* dims = runner->GetOutputDims(&num_dims);
  return LastDim(dims, num_dims);
}

std::optional<std::vector<float>> RunPredictionStep(kefo::InferenceRunner* runner,
                                                    int num_inputs, int num_outputs, int label,
                                                    const void* prev_state,
                                                    NeuralNetworkState* new_state) {
  runner->ClearBatches();
  float* in = runner->GetInputBuffer(0);
  // Values of the previous step may still be in the buffer; without the fill two labels could be
  // hot at once.
  std::fill(in, in + num_inputs, 0.0f);
  in[label] = 1.0f;
  // The runner may hold the state of another hypothesis from its last step, so the state is set in
  // both cases before Run.
  if (prev_state == nullptr) {
    runner->ResetState();
  } else {
    LoadNeuralNetworkState(prev_state, runner);
  }
  if (!runner->Run()) return std::nullopt;
  // Saving needs an empty holder, so a local one is used and then moved. The caller's pointer may
  // therefore already own a block, even the one prev_state points to, since that was read before
  // the run.
  NeuralNetworkState state;
  SaveNeuralNetworkState(runner, &state);
  *new_state = std::move(state);
  const float* out = runner->GetOutputBuffer(0);
  return std::vector<float>(out, out + num_outputs);
}

std::string JointNetworkMismatch(kefo::InferenceRunner* prediction, kefo::InferenceRunner* joint,
                                 const char* layer) {
  // The checks go from the missing layer to its width to the label count, and the first one that
  // fails gives the phrase. A layer 4 wide with a prediction output of 2 gives "takes 4 prediction
  // values in layer ...".
  int aux_width = 0;
  if (joint->GetAuxDataBuffer(layer, &aux_width) == nullptr) {
    return absl::StrCat("has no auxiliary input of layer '", layer, "'");
  }
  const int prediction_width = RunnerOutputWidth(prediction);
  if (aux_width != prediction_width) {
    return absl::StrCat("takes ", aux_width, " prediction values in layer '", layer,
                        "' and the prediction network emits ", prediction_width);
  }
  if (RunnerOutputWidth(joint) <= 0) return "emits no labels";
  return "";
}

KefoNetwork::KefoNetwork(std::unique_ptr<kefo::InferenceRunner> runner)
    : runner_(std::move(runner)) {
  // The widths are read through the pointer, so the null check has to precede them.
  CHECK_NOTNULL(runner_.get());
  num_inputs_ = RunnerInputWidth(runner_.get());
  num_outputs_ = RunnerOutputWidth(runner_.get());
}

KefoNetwork::KefoNetwork(const kefo::NeuralNetworkConfig& config, kefo::InferenceLog* log)
    : num_inputs_(config.n_inputs), num_outputs_(config.n_outputs) {
  kefo::NetworkInferenceRunner* runner =
      kefo::InferenceEngine::createRunnerWithLogging(config, 1, 1, log);
  CHECK_NOTNULL(runner);
  runner_.reset(runner);
  runner->EnableLogging();
}

std::optional<std::vector<float>> KefoNetwork::Compute(const std::vector<float>& input) {
  // The copy below writes as many values as the input has, so a longer vector would overrun one
  // step's input.
  CHECK(static_cast<int>(input.size()) == num_inputs_) << "input.size() == num_inputs_";
  runner_->ClearBatches();
  float* in = runner_->GetInputBuffer(0);
  std::copy(input.begin(), input.end(), in);
  if (!runner_->Run()) return std::nullopt;
  const float* out = runner_->GetOutputBuffer(0);
  return std::vector<float>(out, out + num_outputs_);
}

void KefoNetwork::ResetState() { runner_->ResetState(); }

}  // namespace vesko
