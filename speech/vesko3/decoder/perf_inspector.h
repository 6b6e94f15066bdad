// vesko::PerfInspector: a search inspector that sums the active arcs and
// states of every frame, optionally reports one line per frame to the
// session's debugger, and logs the sums (vesko.PerfInspectorDecodeStats) to
// the session log when the search ends.
//
// The per-frame line is
//   "decoder: garbage_collect:1 frame_active_arcs:300 total_active_arcs:4000
//    frame_active_states:120 min_cost:12.5 beam:14 frame:7 usec:<elapsed>"
// (one line, single spaces); floats are written in their shortest form that
// reads back as the same float, and usec is the time since the frame began.
// The sums are never reset, so every end of search reports the totals since
// construction.
#ifndef SPEECH_VESKO3_DECODER_PERF_INSPECTOR_H_
#define SPEECH_VESKO3_DECODER_PERF_INSPECTOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/decoder2/inspector.h"

namespace vesko {

class Debugger;
class Logger;

class PerfInspector : public speech_decoder::Inspector {
 public:
  // Either may be null: no log record, or no per-frame lines.
  PerfInspector(std::shared_ptr<Logger> logger,
                std::shared_ptr<Debugger> debugger);

  void StartFrame(int32_t frame, int64_t frame_time) override;
  // The inspector needs only the frame summaries.
  bool WantsSearchSpace() override { return false; }
  void OnFrameSummary(const speech_decoder::FrameSummary& summary) override;
  void Finalize() override;

  int64_t total_active_arcs() const { return total_active_arcs_; }
  int64_t total_active_states() const { return total_active_states_; }

  // The line for one frame's summary, elapsed_usec after its start.
  static std::string FrameLine(const speech_decoder::FrameSummary& summary,
                               int32_t frame, int64_t elapsed_usec);

 private:
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Debugger> debugger_;
  int32_t frame_ = 0;
  int64_t frame_start_ = 0;  // minus the cycle-clock reading at frame start
  int64_t total_active_arcs_ = 0;
  int64_t total_active_states_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_PERF_INSPECTOR_H_
