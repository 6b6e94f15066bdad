/*
 * Drives a ThreadPool with jobs that count their runs and live instances, and checks the outcome
 * from outside through futures, statuses and the worker count. Notifications fix the order where a
 * test needs a worker to be busy at a known point. The fixture compares the live count with zero
 * after its tests, so a job that is never deleted fails the test that scheduled it. The last test
 * exercises a future without a pool.
 */
#include "speech/vesko3/core/thread_pool.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

std::atomic<int> g_live_jobs{0};

// A job that counts its runs and its live instances, optionally waits for a
// release (or an interrupt) and returns a given status.
class TestJob : public Runnable {
 public:
  // started, when given, is notified as Run begins; a Notification may be notified only once, so
  // such a job must not run twice.
  explicit TestJob(std::atomic<int>* runs, Res result = Res::OK(),
                   absl::Notification* started = nullptr,
                   absl::Notification* release = nullptr,
                   bool until_interrupted = false)
      : runs_(runs),
        result_(result),
        started_(started),
        release_(release),
        until_interrupted_(until_interrupted) {
    ++g_live_jobs;
  }
  ~TestJob() override { --g_live_jobs; }

  Res Run() override {
    if (started_ != nullptr) started_->Notify();
    if (release_ != nullptr) release_->WaitForNotification();
    if (until_interrupted_) {
      while (!IsInterrupted()) std::this_thread::yield();
      // An interrupted job still counts as a run, and returns STREAM_CANCELED whatever result it
      // was given.
      ++*runs_;
      return Res(STREAM_CANCELED);
    }
    ++*runs_;
    return result_;
  }

 private:
  std::atomic<int>* runs_;
  Res result_;
  absl::Notification* started_;
  absl::Notification* release_;
  bool until_interrupted_;
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { g_live_jobs = 0; }
  // Pools local to the test body are destroyed before this runs, so their remaining jobs should be
  // gone by now.
  void TearDown() override { EXPECT_EQ(g_live_jobs, 0); }
  std::atomic<int> runs_{0};
};

TEST_F(ThreadPoolTest, WorkersAreCreatedLazily) {
  ThreadPool pool(1, false);
  ASSERT_TRUE(pool.Start().ok());
  EXPECT_EQ(pool.num_workers(), 0);

  absl::Notification started, release;
  Future first, second;
  ASSERT_TRUE(
      pool.ScheduleWithFuture(
              new TestJob(&runs_, Res::OK(), &started, &release), &first)
          .ok());
  EXPECT_EQ(pool.num_workers(), 1);
  // Until this returns the first job might still be queued; afterwards the worker is known to be
  // busy with it.
  started.WaitForNotification();
  // The only worker is busy: the job is queued, no worker is added.
  ASSERT_TRUE(pool.ScheduleWithFuture(
                      new TestJob(&runs_, Res(END_OF_STREAM, "eos")), &second)
                  .ok());
  EXPECT_EQ(pool.num_workers(), 1);
  EXPECT_FALSE(second.IsSet());
  release.Notify();

  // The futures are declared after the pool and so destroyed before it; both must have been set
  // before the test ends.
  EXPECT_TRUE(first.Wait().ok());
  Res status = second.Wait();
  EXPECT_EQ(status.code(), END_OF_STREAM);
  EXPECT_STREQ(status.Message(), "eos");
  EXPECT_EQ(runs_, 2);
}

TEST_F(ThreadPoolTest, UnstartedPoolRunsItsQueueOnStart) {
  ThreadPool pool(2, false);
  Future done;
  ASSERT_TRUE(pool.ScheduleWithFuture(new TestJob(&runs_), &done).ok());
  EXPECT_EQ(pool.num_workers(), 1);  // created, not started
  EXPECT_FALSE(done.IsSet());
  ASSERT_TRUE(pool.Start().ok());
  EXPECT_TRUE(done.Wait().ok());
  EXPECT_EQ(runs_, 1);
}

TEST_F(ThreadPoolTest, ManyJobsOnEagerWorkersEachRunOnce) {
  ThreadPool pool(4, true);
  EXPECT_EQ(pool.num_workers(), 4);
  ASSERT_TRUE(pool.Start().ok());
  // Held by pointer so that a future keeps its address while the vector grows; queued jobs refer
  // to it.
  std::vector<std::unique_ptr<Future>> futures;
  for (int i = 0; i < 200; ++i) {
    futures.push_back(std::make_unique<Future>());
    ASSERT_TRUE(
        pool.ScheduleWithFuture(new TestJob(&runs_), futures.back().get())
            .ok());
  }
  for (auto& f : futures) EXPECT_TRUE(f->Wait().ok());
  // A job counts itself before its future is set, so after the waits the total is final.
  EXPECT_EQ(runs_, 200);
  // JoinAll without an explicit Shutdown returns (it stops the pool first).
  pool.JoinAll();
  EXPECT_EQ(pool.num_workers(), 0);
}

TEST_F(ThreadPoolTest, SchedulingFromManyThreads) {
  ThreadPool pool(3, false);
  ASSERT_TRUE(pool.Start().ok());
  std::vector<std::unique_ptr<Future>> futures(64);
  for (auto& f : futures) f = std::make_unique<Future>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // A producer takes every fourth index from its own number on: p = 1 schedules 1, 5 and so on
      // up to 61, which is 16 jobs. The futures exist beforehand, so the threads do not change the
      // vector.
      for (int i = p; i < 64; i += 4) {
        EXPECT_TRUE(
            pool.ScheduleWithFuture(new TestJob(&runs_), futures[i].get())
                .ok());
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& f : futures) EXPECT_TRUE(f->Wait().ok());
  EXPECT_EQ(runs_, 64);
  EXPECT_LE(pool.num_workers(), 3);
}

TEST_F(ThreadPoolTest, DestructionInterruptsTheRunningJobAndDropsTheQueue) {
  absl::Notification started;
  Future running, queued1, queued2;
  auto pool = std::make_unique<ThreadPool>(1, false);
  ASSERT_TRUE(pool->Start().ok());
  ASSERT_TRUE(
      pool->ScheduleWithFuture(new TestJob(&runs_, Res::OK(), &started, nullptr,
                                           /*until_interrupted=*/true),
                               &running)
          .ok());
  // Without this wait the pool could be destroyed before the first job was taken, and then no job
  // would run.
  started.WaitForNotification();
  ASSERT_TRUE(pool->ScheduleWithFuture(new TestJob(&runs_), &queued1).ok());
  ASSERT_TRUE(pool->ScheduleWithFuture(new TestJob(&runs_), &queued2).ok());
  EXPECT_EQ(g_live_jobs, 3);

  // Shutdown interrupts the running job; the destructor waits for it, then
  // deletes the jobs that never ran without setting their futures.
  pool.reset();
  EXPECT_EQ(running.Wait().code(), STREAM_CANCELED);
  EXPECT_FALSE(queued1.IsSet());
  EXPECT_FALSE(queued2.IsSet());
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(g_live_jobs, 0);
}

TEST_F(ThreadPoolTest, ShutdownStopsScheduling) {
  ThreadPool pool(2, false);
  ASSERT_TRUE(pool.Start().ok());
  ASSERT_TRUE(pool.Shutdown().ok());
  Res status = pool.Shutdown();
  EXPECT_EQ(status.code(), THREADPOOL_ALREADY_SHUTDOWN);

  Future untouched;
  status = pool.ScheduleWithFuture(new TestJob(&runs_), &untouched);
  EXPECT_EQ(status.code(), THREADPOOL_SCHEDULE_FAILED);
  EXPECT_EQ(g_live_jobs, 0);  // deleted at once
  EXPECT_FALSE(untouched.IsSet());
  EXPECT_EQ(pool.Schedule(new TestJob(&runs_)).code(),
            THREADPOOL_SCHEDULE_FAILED);
  EXPECT_EQ(pool.num_workers(), 0);
  EXPECT_EQ(pool.Schedule(nullptr).code(), THREADPOOL_SCHEDULE_FAILED);
  EXPECT_EQ(runs_, 0);
}

TEST_F(ThreadPoolTest, NeverStartedPoolDeletesItsQueue) {
  Future never;
  {
    ThreadPool pool(1, false);
    ASSERT_TRUE(pool.ScheduleWithFuture(new TestJob(&runs_), &never).ok());
    // The pool is at its maximum of one worker, so this job only joins the queue. At the end of
    // the block that worker's Join fails because it never started; the failure is logged and the
    // worker is still deleted.
    ASSERT_TRUE(pool.Schedule(new TestJob(&runs_)).ok());
    EXPECT_EQ(g_live_jobs, 2);
  }
  EXPECT_EQ(g_live_jobs, 0);
  EXPECT_FALSE(never.IsSet());
  EXPECT_EQ(runs_, 0);
}

TEST(FutureTest, KeepsTheFirstStatusAndWakesEveryWaiter) {
  Future future;
  std::vector<std::thread> waiters;
  std::atomic<int> canceled{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (future.Wait().Is(STREAM_CANCELED)) ++canceled;
    });
  }
  // Some waiters may not have reached Wait yet; they find the status set and return without
  // blocking.
  future.Set(Res(STREAM_CANCELED));
  future.Set(Res::OK());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(canceled, 4);
  EXPECT_EQ(future.Wait().code(), STREAM_CANCELED);
}

}  // namespace
}  // namespace vesko
