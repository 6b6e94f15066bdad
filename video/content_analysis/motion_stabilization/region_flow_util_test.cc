/*
 * Checks the region flow utility functions on small inputs built by hand, with expected values
 * that can be worked out on paper. Two helpers supply the raw material: one makes a feature from
 * position, displacement and track id, the other makes a patch descriptor with a chosen texture
 * strength. The tests pass these through the weight, descriptor, geometry, track and list
 * functions and compare the stored results. Bad arguments are covered by death tests that match
 * the text of the failed check, so rewording a check breaks them. One piece of state crosses test
 * boundaries: the missing-descriptor warning is limited per process, so a test that newly triggers
 * it changes what the warning test sees.
 */
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "camtrack/base/logging.h"
#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/region_flow.h"

namespace video {
namespace stabilization {
namespace {

// A negative track_id leaves the field unset rather than storing the number, so the default yields
// a feature that belongs to no track.
RegionFlowFeature Feature(float x, float y, float dx, float dy, int track_id = -1) {
  RegionFlowFeature f;
  f.set_x(x);
  f.set_y(y);
  f.set_dx(dx);
  f.set_dy(dy);
  if (track_id >= 0) f.set_track_id(track_id);
  return f;
}

// A descriptor whose standard-deviation sum is `sum` (three equal variances).
PatchDescriptor DescriptorWithStdDevSum(float sum) {
  // The nine values are three channel means followed by the upper triangle of the 3x3 covariance
  // matrix, row by row. The variances therefore sit at indices 3, 6 and 8, and the zeros between
  // them are covariances.
  PatchDescriptor d;
  // The three square roots must add up to `sum`, so each variance is the square of a third of it:
  // 384 gives 128 * 128 = 16384.
  const float variance = (sum / 3) * (sum / 3);
  for (float v : {0.0f, 0.0f, 0.0f, variance, 0.0f, 0.0f, variance, 0.0f, variance}) {
    d.add_data(v);
  }
  return d;
}

TEST(RegionFlowUtilTest, WeightReadWriteAndClamp) {
  RegionFlowFeatureList list;
  for (int i = 0; i < 3; ++i) *list.add_feature() = Feature(i, i, 0, 0);
  EXPECT_DOUBLE_EQ(SumRegionFlowFeatureIRLSWeights(list), 3.0);  // unset reads 1
  SetRegionFlowFeatureIRLSWeights({0.5f, 4.0f, -1.0f}, &list);
  // The limit is inclusive: 0.5 itself and -1 are counted, 4 is not.
  EXPECT_EQ(CountLowIRLSWeightFeatures(list, 0.5f), 2);
  std::vector<RegionFlowFeature*> features;
  for (RegionFlowFeature& f : *list.mutable_feature()) features.push_back(&f);
  // Clamping works through the pointers, so the list itself changes: 4 drops to 2, -1 rises to 0,
  // and 0.5 stays.
  ClampRegionFlowFeatureIRLSWeights(features, 0.0f, 2.0f);
  // Starts with a stale entry to show that the getter replaces the contents of the vector instead
  // of appending to them.
  std::vector<float> weights = {9};
  GetRegionFlowFeatureIRLSWeights(list, &weights);
  EXPECT_EQ(weights, (std::vector<float>{0.5f, 2.0f, 0.0f}));
  SetRegionFlowFeatureIRLSWeight(&list, 0.25f);
  EXPECT_DOUBLE_EQ(SumRegionFlowFeatureIRLSWeights(list), 0.75);
}

// The message argument is a regular expression, which is why the parentheses in the expected check
// text are escaped. The last call passes two weights for a list of one feature.
TEST(RegionFlowUtilDeathTest, WeightArgumentChecks) {
  RegionFlowFeatureList list;
  list.add_feature();
  EXPECT_DEATH(GetRegionFlowFeatureIRLSWeights(list, nullptr),
               "'irls_weights' Must be non NULL");
  EXPECT_DEATH(SetRegionFlowFeatureIRLSWeights({}, nullptr),
               "'flow_feature_list' Must be non NULL");
  EXPECT_DEATH(SetRegionFlowFeatureIRLSWeights({1, 2}, &list),
               "Check failed: irls_weights.size\\(\\) == flow_feature_list->feature_size\\(\\) ");
}

TEST(RegionFlowUtilTest, TextureAndCornerWeighting) {
  // Texturedness with scaling: sum / 384 * 18, so a sum of 0.2 * 384 / 18
  // gives 0.2.
  const float sum_for_02 = 0.2f * 384 / 18;
  struct Case {
    float weight;
    float expected;
  };
  // Above the cut-off the weight is divided by texturedness plus 1e-6, so 2 becomes about 10. The
  // weight 0.5 would become about 2.5 that way but must come out as 1, and a weight of 0 must stay
  // 0 so that a rejected feature is not revived.
  for (const Case& c : {Case{0.5f, 1.0f}, Case{2.0f, 2.0f / 0.200001f}, Case{0.0f, 0.0f}}) {
    RegionFlowFeatureList list;
    RegionFlowFeature* f = list.add_feature();
    *f->mutable_feature_descriptor() = DescriptorWithStdDevSum(sum_for_02);
    f->set_irls_weight(c.weight);
    TextureWeightedIRLSWeights(&list, 0.5f, 1.0f);
    EXPECT_NEAR(list.feature(0).irls_weight(), c.expected, 1e-4) << c.weight;
  }
  // Same scheme with the corner response as divisor: 0.7 grows to about 3.5, while 0.4 ends at 1
  // instead of about 2. These features carry no descriptor, so reading texturedness on this path
  // would use up the warnings counted in the next test.
  for (const Case& c : {Case{0.4f, 1.0f}, Case{0.7f, 0.7f / 0.200001f}, Case{0.0f, 0.0f}}) {
    RegionFlowFeatureList list;
    RegionFlowFeature* f = list.add_feature();
    f->set_corner_response(0.2f);
    f->set_irls_weight(c.weight);
    CornerResponseWeightedIRLSWeights(&list, 0.5f, 1.0f);
    EXPECT_NEAR(list.feature(0).irls_weight(), c.expected, 1e-4) << c.weight;
  }
}

TEST(RegionFlowUtilTest, TexturednessWithoutDescriptorIsOneAndWarnsTwice) {
  std::vector<std::string> warnings;
  // The hook holds a reference to the local vector, so it has to be removed before the test
  // returns.
  camtrack::SetLogCaptureHook([&warnings](int severity, const char*, int,
                                          const std::string& text) {
    if (severity == camtrack::WARNING) warnings.push_back(text);
  });
  RegionFlowFeatureList list;
  for (int i = 0; i < 3; ++i) list.add_feature();
  *list.add_feature()->mutable_feature_descriptor() = DescriptorWithStdDevSum(384);
  std::vector<float> texturedness;
  // Without scaling the fourth feature gives 384 / 384 = 1, the same value that the three features
  // lacking a descriptor fall back to.
  ComputeRegionFlowFeatureTexturedness(list, false, &texturedness);
  EXPECT_EQ(texturedness, (std::vector<float>{1, 1, 1, 1}));
  // Meets the three bare features a second time, six reads in total, yet the expected number of
  // warnings remains two.
  ComputeRegionFlowFeatureTexturedness(list, true, &texturedness);
  camtrack::SetLogCaptureHook(nullptr);
  EXPECT_EQ(texturedness[3], 1.0f);  // 18 capped at 1
  // The first two such features of the process warn; nothing else in this
  // binary reads a feature without descriptor.
  static bool first_run = true;
  // The static flag covers repeated runs inside one process: the warnings are used up by then, so
  // later rounds expect none and skip the text comparison.
  ASSERT_EQ(warnings.size(), first_run ? 2u : 0u);
  if (!first_run) return;
  first_run = false;
  EXPECT_EQ(warnings[0],
            "Feature descriptor does not contain variance information. Was "
            "ComputeRegionFlowFeatureDescriptors called?");
}

TEST(RegionFlowUtilTest, PatchDescriptors) {
  // Constant colour: means equal the colour, covariances 0, texturedness 0.
  cvx::Mat frame(20, 20, CV_8UC3);
  frame.SetTo(cv::Scalar(10, 200, 33));
  PatchDescriptor constant;
  // Radius 3 means a 7x7 patch, which fits well inside the 20x20 frame around (10, 10).
  ComputePatchDescriptor(frame, {10, 10}, 3, &constant);
  ASSERT_EQ(constant.data_size(), 9);
  EXPECT_FLOAT_EQ(constant.data(0), 10);
  EXPECT_FLOAT_EQ(constant.data(1), 200);
  EXPECT_FLOAT_EQ(constant.data(2), 33);
  for (int k = 3; k < 9; ++k) EXPECT_EQ(constant.data(k), 0) << k;
  EXPECT_EQ(PatchDescriptorStdDevSum(constant), 0);
  RegionFlowFeatureList list;
  *list.add_feature()->mutable_feature_descriptor() = constant;
  std::vector<float> texturedness;
  ComputeRegionFlowFeatureTexturedness(list, true, &texturedness);
  EXPECT_EQ(texturedness[0], 0);

  // A radius-1 patch whose channel 0 holds 0 in three pixels and 9 in six:
  // S = 54, mean 6, t = trunc(-2916 / 9) + 486 = 162, c00 = 18.
  cvx::Mat mixed(3, 3, CV_8UC3);
  mixed.SetTo(cv::Scalar(9, 1, 0));
  // Channels are interleaved, so 3 * x addresses channel 0 of pixel x; this clears it across the
  // top row.
  for (int x = 0; x < 3; ++x) mixed.ptr<uint8_t>(0)[3 * x] = 0;
  PatchDescriptor d;
  ComputePatchDescriptor(mixed, {1, 1}, 1, &d);
  EXPECT_FLOAT_EQ(d.data(0), 6);
  EXPECT_FLOAT_EQ(d.data(3), 18);
  EXPECT_FLOAT_EQ(d.data(4), 0);  // channel 1 is constant
  // Channels 1 and 2 are constant and add nothing to the sum, which leaves the root of 18.
  EXPECT_FLOAT_EQ(PatchDescriptorStdDevSum(d), std::sqrt(18.0f));
  // The distance uses the means alone: (6, 1, 0) against (10, 200, 33) differs by 4, 199 and 33.
  EXPECT_FLOAT_EQ(PatchDescriptorColorDistance(d, constant), std::hypot(4.0f, 199.0f, 33.0f));
  // An empty descriptor reports -1, which keeps it apart from the valid sum 0 of a flat patch.
  EXPECT_EQ(PatchDescriptorStdDevSum(PatchDescriptor()), -1);
}

TEST(RegionFlowUtilTest, FeatureDescriptorsAtLocationsAndMatches) {
  cvx::Mat current(16, 16, CV_8UC3);
  current.SetTo(cv::Scalar(1, 2, 3));
  cvx::Mat previous(16, 16, CV_8UC3);
  previous.SetTo(cv::Scalar(7, 8, 9));
  RegionFlowFeatureList list;
  // This distance is the upper limit for the patch radius: 2 is accepted below, 4 fails the check.
  list.set_distance_from_border(3);
  *list.add_feature() = Feature(5.4f, 6.6f, 2, 1);
  // The feature's own patch comes from the current frame and the match patch from the previous
  // one; the two frames have different colours so that a swap would show.
  ComputeRegionFlowFeatureDescriptors(current, &previous, 2, &list);
  EXPECT_FLOAT_EQ(list.feature(0).feature_descriptor().data(2), 3);
  EXPECT_FLOAT_EQ(list.feature(0).feature_match_descriptor().data(0), 7);
  // Integer locations are rounded, not truncated: (5.4, 6.6) becomes (5, 7), and the match x of
  // 5.4 + 2 = 7.4 becomes 7.
  EXPECT_EQ(FeatureIntLocation(list.feature(0)).x, 5);
  EXPECT_EQ(FeatureIntLocation(list.feature(0)).y, 7);
  EXPECT_EQ(FeatureMatchIntLocation(list.feature(0)).x, 7);
  EXPECT_DEATH(ComputeRegionFlowFeatureDescriptors(current, &previous, 4, &list),
               "Check failed: patch_descriptor_radius <= "
               "flow_feature_list->distance_from_border\\(\\) ");
  const cvx::Mat grey(16, 16, CV_8UC1);
  EXPECT_DEATH(ComputeRegionFlowFeatureDescriptors(grey, nullptr, 2, &list),
               "Check failed: rgb_frame.channels\\(\\) == 3 ");
  const cvx::Mat small(8, 16, CV_8UC3);
  EXPECT_DEATH(ComputeRegionFlowFeatureDescriptors(current, &small, 2, &list),
               "Check failed: prev_rgb_frame->rows == rows ");
}

// The arguments describe the matrix [a b; b c], and the axes are the square roots of its
// eigenvalues. The third case has determinant 2 * 2 - 1 * 1 = 3 and is turned down: the result is
// false, but the outputs are still filled with unit axes and angle 0.
TEST(RegionFlowUtilTest, CovarianceAxesAndAngle) {
  struct Case {
    float a, b, c;
    float major, minor, angle;
    bool result;
  };
  // With |b| below 1e-6 the first direction is (1, 0) whichever axis is
  // the larger.
  for (const Case& c : {Case{9, 0, 4, 3, 2, 0, true}, Case{4, 0, 9, 3, 2, 0, true},
                        Case{2, 1, 2, 1, 1, 0, false}}) {
    std::pair<float, float> axes;
    // Preset to a value no case expects, so an angle left unwritten is noticed.
    float angle = -1;
    EXPECT_EQ(CovarianceAxesAndAngle(c.a, c.b, c.c, &axes, &angle), c.result);
    EXPECT_FLOAT_EQ(axes.first, c.major);
    EXPECT_FLOAT_EQ(axes.second, c.minor);
    EXPECT_FLOAT_EQ(angle, c.angle);
  }
  // A tilted covariance: eigenvalues 6 and 2 along (1, 1) and (-1, 1).
  std::pair<float, float> axes;
  float angle;
  EXPECT_TRUE(CovarianceAxesAndAngle(4, 2, 4, &axes, &angle));
  EXPECT_FLOAT_EQ(axes.first, std::sqrt(6.0f));
  EXPECT_FLOAT_EQ(axes.second, std::sqrt(2.0f));
  EXPECT_FLOAT_EQ(angle, static_cast<float>(M_PI / 4));
}

TEST(RegionFlowUtilTest, ScaleSalientPoint) {
  SalientPoint p;
  p.set_x(10);
  p.set_y(20);
  p.set_major_axis(4);
  p.set_minor_axis(2);
  p.set_angle(0);
  // At angle 0 the major axis lies along x and takes the x scale, 4 * 0.5 = 2, while the minor
  // axis takes the y scale, 2 * 2 = 4.
  ScaleSalientPoint(&p, 0.5f, 2.0f);
  EXPECT_FLOAT_EQ(p.x(), 5);
  EXPECT_FLOAT_EQ(p.y(), 40);
  EXPECT_FLOAT_EQ(p.major_axis(), 2);
  EXPECT_FLOAT_EQ(p.minor_axis(), 4);  // no reordering of the axes
  EXPECT_FLOAT_EQ(p.angle(), 0);
  p.set_angle(static_cast<float>(-M_PI / 4));
  ScaleSalientPoint(&p, 1, 1);
  EXPECT_FLOAT_EQ(p.angle(), static_cast<float>(3 * M_PI / 4));  // plus pi when negative
}

// Cells are numbered row by row, index = y * 3 + x on this 3x2 grid. A cell's taps are the cells
// within the radius, itself included, cut off at the grid edge. The nine prefilled entries show
// that old contents and surplus cells are dropped.
TEST(RegionFlowUtilTest, GridTaps) {
  std::vector<std::vector<int>> taps(9, {42});
  ComputeGridTaps(3, 2, 1, &taps);
  ASSERT_EQ(taps.size(), 6u);
  EXPECT_EQ(taps[0], (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(taps[4], (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(taps[2], (std::vector<int>{1, 2, 4, 5}));
  ComputeGridTaps(3, 2, 0, &taps);
  EXPECT_EQ(taps[5], (std::vector<int>{5}));
}

TEST(RegionFlowUtilTest, TrackLengthTable) {
  TrackLengthTable table;
  EXPECT_EQ(table.TrackLengthQuantile(0.5f), 0);
  RegionFlowFeatureList list;
  list.set_long_tracks(true);
  *list.add_feature() = Feature(0, 0, 0, 0, 1);
  *list.add_feature() = Feature(0, 0, 0, 0, 2);
  RegionFlowFeature* ignored = list.add_feature();
  *ignored = Feature(0, 0, 0, 0, 3);
  ignored->set_irls_weight(0);
  list.add_feature();  // track id -1
  // Counts tracks 1 and 2. Track 3 is passed over for its zero weight, and the last feature for
  // its missing id.
  table.AddFeatures(list);
  // With the weights of tracks 2 and 3 swapped, the next two calls count tracks 1 and 3, giving
  // lengths 3, 1 and 2.
  list.mutable_feature(1)->set_irls_weight(0);
  list.mutable_feature(2)->set_irls_weight(1);
  table.AddFeatures(list);
  table.AddFeatures(list);
  RegionFlowFeatureList short_tracks = list;
  short_tracks.set_long_tracks(false);
  table.AddFeatures(short_tracks);  // not counted
  EXPECT_EQ(table.num_lists(), 3);
  EXPECT_EQ(table.TrackLength(list.feature(0)), 3);
  // The lookup goes by track id, so the length is reported although this feature's weight is now
  // 0.
  EXPECT_EQ(table.TrackLength(list.feature(1)), 1);
  EXPECT_EQ(table.TrackLength(list.feature(2)), 2);
  EXPECT_EQ(table.TrackLength(list.feature(3)), 0);
  EXPECT_EQ(table.TrackLengthQuantile(1.0f), 3);
  EXPECT_EQ(table.TrackLengthQuantile(0.0f), 1);
}

TEST(RegionFlowUtilTest, CopyWithoutFeaturesAndIntersection) {
  RegionFlowFeatureList from;
  from.set_long_tracks(true);
  from.set_frame_width(320);
  from.set_blur_score(0.25f);
  *from.add_feature() = Feature(1, 2, 0, 0, 5);
  *from.add_feature() = Feature(3, 4, 0, 0, 6);
  *from.add_feature() = Feature(5, 6, 0, 0, 7);
  RegionFlowFeatureList copy;
  *copy.add_feature() = Feature(9, 9, 9, 9);
  CopyRegionFlowFeatureListWithoutFeatures(&from, &copy);
  EXPECT_EQ(copy.feature_size(), 0);
  EXPECT_EQ(copy.frame_width(), 320);
  EXPECT_EQ(from.feature_size(), 3);

  RegionFlowFeatureList to;
  to.set_long_tracks(true);
  *to.add_feature() = Feature(100, 100, 1, 1, 7);
  *to.add_feature() = Feature(10, 20, 1, 1, 5);
  *to.add_feature() = Feature(11, 22, 2, 2, 5);  // replaces the earlier track 5
  RegionFlowFeatureList result;
  std::vector<int> indices;
  // Keeps the features of `from` whose track also occurs in `to`, in the order of `from`; the
  // indices point into `from`, and track 6 is dropped. Displacements are rebuilt as the location
  // chosen in `to` minus the position in `from`: for track 5, (11 + 2, 22 + 2) - (1, 2) = (12,
  // 22).
  IntersectRegionFlowFeatureList(to, FeatureMatchLocation, &from, &result, &indices);
  ASSERT_EQ(result.feature_size(), 2);
  EXPECT_EQ(indices, (std::vector<int>{0, 2}));
  EXPECT_EQ(result.feature(0).dx(), 13 - 1);
  EXPECT_EQ(result.feature(0).dy(), 24 - 2);
  EXPECT_EQ(result.feature(1).dx(), 101 - 5);
  EXPECT_EQ(result.blur_score(), 0.25f);

  RegionFlowFeatureList strangers;
  strangers.set_long_tracks(true);
  *strangers.add_feature() = Feature(0, 0, 0, 0, 99);
  // The index output may be left out. With no shared track the earlier result is emptied, but the
  // frame fields are still copied.
  IntersectRegionFlowFeatureList(strangers, FeatureLocation, &from, &result);
  EXPECT_EQ(result.feature_size(), 0);
  EXPECT_EQ(result.frame_width(), 320);

  strangers.set_long_tracks(false);
  EXPECT_DEATH(IntersectRegionFlowFeatureList(strangers, FeatureLocation, &from, &result),
               "Check failed: to.long_tracks\\(\\) Intersection only works for long features");
}

TEST(RegionFlowUtilTest, RegionFlowFrameToFeatureList) {
  RegionFlowFrame frame;
  frame.set_frame_width(20);
  frame.set_frame_height(10);
  frame.set_unstable(true);
  RegionFlowFrame::RegionFlow* block = frame.add_region_flow();
  *block->add_feature() = Feature(5, 5, 1, 0);    // inside
  *block->add_feature() = Feature(1, 5, 0, 0);    // too close to the left edge
  *frame.add_region_flow()->add_feature() = Feature(10, 5, 8, 0);  // match outside
  RegionFlowFeatureList list;
  list.set_timestamp(77);
  *list.add_feature() = Feature(0, 0, 0, 0);
  // Flattens the blocks into one list, replacing the feature it held but keeping its timestamp. A
  // feature is dropped if either its position or its match is too near the border: the third one
  // lands at x = 10 + 8 = 18.
  RegionFlowFrameToFeatureList(frame, 2, &list);
  ASSERT_EQ(list.feature_size(), 1);
  EXPECT_EQ(list.feature(0).x(), 5);
  EXPECT_EQ(list.distance_from_border(), 2);
  EXPECT_TRUE(list.unstable());
  EXPECT_TRUE(list.has_blur_score());
  EXPECT_EQ(list.timestamp(), 77);
  RegionFlowFrameToFeatureList(frame, 0, &list);
  EXPECT_EQ(list.feature_size(), 3);

  // Both ends of the range are accepted: border + 0.5 = 2.5 at the low side, and size - border -
  // 1.5 at the high side, which is 16.5 for width 20 and 6.5 for height 10.
  EXPECT_TRUE(IsPointWithinBorder({2.5f, 2.5f}, 20, 10, 2));
  EXPECT_FALSE(IsPointWithinBorder({2.4f, 2.5f}, 20, 10, 2));
  EXPECT_TRUE(IsPointWithinBorder({16.5f, 6.5f}, 20, 10, 2));
  EXPECT_FALSE(IsPointWithinBorder({16.6f, 6.5f}, 20, 10, 2));
}

}  // namespace
}  // namespace stabilization
}  // namespace video
