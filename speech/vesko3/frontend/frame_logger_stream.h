// vesko::FrameLoggerStream: hands every object on unchanged and, when frame
// logging is enabled for the run, adds each frame's channel-0 values as a
// FrameLog entry to the run's logger.
#ifndef SPEECH_VESKO3_FRONTEND_FRAME_LOGGER_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_FRAME_LOGGER_STREAM_H_

#include <memory>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/frame_logger.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class Logger;

class FrameLoggerStream : public TransitStream {
 public:
  // Requires FrameLoggerParams with a feature_name and the "logger"
  // resource, whether or not logging is enabled; the run's
  // enable_frame_logging is read once here.
  Res Init(const Params& params) override;
  Res Read(ObjectPtr* out) override;

  bool enabled() const { return enabled_; }

 private:
  FrameLoggerParams params_;
  std::shared_ptr<Logger> logger_;
  bool enabled_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_FRAME_LOGGER_STREAM_H_
