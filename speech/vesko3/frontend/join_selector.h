// vesko::JoinSelector: joins several feature streams into one. Per time step
// it takes one frame from each input and outputs the concatenation of a
// chosen index range of each (by default the whole frame), in connection
// order. Signals are merged by the join stream and pass through unchanged.
#ifndef SPEECH_VESKO3_FRONTEND_JOIN_SELECTOR_H_
#define SPEECH_VESKO3_FRONTEND_JOIN_SELECTOR_H_

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/join_selector.pb.h"

namespace vesko {

class JoinSelector : public JoinStreamFrameProcessor {
 public:
  // INITIALIZATION_ERROR (and an ERROR log line) for a range whose end lies
  // before its begin.
  Res Init(const Params& params) override;
  // UNEXPECTED_INPUT when the number of frames is not the number of ranges
  // or a range does not fit its frame.
  Res ComputeFrame(const FrameVector& input, Frame* output) override;

 private:
  JoinSelectorParams params_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_JOIN_SELECTOR_H_
