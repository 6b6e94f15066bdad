// Mutex, condition variable and scoped locks of the camera library: the
// engine's header-only wrapper over Abseil's queued reader-writer mutex
// (base/mutex.h, with its ThreadSanitizer hand-over reports), under the
// camera library's names, plus a lock that may be released early.
//
// One word, zero when unlocked and without waiters, so a zero-filled static
// mutex works before any constructor runs; waiters spin briefly on multi-CPU
// machines, then sleep on per-thread futex semaphores; SignalAll moves
// waiters onto a held mutex's queue instead of waking them to race for it.
// Not re-entrant; lock order is the callers'.
#ifndef CAMTRACK_BASE_MUTEX_H_
#define CAMTRACK_BASE_MUTEX_H_

#include "base/mutex.h"
#include "camtrack/base/raw_logging.h"

namespace camtrack {

using Mutex = ::Mutex;
using CondVar = ::CondVar;
using MutexLock = ::MutexLock;
using ReaderMutexLock = ::ReaderMutexLock;

// A MutexLock that may be released once before its scope ends.
class ABSL_SCOPED_LOCKABLE ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->Lock();
  }
  ~ReleasableMutexLock() ABSL_UNLOCK_FUNCTION() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

  void Release() ABSL_UNLOCK_FUNCTION() {
    RAW_CHECK(mu_ != nullptr,
              "ReleasableMutexLock::Release may only be called once");
    mu_->Unlock();
    mu_ = nullptr;
  }

 private:
  Mutex* mu_;
};

}  // namespace camtrack

#endif  // CAMTRACK_BASE_MUTEX_H_
