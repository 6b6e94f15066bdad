/*
 * Slow paths of the spin lock. A contended Lock reads the word up to SpinCount() times, then
 * alternates between trying to take it and sleeping in SpinLockDelay. Unlock only clears the word
 * and wakes nobody, so progress depends on sleepers retrying.
 */
#include "camtrack/base/spinlock.h"

#include <sched.h>
#include <time.h>

#include "camtrack/base/sysinfo.h"

namespace camtrack {
namespace {

// Constant-initialised, so a lock contended before the initialiser below runs skips spinning and
// goes straight to the delay steps.
std::atomic<int> g_spin_count{0};

// Set once the CPU count is known.
const bool g_spin_count_set = [] {
  g_spin_count.store(NumCPUs() > 1 ? 1000 : 0, std::memory_order_relaxed);
  return true;
}();

std::atomic<uint64_t> g_delay_rand{0};

}  // namespace

int SpinLock::SpinCount() { return g_spin_count.load(std::memory_order_relaxed); }

uint32_t SpinLock::EncodeWaitCycles(int64_t wait_cycles) {
  if (wait_cycles < 0) wait_cycles = 0;
  uint64_t scaled = static_cast<uint64_t>(wait_cycles) >> 7;
  constexpr uint64_t kMax = UINT32_MAX >> kWaitTimeShift;
  // The cap keeps the shift from overflowing 32 bits. For example, 1000 cycles give 7, stored as
  // 56, while 128 give 8, which would read as the sleeper mark and becomes 16.
  if (scaled > kMax) scaled = kMax;
  uint32_t encoded = static_cast<uint32_t>(scaled << kWaitTimeShift);
  if (encoded == kSleeper) encoded = kSleeper << 1;
  return encoded;
}

void SpinLock::SlowLock() {
  const int64_t wait_start = CycleCount();
  int spins = SpinCount();
  uint32_t v = word_.load(std::memory_order_relaxed);
  while ((v & kHeld) != 0 && spins-- > 0) {
    v = word_.load(std::memory_order_relaxed);
  }
  for (int step = 0;; ++step) {
    if ((v & kHeld) == 0) {
      const uint32_t wait = EncodeWaitCycles(CycleCount() - wait_start);
      const uint32_t desired = (v & kCooperative) | kHeld | wait;
      if (word_.compare_exchange_strong(v, desired, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return;
      }
      continue;  // v holds the new word.
    }
    // Marks the word only when it carries neither a sleeper mark nor a wait time, so the holder's
    // encoded wait is not overwritten.
    if ((v & ~(kHeld | kCooperative)) == 0) {
      // Record that a sleeper waits; the holder's release clears it.
      if (!word_.compare_exchange_strong(v, v | kSleeper,
                                         std::memory_order_relaxed)) {
        continue;
      }
    }
    SpinLockDelay(step);
    v = word_.load(std::memory_order_relaxed);
  }
}

void SpinLock::Unlock() {
  uint32_t v = word_.load(std::memory_order_relaxed);
  while (!word_.compare_exchange_weak(v, v & kCooperative,
                                      std::memory_order_release,
                                      std::memory_order_relaxed)) {
  }
  // A held wait time would go to a contention profiler; none is registered.
}

void SpinLockDelay(int step) {
  if (step == 0) return;
  if (step == 1) {
    sched_yield();
    return;
  }
  // 64-bit linear congruential generator, shared by all sleepers.
  uint64_t r = g_delay_rand.load(std::memory_order_relaxed);
  r = r * 25214903917ull + 11;
  g_delay_rand.store(r, std::memory_order_relaxed);
  // The bound doubles every 8 steps: step 20 gives shift 2, so at most 4 ms.
  const int shift = step >= 32 ? 4 : step / 8;
  const int64_t max_ns = int64_t{1000000} << shift;
  timespec ts;
  ts.tv_sec = 0;
  ts.tv_nsec = static_cast<long>((r >> 16) % static_cast<uint64_t>(max_ns)) + 1;
  nanosleep(&ts, nullptr);
}

}  // namespace camtrack
