/*
 * Thin wrappers over the raw futex system call that fold its -1 and errno into one negative
 * result.
 */
#include "base/futex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {

int FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  // Sleeps only while *word still equals expected; otherwise the result is -EAGAIN at once.
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                   FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  return r < 0 ? -errno : 0;
}

int FutexWake(std::atomic<uint32_t>* word, int count) {
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                   FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  return r < 0 ? -errno : static_cast<int>(r);
}

}  // namespace base
