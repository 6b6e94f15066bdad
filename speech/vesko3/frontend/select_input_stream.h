// vesko::SelectInputStream: hands on one element of each joined object
// vector (the element at the configured index, shared); signals pass
// through.
#ifndef SPEECH_VESKO3_FRONTEND_SELECT_INPUT_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_SELECT_INPUT_STREAM_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class SelectInputStream : public TransitStream {
 public:
  // Reads SelectParams' index (absent reads as 0); a negative index fails.
  Res Init(const Params& params) override;
  // A signal unchanged; the selected element of a joined vector; anything
  // else, or an index beyond the vector, is UNEXPECTED_INPUT.
  Res Read(ObjectPtr* out) override;

  int32_t index() const { return index_; }

 private:
  int32_t index_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_SELECT_INPUT_STREAM_H_
