// vesko::Delta: the time derivative of a stream of feature frames by linear
// regression over reach frames on each side,
//   d[t] = sum_i i (x[t+i] - x[t-i]) / (2 sum_i i^2),  i = 1 ... reach.
// The window base repeats the first and last frame of an utterance at its
// edges; each frame is output reach frames later.
#ifndef SPEECH_VESKO3_FRONTEND_DELTA_H_
#define SPEECH_VESKO3_FRONTEND_DELTA_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/delta.pb.h"

namespace vesko {

class Delta : public WindowedFrameProcessor {
 public:
  Res Init(const Params& params) override;
  // GENERIC_STREAM_FAILURE when a frame of the window is not input_size
  // values long.
  Res ComputeFrame(const FrameVector& input, Frame* output) override;
  int32_t LeftContext() const override { return reach_; }
  int32_t RightContext() const override { return reach_; }

  float normaliser() const { return normaliser_; }

 private:
  DeltaParams params_;
  int32_t reach_ = 0;
  float normaliser_ = 0.0f;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_DELTA_H_
