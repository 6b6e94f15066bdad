#include "speech/vesko3/core/thread.h"

#include <atomic>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

// Runs once per Start and returns the status it was given.
class CountingThread : public Thread {
 public:
  explicit CountingThread(Res result = Res::OK()) : result_(result) {}
  Res Run() override {
    ++runs;
    return result_;
  }
  std::atomic<int> runs{0};

 private:
  Res result_;
};

TEST(ThreadTest, StartJoinAndRestart) {
  CountingThread thread;
  ASSERT_TRUE(thread.Start().ok());
  EXPECT_TRUE(thread.Join().ok());
  EXPECT_EQ(thread.runs, 1);
  // Joined threads may be started again.
  ASSERT_TRUE(thread.Start().ok());
  EXPECT_TRUE(thread.Join().ok());
  EXPECT_EQ(thread.runs, 2);
}

TEST(ThreadTest, JoinReturnsTheRunError) {
  CountingThread thread(Res(STREAM_CANCELED, "stopped"));
  ASSERT_TRUE(thread.Start().ok());
  Res status = thread.Join();
  EXPECT_EQ(status.code(), STREAM_CANCELED);
  EXPECT_STREQ(status.Message(), "stopped");
  // The system thread is joined already: a second Join must not join it
  // again.
  status = thread.Join();
  EXPECT_EQ(status.code(), JOIN_THREAD_FAILED);
  EXPECT_STREQ(status.Message(), "Join called on an uncreated thread.");
}

TEST(ThreadTest, MisuseStatuses) {
  CountingThread never_started;
  Res status = never_started.Join();
  EXPECT_EQ(status.code(), JOIN_THREAD_FAILED);
  EXPECT_STREQ(status.Message(), "Join called on an uncreated thread.");

  // A second Start while the first thread runs.
  class BlockingThread : public Thread {
   public:
    Res Run() override {
      release.WaitForNotification();
      return Res::OK();
    }
    absl::Notification release;
  } thread;
  ASSERT_TRUE(thread.Start().ok());
  status = thread.Start();
  EXPECT_EQ(status.code(), CREATE_THREAD_FAILED);
  EXPECT_STREQ(status.Message(), "Thread already created.");
  thread.release.Notify();
  EXPECT_TRUE(thread.Join().ok());
  EXPECT_TRUE(Thread().Run().ok());
}

TEST(RunnableTest, InterruptRaisesTheFlag) {
  CountingThread job;
  EXPECT_FALSE(job.IsInterrupted());
  job.Interrupt();
  EXPECT_TRUE(job.IsInterrupted());
  job.Interrupt();
  EXPECT_TRUE(job.IsInterrupted());
}

}  // namespace
}  // namespace vesko
