// Reader-writer mutex with conditional waiting, and a condition variable.
//
// Both are Abseil's queued reader-writer design: a zero word is an unlocked
// mutex, so a zero-initialized global works before any constructor runs.
// Recursive locking is not supported.
#ifndef BASE_MUTEX_H_
#define BASE_MUTEX_H_

#include "absl/synchronization/mutex.h"

class CondVar;

class ABSL_LOCKABLE Mutex {
 public:
  constexpr Mutex() : mu_(absl::kConstInit) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.Lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.Unlock(); }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.TryLock(); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { mu_.ReaderLock(); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { mu_.ReaderUnlock(); }
  bool ReaderTryLock() ABSL_SHARED_TRYLOCK_FUNCTION(true) {
    return mu_.ReaderTryLock();
  }

  // Blocks, with the mutex held, until func(arg) is true; the mutex is released
  // while waiting and held again, in the same mode, on return.
  template <typename T>
  void Await(bool (*func)(T*), T* arg) {
    mu_.Await(absl::Condition(func, arg));
  }
  void Await(const absl::Condition& cond) { mu_.Await(cond); }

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

// Waits have no time limit. Signal wakes the longest waiter; SignalAll all.
class CondVar {
 public:
  // Only zeroes the word, so a zero-initialized global works before this runs.
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // The caller holds mu in either mode; it is held again in that mode on
  // return.
  void Wait(Mutex* mu) { cv_.Wait(&mu->mu_); }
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
