// vesko::Recognizer, the interface, and vesko::BaseRecognizer, which keeps
// the audio reader and the callbacks and binds a built pipeline to them.
#ifndef SPEECH_VESKO3_API_BASE_RECOGNIZER_H_
#define SPEECH_VESKO3_API_BASE_RECOGNIZER_H_

#include <list>
#include <memory>

#include "logs/proto/speech/service/recognizer_log.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/recognizer_streams.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/pipeline/pipeline.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"

namespace vesko {

class Logger;

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual int SetAudioReader(AudioReader* reader) = 0;
  virtual int AddCallback(RecognizerCallback* callback) = 0;
  // A StatusCode: 0 success, 1 initialization error, 2 recognition error,
  // 3 broken stream, 4 cancelled.
  virtual int Run(const RecognizerSessionParams& params,
                  speech::logs::RecognizerLog* log) = 0;
  virtual int Cancel() = 0;
};

class BaseRecognizer : public Recognizer {
 public:
  ~BaseRecognizer() override;
  int SetAudioReader(AudioReader* reader) override;
  // Callbacks are called in the order they were added; add them before the
  // first session.
  int AddCallback(RecognizerCallback* callback) override;

  // Builds the pipeline from def and binds the event outputs and, when
  // attach_audio_input, the audio input (reader -> signal wrap -> "input").
  Res BuildPipeline(std::shared_ptr<Pipeline>& pipeline, const PipelineDef& def,
                    const Params& params, ResourceManager* manager,
                    std::shared_ptr<Logger> logger, bool attach_audio_input);

  AudioReader* reader() const { return reader_; }
  const std::list<RecognizerCallback*>& callbacks() const { return callbacks_; }
  // Every read of the reader and every call of the callbacks passes it: a
  // cancelled session begins no more of them, wherever the pipeline's
  // threads are.
  const std::shared_ptr<CallGate>& gate() const { return gate_; }

 private:
  AudioReader* reader_ = nullptr;
  std::list<RecognizerCallback*> callbacks_;
  const std::shared_ptr<CallGate> gate_ = std::make_shared<CallGate>();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_API_BASE_RECOGNIZER_H_
