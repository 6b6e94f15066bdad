// vesko::NeuralNetScoreCache: acoustic costs from a feed-forward net for the
// search. The hidden layers are evaluated for a micro-batch of consecutive
// frames at once; an output unit (a state) is evaluated, for the rest of the
// batch, only when the search first asks for it.
//
// Costs: float −output / lm_weight; integer ((−output) >> 10) ×
// trunc(1024 / lm_weight), computed in 64 bits and clamped to int32. State s
// is network output s + 2 (the first two outputs are no states).
//
// Calling order (the decoder's): SetFeatureSource; then per frame f in order
// NumFramesReady until f is covered, SetCurrentFrame(f), any number of
// GetScore/GetIntegerScore reads of f; Reset before the next utterance. A
// broken order is a fatal check. A frame whose size is not the one the net
// reads is not fatal: reads of its batch give the impossible cost and
// FrameStatus says why. The net and the frame source are not owned; one
// thread drives a cache.
#ifndef SPEECH_VESKO3_DNN_NN_SCORE_CACHE_H_
#define SPEECH_VESKO3_DNN_NN_SCORE_CACHE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder/score_cache/score_cache_adapter.h"
#include "speech/vesko3/dnn/activation_data.h"
#include "speech/vesko3/dnn/best_score_buffer.h"
#include "speech/vesko3/dnn/cache_vector.h"
#include "speech/vesko3/dnn/neural_net.h"

namespace vesko {

struct FloatScoreCacheParamType {
  using ScoreType = float;
  using ScaleType = float;
};
struct IntegerScoreCacheParamType {
  using ScoreType = int;
  using ScaleType = int32_t;
};

template <typename P>
class NeuralNetScoreCache
    : public speech::ScoreCacheAdapter<typename P::ScoreType,
                                       speech::ScoreCacheInterface> {
 public:
  using ScoreType = typename P::ScoreType;
  using ScaleType = typename P::ScaleType;
  static constexpr bool kInteger = std::is_same_v<ScoreType, int>;

  // score_scale: 1 / lm_weight (float), or trunc(1024 / lm_weight)
  // (integer). neural_net must have more than two outputs and
  // micro_batch_size must be at least 1 (fatal checks; the builders refuse
  // both first).
  NeuralNetScoreCache(int64_t micro_batch_size, bool precomputed_frontend,
                      const NeuralNet* neural_net, ScaleType score_scale);
  ~NeuralNetScoreCache() override;

  void Reset() override;
  int32_t NumFramesReady(bool final, int32_t num_input_frames) override;
  int32_t NumStates() const override;
  void SetCurrentFrame(int32_t frame) override;
  void SetFeatureSource(speech::FeatureInterface<float>* source) override {
    frame_source_ = source;
    frame_status_ = Res();
  }
  bool IsPassThrough() const override { return false; }
  Res FrameStatus() const override { return frame_status_; }
  ScoreType GetTypedScore(int32_t frame, int32_t state) override;
  // trunc(1 / OutputScale of the net).
  int32_t ScoreScale() const override;

  const BestScoreBuffer& GetBestScoreBuffer() const { return best_scores_; }
  int64_t micro_batch_size() const { return micro_batch_size_; }
  int32_t frame_offset() const { return frame_offset_; }

 private:
  void SetMicroBatchSize(int64_t n);
  void FillBatch();
  void ComputeTarget(int32_t frame, size_t target_id);

  int64_t micro_batch_size_;
  int64_t configured_micro_batch_size_;
  ScaleType score_scale_;
  const NeuralNet* neural_net_;
  speech::FeatureInterface<float>* frame_source_ = nullptr;
  BestScoreBuffer best_scores_;
  int32_t frame_offset_ = -1;
  int32_t current_frame_ = -1;
  bool precomputed_frontend_;
  CacheVector<ScoreType> cache_vector_;
  std::shared_ptr<ActivationData> partial_activations_;
  // First frame the activations still hold (KeepLastFrames drops earlier
  // ones).
  int32_t activations_start_ = -1;
  // One output unit's values, reused from request to request.
  std::vector<ScoreType> column_;
  // False while the current batch holds a frame of the wrong size.
  bool batch_valid_ = false;
  Res frame_status_;
};

extern template class NeuralNetScoreCache<FloatScoreCacheParamType>;
extern template class NeuralNetScoreCache<IntegerScoreCacheParamType>;

// trunc(1 / net.OutputScale()), saturated to int32 (0 for a NaN).
int32_t InverseOutputScale(const NeuralNet& net);

// The integer cost of output value v at scale: ((−v) >> 10) × scale in 64
// bits, clamped to int32.
int32_t IntegerCost(int32_t v, int32_t scale);

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_NN_SCORE_CACHE_H_
