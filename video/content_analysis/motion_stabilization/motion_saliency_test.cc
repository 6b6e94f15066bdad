/*
 * Tests the path from per-feature IRLS weights to salient points, and the two passes over runs of
 * frames. The first tests build feature lists for a 640 by 480 frame, turn IRLS weights into
 * foreground weights where needed and check the points SaliencyFromFeatures appends; positions go
 * in as pixels and come out divided by the frame size. The later ones build SalientPointFrames by
 * hand for SelectSaliencyInliers and FilterMotionSaliency, which change the frames in place
 * through a vector of pointers.
 */
#include "video/content_analysis/motion_stabilization/motion_saliency.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "video/content_analysis/motion_stabilization/testing/synthetic_flow.h"

namespace video {
namespace stabilization {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Puts all features on one pixel, so the weights alone decide the result and the cluster has zero
// spread.
RegionFlowFeatureList ListWithWeights(const std::vector<float>& weights) {
  RegionFlowFeatureList list;
  list.set_frame_width(kWidth);
  list.set_frame_height(kHeight);
  for (float w : weights) {
    RegionFlowFeature* f = list.add_feature();
    f->set_x(100);
    f->set_y(100);
    f->set_irls_weight(w);
  }
  return list;
}

// Lays the features out four to a row, 2 pixels apart, with (x, y) as the top-left corner. The
// tests look for the mean: 16 features cover offsets 0 to 6 both ways, mean +3, while 12 fill
// three rows, mean +3 in x and +2 in y.
void AddCluster(float x, float y, int count, RegionFlowFeatureList* list) {
  for (int i = 0; i < count; ++i) {
    RegionFlowFeature* f = list->add_feature();
    f->set_x(x + (i % 4) * 2.0f);
    f->set_y(y + (i / 4) * 2.0f);
    f->set_irls_weight(1);
  }
}

// With t = 0.5 the weight 0.6 gives d = 0 and so the floor 1e-4, 0.25 gives 0.5 and 0.1 gives 0.8;
// exponent 2 squares the last two. With t = 0.25 the weight 0.25 sits on the threshold and gets
// the floor, and 0.1 gives 1 - 0.4 = 0.6. A real power of 1.0005 would turn 0.5 into about
// 0.49983, which EXPECT_FLOAT_EQ rejects, so that row holds only if the power is skipped.
TEST(ForegroundWeightsTest, ThresholdExponentAndCoverage) {
  const RegionFlowFeatureList list = ListWithWeights({0, 0.6f, 0.25f, 0.1f});
  struct Case {
    float exponent;
    bool with_motion;
    std::vector<float> expected;
  };
  CameraMotion motion;
  motion.mutable_homography();
  motion.set_homography_coverage(0.5f);  // threshold 0.5 becomes 0.25
  for (const Case& c : {Case{1, false, {0, 1e-4f, 0.5f, 0.8f}},
                        Case{1.0005f, false, {0, 1e-4f, 0.5f, 0.8f}},  // no power
                        Case{2, false, {0, 1e-4f, 0.25f, 0.64f}},
                        Case{1, true, {0, 1e-4f, 1e-4f, 0.6f}}}) {
    std::vector<float> weights;
    ForegroundWeightsFromFeatures(list, 0.5f, c.exponent, c.with_motion ? &motion : nullptr,
                                  &weights);
    ASSERT_EQ(weights.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(weights[i], c.expected[i]) << c.exponent << " " << i;
    }
  }
  std::vector<float> weights;
  EXPECT_DEATH(ForegroundWeightsFromFeatures(list, 0, 1, nullptr, &weights),
               "Check failed: foreground_threshold > 0.0f ");
  EXPECT_DEATH(ForegroundWeightsFromFeatures(list, 1, 1, nullptr, nullptr),
               "'weights' Must be non NULL");
}

TEST(SaliencyFromFeaturesTest, ZeroWeightsGiveNoPoint) {
  const RegionFlowFeatureList list = ListWithWeights(std::vector<float>(20, 0));
  std::vector<float> weights;
  ForegroundWeightsFromFeatures(list, 0.5f, 1, nullptr, &weights);
  for (float w : weights) EXPECT_EQ(w, 0);
  MotionSaliency saliency(MotionSaliencyOptions(), kWidth, kHeight);
  SalientPointFrame frame;
  saliency.SaliencyFromFeatures(list, &weights, &frame);
  EXPECT_EQ(frame.point_size(), 0);
}

TEST(SaliencyFromFeaturesTest, OneSpotGivesOnePointWithFallbackAxes) {
  const RegionFlowFeatureList list = ListWithWeights(std::vector<float>(12, 1));
  MotionSaliency saliency(MotionSaliencyOptions(), kWidth, kHeight);
  SalientPointFrame frame;
  saliency.SaliencyFromFeatures(list, nullptr, &frame);
  ASSERT_EQ(frame.point_size(), 1);
  const SalientPoint& p = frame.point(0);
  EXPECT_FLOAT_EQ(p.x(), 100.0f / kWidth);
  EXPECT_FLOAT_EQ(p.y(), 100.0f / kHeight);
  // Twelve weights of 1 times the default saliency_weight of 20. The nine further down reach only
  // 180 and yield nothing.
  EXPECT_FLOAT_EQ(p.weight(), 20 * 12);
  // Coincident locations have no spread to fit an ellipse to, so both axes are one pixel,
  // normalised separately by width and height.
  EXPECT_FLOAT_EQ(p.major_axis(), 1.0f / kWidth);
  EXPECT_FLOAT_EQ(p.minor_axis(), 1.0f / kHeight);
  EXPECT_EQ(p.angle(), 0);
  EXPECT_FLOAT_EQ(p.bound_3(), 0.3f);

  // Below the minimum mode weight there is no point.
  const RegionFlowFeatureList light = ListWithWeights(std::vector<float>(9, 1));
  SalientPointFrame none;
  saliency.SaliencyFromFeatures(light, nullptr, &none);
  EXPECT_EQ(none.point_size(), 0);
}

TEST(SaliencyFromFeaturesTest, TwoClustersHeavierFirstAndCapped) {
  RegionFlowFeatureList list;
  list.set_frame_width(kWidth);
  list.set_frame_height(kHeight);
  // The lighter cluster goes in first, so the order checked below has to come from the weights and
  // not from insertion.
  AddCluster(500, 380, 12, &list);
  AddCluster(100, 100, 16, &list);
  for (int max_points : {3, 1}) {
    MotionSaliencyOptions options;
    options.set_max_salient_points(max_points);
    MotionSaliency saliency(options, kWidth, kHeight);
    SalientPointFrame frame;
    saliency.SaliencyFromFeatures(list, nullptr, &frame);
    ASSERT_EQ(frame.point_size(), max_points == 1 ? 1 : 2);
    EXPECT_NEAR(frame.point(0).x(), 103.0f / kWidth, 1e-3);
    EXPECT_NEAR(frame.point(0).y(), 103.0f / kHeight, 1e-3);
    EXPECT_NEAR(frame.point(0).weight(), 20 * 16, 1e-2);
    if (max_points > 1) {
      EXPECT_NEAR(frame.point(1).x(), 503.0f / kWidth, 1e-3);
      EXPECT_NEAR(frame.point(1).weight(), 20 * 12, 1e-2);
    }
  }
}

TEST(SaliencyFromFeaturesTest, ChecksItsArguments) {
  const RegionFlowFeatureList list = ListWithWeights({1, 1});
  MotionSaliency saliency(MotionSaliencyOptions(), kWidth, kHeight);
  SalientPointFrame frame;
  const std::vector<float> one(1, 1.0f);
  EXPECT_DEATH(saliency.SaliencyFromFeatures(list, &one, &frame),
               "feature_list.feature_size\\(\\) == irls_weights->size\\(\\)");
  EXPECT_DEATH(saliency.SaliencyFromFeatures(list, nullptr, nullptr),
               "Check failed: salient_frame ");
  MotionSaliency other(MotionSaliencyOptions(), kWidth + 1, kHeight);
  EXPECT_DEATH(other.SaliencyFromFeatures(list, nullptr, &frame),
               "frame_width_ == feature_list.frame_width\\(\\)");
}

// A square moving against a pan: its features carry the low IRLS weights an
// estimator gives outliers.
TEST(SaliencyFromFeaturesTest, SquareAgainstAPan) {
  testing::SyntheticFlowOptions o;
  RegionFlowFeatureList list =
      testing::MakeSyntheticFlow(o, testing::TranslationMotion(6, 2)).list;
  int in_square = 0;
  for (RegionFlowFeature& f : *list.mutable_feature()) {
    if (f.x() >= 384 && f.x() < 512 && f.y() >= 160 && f.y() < 288) {
      f.set_dx(-5);
      f.set_dy(0);
      // Gives a foreground weight of 1 - 0.05 / 0.5 = 0.9. The background's 0.8 to 0.806 lies
      // above the threshold and gets the floor 1e-4, so one feature of the square weighs as much
      // as 9000 others.
      f.set_irls_weight(0.05f);
      ++in_square;
    } else {
      f.set_irls_weight(0.8f + 0.001f * (in_square % 7));
    }
  }
  ASSERT_GE(in_square, 12);
  std::vector<float> weights;
  ForegroundWeightsFromFeatures(list, 0.5f, 1, nullptr, &weights);
  MotionSaliency saliency(MotionSaliencyOptions(), kWidth, kHeight);
  SalientPointFrame frame;
  saliency.SaliencyFromFeatures(list, &weights, &frame);
  ASSERT_EQ(frame.point_size(), 1);
  // (448, 224) is the centre of the square; 0.03 allows about 19 pixels in x and 14 in y, as the
  // features need not lie evenly in it.
  EXPECT_NEAR(frame.point(0).x(), 448.0f / kWidth, 0.03);
  EXPECT_NEAR(frame.point(0).y(), 224.0f / kHeight, 0.03);
  EXPECT_GT(frame.point(0).major_axis(), 0.02f);  // the square's spread
}

SalientPoint Point(float x, float y, float weight) {
  SalientPoint p;
  p.set_x(x);
  p.set_y(y);
  p.set_weight(weight);
  return p;
}

TEST(SelectSaliencyInliersTest, KeepsSupportedPointsAndRescales) {
  std::vector<SalientPointFrame> frames(9);
  // A point drifting from 0.52 to 0.56 over five frames, so each occurrence has four others near
  // it.
  for (int i = 2; i <= 6; ++i) *frames[i].add_point() = Point(0.5f + 0.01f * i, 0.5f, 10 + i);
  *frames[4].add_point() = Point(0.1f, 0.9f, 30);  // in one frame only
  std::vector<SalientPointFrame*> pointers;
  for (SalientPointFrame& f : frames) pointers.push_back(&f);
  MotionSaliency saliency(MotionSaliencyOptions(), kWidth, kHeight);
  // Copied before either call, because the selection edits frames in place and both runs need the
  // same input.
  std::vector<SalientPointFrame> plain = frames;
  std::vector<SalientPointFrame*> plain_pointers;
  for (SalientPointFrame& f : plain) plain_pointers.push_back(&f);
  saliency.SelectSaliencyInliers(&plain_pointers, false);
  for (int i = 2; i <= 6; ++i) {
    ASSERT_EQ(plain[i].point_size(), 1) << i;
    EXPECT_FLOAT_EQ(plain[i].point(0).weight(), 10 + i);
  }
  // Weights 12 .. 16 and 30: the median (index 3) is 15.
  saliency.SelectSaliencyInliers(&pointers, true);
  // The lone point at (0.1, 0.9) is gone, yet its weight took part in the median: without the 30
  // the middle of 12 .. 16 would be 14. The factor 20 / 15 brings the median to 20, so 14 becomes
  // about 18.67.
  ASSERT_EQ(frames[4].point_size(), 1);
  EXPECT_FLOAT_EQ(frames[4].point(0).x(), 0.54f);
  EXPECT_FLOAT_EQ(frames[4].point(0).weight(), 14 * 20.0f / 15);

  // Only three supporters: dropped.
  std::vector<SalientPointFrame> few(4);
  // Identical positions rule out distance as the reason for dropping these.
  for (int i = 0; i < 4; ++i) *few[i].add_point() = Point(0.5f, 0.5f, 1);
  std::vector<SalientPointFrame*> few_pointers;
  for (SalientPointFrame& f : few) few_pointers.push_back(&f);
  saliency.SelectSaliencyInliers(&few_pointers, false);
  for (const SalientPointFrame& f : few) EXPECT_EQ(f.point_size(), 0);
}

TEST(FilterMotionSaliencyTest, SinglePointUnchangedAndNeighboursBlend) {
  MotionSaliency saliency(MotionSaliencyOptions(), kWidth, kHeight);
  SalientPointFrame frame;
  SalientPoint p = Point(0.4f, 0.6f, 25);
  p.set_major_axis(0.1f);
  p.set_minor_axis(0.05f);
  p.set_angle(0.3f);
  p.set_bound_2(0.7f);
  *frame.add_point() = p;
  std::vector<SalientPointFrame*> frames{&frame};
  saliency.FilterMotionSaliency(&frames);
  // With itself as the sole neighbour, a weighted mean returns each value as it was, whatever
  // weight the kernel gives.
  const SalientPoint& q = frame.point(0);
  EXPECT_FLOAT_EQ(q.x(), 0.4f);
  EXPECT_FLOAT_EQ(q.y(), 0.6f);
  EXPECT_FLOAT_EQ(q.weight(), 25);
  EXPECT_FLOAT_EQ(q.major_axis(), 0.1f);
  EXPECT_FLOAT_EQ(q.minor_axis(), 0.05f);
  EXPECT_FLOAT_EQ(q.angle(), 0.3f);
  EXPECT_FLOAT_EQ(q.bound_2(), 0.7f);

  // Two frames with points 0.02 apart move towards each other.
  std::vector<SalientPointFrame> two(2);
  *two[0].add_point() = Point(0.40f, 0.5f, 10);
  *two[1].add_point() = Point(0.42f, 0.5f, 10);
  std::vector<SalientPointFrame*> two_pointers{&two[0], &two[1]};
  saliency.FilterMotionSaliency(&two_pointers);
  EXPECT_GT(two[0].point(0).x(), 0.40f);
  EXPECT_LT(two[1].point(0).x(), 0.42f);
  // A point without weight has nothing to blend with and stays put.
  SalientPointFrame weightless;
  *weightless.add_point() = Point(0.3f, 0.2f, 0);
  std::vector<SalientPointFrame*> weightless_pointers{&weightless};
  saliency.FilterMotionSaliency(&weightless_pointers);
  // Dividing by a weight sum of 0 would yield NaN, which fails this comparison.
  EXPECT_FLOAT_EQ(weightless.point(0).x(), 0.3f);
  EXPECT_FLOAT_EQ(weightless.point(0).y(), 0.2f);
  EXPECT_DEATH(saliency.FilterMotionSaliency(nullptr),
               "'saliency_point_list' Must be non NULL");
}

}  // namespace
}  // namespace stabilization
}  // namespace video
