// vesko::EndpointerEventStream: turns decision frames into endpointer events:
// START_OF_SPEECH where speech begins, END_OF_SPEECH where it ends and
// END_OF_AUDIO at every utterance end. Each event is added to the session's
// logger and handed out as a MessageObject<EndpointerEvent>. Signals are
// consumed; with pass_through_frames the decision frames are handed out too,
// each before the event it causes.
#ifndef SPEECH_VESKO3_FRONTEND_ENDPOINTER_EVENT_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_ENDPOINTER_EVENT_STREAM_H_

#include <cstdint>
#include <memory>

#include "speech/common/status.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/endpointer_event_params.pb.h"

namespace vesko {

class Logger;

class EndpointerEventStream : public SignalComputeStream<Frame> {
 public:
  // Needs the session's "logger" resource; EndpointerEventParams are
  // optional, and the session's endpointer_event_params override them.
  Res Init(const Params& params) override;
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // An utterance start rearms START_OF_SPEECH; an utterance end emits
  // END_OF_AUDIO. No signal is passed on.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

  const EndpointerEventParams& params() const { return params_; }

 private:
  void Emit(const EndpointerEvent& event, OutputQueue* queue);

  EndpointerEventParams params_;
  int32_t last_event_type_ = EndpointerEvent::END_OF_SPEECH;
  int64_t last_frame_time_ = 0;
  std::shared_ptr<Logger> logger_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_ENDPOINTER_EVENT_STREAM_H_
