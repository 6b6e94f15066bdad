// vesko::PosteriorStream: scores frames as the scorer stream does and turns
// each frame's costs into a distribution over the states: the softmax of the
// negated costs, relative to the best state, optionally over a chosen subset
// of the states in a chosen order. States more than 1e10 times less likely
// than the best get exactly 0.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_POSTERIOR_STREAM_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_POSTERIOR_STREAM_H_

#include <cstdint>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/acoustic_model/posterior_params.pb.h"
#include "speech/vesko3/acoustic_model/scorer_stream.h"

namespace vesko {

// e^d of a difference to the best state as the library evaluates it: in
// double precision (rounded to single) in the speech engine, in single
// precision in the phone recognizer. Each library links its own definition.
float PosteriorExponential(float d);

class PosteriorStream : public ScorerStream<float> {
 public:
  // The scorer stream's Init, then the selection of PosteriorParams (all
  // states when absent). A selected index outside the model's states fails.
  Res Init(const Params& params) override;
  // Every cost frame of the scorer stream is replaced by its posterior frame.
  Res ComputeFrames(OutputQueue* queue) override;
  // Fills posterior from the cost frame scores. UNEXPECTED_INPUT when the
  // normaliser is not finite and positive (a cost that is not finite).
  Res ComputePosterior(const Frame& scores, Frame* posterior) const;

 private:
  std::vector<int32_t> selected_states_;
  OutputQueue scored_;
  FramePool frame_pool_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_POSTERIOR_STREAM_H_
