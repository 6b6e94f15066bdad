// vesko::AudioDiagnostics: a checking pass-through for framed audio. A frame
// of at least frame_size_ms worth of samples is handed on unchanged (a copy
// with the input's tag); a shorter one stops the stream with
// STREAM_INVALID_FRAME_DIMENSION. Signals pass through.
#ifndef SPEECH_VESKO3_FRONTEND_AUDIO_DIAGNOSTICS_H_
#define SPEECH_VESKO3_FRONTEND_AUDIO_DIAGNOSTICS_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"

namespace vesko {

class AudioDiagnostics : public SingleFrameProcessor {
 public:
  // Requires the AudioDiagnosticsParams and RecognizerSessionParams
  // extensions (logged, bare INITIALIZATION_ERROR) and a positive sample
  // rate.
  Res Init(const Params& params) override;
  Res ComputeFrame(const Frame& input, Frame* output) override;

  int32_t frame_samples() const { return frame_samples_; }
  float clipping_threshold() const { return clipping_threshold_; }

 private:
  int32_t frame_samples_ = 0;
  // Stored for diagnostics; no result depends on it.
  float clipping_threshold_ = -1.0f;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_AUDIO_DIAGNOSTICS_H_
