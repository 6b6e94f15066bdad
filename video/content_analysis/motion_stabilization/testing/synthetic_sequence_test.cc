/*
 * Checks rendered frames against the motion reported with them. A whole-pixel shift must match
 * exactly, a fractional one is recovered by phase correlation, and the four motion kinds are
 * checked by sampling frame 1 where the reported transform sends frame 0's points. Further tests
 * cover the square, logo, gain, blur, cut and seed. Each test renders its own sequences, so they
 * share no state.
 */
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"

#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "gtest/gtest.h"

namespace video {
namespace stabilization {
namespace testing {
namespace {

// Starts as a header on the frame's own pixels. Converting to one channel changes the type and so
// allocates a new buffer, which leaves the frame unaltered. Values stay in 0 to 255.
cv::Mat Grey64(const cvx::Mat& frame) {
  cv::Mat grey = *frame.mat_pointer();
  if (frame.channels() == 3) cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
  if (frame.channels() == 4) cv::cvtColor(grey, grey, cv::COLOR_BGRA2GRAY);
  cv::Mat out;
  grey.convertTo(out, CV_64F);
  return out;
}

// Weights the four pixels around (x, y) by distance. There is no bounds check, so the caller must
// keep x0 + 1 and y0 + 1 inside the image.
double Bilinear(const cv::Mat& m, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0;
  const double fy = y - y0;
  return (1 - fy) * ((1 - fx) * m.at<double>(y0, x0) + fx * m.at<double>(y0, x0 + 1)) +
         fy * ((1 - fx) * m.at<double>(y0 + 1, x0) + fx * m.at<double>(y0 + 1, x0 + 1));
}

// Mean absolute difference between frame 0 at p and frame 1 at t(p) over
// the interior points that stay inside both frames.
double TruthResidual(const SyntheticSequence& s, const Transform& t) {
  const cv::Mat a = Grey64(s.frames[0]);
  const cv::Mat b = Grey64(s.frames[1]);
  double sum = 0;
  int n = 0;
  for (int y = 16; y < a.rows - 16; y += 3) {
    for (int x = 16; x < a.cols - 16; x += 3) {
      const auto q = Apply(t, x, y);
      // At q[0] = cols - 2 the right-hand neighbour is cols - 1, the last valid column; rows work
      // the same way.
      if (q[0] < 1 || q[1] < 1 || q[0] > b.cols - 2 || q[1] > b.rows - 2) continue;
      sum += std::abs(a.at<double>(y, x) - Bilinear(b, q[0], q[1]));
      ++n;
    }
  }
  // With no usable point the result is 0, which looks like a perfect match. The caller's second
  // check, against the identity, then fails because 0 is not greater than 0.
  return sum / std::max(n, 1);
}

TEST(SyntheticSequenceTest, WholePixelShiftMovesPixelsExactly) {
  SequenceOptions o;
  o.dx = 3;
  o.dy = -2;
  o.channels = 3;
  const SyntheticSequence s = RenderSequence(o);
  const cv::Mat& a = *s.frames[0].mat_pointer();
  const cv::Mat& b = *s.frames[1].mat_pointer();
  // The 8-pixel margin keeps the shifted window inside the frame: columns 8 to 151 go to 11 to
  // 154, rows 8 to 111 to 6 to 109.
  const cv::Rect from(8, 8, o.width - 16, o.height - 16);
  EXPECT_EQ(cv::norm(a(from), b(from + cv::Point(3, -2)), cv::NORM_INF), 0.0);
}

// 320 x 240: on smaller frames the estimator's own error (a centroid over
// the 5 x 5 neighbourhood of the correlation peak) approaches 0.1 pixel.
TEST(SyntheticSequenceTest, PhaseCorrelationRecoversASubPixelShift) {
  SequenceOptions o;
  o.width = 320;
  o.height = 240;
  // Multiples of a quarter pixel, 13 and -6 fine pixels, so the warp itself adds no interpolation
  // blur.
  o.dx = 3.25;
  o.dy = -1.5;
  const SyntheticSequence s = RenderSequence(o);
  ASSERT_EQ(s.frames.size(), 2u);
  cv::Mat window;
  cv::createHanningWindow(window, cv::Size(o.width, o.height), CV_64F);
  const cv::Point2d shift =
      cv::phaseCorrelate(Grey64(s.frames[0]), Grey64(s.frames[1]), window);
  EXPECT_NEAR(shift.x, 3.25, 0.05);
  EXPECT_NEAR(shift.y, -1.5, 0.05);
}

TEST(SyntheticSequenceTest, TruthMapsFramePixelsOntoTheNextFrame) {
  struct Case {
    const char* name;
    SequenceMotion motion;
    int channels;
  };
  for (const Case& c : {Case{"translation", SequenceMotion::kTranslation, 1},
                        Case{"similarity", SequenceMotion::kSimilarity, 3},
                        Case{"perspective", SequenceMotion::kPerspective, 4},
                        Case{"row shear", SequenceMotion::kRowShear, 1}}) {
    SCOPED_TRACE(c.name);
    SequenceOptions o;
    o.motion = c.motion;
    o.channels = c.channels;
    o.frames = 3;
    o.dx = 2.5;
    o.dy = 1.0;
    // Set for every case, though the renderer reads only those of the chosen motion.
    o.rotation_radians = 0.03;
    o.scale = 1.02;
    o.perspective = 2e-4;
    o.shear = 0.03;
    const SyntheticSequence s = RenderSequence(o);
    ASSERT_EQ(s.frames.size(), 3u);
    EXPECT_EQ(s.frames[0].type(), CV_MAKETYPE(CV_8U, c.channels));
    EXPECT_EQ(s.frames[0].rows, o.height);
    EXPECT_EQ(s.frames[0].cols, o.width);
    for (int i = 1; i < 3; ++i) {
      const Transform composed = Compose(s.from_previous[i], s.texture_to_frame[i - 1]);
      for (int k = 0; k < 9; ++k) EXPECT_NEAR(composed[k], s.texture_to_frame[i][k], 1e-9);
    }
    // The truth aligns the frames; the identity does not.
    const double truth = TruthResidual(s, s.from_previous[1]);
    EXPECT_LT(truth, 4.0);
    // Guards against a texture so flat that any transform would give a small residual.
    EXPECT_GT(TruthResidual(s, IdentityTransform()), 3 * truth);
  }
}

// One sequence holds all the effects in turn: plain frames 0 and 1, gain from frame 2, blur at 3
// and the cut at 4.
TEST(SyntheticSequenceTest, SquareLogoGainBlurAndCut) {
  SequenceOptions o;
  o.frames = 5;
  o.moving_square = true;
  o.logo = true;
  o.dx = 4;
  o.gain_frame = 2;
  o.gain = 0.5;
  o.blur_frame = 3;
  o.cut_frame = 4;
  const SyntheticSequence s = RenderSequence(o);
  const cv::Mat f0 = Grey64(s.frames[0]);
  const cv::Mat f1 = Grey64(s.frames[1]);
  const cv::Rect logo(4, 4, 24, 12);
  EXPECT_EQ(cv::norm(f0(logo), f1(logo), cv::NORM_L1), 0.0);  // fixed in the frame
  // Arguments are (row, column): x 12, y 32 lies in the dark quarter, which spans x 10 to 17 and y
  // 30 to 37.
  EXPECT_EQ(f0.at<double>(32, 12), 20);  // the square's dark quarter at (10, 30)
  EXPECT_EQ(f1.at<double>(34, 15), 20);  // ... moved by (3, 2)
  // The square now starts at (13, 32), so its dark quarter ends at x 20 and x 22 is light.
  EXPECT_EQ(f1.at<double>(32, 22), 240);
  EXPECT_NEAR(cv::mean(Grey64(s.frames[2]))[0], 0.5 * cv::mean(f1)[0], 4.0);

  // Sum of squared horizontal derivatives. It falls with gain as well as with blur, since halving
  // intensities quarters it, so only frames of equal gain can be compared.
  auto gradient_energy = [](const cv::Mat& m) {
    cv::Mat dx;
    cv::Sobel(m, dx, CV_64F, 1, 0);
    return cv::norm(dx, cv::NORM_L2SQR);
  };
  // Frame 3 has frame 2's gain and is blurred.
  EXPECT_LT(gradient_energy(Grey64(s.frames[3])), 0.5 * gradient_energy(Grey64(s.frames[2])));
  // After the cut the truth is the identity and the texture is another.
  for (int k = 0; k < 9; ++k) EXPECT_EQ(s.from_previous[4][k], IdentityTransform()[k]);
  // Frame 3 still reports the camera's dx, so the identity belongs to the cut alone.
  EXPECT_NE(s.from_previous[3][2], 0.0);
}

TEST(SyntheticSequenceTest, SameSeedSamePixels) {
  SequenceOptions o;
  o.channels = 3;
  const SyntheticSequence a = RenderSequence(o);
  const SyntheticSequence b = RenderSequence(o);
  o.seed = 2;
  const SyntheticSequence c = RenderSequence(o);
  EXPECT_EQ(cv::norm(*a.frames[1].mat_pointer(), *b.frames[1].mat_pointer(), cv::NORM_L1), 0);
  EXPECT_GT(cv::norm(*a.frames[1].mat_pointer(), *c.frames[1].mat_pointer(), cv::NORM_L1), 0);
}

}  // namespace
}  // namespace testing
}  // namespace stabilization
}  // namespace video
