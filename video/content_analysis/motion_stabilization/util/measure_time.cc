// The timing switch, filter and scope.
#include "video/content_analysis/motion_stabilization/util/measure_time.h"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <vector>

#include "camtrack/base/logging.h"
#include "camtrack/base/sysinfo.h"

namespace video {
namespace stabilization {
namespace {

std::atomic<bool> measure_time_enabled{false};
std::atomic<int64_t (*)()> measure_time_clock{nullptr};

struct Filter {
  camtrack::Mutex mu;
  std::vector<std::string> pieces ABSL_GUARDED_BY(mu);
};

// Created on first use and deliberately not destroyed, so a scope that ends during process exit
// can still take the lock.
Filter& TimingFilter() {
  static Filter* const filter = new Filter;
  return *filter;
}

double NowSeconds() {
  // Loaded once, so the pointer tested is the one called even if another thread swaps the clock.
  int64_t (*clock)() = measure_time_clock.load();
  const int64_t nanos = clock != nullptr ? clock() : camtrack::CurrentTimeNanos();
  return nanos / 1e9;
}

}  // namespace

void SetMeasureTimeEnabled(bool enabled) { measure_time_enabled.store(enabled); }

void SetMeasureTimeFilter(const std::string& filter) {
  // Every piece counts, an empty one (which matches every path) included.
  std::vector<std::string> pieces;
  if (!filter.empty()) {
    size_t begin = 0;
    for (;;) {
      const size_t comma = filter.find(',', begin);
      // Without a further comma, comma is npos and the length is huge; substr cuts it at the end
      // of the string. "a,b" gives "a" and "b".
      pieces.push_back(filter.substr(begin, comma - begin));
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
  }
  Filter& f = TimingFilter();
  camtrack::MutexLock lock(&f.mu);
  f.pieces = std::move(pieces);
}

void SetMeasureTimeClockForTesting(int64_t (*clock)()) {
  measure_time_clock.store(clock);
}

bool MeasureTime::IsActive(const char* file) {
  // Tested before the lock is touched, so a switched-off site costs one atomic load.
  if (!measure_time_enabled.load(std::memory_order_relaxed)) return false;
  Filter& f = TimingFilter();
  camtrack::MutexLock lock(&f.mu);
  // No pieces means no filter, unlike a single empty piece, though both match every path.
  if (f.pieces.empty()) return true;
  const std::string path(file);
  return std::any_of(f.pieces.begin(), f.pieces.end(), [&path](const std::string& piece) {
    return path.find(piece) != std::string::npos;
  });
}

std::ostream& MeasureTimeScope::stream() {
  if (timer_.has_value()) return timer_->stream();
  // An inactive scope's label goes nowhere; each thread has its own sink.
  thread_local std::ostream sink(nullptr);
  return sink;
}

MeasureTime::MeasureTime(const char* file, int line, bool active,
                         Accumulator* accumulator)
    : file_(file), line_(line), active_(active), accumulator_(accumulator) {
  if (active_) CHECK(accumulator_);
  // Read last, so the constructor's own set-up is not counted.
  start_seconds_ = NowSeconds();
}

MeasureTime::~MeasureTime() {
  if (!active_) return;
  // Taken before the lock, so waiting for other threads at the same site does not add to the time.
  const double elapsed = NowSeconds() - start_seconds_;
  double total;
  int32_t count;
  {
    camtrack::MutexLock lock(&accumulator_->mu);
    // Count and total are copied out under one lock so the logged average fits its call number,
    // and the logging itself runs unlocked. Scopes of 4 and 2 ms give 6 / 2 = 3 ms.
    count = ++accumulator_->count;
    total = accumulator_->total_seconds += elapsed;
  }
  camtrack::LogMessage(file_.c_str(), line_, camtrack::INFO).stream()
      << label_.str() << " TIMES: [Curr: " << elapsed * 1000 << " ms, "
      << "Avg: " << total * 1000 / std::max(count, 1) << " ms, " << count
      << " calls]";
}

}  // namespace stabilization
}  // namespace video
