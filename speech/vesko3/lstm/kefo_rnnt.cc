/*
 * Drives the two networks of an RNN-T model, one label or one encoder frame and prediction pair at
 * a time. Both constructors end with owned runners and four widths, which later calls use to check
 * arguments and to size results. Predict hands its work to vesko::RunPredictionStep, while Joint
 * fills two input buffers itself and turns the log-probabilities into probabilities. A network
 * that fails to run is reported to the caller, but an argument of the wrong size or range ends the
 * process.
 */
#include "speech/vesko3/lstm/kefo_rnnt.h"

#include <algorithm>

#include <Eigen/Core>

#include "base/logging.h"
#include "speech/kefo/inference_engine.h"
#include "speech/vesko3/lstm/kefo_util.h"

namespace speech {

KefoRnnt::KefoRnnt(std::unique_ptr<kefo::InferenceRunner> decoder_inference,
                   std::unique_ptr<kefo::InferenceRunner> joint_inference) {
  CHECK_NOTNULL(decoder_inference);
  CHECK_NOTNULL(joint_inference);
  // After these moves the parameters are empty, so the widths below have to be read through the
  // members.
  decoder_inference_ = std::move(decoder_inference);
  joint_inference_ = std::move(joint_inference);
  num_decoder_inputs_ = vesko::RunnerInputWidth(decoder_inference_.get());
  num_decoder_outputs_ = vesko::RunnerOutputWidth(decoder_inference_.get());
  num_joint_inputs_ = vesko::RunnerInputWidth(joint_inference_.get());
  num_joint_outputs_ = vesko::RunnerOutputWidth(joint_inference_.get());
}

KefoRnnt::KefoRnnt(const kefo::NeuralNetworkConfig& decoder_config,
                   const kefo::NeuralNetworkConfig& joint_config,
                   kefo::InferenceLog* decoder_inference_log,
                   kefo::InferenceLog* joint_inference_log)
    : num_decoder_inputs_(decoder_config.n_inputs),
      num_decoder_outputs_(decoder_config.n_outputs),
      num_joint_inputs_(joint_config.n_inputs),
      num_joint_outputs_(joint_config.n_outputs) {
  // One slot (batch 1), one step per run (sequence length 1).
  kefo::NetworkInferenceRunner* decoder =
      CHECK_NOTNULL(kefo::InferenceEngine::createRunnerWithLogging(
          decoder_config, 1 /* batch */, 1 /* sequence */, decoder_inference_log));
  // The member owns the runner from here on; the local pointer keeps the type the engine returned,
  // for the EnableLogging call.
  decoder_inference_.reset(decoder);
  decoder->EnableLogging();
  kefo::NetworkInferenceRunner* joint =
      CHECK_NOTNULL(kefo::InferenceEngine::createRunnerWithLogging(
          joint_config, 1 /* batch */, 1 /* sequence */, joint_inference_log));
  joint_inference_.reset(joint);
  joint->EnableLogging();
}

std::optional<std::vector<float>> KefoRnnt::Predict(int prev_prediction, const void* prev_state,
                                                    vesko::NeuralNetworkState* new_state) {
  // RunPredictionStep writes a 1 at this index without a check of its own. With 3 inputs, labels 0
  // to 2 pass, and 3 or -1 stops here.
  CHECK(prev_prediction < num_decoder_inputs_) << "prev_prediction < num_decoder_inputs_";
  CHECK(prev_prediction >= 0) << "prev_prediction >= 0";
  return vesko::RunPredictionStep(decoder_inference_.get(), num_decoder_inputs_,
                                  num_decoder_outputs_, prev_prediction, prev_state, new_state);
}

std::optional<std::vector<float>> KefoRnnt::Joint(const std::vector<float>& encoder_features,
                                                  const std::vector<float>& decoder_features) {
  // The other overload does the work; on failure its unspecified contents are discarded rather
  // than returned.
  std::vector<float> probs;
  if (!Joint(encoder_features, decoder_features, &probs)) return std::nullopt;
  return probs;
}

bool KefoRnnt::Joint(const std::vector<float>& encoder_features,
                     const std::vector<float>& decoder_features, std::vector<float>* probs) {
  joint_inference_->ClearBatches();
  CHECK(num_joint_inputs_ == static_cast<int>(encoder_features.size()))
      << "num_joint_inputs_ == encoder_features.size()";
  // The copy is bounded by the size of the vector alone, so the width check has to come first.
  std::copy(encoder_features.begin(), encoder_features.end(), joint_inference_->GetInputBuffer(0));
  int dnn_aux_buf_size = 0;
  float* aux = joint_inference_->GetAuxDataBuffer(kJointLayerName, &dnn_aux_buf_size);
  CHECK(aux != nullptr) << "joint_inference_->GetAuxDataBuffer(kJointLayerName, &dnn_aux_buf_size)";
  // The runner reports the size of its auxiliary buffer, and the copy below must fill exactly that
  // many values.
  CHECK(dnn_aux_buf_size == static_cast<int>(decoder_features.size()))
      << "dnn_aux_buf_size == decoder_features.size()";
  std::copy(decoder_features.begin(), decoder_features.end(), aux);
  if (!joint_inference_->Run()) return false;
  // The network emits log-probabilities. Their exponentials over the whole
  // label set are most of a search step's time: computed a vector at a time.
  const float* out = joint_inference_->GetOutputBuffer(0);
  // The map below writes straight into this storage, so the vector needs its final size first. A
  // log-probability of -0.5 becomes about 0.607.
  probs->resize(num_joint_outputs_);
  Eigen::Map<Eigen::ArrayXf>(probs->data(), num_joint_outputs_) =
      Eigen::Map<const Eigen::ArrayXf>(out, num_joint_outputs_).exp();
  return true;
}

// Predict sets the prediction network's state on each call, by reset or by load. Joint does
// neither, so a joint network with recurrent state carries it on until this call.
void KefoRnnt::Reset() {
  decoder_inference_->ResetState();
  joint_inference_->ResetState();
}

}  // namespace speech
