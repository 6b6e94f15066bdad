// vesko::SubStreamScoreCache<P>: one component of a multi-stream cache. It
// forwards to a score cache it does not own and shows that cache only its
// slice of the frames, through a SubStreamFrameData view made anew for
// every frame source.
#ifndef SPEECH_VESKO3_COMBINATION_SUBSTREAM_SCORE_CACHE_H_
#define SPEECH_VESKO3_COMBINATION_SUBSTREAM_SCORE_CACHE_H_

#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/logging.h"
#include "speech/decoder/score_cache/score_cache_adapter.h"
#include "speech/vesko3/combination/score_cache_param_type.h"
#include "speech/vesko3/combination/substream_frame_data.h"

namespace vesko {

template <typename P>
class SubStreamScoreCache
    : public speech::ScoreCacheAdapter<typename P::ScoreType,
                                       speech::ScoreCacheInterface> {
 public:
  using ScoreType = typename P::ScoreType;

  // A length of 0 takes the rest of the frame from the offset, computed
  // once, from the first source whose frames are known.
  SubStreamScoreCache(int64_t offset, int64_t length,
                      speech::ScoreCacheInterface* cache)
      : feature_offset_(offset), feature_length_(length), cache_(cache) {}

  void Reset() override {
    if (cache_ != nullptr) cache_->Reset();
  }
  ScoreType GetTypedScore(int32_t frame, int32_t state) override {
    if constexpr (std::is_same<ScoreType, float>::value) {
      return cache_->GetScore(frame, state);
    } else {
      return cache_->GetIntegerScore(frame, state);
    }
  }
  int32_t NumFramesReady(bool final, int32_t num_input_frames) override {
    return cache_->NumFramesReady(final, num_input_frames);
  }
  int32_t NumStates() const override { return cache_->NumStates(); }
  void SetCurrentFrame(int32_t frame) override { cache_->SetCurrentFrame(frame); }
  int32_t ScoreScale() const override { return cache_->IntegerScoreScale(); }

  void SetFeatureSource(speech::FeatureInterface<float>* source) override {
    if (feature_length_ == 0 && source->Dimension() - feature_offset_ > 0) {
      feature_length_ = source->Dimension() - feature_offset_;
    }
    // An empty source (the decoder's new frame buffer) leaves an unknown
    // length to the view, which takes it from the first frame; a slice that
    // would be empty stays unknown and fails the view's reads.
    auto view = std::make_unique<SubStreamFrameData>(source, feature_offset_,
                                                     &feature_length_);
    view_ = std::move(view);
    cache_->SetFeatureSource(view_.get());
  }

  // The view's failure (the frame does not hold the slice) before the
  // component's own (the slice does not fit the component's model).
  Res FrameStatus() const override {
    if (view_ != nullptr && !view_->status().ok()) return view_->status();
    return cache_->FrameStatus();
  }

  speech::ScoreCacheInterface* cache() const { return cache_; }
  int64_t feature_offset() const { return feature_offset_; }
  int64_t feature_length() const { return feature_length_; }

 private:
  int64_t feature_offset_;
  int64_t feature_length_;
  speech::ScoreCacheInterface* cache_;
  std::unique_ptr<SubStreamFrameData> view_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_COMBINATION_SUBSTREAM_SCORE_CACHE_H_
