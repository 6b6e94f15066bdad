/*
 * Feeds DataHistoryCdf short sequences whose sorted samples, quantiles and limits can be worked
 * out by hand. Small histories make the sample overflow after a few frames, which brings out the
 * thinning and the switch to adding only some frames.
 */
#include "speech/vesko3/frontend/data_history_cdf.h"

#include <cmath>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DataHistoryCdfTest, ThinningAndSubSampling) {
  DataHistoryCdf cdf;
  // A history of 5 gives max_count 5 / 2 * 2 - 1 = 3, so the fourth frame triggers the first
  // thinning, which keeps 3 / 2 = 1 value.
  ASSERT_TRUE(cdf.Init(2, 5, 3));
  EXPECT_EQ(cdf.max_count(), 3);
  // The second dimension runs downwards, so sorting shows.
  struct Step {
    float x;
    bool added;
    std::vector<float> first;  // dimension 0 afterwards
  };
  const Step steps[] = {
      {5, true, {5}},
      {7, true, {5, 7}},
      {6, true, {5, 6, 7}},
      // Thinned to the middle value; frame_counter 3 is a multiple of 3.
      {1, true, {1, 6}},
      {2, false, {1, 6}},
      {3, false, {1, 6}},
      {9, true, {1, 6, 9}},
      // Thinned to 6 (counter 7 is no multiple of 3: not added).
      {0, false, {6}},
      {4, false, {6}},
      {8, true, {6, 8}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(cdf.AddFrame({step.x, -step.x}), step.added) << step.x;
    EXPECT_EQ(cdf.sorted(0), step.first) << step.x;
    EXPECT_EQ(cdf.sorted(1).size(), step.first.size());
  }
  EXPECT_TRUE(cdf.decimated());
  EXPECT_THAT(cdf.sorted(1), ElementsAre(-8, -6));

  // Reset empties the sample; the sub-sampling stays (counter 0 adds).
  cdf.Reset();
  EXPECT_THAT(cdf.sorted(0), IsEmpty());
  EXPECT_TRUE(cdf.AddFrame({1, 1}));
  // Counter 1 is no multiple of 3; had Reset ended the sub-sampling, this frame would have been
  // added.
  EXPECT_FALSE(cdf.AddFrame({1, 1}));
}

TEST(DataHistoryCdfTest, Quantiles) {
  DataHistoryCdf cdf;
  ASSERT_TRUE(cdf.Init(1, 10, 1));
  EXPECT_EQ(cdf.GetQuantile(0, 0.5f), 0.0f);
  cdf.AddFrame({2});
  EXPECT_EQ(cdf.GetQuantile(0, 0.1f), 2.0f);
  cdf.AddFrame({3});
  cdf.AddFrame({1});
  // With 3 values the step is 1 / (3 + 1) = 0.25. For p = 0.375 the position is (0.375 - 0.25) /
  // 0.25 = 0.5, halfway from 1 to 2. Beyond the ends the nearest gap is extended: p = 0 gives 1 -
  // (2 - 1) = 0 and p = 1 gives 3 + (3 - 2) = 4.
  const struct {
    float p, q;
  } cases[] = {{0.25f, 1}, {0.5f, 2}, {0.75f, 3}, {0, 0}, {1, 4},
               {0.375f, 1.5f}, {0.625f, 2.5f}, {0.125f, 0.5f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(cdf.GetQuantile(0, c.p), c.q) << c.p;
}

TEST(DataHistoryCdfTest, EqualValuesGoAfterExistingOnes) {
  // Told apart by their sign bit: -0.0 == 0.0.
  DataHistoryCdf cdf;
  ASSERT_TRUE(cdf.Init(1, 10, 1));
  cdf.AddFrame({0.0f});
  cdf.AddFrame({-1.0f});
  cdf.AddFrame({-0.0f});
  ASSERT_EQ(cdf.sorted(0).size(), 3u);
  EXPECT_FALSE(std::signbit(cdf.sorted(0)[1]));
  EXPECT_TRUE(std::signbit(cdf.sorted(0)[2]));
}

TEST(DataHistoryCdfTest, InitLimits) {
  DataHistoryCdf cdf;
  {
    speech::TestLogCapture log;
    EXPECT_FALSE(cdf.Init(1, 2, 1));
    EXPECT_FALSE(cdf.Init(1, 3, 0));
    EXPECT_FALSE(cdf.Init(0, 3, 1));
    ASSERT_EQ(log.entries().size(), 3u);
    for (const auto& entry : log.entries()) {
      EXPECT_THAT(entry.text, ::testing::HasSubstr("DataHistoryCdf: Invalid init params."));
    }
  }
  {
    speech::TestLogCapture log;
    EXPECT_FALSE(cdf.Init(1, DataHistoryCdf::kMaxHistorySize + 1, 1));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("above the limit"));
  }
  // A refused Init returns before it sets any state.
  EXPECT_FALSE(cdf.initialized());
  ASSERT_TRUE(cdf.Init(1, 3, 1));
  // max_count is odd for even and odd histories alike, so thinning to every second value drops
  // both extremes evenly: 100 and 101 both give 99, which thins to 49.
  EXPECT_EQ(cdf.max_count(), 1);
  ASSERT_TRUE(cdf.Init(1, 100, 1));
  EXPECT_EQ(cdf.max_count(), 99);
  ASSERT_TRUE(cdf.Init(1, 101, 1));
  EXPECT_EQ(cdf.max_count(), 99);
}

}  // namespace
}  // namespace vesko
