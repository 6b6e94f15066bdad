// vesko::ZorbelRecognizer: runs one recognition session at a time over a
// fresh pipeline built from its definition; Cancel may come from any thread.
#ifndef SPEECH_VESKO3_API_ZORBEL_RECOGNIZER_H_
#define SPEECH_VESKO3_API_ZORBEL_RECOGNIZER_H_

#include <list>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "speech/vesko3/api/base_recognizer.h"

namespace vesko {

class ZorbelRecognizer : public BaseRecognizer {
 public:
  static constexpr int kAudioChunkBytes = 160;

  ZorbelRecognizer() = default;
  ~ZorbelRecognizer() override;

  // 1 (and an ERROR) for a null manager; may be called again.
  int Init(const PipelineDef& def, ResourceManager* manager);
  int InitFromFile(const std::string& path, ResourceManager* manager);

  // A Cancel from another thread at any moment between the start of Run (or
  // BeginRun) and its return ends the session with STATUS_CANCELED, and no
  // audio read or callback begins after that Cancel has returned; a failed
  // InitSession keeps its own status. A Cancel with no run under way does
  // nothing. The session's log is merged into *log only when Run returns
  // STATUS_SUCCESS.
  int Run(const RecognizerSessionParams& params,
          speech::logs::RecognizerLog* log) override;
  // Cancels and returns once the reads and callbacks under way in the
  // embedder's code on other threads have finished, or after
  // CallGate::kCallWait at most; one still running then is left to finish,
  // and what it brings back is dropped.
  int Cancel() override;
  // Marks the next Run as under way before it is called: a caller that
  // reaches Run through steps of its own (the JNI binding) calls this first,
  // so that a Cancel in between is kept for that Run.
  void BeginRun();

  virtual int InitSession(const RecognizerSessionParams& params);
  virtual int RunPipeline(speech::logs::RecognizerLog* log);

 private:
  bool initialized_ = false;
  ResourceManager* manager_ = nullptr;
  PipelineDef def_;
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<Logger> logger_;
  // Under mu_: starts a run, forgetting any earlier cancel.
  void StartRunLocked();

  Mutex mu_;  // guards pipeline_, logger_ and the run state below
  // A run is under way from BeginRun or the start of Run until Run returns.
  bool running_ = false;
  // BeginRun was called and its Run has not started yet.
  bool begun_ = false;
  // A Cancel came during the run; one before the pipeline exists is applied
  // once it does.
  bool cancel_requested_ = false;
};

// Both return false on success (with the new manager in *out) and true after
// logging the failure; *out stays null then.
bool CreateResourceManagerFromDef(const PipelineDef& def,
                                  const std::list<std::string>& dirs,
                                  ResourceManager** out);
bool CreateResourceManagerFromFile(const std::string& path,
                                   const std::list<std::string>& dirs,
                                   ResourceManager** out);

}  // namespace vesko

#endif  // SPEECH_VESKO3_API_ZORBEL_RECOGNIZER_H_
