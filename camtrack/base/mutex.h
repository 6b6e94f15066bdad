// Mutex, condition variable and scoped locks of the camera library.
//
// Abseil's queued reader-writer mutex: one word, zero when unlocked and
// without waiters, so a zero-filled static mutex works before any constructor
// runs; waiters spin briefly on multi-CPU machines, then sleep on per-thread
// futex semaphores; SignalAll moves waiters onto a held mutex's queue instead
// of waking them to race for it. Not re-entrant; lock order is the callers'.
#ifndef CAMTRACK_BASE_MUTEX_H_
#define CAMTRACK_BASE_MUTEX_H_

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "camtrack/base/raw_logging.h"

// Abseil comes prebuilt without ThreadSanitizer instrumentation, so under
// TSan the wrappers report each lock hand-over themselves.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define CAMTRACK_TSAN_ACQUIRE(p) \
  __tsan_acquire(const_cast<void*>(static_cast<const void*>(p)))
#define CAMTRACK_TSAN_RELEASE(p) \
  __tsan_release(const_cast<void*>(static_cast<const void*>(p)))
#else
#define CAMTRACK_TSAN_ACQUIRE(p) ((void)0)
#define CAMTRACK_TSAN_RELEASE(p) ((void)0)
#endif

namespace camtrack {

class CondVar;

class ABSL_LOCKABLE Mutex {
 public:
  constexpr Mutex() : mu_(absl::kConstInit) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_.Lock();
    CAMTRACK_TSAN_ACQUIRE(this);
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    CAMTRACK_TSAN_RELEASE(this);
    mu_.Unlock();
  }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    if (!mu_.TryLock()) return false;
    CAMTRACK_TSAN_ACQUIRE(this);
    return true;
  }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() {
    mu_.ReaderLock();
    CAMTRACK_TSAN_ACQUIRE(this);
  }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() {
    CAMTRACK_TSAN_RELEASE(this);
    mu_.ReaderUnlock();
  }
  bool ReaderTryLock() ABSL_SHARED_TRYLOCK_FUNCTION(true) {
    if (!mu_.ReaderTryLock()) return false;
    CAMTRACK_TSAN_ACQUIRE(this);
    return true;
  }

  // Blocks, with the mutex held, until func(arg) is true; the mutex is released
  // while waiting and held again, in the same mode, on return.
  template <typename T>
  void Await(bool (*func)(T*), T* arg) {
#if defined(__SANITIZE_THREAD__)
    // The condition runs under the lock on whichever thread Abseil picks.
    struct Annotated {
      Mutex* mu;
      bool (*func)(T*);
      T* arg;
      static bool Eval(Annotated* a) {
        CAMTRACK_TSAN_ACQUIRE(a->mu);
        bool r = a->func(a->arg);
        CAMTRACK_TSAN_RELEASE(a->mu);
        return r;
      }
    } annotated{this, func, arg};
    CAMTRACK_TSAN_RELEASE(this);
    mu_.Await(absl::Condition(&Annotated::Eval, &annotated));
    CAMTRACK_TSAN_ACQUIRE(this);
#else
    mu_.Await(absl::Condition(func, arg));
#endif
  }

  // Fatal when no writer holds the mutex ("thread should hold write lock on
  // Mutex %p %s") or when it is not held at all ("thread should hold at least
  // a read lock on Mutex %p %s").
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() { mu_.AssertHeld(); }
  void AssertReaderHeld() const ABSL_ASSERT_SHARED_LOCK() {
    mu_.AssertReaderHeld();
  }

 private:
  friend class CondVar;
  absl::Mutex mu_;
};

// Wait has no time limit; WaitWithTimeout gives up after the timeout. Signal
// wakes the longest waiter; SignalAll all.
class CondVar {
 public:
  // Only zeroes the word, so a zero-initialized global works before this runs.
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // The caller holds mu in either mode; it is held again in that mode on
  // return.
  void Wait(Mutex* mu) {
    CAMTRACK_TSAN_RELEASE(mu);
    cv_.Wait(&mu->mu_);
    CAMTRACK_TSAN_ACQUIRE(mu);
  }
  // As Wait; true when the timeout passed without a signal.
  bool WaitWithTimeout(Mutex* mu, absl::Duration timeout) {
    CAMTRACK_TSAN_RELEASE(mu);
    const bool timed_out = cv_.WaitWithTimeout(&mu->mu_, timeout);
    CAMTRACK_TSAN_ACQUIRE(mu);
    return timed_out;
  }
  void Signal() { cv_.Signal(); }
  void SignalAll() { cv_.SignalAll(); }

 private:
  absl::CondVar cv_;
};

class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->Lock();
  }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

class ABSL_SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(Mutex* mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->ReaderLock();
  }
  ~ReaderMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  Mutex* const mu_;
};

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
