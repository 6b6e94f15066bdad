/*
 * Exercises the packing of region flow into grid cells, mostly with 640 x 480 frames on the
 * default 256 x 192 domain, where both scales are 0.4 and results can be checked by hand. Small
 * helpers build the feature lists; the tests then look at cell rounding, sort order, column
 * starts, the camera motion taken out of the vectors, and the frame flags. Death tests cover the
 * limits on the domain and the preconditions of packing.
 */
#include "video/content_analysis/motion_stabilization/flow_packager/flow_packager.h"

#include <vector>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"

namespace video {
namespace stabilization {
namespace {

RegionFlowFeatureList FrameOf(int width, int height) {
  RegionFlowFeatureList list;
  list.set_frame_width(width);
  list.set_frame_height(height);
  return list;
}

// Without an explicit id the feature gets -1; ids reach the packed data only when the list is
// marked as having long tracks.
void AddFeature(RegionFlowFeatureList* list, float x, float y, float dx, float dy,
                int track_id = -1) {
  RegionFlowFeature* f = list->add_feature();
  f->set_x(x);
  f->set_y(y);
  f->set_dx(dx);
  f->set_dy(dy);
  f->set_track_id(track_id);
}

TEST(FlowPackagerTest, ScalesAndAspectOfA640By480Frame) {
  FlowPackager packager{FlowPackagerOptions()};
  RegionFlowFeatureList list = FrameOf(640, 480);
  AddFeature(&list, 100, 50, 10, -5);
  TrackingData data;
  packager.PackFlow(list, nullptr, &data);
  EXPECT_EQ(data.domain_width(), 256);
  EXPECT_EQ(data.domain_height(), 192);
  EXPECT_NEAR(data.frame_aspect(), 1.3333f, 1e-4);
  // (100, 50) * 0.4 + 0.5 = (40.5, 20.5): column 40, row 20; motion scaled.
  const TrackingData_MotionData& m = data.motion_data();
  ASSERT_EQ(m.num_elements(), 1);
  EXPECT_EQ(m.row_indices(0), 20);
  // The starts of columns 40 and 41 enclose the entries of column 40: from 0 up to but not
  // including 1, which is the single feature.
  EXPECT_EQ(m.col_starts(40), 0);
  EXPECT_EQ(m.col_starts(41), 1);
  EXPECT_FLOAT_EQ(m.vector_data(0), 4.0f);
  EXPECT_FLOAT_EQ(m.vector_data(1), -2.0f);
}

TEST(FlowPackagerTest, GridLocationIsLimitedToTheDomain) {
  FlowPackager packager{FlowPackagerOptions()};
  // Both scales are 0.4. The values 1.2 and 1.3 lie on either side of a rounding step (0.98 and
  // 1.02). 636 gives 254.9 and stays in column 254, 637 gives 255.3, and 639 gives 256.1, which
  // only the limit brings back to 255.
  struct Case {
    float x, y;
    int col, row;
  } cases[] = {
      {-3, -3, 0, 0},       {0, 0, 0, 0},         {1.2f, 1.2f, 0, 0},
      {1.3f, 1.3f, 1, 1},   {700, 500, 255, 191}, {639, 479, 255, 191},
      {637, 477, 255, 191}, {636, 476, 254, 190},
  };
  for (const Case& c : cases) {
    const Vector2_i loc = packager.FeatureGridLocation(c.x, c.y, 0.4f, 0.4f);
    EXPECT_EQ(loc.x, c.col) << c.x;
    EXPECT_EQ(loc.y, c.row) << c.y;
  }
}

TEST(FlowPackagerTest, NoFeaturesGiveAllZeroColumnStarts) {
  FlowPackager packager{FlowPackagerOptions()};
  TrackingData data;
  packager.PackFlow(FrameOf(640, 480), nullptr, &data);
  const TrackingData_MotionData& m = data.motion_data();
  // The motion data must exist even for an empty frame, with its full set of 256 + 1 column
  // starts.
  EXPECT_TRUE(data.has_motion_data());
  EXPECT_EQ(m.num_elements(), 0);
  EXPECT_EQ(m.vector_data_size(), 0);
  EXPECT_EQ(m.row_indices_size(), 0);
  ASSERT_EQ(m.col_starts_size(), 257);
  for (int start : m.col_starts()) EXPECT_EQ(start, 0);
}

TEST(FlowPackagerTest, SortsIntoColumnsAndFillsEmptyColumnStarts) {
  FlowPackager packager{FlowPackagerOptions()};
  RegionFlowFeatureList list = FrameOf(640, 480);
  // Column 5 (x * 0.4 + 0.5 in [5, 6)), rows 30, 2, 11, given unsorted.
  AddFeature(&list, 12.5f, 75, 1, 0);
  // The rows come from y * 0.4 + 0.5: 75 gives 30.5, 5 gives 2.5 and 27.5 gives 11.5.
  AddFeature(&list, 12.5f, 5, 2, 0);
  AddFeature(&list, 12.5f, 27.5f, 3, 0);
  TrackingData data;
  packager.PackFlow(list, nullptr, &data);
  const TrackingData_MotionData& m = data.motion_data();
  ASSERT_EQ(m.col_starts_size(), 257);
  for (int c = 0; c <= 5; ++c) EXPECT_EQ(m.col_starts(c), 0) << c;
  // The empty columns after column 5 all start at 3, the total number of features, so each spans
  // nothing.
  for (int c = 6; c <= 256; ++c) EXPECT_EQ(m.col_starts(c), 3) << c;
  ASSERT_EQ(m.row_indices_size(), 3);
  EXPECT_EQ(m.row_indices(0), 2);
  EXPECT_EQ(m.row_indices(1), 11);
  EXPECT_EQ(m.row_indices(2), 30);
  EXPECT_FLOAT_EQ(m.vector_data(0), 0.8f);  // the feature of row 2
  EXPECT_EQ(m.track_id_size(), 0);          // no persistent track ids
}

TEST(FlowPackagerTest, SortOrdersByColumnThenRow) {
  FlowPackager packager{FlowPackagerOptions()};
  RegionFlowFeatureList list = FrameOf(640, 480);
  // At a scale of 0.4 these fall into five different cells, in columns 4, 120 and 240. No two
  // share a cell, where the order would be unspecified and the expectation could not hold
  // reliably.
  const float points[][2] = {{300, 10}, {10, 400}, {10, 20}, {600, 0}, {300, 5}};
  for (const auto& p : points) AddFeature(&list, p[0], p[1], 0, 0);
  packager.SortFeatures(&list, 0.4f, 0.4f);
  const float expected[][2] = {{10, 20}, {10, 400}, {300, 5}, {300, 10}, {600, 0}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list.feature(i).x(), expected[i][0]) << i;
    EXPECT_EQ(list.feature(i).y(), expected[i][1]) << i;
  }
  EXPECT_DEATH(packager.SortFeatures(nullptr, 1, 1), "'feature_list' Must be non NULL");
}

TEST(FlowPackagerTest, UnusableCameraMotionLeavesRawMotion) {
  FlowPackager packager{FlowPackagerOptions()};
  RegionFlowFeatureList list = FrameOf(640, 480);
  AddFeature(&list, 320, 240, 5, 2.5f);
  CameraMotion unstable;
  unstable.set_type(CameraMotion::UNSTABLE);
  // Equal to the feature's own x motion: if this translation were used by mistake, the first
  // vector value would be 0 and not 5 * 0.4 = 2.
  unstable.mutable_translation()->set_dx(5);
  CameraMotion invalid;
  invalid.set_type(CameraMotion::INVALID);
  const CameraMotion* motions[] = {nullptr, &unstable, &invalid};
  for (const CameraMotion* motion : motions) {
    TrackingData data;
    packager.PackFlow(list, motion, &data);
    EXPECT_EQ(data.frame_flags(), 4);
    EXPECT_FALSE(data.has_background_model());
    EXPECT_FLOAT_EQ(data.motion_data().vector_data(0), 2.0f);
    EXPECT_FLOAT_EQ(data.motion_data().vector_data(1), 1.0f);
  }
}

TEST(FlowPackagerTest, MotionIsStoredRelativeToTheCameraMotion) {
  FlowPackager packager{FlowPackagerOptions()};
  RegionFlowFeatureList list = FrameOf(640, 480);
  AddFeature(&list, 100, 100, 2, 0);
  AddFeature(&list, 400, 300, 5, 1);
  CameraMotion camera;  // type VALID; only a translation: the fall-back chain
  camera.mutable_translation()->set_dx(2);
  TrackingData data;
  packager.PackFlow(list, &camera, &data);
  EXPECT_EQ(data.frame_flags(), 0);
  ASSERT_TRUE(data.has_background_model());
  // The translation of 2 pixels in cells: 2 * 0.4 = 0.8.
  EXPECT_FLOAT_EQ(data.background_model().h_02(), 0.8f);
  EXPECT_FLOAT_EQ(data.background_model().h_00(), 1.0f);
  const TrackingData_MotionData& m = data.motion_data();
  // The first feature moves exactly with the camera, so nothing remains. The second keeps (5 - 2,
  // 1) * 0.4 = (1.2, 0.4). Columns 40 and 160 keep the two in the order in which they were added.
  EXPECT_NEAR(m.vector_data(0), 0, 1e-6);
  EXPECT_NEAR(m.vector_data(1), 0, 1e-6);
  EXPECT_NEAR(m.vector_data(2), 3 * 0.4f, 1e-5);
  EXPECT_NEAR(m.vector_data(3), 0.4f, 1e-6);

  // A homography is expressed in cells: a zoom keeps its scale, its
  // translation shrinks by 0.4.
  CameraMotion zoom;
  // This type still ranks below UNSTABLE, so the background model is written.
  zoom.set_type(CameraMotion::UNSTABLE_SIM);
  *zoom.mutable_homography() =
      AffineToHomography(MakeAffineModel(10, -20, 1.1f, 0, 0, 1.1f));
  packager.PackFlow(list, &zoom, &data);
  EXPECT_NEAR(data.background_model().h_00(), 1.1f, 1e-6);
  EXPECT_NEAR(data.background_model().h_02(), 4.0f, 1e-5);
  EXPECT_NEAR(data.background_model().h_12(), -8.0f, 1e-5);
}

TEST(FlowPackagerTest, FrameFlagsAndTrackIdsFollowTheList) {
  FlowPackager packager{FlowPackagerOptions()};
  RegionFlowFeatureList list = FrameOf(320, 240);
  // At 320 x 240 the scale is 0.8, which puts the features in columns 8 and 160, so the ids come
  // out in the order 7, 9.
  AddFeature(&list, 10, 10, 0, 0, 7);
  AddFeature(&list, 200, 10, 0, 0, 9);
  list.set_static_frame(true);
  list.set_long_tracks(true);
  // A default record has a usable type, so the flag for a missing background stays off and only
  // the static-frame flag 8 is expected.
  CameraMotion camera;
  TrackingData data;
  packager.PackFlow(list, &camera, &data);
  EXPECT_EQ(data.frame_flags(), 8);
  ASSERT_EQ(data.motion_data().track_id_size(), 2);
  EXPECT_EQ(data.motion_data().track_id(0), 7);
  EXPECT_EQ(data.motion_data().track_id(1), 9);
  packager.PackFlow(list, nullptr, &data);
  // Both conditions hold at once and their bits are combined to 12.
  EXPECT_EQ(data.frame_flags(), 4 | 8);
}

TEST(FlowPackagerTest, DomainLimitsWithBinarySupport) {
  FlowPackagerOptions options;
  options.set_domain_width(300);
  EXPECT_DEATH(FlowPackager{options}, "Check failed: options.domain_width\\(\\) <= 256 ");
  // A width of exactly 256 passes, so it is the height of 257 that ends the construction.
  options.set_domain_width(256);
  options.set_domain_height(257);
  EXPECT_DEATH(FlowPackager{options}, "Check failed: options.domain_height\\(\\) <= 256 ");

  options.set_domain_width(300);
  // Without binary support the same oversized domain is accepted.
  options.set_binary_tracking_data_support(false);
  FlowPackager packager(options);
  RegionFlowFeatureList list = FrameOf(300, 100);
  // Domain and frame are both 300 wide, so the scale is 1 and x = 299 gives 299.5, the last
  // column. All columns before it are empty and its own start is 0.
  AddFeature(&list, 299, 50, 1, 1);
  TrackingData data;
  packager.PackFlow(list, nullptr, &data);
  EXPECT_EQ(data.domain_width(), 300);
  EXPECT_EQ(data.motion_data().col_starts_size(), 301);
  EXPECT_EQ(data.motion_data().col_starts(299), 0);
}

TEST(FlowPackagerTest, RequiresOutputAndFrameSize) {
  FlowPackager packager{FlowPackagerOptions()};
  TrackingData data;
  // Each call breaks one precondition and keeps the others, so the message shows which check
  // fired. The frame sizes have to be checked before the scales are computed, as those divide by
  // them.
  EXPECT_DEATH(packager.PackFlow(FrameOf(640, 480), nullptr, nullptr),
               "Check failed: tracking_data ");
  EXPECT_DEATH(packager.PackFlow(FrameOf(0, 480), nullptr, &data),
               "Check failed: feature_list.frame_width\\(\\) > 0 ");
  EXPECT_DEATH(packager.PackFlow(FrameOf(640, -1), nullptr, &data),
               "Check failed: feature_list.frame_height\\(\\) > 0 ");
}

}  // namespace
}  // namespace stabilization
}  // namespace video
