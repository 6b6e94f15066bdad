/*
 * Implements the buffering stream that turns feature frames into state costs. Init finds the model
 * and InitScorers clones its shared scorer and selection, both reading from this stream's frame
 * buffer. ProcessData checks and buffers a frame; a full buffer or a signal runs ComputeFrames,
 * which scores the batch state by state and queues one output per frame. buffered_ runs parallel
 * to the frame buffer, so the two must be filled and emptied together.
 */
#include "speech/vesko3/acoustic_model/scorer_stream.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/acoustic_model/hybrid_integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"
#include "speech/vesko3/acoustic_model/mmap_am_base.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// The feature dimension of the model's tables, or 0 for a model type whose
// tables are not visible here.
int32_t ModelDimension(const speech::AcousticModelInterface<float, float>& model) {
  if (auto* m = dynamic_cast<const MMapAcousticModel<float>*>(&model)) {
    return m->gauss_model().vecdim();
  }
  if (auto* m = dynamic_cast<const HybridIntegerAcousticModel*>(&model)) {
    return m->gauss_model().vecdim();
  }
  // With 0 the length test in CheckFrame can never fail, so feature vectors of any length pass for
  // such a model.
  return 0;
}

}  // namespace

template <typename S>
Res ScorerStream<S>::Init(const Params& params) {
  // An absent extension reads as the default message, whose unset reference then fails just below.
  const ScorerParams& p = params.GetExtension(ScorerParams::id);
  if (!p.has_acoustic_model_ref()) {
    return Res(INITIALIZATION_ERROR, "Must set acoustic_model_ref in ScorerParams");
  }
  const ResourceManager* rm = GetResourceManager();
  CHECK(rm != NULL);
  const Model* model = nullptr;
  RETURN_IF_ERROR(rm->GetResource(p.acoustic_model_ref(), &model));
  return InitScorers(*model, p);
}

template <typename S>
Res ScorerStream<S>::InitScorers(const Model& model, const ScorerParams& params) {
  // Comes before the allocations because the value sizes the buffer and the vectors; a negative
  // one would turn into a huge size.
  if (params.num_batch_frames() < 1) {
    return Res(INITIALIZATION_ERROR, "ScorerParams.num_batch_frames must be > 0");
  }
  // A type outside the enumeration arrives among the unknown fields and
  // would read as MAX.
  for (int field : {ScorerParams::kScorerTypeFieldNumber,
                    ScorerParams::kGaussSelectionScorerTypeFieldNumber}) {
    int64_t type = 0;
    if (EnumValueArrivedUnknown(params, field, &type)) {
      return Res(INITIALIZATION_ERROR, absl::StrCat("Invalid scorer type: ", type));
    }
  }
  params_ = params;
  frame_buffer_ = std::make_unique<FrameBuffer>(params.num_batch_frames());
  // One score per frame of a batch, not per state: ComputeFrames reuses the array for one state
  // after another.
  scores_.assign(params.num_batch_frames(), S{});
  buffered_.clear();
  buffered_.reserve(params.num_batch_frames());

  // The shared scorer and selection keep the types of their first creation;
  // the model sets and reads them under its own locks, and a request of
  // another type is logged and served by the shared object.
  const bool selection_wanted = params.gauss_selection_centroids() > 0;
  const speech::AcousticScorerInterface<float, S>* shared_scorer = nullptr;
  const speech::GaussSelectionInterface<float>* shared_selection = nullptr;
  // Reset so that a repeated initialisation with a model of unknown tables does not keep the
  // limits of the previous one.
  required_channels_ = 0;
  required_dimension_ = 0;
  if (auto* base = dynamic_cast<const MMapAMBase<float, S>*>(&model)) {
    shared_scorer = base->GetScorer(params.scorer_type());
    if (selection_wanted) {
      shared_selection = base->GetGaussSelection(params.gauss_selection_scorer_type());
    }
    required_channels_ =
        base->lintrans() != nullptr ? base->lintrans()->NumRegressionClasses() : 1;
    required_dimension_ = ModelDimension(model);
  } else {
    shared_scorer = model.GetScorer();
    if (selection_wanted) shared_selection = model.GetGaussSelection();
  }

  // The clone belongs to this stream, so pointing it at the stream's own buffer leaves the shared
  // scorer, and other streams using it, alone.
  scorer_.reset(shared_scorer->Clone());
  scorer_->SetFeatureSource(frame_buffer_.get());
  // Drops a selection left from an earlier initialisation; without one, ComputeFrames scores with
  // a null mask.
  gauss_selection_.reset();
  if (shared_selection != nullptr) {
    // One ComputeActivations covers GetActivationsModulus frames from the
    // first of the batch; frames beyond would be scored with another frame's
    // masks.
    const int modulus = shared_selection->GetActivationsModulus();
    if (params.num_batch_frames() > modulus) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("ScorerParams.num_batch_frames (",
                              params.num_batch_frames(), ") must be <= ", modulus,
                              " with Gaussian selection"));
    }
    gauss_selection_.reset(shared_selection->Clone());
    gauss_selection_->SetFeatureSource(frame_buffer_.get());
    gauss_selection_->SetCentroidCutoff(params.gauss_selection_centroids());
  }
  return Res();
}

template <typename S>
int32_t ScorerStream<S>::NumStates() const {
  return scorer_ != nullptr ? scorer_->NumStates() : 0;
}

template <typename S>
Res ScorerStream<S>::CheckFrame(const Frame& frame) const {
  // A regression class needs both its feature vector and its log-determinant, so the shorter list
  // decides. Channels and values beyond the required ones are accepted.
  const size_t channels = std::min(frame.channels.size(), frame.channel_scalars.size());
  if (channels < static_cast<size_t>(required_channels_)) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat(name(), ": Frame of ", channels,
                            " channels for a model of ", required_channels_,
                            " regression classes."));
  }
  for (int32_t k = 0; k < required_channels_; ++k) {
    const size_t values = frame.channels[k].size();
    if (values < static_cast<size_t>(required_dimension_)) {
      return Res(STREAM_INVALID_FRAME_DIMENSION,
                 absl::StrCat(name(), ": Frame of ", values, " values in channel ",
                              k, " for a model of dimension ",
                              required_dimension_, "."));
    }
  }
  return Res();
}

template <typename S>
Res ScorerStream<S>::ProcessData(InputPtr input, OutputQueue* queue) {
  CHECK(frame_buffer_ != nullptr) << "Stream '" << name() << "' is not initialised.";
  RETURN_IF_ERROR(CheckFrame(*input));
  // The index and timestamp are copied out before input is moved away; ComputeFrames needs them to
  // label the outputs. CheckFrame has to run earlier, or a rejected frame would leave an entry in
  // the buffers.
  buffered_.emplace_back(input->index, input->timestamp);
  frame_buffer_->AddFrame(std::move(input));
  if (frame_buffer_->size() == frame_buffer_->capacity()) {
    return ComputeFrames(queue);
  }
  return Res();
}

template <typename S>
Res ScorerStream<S>::PushOutput(SignalPtr signal, OutputQueue* queue) {
  // A stream that was never initialised still forwards signals. If scoring fails, the error
  // returns before the signal is queued.
  if (frame_buffer_ != nullptr) RETURN_IF_ERROR(ComputeFrames(queue));
  queue->push_back(std::move(signal));
  return Res();
}

template <typename S>
Res ScorerStream<S>::ComputeFrames(OutputQueue* queue) {
  CHECK(queue != nullptr) << "'outputs' Must be non NULL";
  const int32_t first = frame_buffer_->StartFrame();
  const int32_t end = frame_buffer_->EndFrame();
  // Nothing buffered is a success without output, as when two signals follow each other.
  if (first == end) return Res();
  const int32_t states = scorer_->NumStates();
  const int32_t frames = end - first;

  // Each state fills one value in every frame of the batch, so all output frames must exist before
  // scoring starts. They are indexed from 0, hence k - first for the buffer's own frame numbers.
  std::vector<std::shared_ptr<TaggedObject<Frame>>> outputs;
  outputs.reserve(frames);
  for (int32_t k = first; k < end; ++k) {
    std::shared_ptr<TaggedObject<Frame>> out = frame_pool_.New("");
    out->index = buffered_[k - first].first;
    out->timestamp = buffered_[k - first].second;
    out->SetDimension(states);
    outputs.push_back(std::move(out));
  }

  // Must precede the loop: GetActivations(j) hands out the masks computed here for the whole
  // batch.
  if (gauss_selection_ != nullptr) gauss_selection_->ComputeActivations(first, end, end);
  const int modulus =
      gauss_selection_ != nullptr ? gauss_selection_->GetActivationsModulus() : 0;
  S* scores = scores_.data();
  std::fill(scores, scores + frames, S{});
  for (int32_t j = 0; j < states; ++j) {
    const uint16_t* mask =
        gauss_selection_ != nullptr ? gauss_selection_->GetActivations(j) : nullptr;
    scorer_->ScoreFrames(j, first, end, mask, modulus, scores);
    for (int32_t k = 0; k < frames; ++k) {
      // Copied out at once, since the next state's scores go into the same array.
      outputs[k]->channels[0][j] = static_cast<float>(scores[k]);
    }
  }
  for (auto& out : outputs) queue->push_back(std::move(out));
  // Emptied only after every state is scored, because the scorer and the selection read their
  // features from this buffer.
  frame_buffer_->Clear();
  buffered_.clear();
  return Res();
}

// The member templates are defined in this source file, and the header declares this instantiation
// extern; other users link against the code generated here.
template class ScorerStream<float>;

REGISTER_CLASS_AS(ScorerStream<float>, "FloatScorerStream");

}  // namespace vesko
