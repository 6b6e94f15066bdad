// vesko::AudioEventStream: turns float sample vectors into vesko.AudioEvent
// messages holding 16-bit little-endian PCM, so that audio can leave a
// pipeline as events. Signals are consumed and not forwarded.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_AUDIO_EVENT_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_BASE_AUDIO_EVENT_STREAM_H_

#include "speech/vesko3/frontend/base/signal_compute_stream.h"

namespace vesko {

class AudioEventStream : public SignalComputeStream<Vector<float>> {
 public:
  // One event per non-empty vector; an empty vector gives none.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // Drops the signal.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;
  void OnSignal(int32_t input_index, const SignalPtr& signal) override {}
  bool HasInput() const override { return input_stream() != nullptr; }
  bool PopOutput(OutputQueue* queue, ObjectPtr* out) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_AUDIO_EVENT_STREAM_H_
