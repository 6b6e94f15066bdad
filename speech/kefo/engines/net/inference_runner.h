// The runner of one loaded network, as every client uses it:
//
//   runner->ClearBatches();
//   float* in = runner->GetInputBuffer(b);      // sequence length × input size
//   ...fill in...
//   runner->Run();
//   const float* out = runner->GetOutputBuffer(b);  // sequence length × output size
//
// Slot buffers are time-major ([time][unit]). The state block holds the
// recurrent state of every stateful layer for every slot; clients may copy
// it out and back in to save and restore a state. A slot index outside
// 0 .. max batch size - 1 is fatal. Runners are not synchronized: one thread
// at a time calls them. The runner does not own the configuration it was
// built from, which must outlive it.
#ifndef SPEECH_KEFO_ENGINES_NET_INFERENCE_RUNNER_H_
#define SPEECH_KEFO_ENGINES_NET_INFERENCE_RUNNER_H_

#include "speech/kefo/engines/net/engine_build.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

class InferenceRunner {
 public:
  virtual ~InferenceRunner() = default;

  // {sequence length, max batch size, input size}; *num_dims = 3. Valid
  // until the next SetSequenceLength or destruction.
  virtual const int* GetInputDims(int* num_dims) = 0;
  virtual const int* GetOutputDims(int* num_dims) = 0;
  virtual int GetMaxBatchSize() = 0;
  virtual bool IsStateful() = 0;
  // The state block (16-byte aligned) and its size in bytes.
  virtual void* GetStateBuffer(int* size) = 0;
  virtual void ResetState() = 0;
  virtual void ResetState(int batch_index) = 0;
  // Forgets which slots are in use.
  virtual void ClearBatches() = 0;
  // The slot's input block; marks the slot in use.
  virtual float* GetInputBuffer(int batch_index) = 0;
  // The auxiliary input of a named layer and its length in floats, or null.
  virtual float* GetAuxDataBuffer(const char* layer_name, int* size) = 0;
  // The slot's output block, valid until the next Run, SetSequenceLength
  // or destruction.
  virtual const float* GetOutputBuffer(int batch_index) = 0;
  // The output of a named layer and its width, or null; one-slot runners
  // only.
  virtual const float* GetOutputBuffer(const char* layer_name, int batch_index, int* size) = 0;
  // Makes every later Run process `length` steps (buffers grown, contents
  // dropped); with reset_state also resets the state. False when a layer
  // refuses the length.
  virtual bool SetSequenceLength(int length, bool reset_state) = 0;
  // Runs the network on the slots in use; true on success.
  virtual bool Run() = 0;
};

class NetworkInferenceRunner : public InferenceRunner {
 public:
  // Switch the recording of each Run into the attached log on and off;
  // without a log they do nothing.
  virtual void EnableLogging() = 0;
  virtual void DisableLogging() = 0;
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_INFERENCE_RUNNER_H_
