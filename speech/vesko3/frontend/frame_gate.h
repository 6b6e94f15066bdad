// vesko::FrameGate: holds back the content of a feature stream until a second
// stream opens the gate.
//
// Each step reads a data frame from the first connected stream and a
// one-value gate frame from the second. Until the first non-zero gate value
// every data frame is replaced by a one-value zero frame with its index and
// time; from then on data frames pass unchanged and gate frames are no
// longer examined. The gate never closes again, not even at an utterance
// boundary.
#ifndef SPEECH_VESKO3_FRONTEND_FRAME_GATE_H_
#define SPEECH_VESKO3_FRONTEND_FRAME_GATE_H_

#include <memory>

#include "speech/common/status.h"
#include "speech/vesko3/frontend/base/join_signal_stream.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"

namespace vesko {

class FrameGate : public SignalComputeStream<ObjectVector> {
 public:
  // The first call makes an internal join stream ("<name>_join") this
  // stream's input; every call appends input to that join. The first input
  // supplies data, the second the gate.
  Res Connect(std::shared_ptr<InputStream> input) override;
  // UNEXPECTED_INPUT unless the step has two entries, the gate entry (while
  // closed) is a frame of dimension 1, and the data entry is a frame.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;

  bool gate_open() const { return gate_open_; }

 private:
  bool gate_open_ = false;
  std::shared_ptr<JoinSignalStream> join_stream_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_FRAME_GATE_H_
