// Cycle counter and its conversion constants.
#ifndef BASE_TIMER_H_
#define BASE_TIMER_H_

#include <cstdint>

namespace base {

struct CycleTimerConstants {
  double frequency;            // cycles per second
  double seconds_per_cycle;    // 1 / frequency
  int64_t cycles_per_ms;       // frequency / 1000, truncated
  double ms_per_cycle;         // smallest r >= 1/cycles_per_ms with trunc(c*r) >= 1
  int64_t cycles_per_us;       // frequency / 1e6, truncated
  double us_per_cycle;
};

// Computes the constants once (from the counter's frequency).
void InitCycleTimerOnce();
const CycleTimerConstants& CycleTimer();

// Fills the constants for a given frequency; fatal "x >= 1" when a derived
// per-ms or per-us count is below 1.
CycleTimerConstants ComputeCycleTimerConstants(double frequency);

// The cycle counter: a monotonic count of nanoseconds (frequency 1e9).
int64_t CycleClockNow();

}  // namespace base

#endif  // BASE_TIMER_H_
