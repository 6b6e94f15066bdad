// The two kefo networks of an RNN-T model as the RNN-T beam search drives
// them: the prediction network, fed the previous label one-hot and its
// saved recurrent state, and the joint network, fed one encoder frame and
// one prediction (through the auxiliary input of layer "joint"), which
// emits log-probabilities over the labels.
//
// One search drives a model on one thread; nothing is locked.
#ifndef SPEECH_VESKO3_LSTM_KEFO_RNNT_H_
#define SPEECH_VESKO3_LSTM_KEFO_RNNT_H_

#include <memory>
#include <optional>
#include <vector>

#include "speech/kefo/engines/net/inference_log.h"
#include "speech/kefo/engines/net/inference_runner.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/vesko3/lstm/kefo_util.h"

namespace speech {

// The auxiliary input layer of the joint network that takes the prediction.
inline constexpr char kJointLayerName[] = "joint";

class KefoRnnt {
 public:
  // Takes over both runners (fatal when null). The widths are the last
  // dimensions of the runners' input and output shapes.
  KefoRnnt(std::unique_ptr<kefo::InferenceRunner> decoder_inference,
           std::unique_ptr<kefo::InferenceRunner> joint_inference);
  // One-step, one-slot runners of the two configurations (which must
  // outlive this), recording into the two logs; fatal when the engine
  // refuses a configuration. The widths are the configurations' counts.
  KefoRnnt(const kefo::NeuralNetworkConfig& decoder_config,
           const kefo::NeuralNetworkConfig& joint_config, kefo::InferenceLog* decoder_inference_log,
           kefo::InferenceLog* joint_inference_log);

  // One prediction step after label `prev_prediction` (fatal outside
  // [0, num_decoder_inputs())), from `prev_state` (a block saved by an
  // earlier step; null: the initial state). The network's new state goes
  // to *new_state, which must be empty. Returns num_decoder_outputs()
  // values; nullopt (and *new_state left empty) when the network fails to
  // run.
  std::optional<std::vector<float>> Predict(int prev_prediction, const void* prev_state,
                                            vesko::NeuralNetworkState* new_state);
  // The label probabilities (num_joint_outputs() values) of one encoder
  // frame (exactly num_joint_inputs() values, fatal otherwise) and one
  // prediction (the size of the joint's "joint" input, fatal otherwise);
  // nullopt when the network fails to run.
  std::optional<std::vector<float>> Joint(const std::vector<float>& encoder_features,
                                          const std::vector<float>& decoder_features);
  // The same into *probs (resized; its storage is reused when large enough);
  // false, with *probs unspecified, when the network fails to run.
  bool Joint(const std::vector<float>& encoder_features,
             const std::vector<float>& decoder_features, std::vector<float>* probs);
  // Both networks back to their initial recurrent state.
  void Reset();

  int num_decoder_inputs() const { return num_decoder_inputs_; }
  int num_decoder_outputs() const { return num_decoder_outputs_; }
  int num_joint_inputs() const { return num_joint_inputs_; }
  int num_joint_outputs() const { return num_joint_outputs_; }

 private:
  std::unique_ptr<kefo::InferenceRunner> decoder_inference_;
  std::unique_ptr<kefo::InferenceRunner> joint_inference_;
  int num_decoder_inputs_ = 0;
  int num_decoder_outputs_ = 0;
  int num_joint_inputs_ = 0;
  int num_joint_outputs_ = 0;
};

}  // namespace speech

#endif  // SPEECH_VESKO3_LSTM_KEFO_RNNT_H_
