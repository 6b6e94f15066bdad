// vesko::Energy: one energy value per frame of raw samples, measured over the
// first frame_size_ms of the frame (the framer's output, pre-emphasis pad
// sample included). One frame of one value out per frame in.
#ifndef SPEECH_VESKO3_FRONTEND_ENERGY_H_
#define SPEECH_VESKO3_FRONTEND_ENERGY_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/energy.pb.h"

namespace vesko {

class Energy : public SingleFrameProcessor {
 public:
  Res Init(const Params& params) override;
  Res ComputeFrame(const Frame& input, Frame* output) override;

  // The number of leading samples measured.
  int32_t num_samples() const { return num_samples_; }

 private:
  EnergyParams params_;
  int32_t num_samples_ = 0;
  bool configured_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_ENERGY_H_
