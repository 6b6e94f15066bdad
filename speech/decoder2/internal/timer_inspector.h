// speech_decoder::TimerInspector: measures the search time of every frame
// but frame 0 (from the frame's start to its end), logs each at verbose
// level 2 and, at the end of the search, the minimum, maximum and average
// in microseconds since the last utterance reset (the average is NaN when
// no frame was counted).
#ifndef SPEECH_DECODER2_INTERNAL_TIMER_INSPECTOR_H_
#define SPEECH_DECODER2_INTERNAL_TIMER_INSPECTOR_H_

#include <chrono>
#include <cstdint>
#include <limits>

#include "speech/decoder2/inspector.h"

namespace speech_decoder {

class TimerInspector : public Inspector {
 public:
  TimerInspector();

  void Reset() override;
  void StartFrame(int32_t frame, int64_t frame_time) override;
  void FinalizeFrame() override;
  void Finalize() override;

  int count() const { return count_; }

 private:
  int frame_ = -1;
  std::chrono::steady_clock::time_point start_;
  int64_t max_ = std::numeric_limits<int64_t>::min();
  int64_t min_ = std::numeric_limits<int64_t>::max();
  int64_t sum_ = 0;
  int count_ = 0;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_TIMER_INSPECTOR_H_
