/*
 * Keeps the endpointer decision at speech for a minimum time after speech first appears in an
 * utterance. Init turns the minimum into nanoseconds, ComputeFrame remembers when the first speech
 * frame came and raises later decisions until the minimum has passed, and PushOutput forgets that
 * start at utterance boundaries.
 */
#include "speech/vesko3/frontend/minimum_speech_segment.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/endpointer_stream.h"

namespace vesko {

Res MinimumSpeechSegmentStream::Init(const Params& params) {
  if (!params.HasExtension(MinimumSpeechSegmentParams::id)) {
    LOG(ERROR) << name() << ": Invalid base params. Does not contain "
               << "MinimumSpeechSegmentParams extension.";
    return Res(INITIALIZATION_ERROR);
  }
  // The product is computed in 64 bits, since 3000 ms is already 3000000000 ns, too large for
  // int32_t.
  const int32_t ms = params.GetExtension(MinimumSpeechSegmentParams::id)
                         .initial_speech_segment_minimum_ms();
  // A negative minimum extends nothing.
  minimum_ns_ = std::max<int64_t>(ms, 0) * 1000000;
  output_dimension = 1;
  return Res();
}

Res MinimumSpeechSegmentStream::ComputeFrame(const Frame& input,
                                             Frame* output) {
  float decision = 0.0f;
  RETURN_IF_ERROR(GetEndpointerDecision(input, &decision));
  // Only the first speech frame sets the start; later ones do not extend the segment. With speech
  // at 500 ms and a minimum of 200 ms, frames before 700 ms give 1 and the frame at 700 ms passes
  // its own decision.
  if (!speech_detected_ && decision == 1.0f) {
    speech_detected_ = true;
    speech_start_time_ = input.timestamp;
  }
  float value = decision;
  // Unsigned, in the manner of frame times that only grow within an
  // utterance; the sum wraps instead of overflowing.
  if (speech_detected_ &&
      static_cast<uint64_t>(input.timestamp) <
          static_cast<uint64_t>(speech_start_time_) +
              static_cast<uint64_t>(minimum_ns_)) {
    value = 1.0f;
  }
  output->channels[0][0] = value;
  return Res();
}

Res MinimumSpeechSegmentStream::PushOutput(SignalPtr signal,
                                           OutputQueue* queue) {
  if (dynamic_cast<const UtteranceStartSignal*>(signal.get()) != nullptr ||
      dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
    // speech_start_time_ may stay stale, as it is read only while this flag is set.
    speech_detected_ = false;
  }
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(MinimumSpeechSegmentStream);

}  // namespace vesko
