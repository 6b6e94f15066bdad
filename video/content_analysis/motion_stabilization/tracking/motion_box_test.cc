// One box followed through sequences of synthetic motion-vector frames.
#include "video/content_analysis/motion_stabilization/tracking/motion_box.h"

#include <cmath>
#include <string>
#include <vector>

#include "camtrack/base/logging.h"
#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/flow_packager/flow_packager.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_flow.h"
#include "video/content_analysis/motion_stabilization/tracking/testing/motion_box_test_peer.h"
#include "video/content_analysis/motion_stabilization/tracking/testing/motion_vector_frames.h"

namespace video {
namespace stabilization {
namespace {

// Steps a single box through synthetic frames and compares the stored states with the motion that
// was put in. Box makes a start state in normalised coordinates, and ObjectFrame turns such a
// state and its motion into motion vectors, so one state serves as both input and ground truth. A
// window must be started with ResetAtFrame before any step can succeed. Results come back through
// StateAtFrame, while a test peer reaches into the window to plant statuses and disparities. Where
// a false return does not tell the cause, the captured log text identifies it.
MotionBoxState Box(float x, float y, float w, float h, float dx = 0, float dy = 0) {
  MotionBoxState state;
  state.set_pos_x(x);
  state.set_pos_y(y);
  state.set_width(w);
  state.set_height(h);
  state.set_dx(dx);
  state.set_dy(dy);
  state.set_inlier_center_x(x + w / 2);
  state.set_inlier_center_y(y + h / 2);
  return state;
}

// A frame whose object region is the box (frame coordinates) moving by
// object_motion (frame coordinates per frame) over a camera translation pan
// (frame coordinates).
MotionVectorFrame ObjectFrame(float aspect, const MotionBoxState& box, Vector2_f object_motion,
                              Vector2_f pan = {0, 0}) {
  // Vectors live in the aspect-corrected domain, so the box, its motion and the pan must all be
  // scaled alike. At aspect 2 the domain is 1 x 0.5, and a box from y = 0.4 to 0.6 becomes 0.2 to
  // 0.3.
  const Vector2_f s = AspectScales(aspect);
  testing::VectorFrameOptions options;
  options.aspect_ratio = aspect;
  options.background = testing::CameraHomography(pan.x * s.x, pan.y * s.y);
  options.object_min = {box.pos_x() * s.x, box.pos_y() * s.y};
  options.object_max = {(box.pos_x() + box.width()) * s.x, (box.pos_y() + box.height()) * s.y};
  options.object_motion = {object_motion.x * s.x, object_motion.y * s.y};
  return testing::MakeVectorFrame(options);
}

// Collects the messages of the library's log.
class LogCapture {
 public:
  // The hook holds a pointer to this object, so the object must stay at its address while
  // installed. Captures must not be nested either, as the inner destructor would also take away
  // the outer one's hook.
  LogCapture() {
    camtrack::SetLogCaptureHook([this](int, const char*, int, const std::string& text) {
      messages_.push_back(text);
    });
  }
  // Runs before messages_ is destroyed, so the hook no longer refers to this object by then.
  ~LogCapture() { camtrack::SetLogCaptureHook(nullptr); }
  bool Saw(const std::string& text) const {
    for (const std::string& m : messages_) {
      // Matches a substring, so text around the expected part of a message does not matter.
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> messages_;
};

TEST(MotionBoxTest, StepsOnlyFromTrackedStatesInTheWindow) {
  // The braces matter: with parentheses this line would declare a function instead of a box.
  MotionBox box{TrackStepOptions()};
  MotionBoxTestPeer peer(&box);
  box.ResetAtFrame(5, Box(0.4f, 0.4f, 0.2f, 0.2f));
  const MotionVectorFrame frame = ObjectFrame(1.0f, Box(0.4f, 0.4f, 0.2f, 0.2f), {0, 0});
  // The window holds frame 5 alone, so frames 4 and 6 have no state to step from, and a refused
  // step must not grow the window.
  EXPECT_FALSE(box.TrackStep(4, frame, true));
  EXPECT_FALSE(box.TrackStep(6, frame, true));
  EXPECT_EQ(peer.states().size(), 1u);
  for (auto status : {MotionBoxState::BOX_UNTRACKED, MotionBoxState::BOX_EMPTY,
                      MotionBoxState::BOX_NO_FEATURES}) {
    // Set through the peer because ResetAtFrame would mark the state as tracked whatever status
    // was passed in.
    peer.states()[0].set_track_status(status);
    EXPECT_FALSE(box.TrackStep(5, frame, true)) << status;
    EXPECT_EQ(peer.states().size(), 1u);
  }
  // A duplicated state still counts as tracked: the same frame that was refused three times above
  // now yields a second state.
  peer.states()[0].set_track_status(MotionBoxState::BOX_DUPLICATED);
  EXPECT_TRUE(box.TrackStep(5, frame, true));
  EXPECT_EQ(peer.states().size(), 2u);
}

TEST(MotionBoxTest, DuplicatedFrameCopiesTheState) {
  MotionBox box{TrackStepOptions()};
  MotionBoxState start = Box(0.3f, 0.2f, 0.2f, 0.3f, 0.01f, 0);
  start.set_prior_weight(0.4f);
  box.ResetAtFrame(0, start);
  // The frame does contain motion of 0.01, so an unchanged pos_x shows that the duplicate flag
  // overrides the vectors.
  MotionVectorFrame frame = ObjectFrame(4.0f / 3, start, {0.01f, 0});
  frame.is_duplicated = true;
  ASSERT_TRUE(box.TrackStep(0, frame, true));
  const MotionBoxState copy = box.StateAtFrame(1);
  EXPECT_EQ(copy.track_status(), MotionBoxState::BOX_DUPLICATED);
  // Compared exactly, since a copied state has no motion applied to it.
  EXPECT_EQ(copy.pos_x(), 0.3f);
  EXPECT_EQ(copy.dx(), 0.01f);
  EXPECT_EQ(copy.prior_weight(), 0.4f);
  // Tracking must be able to resume from a duplicated state once a real frame follows.
  frame.is_duplicated = false;
  EXPECT_TRUE(box.TrackStep(1, frame, true));
}

TEST(MotionBoxTest, EmptyBoxesEndTheTrack) {
  struct Case {
    MotionBoxState box;
  } cases[] = {{Box(1.2f, 0.2f, 0.1f, 0.1f)},     // beyond the right edge
               {Box(0.4f, -0.5f, 0.1f, 0.1f)},    // above the frame
               {Box(0.4f, 0.4f, 0.0009f, 0.1f)},  // too narrow
               {Box(0.4f, 0.4f, 0.1f, 0.0009f)}};
  for (const Case& c : cases) {
    MotionBox box{TrackStepOptions()};
    box.ResetAtFrame(0, c.box);
    LogCapture log;
    EXPECT_FALSE(box.TrackStep(0, ObjectFrame(1.0f, c.box, {0, 0}), true));
    // The return value is the same for every kind of failure, so the log has to show that the box
    // was found empty. The frame in the message is the one stepped from.
    EXPECT_TRUE(log.Saw("Tracking error at 0 status : BOX_EMPTY"));
    // An empty box is not stored, so frame 1 lies outside the window and reads as the default
    // state.
    EXPECT_EQ(box.StateAtFrame(1).track_status(), MotionBoxState::BOX_UNTRACKED);
  }
}

TEST(MotionBoxTest, WithoutVectorsTheBoxMovesWithTheCamera) {
  MotionVectorFrame frame;
  frame.aspect_ratio = 2.0f;  // aspect domain 1 x 0.5
  // The translation is given in the aspect domain, so 0.01 of a height of 0.5 is 0.02 in
  // normalised coordinates. The box therefore moves from 0.4 to 0.42 on both axes.
  frame.background_model = testing::CameraHomography(0.02f, 0.01f);
  {
    MotionBox box{TrackStepOptions()};
    MotionBoxState start = Box(0.4f, 0.4f, 0.2f, 0.2f, 0.002f, 0);
    start.set_track_status(MotionBoxState::BOX_DUPLICATED);
    box.ResetAtFrame(0, start);
    ASSERT_TRUE(box.TrackStep(0, frame, true));
    const MotionBoxState moved = box.StateAtFrame(1);
    // The result is 0.42 and not 0.422: the box's own velocity of 0.002 is not added when there
    // are no vectors.
    EXPECT_NEAR(moved.pos_x(), 0.42f, 1e-6);
    EXPECT_NEAR(moved.pos_y(), 0.42f, 1e-6);
    // The status stays as copied (reset marks it tracked).
    EXPECT_EQ(moved.track_status(), MotionBoxState::BOX_TRACKED);
  }
  {
    MotionBox box{TrackStepOptions()};
    // Differs from the block above only in the speed, 0.004 against 0.002, as the reset discards
    // the other status. A box with that much motion of its own is given up instead of being
    // carried along by the camera.
    box.ResetAtFrame(0, Box(0.4f, 0.4f, 0.2f, 0.2f, 0.004f, 0));
    LogCapture log;
    EXPECT_FALSE(box.TrackStep(0, frame, true));
    EXPECT_TRUE(log.Saw("status : BOX_NO_FEATURES"));
  }
}

// Fills the window with states whose weighted disparity marks a failure
// where the pattern has a 1.
void FillWindow(MotionBoxTestPeer* peer, const std::string& pattern) {
  auto& states = peer->states();
  // Copied by value, because clear() destroys the element that a reference would point to. The
  // start frame of the window is left alone, so character k of the pattern describes the reset
  // frame plus k.
  const MotionBoxState first = states[0];
  states.clear();
  for (char c : pattern) {
    MotionBoxState s = first;
    // With a prior weight of 1 the weighted disparity equals the disparity itself.
    s.set_prior_weight(1);
    s.set_motion_disparity(c == '1' ? 0.9f : 0.8f);  // 0.8 is not above 0.8f
    states.push_back(s);
  }
}

TEST(MotionBoxTest, FailureVerificationForward) {
  struct Case {
    const char* window;  // the new state copies the last one
    bool tracked;
  } cases[] = {
      {"0111111111", false},   // 10 of 11 failing
      {"0011111111", true},    // 9 of 11
      {"1111111111", false},   // 11 of 11
      {"111111111", true},     // 10 states after the step: never verified
      {"10011111111", true},   // the oldest failing state is outside the 11
      {"00011111111", true},
  };
  // A duplicated frame makes the step a pure copy, so the new state fails exactly when the state
  // it was copied from does, and the pattern alone fixes the count.
  MotionVectorFrame duplicated;
  duplicated.is_duplicated = true;
  for (const Case& c : cases) {
    MotionBox box{TrackStepOptions()};
    MotionBoxTestPeer peer(&box);
    box.ResetAtFrame(0, Box(0.4f, 0.4f, 0.2f, 0.2f));
    // Has to follow the reset, which starts a new window and would discard the pattern.
    FillWindow(&peer, c.window);
    const int last = static_cast<int>(std::string(c.window).size()) - 1;
    LogCapture log;
    // Ten failures among the latest 11 states end the track, nine do not. For 10011111111 the step
    // makes 12 states; the latest 11 are two passing ones, eight failing ones and the failing
    // copy, which is 9. Counting the oldest state as well would give 10 and lose the box.
    EXPECT_EQ(box.TrackStep(last, duplicated, true), c.tracked) << c.window;
    EXPECT_EQ(log.Saw("Tracking failed during max track failure verification."), !c.tracked);
    // Unlike an empty box, a state that fails the verification stays in the window, marked
    // untracked. That mark is what makes the further step below fail.
    EXPECT_EQ(peer.states().size(), static_cast<size_t>(last + 2));
    EXPECT_EQ(box.StateAtFrame(last + 1).track_status(),
              c.tracked ? MotionBoxState::BOX_DUPLICATED : MotionBoxState::BOX_UNTRACKED);
    if (!c.tracked) EXPECT_FALSE(box.TrackStep(last + 1, duplicated, true));
  }
}

TEST(MotionBoxTest, BackwardStepPrependsAndVerifiesTheFollowingStates) {
  struct Case {
    const char* window;  // frames 50 ..; the new state copies frame 50
    bool tracked;
  } cases[] = {
      {"01111111111", true},    // counts the new state and 50 .. 59: 9
      {"11111111110", false},   // 11 .. 59 all failing with the copy: 10
      {"0111111111", true},     // 11 states after the step: not verified
      {"1111111111", true},
  };
  MotionVectorFrame duplicated;
  duplicated.is_duplicated = true;
  for (const Case& c : cases) {
    MotionBox box{TrackStepOptions()};
    MotionBoxTestPeer peer(&box);
    box.ResetAtFrame(50, Box(0.4f, 0.4f, 0.2f, 0.2f));
    FillWindow(&peer, c.window);
    // Verification starts one state later than in the forward direction: 11 failing states after
    // the step still pass here, and the check takes effect at 12.
    EXPECT_EQ(box.TrackStep(50, duplicated, false), c.tracked) << c.window;
    // The window start moves back even when the verification fails, so frame 49 maps to the
    // prepended state and not to the default one.
    EXPECT_EQ(peer.queue_start(), 49);
    EXPECT_EQ(box.StateAtFrame(49).track_status(),
              c.tracked ? MotionBoxState::BOX_DUPLICATED : MotionBoxState::BOX_UNTRACKED);
  }

  // Stepping back inside the window overwrites the earlier state.
  MotionBox box{TrackStepOptions()};
  MotionBoxTestPeer peer(&box);
  box.ResetAtFrame(10, Box(0.4f, 0.4f, 0.2f, 0.2f));
  ASSERT_TRUE(box.TrackStep(10, duplicated, false));
  // Were the second step to prepend as well, the window would start at 8 and frame 10 would no
  // longer map to its own state.
  ASSERT_TRUE(box.TrackStep(10, duplicated, false));
  EXPECT_EQ(peer.queue_start(), 9);
  EXPECT_EQ(peer.states().size(), 2u);
}

TEST(MotionBoxTest, BoxLeavingTheFrameIsLost) {
  struct Case {
    float dx;
    bool tracked;
  } cases[] = {{-0.01f, false}, {0.01f, true}};
  for (const Case& c : cases) {
    MotionBox box{TrackStepOptions()};
    // 50 % of the box lies beyond the left edge.
    const MotionBoxState start = Box(-0.1f, 0.4f, 0.2f, 0.2f, c.dx, 0);
    box.ResetAtFrame(0, start);
    EXPECT_EQ(box.TrackStep(0, ObjectFrame(4.0f / 3, start, {c.dx, 0}), true), c.tracked)
        << c.dx;
    // Still more than 30 % outside, but moving back in.
    if (c.tracked) EXPECT_LT(box.StateAtFrame(1).pos_x(), -0.06f);
  }
}

TEST(MotionBoxTest, StateAtFrameAndReset) {
  TrackStepOptions options;
  MotionBox box(options);
  MotionBoxState start = Box(0.3f, 0.3f, 0.2f, 0.1f);
  // A status that forbids stepping, to show that the reset replaces it.
  start.set_track_status(MotionBoxState::BOX_NO_FEATURES);
  box.ResetAtFrame(3, start);
  const MotionBoxState reset = box.StateAtFrame(3);
  EXPECT_EQ(reset.track_status(), MotionBoxState::BOX_TRACKED);
  EXPECT_FLOAT_EQ(reset.inlier_width(), 0.2f);
  EXPECT_FLOAT_EQ(reset.inlier_height(), 0.1f);
  // Extents other than 0 have to survive the reset instead of being replaced by the box size.
  start.set_inlier_width(0.05f);
  start.set_inlier_height(0.07f);
  box.ResetAtFrame(3, start);
  EXPECT_FLOAT_EQ(box.StateAtFrame(3).inlier_width(), 0.05f);

  const MotionBoxState outside = box.StateAtFrame(4);
  // The status is set explicitly and does not merely read as the field's default.
  EXPECT_TRUE(outside.has_track_status());
  EXPECT_EQ(outside.track_status(), MotionBoxState::BOX_UNTRACKED);
  EXPECT_EQ(outside.width(), 0.0f);

  const MotionVectorFrame frame = ObjectFrame(1.0f, start, {0.005f, 0});
  ASSERT_TRUE(box.TrackStep(3, frame, true));
  EXPECT_FALSE(box.StateAtFrame(4).has_internal());

  options.set_return_internal_state(true);
  MotionBox keeping(options);
  keeping.ResetAtFrame(3, start);
  ASSERT_TRUE(keeping.TrackStep(3, frame, true));
  const MotionBoxState with_internal = keeping.StateAtFrame(4);
  ASSERT_TRUE(with_internal.has_internal());
  EXPECT_GT(with_internal.internal().pos_x_size(), 0);
  // The internal lists run in parallel, one score for each position.
  EXPECT_EQ(with_internal.internal().pos_x_size(), with_internal.internal().inlier_score_size());
}

TEST(MotionBoxTest, FollowsAnObjectOverAPanningBackground) {
  // Both aspects are wider than high, so y is scaled by 3/4 and 9/16. An error in converting to or
  // from the aspect domain would show up as vertical drift.
  for (float aspect : {4.0f / 3.0f, 16.0f / 9.0f}) {
    const Vector2_f object{0.01f, 0.004f};
    const Vector2_f pan{-0.002f, 0.001f};
    MotionBox box{TrackStepOptions()};
    MotionBoxState truth = Box(0.1f, 0.2f, 0.2f, 0.2f);
    box.ResetAtFrame(0, truth);
    float worst = 0;
    for (int t = 0; t < 60; ++t) {
      // The frame describes the motion from t to t + 1, so it is built from the truth before that
      // is advanced, and the result is compared with frame t + 1.
      const MotionVectorFrame frame = ObjectFrame(aspect, truth, object, pan);
      ASSERT_TRUE(box.TrackStep(t, frame, true)) << aspect << " frame " << t;
      // In the image the object moves by its own motion plus the pan, 0.008 and 0.005 per frame.
      // After 60 frames the box starts at (0.58, 0.5) and is still fully inside.
      truth.set_pos_x(truth.pos_x() + object.x + pan.x);
      truth.set_pos_y(truth.pos_y() + object.y + pan.y);
      const MotionBoxState state = box.StateAtFrame(t + 1);
      worst = std::max(worst, std::abs(state.pos_x() - truth.pos_x()));
      worst = std::max(worst, std::abs(state.pos_y() - truth.pos_y()));
    }
    EXPECT_LT(worst, 2e-3f) << aspect;
    const MotionBoxState last = box.StateAtFrame(60);
    EXPECT_EQ(last.track_status(), MotionBoxState::BOX_TRACKED);
    // The velocity kept in the state is relative to the background: 0.01, not the 0.008 seen in
    // the image.
    EXPECT_NEAR(last.dx(), object.x, 1e-3) << aspect;
    EXPECT_NEAR(last.dy(), object.y, 1e-3) << aspect;
    EXPECT_FLOAT_EQ(last.prior_weight(), 1.0f);
  }
}

TEST(MotionBoxTest, FollowsAnObjectThroughPackedRegionFlow) {
  // 640 x 480 pixels; the object moves (6.4, 1.92) pixels per frame over a
  // camera pan of (-1.28, 0.48) pixels.
  const Vector2_f object{6.4f, 1.92f};
  // As fractions of 640 x 480 these are the motions of the test above: 0.01 and 0.004 for the
  // object, -0.002 and 0.001 for the pan.
  const Vector2_f pan{-1.28f, 0.48f};
  MotionBoxState truth = Box(0.2f, 0.3f, 0.2f, 0.2f);
  MotionBox box{TrackStepOptions()};
  box.ResetAtFrame(0, truth);
  FlowPackager packager{FlowPackagerOptions()};
  testing::SyntheticFlowOptions flow_options;
  flow_options.grid_columns = 40;
  flow_options.grid_rows = 30;
  flow_options.track_ids = true;
  CameraMotion camera;
  camera.mutable_translation()->set_dx(pan.x);
  camera.mutable_translation()->set_dy(pan.y);
  float worst = 0;
  for (int t = 0; t < 30; ++t) {
    // The object's edges in pixels of the current frame, recomputed for each frame so that the
    // moving region stays under the true box.
    const float x0 = truth.pos_x() * 640, x1 = (truth.pos_x() + truth.width()) * 640;
    const float y0 = truth.pos_y() * 480, y1 = (truth.pos_y() + truth.height()) * 480;
    testing::SyntheticFlow flow =
        testing::MakeSyntheticFlow(flow_options, [&](const Vector2_f& p) {
          const bool on_object = p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1;
          return Vector2_f{p.x + pan.x + (on_object ? object.x : 0),
                           p.y + pan.y + (on_object ? object.y : 0)};
        });
    flow.list.set_long_tracks(true);
    TrackingData data;
    // The vectors reach the box through the packed form and back, so this covers the conversion as
    // well as the tracking.
    packager.PackFlow(flow.list, &camera, &data);
    MotionVectorFrame frame;
    MotionVectorFrameFromTrackingData(data, &frame);
    ASSERT_TRUE(box.TrackStep(t, frame, true)) << t;
    truth.set_pos_x(truth.pos_x() + (object.x + pan.x) / 640);
    truth.set_pos_y(truth.pos_y() + (object.y + pan.y) / 480);
    const MotionBoxState state = box.StateAtFrame(t + 1);
    worst = std::max(worst, std::abs(state.pos_x() - truth.pos_x()));
    worst = std::max(worst, std::abs(state.pos_y() - truth.pos_y()));
  }
  // The bound corresponds to 0.64 pixels across and 0.48 pixels down.
  EXPECT_LT(worst, 1e-3f);
}

TEST(MotionBoxTest, CameraScaleAndRotationByMode) {
  struct Case {
    TrackStepOptions::ScaleRotationMode mode;
    float zoom, rotation;
    float expected_scale, expected_rotation;
  } cases[] = {
      {TrackStepOptions::WITH_CAMERA_SCALE_AND_ROTATION, 1.1f, 0, 1.1f, 0},
      {TrackStepOptions::WITH_CAMERA_SCALE, 1.1f, 0.05f, 1.1f, 0},
      {TrackStepOptions::WITH_CAMERA_ROTATION, 1, 0.05f, 1, 0.05f},
      {TrackStepOptions::WITH_CAMERA_SCALE_AND_ROTATION, 1.1f, 0.05f, 1.1f, 0.05f},
      {TrackStepOptions::TRANSLATION_ONLY, 1.1f, 0.05f, 1, 0},
  };
  for (const Case& c : cases) {
    TrackStepOptions options;
    options.set_scale_rotation_mode(c.mode);
    MotionBox box(options);
    const MotionBoxState start = Box(0.4f, 0.4f, 0.2f, 0.2f);
    box.ResetAtFrame(0, start);
    // The camera zooms and turns about the box centre.
    testing::VectorFrameOptions frame_options;
    frame_options.aspect_ratio = 1.0f;
    // At aspect 1 both coordinate systems agree, and (0.5, 0.5) is the centre of the box. Zoom and
    // turn therefore do not shift the box, and only its scale and rotation can change.
    frame_options.background = testing::CameraHomography(0, 0, c.zoom, c.rotation, {0.5f, 0.5f});
    ASSERT_TRUE(box.TrackStep(0, testing::MakeVectorFrame(frame_options), true));
    const MotionBoxState state = box.StateAtFrame(1);
    EXPECT_NEAR(state.scale(), c.expected_scale, 1e-5) << c.mode;
    // A component the mode does not ask for must stay at its start value, so WITH_CAMERA_SCALE
    // leaves the rotation at 0 although the camera turns by 0.05.
    EXPECT_NEAR(state.rotation(), c.expected_rotation, 1e-5) << c.mode;
  }
}

TEST(MotionBoxTest, SpatialPriorRunsOnASquareFrame) {
  TrackStepOptions options;
  options.set_use_spatial_prior(true);
  MotionBox box(options);
  MotionBoxState truth = Box(0.3f, 0.3f, 0.2f, 0.2f);
  box.ResetAtFrame(0, truth);
  for (int t = 0; t < 5; ++t) {
    ASSERT_TRUE(box.TrackStep(t, ObjectFrame(1.0f, truth, {0.01f, 0}), true));
    truth.set_pos_x(truth.pos_x() + 0.01f);
  }
  const MotionBoxState state = box.StateAtFrame(5);
  // One entry for each cell of a 10 x 10 grid.
  EXPECT_EQ(state.spatial_prior_size(), 100);
  EXPECT_EQ(state.spatial_confidence_size(), 100);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
