// vesko::FrameStacker: gives every feature frame its temporal context. For
// each input frame it outputs the concatenation of the frames of a window of
// left + 1 + right frames around it (every sample_every_n-th frame of the
// window, oldest first). The window base repeats the first and last frame of
// an utterance at its edges; each frame is output right_context frames later.
//
// vesko::FrameStackerParamsResourceBuilder shares one FrameStackerParams as a
// named resource; streams merge it over their own parameters by params_ref.
#ifndef SPEECH_VESKO3_FRONTEND_FRAME_STACKER_H_
#define SPEECH_VESKO3_FRONTEND_FRAME_STACKER_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/frame_stacker.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class FrameStacker : public WindowedFrameProcessor {
 public:
  // Resolves the effective parameters: own extension (defaults when absent),
  // the params_ref resource merged over it, reach turned into the contexts,
  // a missing right context set to the left one.
  Res Init(const Params& params) override;
  // STREAM_INVALID_FRAME_DIMENSION when a frame of the window is not
  // input_size values long.
  Res ComputeFrame(const FrameVector& input, Frame* output) override;
  int32_t LeftContext() const override { return left_; }
  int32_t RightContext() const override { return right_; }
  // frame_zero_padding, which only the phone recognizer's parameters have.
  bool FrameZeroPadding() const override { return zero_padding_; }

  const FrameStackerParams& params() const { return params_; }
  int32_t num_stacked() const { return num_stacked_; }
  int32_t output_size() const { return output_dimension; }

 private:
  FrameStackerParams params_;
  int32_t left_ = 0;
  int32_t right_ = 0;
  int32_t num_stacked_ = 0;
  bool zero_padding_ = false;
};

class FrameStackerParamsResourceBuilder
    : public ResourceBuilderBase<FrameStackerParams, const FrameStackerParams> {
 public:
  FrameStackerParamsResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_FRAME_STACKER_H_
