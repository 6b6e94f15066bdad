// A short lock for the base layer's own tables (hook lists, allocator
// arenas). Its 32-bit word holds bit 0 (held), bit 1 (a cooperative flag that
// survives release) and, from bit 3 up, either 8 alone (a sleeper waits) or
// the holder's encoded wait time. Zero is unlocked, so a static one needs no
// constructor to run. Sleepers are not woken: they retry after a delay.
#ifndef CAMTRACK_BASE_SPINLOCK_H_
#define CAMTRACK_BASE_SPINLOCK_H_

#include <atomic>
#include <cstdint>

namespace camtrack {

class SpinLock {
 public:
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kCooperative = 2;
  static constexpr uint32_t kSleeper = 8;
  static constexpr int kWaitTimeShift = 3;

  constexpr SpinLock() : word_(0) {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() {
    uint32_t v = word_.load(std::memory_order_relaxed);
    if ((v & kHeld) != 0 ||
        !word_.compare_exchange_strong(v, v | kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      SlowLock();
    }
  }
  bool TryLock() {
    uint32_t v = word_.load(std::memory_order_relaxed);
    return (v & kHeld) == 0 &&
           word_.compare_exchange_strong(v, v | kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void Unlock();

  bool IsHeld() const {
    return (word_.load(std::memory_order_relaxed) & kHeld) != 0;
  }
  uint32_t word_for_test() const { return word_.load(std::memory_order_relaxed); }

  // Wait cycles as stored in the word: cycles / 128 shifted left by 3, with
  // an encoding equal to the sleeper value stored as 16.
  static uint32_t EncodeWaitCycles(int64_t wait_cycles);

  // The number of reads before sleeping: 1000 on multi-CPU machines, else 0.
  static int SpinCount();

 private:
  void SlowLock();

  std::atomic<uint32_t> word_;
};

class SpinLockHolder {
 public:
  explicit SpinLockHolder(SpinLock* lock) : lock_(lock) { lock_->Lock(); }
  ~SpinLockHolder() { lock_->Unlock(); }
  SpinLockHolder(const SpinLockHolder&) = delete;
  SpinLockHolder& operator=(const SpinLockHolder&) = delete;

 private:
  SpinLock* const lock_;
};

// Sleep step `step` of a waiter: step 0 returns at once, step 1 yields, later
// steps sleep a pseudo-random time of up to about 1 ms, growing to about
// 16 ms from step 32 on.
void SpinLockDelay(int step);

}  // namespace camtrack

#endif  // CAMTRACK_BASE_SPINLOCK_H_
