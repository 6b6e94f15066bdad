// The inference log that writes kefo::NetworkInferenceLog messages: the log
// owns the message and the step records it handed out, each step record
// its layer records. The owner reads or serialises the message, and may
// Clear() the log between runs.
#ifndef SPEECH_KEFO_ENGINES_NET_INFERENCE_LOG_PROTO_H_
#define SPEECH_KEFO_ENGINES_NET_INFERENCE_LOG_PROTO_H_

#include <memory>
#include <vector>

#include "speech/kefo/engines/net/inference_log.h"
#include "speech/kefo/engines/net/network_inference_log.pb.h"

namespace kefo {

class LayerLogProto : public LayerLog {
 public:
  // Writes into `log`, which stays owned by the step's message.
  explicit LayerLogProto(LayerInferenceLog* log) : layer_inference_log_(log) {}

  // Fatal for a log type outside 0 to 18.
  void LogRange(int log_type, const float range[2], int connection_id) override;
  void AddOutput(float value) override;
  void SetLayerId(int layer_id) override;
  void SetInputId(int input_id) override;

 private:
  LayerInferenceLog* layer_inference_log_;
};

class InferenceStepLogProto : public InferenceStepLog {
 public:
  explicit InferenceStepLogProto(NetworkInferenceStepLog* log)
      : network_inference_step_log_(log) {}

  LayerLog* AddLayerLog() override;
  void SetStep(int step) override;

 private:
  NetworkInferenceStepLog* network_inference_step_log_;
  std::vector<std::unique_ptr<LayerLogProto>> layer_logs_;
};

class InferenceLogProto : public InferenceLog {
 public:
  InferenceLogProto() = default;
  InferenceLogProto(const InferenceLogProto&) = delete;
  InferenceLogProto& operator=(const InferenceLogProto&) = delete;

  InferenceStepLog* AddStep() override;
  const NetworkInferenceLog& GetNetworkInferenceLog() const { return log_; }
  // Empties the message and frees every record handed out before; those
  // records must not be used afterwards.
  void Clear();

 private:
  NetworkInferenceLog log_;
  std::vector<std::unique_ptr<InferenceStepLogProto>> step_logs_;
};

}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_INFERENCE_LOG_PROTO_H_
