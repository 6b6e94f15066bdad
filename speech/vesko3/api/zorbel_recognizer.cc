#include "speech/vesko3/api/zorbel_recognizer.h"

#include <new>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/native_recognizer.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/logs/log_creator-internal.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"

namespace vesko {

ZorbelRecognizer::~ZorbelRecognizer() {
  MutexLock lock(&mu_);
  pipeline_.reset();
  logger_.reset();
}

namespace {

// Protobuf sets up a message type's reflection on its first use, and a
// session's logger measures each item through reflection as it stores it:
// the streams log their parameters, which hold the session parameters. Done
// here once for the definition's streams, the first session does not pay.
void WarmUpSessionLogging(const PipelineDef& def) {
  Params session;
  session.MutableExtension(RecognizerSessionParams::id)->ParseFromString("");
  Logger logger(Logger::kDefaultByteLimit);
  logger.Add(session, "");
  for (const StreamDef& stream : def.stream()) {
    Params merged = stream.params();
    merged.MergeFrom(session);
    logger.Add(merged, "");
  }
}

}  // namespace

int ZorbelRecognizer::Init(const PipelineDef& def, ResourceManager* manager) {
  if (manager == nullptr) {
    LOG(ERROR) << "Resource manager is null.  " << "Create a ResourceManager using LoadResources()"
               << " (no models: the ResourceManager is null, or its initFromFile or "
               << "initFromProto failed (the reason is logged above) or was not called)";
    return STATUS_INITIALIZATION_ERROR;
  }
  manager_ = manager;
  def_ = def;
  initialized_ = true;
  WarmUpSessionLogging(def_);
  return STATUS_SUCCESS;
}

int ZorbelRecognizer::InitFromFile(const std::string& path,
                                   ResourceManager* manager) {
  PipelineDef def;
  Res status = ReadTextProto(path, &def);
  if (status.IsError()) {
    LOG(ERROR) << "Vesko internal error: " << status;
    return STATUS_INITIALIZATION_ERROR;
  }
  return Init(def, manager);
}

void ZorbelRecognizer::StartRunLocked() {
  running_ = true;
  cancel_requested_ = false;
  gate()->Open();
}

void ZorbelRecognizer::BeginRun() {
  MutexLock lock(&mu_);
  StartRunLocked();
  begun_ = true;
}

int ZorbelRecognizer::Run(const RecognizerSessionParams& params,
                          speech::logs::RecognizerLog* log) {
  {
    MutexLock lock(&mu_);
    if (!begun_) StartRunLocked();
    begun_ = false;
  }
  int result = InitSession(params);
  const bool started = result == STATUS_SUCCESS;
  // Made aside and handed over only when the session ends with success: a
  // cancel that comes while the pipeline ends or the log is made still ends
  // the session as cancelled, and then the caller's log stays as it was.
  speech::logs::RecognizerLog session_log;
  if (started) result = RunPipeline(log != nullptr ? &session_log : nullptr);
  {
    MutexLock lock(&mu_);
    // A cancel that came after the pipeline had ended, or that a stream
    // turned into another status, still ends the session as cancelled.
    if (started && cancel_requested_) result = STATUS_CANCELED;
    running_ = false;
    cancel_requested_ = false;
  }
  if (result == STATUS_SUCCESS && log != nullptr) log->MergeFrom(session_log);
  return result;
}

int ZorbelRecognizer::InitSession(const RecognizerSessionParams& params) {
  MutexLock lock(&mu_);
  logger_ = std::make_shared<Logger>(Logger::kDefaultByteLimit);
  if (!initialized_) {
    LOG(ERROR) << "Recognizer not initialized";
    return STATUS_INITIALIZATION_ERROR;
  }
  auto pipeline = std::make_shared<Pipeline>();
  Params session_params;
  *session_params.MutableExtension(RecognizerSessionParams::id) = params;
  Res status = BuildPipeline(pipeline, def_, session_params, manager_, logger_,
                             /*attach_audio_input=*/true);
  if (status.IsError()) {
    LOG(ERROR) << "Vesko internal error: " << status;
    return STATUS_RECOGNITION_ERROR;
  }
  status = pipeline->Start();
  if (status.IsError()) {
    LOG(ERROR) << "Vesko internal error: " << status;
    pipeline->Cancel();
    pipeline->Wait();
    return STATUS_RECOGNITION_ERROR;
  }
  pipeline_ = std::move(pipeline);
  if (cancel_requested_) {
    // A cancel that came before the pipeline existed.
    Res cancel = pipeline_->Cancel();
    if (cancel.IsError()) LOG(ERROR) << "Error during Cancel: " << cancel;
  }
  return STATUS_SUCCESS;
}

int ZorbelRecognizer::RunPipeline(speech::logs::RecognizerLog* log) {
  std::shared_ptr<Pipeline> pipeline;
  std::shared_ptr<Logger> logger;
  {
    MutexLock lock(&mu_);
    pipeline = pipeline_;
    logger = logger_;
  }
  Res status = pipeline->Wait();
  if (!status.IsError() && log != nullptr) {
    // The log is made aside (see Run) and dropped with any failure.
    try {
      CreateRecognizerLog(/*frame_log_mode=*/false, logger->Snapshot(), log);
    } catch (const std::bad_alloc&) {
      status = Res(speech::RECOGNIZER_ALLOCATION_FAILED, "out of memory in the recognizer log");
    }
  }
  {
    MutexLock lock(&mu_);
    pipeline_.reset();
    logger_.reset();
  }
  pipeline.reset();
  if (!status.IsError()) return STATUS_SUCCESS;
  if (status.code() == STREAM_BROKEN) return STATUS_STREAM_BROKEN;
  if (status.code() == STREAM_CANCELED) return STATUS_CANCELED;
  LOG(ERROR) << "Vesko internal error: " << status;
  return STATUS_RECOGNITION_ERROR;
}

int ZorbelRecognizer::Cancel() {
  CallGate::Wait wait;
  {
    MutexLock lock(&mu_);
    if (!running_) return 0;
    cancel_requested_ = true;
    wait = gate()->Close();
    if (pipeline_ != nullptr) {
      Res status = pipeline_->Cancel();
      if (status.IsError()) LOG(ERROR) << "Error during Cancel: " << status;
    }
  }
  // Outside mu_: a read or callback waited for may itself cancel.
  wait.Await();
  return 0;
}

bool CreateResourceManagerFromDef(const PipelineDef& def,
                                  const std::list<std::string>& dirs,
                                  ResourceManager** out) {
  Res status = PipelineBuilder::LoadResources(def, dirs, out);
  if (status.IsError()) {
    LOG(ERROR) << "Vesko internal error: " << status;
    return true;
  }
  return false;
}

bool CreateResourceManagerFromFile(const std::string& path,
                                   const std::list<std::string>& dirs,
                                   ResourceManager** out) {
  PipelineDef def;
  Res status = ReadTextProto(path, &def);
  if (status.IsError()) {
    LOG(ERROR) << "Vesko internal error: " << status;
    return true;
  }
  return CreateResourceManagerFromDef(def, dirs, out);
}

}  // namespace vesko
