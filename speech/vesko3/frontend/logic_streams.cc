/*
 * Three streams work on frames that hold a single value: one combines several 0/1 inputs, one
 * compares a value with a threshold, and one moves the change from from_value to to_value later or
 * earlier in time. The first two compute each output from the current step alone. The third keeps
 * state between frames, namely a countdown for delays and a queue of held frames for advances, and
 * its signal handler resets both at utterance boundaries.
 */
#include "speech/vesko3/frontend/logic_streams.h"

#include <charconv>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {
namespace {

// The single value of a one-value frame; false for any other frame.
bool SingleValue(const Frame& frame, float* value) {
  if (frame.Dimension() != 1 || frame.channels.empty() ||
      frame.channels[0].size() != 1) {
    return false;
  }
  *value = frame.channels[0][0];
  return true;
}

// The shortest text that reads back as the same float (0, 1, 0.5).
std::string ShortestText(float value) {
  char buffer[32];
  // to_chars writes no terminating zero, so the string is built from the returned end pointer.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// A new one-value frame with the index and time of like.
std::shared_ptr<Frame> ValueFrame(const Frame& like, float value) {
  // Only index and timestamp are taken over; the dimension is set first so that channels[0][0]
  // exists when it is written.
  auto frame = std::make_shared<Frame>();
  frame->SetDimension(1);
  frame->index = like.index;
  frame->timestamp = like.timestamp;
  frame->channels[0][0] = value;
  return frame;
}

}  // namespace

Res LogicStream::Init(const Params& params) {
  params_.MergeFrom(params.GetExtension(LogicStreamParams::id));
  if (!params_.has_logic_operation()) {
    return Res(INVALID_PARAMETER,
               "LogicStream expects that logic_operation is set.");
  }
  // ComputeFrame writes channels[0][0] without sizing the output, so the single value is declared
  // here.
  output_dimension = 1;
  return Res();
}

Res LogicStream::ComputeFrame(const FrameVector& input, Frame* output) {
  const std::vector<FramePtr>& frames = input.values;
  if (frames.empty()) {
    return Res(INITIALIZATION_ERROR, "LogicStream expects at least one input.");
  }
  const LogicStreamParams::LogicOperation op = params_.logic_operation();
  if (op == LogicStreamParams::NOT && frames.size() > 1) {
    return Res(INITIALIZATION_ERROR,
               "LogicStream with operation NOT expects exactly 1 input.");
  }
  bool all = true;
  bool any = false;
  for (const FramePtr& frame : frames) {
    float value = 0.0f;
    if (!SingleValue(*frame, &value)) {
      return Res(STREAM_INVALID_FRAME_DIMENSION,
                 "LogicStream expects input frames of size 1.");
    }
    // The comparison is exact, so 0.5 or NaN fails the step rather than being rounded to a truth
    // value.
    if (value != 0.0f && value != 1.0f) {
      return Res(GENERIC_STREAM_FAILURE,
                 "LogicStream expects input frames with value 0.0 or 1.0.");
    }
    // Both results are gathered in one pass: inputs 1, 0, 1 leave all false and any true, so AND
    // gives 0 and OR gives 1.
    all = all && value == 1.0f;
    any = any || value == 1.0f;
  }
  bool result;
  switch (op) {
    case LogicStreamParams::AND:
      result = all;
      break;
    case LogicStreamParams::OR:
      result = any;
      break;
    case LogicStreamParams::NOT:
      // NOT has exactly one input here, so any is simply that input's value.
      result = !any;
      break;
    default:
      return Res(GENERIC_STREAM_FAILURE, "Invalid value for logic_operation");
  }
  output->channels[0][0] = result ? 1.0f : 0.0f;
  return Res();
}

Res ThresholdStream::Init(const Params& params) {
  params_.MergeFrom(params.GetExtension(ThresholdStreamParams::id));
  output_dimension = 1;
  return Res();
}

Res ThresholdStream::ComputeFrame(const Frame& input, Frame* output) {
  float x = 0.0f;
  if (!SingleValue(input, &x)) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               "ThresholdStream expects that the input frame is "
               "one-dimensional.");
  }
  // A value equal to the threshold counts as high: with a threshold of 0.5, an x of 0.5 gives
  // high_value.
  output->channels[0][0] =
      params_.threshold() > x ? params_.low_value() : params_.high_value();
  return Res();
}

Res TransitionShiftStream::Init(const Params& params) {
  params_.MergeFrom(params.GetExtension(TransitionShiftStreamParams::id));
  Rearm();
  return Res();
}

// When initial_value equals from_value, an utterance is treated as if a from_value frame came
// before it. With from 0, to 1 and a shift of 2, an opening 1, 1, 1 then comes out as 0, 0, 1.
// Otherwise to_value frames at the start pass unchanged.
void TransitionShiftStream::Rearm() {
  armed_ = params_.initial_value() == params_.from_value();
  remaining_ = params_.shift_frames();
}

// Releases held frames from the front and stops at the first one whose index is not below limit,
// so output keeps arrival order. With kReplace, a held frame that is not yet to_value is swapped
// for a new frame rather than modified.
void TransitionShiftStream::Flush(int64_t limit, FlushMode mode,
                                  OutputQueue* queue) {
  while (!buffered_frames_.empty() && buffered_frames_.front()->index < limit) {
    FramePtr frame = std::move(buffered_frames_.front());
    buffered_frames_.pop_front();
    if (mode == FlushMode::kReplace &&
        frame->channels[0][0] != params_.to_value()) {
      queue->push_back(ValueFrame(*frame, params_.to_value()));
    } else {
      queue->push_back(std::move(frame));
    }
  }
}

Res TransitionShiftStream::ProcessData(InputPtr input, OutputQueue* queue) {
  float x = 0.0f;
  if (!SingleValue(*input, &x)) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat(name(), " expects that the frame is "
                                    "one-dimensional."));
  }
  const float from = params_.from_value();
  const float to = params_.to_value();
  // From here on, a value other than to_value can only be from_value, which the CHECKs below rely
  // on.
  if (x != from && x != to) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), " expects that the frame value is either ",
                            ShortestText(from), " or ", ShortestText(to)));
  }
  const int32_t shift = params_.shift_frames();
  if (shift == 0) {
    queue->push_back(std::move(input));
  } else if (shift > 0) {
    // A rising transition is delayed: the first `shift` frames of to_value
    // after a from_value frame keep from_value.
    float out = to;
    // Each from_value frame restarts the countdown. With from 0, to 1 and a shift of 2, the inputs
    // 0, 1, 1, 1 come out as 0, 0, 0, 1.
    if (x != to) {
      CHECK(from == x);
      armed_ = true;
      remaining_ = shift;
      out = x;
    } else if (armed_ && remaining_ > 0) {
      --remaining_;
      out = from;
    }
    // An unchanged value forwards the input object itself; a new frame is made only when the value
    // differs.
    if (out == x) {
      queue->push_back(std::move(input));
    } else {
      queue->push_back(ValueFrame(*input, out));
    }
  } else {
    // A rising transition is advanced: up to |shift| frames are held, and a
    // to_value frame turns the held ones into to_value.
    if (x == to) {
      // The limit covers every held frame up to this index, computed in 64 bits so that adding 1
      // cannot overflow.
      Flush(int64_t{input->index} + 1, FlushMode::kReplace, queue);
      queue->push_back(std::move(input));
    } else {
      CHECK(from == x);
      // Keeps the newest |shift| indices. For a shift of -2 and inputs 0, 0, 0, 1 at indices 0 to
      // 3, index 2 gives limit 1 and releases frame 0 unchanged; the 1 at index 3 then turns
      // frames 1 and 2 into 1, so the output is 0, 1, 1, 1.
      const int64_t limit = int64_t{input->index} + shift + 1;
      buffered_frames_.push_back(std::move(input));
      Flush(limit, FlushMode::kKeep, queue);
    }
  }
  return Res();
}

Res TransitionShiftStream::PushOutput(SignalPtr signal, OutputQueue* queue) {
  if (dynamic_cast<const UtteranceStartSignal*>(signal.get()) != nullptr ||
      dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
    // The countdown must not carry over from one utterance to the next.
    Rearm();
    if (!buffered_frames_.empty()) {
      // No transition can follow within this utterance, so the held frames leave with their own
      // values, ahead of the signal.
      Flush(int64_t{buffered_frames_.back()->index} + 1, FlushMode::kKeep,
            queue);
    }
    // Frames held with indices out of order are still handed out.
    while (!buffered_frames_.empty()) {
      queue->push_back(std::move(buffered_frames_.front()));
      buffered_frames_.pop_front();
    }
  }
  // Start and end signals have emptied the buffer by now, so this refuses other signals, which
  // would otherwise overtake the frames still held.
  if (!buffered_frames_.empty()) {
    return Res(UNEXPECTED_INPUT, "Can't handle signal when buffer is not empty.");
  }
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(LogicStream);
REGISTER_CLASS(ThresholdStream);
REGISTER_CLASS(TransitionShiftStream);

}  // namespace vesko
