// vesko::MultiStreamScoreCache<P>: the weighted sum of several score caches
// that score the same states from different slices of one frame. Each
// component sees only its slice, through a SubStreamScoreCache. A component
// cost of exactly "no score" or NaN makes the sum "no score" at once, and so
// does a NaN sum. Integer components are brought into the first component's
// units by the ratio of their integer scales. Only the current frame's sums
// are kept.
//
// The components are not owned (the session's resource manager keeps them);
// NumStates and the buffers follow the first component, and AddComponent
// refuses a component that scores fewer states.
#ifndef SPEECH_VESKO3_COMBINATION_MULTI_STREAM_SCORE_CACHE_H_
#define SPEECH_VESKO3_COMBINATION_MULTI_STREAM_SCORE_CACHE_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/status.h"
#include "speech/decoder/score_cache/score_cache_adapter.h"
#include "speech/vesko3/combination/score_cache_param_type.h"
#include "speech/vesko3/combination/substream_score_cache.h"

namespace vesko {

template <typename P>
class MultiStreamScoreCache
    : public speech::ScoreCacheAdapter<typename P::ScoreType,
                                       speech::ScoreCacheInterface> {
 public:
  using ScoreType = typename P::ScoreType;
  static constexpr bool kInteger = std::is_same<ScoreType, int>::value;

  MultiStreamScoreCache() = default;
  MultiStreamScoreCache(const MultiStreamScoreCache&) = delete;
  MultiStreamScoreCache& operator=(const MultiStreamScoreCache&) = delete;

  // Appends a component over values offset … offset + size - 1 of each
  // frame (size 0: the rest of the frame). A different state count than the
  // first component's is logged; fewer states are refused, since the
  // search's reads of the missing states would go out of range.
  Res AddComponent(int64_t feature_offset, int64_t feature_size,
                   speech::ScoreCacheInterface* cache, float weight) {
    CHECK(cache != nullptr) << "'cache' Must be non NULL";
    if (components_.empty()) {
      scores_.assign(cache->NumStates(), ScoreType());
      computed_.assign(cache->NumStates(), 0);
    } else if (cache->NumStates() != NumStates()) {
      LOG(WARNING) << "Mismatched component score caches: different number of "
                   << "model states (" << cache->NumStates() << " vs. "
                   << NumStates() << ")";
      if (cache->NumStates() < NumStates()) {
        return Res(INITIALIZATION_ERROR,
                   absl::StrCat("score cache component ", components_.size(),
                                " scores ", cache->NumStates(),
                                " states, fewer than the first component's ",
                                NumStates()));
      }
    }
    components_.push_back(std::make_unique<SubStreamScoreCache<P>>(
        feature_offset, feature_size, cache));
    weights_.push_back(weight);
    return Res();
  }

  void Reset() override {
    for (auto& component : components_) component->Reset();
    std::fill(computed_.begin(), computed_.end(), 0);
    current_frame_ = -1;
  }

  ScoreType GetTypedScore(int32_t frame, int32_t state) override {
    const bool current = frame == current_frame_;
    if (current && computed_[state]) return scores_[state];
    const ScoreType result = Combine(frame, state);
    if (current) {
      scores_[state] = result;
      computed_[state] = 1;
    }
    return result;
  }

  // The smallest count of all components.
  int32_t NumFramesReady(bool final, int32_t num_input_frames) override {
    int32_t ready = components_[0]->NumFramesReady(final, num_input_frames);
    for (size_t i = 1; i < components_.size(); ++i) {
      const int32_t c = components_[i]->NumFramesReady(final, num_input_frames);
      if (c < ready) {
        LOG(WARNING) << "Score cache " << i << " has fewer frames: " << c
                     << " vs. " << ready;
        ready = c;
      }
    }
    return ready;
  }

  int32_t NumStates() const override { return components_[0]->NumStates(); }

  void SetCurrentFrame(int32_t frame) override {
    for (auto& component : components_) component->SetCurrentFrame(frame);
    std::fill(computed_.begin(), computed_.end(), 0);
    current_frame_ = frame;
  }

  void SetFeatureSource(speech::FeatureInterface<float>* source) override {
    for (auto& component : components_) component->SetFeatureSource(source);
  }

  int32_t ScoreScale() const override {
    return components_[0]->ScoreScale();
  }

  // The first component whose frames did not fit, named by its position
  // and slice.
  Res FrameStatus() const override {
    for (size_t i = 0; i < components_.size(); ++i) {
      const Res status = components_[i]->FrameStatus();
      if (status.ok()) continue;
      const SubStreamScoreCache<P>& c = *components_[i];
      const std::string slice =
          c.feature_length() > 0
              ? absl::StrCat("values ", c.feature_offset(), " to ",
                             c.feature_offset() + c.feature_length() - 1)
              : absl::StrCat("values from ", c.feature_offset());
      return Res(status.code(),
                 absl::StrCat("multi-stream score cache component ", i, " (",
                              slice, "): ", status.Message()));
    }
    return Res();
  }

  size_t num_components() const { return components_.size(); }
  const SubStreamScoreCache<P>& component(size_t i) const {
    return *components_[i];
  }
  float weight(size_t i) const { return weights_[i]; }

 private:
  ScoreType Combine(int32_t frame, int32_t state) {
    if constexpr (!kInteger) {
      float sum = 0.0f;
      for (size_t i = 0; i < components_.size(); ++i) {
        const float c = components_[i]->GetTypedScore(frame, state);
        if (c == P::kImpossible || std::isnan(c)) return P::kImpossible;
        sum = std::fma(c, weights_[i], sum);
      }
      // Opposite infinities (or an infinity times weight 0) give NaN.
      return std::isnan(sum) ? P::kImpossible : sum;
    } else {
      const float first_scale = static_cast<float>(components_[0]->ScoreScale());
      float sum = 0.0f;
      for (size_t i = 0; i < components_.size(); ++i) {
        const int c = components_[i]->GetTypedScore(frame, state);
        if (c == P::kImpossible) return P::kImpossible;
        const float a = static_cast<float>(c) * weights_[i];
        const float b =
            first_scale / static_cast<float>(components_[i]->ScoreScale());
        sum = std::fma(a, b, sum);
      }
      return SaturatingInt(sum);
    }
  }

  // Truncation toward zero, saturated to the int32 range; NaN means no score.
  static int SaturatingInt(float x) {
    if (std::isnan(x)) return P::kImpossible;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return static_cast<int>(x);
  }

  std::vector<std::unique_ptr<SubStreamScoreCache<P>>> components_;
  std::vector<float> weights_;
  std::vector<ScoreType> scores_;
  std::vector<uint8_t> computed_;
  int32_t current_frame_ = -1;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_COMBINATION_MULTI_STREAM_SCORE_CACHE_H_
