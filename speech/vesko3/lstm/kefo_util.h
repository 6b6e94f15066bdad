// Saving and restoring the recurrent state of a kefo network, the widths of
// a runner, and a network of one runner that maps one input vector to one
// output vector per step.
#ifndef SPEECH_VESKO3_LSTM_KEFO_UTIL_H_
#define SPEECH_VESKO3_LSTM_KEFO_UTIL_H_

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/kefo/inference_engine.h"

namespace vesko {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
// A saved recurrent state: a malloc block, never null once saved (a
// zero-byte state still gets a block).
using NeuralNetworkState = std::unique_ptr<void, FreeDeleter>;

// Copies the runner's state buffer into a new block held by *output_state,
// which must be empty (fatal otherwise).
void SaveNeuralNetworkState(kefo::InferenceRunner* runner, NeuralNetworkState* output_state);

// Copies a block made by SaveNeuralNetworkState from a runner of the same
// network over the runner's state buffer. A null block, and a runner whose
// state then differs from the block, are fatal.
void LoadNeuralNetworkState(const void* input_state, kefo::InferenceRunner* runner);

// One step of an RNN-T prediction network: the one-hot of `label` (which the
// caller keeps in [0, num_inputs)) over the runner's inputs, run from the
// recurrent state `prev_state` (a block saved by an earlier step; null: the
// initial state). The new state replaces *new_state; returns the first
// `num_outputs` outputs. Nullopt when the runner fails to run the step:
// *new_state is then left alone.
std::optional<std::vector<float>> RunPredictionStep(kefo::InferenceRunner* runner,
                                                    int num_inputs, int num_outputs, int label,
                                                    const void* prev_state,
                                                    NeuralNetworkState* new_state);

// The last dimension of the runner's input or output shape: the width of
// one step's vector (0 for a runner without a shape).
int RunnerInputWidth(kefo::InferenceRunner* runner);
int RunnerOutputWidth(kefo::InferenceRunner* runner);

// What keeps `joint` from serving as the joint network of an RNN-T model
// whose prediction network is `prediction`: the joint takes the prediction
// through its auxiliary input of layer `layer`, which must exist and be as
// wide as the prediction's output, and emits at least the blank. Empty when
// nothing does; else a phrase for an error message.
std::string JointNetworkMismatch(kefo::InferenceRunner* prediction, kefo::InferenceRunner* joint,
                                 const char* layer);

class KefoNetwork {
 public:
  // Takes over `runner` (fatal when null); the widths are the last
  // dimensions of its input and output shapes.
  explicit KefoNetwork(std::unique_ptr<kefo::InferenceRunner> runner);
  // A one-step, one-slot runner of `config` (which must outlive this)
  // recording into `log`; fatal when the engine refuses the configuration.
  KefoNetwork(const kefo::NeuralNetworkConfig& config, kefo::InferenceLog* log);

  // One step: `input` (exactly num_inputs() values, fatal otherwise) in,
  // the first num_outputs() values of the output out; nothing when the
  // runner fails the step (a model whose evaluation the runtime refuses).
  std::optional<std::vector<float>> Compute(const std::vector<float>& input);
  // Back to the network's initial recurrent state.
  void ResetState();

  int num_inputs() const { return num_inputs_; }
  int num_outputs() const { return num_outputs_; }
  kefo::InferenceRunner* runner() { return runner_.get(); }

 private:
  std::unique_ptr<kefo::InferenceRunner> runner_;
  int num_inputs_ = 0;
  int num_outputs_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_KEFO_UTIL_H_
