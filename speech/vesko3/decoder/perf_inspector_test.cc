/*
 * Drives the inspector as a search would, with StartFrame, OnFrameSummary and then Finalize, and
 * checks the frame line, the float format and the logged totals. A recording debugger collects the
 * reported lines, while LoggedStats reads the statistics back from a real Logger. The float cases
 * call the static FrameLine directly with a fixed elapsed time, so they can compare whole lines.
 */
#include "speech/vesko3/decoder/perf_inspector.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/decoder/perf_inspector.pb.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/tracer/debugger_tracer_stream_builder.h"

namespace vesko {
namespace {

using ::testing::MatchesRegex;
using speech_decoder::FrameSummary;

class RecordingDebugger : public Debugger {
 public:
  void Report(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

FrameSummary Summary(float min_cost, int arcs, int total_arcs, int states,
                     bool gc, float beam) {
  FrameSummary s;
  s.best_cost = min_cost;
  s.active_arcs = arcs;
  s.total_active_arcs = total_arcs;
  s.active_states = states;
  s.garbage_collected = gc;
  s.threshold = beam;
  return s;
}

// The decode statistics in the log, in order.
std::vector<std::pair<int64_t, int64_t>> LoggedStats(const Logger& logger) {
  std::vector<std::pair<int64_t, int64_t>> stats;
  for (const Loggable& item : logger.Snapshot()) {
    // Records of other kinds are skipped, so the result has one pair for each Finalize that
    // reached this log.
    if (!item.HasExtension(PerfInspectorDecodeStats::log_id)) continue;
    const auto& s = item.GetExtension(PerfInspectorDecodeStats::log_id);
    // Presence is checked apart from the values, because an unset field could also read as 0.
    EXPECT_TRUE(s.has_total_active_arcs() && s.has_total_active_states());
    stats.emplace_back(s.total_active_arcs(), s.total_active_states());
  }
  return stats;
}

TEST(PerfInspectorTest, FrameLineForFrameSeven) {
  auto debugger = std::make_shared<RecordingDebugger>();
  PerfInspector inspector(nullptr, debugger);
  EXPECT_FALSE(inspector.WantsSearchSpace());
  inspector.StartFrame(7, 70000000);
  inspector.OnFrameSummary(Summary(12.5f, 300, 4000, 120, true, 14.0f));
  ASSERT_EQ(debugger->lines.size(), 1u);
  // The elapsed time differs from run to run, so the pattern accepts any digits there and fixes
  // the rest of the line.
  EXPECT_THAT(debugger->lines[0],
              MatchesRegex("decoder: garbage_collect:1 frame_active_arcs:300 "
                           "total_active_arcs:4000 frame_active_states:120 "
                           "min_cost:12\\.5 beam:14 frame:7 usec:[0-9]+"));
}

TEST(PerfInspectorTest, FloatsAreShortestRoundTrip) {
  const struct {
    float value;
    // The shorter of fixed and scientific notation is expected: 1e-07 takes 5 characters against 9
    // for 0.0000001, while 123456.7 is shorter than 1.234567e+05. Exponents have at least two
    // digits.
    const char* text;
  } cases[] = {{0.1f, "0.1"}, {1e-7f, "1e-07"}, {-3.25f, "-3.25"},
               {123456.7f, "123456.7"}, {0.0f, "0"}};
  for (const auto& c : cases) {
    const std::string line = PerfInspector::FrameLine(
        Summary(c.value, 0, 0, 0, false, c.value), 0, 5);
    EXPECT_EQ(line, std::string("decoder: garbage_collect:0 frame_active_arcs:0 "
                                "total_active_arcs:0 frame_active_states:0 min_cost:") +
                        c.text + " beam:" + c.text + " frame:0 usec:5");
  }
}

TEST(PerfInspectorTest, EndOfSearchLogsTheSumsSinceConstruction) {
  struct Case {
    const char* name;
    bool with_debugger;
    std::vector<std::pair<int, int>> frames;  // active arcs, active states
    std::vector<std::pair<int64_t, int64_t>> logged;  // after two ends
  };
  // Each expected pair appears twice because the test finalizes twice. For "tracing", 300 + 200
  // arcs and 120 + 80 states give {500, 200}; with no frames, a record of zeros is still logged.
  const Case cases[] = {
      {"tracing without frames", true, {}, {{0, 0}, {0, 0}}},
      {"tracing", true, {{300, 120}, {200, 80}}, {{500, 200}, {500, 200}}},
      {"debugging: nothing per frame", false, {{5, 1}, {7, 2}, {9, 3}},
       {{21, 6}, {21, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<Logger>(-1);
    auto debugger = std::make_shared<RecordingDebugger>();
    PerfInspector inspector(logger, c.with_debugger ? debugger : nullptr);
    int frame = 0;
    for (const auto& [arcs, states] : c.frames) {
      inspector.StartFrame(frame++, 0);
      // The 9999 is the summary's own running total. It must not show up in the logged sums, which
      // add active_arcs; a build with SPEECH_PHONE_RECOGNIZER would log it instead.
      inspector.OnFrameSummary(Summary(1, arcs, 9999, states, false, 2));
    }
    inspector.Finalize();
    // A second end reports the same sums: they are never reset.
    inspector.Finalize();
    EXPECT_EQ(LoggedStats(*logger), c.logged);
    // The test keeps its own debugger even when the inspector gets null, so it can check that no
    // line arrived.
    EXPECT_EQ(debugger->lines.size(), c.with_debugger ? c.frames.size() : 0u);
  }
}

TEST(PerfInspectorTest, WithoutLoggerNothingIsLogged) {
  PerfInspector inspector(nullptr, nullptr);
  inspector.StartFrame(0, 0);
  // Active and total arcs are both 3 here, so the expected count is the same whether the inspector
  // sums or keeps the newest figure.
  inspector.OnFrameSummary(Summary(1, 3, 3, 2, false, 2));
  inspector.Finalize();
  EXPECT_EQ(inspector.total_active_arcs(), 3);
  EXPECT_EQ(inspector.total_active_states(), 2);
}

}  // namespace
}  // namespace vesko
