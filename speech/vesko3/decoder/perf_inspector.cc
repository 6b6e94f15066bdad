/*
 * Gathers load figures from a search frame by frame and turns them into debugger lines and a final
 * log record. StartFrame keeps the frame number and clock reading that the following
 * OnFrameSummary needs for its line, so the two are called in that order. OnFrameSummary updates
 * the totals and then, given a debugger, reports the line; Finalize writes the totals to the log.
 * Builds with SPEECH_PHONE_RECOGNIZER also log the allocated bytes.
 */
#include "speech/vesko3/decoder/perf_inspector.h"

#include <charconv>
#include <utility>

#ifdef SPEECH_PHONE_RECOGNIZER
#include <malloc.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// __has_feature is used in an inner #if because a preprocessor that lacks it could not parse the
// call. If both checks define the macro, the definitions are identical, which the language allows.
#define SPEECH_ALLOCATOR_IS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SPEECH_ALLOCATOR_IS_ASAN 1
#endif
#ifdef SPEECH_ALLOCATOR_IS_ASAN
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include "absl/strings/str_cat.h"
#include "base/timer.h"
#include "speech/vesko3/decoder/perf_inspector.pb.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/tracer/debugger_tracer_stream_builder.h"

namespace vesko {
namespace {

// The shortest decimal text that reads back as the same float.
std::string ShortestFloat(float value) {
  // The shortest form of a float needs far fewer than 32 characters, so the error code is not
  // read. to_chars writes no terminating zero; result.ptr marks the end of the text.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

#ifdef SPEECH_PHONE_RECOGNIZER
// The allocator's "generic.current_allocated_bytes": the bytes the program
// holds, from whichever allocator is linked; false when it tells none.
bool CurrentAllocatedBytes(int64_t* bytes) {
#ifdef SPEECH_ALLOCATOR_IS_ASAN
  *bytes = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  *bytes = static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
  return *bytes > 0;
}
#endif

}  // namespace

PerfInspector::PerfInspector(std::shared_ptr<Logger> logger,
                             std::shared_ptr<Debugger> debugger)
    : logger_(std::move(logger)), debugger_(std::move(debugger)) {
  base::InitCycleTimerOnce();
}

void PerfInspector::StartFrame(int32_t frame, int64_t /*frame_time*/) {
  frame_ = frame;
  // With the reading negated, the end of the frame only has to add: a start of 1000 and a later
  // reading of 5000 give 4000 cycles.
  frame_start_ = -base::CycleClockNow();
}

void PerfInspector::OnFrameSummary(const speech_decoder::FrameSummary& summary) {
#ifdef SPEECH_PHONE_RECOGNIZER
  // The phone recognizer reports the newest frame's figures, not sums.
  total_active_arcs_ = summary.total_active_arcs;
  total_active_states_ = summary.active_states;
#else
  total_active_arcs_ += summary.active_arcs;
  total_active_states_ += summary.active_states;
#endif
  // The totals are updated before this return, so Finalize has them even without a debugger.
  if (debugger_ == nullptr) return;
  const int64_t elapsed_usec = static_cast<int64_t>(
      static_cast<double>(base::CycleClockNow() + frame_start_) *
      base::CycleTimer().us_per_cycle);
  debugger_->Report(FrameLine(summary, frame_, elapsed_usec));
}

std::string PerfInspector::FrameLine(const speech_decoder::FrameSummary& summary,
                                     int32_t frame, int64_t elapsed_usec) {
  return absl::StrCat("decoder: garbage_collect:", summary.garbage_collected ? 1 : 0,
                      " frame_active_arcs:", summary.active_arcs,
                      " total_active_arcs:", summary.total_active_arcs,
                      " frame_active_states:", summary.active_states,
                      " min_cost:", ShortestFloat(summary.best_cost),
                      " beam:", ShortestFloat(summary.threshold), " frame:", frame,
                      " usec:", elapsed_usec);
}

void PerfInspector::Finalize() {
  PerfInspectorDecodeStats stats;
  stats.set_total_active_arcs(total_active_arcs_);
  stats.set_total_active_states(total_active_states_);
#ifdef SPEECH_PHONE_RECOGNIZER
  int64_t allocated = 0;
  if (CurrentAllocatedBytes(&allocated)) stats.set_current_allocated_bytes(allocated);
#endif
  if (logger_ != nullptr) logger_->Add(stats, "");
}

}  // namespace vesko
