/*
 * Turns changes in the decision value into events by comparing each frame with the type of the
 * last event, so a run of equal decisions yields one event at most. Emit is the single way out for
 * events: it logs the event, queues it and makes its type the new last type. Init has to succeed
 * first, because it supplies the logger that Emit requires.
 */
#include "speech/vesko3/frontend/endpointer_event_stream.h"

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/endpointer_stream.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {
namespace {

// Nanoseconds to microseconds, as an unsigned division.
int64_t ToMicros(int64_t nanoseconds) {
  return static_cast<int64_t>(static_cast<uint64_t>(nanoseconds) / 1000);
}

}  // namespace

Res EndpointerEventStream::Init(const Params& params) {
  // The session's params are merged second, so the fields set there win over the stream's own and
  // the others are kept. Members are assigned only after every check has passed.
  EndpointerEventParams merged;
  if (params.HasExtension(EndpointerEventParams::id)) {
    merged.MergeFrom(params.GetExtension(EndpointerEventParams::id));
  }
  const RecognizerSessionParams& session =
      params.GetExtension(RecognizerSessionParams::id);
  if (session.has_endpointer_event_params()) {
    merged.MergeFrom(session.endpointer_event_params());
  }

  const ResourceManager* manager = GetResourceManager();
  if (manager == nullptr) {
    return Res(INITIALIZATION_ERROR,
               name() + ": No resource manager configured");
  }
  const std::shared_ptr<Logger>* logger = nullptr;
  // The resource is itself a shared pointer, so the lookup yields a pointer to it. The error test
  // must come first, as logger may still be null after a failed lookup.
  if (manager->GetResource<std::shared_ptr<Logger>>("logger", &logger)
          .IsError() ||
      *logger == nullptr) {
    return Res(INITIALIZATION_ERROR, name() + ": No logger configured");
  }
  params_ = merged;
  logger_ = *logger;
  return Res();
}

Res EndpointerEventStream::ProcessData(InputPtr input, OutputQueue* queue) {
  auto frame = std::dynamic_pointer_cast<const EndpointerFrame>(input);
  if (frame == nullptr) {
    return Res(UNEXPECTED_INPUT, "Expected EndpointerFrame object");
  }
  // A frame without channels counts as size 0, which keeps the check itself from indexing an empty
  // list.
  const size_t size = frame->channels.empty() ? 0 : frame->channels[0].size();
  if (size != 1) {
    LOG(ERROR) << "Expected frame size of 1; actual: " << size;
    return Res(STREAM_INVALID_FRAME_DIMENSION);
  }
  if (params_.pass_through_frames()) queue->push_back(frame);

  const float value = frame->channels[0][0];
  EndpointerEvent event;
  event.set_time_usec(ToMicros(frame->timestamp));
  event.set_detected_time_usec(ToMicros(frame->detected_time));
  // Only exactly 1.0 is speech. After END_OF_AUDIO neither branch matches, so no speech event
  // follows until an utterance start sets the type back.
  if (value == 1.0f && last_event_type_ == EndpointerEvent::END_OF_SPEECH) {
    event.set_event_type(EndpointerEvent::START_OF_SPEECH);
    Emit(event, queue);
  } else if (value != 1.0f &&
             last_event_type_ == EndpointerEvent::START_OF_SPEECH) {
    event.set_event_type(EndpointerEvent::END_OF_SPEECH);
    Emit(event, queue);
  }
  // Kept for frames without an event too, since END_OF_AUDIO is stamped with the time of the last
  // frame, whatever its decision was.
  last_frame_time_ = frame->timestamp;
  return Res();
}

Res EndpointerEventStream::PushOutput(SignalPtr signal, OutputQueue* queue) {
  if (dynamic_cast<const UtteranceStartSignal*>(signal.get()) != nullptr) {
    last_event_type_ = EndpointerEvent::END_OF_SPEECH;
  } else if (dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
    EndpointerEvent event;
    event.set_event_type(EndpointerEvent::END_OF_AUDIO);
    event.set_time_usec(ToMicros(last_frame_time_));
    Emit(event, queue);
  }
  return Res();
}

void EndpointerEventStream::Emit(const EndpointerEvent& event,
                                 OutputQueue* queue) {
  CHECK(logger_ != nullptr) << "No logger configured";
  logger_->Add(event, "");
  queue->push_back(std::make_shared<MessageObject<EndpointerEvent>>(event));
  last_event_type_ = event.event_type();
}

REGISTER_CLASS(EndpointerEventStream);

}  // namespace vesko
