// Parallel loops: ParallelFor and ParallelFor2D run a copyable loop body (an
// invoker) over an index range on the calling thread, on a process-wide
// worker pool, or in an OpenMP region, as the process-wide mode says.
//
// An invoker has `void operator()(const BlockedRange&) const` (or
// BlockedRange2D) and processes exactly the indices it is given. Copies of it
// run concurrently: results go through pointers to slots that distinct
// indices never share. The caller's invoker is only read. Every call returns
// after the whole range was processed, or, when a call of the invoker threw
// (in any mode, on any thread), rethrows the first exception on the caller
// once the calls under way have returned (the indices not yet begun may be
// left out).
//
// Modes (ParallelInvokerMode(), initially 3, which like every value outside
// 0 to 2 is normalised to OpenMP and stored back as 2):
// - 0, serial: one call with the whole range;
// - 1, pool: the range is cut into tasks of `grain` indices, which the
//   caller and the workers of a pool of ParallelInvokerMaxThreads() threads
//   (created on first use; it never queues beyond its idle workers) claim
//   one at a time; the caller waits only for tasks a worker has claimed, so
//   a worker slow to wake leaves its share to the caller. Each thread uses
//   one copy of the invoker for all its tasks of a call;
// - 2, OpenMP: ParallelInvokerMaxThreads() threads each copy the invoker
//   and take one contiguous share of the range, one call per index.
// ParallelFor2D divides only the rows, one row per call.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_PARALLEL_INVOKER_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_PARALLEL_INVOKER_H_

#include <cstddef>
#include <memory>

namespace video {
namespace stabilization {

enum ParallelInvokerMode {
  PARALLEL_INVOKER_NONE = 0,
  PARALLEL_INVOKER_THREAD_POOL = 1,
  PARALLEL_INVOKER_OPENMP = 2,
  PARALLEL_INVOKER_MAX_VALUE = 4,
};

// The process-wide settings; any thread may change them at any time, and a
// change takes effect at the next call. A thread count <= 0 counts as 1; the
// pool keeps the count it was created with.
void SetParallelInvokerMode(int mode);
int ParallelInvokerMode();
void SetParallelInvokerMaxThreads(int threads);
int ParallelInvokerMaxThreads();

// Stores 2 into the mode when it lies outside 0 to 2 and returns the mode.
int CheckParallelInvokerMode();

class BlockedRange {
 public:
  BlockedRange(int begin, int end, int grain)
      : begin_(begin), end_(end), grain_(grain) {}
  int begin() const { return begin_; }
  int end() const { return end_; }
  int grain() const { return grain_; }

 private:
  int begin_;
  int end_;
  int grain_;
};

class BlockedRange2D {
 public:
  BlockedRange2D(const BlockedRange& rows, const BlockedRange& cols)
      : rows_(rows), cols_(cols) {}
  const BlockedRange& rows() const { return rows_; }
  const BlockedRange& cols() const { return cols_; }

 private:
  BlockedRange rows_;
  BlockedRange cols_;
};

namespace internal {

// A type-erased invoker, so that the loop machinery (and OpenMP) lives in one
// translation unit.
template <typename Range>
class InvokerCopy {
 public:
  virtual ~InvokerCopy() = default;
  virtual std::unique_ptr<InvokerCopy> Clone() const = 0;
  virtual void Run(const Range& range) const = 0;
};

// Refers to the caller's invoker; clones own a copy of it.
template <typename Range, typename Invoker>
class InvokerRef : public InvokerCopy<Range> {
 public:
  explicit InvokerRef(const Invoker& invoker) : invoker_(invoker) {}
  std::unique_ptr<InvokerCopy<Range>> Clone() const override;
  void Run(const Range& range) const override { invoker_(range); }

 private:
  const Invoker& invoker_;
};

template <typename Range, typename Invoker>
class InvokerOwned : public InvokerCopy<Range> {
 public:
  explicit InvokerOwned(const Invoker& invoker) : invoker_(invoker) {}
  std::unique_ptr<InvokerCopy<Range>> Clone() const override {
    return std::make_unique<InvokerOwned>(invoker_);
  }
  void Run(const Range& range) const override { invoker_(range); }

 private:
  Invoker invoker_;
};

template <typename Range, typename Invoker>
std::unique_ptr<InvokerCopy<Range>> InvokerRef<Range, Invoker>::Clone() const {
  return std::make_unique<InvokerOwned<Range, Invoker>>(invoker_);
}

void ParallelForImpl(size_t start, size_t end, size_t grain,
                     const InvokerCopy<BlockedRange>& invoker);
void ParallelFor2DImpl(size_t row_begin, size_t row_end, size_t col_begin,
                       size_t col_end, const InvokerCopy<BlockedRange2D>& invoker);

}  // namespace internal

// Processes [start, end); start <= end, grain >= 1, indices below 2^31.
template <typename Invoker>
void ParallelFor(size_t start, size_t end, size_t grain, const Invoker& invoker) {
  internal::ParallelForImpl(
      start, end, grain, internal::InvokerRef<BlockedRange, Invoker>(invoker));
}

// Processes [row_begin, row_end) x [col_begin, col_end); every call covers
// the whole column range. grain is unused: rows go one per task.
template <typename Invoker>
void ParallelFor2D(size_t row_begin, size_t row_end, size_t col_begin,
                   size_t col_end, size_t grain, const Invoker& invoker) {
  internal::ParallelFor2DImpl(
      row_begin, row_end, col_begin, col_end,
      internal::InvokerRef<BlockedRange2D, Invoker>(invoker));
}

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_PARALLEL_INVOKER_H_
