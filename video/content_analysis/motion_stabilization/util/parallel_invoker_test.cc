#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#if defined(__SANITIZE_THREAD__)
#define CAMTRACK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CAMTRACK_UNDER_TSAN 1
#endif
#endif

// The OpenMP runtime is not instrumented for ThreadSanitizer, whose reports
// on its hand-overs would be false.
#ifdef CAMTRACK_UNDER_TSAN
#define SKIP_OPENMP_UNDER_TSAN() GTEST_SKIP() << "OpenMP runtime not instrumented"
#else
#define SKIP_OPENMP_UNDER_TSAN() (void)0
#endif

namespace video {
namespace stabilization {
namespace {

struct Call {
  int copy;
  std::thread::id thread;
  int begin;
  int end;
  int col_begin = 0;
  int col_end = 0;
};

// Collects the calls of every copy of a RecordingInvoker.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<int> next_copy{0};

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

// Each copy gets its own number; the caller's object is number 0.
class RecordingInvoker {
 public:
  explicit RecordingInvoker(Recorder* recorder)
      : recorder_(recorder), copy_(recorder->next_copy++) {}
  RecordingInvoker(const RecordingInvoker& other)
      : recorder_(other.recorder_), copy_(other.recorder_->next_copy++) {}

  void operator()(const BlockedRange& range) const {
    EXPECT_EQ(range.grain(), 1);
    Record({copy_, std::this_thread::get_id(), range.begin(), range.end()});
  }
  void operator()(const BlockedRange2D& range) const {
    Record({copy_, std::this_thread::get_id(), range.rows().begin(),
            range.rows().end(), range.cols().begin(), range.cols().end()});
  }

 private:
  void Record(const Call& call) const {
    std::lock_guard<std::mutex> lock(recorder_->mu);
    recorder_->calls.push_back(call);
  }

  Recorder* recorder_;
  int copy_;
};

class ParallelInvokerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetParallelInvokerMode(3);
    SetParallelInvokerMaxThreads(4);
  }
};

std::set<std::pair<int, int>> Ranges(const std::vector<Call>& calls) {
  std::set<std::pair<int, int>> ranges;
  for (const Call& c : calls) ranges.insert({c.begin, c.end});
  return ranges;
}

// Every copy ran on one thread only, and no thread used two copies.
void ExpectOneCopyPerThread(const std::vector<Call>& calls) {
  std::map<int, std::thread::id> thread_of_copy;
  std::map<std::thread::id, int> copy_of_thread;
  for (const Call& c : calls) {
    EXPECT_NE(c.copy, 0) << "the caller's invoker was called";
    auto copy = thread_of_copy.emplace(c.copy, c.thread).first;
    EXPECT_EQ(copy->second, c.thread) << "copy " << c.copy << " on two threads";
    auto thread = copy_of_thread.emplace(c.thread, c.copy).first;
    EXPECT_EQ(thread->second, c.copy) << "a thread used two copies";
  }
}

TEST_F(ParallelInvokerTest, ModeIsNormalisedAndStoredBack) {
  struct Case {
    int set;
    int mode;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{-1, 2},
                        Case{7, 2}, Case{PARALLEL_INVOKER_MAX_VALUE, 2}}) {
    SetParallelInvokerMode(c.set);
    EXPECT_EQ(CheckParallelInvokerMode(), c.mode) << c.set;
    EXPECT_EQ(ParallelInvokerMode(), c.mode) << c.set;
  }
}

TEST_F(ParallelInvokerTest, SerialModeCallsOnceWithTheWholeRange) {
  SetParallelInvokerMode(PARALLEL_INVOKER_NONE);
  Recorder recorder;
  const RecordingInvoker invoker(&recorder);
  ParallelFor(5, 5, 1, invoker);
  ParallelFor(0, 10, 3, invoker);
  ParallelFor2D(2, 6, 1, 3, 1, invoker);
  const std::vector<Call> calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const Call& c : calls) {
    EXPECT_EQ(c.copy, 0);
    EXPECT_EQ(c.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(calls[0].begin, 5);
  EXPECT_EQ(calls[0].end, 5);
  EXPECT_EQ(calls[1].begin, 0);
  EXPECT_EQ(calls[1].end, 10);
  EXPECT_EQ(calls[2].begin, 2);
  EXPECT_EQ(calls[2].end, 6);
  EXPECT_EQ(calls[2].col_begin, 1);
  EXPECT_EQ(calls[2].col_end, 3);
}

TEST_F(ParallelInvokerTest, PoolModeRunsGrainSizedTasksOnePerThreadCopy) {
  SetParallelInvokerMode(PARALLEL_INVOKER_THREAD_POOL);
  for (int repeat = 0; repeat < 20; ++repeat) {
    Recorder recorder;
    ParallelFor(0, 10, 3, RecordingInvoker(&recorder));
    const std::vector<Call> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(Ranges(calls),
              (std::set<std::pair<int, int>>{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
    ExpectOneCopyPerThread(calls);
  }
  Recorder empty;
  ParallelFor(4, 4, 1, RecordingInvoker(&empty));
  ParallelFor2D(3, 3, 0, 5, 1, RecordingInvoker(&empty));
  EXPECT_TRUE(empty.Calls().empty());

  Recorder rows;
  ParallelFor2D(2, 5, 1, 4, 1, RecordingInvoker(&rows));
  const std::vector<Call> calls = rows.Calls();
  EXPECT_EQ(Ranges(calls), (std::set<std::pair<int, int>>{{2, 3}, {3, 4}, {4, 5}}));
  for (const Call& c : calls) {
    EXPECT_EQ(c.col_begin, 1);
    EXPECT_EQ(c.col_end, 4);
  }
  ExpectOneCopyPerThread(calls);
}

// Holds the pool's workers until released. A task refused by the pool (run
// on the calling thread `caller`) waits up to a millisecond for `workers` to
// be held, then passes: the pool takes a task only when a worker is idle, and
// on a loaded machine the caller could otherwise run every task before the
// workers are back to idle, leaving fewer than `workers` held.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::set<std::thread::id> held;
  std::thread::id caller;
  size_t workers = 4;
};

class BlockingInvoker {
 public:
  explicit BlockingInvoker(Gate* gate) : gate_(gate) {}
  void operator()(const BlockedRange&) const {
    std::unique_lock<std::mutex> lock(gate_->mu);
    if (std::this_thread::get_id() == gate_->caller) {
      gate_->cv.wait_for(lock, std::chrono::milliseconds(1),
                         [this] { return gate_->held.size() >= gate_->workers; });
      return;
    }
    gate_->held.insert(std::this_thread::get_id());
    gate_->cv.notify_all();
    gate_->cv.wait(lock, [this] { return gate_->open; });
  }

 private:
  Gate* gate_;
};

// Opens the gate and waits for the loop that holds the workers to end.
void Release(Gate* gate, std::thread* first) {
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  first->join();
}

TEST_F(ParallelInvokerTest, BusyPoolRunsTasksOnTheCaller) {
  SetParallelInvokerMode(PARALLEL_INVOKER_THREAD_POOL);
  SetParallelInvokerMaxThreads(4);
  // A first caller offers many tasks; those the pool accepts hold its 4
  // workers (the count of its creation by this binary's first pool-mode
  // call), the rest run on the first caller. A worker still on its way back
  // from an earlier loop is not offered a task, so on a loaded machine an
  // attempt can hold fewer than 4; it is released and made again.
  bool all_held = false;
  for (int attempt = 0; attempt < 20 && !all_held; ++attempt) {
    auto gate = std::make_unique<Gate>();
    std::thread first([g = gate.get()] {
      {
        std::lock_guard<std::mutex> lock(g->mu);
        g->caller = std::this_thread::get_id();
      }
      ParallelFor(0, 5000, 1, BlockingInvoker(g));
    });
    {
      std::unique_lock<std::mutex> lock(gate->mu);
      all_held = gate->cv.wait_for(lock, std::chrono::seconds(10), [&gate] {
        return gate->held.size() >= gate->workers;
      });
    }
    if (!all_held) {
      Release(gate.get(), &first);
      continue;
    }
    Recorder recorder;
    ParallelFor(0, 6, 2, RecordingInvoker(&recorder));
    const std::vector<Call> calls = recorder.Calls();
    EXPECT_EQ(Ranges(calls), (std::set<std::pair<int, int>>{{0, 2}, {2, 4}, {4, 6}}));
    for (const Call& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id());
    ExpectOneCopyPerThread(calls);
    Release(gate.get(), &first);
  }
  EXPECT_TRUE(all_held) << "no attempt gave all 4 workers a task";
}

TEST_F(ParallelInvokerTest, OpenMpModeGivesEachThreadOneContiguousShare) {
  SKIP_OPENMP_UNDER_TSAN();
  SetParallelInvokerMode(PARALLEL_INVOKER_OPENMP);
  SetParallelInvokerMaxThreads(4);
  Recorder recorder;
  ParallelFor(0, 10, 7, RecordingInvoker(&recorder));
  const std::vector<Call> calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 10u);
  std::map<int, std::vector<int>> indices_of_copy;
  for (const Call& c : calls) {
    EXPECT_EQ(c.end, c.begin + 1);
    indices_of_copy[c.copy].push_back(c.begin);  // in call order
  }
  std::set<std::vector<int>> shares;
  for (const auto& [copy, indices] : indices_of_copy) shares.insert(indices);
  EXPECT_EQ(shares, (std::set<std::vector<int>>{{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}}));
  ExpectOneCopyPerThread(calls);

  Recorder rows;
  ParallelFor2D(1, 4, 2, 9, 1, RecordingInvoker(&rows));
  const std::vector<Call> row_calls = rows.Calls();
  EXPECT_EQ(Ranges(row_calls), (std::set<std::pair<int, int>>{{1, 2}, {2, 3}, {3, 4}}));
  for (const Call& c : row_calls) {
    EXPECT_EQ(c.col_begin, 2);
    EXPECT_EQ(c.col_end, 9);
  }

  Recorder empty;
  ParallelFor(3, 3, 1, RecordingInvoker(&empty));
  EXPECT_TRUE(empty.Calls().empty());
}

TEST_F(ParallelInvokerTest, OpenMpThreadCountBelowOneCountsAsOne) {
  SKIP_OPENMP_UNDER_TSAN();
  SetParallelInvokerMode(PARALLEL_INVOKER_OPENMP);
  for (int threads : {0, -3}) {
    SetParallelInvokerMaxThreads(threads);
    Recorder recorder;
    ParallelFor(0, 5, 1, RecordingInvoker(&recorder));
    const std::vector<Call> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(calls[i].begin, i);
      EXPECT_EQ(calls[i].copy, calls[0].copy);
    }
  }
}

// Throws std::bad_alloc, as an analysis whose allocation fails would, on the
// range holding index 5 (a row, for the 2-D loop).
struct ThrowingInvoker {
  void operator()(const BlockedRange& range) const {
    if (range.begin() <= 5 && 5 < range.end()) throw std::bad_alloc();
  }
  void operator()(const BlockedRange2D& range) const { (*this)(range.rows()); }
};

// In every mode the exception reaches the caller, whichever thread ran the
// index, instead of ending the process; the loops work as before after it.
TEST_F(ParallelInvokerTest, ExceptionOfAnyThreadIsRethrownOnTheCaller) {
  for (int mode : {PARALLEL_INVOKER_NONE, PARALLEL_INVOKER_THREAD_POOL, PARALLEL_INVOKER_OPENMP}) {
#ifdef CAMTRACK_UNDER_TSAN
    if (mode == PARALLEL_INVOKER_OPENMP) continue;
#endif
    SCOPED_TRACE(mode);
    SetParallelInvokerMode(mode);
    SetParallelInvokerMaxThreads(4);
    for (int repeat = 0; repeat < 10; ++repeat) {
      EXPECT_THROW(ParallelFor(0, 40, 1, ThrowingInvoker()), std::bad_alloc);
      EXPECT_THROW(ParallelFor2D(0, 40, 0, 3, 1, ThrowingInvoker()), std::bad_alloc);
    }
    Recorder recorder;
    ParallelFor(0, 10, 1, RecordingInvoker(&recorder));
    EXPECT_EQ(Ranges(recorder.Calls()).size(), mode == PARALLEL_INVOKER_NONE ? 1u : 10u);
  }
}

// Run in a fresh process, so that the settings are the initial ones.
TEST(ParallelInvokerInitialTest, InitialSettingsRunOpenMpWithFourThreads) {
  SKIP_OPENMP_UNDER_TSAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = ParallelInvokerMode() == 3 && ParallelInvokerMaxThreads() == 4;
        Recorder recorder;
        ParallelFor(0, 8, 1, RecordingInvoker(&recorder));
        std::set<std::thread::id> threads;
        for (const Call& c : recorder.Calls()) threads.insert(c.thread);
        ok = ok && recorder.Calls().size() == 8 && threads.size() == 4 &&
             ParallelInvokerMode() == 2;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace stabilization
}  // namespace video
