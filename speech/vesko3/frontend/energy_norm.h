// vesko::EnergyNorm: tracks the background level N of a one-value energy
// stream with an asymmetric first-order recursive filter (slow rise, with
// the rising input limited to (N + 1) * clipping_noise_scale) and outputs each
// frame's energy relative to it, or 0/1 by a fixed threshold. N starts at 0
// at Init and runs across utterances: no signal resets it.
#ifndef SPEECH_VESKO3_FRONTEND_ENERGY_NORM_H_
#define SPEECH_VESKO3_FRONTEND_ENERGY_NORM_H_

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/energy_norm.pb.h"

namespace vesko {

class EnergyNorm : public SingleFrameProcessor {
 public:
  // Reads EnergyNormParams (defaults when absent) and sets N to 0.
  Res Init(const Params& params) override;
  // UNEXPECTED_INPUT, N unchanged, for a frame of other than one value.
  Res ComputeFrame(const Frame& input, Frame* output) override;

  float level() const { return level_; }

 private:
  float alpha_ = 0.0f;
  float beta_ = 0.0f;
  float clipping_noise_scale_ = 0.0f;
  bool use_endpointing_threshold_ = false;
  float energy_ep_threshold_ = 0.0f;
  float level_ = 0.0f;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_ENERGY_NORM_H_
