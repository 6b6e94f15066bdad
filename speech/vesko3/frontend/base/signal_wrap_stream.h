// vesko::SignalWrapStream: frames its whole input as one utterance: an
// utterance start signal (id -1), the input, then an utterance end signal in
// place of the input's END_OF_STREAM; END_OF_STREAM for ever after.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_SIGNAL_WRAP_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_BASE_SIGNAL_WRAP_STREAM_H_

#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class SignalWrapStream : public TransitStream {
 public:
  // Input failures other than END_OF_STREAM are returned unchanged;
  // INITIALIZATION_ERROR when the input is needed and not connected.
  Res Read(ObjectPtr* out) override;

 private:
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_SIGNAL_WRAP_STREAM_H_
