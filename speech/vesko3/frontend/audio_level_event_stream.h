// vesko::AudioLevelEventStream: one audio-level event per input frame. The
// level is channel-0 value 0 of the frame (the stream computes nothing), the
// posteriors are every channel-0 value, and the time is the frame's start in
// microseconds. Signals are consumed, so the output carries events only.
#ifndef SPEECH_VESKO3_FRONTEND_AUDIO_LEVEL_EVENT_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_AUDIO_LEVEL_EVENT_STREAM_H_

#include "speech/common/status.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"

namespace vesko {

class AudioLevelEventStream : public SignalComputeStream<Frame> {
 public:
  // A frame whose channel 0 is empty (an integer frame included) is
  // UNEXPECTED_INPUT.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_AUDIO_LEVEL_EVENT_STREAM_H_
