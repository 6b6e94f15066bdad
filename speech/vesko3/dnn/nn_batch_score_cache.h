// vesko::NNBatchScoreCache: serves costs that an NNPrecomputeStream with
// include_last_layer already wrote into the frames: the cost of state s on
// frame f is value s + output_label_offset of frame f's channel 0, read in
// place from the frame source. The integer variant truncates the stored value
// toward zero (clamped to int32; a NaN is the impossible cost). A read
// outside the held frames or the states is a fatal check.
#ifndef SPEECH_VESKO3_DNN_NN_BATCH_SCORE_CACHE_H_
#define SPEECH_VESKO3_DNN_NN_BATCH_SCORE_CACHE_H_

#include <cstdint>

#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder/score_cache/score_cache_adapter.h"
#include "speech/vesko3/dnn/best_score_buffer.h"
#include "speech/vesko3/dnn/neural_net.h"
#include "speech/vesko3/dnn/nn_score_cache.h"

namespace vesko {

template <typename P>
class NNBatchScoreCache
    : public speech::ScoreCacheAdapter<typename P::ScoreType,
                                       speech::ScoreCacheInterface> {
 public:
  using ScoreType = typename P::ScoreType;

  // neural_net may be null; it only gives ScoreScale.
  NNBatchScoreCache(const NeuralNet* neural_net, int32_t output_label_offset)
      : neural_net_(neural_net), output_label_offset_(output_label_offset) {}

  void Reset() override { current_frame_ = -1; }
  int32_t NumFramesReady(bool, int32_t) override;
  int32_t NumStates() const override;
  void SetCurrentFrame(int32_t frame) override { current_frame_ = frame; }
  void SetFeatureSource(speech::FeatureInterface<float>* source) override {
    frame_source_ = source;
  }
  bool IsPassThrough() const override { return false; }
  ScoreType GetTypedScore(int32_t frame, int32_t state) override;
  // trunc(1 / OutputScale) of the net; 1 without one.
  int32_t ScoreScale() const override;
  // This cache keeps no best scores: fatal.
  const BestScoreBuffer& GetBestScoreBuffer() const {
    LOG(FATAL) << "Scoring stats not implemented in NNBatchScoreCache";
    static const BestScoreBuffer kNone;
    return kNone;
  }

 private:
  speech::FeatureInterface<float>* frame_source_ = nullptr;
  int32_t current_frame_ = -1;
  const NeuralNet* neural_net_;
  int32_t output_label_offset_;
};

extern template class NNBatchScoreCache<FloatScoreCacheParamType>;
extern template class NNBatchScoreCache<IntegerScoreCacheParamType>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_NN_BATCH_SCORE_CACHE_H_
