/*
 * Checks StabilityBinner by feeding it short sequences of partials and comparing the returned
 * change flag and the vectors it rewrites. Because a binner remembers the previous partial, the
 * Update calls in a test depend on their order, and an expected value often follows from the call
 * before it. Tests that need a clean history build a new binner or call Clear.
 */
#include "speech/decoder/stabilizer/stability_binner.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace speech {
namespace {

using Parts = std::vector<std::string>;
using Stabilities = std::vector<double>;

TEST(StabilityBinnerTest, BinsAndBin) {
  StabilityBinner binner;
  // The default bins have no 0.0 in front because SetBins has not run; Bin still returns 0.0 below
  // the lowest one.
  EXPECT_EQ(binner.bins(), (Stabilities{0.01, 0.9}));
  EXPECT_EQ(binner.Bin(0.005), 0.0);
  binner.SetBins({0.9, 0.01});
  EXPECT_EQ(binner.bins(), (Stabilities{0, 0.01, 0.9}));
  struct Case {
    double stability;
    double bin;
  };
  // A stability equal to a bin belongs to that bin (0.01 gives 0.01), and a negative one still
  // gives 0.
  for (const Case& c : std::vector<Case>{
           {0.005, 0}, {0.01, 0.01}, {0.5, 0.01}, {0.95, 0.9}, {-1, 0}}) {
    EXPECT_EQ(binner.Bin(c.stability), c.bin) << c.stability;
  }
  binner.SetBins({0.5, 0.5});
  EXPECT_EQ(binner.bins(), (Stabilities{0, 0.5, 0.5}));
}

TEST(StabilityBinnerTest, WorkedExample) {
  struct Step {
    Parts parts;
    Stabilities stabilities;
    bool changed;
    Parts out_parts;  // without in_place
    Stabilities out_stabilities;
    Parts binned_parts;  // with in_place
    Stabilities binned_stabilities;
  };
  // The third partial lowers the first three inputs to 0.5, but their texts are unchanged: "the"
  // and " cat" keep 0.95, while " sat" rises from 0.3 to 0.5. The bin values stay {0.9, 0.01}, so
  // only the longer text " sat down" makes it a change.
  const std::vector<Step> steps = {
      {{"the", " cat", " sat"}, {0.95, 0.97, 0.3}, true, {"the", " cat", " sat"},
       {0.95, 0.95, 0.3}, {"the cat", " sat"}, {0.9, 0.01}},
      {{"the", " cat", " sat"}, {0.95, 0.97, 0.3}, false, {"the", " cat", " sat"},
       {0.95, 0.95, 0.3}, {"the cat", " sat"}, {0.9, 0.01}},
      {{"the", " cat", " sat", " down"}, {0.5, 0.5, 0.5, 0.2}, true,
       {"the", " cat", " sat", " down"}, {0.95, 0.95, 0.5, 0.2}, {"the cat", " sat down"},
       {0.9, 0.01}},
  };
  // The change flag compares binned results, so both modes must report the same flags for the same
  // steps.
  for (bool in_place : {false, true}) {
    StabilityBinner binner;
    binner.SetBins({0.9, 0.01});
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      // Update overwrites its arguments, so each pass works on copies and the steps stay intact
      // for the second mode.
      Parts parts = step.parts;
      Stabilities stabilities = step.stabilities;
      EXPECT_EQ(binner.Update(&parts, &stabilities, in_place), step.changed)
          << "step " << i << " in_place " << in_place;
      EXPECT_EQ(parts, in_place ? step.binned_parts : step.out_parts) << i;
      EXPECT_EQ(stabilities, in_place ? step.binned_stabilities : step.out_stabilities) << i;
    }
  }
}

TEST(StabilityBinnerTest, PartialsWithoutParts) {
  StabilityBinner binner;
  Parts parts;
  Stabilities stabilities;
  EXPECT_FALSE(binner.Update(&parts, &stabilities, true));
  parts = {"the"};
  stabilities = {0.95};
  EXPECT_TRUE(binner.Update(&parts, &stabilities, true));
  parts.clear();
  stabilities.clear();
  // Going from one part to none is a change; a second empty partial is not.
  EXPECT_TRUE(binner.Update(&parts, &stabilities, true));
  EXPECT_FALSE(binner.Update(&parts, &stabilities, true));
  EXPECT_TRUE(parts.empty());
  EXPECT_TRUE(stabilities.empty());
}

TEST(StabilityBinnerTest, ToleranceOfTheChangeReport) {
  // The same text moves from bin 0 to bin b; bins of 0.001 and less count as
  // unchanged.
  for (const auto& [bin, changed] : std::vector<std::pair<double, bool>>{{0.001, false},
                                                                          {0.0011, true}}) {
    StabilityBinner binner;
    binner.SetBins({bin});
    Parts parts = {"a"};
    // 0.0005 lies below either bin, so the first partial lands in bin 0 and the second moves up by
    // exactly the bin's value.
    Stabilities stabilities = {0.0005};
    EXPECT_TRUE(binner.Update(&parts, &stabilities, true));
    EXPECT_EQ(stabilities, Stabilities{0});
    parts = {"a"};
    stabilities = {bin};
    EXPECT_EQ(binner.Update(&parts, &stabilities, true), changed) << bin;
    EXPECT_EQ(stabilities, Stabilities{bin});
  }
}

TEST(StabilityBinnerTest, EmptyTextsInGroups) {
  StabilityBinner binner;
  binner.SetBins({0.9, 0.01});
  // An empty part joins its group without effect; a group of only empty
  // texts is dropped with its bin value.
  Parts parts = {"the", "", " sat", "", " on"};
  Stabilities stabilities = {0.95, 0.5, 0.3, 0.005, 0.001};
  EXPECT_TRUE(binner.Update(&parts, &stabilities, true));
  EXPECT_EQ(parts, (Parts{"the", " sat", " on"}));
  EXPECT_EQ(stabilities, (Stabilities{0.9, 0.01, 0}));

  parts = {"the", "", " sat"};
  stabilities = {0.95, 0.5, 0.005};
  // Without Clear all three texts would count as unchanged, " sat" would keep its earlier 0.3 and
  // land in bin 0.01, and the middle group would no longer consist of an empty text alone.
  binner.Clear();
  EXPECT_TRUE(binner.Update(&parts, &stabilities, true));
  EXPECT_EQ(parts, (Parts{"the", " sat"}));
  EXPECT_EQ(stabilities, (Stabilities{0.9, 0}));

  parts = {"", ""};
  stabilities = {0.5, 0.5};
  EXPECT_TRUE(binner.Update(&parts, &stabilities, true));
  EXPECT_TRUE(parts.empty());
  EXPECT_TRUE(stabilities.empty());
}

TEST(StabilityBinnerTest, ClearForgetsTheHistoryAndKeepsTheBins) {
  StabilityBinner binner;
  binner.SetBins({0.5});
  Parts parts = {"a", " b"};
  Stabilities stabilities = {0.9, 0.8};
  EXPECT_TRUE(binner.Update(&parts, &stabilities, false));
  binner.Clear();
  EXPECT_EQ(binner.bins(), (Stabilities{0, 0.5}));
  // The texts are still {"a", " b"}, since in_place was false. With the history kept, 0.9 and 0.8
  // would be carried over and no change reported.
  stabilities = {0.4, 0.3};
  // No carry-over from before Clear, and a change against the empty history.
  EXPECT_TRUE(binner.Update(&parts, &stabilities, false));
  EXPECT_EQ(stabilities, (Stabilities{0.4, 0.3}));
}

TEST(StabilityBinnerDeathTest, LengthsMustAgree) {
  StabilityBinner binner;
  Parts parts = {"a"};
  Stabilities stabilities = {0.5, 0.4};
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(binner.Update(&parts, &stabilities, false), "parts.size\\(\\) == stabilities");
}

}  // namespace
}  // namespace speech
