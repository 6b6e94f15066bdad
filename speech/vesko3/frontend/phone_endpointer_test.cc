// The phone recognizer's verbose lines of the endpointer state machine.
#include <deque>
#include <string>
#include <vector>

#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/frontend/endpointer.h"

namespace vesko {
namespace {

// The captured lines of a run of the default machine over `raw`, then
// Finish; `decisions` gets what it decided.
std::vector<std::string> Lines(const std::vector<bool>& raw,
                               std::deque<bool>* decisions) {
  Endpointer ep;
  EXPECT_TRUE(ep.Init(false, 0.01f, 0.15f, 0.15f, 0.4f, 0.09f, 0.075f, 0.1f,
                      0.12f, 0.2f).ok());
  ep.Reset();
  speech::TestLogCapture capture;
  for (bool is_speech : raw) ep.ProcessFrame(is_speech, decisions);
  ep.Finish(decisions);
  std::vector<std::string> lines;
  for (const auto& entry : capture.entries()) {
    std::string text = entry.text;
    // "...endpointer:NN text\n": the text alone.
    const size_t file = text.find("endpointer:");
    if (file == std::string::npos) continue;
    const size_t space = text.find(' ', file);
    if (space == std::string::npos) continue;
    text = text.substr(space + 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

TEST(PhoneEndpointerTest, VerboseLinesAtLevelThree) {
  struct Case {
    std::vector<bool> raw;
    std::vector<std::string> lines;
  } cases[] = {
      // Silence: decisions come only from Finish.
      {{false, false},
       {"Input decision 0 = 0", "Input decision 1 = 0", "Output Frame = 0",
        "Output Frame = 0"}},
      // Speech from frame 0: an onset at frame 10 is confirmed at frame 11,
      // which declares frames 0 to 11 speech at once.
      {std::vector<bool>(12, true), {}},
  };
  for (int i = 0; i < 12; ++i) {
    cases[1].lines.push_back("Input decision " + std::to_string(i) + " = 1");
  }
  cases[1].lines.insert(cases[1].lines.end(), 12, "Output Frame = 1");

  const int previous = SetModuleVerboseLevel("endpointer", 3);
  for (const Case& c : cases) {
    std::deque<bool> decisions;
    EXPECT_EQ(Lines(c.raw, &decisions), c.lines);
    EXPECT_EQ(decisions.size(), c.raw.size());
  }
  // Level 2 shows nothing; the decisions are the same.
  SetModuleVerboseLevel("endpointer", 2);
  for (const Case& c : cases) {
    std::deque<bool> decisions;
    EXPECT_TRUE(Lines(c.raw, &decisions).empty());
    EXPECT_EQ(decisions, std::deque<bool>(c.raw.begin(), c.raw.end()));
  }
  SetModuleVerboseLevel("endpointer", previous);
}

}  // namespace
}  // namespace vesko
