// vesko::MinimumSpeechSegmentStream: makes the first speech segment of every
// utterance last at least initial_speech_segment_minimum_ms: from the first
// speech frame on, every frame that starts within that time is speech. Later
// segments of the utterance pass unchanged. One decision frame out per
// decision frame in, without delay.
#ifndef SPEECH_VESKO3_FRONTEND_MINIMUM_SPEECH_SEGMENT_H_
#define SPEECH_VESKO3_FRONTEND_MINIMUM_SPEECH_SEGMENT_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/minimum_speech_segment.pb.h"

namespace vesko {

class MinimumSpeechSegmentStream : public SingleFrameProcessor {
 public:
  // Needs the MinimumSpeechSegmentParams extension (INITIALIZATION_ERROR,
  // logged, without it).
  Res Init(const Params& params) override;
  // A bad decision frame gets the status of GetEndpointerDecision.
  Res ComputeFrame(const Frame& input, Frame* output) override;
  // Utterance starts and ends rearm the minimum segment.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

  int64_t minimum_ns() const { return minimum_ns_; }

 private:
  int64_t minimum_ns_ = 0;
  bool speech_detected_ = false;
  int64_t speech_start_time_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_MINIMUM_SPEECH_SEGMENT_H_
