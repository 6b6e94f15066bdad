// The three modes of the parallel loops.
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>

#include "camtrack/base/logging.h"
#include "camtrack/base/mutex.h"
#include "camtrack/thread/threadpool.h"

namespace video {
namespace stabilization {
namespace {

std::atomic<int> FLAGS_parallel_invoker_mode{3};
std::atomic<int> FLAGS_parallel_invoker_max_threads{4};

int ThreadCount() { return std::max(1, FLAGS_parallel_invoker_max_threads.load()); }

// The process's pool, created with the thread count of its first use and
// never destroyed (tasks may still be offered while the process exits).
camtrack::ThreadPool* ParallelForPool() {
  static camtrack::ThreadPool* const pool = [] {
    auto* created = new camtrack::ThreadPool(ThreadCount());
    created->SetName("parallel_for");
    created->StartWorkers();
    return created;
  }();
  return pool;
}

// The state of one pool-mode call, shared with its helpers. The call's tasks
// (task i covers the indices [begin + i * grain, ...)) are claimed one at a
// time, by the caller and by the pool workers that took a helper, so a
// worker that is slow to wake (a busy machine) leaves its share to the
// caller instead of holding the call up; a helper that starts after the
// last claim finds nothing to do.
template <typename Range>
class PoolCall {
 public:
  PoolCall(const internal::InvokerCopy<Range>& invoker, int tasks)
      : prototype_(invoker.Clone()), tasks_(tasks), pending_(tasks) {}

  // Claims and runs tasks until none is left. A task that throws (a failed
  // allocation) does not leave a worker's thread: the first exception is
  // kept for the caller, and the tasks not yet begun are skipped.
  template <typename TaskRange>
  void RunTasks(const TaskRange& task_range) {
    const internal::InvokerCopy<Range>* copy = nullptr;
    for (int task = next_.fetch_add(1); task < tasks_; task = next_.fetch_add(1)) {
      std::exception_ptr thrown;
      if (!failed_.load()) {
        try {
          if (copy == nullptr) copy = CopyForThisThread();
          copy->Run(task_range(task));
        } catch (...) {
          thrown = std::current_exception();
        }
      }
      camtrack::MutexLock lock(&count_mu_);
      if (thrown != nullptr && error_ == nullptr) {
        error_ = thrown;
        failed_.store(true);
      }
      if (--pending_ == 0) done_.Signal();
    }
  }

  // Returns once every claimed task is done; rethrows the first exception a
  // task threw.
  void WaitForAll() {
    camtrack::MutexLock lock(&count_mu_);
    while (pending_ > 0) done_.Wait(&count_mu_);
    if (error_ != nullptr) std::rethrow_exception(error_);
  }

 private:
  const internal::InvokerCopy<Range>* CopyForThisThread() {
    camtrack::MutexLock lock(&table_mu_);
    std::unique_ptr<internal::InvokerCopy<Range>>& slot = copies_[pthread_self()];
    if (slot == nullptr) slot = prototype_->Clone();
    return slot.get();
  }

  camtrack::Mutex table_mu_;
  std::map<pthread_t, std::unique_ptr<internal::InvokerCopy<Range>>> copies_
      ABSL_GUARDED_BY(table_mu_);
  const std::unique_ptr<internal::InvokerCopy<Range>> prototype_;
  const int tasks_;
  std::atomic<int> next_{0};
  camtrack::Mutex count_mu_;
  camtrack::CondVar done_;
  int pending_ ABSL_GUARDED_BY(count_mu_);
  std::exception_ptr error_ ABSL_GUARDED_BY(count_mu_);
  std::atomic<bool> failed_{false};
};

// Runs tasks of `grain` indices of [begin, end): one helper per task is
// offered to the pool (it takes no more than it has idle workers), then the
// caller claims tasks itself and waits for those the workers claimed.
// make_range(i, j) builds the range of the indices [i, j).
template <typename Range, typename MakeRange>
void RunOnPool(size_t begin, size_t end, size_t grain,
               const internal::InvokerCopy<Range>& invoker, MakeRange make_range) {
  CHECK(grain >= 1);
  if (begin == end) return;
  camtrack::ThreadPool* pool = ParallelForPool();
  const int tasks = static_cast<int>((grain + end - begin - 1) / grain);
  auto call = std::make_shared<PoolCall<Range>>(invoker, tasks);
  auto task_range = [begin, end, grain, make_range](int task) {
    const size_t first = begin + static_cast<size_t>(task) * grain;
    return make_range(first, std::min(first + grain, end));
  };
  for (int i = 1; i < tasks; ++i) {
    if (!pool->TrySchedule([call, task_range] { call->RunTasks(task_range); })) break;
  }
  call->RunTasks(task_range);
  call->WaitForAll();
}

// Each OpenMP thread copies the invoker and calls it once per index of its
// contiguous share of [begin, end): threads t < r take q + 1 indices, the
// others q (q, r: quotient and remainder of the range size by the count).
template <typename Range, typename MakeRange>
void RunOnOpenMp(size_t begin, size_t end,
                 const internal::InvokerCopy<Range>& invoker, MakeRange make_range) {
  // An exception must not leave the region; the first is rethrown after it.
  camtrack::Mutex error_mu;
  std::exception_ptr error;
#pragma omp parallel num_threads(ThreadCount())
  {
    try {
      const std::unique_ptr<internal::InvokerCopy<Range>> copy = invoker.Clone();
      const size_t threads = static_cast<size_t>(omp_get_num_threads());
      const size_t t = static_cast<size_t>(omp_get_thread_num());
      const size_t size = end - begin;
      const size_t q = size / threads;
      const size_t r = size % threads;
      const size_t first = t < r ? begin + t * (q + 1) : begin + t * q + r;
      const size_t count = t < r ? q + 1 : q;
      for (size_t i = first; i < first + count; ++i) {
        copy->Run(make_range(i, i + 1));
      }
    } catch (...) {
      camtrack::MutexLock lock(&error_mu);
      if (error == nullptr) error = std::current_exception();
    }
  }
  if (error != nullptr) std::rethrow_exception(error);
}

BlockedRange MakeRange(size_t begin, size_t end) {
  return BlockedRange(static_cast<int>(begin), static_cast<int>(end), 1);
}

}  // namespace

void SetParallelInvokerMode(int mode) { FLAGS_parallel_invoker_mode.store(mode); }
int ParallelInvokerMode() { return FLAGS_parallel_invoker_mode.load(); }
void SetParallelInvokerMaxThreads(int threads) {
  FLAGS_parallel_invoker_max_threads.store(threads);
}
int ParallelInvokerMaxThreads() { return FLAGS_parallel_invoker_max_threads.load(); }

int CheckParallelInvokerMode() {
  int mode = FLAGS_parallel_invoker_mode.load();
  // Every negative value reads as a large unsigned one.
  while (static_cast<uint32_t>(mode) > PARALLEL_INVOKER_OPENMP &&
         !FLAGS_parallel_invoker_mode.compare_exchange_weak(
             mode, PARALLEL_INVOKER_OPENMP)) {
  }
  return static_cast<uint32_t>(mode) > PARALLEL_INVOKER_OPENMP
             ? PARALLEL_INVOKER_OPENMP
             : mode;
}

namespace internal {

void ParallelForImpl(size_t start, size_t end, size_t grain,
                     const InvokerCopy<BlockedRange>& invoker) {
  CHECK(start <= end);
  switch (CheckParallelInvokerMode()) {
    case PARALLEL_INVOKER_NONE:
      invoker.Run(MakeRange(start, end));
      break;
    case PARALLEL_INVOKER_THREAD_POOL:
      RunOnPool(start, end, grain, invoker, MakeRange);
      break;
    default:
      RunOnOpenMp(start, end, invoker, MakeRange);
      break;
  }
}

void ParallelFor2DImpl(size_t row_begin, size_t row_end, size_t col_begin,
                       size_t col_end, const InvokerCopy<BlockedRange2D>& invoker) {
  CHECK(row_begin <= row_end);
  CHECK(col_begin <= col_end);
  const BlockedRange cols = MakeRange(col_begin, col_end);
  auto rows = [&cols](size_t begin, size_t end) {
    return BlockedRange2D(MakeRange(begin, end), cols);
  };
  switch (CheckParallelInvokerMode()) {
    case PARALLEL_INVOKER_NONE:
      invoker.Run(rows(row_begin, row_end));
      break;
    case PARALLEL_INVOKER_THREAD_POOL:
      RunOnPool(row_begin, row_end, 1, invoker, rows);
      break;
    default:
      RunOnOpenMp(row_begin, row_end, invoker, rows);
      break;
  }
}

}  // namespace internal
}  // namespace stabilization
}  // namespace video
