/*
 * Serves costs straight from a frame source. Both GetScore versions read through RawScore, which
 * checks the state against the width of its own frame before the row is touched, and then apply a
 * scale or an offset. The first read that misses its frame's width stays in frame_status_ until
 * the next SetFeatureSource. GetScoreRow, NumFramesReady and NumStates need a source to be set
 * first, or their CHECK ends the process. The factory at the end picks one of the two caches from
 * the params.
 */
#include "speech/decoder/score_cache/pass_through_score_cache.h"

#include <cmath>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/pass_through_score_cache_params.pb.h"

namespace speech {

const float* PassThroughScoreCache::GetScoreRowOf(int32_t frame) const {
  CHECK(source_ != nullptr) << "pass-through score cache has no frame source";
  const float* row = nullptr;
  source_->GetFramePointer(frame, &row);
  return row;
}

void PassThroughScoreCache::ReportFrameWidth(int32_t frame, int32_t width,
                                             const std::string& read) const {
  // The frames come from the pipeline definition: a frame narrower than
  // the graph's states is the caller's data, reported and not read.
  if (frame_status_.ok()) {
    frame_status_ = vesko::Res(
        vesko::STREAM_INVALID_FRAME_DIMENSION,
        absl::StrCat("pass-through score cache: frame ", frame, " has ", width,
                     " values, the search reads ", read));
  }
}

float PassThroughScoreCache::RawScore(int32_t frame, int32_t state) const {
  // The width of the frame read, not of the oldest one held.
  const int32_t width = source_ != nullptr ? source_->FrameDimension(frame) : 0;
  // The row pointer carries no length, so this test must come before the row is fetched. Without a
  // source the width is 0, and any state then reads as impossible instead of reaching the CHECK in
  // GetScoreRowOf.
  if (state < 0 || state >= width) {
    ReportFrameWidth(frame, width, absl::StrCat("state ", state));
    return kImpossibleScore;
  }
  return GetScoreRowOf(frame)[state];
}

const float* PassThroughScoreCache::GetScoreRow(int32_t frame) {
  return GetScoreRowOf(frame);
}

const float* PassThroughScoreCache::GetScoreRowOfWidth(int32_t frame,
                                                       int32_t width) {
  const int32_t held = source_ != nullptr ? source_->FrameDimension(frame) : 0;
  if (held != width) {
    ReportFrameWidth(frame, held, absl::StrCat("a row of ", width));
    return nullptr;
  }
  return GetScoreRowOf(frame);
}

float PassThroughScoreCache::GetScore(int32_t frame, int32_t state) {
  const float x = RawScore(frame, state);
  // The impossible cost is returned unscaled: at scale 0.5, 1e20 would become 5e19 and pass for a
  // possible cost.
  return IsPossible(x) ? x * scale_ : kImpossibleScore;
}

int32_t PassThroughScoreCache::NumFramesReady(bool final,
                                              int32_t num_input_frames) {
  CHECK(source_ != nullptr) << "pass-through score cache has no frame source";
  return source_->NumFrames();
}

int32_t PassThroughScoreCache::NumStates() const {
  CHECK(source_ != nullptr) << "pass-through score cache has no frame source";
  return source_->Dimension();
}

float SelectivePassThroughScoreCache::GetScore(int32_t frame, int32_t state) {
  const float x = RawScore(frame, state);
  // Holds for the unscaled state too, so a raw 2e20 there gives exactly 1e20.
  if (!IsPossible(x)) return kImpossibleScore;
  return state == unscaled_state_ ? x + blank_offset_ : x * scale();
}

// On error *out is left untouched; on success the caller owns the new cache.
vesko::Res CreatePassThroughScoreCache(const vesko::Params& params,
                                       const vesko::ResourceManager& manager,
                                       PassThroughScoreCache** out) {
  if (!params.HasExtension(vesko::PassThroughScoreCacheParams::id)) {
    return vesko::Res(vesko::INITIALIZATION_ERROR,
                      "params does not contain PassThroughScoreCacheParams");
  }
  const vesko::PassThroughScoreCacheParams& cache =
      params.GetExtension(vesko::PassThroughScoreCacheParams::id);
  // Must precede the division below, which would otherwise give an infinite scale.
  if (cache.inverse_scale() == 0.0f) {
    return vesko::Res(vesko::INITIALIZATION_ERROR, "invalid inverse_scale: 0");
  }
  const float scale = 1.0f / cache.inverse_scale();
  if (cache.has_unscaled_state()) {
    // blank_scale is a factor that enters the cost as its natural log. Unset counts as 1, whose
    // log is 0, so the state's raw cost then passes unchanged.
    const float blank = cache.has_blank_scale() ? cache.blank_scale() : 1.0f;
    *out = new SelectivePassThroughScoreCache(
        scale, cache.unscaled_state(),
        static_cast<float>(std::log(static_cast<double>(blank))));
  } else {
    *out = new PassThroughScoreCache(scale);
  }
  return vesko::Res();
}

}  // namespace speech

namespace vesko {

PassThroughScoreCacheSessionResourceBuilder::
    PassThroughScoreCacheSessionResourceBuilder()
    : SessionResourceBuilderBase("PassThroughScoreCache",
                                 speech::CreatePassThroughScoreCache) {}

REGISTER_CLASS(PassThroughScoreCacheSessionResourceBuilder);

}  // namespace vesko
