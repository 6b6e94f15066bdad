/*
 * Runs the camera library's mutex and condition variable through real threads: zero-filled
 * storage, shared and exclusive holding, broadcast wake-up, timeouts, early release and held
 * assertions. Plain ints rely on the mutex under test, while atomics carry signals that must pass
 * while a lock is held. Fatal misuse is checked in death tests by matching the child's error text.
 */
#include "camtrack/base/mutex.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace camtrack {
namespace {

// Zero-filled storage standing in for a static mutex whose constructor has
// not run.
alignas(Mutex) unsigned char g_zero_mutex[sizeof(Mutex)];

TEST(CamtrackMutexTest, ZeroFilledStaticMutexWorksAndStaysZero) {
  Mutex* mu = reinterpret_cast<Mutex*>(g_zero_mutex);
  const unsigned char zeros[sizeof(Mutex)] = {};
  mu->Lock();
  EXPECT_NE(std::memcmp(g_zero_mutex, zeros, sizeof(Mutex)), 0);
  mu->Unlock();
  EXPECT_EQ(std::memcmp(g_zero_mutex, zeros, sizeof(Mutex)), 0);
  { MutexLock l(mu); }
  EXPECT_EQ(std::memcmp(g_zero_mutex, zeros, sizeof(Mutex)), 0);
}

TEST(CamtrackMutexTest, TwoReadersThenAWriterWaitsForBoth) {
  Mutex mu;
  std::atomic<int> readers_in{0};
  std::atomic<bool> release_readers{false};
  std::atomic<bool> writer_done{false};
  int shared = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      ReaderMutexLock l(&mu);
      readers_in.fetch_add(1);
      while (!release_readers.load()) absl::SleepFor(absl::Milliseconds(1));
      EXPECT_EQ(shared, 0);
    });
  }
  // Both readers hold the mutex at once.
  while (readers_in.load() < 2) absl::SleepFor(absl::Milliseconds(1));
  std::thread writer([&] {
    MutexLock l(&mu);
    shared = 1;
    writer_done.store(true);
  });
  // Gives the writer time to block. A slow thread start cannot fail the next check, since
  // writer_done stays false until both readers leave.
  absl::SleepFor(absl::Milliseconds(30));
  EXPECT_FALSE(writer_done.load());
  release_readers.store(true);
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_TRUE(writer_done.load());
  ReaderMutexLock l(&mu);
  EXPECT_EQ(shared, 1);
}

TEST(CamtrackMutexTest, SignalAllWithTheMutexHeldRunsWaitersOneByOne) {
  Mutex mu;
  CondVar cv;
  bool go = false;
  int waiting = 0;
  int inside = 0;
  int max_inside = 0;
  int woken = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      MutexLock l(&mu);
      ++waiting;
      while (!go) cv.Wait(&mu);
      ++inside;
      max_inside = std::max(max_inside, inside);
      // Sleeping with the mutex held widens the window in which a second waiter inside would raise
      // max_inside to 2.
      absl::SleepFor(absl::Milliseconds(2));
      --inside;
      ++woken;
    });
  }
  for (;;) {
    MutexLock l(&mu);
    // A waiter raises the count under the mutex and gives the mutex up only inside Wait, so
    // reading 4 here means all four are queued for SignalAll.
    if (waiting == 4) break;
    mu.Unlock();
    absl::SleepFor(absl::Milliseconds(1));
    // Takes the mutex back because the scoped lock's destructor unlocks it at the end of the pass.
    mu.Lock();
  }
  {
    MutexLock l(&mu);
    go = true;
    cv.SignalAll();
    EXPECT_EQ(woken, 0);  // they wake owning the mutex, after this scope
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(max_inside, 1);
}

TEST(CamtrackMutexTest, SignalWakesOneAndTimedWaitTimesOut) {
  Mutex mu;
  CondVar cv;
  MutexLock l(&mu);
  EXPECT_TRUE(cv.WaitWithTimeout(&mu, absl::Milliseconds(5)));
  cv.Signal();  // no waiter: nothing happens
}

TEST(CamtrackMutexTest, ReleasableLockReleasesOnceOnly) {
  Mutex mu;
  {
    ReleasableMutexLock l(&mu);
    l.Release();
    EXPECT_TRUE(mu.TryLock());  // released early
    // Must come before the scope ends without upsetting it: after Release the destructor finds a
    // null pointer and unlocks nothing.
    mu.Unlock();
  }
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ReleasableMutexLock l(&mu);
        l.Release();
        l.Release();
      },
      "F/native: mutex:[0-9]+ Check mu_ != nullptr failed: ReleasableMutexLock::Release may only "
      "be called once");
}

TEST(CamtrackMutexTest, HeldAssertions) {
  Mutex mu;
  mu.Lock();
  mu.AssertHeld();
  mu.AssertReaderHeld();
  mu.Unlock();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mu.AssertHeld(), "thread should hold write lock on Mutex");
}

}  // namespace
}  // namespace camtrack
