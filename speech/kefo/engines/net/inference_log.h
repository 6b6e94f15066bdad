// The interfaces through which a network runner and its layers record one
// run: a log of steps (one per Run), each step a list of layer records (one
// per layer and time step), each layer record the ranges of its products and
// its outputs. The records belong to whatever handed them out; the only
// implementation writes protocol-buffer messages (inference_log_proto.h, in
// the full build). Nothing is synchronized: one log serves one runner.
#ifndef SPEECH_KEFO_ENGINES_NET_INFERENCE_LOG_H_
#define SPEECH_KEFO_ENGINES_NET_INFERENCE_LOG_H_

namespace kefo {

class LayerLog {
 public:
  virtual ~LayerLog() = default;
  // range[0] the minimum, range[1] the maximum; log_type 0 to 18 selects
  // the record's fields; connection_id -1 leaves the id unset.
  virtual void LogRange(int log_type, const float range[2], int connection_id) = 0;
  virtual void AddOutput(float value) = 0;
  virtual void SetLayerId(int layer_id) = 0;
  virtual void SetInputId(int input_id) = 0;
};

class InferenceStepLog {
 public:
  virtual ~InferenceStepLog() = default;
  // A new layer record, owned by the step.
  virtual LayerLog* AddLayerLog() = 0;
  virtual void SetStep(int step) = 0;
};

class InferenceLog {
 public:
  virtual ~InferenceLog() = default;
  // A new step record, owned by the log.
  virtual InferenceStepLog* AddStep() = 0;
};

}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_INFERENCE_LOG_H_
