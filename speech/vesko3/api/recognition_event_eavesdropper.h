// vesko::RecognitionEventEavesdropper: a pass-through stream that keeps a
// copy of every vesko.RecognitionEvent and vesko.DecoderEvent it hands on,
// and writes them when destroyed as a vesko.RecognitionEventList (to
// `filename`) and, when `decoder_events_filename` is present, a
// vesko.DecoderEventList, in text format or wire encoding (`binary`).
// Read by one pipeline thread; destroyed after the pipeline's threads end.
#ifndef SPEECH_VESKO3_API_RECOGNITION_EVENT_EAVESDROPPER_H_
#define SPEECH_VESKO3_API_RECOGNITION_EVENT_EAVESDROPPER_H_

#include "speech/vesko3/api/recognition_event_eavesdropper.pb.h"
#include "speech/vesko3/pipeline/stream.h"
#include "speech/vesko3/testing/reference_recognition_event.pb.h"

namespace vesko {

class RecognitionEventEavesdropper : public TransitStream {
 public:
  // Writes the collected events. A failed write is logged as an error: the
  // recording is a debugging aid and must not stop the application.
  ~RecognitionEventEavesdropper() override;

  Res Init(const Params& params) override;
  // Hands on the input's next object, recording it when it is an event.
  Res Read(ObjectPtr* out) override;

 private:
  Res WriteEvents() const;

  RecognitionEventEavesdropperParams params_;
  RecognitionEventList events_;
  DecoderEventList decoder_events_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_API_RECOGNITION_EVENT_EAVESDROPPER_H_
