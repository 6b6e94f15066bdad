// A kefo runner for tests of the code that drives networks: fixed shapes, a
// small state buffer that follows the last input, named auxiliary inputs
// and a scripted step function, with a counter for every operation.
#ifndef SPEECH_VESKO3_LSTM_TESTING_FAKE_INFERENCE_RUNNER_H_
#define SPEECH_VESKO3_LSTM_TESTING_FAKE_INFERENCE_RUNNER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/kefo/engines/net/inference_runner.h"

namespace vesko {
namespace testing {

class FakeInferenceRunner : public kefo::NetworkInferenceRunner {
 public:
  // What one Run sees: the input, the auxiliary input (empty without one),
  // and the state as it was before the step; fills `output`
  // (num_outputs values, zeroed before the call).
  using StepFunction = std::function<void(const std::vector<float>& input,
                                          const std::vector<float>& aux,
                                          const std::vector<uint8_t>& state,
                                          std::vector<float>* output)>;

  struct Counters {
    int runs = 0;
    int resets = 0;
    int step_preparations = 0;
    int state_buffer_reads = 0;
    int logging_enabled = 0;
  };

  // state_bytes: the size of the state buffer (0 allowed). Each Run shifts
  // the state one byte towards its front and writes 1 + the position of the
  // input's largest value into its last byte, so the last few inputs (for
  // a one-hot input, the last labels) are visible through the state.
  FakeInferenceRunner(int num_inputs, int num_outputs, int state_bytes = 4);

  // An auxiliary input of `size` floats under `layer_name`.
  void AddAuxInput(const std::string& layer_name, int size);
  void set_step(StepFunction step) { step_ = std::move(step); }
  // When set, every state-buffer read returns a fresh zeroed buffer, like a
  // runner that does not keep what is written into its state.
  void set_unstable_state(bool unstable) { unstable_state_ = unstable; }
  // When set, every Run fails (returns false) and leaves the output alone.
  void set_failing_runs(bool failing) { failing_runs_ = failing; }

  const Counters& counters() const { return counters_; }
  const std::vector<uint8_t>& state() const { return state_; }
  bool logging() const { return logging_; }

  const int* GetInputDims(int* num_dims) override;
  const int* GetOutputDims(int* num_dims) override;
  int GetMaxBatchSize() override { return 1; }
  bool IsStateful() override { return !state_.empty(); }
  void* GetStateBuffer(int* size) override;
  void ResetState() override;
  void ResetState(int batch_index) override { ResetState(); }
  // Step preparation: zeroes the input buffer.
  void ClearBatches() override;
  float* GetInputBuffer(int batch_index) override;
  float* GetAuxDataBuffer(const char* layer_name, int* size) override;
  const float* GetOutputBuffer(int batch_index) override;
  const float* GetOutputBuffer(const char* layer_name, int batch_index, int* size) override;
  bool SetSequenceLength(int length, bool reset_state) override { return length == 1; }
  bool Run() override;
  void EnableLogging() override;
  void DisableLogging() override { logging_ = false; }

 private:
  int input_dims_[3];
  int output_dims_[3];
  std::vector<float> input_;
  std::vector<float> output_;
  std::vector<uint8_t> state_;
  std::vector<uint8_t> scratch_state_;
  std::string aux_name_;
  std::vector<float> aux_;
  StepFunction step_;
  bool unstable_state_ = false;
  bool failing_runs_ = false;
  bool logging_ = false;
  Counters counters_;
};

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_TESTING_FAKE_INFERENCE_RUNNER_H_
