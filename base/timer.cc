/*
 * Supplies a nanosecond clock and the factors that convert its counts. CycleTimer fills the shared
 * constants on first use, before handing out a reference to them.
 */
#include "base/timer.h"

#include <cmath>
#include <ctime>

#include "base/logging.h"
#include "base/once.h"

namespace base {
namespace {

OnceControl timer_once{0};
CycleTimerConstants timer_constants;

// The smallest double r >= 1/c with trunc(c * r) >= 1.
double PerCycle(int64_t c) {
  if (c < 1) {
    base_logging::FatalLogMessage("base/timer", 38, "x >= 1");
  }
  double r = 1.0 / static_cast<double>(c);
  // Rounding can leave c * (1/c) just under 1, which truncates to 0; stepping r up one double at a
  // time makes c cycles count as one whole unit.
  while (static_cast<int64_t>(static_cast<double>(c) * r) < 1) {
    r = std::nextafter(r, HUGE_VAL);
  }
  return r;
}

}  // namespace


CycleTimerConstants ComputeCycleTimerConstants(double frequency) {
  CycleTimerConstants k;
  k.frequency = frequency;
  k.seconds_per_cycle = 1.0 / frequency;
  k.cycles_per_ms = static_cast<int64_t>(frequency / 1000.0);
  k.ms_per_cycle = PerCycle(k.cycles_per_ms);
  k.cycles_per_us = static_cast<int64_t>(frequency / 1000000.0);
  // Frequency 500000 gives 500 cycles per ms but 0 per us, so it dies here.
  k.us_per_cycle = PerCycle(k.cycles_per_us);
  return k;
}

int64_t CycleClockNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void InitCycleTimerOnce() {
  CallOnce(&timer_once, [] { timer_constants = ComputeCycleTimerConstants(1e9); });
}

const CycleTimerConstants& CycleTimer() {
  InitCycleTimerOnce();
  return timer_constants;
}

}  // namespace base
