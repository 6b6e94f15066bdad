/*
 * Checks that framed audio is long enough and passes it on unchanged. Init turns the configured
 * frame length and the session's sample rate into a minimum sample count, and ComputeFrame
 * compares each frame with it, so Init must succeed first.
 */
#include "speech/vesko3/frontend/audio_diagnostics.h"

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/audio_diagnostics.pb.h"
#include "speech/vesko3/frontend/sample_conversion.h"

namespace vesko {

Res AudioDiagnostics::Init(const Params& params) {
  // This check runs first, so params lacking both extensions log only this message.
  if (!params.HasExtension(AudioDiagnosticsParams::id)) {
    LOG(ERROR) << name()
               << ": Invalid base params.  Does not contain "
                  "AudioDiagnosticsParams extension.";
    return Res(INITIALIZATION_ERROR);
  }
  if (!params.HasExtension(RecognizerSessionParams::id)) {
    LOG(ERROR) << name()
               << ": Invalid base params.  Does not contain "
                  "RecognizerSessionParams extension.";
    return Res(INITIALIZATION_ERROR);
  }
  const AudioDiagnosticsParams& own =
      params.GetExtension(AudioDiagnosticsParams::id);
  const float rate =
      params.GetExtension(RecognizerSessionParams::id).sample_rate();
  // Written as a negated comparison so that a NaN rate is refused along with zero and negative
  // ones.
  if (!(rate > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": sample rate ", rate,
                            " must be positive."));
  }
  // At 8000 Hz a 25 ms frame gives 8000 * 0.025 = 200 samples.
  frame_samples_ = SecondsToSamples(
      rate, static_cast<double>(own.frame_size_ms()) * 0.001);
  clipping_threshold_ = own.clipping_threshold();
  return Res();
}

Res AudioDiagnostics::ComputeFrame(const Frame& input, Frame* output) {
  const int32_t n = input.Dimension();
  if (static_cast<uint32_t>(n) >= static_cast<uint32_t>(frame_samples_)) {
    output->timestamp = input.timestamp;
    output->index = input.index;
    output->dimension = input.dimension;
    output->num_channels = input.num_channels;
    output->channels = input.channels;
    output->int_frame_ = input.int_frame_;
    output->channel_scalars = input.channel_scalars;
    return Res();
  }
  // The sizes go to the log only; the returned status carries just the code.
  LOG(ERROR) << name() << ": Received input frame of size " << n
             << " but expected one at least of size " << frame_samples_
             << ".";
  return Res(STREAM_INVALID_FRAME_DIMENSION);
}

REGISTER_CLASS(AudioDiagnostics);

}  // namespace vesko
