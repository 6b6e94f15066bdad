// vesko::EndpointerStream: turns a per-frame speech posterior into per-frame
// speech decisions.
//
// For every input frame the chosen posterior value is compared with a
// threshold; the raw decision goes through the smoother that
// EndpointerParams.type selects (none for THRESHOLD), and one
// EndpointerFrame holding 1.0 (speech) or 0.0 is emitted per input frame, in
// input order, once its decision is made. Signals keep their place among the
// frames. An utterance end, or an end-of-segment flush, decides every held
// frame and restarts the smoother.
#ifndef SPEECH_VESKO3_FRONTEND_ENDPOINTER_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_ENDPOINTER_STREAM_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/ordered_signal_compute_stream.h"
#include "speech/vesko3/frontend/endpointer.h"
#include "speech/vesko3/frontend/endpointer_params.pb.h"

namespace vesko {

// A decision frame: one channel of dimension 1 holding 1.0 or 0.0, with the
// index and time of the frame it decides.
class EndpointerFrame : public Frame {
 public:
  // Time (nanoseconds) of the newest input frame when the decision was made.
  int64_t detected_time = 0;
};

// Reads the decision of a decision frame into *value: the first value of
// channel 0. STREAM_INVALID_FRAME_DIMENSION unless the frame has dimension 1;
// UNEXPECTED_INPUT (with the value stored) unless it is 0.0 or 1.0.
Res GetEndpointerDecision(const Frame& frame, float* value);

class EndpointerStream : public OrderedSignalComputeStream<Frame> {
 public:
  // Needs the EndpointerParams extension; an EndpointerThresholdParams
  // resource named by ep_threshold_parameter_ref overrides the threshold.
  Res Init(const Params& params) override;
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // Decides the held frames at an utterance end or end-of-segment flush;
  // fails on a flush that does not end a segment.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;
  // Restarts the speech run, the posterior product and the smoother.
  virtual void Reset();

  float threshold() const { return threshold_; }
  int32_t forced_speech_start_ms() const { return forced_speech_start_ms_; }
  bool has_smoother() const { return smoother_ != nullptr; }

 private:
  // Hands the decisions, oldest first, to the oldest pending frames.
  void Emit(const std::deque<bool>& decisions, OutputQueue* queue);

  float threshold_ = 0.0f;
  int32_t speech_run_ = 0;
  double stop_prob_product_ = 1.0;
  int32_t posterior_index_ = 0;
  EndpointerParams params_;
  int32_t forced_speech_start_ms_ = -1;
  std::deque<std::shared_ptr<EndpointerFrame>> pending_;
  std::unique_ptr<EndpointerInterface> smoother_;
  int64_t latest_input_time_ = 0;
  bool configured_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_ENDPOINTER_STREAM_H_
