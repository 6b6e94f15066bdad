/*
 * Runs one interpreter as a single-slot sequence model and lets a client save and load its
 * recurrent state as one block of memory. A client writes through GetInputBuffer, calls Run and
 * reads GetOutputBuffer; SetSequenceLength reshapes the input between runs. GetStateBuffer copies
 * the variable tensors into state_, and Run copies them back through RestoreState when the stamp
 * at the head of state_ shows a load. Run and ResetState both advance generation_ and clear that
 * stamp, which is how a block goes out of date.
 */
#include "speech/kefo/tflite/tflite_inference_runner.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace kefo {

using kefo_tflite::kTfLiteFloat32;
using kefo_tflite::kTfLiteOk;
using kefo_tflite::TfLiteTensor;

TfLiteInferenceRunner::TfLiteInferenceRunner(std::unique_ptr<kefo_tflite::Interpreter> interpreter,
                                             int input_index, int output_index)
    : input_index_(input_index), output_index_(output_index), interpreter_(std::move(interpreter)) {
  CHECK(interpreter_ != nullptr);
  CHECK(interpreter_->AllocateTensors() == kTfLiteOk);
  TfLiteTensor* input = InputTensor();
  // InputTensor's later callers use the result without a null check, so the constructor has to
  // rule null out. The output position is not checked here; OutputTensor's callers handle null
  // instead.
  CHECK(input != nullptr && input->dims != nullptr);
  const kefo_tflite::TfLiteIntArray* input_dims = input->dims;
  // Sequences run with one batch row: [time][1][features], or [time][features].
  CHECK(!(input_dims->size == 3 && input_dims->data[1] > 1))
      << "Runner instances does not support both sequences and batches.";
  interpreter_->ResetVariableTensors();
}

TfLiteInferenceRunner::~TfLiteInferenceRunner() = default;

TfLiteTensor* TfLiteInferenceRunner::InputTensor() {
  const std::vector<int>& inputs = interpreter_->inputs();
  if (input_index_ < 0 || static_cast<size_t>(input_index_) >= inputs.size()) return nullptr;
  return interpreter_->tensor(inputs[input_index_]);
}

TfLiteTensor* TfLiteInferenceRunner::OutputTensor() {
  const std::vector<int>& outputs = interpreter_->outputs();
  if (output_index_ < 0 || static_cast<size_t>(output_index_) >= outputs.size()) return nullptr;
  return interpreter_->tensor(outputs[output_index_]);
}

const int* TfLiteInferenceRunner::GetInputDims(int* num_dims) {
  const TfLiteTensor* t = InputTensor();
  *num_dims = t->dims->size;
  return t->dims->data;
}

const int* TfLiteInferenceRunner::GetOutputDims(int* num_dims) {
  const TfLiteTensor* t = OutputTensor();
  if (t == nullptr || t->dims == nullptr) {
    *num_dims = 0;
    return nullptr;
  }
  *num_dims = t->dims->size;
  return t->dims->data;
}

bool TfLiteInferenceRunner::IsStateful() { return !interpreter_->variables().empty(); }

int TfLiteInferenceRunner::ComputeStateSize() {
  size_t size = sizeof(int32_t);
  for (int index : interpreter_->variables()) {
    const TfLiteTensor* t = interpreter_->tensor(index);
    size += sizeof(int32_t) + (t != nullptr ? t->bytes : 0);
  }
  return static_cast<int>(size);
}

void* TfLiteInferenceRunner::GetStateBuffer(int* size) {
  const int needed = ComputeStateSize();
  // The variable tensors change size only when the input is resized; the
  // block then follows them.
  if (state_ == nullptr || needed != state_size_) {
    // aligned_alloc wants a size that is a multiple of the alignment: 36 bytes become 51 / 16 * 16
    // = 48. Zeroing the block gives it stamp 0, which never equals generation_, so a new block is
    // always filled below.
    const size_t rounded = (static_cast<size_t>(needed) + 15) / 16 * 16;
    state_.reset(std::aligned_alloc(16, rounded));
    CHECK(state_ != nullptr) << "Unable to allocate graph's state.";
    std::memset(state_.get(), 0, rounded);
    state_size_ = needed;
  }
  char* block = static_cast<char*>(state_.get());
  int32_t stamp;
  std::memcpy(&stamp, block, sizeof(stamp));
  // A stamp equal to generation_ means no Run or reset since the last fill, so the block is
  // returned as it is. Any other stamp leads to a refill, including that of a block a client has
  // just copied in; such a load must therefore be followed by Run with no GetStateBuffer in
  // between.
  if (static_cast<uint32_t>(stamp) != generation_) {
    stamp = static_cast<int32_t>(generation_);
    std::memcpy(block, &stamp, sizeof(stamp));
    char* p = block + sizeof(int32_t);
    for (int index : interpreter_->variables()) {
      const TfLiteTensor* t = interpreter_->tensor(index);
      const int32_t index32 = index;
      std::memcpy(p, &index32, sizeof(index32));
      p += sizeof(index32);
      if (t != nullptr && t->bytes > 0) {
        std::memcpy(p, t->data, t->bytes);
        p += t->bytes;
      }
    }
  }
  *size = state_size_;
  return state_.get();
}

void TfLiteInferenceRunner::ResetState() {
  CHECK(interpreter_->ResetVariableTensors() == kTfLiteOk) << "Clearing model state failed.";
  // Drops the block's content, including a load that no Run has picked up yet.
  if (state_ != nullptr) std::memset(state_.get(), 0, sizeof(int32_t));
  // A block saved before the reset and copied back is a pending load again.
  AdvanceGeneration();
}

void TfLiteInferenceRunner::ResetState(int index) {
  CHECK(index >= 0);
  CHECK(max_batch_size_ > index);
  ResetState();
}

float* TfLiteInferenceRunner::GetInputBuffer(int index) {
  CHECK(index >= 0);
  CHECK(max_batch_size_ > index);
  return static_cast<float*>(InputTensor()->data);
}

const float* TfLiteInferenceRunner::GetOutputBuffer(int index) {
  CHECK(index >= 0);
  CHECK(max_batch_size_ > index);
  const TfLiteTensor* t = OutputTensor();
  if (t == nullptr || t->type != kTfLiteFloat32) return nullptr;
  return static_cast<const float*>(t->data);
}

namespace {

// The first tensor of `list` whose name begins with `prefix`.
TfLiteTensor* FindByPrefix(kefo_tflite::Interpreter* interpreter, const std::vector<int>& list,
                           const char* prefix, int* size) {
  const size_t n = prefix != nullptr ? std::strlen(prefix) : 0;
  for (int index : list) {
    TfLiteTensor* t = interpreter->tensor(index);
    if (t == nullptr || t->name == nullptr || prefix == nullptr) continue;
    if (std::strncmp(t->name, prefix, n) != 0) continue;
    // Counts elements, not bytes: {2, 1, 4} gives 8. Without dims the tensor counts as one
    // element.
    int count = 1;
    if (t->dims != nullptr) {
      for (int d = 0; d < t->dims->size; ++d) count *= t->dims->data[d];
    }
    *size = count;
    return t;
  }
  *size = 0;
  return nullptr;
}

}  // namespace

float* TfLiteInferenceRunner::GetAuxDataBuffer(const char* layer_name, int* size) {
  TfLiteTensor* t = FindByPrefix(interpreter_.get(), interpreter_->inputs(), layer_name, size);
  return t != nullptr ? static_cast<float*>(t->data) : nullptr;
}

const float* TfLiteInferenceRunner::GetOutputBuffer(const char* layer_name, int index, int* size) {
  CHECK(index >= 0);
  CHECK(max_batch_size_ > index);
  // Searches the whole output list, not just output_index_, and does not check the type, unlike
  // the overload that takes only an index.
  TfLiteTensor* t = FindByPrefix(interpreter_.get(), interpreter_->outputs(), layer_name, size);
  return t != nullptr ? static_cast<const float*>(t->data) : nullptr;
}

bool TfLiteInferenceRunner::SetSequenceLength(int length, bool reset_state) {
  const kefo_tflite::TfLiteIntArray* input_dims = InputTensor()->dims;
  CHECK(input_dims->size == 3) << "Input tensor is expected to have a sequence dimension.";
  if (input_dims->data[0] != length) {
    const std::vector<int> dims = {length, input_dims->data[1], input_dims->data[2]};
    if (interpreter_->ResizeInputTensor(interpreter_->inputs()[input_index_], dims) != kTfLiteOk) {
      return false;
    }
    // Resized tensors need storage again before use, and it may move: pointers from earlier buffer
    // calls must be fetched anew.
    CHECK(interpreter_->AllocateTensors() == kTfLiteOk);
  }
  if (reset_state) ResetState();
  return true;
}

// Works in two passes, first checking every index and then copying, so a mismatch in the last
// variable leaves the first untouched. state_ must exist; Run checks that before calling.
bool TfLiteInferenceRunner::RestoreState() {
  const char* block = static_cast<const char*>(state_.get());
  const std::vector<int>& variables = interpreter_->variables();
  // The block is applied only when it was filled from this interpreter's
  // variables: the same indices, in order, with the same sizes. A block of
  // another model would otherwise write into arbitrary tensors.
  if (ComputeStateSize() != state_size_) {
    LOG(ERROR) << "The state block does not match the model's variable tensors.";
    return false;
  }
  const char* p = block + sizeof(int32_t);
  for (int index : variables) {
    int32_t stored;
    std::memcpy(&stored, p, sizeof(stored));
    if (stored != index) {
      LOG(ERROR) << "The state block does not match the model's variable tensors.";
      return false;
    }
    // Steps over the stored index and the data: with 8 bytes in the first tensor, the second index
    // is read at offset 4 + 4 + 8 = 16.
    p += sizeof(stored) + interpreter_->tensor(index)->bytes;
  }
  p = block + sizeof(int32_t);
  for (int index : variables) {
    TfLiteTensor* t = interpreter_->tensor(index);
    p += sizeof(int32_t);
    if (t->bytes > 0) std::memcpy(t->data, p, t->bytes);
    p += t->bytes;
  }
  return true;
}

void TfLiteInferenceRunner::AdvanceGeneration() {
  ++generation_;
  if (generation_ == 0) generation_ = 1;
}

bool TfLiteInferenceRunner::Run() {
  bool ok = true;
  if (state_ != nullptr) {
    int32_t stamp;
    std::memcpy(&stamp, state_.get(), sizeof(stamp));
    // 0 means nothing to load, and generation_ itself means the block was filled after the last
    // Run or reset, so the variables already hold it. Anything else was copied in by the client.
    if (stamp != 0 && static_cast<uint32_t>(stamp) != generation_) ok = RestoreState();
  }
  if (ok) ok = interpreter_->Invoke() == kTfLiteOk;
  AdvanceGeneration();
  // Without this, a stamp of 5 left beside a generation_ of 6 would look like a load, and the next
  // Run would put the old state back. It happens after failures too, so a rejected block is not
  // tried again.
  if (state_ != nullptr) std::memset(state_.get(), 0, sizeof(int32_t));
  return ok;
}

std::unique_ptr<TfLiteInferenceRunner> CreateTfLiteInferenceRunner(
    const kefo_tflite::FlatBufferModel& model, const kefo_tflite::OpResolver& resolver,
    int input_index, int output_index) {
  std::unique_ptr<kefo_tflite::Interpreter> interpreter_;
  kefo_tflite::InterpreterBuilder(model.GetModel(), resolver)(&interpreter_);
  CHECK(interpreter_ != nullptr);
  // Checked before the constructor, whose CHECK would end the process for the same position.
  if (input_index < 0 || static_cast<size_t>(input_index) >= interpreter_->inputs().size()) {
    LOG(ERROR) << "The model has no input " << input_index << ".";
    return nullptr;
  }
  return std::make_unique<TfLiteInferenceRunner>(std::move(interpreter_), input_index,
                                                 output_index);
}

}  // namespace kefo
