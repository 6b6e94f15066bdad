// A TensorFlow Lite interpreter behind the kefo runner interface: one batch
// slot, the interpreter's variable tensors as the recurrent state.
//
// State block (32-bit integers, host order): a stamp, the generation the
// block was last filled at (0 = out of date), then per variable tensor in
// the interpreter's order its index and its raw data. A client saves a state
// by copying the block out and loads it by copying it back before a Run;
// Run restores a block whose stamp is neither 0 nor the current generation.
#ifndef SPEECH_KEFO_TFLITE_TFLITE_INFERENCE_RUNNER_H_
#define SPEECH_KEFO_TFLITE_TFLITE_INFERENCE_RUNNER_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "speech/kefo/engines/net/inference_runner.h"
#include "speech/kefo/tflite/tflite_api.h"

namespace kefo {

class TfLiteInferenceRunner : public InferenceRunner {
 public:
  // Takes a built interpreter whose input list has position `input_index`.
  // Fatal when its tensors cannot be allocated, or when the input has both
  // a sequence and a batch dimension above 1.
  TfLiteInferenceRunner(std::unique_ptr<kefo_tflite::Interpreter> interpreter, int input_index,
                        int output_index);
  ~TfLiteInferenceRunner() override;

  const int* GetInputDims(int* num_dims) override;
  const int* GetOutputDims(int* num_dims) override;
  int GetMaxBatchSize() override { return max_batch_size_; }
  bool IsStateful() override;
  void* GetStateBuffer(int* size) override;
  void ResetState() override;
  void ResetState(int batch_index) override;
  void ClearBatches() override {}
  float* GetInputBuffer(int batch_index) override;
  float* GetAuxDataBuffer(const char* layer_name, int* size) override;
  const float* GetOutputBuffer(int batch_index) override;
  const float* GetOutputBuffer(const char* layer_name, int batch_index, int* size) override;
  bool SetSequenceLength(int length, bool reset_state) override;
  bool Run() override;

 private:
  friend class TfLiteInferenceRunnerPeer;
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };

  kefo_tflite::TfLiteTensor* InputTensor();
  kefo_tflite::TfLiteTensor* OutputTensor();
  int ComputeStateSize();
  bool RestoreState();
  void AdvanceGeneration();

  int max_batch_size_ = 1;
  std::unique_ptr<void, FreeDeleter> state_;
  int state_size_ = 0;
  int input_index_;
  int output_index_;
  // Never 0, so that a stamp of 0 always means out of date.
  uint32_t generation_ = 1;
  std::unique_ptr<kefo_tflite::Interpreter> interpreter_;
};

// Builds the model's interpreter (fatal when that fails). Null, with an
// ERROR logged, when `input_index` is not a position in its input list. `resolver` is needed only during the call; `model`
// must outlive the runner.
std::unique_ptr<TfLiteInferenceRunner> CreateTfLiteInferenceRunner(
    const kefo_tflite::FlatBufferModel& model, const kefo_tflite::OpResolver& resolver,
    int input_index, int output_index);

}  // namespace kefo

#endif  // SPEECH_KEFO_TFLITE_TFLITE_INFERENCE_RUNNER_H_
