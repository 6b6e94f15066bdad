// A recognizer for the benches: runs each session's pipeline to its end and
// keeps the session's timeline events, so a bench can read what each stage
// cost.
#ifndef BENCH_TIMED_RECOGNIZER_H_
#define BENCH_TIMED_RECOGNIZER_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "logs/proto/speech/service/timeline_event.pb.h"
#include "speech/vesko3/api/base_recognizer.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/logs/backend_recognizer_event_wrapper.pb.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {
namespace bench {

class TimedRecognizer : public BaseRecognizer {
 public:
  TimedRecognizer(PipelineDef def, ResourceManager* manager)
      : def_(std::move(def)), manager_(manager) {}

  int Run(const RecognizerSessionParams& params,
          speech::logs::RecognizerLog*) override {
    logger_ = std::make_shared<Logger>(Logger::kDefaultByteLimit);
    auto pipeline = std::make_shared<Pipeline>();
    Params session;
    *session.MutableExtension(RecognizerSessionParams::id) = params;
    Res status = BuildPipeline(pipeline, def_, session, manager_, logger_, true);
    if (status.ok()) status = pipeline->Start();
    if (status.ok()) status = pipeline->Wait();
    if (!status.ok()) {
      std::fprintf(stderr, "session failed: %s\n", status.ToString().c_str());
      return STATUS_RECOGNITION_ERROR;
    }
    return STATUS_SUCCESS;
  }
  int Cancel() override { return 0; }

  // Microseconds and count of the last session's timeline events, per type.
  std::map<int, std::pair<int64_t, int64_t>> StageTimes() const {
    std::map<int, std::pair<int64_t, int64_t>> out;
    if (logger_ == nullptr) return out;
    for (const Loggable& item : logger_->Snapshot()) {
      if (!item.HasExtension(BackendRecognizerEventWrapper::log_id)) continue;
      const speech::logs::timeline::BackendRecognizerEvent& e =
          item.GetExtension(BackendRecognizerEventWrapper::log_id).event();
      out[e.type()].first += e.duration_usec();
      ++out[e.type()].second;
    }
    return out;
  }

 private:
  PipelineDef def_;
  ResourceManager* manager_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace bench
}  // namespace vesko

#endif  // BENCH_TIMED_RECOGNIZER_H_
