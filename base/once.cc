/*
 * Runs a function once by moving a control word from kOnceInit through kOnceRunning to kOnceDone.
 * Latecomers change it to kOnceWaiter and sleep on it, so the runner makes a wake call only when
 * that mark is present.
 */
#include "base/once.h"

#include <errno.h>

#include "absl/base/internal/raw_logging.h"
#include "base/futex.h"

namespace base {

void OnceInit(OnceControl* control, void (*func)(void*), void* arg) {
  uint32_t s = control->load(std::memory_order_acquire);
  while (s != kOnceDone) {
    if (s == kOnceInit) {
      if (control->compare_exchange_strong(s, kOnceRunning,
                                           std::memory_order_acquire)) {
        // func must not come back here with the same word, or it would sleep waiting for itself.
        func(arg);
        uint32_t old = control->exchange(kOnceDone, std::memory_order_release);
        if (old == kOnceWaiter) FutexWake(control, 0x7fffffff);
        return;
      }
      continue;  // s holds the new value.
    }
    if (s == kOnceRunning) {
      if (!control->compare_exchange_strong(s, kOnceWaiter,
                                            std::memory_order_acquire)) {
        continue;
      }
      s = kOnceWaiter;
    }
    if (s == kOnceWaiter) {
      // -EAGAIN means the word changed before the sleep began; like an interrupted wait, it just
      // leads to another load.
      int r = FutexWait(control, kOnceWaiter);
      if (r != 0 && r != -EINTR && r != -EAGAIN) {
        ABSL_RAW_LOG(FATAL, "Futex operation failed with errno %d\n", -r);
      }
      s = control->load(std::memory_order_acquire);
      continue;
    }
    ABSL_RAW_LOG(FATAL, "Unexpected once control word %u", s);
  }
}

}  // namespace base
