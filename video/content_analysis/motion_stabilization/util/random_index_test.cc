/*
 * Checks the index draw against fixed sequences that follow from the seed, against its range at
 * bounds of different bit widths, and against bounds that must end the process.
 */
#include "video/content_analysis/motion_stabilization/util/random_index.h"

#include <vector>

#include "gtest/gtest.h"

namespace video {
namespace stabilization {
namespace {

std::vector<int> Draws(RandomIndexDraw* draw, int n, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(draw->Draw(n));
  return out;
}

TEST(RandomIndexDrawTest, WorkedSequences) {
  RandomIndexDraw draw;
  // The first generator output less one is 538298482: its low 4 bits give the 2 here, its low 10
  // bits the 114 for n = 1000 below.
  EXPECT_EQ(Draws(&draw, 10, 6), (std::vector<int>{2, 2, 9, 4, 4, 1}));
  draw.Reseed();
  EXPECT_EQ(Draws(&draw, 1000, 4), (std::vector<int>{114, 895, 683, 428}));
  // n = 1 draws 0 without advancing the generator.
  draw.Reseed();
  EXPECT_EQ(Draws(&draw, 1, 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(Draws(&draw, 10, 2), (std::vector<int>{2, 2}));
}

TEST(RandomIndexDrawTest, PowersOfTwoAndLargeBoundsStayInRange) {
  // 16 uses every 4-bit value, while 17 needs 5 bits, so candidates 17 to 31 are redrawn.
  for (int n : {2, 16, 17, 1 << 20, (1 << 30) - 1, 1 << 30}) {
    RandomIndexDraw draw;
    for (int i = 0; i < 200; ++i) {
      const int k = draw.Draw(n);
      ASSERT_GE(k, 0);
      ASSERT_LT(k, n);
    }
  }
}

TEST(RandomIndexDrawDeathTest, BoundsOutsideOneOutputAreFatal) {
  RandomIndexDraw draw;
  EXPECT_DEATH(draw.Draw(0), "Check failed: n >= 1 && n <= \\(1 << 30\\) n=0");
  EXPECT_DEATH(draw.Draw((1 << 30) + 1), "n=1073741825");
}

}  // namespace
}  // namespace stabilization
}  // namespace video
