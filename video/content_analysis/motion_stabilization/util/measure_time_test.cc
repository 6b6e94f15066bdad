/*
 * Tests scoped timing with a hand-driven clock and a hook that collects the log lines, so that
 * times and text can be compared exactly. The fixture installs both before each test and resets
 * the process-wide switch, filter, clock and hook afterwards. Most checks go through a helper that
 * runs one scope under a chosen source path, while the macro is tried at real sites in this file.
 */
#include "video/content_analysis/motion_stabilization/util/measure_time.h"

#include <atomic>
#include <string>
#include <vector>

#include "camtrack/base/logging.h"
#include "gtest/gtest.h"

namespace video {
namespace stabilization {
namespace {

// In nanoseconds; it moves only when a test adds to it.
std::atomic<int64_t> fake_now{0};
int64_t FakeClock() { return fake_now.load(); }

constexpr char kAnalysis[] = "video/content_analysis/motion_stabilization/motion_analysis.cc";
constexpr char kFlow[] =
    "video/content_analysis/motion_stabilization/region_flow_computation.cc";

class MeasureTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook captures this fixture, so TearDown must remove it before the fixture is destroyed.
    camtrack::SetLogCaptureHook([this](int severity, const char* base, int line,
                                       const std::string& text) {
      if (severity == camtrack::INFO) lines_.push_back(std::string(base) + ":" +
                                                       std::to_string(line) + " " + text);
    });
    SetMeasureTimeClockForTesting(&FakeClock);
  }
  void TearDown() override {
    camtrack::SetLogCaptureHook(nullptr);
    SetMeasureTimeEnabled(false);
    SetMeasureTimeFilter("");
    SetMeasureTimeClockForTesting(nullptr);
  }

  // Runs one scope of a site in `file` that takes `millis`; returns whether
  // the site's accumulator was asked for.
  bool TimeScope(const char* file, MeasureTime::Accumulator* site, int millis) {
    bool asked = false;
    {
      // The inner block ends the scope before the helper returns, so its log line is already in
      // lines_ when the caller looks.
      MeasureTimeScope scope(file, 12, [&] {
        asked = true;
        return site;
      });
      scope.stream() << "Step";
      // Advanced while the scope is open, so exactly this much is measured. The 64-bit factor
      // keeps the product from overflowing an int.
      fake_now += int64_t{millis} * 1000000;
    }
    return asked;
  }

  std::vector<std::string> lines_;
};

TEST_F(MeasureTimeTest, SwitchedOffCreatesNothing) {
  MeasureTime::Accumulator site;
  EXPECT_FALSE(TimeScope(kAnalysis, &site, 5));
  int runs = 0;
  {
    // The macro expands to a declaration and a stream statement, so it needs a braced block and
    // cannot be the lone body of an if.
    MEASURE_TIME << "GetResults";
    ++runs;
  }
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(MeasureTimeTest, FilterPiecesSelectSourceFiles) {
  SetMeasureTimeEnabled(true);
  SetMeasureTimeFilter("motion_saliency,motion_analysis");
  MeasureTime::Accumulator analysis, flow;
  EXPECT_TRUE(TimeScope(kAnalysis, &analysis, 1));
  // The region-flow path contains neither piece, so the accumulator is not even requested.
  EXPECT_FALSE(TimeScope(kFlow, &flow, 1));
  EXPECT_EQ(lines_.size(), 1u);
  // A leading comma makes an empty first piece, which matches every path.
  SetMeasureTimeFilter(",motion_saliency");
  EXPECT_TRUE(TimeScope(kFlow, &flow, 1));
  SetMeasureTimeFilter("");
  EXPECT_TRUE(TimeScope(kFlow, &flow, 1));
}

TEST_F(MeasureTimeTest, SecondScopeLogsCurrentAverageAndCount) {
  SetMeasureTimeEnabled(true);
  MeasureTime::Accumulator site;
  TimeScope(kAnalysis, &site, 4);
  TimeScope(kAnalysis, &site, 2);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "motion_analysis:12 Step TIMES: [Curr: 4 ms, Avg: 4 ms, 1 calls]");
  // The average covers both calls at this site: (4 + 2) / 2 = 3 ms.
  EXPECT_EQ(lines_[1], "motion_analysis:12 Step TIMES: [Curr: 2 ms, Avg: 3 ms, 2 calls]");

  // The macro times its own site in this file (whose totals last for the
  // process, so a repeated run counts on).
  {
    MEASURE_TIME << "Macro " << 1;
    fake_now += 1000000;
  }
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2].substr(0, lines_[2].find(':')), "measure_time_test");
  // Stops short of the call count, which grows when the test is repeated in one process; the
  // average stays 1 ms because each run adds 1 ms.
  EXPECT_NE(lines_[2].find(" Macro 1 TIMES: [Curr: 1 ms, Avg: 1 ms, "),
            std::string::npos);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
