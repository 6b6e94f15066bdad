/*
 * Logs recognition events as they pass through a stream and registers the event filters by name.
 * Init fetches the logger once; Read then takes each object from the input and, for a recognition
 * event, logs a time-stamped copy.
 */
#include "speech/vesko3/decoder/event_streams.h"

#include <sys/time.h>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {

Res RecognitionEventStream::Init(const Params& /*params*/) {
  const ResourceManager* manager = GetResourceManager();
  CHECK(manager != nullptr) << "no resource manager configured";
  const std::shared_ptr<Logger>* logger = nullptr;
  const Res found = manager->GetResource<std::shared_ptr<Logger>>("logger", &logger);
  CHECK(found.ok() && *logger != nullptr) << "no logger configured";
  // Copying the shared pointer keeps the logger alive as long as the stream.
  logger_ = *logger;
  return Res();
}

Res RecognitionEventStream::Read(ObjectPtr* out) {
  CHECK(logger_ != nullptr) << "no logger configured";
  RETURN_IF_ERROR(CopyStream::Read(out));
  const auto* event =
      dynamic_cast<const MessageObject<RecognitionEvent>*>(out->get());
  // A null object gives a null cast too, so it is handed on like any other non-recognition object.
  if (event == nullptr) return Res();
  int64_t seconds = 0;
  int64_t microseconds = 0;
  if (!ReadWallClock(&seconds, &microseconds)) {
    return Res(GENERIC_STREAM_FAILURE, "Unable to obtain event generation time");
  }
  // The original is const and goes on downstream, so the stamp is put on a copy.
  RecognitionEvent logged = event->message();
  logged.set_generation_time_ms(seconds * 1000 + microseconds / 1000);
  logger_->Add(logged, "");
  return Res();
}

bool RecognitionEventStream::ReadWallClock(int64_t* seconds,
                                           int64_t* microseconds) const {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return false;
  *seconds = now.tv_sec;
  *microseconds = now.tv_usec;
  return true;
}

REGISTER_CLASS(RecognitionEventStream);
// These are aliases of template instantiations, so the name is given explicitly.
REGISTER_CLASS_AS(RecognitionEventFilterStream, "RecognitionEventFilterStream");
REGISTER_CLASS_AS(DecoderEventFilterStream, "DecoderEventFilterStream");
REGISTER_CLASS_AS(EndpointerEventFilterStream, "EndpointerEventFilterStream");
REGISTER_CLASS_AS(PredictedRecognitionEventFilterStream,
                  "PredictedRecognitionEventFilterStream");

}  // namespace vesko
