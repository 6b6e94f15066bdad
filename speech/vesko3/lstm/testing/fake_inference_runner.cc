/*
 * Stands in for a neural network runner with plain in-memory buffers and no model. A caller clears
 * the input, fills it through the returned pointer, calls Run and reads the output. Run delegates
 * the output to an optional step callback and keeps a byte history of past inputs in the state.
 * Counters record calls so that tests can check them.
 */
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace vesko {
namespace testing {

FakeInferenceRunner::FakeInferenceRunner(int num_inputs, int num_outputs, int state_bytes)
    : input_dims_{1, 1, num_inputs},
      output_dims_{1, 1, num_outputs},
      input_(num_inputs),
      output_(num_outputs),
      state_(state_bytes) {}

void FakeInferenceRunner::AddAuxInput(const std::string& layer_name, int size) {
  aux_name_ = layer_name;
  // Only one aux layer is held, so a second call replaces the name and data of the first.
  aux_.assign(size, 0.0f);
}

const int* FakeInferenceRunner::GetInputDims(int* num_dims) {
  *num_dims = 3;
  return input_dims_;
}

const int* FakeInferenceRunner::GetOutputDims(int* num_dims) {
  *num_dims = 3;
  return output_dims_;
}

void* FakeInferenceRunner::GetStateBuffer(int* size) {
  ++counters_.state_buffer_reads;
  *size = static_cast<int>(state_.size());
  if (unstable_state_) {
    // Callers get zeros here, and their writes do not reach state_.
    scratch_state_.assign(state_.size(), 0);
    return scratch_state_.data();
  }
  return state_.data();
}

void FakeInferenceRunner::ResetState() {
  ++counters_.resets;
  std::fill(state_.begin(), state_.end(), 0);
}

void FakeInferenceRunner::ClearBatches() {
  ++counters_.step_preparations;
  std::fill(input_.begin(), input_.end(), 0.0f);
}

float* FakeInferenceRunner::GetInputBuffer(int batch_index) {
  CHECK_EQ(batch_index, 0);
  return input_.data();
}

float* FakeInferenceRunner::GetAuxDataBuffer(const char* layer_name, int* size) {
  if (aux_name_.empty() || aux_name_ != layer_name) {
    *size = 0;
    return nullptr;
  }
  *size = static_cast<int>(aux_.size());
  return aux_.data();
}

const float* FakeInferenceRunner::GetOutputBuffer(int batch_index) {
  CHECK_EQ(batch_index, 0);
  return output_.data();
}

const float* FakeInferenceRunner::GetOutputBuffer(const char* layer_name, int batch_index,
                                                  int* size) {
  *size = 0;
  return nullptr;
}

bool FakeInferenceRunner::Run() {
  ++counters_.runs;
  // A failing run is still counted but leaves output and state untouched.
  if (failing_runs_) return false;
  std::fill(output_.begin(), output_.end(), 0.0f);
  // The callback sees the state before this step's input is added to it.
  if (step_) step_(input_, aux_, state_, &output_);
  if (!state_.empty()) {
    // Drops the oldest byte and appends the peak input index plus one: {0, 2, 5} with a peak at
    // index 3 becomes {2, 5, 4}. Ties take the lowest index, so an all-zero input appends 1.
    std::rotate(state_.begin(), state_.begin() + 1, state_.end());
    const auto top = std::max_element(input_.begin(), input_.end());
    state_.back() = static_cast<uint8_t>(top == input_.end() ? 0 : top - input_.begin() + 1);
  }
  return true;
}

void FakeInferenceRunner::EnableLogging() {
  ++counters_.logging_enabled;
  logging_ = true;
}

}  // namespace testing
}  // namespace vesko
