/*
 * Exercises the locking, waiting, one-time initialization and cycle timer primitives with real
 * threads. Most tests first bring the threads into a known state, through atomics, notifications
 * or a condition checked under the lock, and then test what may or may not happen next. Yield
 * loops only give a wrong wake-up time to show; no expected result depends on their length. The
 * one-time initialization test shares globals with its initializer, so it counts on being their
 * first user.
 */
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/thread_semaphore.h"
#include "base/timer.h"
#include "gtest/gtest.h"

namespace {

// Spins (yielding) until pred holds; the tests' only waiting primitive.
template <typename Pred>
void SpinUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(MutexTest, ZeroInitializedGlobalWorks) {
  static Mutex global_mu;  // constant-initialized
  global_mu.Lock();
  global_mu.AssertHeld();
  global_mu.Unlock();
}

TEST(MutexTest, ReadersShareAndWaitingWriterBlocksNewReaders) {
  Mutex mu;
  std::atomic<bool> writer_in{false}, reader3_in{false};
  mu.ReaderLock();
  // A second reader enters while the first holds the lock.
  std::thread reader2([&] {
    mu.ReaderLock();
    mu.ReaderUnlock();
  });
  reader2.join();

  std::thread writer([&] {
    mu.Lock();
    writer_in = true;
    mu.Unlock();
  });
  // Once the writer is queued, a reader can no longer enter without waiting.
  SpinUntil([&] {
    // The try succeeds until the writer is queued. Each success must be undone, or the extra
    // shared hold would keep the writer out for good.
    if (!mu.ReaderTryLock()) return true;
    mu.ReaderUnlock();
    return false;
  });
  std::thread reader3([&] {
    mu.ReaderLock();
    reader3_in = true;
    mu.ReaderUnlock();
  });
  // While the first reader still holds the lock, neither may enter: the
  // writer waits for it, and the late reader waits behind the writer.
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  EXPECT_FALSE(writer_in.load());
  EXPECT_FALSE(reader3_in.load());
  // This has to come before the joins, as both threads are waiting for this hold to end.
  mu.ReaderUnlock();
  writer.join();
  reader3.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(reader3_in.load());
}

TEST(MutexTest, ExclusiveLockExcludesEveryone) {
  Mutex mu;
  // A plain int, so that an update lost to a missing exclusion would leave less than 4 * 20000 =
  // 80000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        MutexLock lock(&mu);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(MutexTest, AwaitReleasesWhileWaiting) {
  Mutex mu;
  int value = 0;
  std::thread setter([&] {
    for (int i = 0; i < 5; ++i) {
      MutexLock lock(&mu);
      ++value;
    }
  });
  {
    MutexLock lock(&mu);
    // The setter can get the lock only because Await gives it up while the condition is false. The
    // value stops at 5, so the condition stays true once reached. The plus sign turns the lambda
    // into a plain function pointer.
    mu.Await(+[](int* v) { return *v == 5; }, &value);
    EXPECT_EQ(value, 5);
  }
  setter.join();
}

TEST(MutexDeathTest, AssertHeldTexts) {
  Mutex mu;
  EXPECT_DEATH(mu.AssertHeld(), "thread should hold write lock on Mutex");
  EXPECT_DEATH(mu.AssertReaderHeld(),
               "thread should hold at least a read lock on Mutex");
}

TEST(CondVarTest, SignalWithoutWaiterDoesNothing) {
  Mutex mu;
  CondVar cv;
  cv.Signal();
  cv.SignalAll();
  MutexLock lock(&mu);  // still lockable
}

TEST(CondVarTest, SignalAllWakesEveryWaiterEachReacquiring) {
  Mutex mu;
  CondVar cv;
  bool go = false;
  int waiting = 0, woken = 0;
  constexpr int kWaiters = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiters; ++t) {
    threads.emplace_back([&] {
      MutexLock lock(&mu);
      ++waiting;
      while (!go) cv.Wait(&mu);
      mu.AssertHeld();
      ++woken;
    });
  }
  {
    MutexLock lock(&mu);
    // A waiter raises the count and enters Wait under one hold of mu. Seeing 5 with mu held
    // therefore means that all five have released it inside Wait, and the signal can't come too
    // early for any.
    mu.Await(+[](int* w) { return *w == kWaiters; }, &waiting);
    go = true;
    cv.SignalAll();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, kWaiters);
}

TEST(CondVarTest, ReaderWaiterGetsReaderLockBack) {
  Mutex mu;
  CondVar cv;
  std::atomic<bool> go{false};
  std::atomic<bool> waiting{false};
  base::Notification back;
  base::Notification release;
  std::thread waiter([&] {
    mu.ReaderLock();
    waiting = true;
    while (!go) cv.Wait(&mu);
    mu.AssertReaderHeld();
    back.Notify();
    release.WaitForNotification();
    mu.ReaderUnlock();
  });
  SpinUntil([&] { return waiting.load(); });
  {
    // The waiter sets its flag while holding the lock shared, so this exclusive lock is granted
    // only once Wait has released it, and the signal isn't lost.
    MutexLock lock(&mu);
    go = true;
    cv.Signal();
  }
  back.WaitForNotification();
  // Held in shared mode: another reader enters, a writer cannot.
  EXPECT_TRUE(mu.ReaderTryLock());
  // Dropped first, so that only the waiter's shared hold can make TryLock fail.
  mu.ReaderUnlock();
  EXPECT_FALSE(mu.TryLock());
  release.Notify();
  waiter.join();
}

base::OnceControl shared_once{0};
std::atomic<int> once_runs{0};
std::atomic<bool> once_finished{false};
std::atomic<uint32_t> word_seen_inside{0};

// The yields keep the initializer running while other callers arrive. The finished flag is set
// last, so a caller let through early would find it false.
void SlowInit() {
  word_seen_inside = shared_once.load();
  ++once_runs;
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  once_finished = true;
}

TEST(OnceInitTest, RunsOnceAndEveryCallerWaitsForCompletion) {
  EXPECT_EQ(shared_once.load(), 0u);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> saw_unfinished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++ready;
      // Holds all eight threads back until the last has started, so that their calls overlap.
      SpinUntil([&] { return ready.load() == kThreads; });
      base::CallOnce(&shared_once, &SlowInit);
      if (!once_finished) ++saw_unfinished;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(once_runs.load(), 1);
  EXPECT_EQ(saw_unfinished.load(), 0);
  // Which of the two it is depends on whether another caller was already waiting when the
  // initializer read the word.
  EXPECT_TRUE(word_seen_inside == base::kOnceRunning ||
              word_seen_inside == base::kOnceWaiter);
  EXPECT_EQ(shared_once.load(), 0x3F2D8AB0u);
  base::CallOnce(&shared_once, &SlowInit);
  EXPECT_EQ(once_runs.load(), 1);
}

TEST(ThreadSemaphoreTest, TwoPostsLetTwoWaitsPass) {
  base::ThreadSemaphore sem;
  sem.Post();
  sem.Post();
  sem.Wait();
  sem.Wait();
  EXPECT_EQ(sem.count(), 0u);
  EXPECT_FALSE(sem.TryWait());
}

TEST(ThreadSemaphoreTest, PostWakesBlockedWaiter) {
  base::ThreadSemaphore* sem = nullptr;
  std::atomic<bool> registered{false}, passed{false};
  std::thread waiter([&] {
    sem = base::ThreadSemaphore::ForCurrentThread();
    // Setting the atomic publishes sem, a plain pointer, to the main thread, which reads it only
    // after seeing the flag.
    registered = true;
    sem->Wait();
    passed = true;
  });
  SpinUntil([&] { return registered.load(); });
  EXPECT_FALSE(passed.load());
  sem->Post();
  waiter.join();
  EXPECT_TRUE(passed.load());
}

TEST(CycleTimerTest, Constants) {
  base::CycleTimerConstants k = base::ComputeCycleTimerConstants(1e9);
  EXPECT_EQ(k.cycles_per_ms, 1000000);
  EXPECT_EQ(k.cycles_per_us, 1000);
  EXPECT_GE(k.ms_per_cycle, 1.0 / 1e6);
  EXPECT_GE(static_cast<int64_t>(k.cycles_per_ms * k.ms_per_cycle), 1);
  // A frequency of 3 cycles per ms: 1/3 rounds below, so r steps upward.
  base::CycleTimerConstants odd = base::ComputeCycleTimerConstants(3e6);
  EXPECT_EQ(odd.cycles_per_ms, 3000);
  // The product is cut to an integer, so a factor even slightly below 1/3000 would give 0 in place
  // of 1.
  EXPECT_EQ(static_cast<int64_t>(3000 * odd.ms_per_cycle), 1);
  EXPECT_EQ(base::CycleTimer().cycles_per_us, 1000);
}

TEST(CycleTimerDeathTest, SlowCounterIsFatal) {
  // 500 cycles per second is half a cycle per millisecond, less than one whole cycle.
  EXPECT_DEATH(base::ComputeCycleTimerConstants(500.0),
               "timer:38 Check failed: x >= 1");
}

}  // namespace
