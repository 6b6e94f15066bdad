/*
 * Checks the conversion of packed motion and its reversal, first on tiny inputs with hand-computed
 * results, then on a synthetic flow sent through the packager. SmallTrackingData supplies the grid
 * for the conversion tests, which vary its aspect, flags and column starts. The reversal tests
 * build frames directly to reach the domain's edges, models without a usable inverse and position
 * ties. The last test chains packing, conversion and two reversals, and matches the vectors by
 * track id.
 */
#include "video/content_analysis/motion_stabilization/tracking/motion_vector_frame.h"

#include <cmath>
#include <map>
#include <vector>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/flow_packager/flow_packager.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_flow.h"
#include "video/content_analysis/motion_stabilization/tracking/testing/motion_vector_frames.h"

namespace video {
namespace stabilization {
namespace {

// A 4 x 3 grid: column 0 holds row 1, column 1 is empty, column 2 holds rows
// 0 and 2, column 3 is empty.
TrackingData SmallTrackingData(bool track_ids) {
  TrackingData data;
  data.set_domain_width(4);
  data.set_domain_height(3);
  // With this aspect the scales are 1 and 0.75, so a cell measures 0.25 both ways.
  data.set_frame_aspect(4.0f / 3.0f);
  *data.mutable_background_model() = AffineToHomography(MakeAffineModel(1, 0, 1, 0, 0, 1));
  TrackingData_MotionData* m = data.mutable_motion_data();
  m->set_num_elements(3);
  // Interleaved x and y in cells, one pair for each row index below; the pair (0.4, 0.8) becomes
  // (0.1, 0.2) in the domain.
  const float vectors[] = {0.4f, 0.8f, -0.4f, 0.0f, 1.2f, 1.6f};
  for (float v : vectors) m->add_vector_data(v);
  for (int r : {1, 0, 2}) m->add_row_indices(r);
  if (track_ids) {
    for (int id : {11, 12, 13}) m->add_track_id(id);
  }
  // Column c owns the entries from start c up to, but not including, start c + 1. Four columns
  // therefore need five starts, and the repeated 1 and 3 mark the empty columns.
  for (int c : {0, 1, 1, 3, 3}) m->add_col_starts(c);
  return data;
}

TEST(MotionVectorFrameTest, ConvertsPackedDataIntoTheAspectDomain) {
  MotionVectorFrame frame;
  // Differs from the default, so an overwrite by the conversion would show.
  frame.duration_ms = 50;
  MotionVectorFrameFromTrackingData(SmallTrackingData(true), &frame);
  // fx = 1 / 4, fy = 0.75 / 3.
  ASSERT_EQ(frame.motion_vectors.size(), 3u);
  const float expected[][5] = {
      // pos, object, track id
      {0.0f, 0.25f, 0.1f, 0.2f, 11},
      {0.5f, 0.0f, -0.1f, 0.0f, 12},
      {0.5f, 0.5f, 0.3f, 0.4f, 13},
  };
  for (int i = 0; i < 3; ++i) {
    const MotionVector& v = frame.motion_vectors[i];
    EXPECT_FLOAT_EQ(v.pos.x, expected[i][0]) << i;
    EXPECT_FLOAT_EQ(v.pos.y, expected[i][1]) << i;
    EXPECT_FLOAT_EQ(v.object.x, expected[i][2]) << i;
    EXPECT_FLOAT_EQ(v.object.y, expected[i][3]) << i;
    // The id is compared as a float, which is exact for numbers this small.
    EXPECT_EQ(v.track_id, expected[i][4]) << i;
    // One cell to the right is 0.25 of the domain.
    EXPECT_FLOAT_EQ(v.background.x, 0.25f) << i;
    EXPECT_FLOAT_EQ(v.background.y, 0.0f) << i;
  }
  // The shift scales with the cell width, while the diagonal is unchanged because scaling there
  // and back cancels out.
  EXPECT_FLOAT_EQ(frame.background_model.h_02(), 0.25f);
  EXPECT_FLOAT_EQ(frame.background_model.h_00(), 1.0f);
  EXPECT_TRUE(frame.valid_background_model);
  EXPECT_FALSE(frame.is_duplicated);
  EXPECT_FALSE(frame.match_by_position);
  EXPECT_FLOAT_EQ(frame.duration_ms, 50.0f);
  EXPECT_FLOAT_EQ(frame.aspect_ratio, 4.0f / 3.0f);
}

// The limits themselves are accepted: 0.1 gives scales (0.1, 1), hence fx = 0.1 / 4, and 10 gives
// (1, 0.1), hence fy = 0.1 / 3. Beyond them, 0.05 and 12 both yield the square domain's 1 / 4 and
// 1 / 3.
TEST(MotionVectorFrameTest, AspectsOutOfRangeCountAsOne) {
  struct Case {
    float aspect;
    float fx, fy;  // domain units per cell
  } cases[] = {
      {0.05f, 0.25f, 1.0f / 3.0f}, {12.0f, 0.25f, 1.0f / 3.0f},
      {0.1f, 0.025f, 1.0f / 3.0f}, {10.0f, 0.25f, 1.0f / 30.0f},
      {0.5f, 0.125f, 1.0f / 3.0f},
  };
  for (const Case& c : cases) {
    TrackingData data = SmallTrackingData(true);
    data.set_frame_aspect(c.aspect);
    MotionVectorFrame frame;
    MotionVectorFrameFromTrackingData(data, &frame);
    // The frame reports the aspect it was given, even where the coordinates were computed with 1.
    EXPECT_FLOAT_EQ(frame.aspect_ratio, c.aspect);
    ASSERT_EQ(frame.motion_vectors.size(), 3u);
    // The last vector sits in column 2, row 2, so both factors show in its position.
    EXPECT_FLOAT_EQ(frame.motion_vectors[2].pos.x, 2 * c.fx) << c.aspect;
    EXPECT_FLOAT_EQ(frame.motion_vectors[2].pos.y, 2 * c.fy) << c.aspect;
    EXPECT_FLOAT_EQ(frame.motion_vectors[2].object.y, 1.6f * c.fy) << c.aspect;
  }
}

TEST(MotionVectorFrameTest, FlagsTrackIdsAndEmptyColumns) {
  TrackingData data = SmallTrackingData(false);
  // Sets the three bits the conversion reads; the first one marks the background model as invalid.
  data.set_frame_flags(4 | 8 | 16);
  MotionVectorFrame frame;
  MotionVectorFrameFromTrackingData(data, &frame);
  EXPECT_FALSE(frame.valid_background_model);
  EXPECT_TRUE(frame.is_duplicated);
  EXPECT_TRUE(frame.match_by_position);
  // The stored model is still converted; the vectors carry no background.
  EXPECT_FLOAT_EQ(frame.background_model.h_02(), 0.25f);
  ASSERT_EQ(frame.motion_vectors.size(), 3u);
  for (const MotionVector& v : frame.motion_vectors) {
    EXPECT_EQ(v.track_id, -1);
    EXPECT_EQ(v.background.x, 0.0f);
    EXPECT_EQ(v.background.y, 0.0f);
  }

  // Without data: no vectors, an identity background.
  MotionVectorFrameFromTrackingData(TrackingData(), &frame);
  // The frame still held three vectors and an invalid model from the previous call, so this also
  // shows that reuse leaves nothing behind.
  EXPECT_TRUE(frame.motion_vectors.empty());
  EXPECT_TRUE(frame.valid_background_model);

  EXPECT_DEATH(MotionVectorFrameFromTrackingData(data, nullptr),
               "'motion_vector_frame' Must be non NULL");
  // Column starts that leave the vectors are a broken layout.
  data.mutable_motion_data()->set_col_starts(4, 9);
  EXPECT_DEATH(MotionVectorFrameFromTrackingData(data, &frame), "Check failed: ");
}

TEST(MotionVectorFrameTest, ReversalDropsVectorsLeavingTheDomain) {
  testing::VectorFrameOptions options;
  options.aspect_ratio = 1.0f;
  options.spacing = 0.125f;
  options.background = testing::CameraHomography(2.0f, 0.0f);  // all leave
  const MotionVectorFrame frame = testing::MakeVectorFrame(options);
  // A spacing of 0.125 fills the unit square with 8 x 8 vectors.
  ASSERT_EQ(frame.motion_vectors.size(), 64u);
  MotionVectorFrame reversed;
  InvertMotionVectorFrame(frame, &reversed);
  EXPECT_TRUE(reversed.motion_vectors.empty());
  EXPECT_FLOAT_EQ(reversed.background_model.h_02(), -2.0f);

  // Half of the columns stay; the right edge belongs to the domain.
  options.background = testing::CameraHomography(0.5f, 0.0f);
  InvertMotionVectorFrame(testing::MakeVectorFrame(options), &reversed);
  // Columns start at 0.0625, so after the shift the first four lie between 0.5625 and 0.9375 and
  // the fifth would be at 1.0625. Four columns of eight remain.
  EXPECT_EQ(reversed.motion_vectors.size(), 32u);
  EXPECT_FLOAT_EQ(reversed.motion_vectors.front().pos.x, 0.5625f);
  EXPECT_FLOAT_EQ(reversed.motion_vectors.front().background.x, -0.5f);

  // The vector ends at (1, 0), on two borders at once, and is kept because the bounds are
  // inclusive. The default aspect of 1 makes the domain the unit square.
  MotionVectorFrame edge;
  edge.motion_vectors.resize(1);
  edge.motion_vectors[0].pos = {0.5f, 0.5f};
  edge.motion_vectors[0].object = {0.5f, -0.5f};
  InvertMotionVectorFrame(edge, &reversed);
  ASSERT_EQ(reversed.motion_vectors.size(), 1u);
  EXPECT_FLOAT_EQ(reversed.motion_vectors[0].object.x, -0.5f);
  EXPECT_DEATH(InvertMotionVectorFrame(edge, nullptr), "'output' Must be non NULL");
}

TEST(MotionVectorFrameTest, SingularBackgroundsReverseToIdentity) {
  // The determinant is 1 * 4 - 2 * 2 = 0, so no inverse exists.
  const Homography singular = AffineToHomography(MakeAffineModel(0.1f, 0, 1, 2, 2, 4));
  // The determinant is -1. The matrix has an inverse, yet a mirroring camera is expected to end as
  // the identity too.
  const Homography mirror = AffineToHomography(MakeAffineModel(0, 0, -1, 0, 0, 1));
  for (const Homography& h : {singular, mirror}) {
    MotionVectorFrame frame;
    frame.background_model = h;
    // Values other than the defaults show that the remaining fields are copied even when the model
    // is replaced.
    frame.is_duplicated = true;
    frame.duration_ms = 20;
    frame.aspect_ratio = 0.5f;
    MotionVectorFrame reversed;
    InvertMotionVectorFrame(frame, &reversed);
    EXPECT_EQ(reversed.background_model.SerializeAsString(), "");
    EXPECT_TRUE(reversed.is_duplicated);
    EXPECT_FLOAT_EQ(reversed.duration_ms, 20.0f);
    EXPECT_FLOAT_EQ(reversed.aspect_ratio, 0.5f);
  }
}

TEST(MotionVectorFrameTest, ReversalKeepsThePositionOrder) {
  // Next positions out of order; two vectors land on the same point.
  MotionVectorFrame frame;
  // Each row holds a start and the point to land on. Multiples of 1 / 8 are exact in float, so the
  // last two rows tie exactly.
  const float moves[][4] = {{0.125f, 0.125f, 0.5f, 0.5f},
                            {0.25f, 0.125f, 0.125f, 0.25f},
                            {0.375f, 0.125f, 0.375f, 0.5f},
                            {0.5f, 0.125f, 0.375f, 0.5f}};
  for (int i = 0; i < 4; ++i) {
    MotionVector v;
    v.pos = {moves[i][0], moves[i][1]};
    v.object = {moves[i][2] - v.pos.x, moves[i][3] - v.pos.y};
    v.track_id = i;
    frame.motion_vectors.push_back(v);
  }
  MotionVectorFrame reversed;
  InvertMotionVectorFrame(frame, &reversed);
  ASSERT_EQ(reversed.motion_vectors.size(), 4u);
  // An equal position met later goes before the one already there.
  const int order[] = {1, 3, 2, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reversed.motion_vectors[i].track_id, order[i]);
}

TEST(MotionVectorFrameTest, PackConvertAndReverseTwiceRoundTrips) {
  testing::SyntheticFlowOptions flow_options;
  // Ids tie the frames together below; list indices cannot, since reversal drops and reorders
  // vectors.
  flow_options.track_ids = true;
  const Homography camera = AffineToHomography(MakeAffineModel(6, -4, 1.02f, 0.01f, -0.01f, 1.02f));
  testing::SyntheticFlow flow =
      testing::MakeSyntheticFlow(flow_options, testing::HomographyMotion(camera));
  flow.list.set_long_tracks(true);
  CameraMotion motion;
  *motion.mutable_homography() = camera;

  TrackingData data;
  FlowPackager{FlowPackagerOptions()}.PackFlow(flow.list, &motion, &data);
  MotionVectorFrame frame;
  MotionVectorFrameFromTrackingData(data, &frame);
  ASSERT_EQ(frame.motion_vectors.size(), static_cast<size_t>(flow.list.feature_size()));

  // The converted background model maps each position onto its background
  // motion; the object motion is only the quantisation of the position.
  for (const MotionVector& v : frame.motion_vectors) {
    // Compares two routes to the same motion: the rescaled model applied in the domain, and the
    // cell model's displacement scaled afterwards.
    const Vector2_f moved = ProjectPointByHomography(frame.background_model, v.pos);
    EXPECT_NEAR(moved.x - v.pos.x, v.background.x, 1e-5);
    EXPECT_NEAR(moved.y - v.pos.y, v.background.y, 1e-5);
    EXPECT_LT(std::hypot(v.object.x, v.object.y), 2e-4);
  }

  MotionVectorFrame reversed, twice;
  InvertMotionVectorFrame(frame, &reversed);
  InvertMotionVectorFrame(reversed, &twice);
  // Some vectors may leave with the camera, but enough must remain for the comparison below to
  // mean something.
  ASSERT_GT(reversed.motion_vectors.size(), frame.motion_vectors.size() / 2);
  // The second reversal brings the vectors back to their starting points inside the domain, so it
  // should drop none.
  ASSERT_EQ(twice.motion_vectors.size(), reversed.motion_vectors.size());
  // The pointers refer into frame.motion_vectors, which must not change while the map is in use.
  std::map<int, const MotionVector*> original;
  for (const MotionVector& v : frame.motion_vectors) original[v.track_id] = &v;
  for (const MotionVector& v : twice.motion_vectors) {
    const MotionVector& o = *original.at(v.track_id);
    // Positions went through additions in both directions and may differ by rounding, whereas the
    // motions were merely negated twice.
    EXPECT_NEAR(v.pos.x, o.pos.x, 1e-6);
    EXPECT_NEAR(v.pos.y, o.pos.y, 1e-6);
    EXPECT_FLOAT_EQ(v.background.x, o.background.x);
    EXPECT_FLOAT_EQ(v.object.y, o.object.y);
  }
  bool ok = false;
  // Inverting the reversed model again should give the converted one, apart from rounding.
  const Homography back = InvertHomography(reversed.background_model, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NEAR(back.h_02(), frame.background_model.h_02(), 1e-6);
  EXPECT_NEAR(back.h_01(), frame.background_model.h_01(), 1e-6);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
