/*
 * Post adds to an atomic count and enters the kernel only on the step up from zero; Wait loops
 * over TryWait and sleeps while the count reads zero.
 */
#include "base/thread_semaphore.h"

#include <errno.h>

#include "absl/base/internal/raw_logging.h"
#include "base/futex.h"

namespace base {

void ThreadSemaphore::Post() {
  uint32_t old = count_.fetch_add(1, std::memory_order_release);
  if (old == 0) {
    int r = FutexWake(&count_, 1);
    if (r < 0) ABSL_RAW_LOG(FATAL, "FUTEX_WAKE failed with errno %d\n", -r);
  }
}

bool ThreadSemaphore::TryWait() {
  uint32_t c = count_.load(std::memory_order_relaxed);
  while (c > 0) {
    if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

void ThreadSemaphore::Wait() {
  while (!TryWait()) {
    // The kernel sleeps only if the word is still 0, so a Post between TryWait and this call gives
    // -EAGAIN and another try.
    int r = FutexWait(&count_, 0);
    if (r != 0 && r != -EINTR && r != -EAGAIN) {
      ABSL_RAW_LOG(FATAL, "Futex operation failed with errno %d\n", -r);
    }
  }
}

ThreadSemaphore* ThreadSemaphore::ForCurrentThread() {
  static thread_local ThreadSemaphore sem;
  return &sem;
}

}  // namespace base
