// A wall-clock stopwatch for the tracers' time stamps.
#ifndef SPEECH_VESKO3_TRACER_STOPWATCH_H_
#define SPEECH_VESKO3_TRACER_STOPWATCH_H_

#include <chrono>

namespace vesko {

class TracerStopwatch {
 public:
  using Clock = std::chrono::steady_clock;

  void Start() {
    if (!running_) {
      start_ = Clock::now();
      running_ = true;
    }
  }
  // The accumulated time plus, while running, the time since Start.
  Clock::duration Elapsed() const {
    return running_ ? accumulated_ + (Clock::now() - start_) : accumulated_;
  }
  double ElapsedSeconds() const {
    return std::chrono::duration<double>(Elapsed()).count();
  }
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count();
  }

 private:
  bool running_ = false;
  Clock::time_point start_{};
  Clock::duration accumulated_{0};
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TRACER_STOPWATCH_H_
