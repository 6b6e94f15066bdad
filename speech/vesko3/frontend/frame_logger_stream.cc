/*
 * Passes objects from the input to the caller and, along the way, adds a log entry for each frame
 * when logging is enabled. Init must come first: it looks up the shared logger and stores the
 * enable flag that Read consults. Read logs before handing the object on and does not alter it.
 */
#include "speech/vesko3/frontend/frame_logger_stream.h"

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/frontend/frame_log.pb.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {

Res FrameLoggerStream::Init(const Params& params) {
  if (!params.HasExtension(FrameLoggerParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Params must contain FrameLoggerParmas extension");
  }
  params_ = params.GetExtension(FrameLoggerParams::id);
  if (params_.feature_name().empty()) {
    return Res(INITIALIZATION_ERROR, "Must specify a feature name");
  }
  const ResourceManager* manager = GetResourceManager();
  // A missing manager ends the process, whereas missing parameters or a missing logger come back
  // as an error status.
  CHECK(GetResourceManager() != NULL) << "No resource manager configured";
  const std::shared_ptr<Logger>* logger = nullptr;
  RETURN_IF_ERROR(manager->GetResource<std::shared_ptr<Logger>>("logger", &logger));
  // Copies the shared pointer, so the stream itself keeps the logger alive.
  logger_ = *logger;
  enabled_ = params.GetExtension(RecognizerSessionParams::id).enable_frame_logging();
  return Res();
}

Res FrameLoggerStream::Read(ObjectPtr* out) {
  if (input() == nullptr) {
    return Res(INITIALIZATION_ERROR, name() + ": not connected");
  }
  ObjectPtr object;
  Res res = input()->Read(&object);
  if (res.IsError()) return res;
  if (enabled_ && logger_ != nullptr) {
    if (const auto* frame = dynamic_cast<const Frame*>(object.get())) {
      FrameLog log;
      log.set_feature_name(params_.feature_name());
      // A frame without channels still gets an entry, with the feature name and no values.
      if (!frame->channels.empty()) {
        log.mutable_features()->Add(frame->channels[0].begin(),
                                    frame->channels[0].end());
      }
      logger_->Add(log, "");
    }
  }
  *out = std::move(object);
  // Returns the input's own status, so a code that is not an error also reaches the caller.
  return res;
}

REGISTER_CLASS(FrameLoggerStream);

}  // namespace vesko
