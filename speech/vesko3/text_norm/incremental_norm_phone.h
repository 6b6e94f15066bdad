// vesko::IncrementalNorm ("IncrementalNorm") of the phone recognizer: a
// pass-through stream after the decoder whose recognition events are
// rewritten for display by the session's vesko::IncrementalResult. Events
// are copied, never changed; every other object passes unchanged.
//
// Parameters: vesko.IncrementalNormParams and vesko.RecognizerSessionParams
// (both required). Read by one thread.
#ifndef SPEECH_VESKO3_TEXT_NORM_INCREMENTAL_NORM_PHONE_H_
#define SPEECH_VESKO3_TEXT_NORM_INCREMENTAL_NORM_PHONE_H_

#include "speech/vesko3/pipeline/stream.h"
#include "speech/vesko3/text_norm/incremental_result.h"

namespace vesko {

class IncrementalNorm : public TransitStream {
 public:
  // The incremental result's Init, without extra normalizers.
  Res Init(const Params& params) override;
  // Read errors and processing errors are returned; after a processing
  // error the slot holds the unprocessed event.
  Res Read(ObjectPtr* out) override;

 private:
  IncrementalResult result_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_INCREMENTAL_NORM_PHONE_H_
