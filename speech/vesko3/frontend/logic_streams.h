// Small streams for building endpointing logic out of one-value 0/1 frames.
//
//   LogicStream            AND or OR over the frames of several inputs, or
//                          NOT of a single input
//   ThresholdStream        low_value below the threshold, else high_value
//   TransitionShiftStream  moves every transition from from_value to
//                          to_value later (shift_frames > 0) or earlier
//                          (shift_frames < 0) by |shift_frames| frames
//
// Input and output frames have dimension 1; outputs carry the (first)
// input's frame index and time.
#ifndef SPEECH_VESKO3_FRONTEND_LOGIC_STREAMS_H_
#define SPEECH_VESKO3_FRONTEND_LOGIC_STREAMS_H_

#include <cstdint>
#include <deque>
#include <string>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/logic_streams_params.pb.h"

namespace vesko {

class LogicStream : public JoinStreamFrameProcessor {
 public:
  // INVALID_PARAMETER unless logic_operation is set explicitly.
  Res Init(const Params& params) override;
  // INITIALIZATION_ERROR without inputs or for NOT over several inputs;
  // STREAM_INVALID_FRAME_DIMENSION for a frame of another dimension than 1;
  // GENERIC_STREAM_FAILURE for a value other than 0.0 and 1.0.
  Res ComputeFrame(const FrameVector& input, Frame* output) override;

 private:
  LogicStreamParams params_;
};

class ThresholdStream : public SingleFrameProcessor {
 public:
  // Reads ThresholdStreamParams (defaults when absent).
  Res Init(const Params& params) override;
  // STREAM_INVALID_FRAME_DIMENSION for a frame of another dimension than 1.
  Res ComputeFrame(const Frame& input, Frame* output) override;

 private:
  ThresholdStreamParams params_;
};

class TransitionShiftStream : public SignalComputeStream<Frame> {
 public:
  // Reads TransitionShiftStreamParams (defaults when absent).
  Res Init(const Params& params) override;
  // STREAM_INVALID_FRAME_DIMENSION for a frame of another dimension than 1;
  // UNEXPECTED_INPUT for a value other than from_value and to_value. A
  // failing frame produces nothing and leaves the held frames held.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // Utterance starts and ends hand out the held frames unchanged and rearm
  // the shift; any other signal while frames are held is UNEXPECTED_INPUT.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

 private:
  enum class FlushMode { kReplace, kKeep };
  // Hands out the held frames whose index is below limit, oldest first.
  void Flush(int64_t limit, FlushMode mode, OutputQueue* queue);
  void Rearm();

  TransitionShiftStreamParams params_;
  bool armed_ = false;
  int32_t remaining_ = 0;
  std::deque<FramePtr> buffered_frames_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_LOGIC_STREAMS_H_
