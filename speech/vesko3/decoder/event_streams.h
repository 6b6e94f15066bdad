// Pass-through streams at the end of the decoder side of a pipeline:
//
// - The event filters hand on one kind of event and drop every other object
//   (registered as "RecognitionEventFilterStream", "DecoderEventFilterStream",
//   "EndpointerEventFilterStream" and "PredictedRecognitionEventFilterStream").
// - RecognitionEventStream ("RecognitionEventStream") hands on everything
//   unchanged and stores a copy of each recognition event, stamped with the
//   wall-clock time it passed (generation_time_ms), in the session log.
#ifndef SPEECH_VESKO3_DECODER_EVENT_STREAMS_H_
#define SPEECH_VESKO3_DECODER_EVENT_STREAMS_H_

#include <cstdint>
#include <memory>

#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/pipeline/copy_stream.h"
#include "speech/vesko3/pipeline/filter_input_stream.h"

namespace vesko {

class Logger;

using RecognitionEventFilterStream =
    FilterInputStream<MessageObject<RecognitionEvent>>;
using DecoderEventFilterStream = FilterInputStream<MessageObject<DecoderEvent>>;
using EndpointerEventFilterStream =
    FilterInputStream<MessageObject<EndpointerEvent>>;
using PredictedRecognitionEventFilterStream =
    FilterInputStream<MessageObject<PredictedRecognitionEvent>>;

class RecognitionEventStream : public CopyStream {
 public:
  // Takes the session resource "logger"; a missing resource manager or
  // logger is fatal (the pipeline builder always provides both).
  Res Init(const Params& params) override;
  // What the input returns. For a recognition event, a copy with
  // generation_time_ms = seconds * 1000 + microseconds / 1000 of the wall
  // clock goes to the log; the event handed on is the one read.
  // GENERIC_STREAM_FAILURE when the clock cannot be read.
  Res Read(ObjectPtr* out) override;

 protected:
  // The wall clock since the Unix epoch; false when it cannot be read.
  virtual bool ReadWallClock(int64_t* seconds, int64_t* microseconds) const;

 private:
  std::shared_ptr<Logger> logger_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_EVENT_STREAMS_H_
