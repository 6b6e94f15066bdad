/*
 * Table tests for the two validators. Each row feeds a sequence through the check and names the
 * exact error message expected, or an empty string when the whole sequence should pass.
 */
#include "speech/vesko3/confidence/result_checks.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vesko {
namespace {

// A nullopt leaves the field unset, which differs from setting it to 0 and is what the
// missing-time rows rely on.
RecognitionResult Result(std::optional<int64_t> start,
                         std::optional<int64_t> end) {
  RecognitionResult r;
  if (start) r.set_start_time_usec(*start);
  if (end) r.set_end_time_usec(*end);
  return r;
}

TEST(ValidateResultTimesTest, Table) {
  struct Case {
    const char* name;
    std::vector<RecognitionResult> results;
    std::string error;  // empty: all pass
  };
  // Each failing row breaks one rule. "touching" includes a zero-length result at 100 to show that
  // equal boundaries are allowed, while "overlap" starts one microsecond before the previous end.
  const Case cases[] = {
      {"missing start", {Result(std::nullopt, 5)}, "Result missing start time"},
      {"missing end", {Result(0, std::nullopt)}, "Result missing end time"},
      {"negative", {Result(-1, 5)}, "Result has negative time"},
      {"negative end", {Result(0, -5)}, "Result has negative time"},
      {"reversed", {Result(10, 5)}, "Result end time/start time out of order"},
      {"touching", {Result(0, 100), Result(100, 100), Result(100, 250)}, ""},
      {"overlap", {Result(0, 100), Result(99, 200)}, "Result times overlap"},
      // The first start is never compared with anything.
      {"late first", {Result(500, 600)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultTimes times;
    times.last_end = 1000;  // stale state must not matter for the first
    Res status;
    // Stops at the first failure, so status keeps that error rather than the outcome of a later
    // result.
    for (size_t i = 0; i < c.results.size() && status.ok(); ++i) {
      status = ValidateResultTimes(&times, c.results[i], i == 0);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status;
      // The start must remain that of the first result while last_end moves on: the touching row
      // ends with 0 and 250.
      EXPECT_EQ(times.start, c.results.front().start_time_usec());
      EXPECT_EQ(times.last_end, c.results.back().end_time_usec());
    } else {
      EXPECT_TRUE(status.Is(BAD_RECO_RESULT)) << status;
      EXPECT_EQ(status.Message(), c.error);
    }
  }
}

TEST(ValidateSegmentsTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> frames;
    std::string error;
  };
  // In "negative end" the pair {10, -20} is also reversed; the expected message shows that the
  // sign is checked before the order. The pair {25, 25} covers both a gap between segments and an
  // empty segment.
  const Case cases[] = {
      {"empty", {}, ""},
      {"touching", {{0, 10}, {10, 20}, {25, 25}}, ""},
      {"negative first", {{-1, 10}, {10, 20}}, "start or end of segment < 0"},
      {"negative end", {{0, 10}, {10, -20}}, "start or end of segment < 0"},
      {"a frame early", {{0, 10}, {9, 20}}, "segments are not in sequence."},
      {"reversed", {{0, 10}, {12, 11}}, "segments are not in sequence."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speech::Alignment a;
    for (auto [start, end] : c.frames) {
      speech::Segment s;
      s.start = start;
      s.end = end;
      a.AddSegment(s);
    }
    // The whole alignment goes in at once, since this validator carries no state between calls.
    Res status = ValidateSegments(a);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_TRUE(status.Is(BAD_ALIGNMENTS)) << status;
      EXPECT_EQ(status.Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesko
