/*
 * Computes RNN-T label costs for the dual search by running a prediction network and a joint
 * network. KefoRnntModel owns the runners and counts their runs; the state spaces it creates hold
 * a pointer to it and so share both. A space needs Init first, for the score cache, and then
 * StartFrame picks the encoder row that later joint runs read. Predictions are stored in the state
 * records and feed both the joint network and the predictions of child records. A failed run is
 * recorded as the space's failure, after which costs are filled in without running a network.
 */
#include "speech/decoder2/contrib/dual/kefo/kefo_rnnt_model.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/vesko3/lstm/kefo_util.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder2/contrib/dual/dual_search_params.pb.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_params_validation.h"
#include "speech/decoder2/contrib/dual/kefo/smoothed_costs.h"
#include "speech/decoder2/fst_search_params.pb.h"

namespace speech_decoder {
speech::Res KefoRnntModel::Create(const KefoRnnFstDecoderParams& params,
                                  std::unique_ptr<kefo::InferenceRunner> decoder_inference,
                                  std::unique_ptr<kefo::InferenceRunner> joint_inference,
                                  std::unique_ptr<KefoRnntModel>* model) {
  // Checked ahead of the constructor's own check because the validation below already reads this
  // runner's input width.
  CHECK_NOTNULL(decoder_inference.get());
  speech::Res res =
      ValidateKefoRnnFstDecoderParams(params, vesko::RunnerInputWidth(decoder_inference.get()));
  // On refusal *model keeps its previous value, and both runners are destroyed, since they were
  // passed by value.
  if (!res.ok()) return res;
  model->reset(
      new KefoRnntModel(params, std::move(decoder_inference), std::move(joint_inference)));
  return res;
}

KefoRnntModel::KefoRnntModel(const KefoRnnFstDecoderParams& params,
                             std::unique_ptr<kefo::InferenceRunner> decoder_inference,
                             std::unique_ptr<kefo::InferenceRunner> joint_inference)
    : params_(params),
      decoder_inference_(std::move(decoder_inference)),
      joint_inference_(std::move(joint_inference)) {
  // The checks use the members because the arguments have been moved from and are null by now.
  CHECK_NOTNULL(decoder_inference_.get());
  CHECK_NOTNULL(joint_inference_.get());
  num_decoder_inputs_ = vesko::RunnerInputWidth(decoder_inference_.get());
  num_decoder_outputs_ = vesko::RunnerOutputWidth(decoder_inference_.get());
  num_joint_inputs_ = vesko::RunnerInputWidth(joint_inference_.get());
  num_joint_outputs_ = vesko::RunnerOutputWidth(joint_inference_.get());
  // Label 0, the blank, must exist for every state.
  CHECK(num_joint_outputs_ > 0) << "the joint network has no outputs";
}

ModelStateSpace* KefoRnntModel::CreateStateSpace() {
  // The caller takes ownership of the space. The space keeps a plain pointer to this model, so the
  // model must outlive it.
  return new internal::KefoRnntStateSpace(this);
}

std::optional<std::vector<float>> KefoRnntModel::ComputePrediction(
    const void* input_state, int prev_prediction, vesko::NeuralNetworkState* output_state) {
  CHECK(prev_prediction < num_decoder_inputs_) << "prev_prediction < num_decoder_inputs_";
  CHECK(prev_prediction >= 0) << "prev_prediction >= 0";
  // Counted before the run, so a failed prediction counts as work, whereas joint_calls_ grows only
  // after a successful run.
  ++decoder_calls_;
  return vesko::RunPredictionStep(decoder_inference_.get(), num_decoder_inputs_,
                                  num_decoder_outputs_, prev_prediction, input_state,
                                  output_state);
}

std::optional<std::vector<float>> KefoRnntModel::ComputeJoint(
    const float* encoder_features, int encoder_features_size,
    const std::vector<float>& decoder_features, int* best_label) {
  joint_inference_->ClearBatches();
  // The copy below writes encoder_features_size floats into a buffer sized for num_joint_inputs_,
  // so the two must agree.
  CHECK(num_joint_inputs_ == encoder_features_size) << "num_joint_inputs_ == encoder_features_size";
  std::copy(encoder_features, encoder_features + encoder_features_size,
            joint_inference_->GetInputBuffer(0));
  int dnn_aux_buf_size = 0;
  float* aux = joint_inference_->GetAuxDataBuffer(kJointLayerName, &dnn_aux_buf_size);
  CHECK_NOTNULL(aux);
  CHECK(dnn_aux_buf_size == static_cast<int>(decoder_features.size()))
      << "dnn_aux_buf_size == decoder_features.size()";
  std::copy(decoder_features.begin(), decoder_features.end(), aux);
  // Returning here leaves *best_label and joint_calls_ untouched.
  if (!joint_inference_->Run()) return std::nullopt;
  const float* out = joint_inference_->GetOutputBuffer(0);
  std::vector<float> costs(out, out + num_joint_outputs_);
  // Turns the copied outputs into costs in place. With temperature and scale 1, outputs {0, 2, 2,
  // -1} become about {2.78, 0.78, 0.78, 3.78}. min_element returns the first minimum, so the tie
  // of labels 1 and 2 gives best label 1.
  SmoothCosts(true, &costs, params_.smoothing_temperature(), params_.cost_scale());
  *best_label = static_cast<int>(std::min_element(costs.begin(), costs.end()) - costs.begin());
  ++joint_calls_;
  return costs;
}

namespace internal {

// The base is initialized before model_, so its arguments must come from the constructor
// parameter.
KefoRnntStateSpace::KefoRnntStateSpace(KefoRnntModel* model)
    : BasicRnntStateSpace(model->params().sos_id(), model->params().cost_scale()),
      model_(model) {}

bool KefoRnntStateSpace::Init(const FstSearchParams& params,
                              speech::ScoreCacheInterface* score_cache) {
  // Without the extension its defaults apply: max_model_cost is then 0, which rejects every
  // expansion of positive cost.
  const DualSearchParams& dual = params.GetExtension(DualSearchParams::id);
  max_model_cost_ = dual.max_model_cost();
  max_relative_expansion_cost_ = dual.max_relative_expansion_cost();
  score_cache_ = score_cache;
  // Encoder frames are read as score rows, which only the pass-through
  // caches hold.
  return score_cache_ != nullptr && score_cache_->IsPassThrough();
}

// `frame` is not used; the row comes from the cache. Only a pointer to it is kept, so the row must
// stay valid while joint costs of this frame are computed.
void KefoRnntStateSpace::StartFrame(int frame_index, const void* frame) {
  CHECK(score_cache_ != nullptr) << "encoder_ != nullptr";
  frame_index_ = frame_index;
  // The row is read as wide as the joint's input and only when the frame is
  // that wide itself: frames in the ring may differ in width, so the oldest
  // one's (NumStates) bounds nothing. Another width leaves the frame without
  // encoder output; the cache reports it and the decoder ends the utterance.
  num_encoder_features_ = model_->num_joint_inputs();
  encoder_features_ = score_cache_->GetScoreRowOfWidth(frame_index, num_encoder_features_);
  if (encoder_features_ == nullptr) num_encoder_features_ = 0;
  // Joint costs depend on the encoder row and are stale now. Predictions depend only on labels and
  // are kept across frames.
  ClearJointCosts();
}

// The counters belong to the model and are not reset here, so the sum covers all utterances and
// all spaces of that model.
int KefoRnntStateSpace::WorkCount() { return model_->decoder_calls() + model_->joint_calls(); }

void KefoRnntStateSpace::ComputeInitialPrediction(KefoRnntState* state) {
  frame_index_ = 0;  // A Reset: the utterance starts.
  // The null parent state makes the network start from its initial state.
  ComputePrediction(nullptr, state);
}

void KefoRnntStateSpace::ComputePrediction(const void* parent_state, KefoRnntState* state) {
  // Cleared first, so a record that is computed again cannot keep an old network state when the
  // run is skipped or fails.
  state->decoder_state.reset();
  std::optional<std::vector<float>> features;
  if (!failed()) {
    features = model_->ComputePrediction(parent_state, state->label, &state->decoder_state);
    if (!features.has_value()) {
      // Once the failure is set, failed() keeps later calls here and in ComputeJoint from running
      // a network.
      Fail(speech::Res(vesko::GENERIC_STREAM_FAILURE,
                       absl::StrCat("the RNN-T prediction network failed to run on frame ",
                                    frame_index_, " after label ", state->label)));
    }
  }
  if (features.has_value()) {
    state->decoder_features = std::move(*features);
  } else {
    // Features of the prediction's width keep the record whole; it has no
    // saved state, and nothing is expanded from it.
    state->decoder_state.reset();
    state->decoder_features.assign(model_->num_decoder_outputs(), 0.0f);
  }
  CHECK(!state->decoder_features.empty()) << "!decoder_features_.empty()";
}

void KefoRnntStateSpace::ComputeJoint(KefoRnntState* state) {
  // A missing encoder row skips the network but is not a failure of the space, so a later frame of
  // the right width can still be scored.
  if (!failed() && encoder_features_ != nullptr) {
    std::optional<std::vector<float>> costs = model_->ComputeJoint(
        encoder_features_, num_encoder_features_, state->decoder_features, &state->best_label);
    if (costs.has_value()) {
      state->joint_costs = std::move(*costs);
      return;
    }
    Fail(speech::Res(vesko::GENERIC_STREAM_FAILURE,
                     absl::StrCat("the RNN-T joint network failed to run on frame ",
                                  frame_index_)));
  }
  // A failed model, or a frame without encoder output of the joint's width:
  // every label is impossible, nothing is read.
  state->joint_costs.assign(model_->num_joint_outputs(), kNoLimit);
  // The model sets best_label only on success, so it is set here too. Label 0 exists because the
  // constructor requires at least one joint output, and it is the lowest index among equal costs.
  state->best_label = 0;
}

}  // namespace internal
}  // namespace speech_decoder
