// The RNN-T label model of the dual search: a prediction (decoder) network
// fed the previous label one-hot, and a joint network fed one encoder frame
// and a prediction, both on kefo runners. Label costs are cost_scale times
// the negative log of the joint outputs' softmax at smoothing_temperature.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_KEFO_KEFO_RNNT_MODEL_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_KEFO_KEFO_RNNT_MODEL_H_

#include <memory>
#include <optional>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_params.pb.h"
#include "speech/decoder2/contrib/dual/kefo/tree_state_space.h"
#include "speech/kefo/engines/net/inference_runner.h"
#include "speech/vesko3/lstm/kefo_util.h"

namespace speech_decoder {

// The auxiliary input layer of the joint network that takes the prediction.
inline constexpr char kJointLayerName[] = "joint";

class KefoRnntModel : public StatefulModel {
 public:
  // The way to build a model from configuration: OK and *model, or the
  // INITIALIZATION_ERROR of ValidateKefoRnnFstDecoderParams for parameters
  // that the decoder runner's input count cannot serve.
  static speech::Res Create(const KefoRnnFstDecoderParams& params,
                            std::unique_ptr<kefo::InferenceRunner> decoder_inference,
                            std::unique_ptr<kefo::InferenceRunner> joint_inference,
                            std::unique_ptr<KefoRnntModel>* model);

  // Both runners must be non-null (fatal). `params` are taken as they are:
  // a start label outside the prediction inputs is fatal at the first
  // Reset of a state space.
  KefoRnntModel(const KefoRnnFstDecoderParams& params,
                std::unique_ptr<kefo::InferenceRunner> decoder_inference,
                std::unique_ptr<kefo::InferenceRunner> joint_inference);

  ModelStateSpace* CreateStateSpace() override;

  // One prediction step from `input_state` (null: the initial state) after
  // label `prev_prediction`; the network's new state replaces
  // *output_state. Returns the prediction; nullopt (and *output_state left
  // alone) when the network fails to run.
  std::optional<std::vector<float>> ComputePrediction(const void* input_state,
                                                      int prev_prediction,
                                                      vesko::NeuralNetworkState* output_state);
  // The label costs of one encoder frame and a prediction; *best_label is
  // the index of the smallest (the lowest on ties). Nullopt (and
  // *best_label left alone) when the network fails to run.
  std::optional<std::vector<float>> ComputeJoint(const float* encoder_features, int encoder_features_size,
                                  const std::vector<float>& decoder_features, int* best_label);

  const KefoRnnFstDecoderParams& params() const { return params_; }
  int decoder_calls() const { return decoder_calls_; }
  int joint_calls() const { return joint_calls_; }
  int num_decoder_inputs() const { return num_decoder_inputs_; }
  int num_decoder_outputs() const { return num_decoder_outputs_; }
  int num_joint_inputs() const { return num_joint_inputs_; }
  int num_joint_outputs() const { return num_joint_outputs_; }

 private:
  KefoRnnFstDecoderParams params_;
  std::unique_ptr<kefo::InferenceRunner> decoder_inference_;
  std::unique_ptr<kefo::InferenceRunner> joint_inference_;
  int decoder_calls_ = 0;
  int joint_calls_ = 0;
  int num_decoder_inputs_ = 0;
  int num_decoder_outputs_ = 0;
  int num_joint_inputs_ = 0;
  int num_joint_outputs_ = 0;
};

namespace internal {

// A network that fails to run is the space's Failure (GENERIC_STREAM_FAILURE
// naming the network and the frame, logged once): a record whose prediction
// failed gets zero features of the prediction's width, and from then until
// Reset every label costs kNoLimit and no network runs.
class KefoRnntStateSpace : public BasicRnntStateSpace<KefoRnntState> {
 public:
  explicit KefoRnntStateSpace(KefoRnntModel* model);

  // Takes the expansion limits of the DualSearchParams extension; false
  // for a score cache that holds no rows of encoder output (only
  // pass-through caches do).
  bool Init(const FstSearchParams& params, speech::ScoreCacheInterface* score_cache) override;
  // The frame's encoder output is the score cache's row of that frame, read
  // only when the frame is as wide as the joint's input (otherwise every
  // label of the frame is impossible and the cache reports the frame).
  void StartFrame(int frame_index, const void* frame) override;
  // Prediction plus joint network runs of the model.
  int WorkCount() override;
  // 0 to the joint network's output count - 1.
  LabelRange Labels() override { return {0, model_->num_joint_outputs()}; }

 protected:
  void ComputeInitialPrediction(KefoRnntState* state) override;
  void ComputePrediction(const void* parent_state, KefoRnntState* state) override;
  void ComputeJoint(KefoRnntState* state) override;

 private:
  KefoRnntModel* model_;
  int frame_index_ = 0;
};

}  // namespace internal
}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_KEFO_KEFO_RNNT_MODEL_H_
