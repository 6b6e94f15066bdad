/*
 * Times frames with a steady clock: StartFrame stores the frame number and a start point, and
 * FinalizeFrame folds the elapsed microseconds into the running extremes, sum and count that
 * Finalize logs.
 */
#include "speech/decoder2/internal/timer_inspector.h"

#include <algorithm>

#include "base/logging.h"

namespace speech_decoder {

TimerInspector::TimerInspector() : start_(std::chrono::steady_clock::now()) {}

void TimerInspector::Reset() {
  sum_ = 0;
  count_ = 0;
  // The extremes start at the opposite ends of the range, so that the first counted frame replaces
  // both; with no frame counted, Finalize logs these start values.
  max_ = std::numeric_limits<int64_t>::min();
  min_ = std::numeric_limits<int64_t>::max();
}

void TimerInspector::StartFrame(int32_t frame, int64_t /*frame_time*/) {
  frame_ = frame;
  start_ = std::chrono::steady_clock::now();
}

void TimerInspector::FinalizeFrame() {
  // Frame 0 is the search's reset, not a frame of input.
  if (frame_ == 0) return;
  const int64_t usec = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
  max_ = std::max(max_, usec);
  min_ = std::min(min_, usec);
  sum_ += usec;
  ++count_;
  VLOG(2) << "frame: " << frame_ << " time: " << usec << " usec";
}

void TimerInspector::Finalize() {
  LOG(INFO) << "runtime per frame in usec; min: " << min_ << " max: " << max_
            << " avg: " << static_cast<double>(sum_) / count_ << " # frames: " << count_;
}

REGISTER_INSPECTOR(TimerInspector);

}  // namespace speech_decoder
