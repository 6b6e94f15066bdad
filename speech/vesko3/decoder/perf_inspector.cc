#include "speech/vesko3/decoder/perf_inspector.h"

#include <charconv>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/timer.h"
#include "speech/vesko3/decoder/perf_inspector.pb.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/tracer/debugger_tracer_stream_builder.h"

namespace vesko {
namespace {

// The shortest decimal text that reads back as the same float.
std::string ShortestFloat(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

}  // namespace

PerfInspector::PerfInspector(std::shared_ptr<Logger> logger,
                             std::shared_ptr<Debugger> debugger)
    : logger_(std::move(logger)), debugger_(std::move(debugger)) {
  base::InitCycleTimerOnce();
}

void PerfInspector::StartFrame(int32_t frame, int64_t /*frame_time*/) {
  frame_ = frame;
  frame_start_ = -base::CycleClockNow();
}

void PerfInspector::OnFrameSummary(const speech_decoder::FrameSummary& summary) {
  total_active_arcs_ += summary.active_arcs;
  total_active_states_ += summary.active_states;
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
  if (logger_ != nullptr) logger_->Add(stats, "");
}

}  // namespace vesko
