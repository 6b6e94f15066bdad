// vesko::LintransStream: applies a linear-transform resource to every feature
// frame. For a transform of R regression classes each output frame has R
// channels: channel rc holds A[rc] x + b[rc], and channel scalar rc the
// log-determinant of class rc, which scorers add to the log-likelihood of the
// states of that class. Signals pass through unchanged and in order.
#ifndef SPEECH_VESKO3_FRONTEND_LINTRANS_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_LINTRANS_STREAM_H_

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/lintrans_stream.pb.h"
#include "speech/vesko3/resource/lintrans.h"

namespace vesko {

class LintransStream : public SignalComputeStream<Frame> {
 public:
  // Looks up the lintrans_model resource (the resource manager owns it and
  // keeps it alive). A transform whose classes do not all have ProjectDim
  // rows is refused, so that every channel has the frame's dimension.
  Res Init(const Params& params) override;
  // STREAM_INVALID_FRAME_DIMENSION for a frame whose size differs from a
  // class's column count.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;

 private:
  const MMapLintrans<float>* lintrans_ = nullptr;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_LINTRANS_STREAM_H_
