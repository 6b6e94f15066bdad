// vesko::VadEventFilterStream: passes on only the voice-activity events among
// the endpointer events of its input (START_OF_SPEECH, END_OF_SPEECH and
// END_OF_AUDIO); every other object, END_OF_UTTERANCE events and signals
// included, is dropped.
#ifndef SPEECH_VESKO3_FRONTEND_VAD_EVENT_FILTER_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_VAD_EVENT_FILTER_STREAM_H_

#include "speech/common/status.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class VadEventFilterStream : public TransitStream {
 public:
  // The next voice-activity event; a failing input status (END_OF_STREAM
  // included) is returned unchanged.
  Res Read(ObjectPtr* out) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_VAD_EVENT_FILTER_STREAM_H_
