/*
 * Exercises the pool through its public interface: thread count, thread names, order of work,
 * refusal when busy, nested scheduling and the fatal negative count. Latches make the timing
 * definite, by holding a worker inside a closure or by telling the test that one has run. Where a
 * test reads results after the pool's scope, the destructor's drain and join are what make them
 * complete.
 */
#include "camtrack/thread/threadpool.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace camtrack {
namespace {

// A one-shot signal on the library's own mutex, whose hand-overs
// ThreadSanitizer sees.
class Latch {
 public:
  void Notify() {
    MutexLock l(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  void WaitForNotification() {
    MutexLock l(&mu_);
    while (!open_) cv_.Wait(&mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  // Stays true once set, so a Notify that comes before the wait is not lost.
  bool open_ = false;
};

std::string CurrentThreadName() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

TEST(CamtrackThreadPoolTest, ZeroThreadsMeansOne) {
  ThreadPool pool(0);
  EXPECT_EQ(pool.num_threads(), 1);
  pool.StartWorkers();
  Latch ran;
  pool.Schedule([&] { ran.Notify(); });
  ran.WaitForNotification();
}

TEST(CamtrackThreadPoolTest, ThreadNamesAreCutTo15Characters) {
  struct Case {
    std::string pool_name;
    std::string prefix;  // what the thread name starts with
  };
  const Case cases[] = {
      {"MgrBoxTrackerAct", "MgrBoxTrackerAc"},  // 16 characters: cut
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
      {"Mgr", "Mgr/"},
  };
  for (const Case& c : cases) {
    ThreadPool pool(1);
    pool.SetName(c.pool_name);
    pool.StartWorkers();
    // Written by the worker and read here only after the latch opens; the latch's mutex orders the
    // two accesses.
    std::string name;
    Latch done;
    pool.Schedule([&] {
      name = CurrentThreadName();
      done.Notify();
    });
    done.WaitForNotification();
    EXPECT_LE(name.size(), 15u) << c.pool_name;
    EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    if (c.pool_name.size() >= 15) {
      EXPECT_EQ(name.size(), 15u) << name;
    }
  }
}

TEST(CamtrackThreadPoolTest, QueuedWorkRunsInOrderBeforeDestruction) {
  std::vector<int> order;
  {
    Latch release;  // outlives the pool, whose destructor runs the waiting work
    ThreadPool pool(1);
    pool.StartWorkers();
    // Holds the only worker, so that the 50 closures can pile up behind it and the queue's order
    // is what gets tested.
    pool.Schedule([&] { release.WaitForNotification(); });
    for (int i = 0; i < 50; ++i) {
      pool.Schedule([&order, i] { order.push_back(i); });
    }
    release.Notify();
  }  // the destructor runs what is queued, then joins
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(CamtrackThreadPoolTest, TryScheduleAnswersBusyAndIdle) {
  ThreadPool pool(1);
  pool.StartWorkers();
  Latch started, release;
  EXPECT_TRUE(pool.TrySchedule([&] {
    started.Notify();
    release.WaitForNotification();
  }));
  // The closure counts against the limit both while queued (1 + 0) and while running (0 + 1).
  // Waiting for its start makes the next call test the running half.
  started.WaitForNotification();
  std::atomic<bool> second_ran{false};
  EXPECT_FALSE(pool.TrySchedule([&] { second_ran = true; }));  // busy
  release.Notify();
  // Once the closure has finished, the pool is idle again.
  bool accepted = false;
  Latch done;
  // The worker lowers its running count only after the closure has returned and the mutex is held
  // again, so the first attempts may still be refused.
  while (!accepted) {
    accepted = pool.TrySchedule([&] { done.Notify(); });
  }
  done.WaitForNotification();
  // Had the refused closure been queued, the single worker would have run it before the one that
  // opened done.
  EXPECT_FALSE(second_ran.load());
}

TEST(CamtrackThreadPoolTest, ClosuresMayScheduleMore) {
  std::atomic<int> count{0};
  {
    ThreadPool pool(3);
    pool.StartWorkers();
    for (int i = 0; i < 10; ++i) {
      // Closures may add work while the destructor is already waiting. The worker that ran the
      // outer one looks at the queue again before it can stop, so the inner ones run too: 10 + 10
      // = 20.
      pool.Schedule([&] {
        count.fetch_add(1);
        pool.Schedule([&] { count.fetch_add(1); });
      });
    }
  }
  EXPECT_EQ(count.load(), 20);
}

TEST(CamtrackThreadPoolDeathTest, NegativeCountIsFatal) {
  // This style runs the test binary afresh for the death test instead of only forking, which suits
  // a process that has had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ThreadPool(-1),
               "F/native: threadpool:[0-9]+ Check failed: num_threads > 0 ");
}

}  // namespace
}  // namespace camtrack
