/*
 * Checks the median frame difference on tiny images whose result can be worked out by hand, and
 * that mismatched images end the process with the expected message.
 */
#include "video/content_analysis/motion_stabilization/util/image_util.h"

#include <cstdint>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"

namespace video {
namespace stabilization {
namespace {

TEST(MedianFrameDifferenceTest, Examples) {
  cvx::Mat a(4, 5, CV_8UC3);
  a.SetTo(cv::Scalar(1, 2, 3));
  EXPECT_EQ(MedianFrameDifference(a, a), 0);

  // Differences 1, 2, 3 and 10: the upper middle, 3.
  cvx::Mat p = cvx::Mat::Zeros(2, 2, CV_8UC1);
  cvx::Mat q = cvx::Mat::Zeros(2, 2, CV_8UC1);
  q.ptr<uint8_t>(0)[0] = 1;
  q.ptr<uint8_t>(0)[1] = 2;
  // Set in p while the others are set in q, so the signed differences are mixed and the absolute
  // value matters.
  p.ptr<uint8_t>(1)[0] = 3;
  q.ptr<uint8_t>(1)[1] = 10;
  EXPECT_EQ(MedianFrameDifference(p, q), 3);

  // One three-channel pixel: (3 + 0 + 6) / 3.
  cvx::Mat c1(1, 1, CV_8UC3);
  c1.SetTo(cv::Scalar(10, 20, 30));
  cvx::Mat c2(1, 1, CV_8UC3);
  c2.SetTo(cv::Scalar(13, 20, 24));
  EXPECT_FLOAT_EQ(MedianFrameDifference(c1, c2), 3);
}

TEST(MedianFrameDifferenceDeathTest, MismatchesAreFatal) {
  // Both images hold 16 pixels, so comparing pixel totals would miss the mismatch.
  const cvx::Mat wide = cvx::Mat::Zeros(2, 8, CV_8UC1);
  const cvx::Mat square = cvx::Mat::Zeros(4, 4, CV_8UC1);
  EXPECT_DEATH(MedianFrameDifference(wide, square),
               "Check failed: img_1.size\\(\\) == img_2.size\\(\\) ");
  // Same size as the square image, so the size check passes and the channel check is reached.
  const cvx::Mat colour = cvx::Mat::Zeros(4, 4, CV_8UC3);
  EXPECT_DEATH(MedianFrameDifference(square, colour),
               "Check failed: img_1.channels\\(\\) == img_2.channels\\(\\) ");
}

}  // namespace
}  // namespace stabilization
}  // namespace video
