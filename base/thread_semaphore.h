// Counting semaphore on a futex word; each thread owns one (ForCurrentThread).
#ifndef BASE_THREAD_SEMAPHORE_H_
#define BASE_THREAD_SEMAPHORE_H_

#include <atomic>
#include <cstdint>

namespace base {

class ThreadSemaphore {
 public:
  constexpr ThreadSemaphore() = default;
  ThreadSemaphore(const ThreadSemaphore&) = delete;
  ThreadSemaphore& operator=(const ThreadSemaphore&) = delete;

  // Adds one to the count; wakes a waiter only when the count was zero.
  void Post();
  // Blocks until the count is positive, then takes one.
  void Wait();
  // Takes one without blocking; false when the count is zero.
  bool TryWait();

  uint32_t count() const { return count_.load(std::memory_order_relaxed); }

  // The semaphore of the calling thread.
  static ThreadSemaphore* ForCurrentThread();

 private:
  std::atomic<uint32_t> count_{0};
};

}  // namespace base

#endif  // BASE_THREAD_SEMAPHORE_H_
