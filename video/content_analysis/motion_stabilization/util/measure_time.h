// Scoped timing of expensive steps, inert unless switched on:
//
//   MEASURE_TIME << "GetResults";
//
// times the rest of the enclosing scope. With the switch off (the default,
// and nothing in the library turns it on) a site costs one test of the
// switch and creates nothing. When on, and when the filter is empty or one
// of its comma-separated pieces is a substring of the site's source path, the
// scope's time is added to the site's accumulator and an informational line
// "<label> TIMES: [Curr: <ms> ms, Avg: <ms> ms, <n> calls]" is logged.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_MEASURE_TIME_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_MEASURE_TIME_H_

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "camtrack/base/mutex.h"

namespace video {
namespace stabilization {

// The timing switch and filter (process-wide; off and empty by default).
void SetMeasureTimeEnabled(bool enabled);
void SetMeasureTimeFilter(const std::string& filter);
// Test support: the clock in nanoseconds; nullptr restores the real one.
void SetMeasureTimeClockForTesting(int64_t (*clock)());

class MeasureTime {
 public:
  // The totals of one timing site, shared by the threads that run it.
  struct Accumulator {
    camtrack::Mutex mu;
    double total_seconds ABSL_GUARDED_BY(mu) = 0;
    int32_t count ABSL_GUARDED_BY(mu) = 0;
  };

  MeasureTime(const char* file, int line, bool active, Accumulator* accumulator);
  ~MeasureTime();
  MeasureTime(const MeasureTime&) = delete;
  MeasureTime& operator=(const MeasureTime&) = delete;

  std::ostream& stream() { return label_; }

  // Whether a site of this source path is timed now.
  static bool IsActive(const char* file);

 private:
  std::string file_;
  int line_;
  bool active_;
  std::ostringstream label_;
  double start_seconds_;
  Accumulator* accumulator_;
};

// One site's scope: builds a MeasureTime, and the site's accumulator on its
// first active use, only when the site is active.
class MeasureTimeScope {
 public:
  template <typename GetAccumulator>
  MeasureTimeScope(const char* file, int line, GetAccumulator get_accumulator) {
    if (MeasureTime::IsActive(file)) timer_.emplace(file, line, true, get_accumulator());
  }
  std::ostream& stream();

 private:
  std::optional<MeasureTime> timer_;
};

}  // namespace stabilization
}  // namespace video

#define MEASURE_TIME_CONCAT_(a, b) a##b
#define MEASURE_TIME_VAR_(line) MEASURE_TIME_CONCAT_(measure_time_scope_, line)
#define MEASURE_TIME                                                      \
  ::video::stabilization::MeasureTimeScope MEASURE_TIME_VAR_(__LINE__)(   \
      __FILE__, __LINE__, [] {                                            \
        static ::video::stabilization::MeasureTime::Accumulator site;     \
        return &site;                                                     \
      });                                                                 \
  MEASURE_TIME_VAR_(__LINE__).stream()

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_MEASURE_TIME_H_
