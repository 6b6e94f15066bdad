/*
 * Pauses are filled by delay: each valid decision puts a new frame into held_, and Release stamps
 * one value on everything held once that value is settled. speech_detected_ tells leading silence,
 * which leaves at once, from a pause, which has to wait. PushOutput settles what is left at an
 * utterance boundary and clears the flag for the next utterance.
 */
#include "speech/vesko3/frontend/endpointer_gap_filler.h"

#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/endpointer_stream.h"

namespace vesko {

Res EndpointerGapFiller::Init(const Params& params) {
  if (!params.HasExtension(EndpointerGapFillerParams::id)) {
    LOG(ERROR) << name() << ": Invalid base params. Does not contain "
               << "EndpointerGapFillerParams extension.";
#ifdef SPEECH_PHONE_RECOGNIZER
    return Res(INITIALIZATION_ERROR,
               name() + ": Invalid base params. Does not contain "
                        "EndpointerGapFillerParams extension.");
#else
    return Res(INITIALIZATION_ERROR);
#endif
  }
  const EndpointerGapFillerParams& filler =
      params.GetExtension(EndpointerGapFillerParams::id);
  process_all_frames_ = filler.process_all_frames();
#ifdef SPEECH_PHONE_RECOGNIZER
  process_all_as_speech_after_detection_ =
      filler.process_all_as_speech_after_detection();
  // With both flags set, the first branch of ProcessData would win for every frame and the second
  // flag would have no effect.
  if (process_all_frames_ && process_all_as_speech_after_detection_) {
    return Res(INITIALIZATION_ERROR,
               name() + ": Unable to set both process_all_frames and "
                        "process_all_as_speech_after_detection");
  }
#endif
  return Res();
}

// Moving the frames out leaves null pointers in held_, so the clear must follow before the next
// count or release. An empty held_ queues nothing.
void EndpointerGapFiller::Release(float value, OutputQueue* queue) {
  for (std::shared_ptr<Frame>& frame : held_) {
    frame->channels[0][0] = value;
    queue->push_back(std::move(frame));
  }
  held_.clear();
}

Res EndpointerGapFiller::ProcessData(InputPtr input, OutputQueue* queue) {
  float decision = 0.0f;
  RETURN_IF_ERROR(GetEndpointerDecision(*input, &decision));
  auto frame = std::make_shared<Frame>();
  frame->SetDimension(1);
  frame->index = input->index;
  frame->timestamp = input->timestamp;
  // Held before the branches run, so the frame that ends a pause leaves last, with the same value:
  // decisions 1, 0, 1 release one frame, none, then two.
  held_.push_back(std::move(frame));

  if (process_all_frames_) {
    Release(1.0f, queue);
  } else if (!speech_detected_) {
    if (decision == 1.0f) speech_detected_ = true;
    Release(decision, queue);
  } else if (decision == 1.0f || process_all_as_speech_after_detection_) {
    Release(1.0f, queue);
  }
  return Res();
}

Res EndpointerGapFiller::PushOutput(SignalPtr signal, OutputQueue* queue) {
  if (dynamic_cast<const UtteranceStartSignal*>(signal.get()) != nullptr ||
      dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
    // Runs before the signal is queued, so the trailing pause precedes its boundary, and before
    // the held_ check, which a boundary therefore passes.
    Release(0.0f, queue);
    speech_detected_ = false;
  }
  if (!held_.empty()) {
    return Res(UNEXPECTED_INPUT, "Can't handle signal when buffer is not empty.");
  }
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(EndpointerGapFiller);

}  // namespace vesko
