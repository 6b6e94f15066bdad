// vesko::SubsampleStream: keeps the frames at positions 0, n, 2n, ... of each
// utterance (n = frame_stride, counted from construction or from the last
// utterance end) as new untagged one-channel copies of channel 0, and drops
// the others; signals pass through.
#ifndef SPEECH_VESKO3_FRONTEND_SUBSAMPLE_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_SUBSAMPLE_STREAM_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/subsample_params.pb.h"

namespace vesko {

class SubsampleStream : public SignalComputeStream<Frame> {
 public:
  // Requires the SubsampleParams extension and a frame_stride other than 0
  // (a negative stride keeps the same frames as its magnitude).
  Res Init(const Params& params) override;
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // An utterance end restarts the count; every signal is forwarded.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

 private:
  SubsampleParams params_;
  int32_t frame_count_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_SUBSAMPLE_STREAM_H_
