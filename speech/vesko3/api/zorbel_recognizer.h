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

  int Run(const RecognizerSessionParams& params,
          speech::logs::RecognizerLog* log) override;
  int Cancel() override;

  virtual int InitSession(const RecognizerSessionParams& params);
  virtual int RunPipeline(speech::logs::RecognizerLog* log);

 private:
  bool initialized_ = false;
  ResourceManager* manager_ = nullptr;
  PipelineDef def_;
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<Logger> logger_;
  Mutex mu_;  // guards pipeline_, logger_, running_, cancel_requested_
  // A run is between its start and the end of RunPipeline; a Cancel in that
  // window before the pipeline exists is kept and applied once it does.
  bool running_ = false;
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
