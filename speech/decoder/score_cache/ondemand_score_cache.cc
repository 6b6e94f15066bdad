/*
 * Keeps the ring of validity bits in step with the frame the search is on, and passes the frame
 * source and window to the scorer and the optional selection. Init sizes the ring, Reset empties
 * it, and SetCurrentFrame invalidates the rows that newly entering frames will reuse, so that the
 * typed cache recomputes them on their first read. Frames must not go backwards without a Reset,
 * because only rows for frames beyond the previous window are cleared.
 */
#include "speech/decoder/score_cache/ondemand_score_cache.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

namespace speech {

OndemandScoreCacheBase::~OndemandScoreCacheBase() {
  // The derived destructor has already run and deleted the scorer, so only the selection is left
  // to release here.
  if (owns_components_) delete selector_;
}

void OndemandScoreCacheBase::Init(FeatureInterface<float>* source,
                                  GaussSelectionInterface<float>* selector,
                                  int32_t batch_compute, int32_t look_ahead,
                                  bool owns_components) {
  look_ahead_ = look_ahead;
  CHECK(look_ahead_ >= 0);
  batch_compute_ = batch_compute;
  CHECK(batch_compute_ >= 1);
  last_frame_ = -1;
  source_ = source;
  selector_ = selector;
  owns_components_ = owns_components;
  // A batch begun at the last look-ahead frame ends exactly at the window's end. With batch 3 and
  // look-ahead 2, reading t + 2 fills t + 2 to t + 4, and five rows hold that without overwriting
  // frame t.
  buf_size_ = batch_compute_ + look_ahead_;
  frame_bits_.resize(buf_size_);
  if (selector_ != nullptr) {
    CHECK(selector_->GetActivationsModulus() >= buf_size_);
  }
}

void OndemandScoreCacheBase::Reset() {
  for (auto& row : frame_bits_) std::fill(row.begin(), row.end(), 0);
  last_frame_ = -1;
}

int32_t OndemandScoreCacheBase::NumFramesReady(bool final,
                                               int32_t num_input_frames) {
  const int32_t available = source_->NumFrames();
  const int32_t d = num_input_frames != 0 ? num_input_frames : available;
  if (final) return std::min(d, available);
  if (d < buf_size_ - 1) return 0;
  return d - buf_size_ + 1;
}

void OndemandScoreCacheBase::SetCurrentFrame(int32_t frame) {
  const int32_t num_frames = source_->NumFrames();
  CHECK(frame < num_frames);
  const int64_t first = last_frame_ < 0 ? 0 : int64_t{last_frame_} + buf_size_;
  const int64_t end = int64_t{frame} + buf_size_;
  // Frames first … end - 1 enter the window; a jump of more than a ring's
  // length clears every row once.
  if (end - first >= buf_size_) {
    for (auto& row : frame_bits_) std::fill(row.begin(), row.end(), 0);
  } else {
    for (int64_t f = first; f < end; ++f) {
      auto& row = frame_bits_[f % buf_size_];
      std::fill(row.begin(), row.end(), 0);
    }
  }
  if (selector_ != nullptr) {
    selector_->ComputeActivations(frame, std::min(num_frames, frame + buf_size_),
                                  num_frames);
  }
  last_frame_ = frame;
}

Res OndemandScoreCacheBase::FrameStatus() const {
  Res status = ScorerFrameStatus();
  if (status.ok()) return status;
  const std::string model =
      model_name_.empty() ? "" : absl::StrCat(" '", model_name_, "'");
  return Res(status.code(), absl::StrCat("score cache over acoustic model",
                                         model, ": ", status.Message()));
}

void OndemandScoreCacheBase::SetFeatureSource(FeatureInterface<float>* source) {
  // The ring keeps its old scores here, so Reset has to follow before the new source is read.
  source_ = source;
  SetScorerFeatureSource(source);
  if (selector_ != nullptr) selector_->SetFeatureSource(source);
}

}  // namespace speech
