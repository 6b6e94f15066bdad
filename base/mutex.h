// Reader-writer mutex with conditional waiting, and a condition variable.
//
// Both are Abseil's queued reader-writer design: a zero word is an unlocked
// mutex, so a zero-initialized global works before any constructor runs.
// Recursive locking is not supported.
#ifndef BASE_MUTEX_H_
#define BASE_MUTEX_H_

#include "absl/synchronization/mutex.h"

// Abseil comes prebuilt without ThreadSanitizer instrumentation, so under
// TSan the wrapper reports each lock hand-over itself. GCC says TSan with
// __SANITIZE_THREAD__, clang with __has_feature.
#if defined(__SANITIZE_THREAD__)
#define BASE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BASE_TSAN 1
#endif
#endif
#if defined(BASE_TSAN)
#include <sanitizer/tsan_interface.h>
#define BASE_TSAN_ACQUIRE(p) __tsan_acquire(const_cast<void*>(static_cast<const void*>(p)))
#define BASE_TSAN_RELEASE(p) __tsan_release(const_cast<void*>(static_cast<const void*>(p)))
#else
#define BASE_TSAN_ACQUIRE(p) ((void)0)
#define BASE_TSAN_RELEASE(p) ((void)0)
#endif

#if defined(NDEBUG)
namespace base_mutex_internal {
// Abseil as packaged by Debian is built without NDEBUG, which leaves its
// lock-order (deadlock) detection on: every Lock and Unlock then records the
// lock in a global graph under a global spin lock. That detection is a
// debugging aid only (it reports lock-order cycles and aborts; correct code
// never meets it) and is absent from optimised builds of Abseil itself, so
// optimised builds of this code switch it off once, at load time. Debug and
// sanitizer builds keep it.
inline const bool kDeadlockDetectionOff = [] {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return true;
}();
}  // namespace base_mutex_internal
#endif

class CondVar;

class ABSL_LOCKABLE Mutex {
 public:
  constexpr Mutex() : mu_(absl::kConstInit) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_.Lock();
    BASE_TSAN_ACQUIRE(this);
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    BASE_TSAN_RELEASE(this);
    mu_.Unlock();
  }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    if (!mu_.TryLock()) return false;
    BASE_TSAN_ACQUIRE(this);
    return true;
  }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() {
    mu_.ReaderLock();
    BASE_TSAN_ACQUIRE(this);
  }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() {
    BASE_TSAN_RELEASE(this);
    mu_.ReaderUnlock();
  }
  bool ReaderTryLock() ABSL_SHARED_TRYLOCK_FUNCTION(true) {
    if (!mu_.ReaderTryLock()) return false;
    BASE_TSAN_ACQUIRE(this);
    return true;
  }

  // Blocks, with the mutex held, until func(arg) is true; the mutex is released
  // while waiting and held again, in the same mode, on return.
  template <typename T>
  void Await(bool (*func)(T*), T* arg) {
#if defined(BASE_TSAN)
    // The condition runs under the lock on whichever thread Abseil picks.
    struct Annotated {
      Mutex* mu;
      bool (*func)(T*);
      T* arg;
      static bool Eval(Annotated* a) {
        BASE_TSAN_ACQUIRE(a->mu);
        bool r = a->func(a->arg);
        BASE_TSAN_RELEASE(a->mu);
        return r;
      }
    } annotated{this, func, arg};
    BASE_TSAN_RELEASE(this);
    mu_.Await(absl::Condition(&Annotated::Eval, &annotated));
    BASE_TSAN_ACQUIRE(this);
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
    BASE_TSAN_RELEASE(mu);
    cv_.Wait(&mu->mu_);
    BASE_TSAN_ACQUIRE(mu);
  }
  // As Wait; true when the timeout passed without a signal.
  bool WaitWithTimeout(Mutex* mu, absl::Duration timeout) {
    BASE_TSAN_RELEASE(mu);
    const bool timed_out = cv_.WaitWithTimeout(&mu->mu_, timeout);
    BASE_TSAN_ACQUIRE(mu);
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

using WriterMutexLock = MutexLock;

#endif  // BASE_MUTEX_H_
