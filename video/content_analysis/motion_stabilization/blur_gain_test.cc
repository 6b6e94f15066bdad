// Blur score and gain-corrected frames of the region-flow computation.
#include <cmath>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/region_flow_computation.h"
#include "video/content_analysis/motion_stabilization/testing/region_flow_computation_peer.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"

namespace video {
namespace stabilization {
namespace {

using Options = RegionFlowComputationOptions;

// Returns a reference to the matrix that m itself holds, without copying pixels, so the result
// must not be used after m is gone.
const cv::Mat& AsCv(const cvx::Mat& m) { return *m.mat_pointer(); }

Options GreyOptions() {
  Options o;
  o.set_image_format(Options::FORMAT_GRAYSCALE);
  return o;
}

// Renders frames with the same motion (dx, dy) per frame; the gain fields of the sequence options
// keep their defaults, so brightness is not a factor in tests built on this.
testing::SyntheticSequence Translation(double dx, double dy, int frames, int width = 320,
                                       int height = 240) {
  testing::SequenceOptions s;
  s.width = width;
  s.height = height;
  s.frames = frames;
  s.dx = dx;
  s.dy = dy;
  return testing::RenderSequence(s);
}

// ---------------------------------------------------------------------------
// Blur score

TEST(BlurGainTest, BlurScore) {
  Options o = GreyOptions();
  o.set_compute_blur_score(true);
  o.set_tracking_frame_blur_sigma(0);
  const testing::SyntheticSequence seq = Translation(1, 0, 1);
  const cv::Mat sharp = AsCv(seq.frames[0]);
  cv::Mat blurred;
  // With a kernel size of (0, 0) OpenCV derives the kernel from sigma. The output goes to a
  // separate matrix because sharp shares its pixels with the rendered frame and is scored again
  // below.
  cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), 2.0);
  // Builds a new RegionFlowComputation for each call, so a score depends on the one image passed
  // in and not on frames scored before it.
  auto score = [&](const Options& options, const cv::Mat& image) {
    RegionFlowComputation rfc(options, image.cols, image.rows);
    EXPECT_TRUE(rfc.AddImage(image, 0));
    auto list = rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    return list->blur_score();
  };
  // A uniform image has no gradient anywhere, whether mid-grey or nearly white, and must give the
  // same 1e10 that is expected below when the quantile selects nothing.
  EXPECT_EQ(score(o, cv::Mat(240, 320, CV_8UC1, cv::Scalar(128))), 1e10f);
  EXPECT_EQ(score(o, cv::Mat(240, 320, CV_8UC1, cv::Scalar(250))), 1e10f);
  const float sharp_score = score(o, sharp);
  EXPECT_LT(sharp_score, 1e10f);
  // The score grows with blur: a larger value means a less sharp frame.
  EXPECT_GT(score(o, blurred), sharp_score);
  // A quantile outside [0, 1) selects nothing.
  for (float quantile : {1.5f, -0.5f}) {
    Options q = o;
    q.mutable_blur_score_options()->set_score_quantile(quantile);
    EXPECT_EQ(score(q, sharp), 1e10f);
  }
}

// ---------------------------------------------------------------------------
// Gain correction

TEST(BlurGainTest, PatchGrid) {
  RegionFlowComputation rfc(GreyOptions(), 256, 144);
  RegionFlowComputationTestPeer peer(&rfc);
  RegionFlowFeatureList grid;
  peer.BuildPatchGrid(256, 144, &grid, 0.3f, 0.1f, 0.1f);
  // r = min(127, 71, 88) = 71, border 35: x = 35, 60, ..., 210, y = 35, ..., 105.
  EXPECT_EQ(grid.distance_from_border(), 35);
  ASSERT_EQ(grid.feature_size(), 48);
  // Index 7 still lies in the first row, so the grid is stored row by row. With steps of 25 in x
  // and 14 in y there are 8 columns and 6 rows, which makes the 48 features, and index 47 is the
  // bottom right one.
  EXPECT_EQ(grid.feature(0).x(), 35);
  EXPECT_EQ(grid.feature(7).x(), 210);
  EXPECT_EQ(grid.feature(47).y(), 105);
  EXPECT_DEATH(peer.BuildPatchGrid(256, 144, nullptr, 0.3f, 0.1f, 0.1f),
               "'result' Must be non NULL");
}

TEST(BlurGainTest, CorrectionCases) {
  Options o = GreyOptions();
  o.set_gain_correction(true);
  o.set_gain_from_mean_ratio(true);
  RegionFlowComputation rfc(o, 256, 144);
  RegionFlowComputationTestPeer peer(&rfc);
  cvx::Mat calibrated(144, 256, CV_8UC1);
  // Too small a frame.
  cvx::Mat narrow_a(9, 500, CV_8UC1), narrow_b(9, 500, CV_8UC1);
  // The means 110 and 100 are the ones accepted further down for the larger frame, so here only
  // the 9-row size can be the reason for refusal.
  EXPECT_FALSE(peer.CorrectFrameGain(narrow_a, narrow_b, 110, 100, &calibrated));
  // A mean ratio of 1.1 is applied as a pure gain; a dark input is not.
  cvx::Mat reference(144, 256, CV_8UC1), input(144, 256, CV_8UC1);
  (*input.mat_pointer()).setTo(100);
  (*reference.mat_pointer()).setTo(110);
  ASSERT_TRUE(peer.CorrectFrameGain(reference, input, 110, 100, &calibrated));
  // The comparison gives a mask that is nonzero where a pixel differs, so a count of 0 means that
  // every pixel went from 100 to 100 * 1.1 = 110.
  EXPECT_EQ(cv::countNonZero(AsCv(calibrated) != 110), 0);
  // The means are arguments and are not measured from the matrices: input still holds 100
  // everywhere, and passing 4.9 is enough to have it treated as dark.
  EXPECT_FALSE(peer.CorrectFrameGain(reference, input, 110, 4.9f, &calibrated));
  EXPECT_FALSE(peer.CorrectFrameGain(reference, input, 200, 100, &calibrated));  // gain 2
}

TEST(BlurGainTest, PatchFitNeedsHalfTheGrid) {
  // 256 x 144: 48 grid patches of half size 34; a fit needs 25 of them.
  cv::Mat noise(18, 32, CV_8UC1);
  // The fixed seed makes the texture the same in each run. The upper limit of fill is exclusive,
  // so values run from 40 to 199.
  cv::RNG rng(9);
  rng.fill(noise, cv::RNG::UNIFORM, 40, 200);
  cv::Mat reference;
  cv::resize(noise, reference, cv::Size(256, 144), 0, 0, cv::INTER_CUBIC);
  cv::Mat input;
  // Inverts the relation the fit has to find, reference = 1.3 * input + 0.05 * 255. For example, a
  // reference of 143 becomes 110 - 9.8, stored as 100, and 1.3 * 100 + 12.75 gives back 142.75.
  reference.convertTo(input, CV_8UC1, 1 / 1.3, -0.05 * 255 / 1.3);
  Options o = GreyOptions();
  o.set_gain_correction(true);
  o.set_gain_bias_bounds_preset(Options::GAIN_BIAS_BOUNDS_WIDE_GAIN);
  RegionFlowComputation rfc(o, 256, 144);
  RegionFlowComputationTestPeer peer(&rfc);
  cvx::Mat calibrated(144, 256, CV_8UC1);
  // Both means are passed as 0 and the call must still succeed, so the gain has to come from the
  // pixels themselves.
  ASSERT_TRUE(peer.CorrectFrameGain(cvx::Mat(reference), cvx::Mat(input), 0, 0, &calibrated));
  cv::Mat difference;
  cv::absdiff(AsCv(calibrated), reference, difference);
  // The match cannot be exact: input was rounded to whole grey levels, and an error of up to 0.5
  // there grows to 0.65 when multiplied by 1.3.
  EXPECT_LE(cv::mean(difference)[0], 1.0);
}

TEST(BlurGainTest, GainCorrectionKeepsMoreInliers) {
  testing::SequenceOptions s;
  s.width = 320;
  s.height = 240;
  s.frames = 2;
  s.dx = 2;
  s.dy = 1;
  s.gain_frame = 1;
  s.gain = 1.3;
  const testing::SyntheticSequence seq = testing::RenderSequence(s);
  struct Result {
    int features, accurate;
  };
  // Renders the pair again with the given gain on frame 1 and tracks it. s is captured by
  // reference, so each call overwrites the gain left by the one before it.
  auto track = [&](double gain, bool correct, bool compare_inliers) {
    s.gain = gain;
    const testing::SyntheticSequence seq = testing::RenderSequence(s);
    Options o = GreyOptions();
    o.set_gain_correction(correct);
    o.set_gain_correction_compare_inliers(compare_inliers);
    o.set_gain_bias_bounds_preset(Options::GAIN_BIAS_BOUNDS_WIDE_GAIN);
    RegionFlowComputation rfc(o, 320, 240);
    EXPECT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), 0));
    // The first frame has no predecessor to compare with; its list is fetched and dropped, and
    // only the second frame's list is evaluated.
    rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    EXPECT_TRUE(rfc.AddImage(AsCv(seq.frames[1]), 1));
    auto list = rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    Result r{list->feature_size(), 0};
    for (const RegionFlowFeature& f : list->feature()) {
      // The expected flow is (-2, -1), the opposite sign of the rendered motion (2, 1). A feature
      // counts as accurate within 0.3 pixels of it.
      if (std::hypot(f.dx() + 2, f.dy() + 1) < 0.3) ++r.accurate;
    }
    return r;
  };
  // Gain 1.3: the corrected pair keeps more inliers, and accurate ones.
  const Result plain = track(1.3, false, false);
  const Result corrected = track(1.3, true, false);
  EXPECT_GT(corrected.features, plain.features);
  // Integer arithmetic: with 200 features, more than 180 must be accurate.
  EXPECT_GT(corrected.accurate, corrected.features * 9 / 10);
  EXPECT_LT(plain.accurate, plain.features / 2);
  // Comparing inliers keeps the uncorrected result unless the correction
  // gains 10 %: at 1.3 it does not, at 1.6 it does.
  EXPECT_EQ(track(1.3, true, true).features, plain.features);
  EXPECT_GT(track(1.6, true, true).features, track(1.6, false, false).features * 11 / 10);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
