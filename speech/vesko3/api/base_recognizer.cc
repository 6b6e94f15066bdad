/*
 * Fills a pipeline from its definition and ties it to the recognizer's reader and callbacks. The
 * build comes first, since the later steps ask the pipeline which streams it has; then come the
 * event outputs, then the optional audio input. Every stream made here gets a raw pointer to the
 * recognizer. The first error ends the work and is returned, with the outputs added so far left in
 * place.
 */
#include "speech/vesko3/api/base_recognizer.h"

#include "base/logging.h"
#include "speech/vesko3/frontend/base/signal_wrap_stream.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"

namespace vesko {

#ifdef SPEECH_PHONE_RECOGNIZER
namespace {

// Tells, at verbose level 1, that an output stream finds no stream to read.
void ReportMissingOutput(const std::string& name) {
  // Any name not listed falls through to "HotwordEvents", so a further output needs its own branch
  // here.
  const char* kind = name == "recognition_events"   ? "RecognitionEvents"
                     : name == "endpointer_events"  ? "EndpointerEvents"
                     : name == "audio_events"       ? "AudioEvents"
                     : name == "audio_level_events" ? "AudioLevelEvents"
                                                    : "HotwordEvents";
  VLOG(1) << "No stream named '" << name << "' in pipeline, so no "
          << kind << " will be provided.";
}

}  // namespace
#endif

// The list holds raw pointers, so clearing it deletes no callback; they stay the caller's.
BaseRecognizer::~BaseRecognizer() { callbacks_.clear(); }

int BaseRecognizer::SetAudioReader(AudioReader* reader) {
  reader_ = reader;
  return 0;
}

int BaseRecognizer::AddCallback(RecognizerCallback* callback) {
  callbacks_.push_back(callback);
  return 0;
}

Res BaseRecognizer::BuildPipeline(std::shared_ptr<Pipeline>& pipeline,
                                  const PipelineDef& def, const Params& params,
                                  ResourceManager* manager,
                                  std::shared_ptr<Logger> logger,
                                  bool attach_audio_input) {
  // Builds into the object the caller already made; the shared pointer itself is not replaced, so
  // it must not be null.
  RETURN_IF_ERROR(PipelineBuilder::Build(pipeline.get(), def, params, manager, logger));

  // A missing stream is no error: the output is dropped and an empty Res returned. Otherwise
  // "audio_events", for example, gets an output named "audio_events_output".
  auto attach = [&](const std::string& name,
                    std::shared_ptr<OutputStream> output) -> Res {
    if (!pipeline->HasStream(name)) {
#ifdef SPEECH_PHONE_RECOGNIZER
      ReportMissingOutput(name);
#endif
      return Res();
    }
    output->set_name(name + "_output");
    return pipeline->AddOutputStream(name, std::move(output));
  };
  // When both streams exist only "recognition_events" is bound, so results are not reported twice.
  if (pipeline->HasStream("recognition_events")) {
    RETURN_IF_ERROR(attach("recognition_events",
                           std::make_shared<RecognitionEventOutputStream>(this)));
  } else if (pipeline->HasStream("decoder")) {
    LOG(WARNING) << "Use 'recognition_events' instead of 'decoder' for "
                 << "RecognitionEvents.  'decoder' is deprecated";
    RETURN_IF_ERROR(attach("decoder", std::make_shared<RecognitionEventOutputStream>(this)));
  } else {
#ifdef SPEECH_PHONE_RECOGNIZER
    ReportMissingOutput("recognition_events");
#endif
  }
  RETURN_IF_ERROR(attach("endpointer_events",
                         std::make_shared<EndpointerEventOutputStream>(this)));
  RETURN_IF_ERROR(attach("audio_events", std::make_shared<AudioEventOutputStream>(this)));
  RETURN_IF_ERROR(attach("audio_level_events",
                         std::make_shared<AudioLevelEventOutputStream>(this)));
  RETURN_IF_ERROR(attach("hotword_events",
                         std::make_shared<HotwordEventOutputStream>(this)));

  if (attach_audio_input) {
    auto wrap = std::make_shared<SignalWrapStream>();
    auto input = std::make_shared<RecognizerInputStream>(this);
    RETURN_IF_ERROR(ConnectThroughTee(input, wrap));
    RETURN_IF_ERROR(pipeline->Connect(wrap, "input"));
  }
  return Res();
}

}  // namespace vesko
