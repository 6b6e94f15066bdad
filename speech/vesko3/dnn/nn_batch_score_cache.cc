/*
 * Answers score queries from frames that already hold one finished cost per network output, so no
 * network runs here. Each query checks the state and frame ranges, takes a pointer to the frame's
 * values and reads one of them, so a frame source has to be set first.
 */
#include "speech/vesko3/dnn/nn_batch_score_cache.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/logging.h"

namespace vesko {

template <typename P>
int32_t NNBatchScoreCache<P>::NumFramesReady(bool, int32_t) {
  return CHECK_NOTNULL(frame_source_)->NumFrames();
}

template <typename P>
int32_t NNBatchScoreCache<P>::NumStates() const {
  return CHECK_NOTNULL(frame_source_)->Dimension() - output_label_offset_;
}

template <typename P>
int32_t NNBatchScoreCache<P>::ScoreScale() const {
  return neural_net_ == nullptr ? 1 : InverseOutputScale(*neural_net_);
}

template <typename P>
typename P::ScoreType NNBatchScoreCache<P>::GetTypedScore(int32_t frame,
                                                          int32_t state) {
  CHECK_NOTNULL(frame_source_);
  CHECK_GE(state, 0);
  CHECK_LT(state, NumStates());
  CHECK_GE(frame, frame_source_->StartFrame());
  CHECK_LT(frame, frame_source_->NumFrames());
  const float* values = nullptr;
  CHECK_EQ(frame_source_->GetFramePointer(frame, &values), 0);
  CHECK_NOTNULL(values);
  const float v = values[state + output_label_offset_];
  if constexpr (std::is_same_v<ScoreType, int>) {
    // NaN goes first because it fails both comparisons below and would reach the cast, which is
    // undefined for it. The upper literal rounds to 2^31 as a float, so the values left over fit
    // in int32.
    if (std::isnan(v)) return speech::ScoreCacheInterface::kImpossibleIntegerScore;
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
  } else {
    return v;
  }
}

template class NNBatchScoreCache<FloatScoreCacheParamType>;
template class NNBatchScoreCache<IntegerScoreCacheParamType>;

}  // namespace vesko
