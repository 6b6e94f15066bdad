// The weighting and estimation stages of a box step.
#include <cmath>
#include <numeric>
#include <vector>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/tracking/motion_box.h"
#include "video/content_analysis/motion_stabilization/tracking/testing/motion_box_test_peer.h"
#include "video/content_analysis/motion_stabilization/tracking/testing/motion_vector_frames.h"

namespace video {
namespace stabilization {
namespace {

// Feeds hand-made vectors and states to the separate stages of a box step, where a full step would
// hide which stage went wrong. The stages follow the data: selection gives prior weights, an
// optional initialisation suppresses minority motions, the translation estimate turns weights into
// inverse residuals, and classification turns those into remembered inliers, from which centre and
// extent are measured. Disparity, spatial falloff and the residual metric are checked by
// themselves. The fixture's tests share one box and a peer bound to it, so options are changed by
// assigning into that box.
MotionBoxState BoxState(float x, float y, float w, float h) {
  MotionBoxState state;
  state.set_pos_x(x);
  state.set_pos_y(y);
  state.set_width(w);
  state.set_height(h);
  state.set_inlier_center_x(x + w / 2);
  state.set_inlier_center_y(y + h / 2);
  return state;
}

// An id of -1 marks a vector without a track.
MotionVector Vector(float x, float y, float ox, float oy, int id = -1) {
  MotionVector v;
  v.pos = {x, y};
  v.object = {ox, oy};
  v.track_id = id;
  return v;
}

// The pointers refer into the argument, which must outlive them and must not be resized in the
// meantime.
std::vector<const MotionVector*> Pointers(const std::vector<MotionVector>& vectors) {
  std::vector<const MotionVector*> out;
  for (const MotionVector& v : vectors) out.push_back(&v);
  return out;
}

class MotionBoxWeightsTest : public ::testing::Test {
 protected:
  MotionBoxWeightsTest() : box_(TrackStepOptions()), peer_(&box_) {}

  void UseOptions(const TrackStepOptions& options) {
    // Assigned in place, because peer_ was built from the address of box_ and has to keep reaching
    // the same object.
    box_ = MotionBox(options);
  }

  // Selection over every vector of the frame.
  int Select(const std::vector<MotionVector>& vectors, const Vector2_f& top_left,
             const Vector2_f& bottom_right, const MotionBoxState& state, bool by_position,
             std::vector<const MotionVector*>* selected, std::vector<float>* weights,
             const std::vector<const MotionBoxState*>& history = {}) {
    // The box arguments decide which vectors are candidates, while the state supplies their
    // weights, so tests can vary the two independently.
    return peer_.SelectVectors(vectors, 0, static_cast<int>(vectors.size()), top_left,
                               bottom_right, state, /*use_motion=*/true, 1.0f, 0.05f,
                               by_position, history, selected, weights);
  }

  MotionBox box_;
  MotionBoxTestPeer peer_;
};

TEST_F(MotionBoxWeightsTest, SelectionKeepsVectorsOnTheTopAndBottomEdges) {
  testing::VectorFrameOptions options;
  options.aspect_ratio = 1.0f;
  // A spacing of 1/16 is exact in binary. The rows thus fall precisely on the edges used below,
  // and the result depends on the comparison and not on rounding.
  options.spacing = 0.0625f;  // rows at 0.03125 + k * 0.0625, exactly
  const MotionVectorFrame frame = testing::MakeVectorFrame(options);
  const MotionBoxState state = BoxState(0.3f, 0.3f, 0.4f, 0.4f);
  std::vector<const MotionVector*> selected;
  std::vector<float> weights;
  // Rows 5 (0.34375) to 10 (0.65625), edges included: 6 rows of 16.
  Select(frame.motion_vectors, {0, 0.34375f}, {1, 0.65625f}, state, false, &selected,
         &weights);
  EXPECT_EQ(selected.size(), 6u * 16u);
  EXPECT_FLOAT_EQ(std::accumulate(weights.begin(), weights.end(), 0.0f), 1.0f);
  // Moving both edges inwards by 0.00001 drops rows 5 and 10 and leaves four rows of 16.
  Select(frame.motion_vectors, {0, 0.34376f}, {1, 0.65624f}, state, false, &selected,
         &weights);
  EXPECT_EQ(selected.size(), 4u * 16u);
}

TEST_F(MotionBoxWeightsTest, EdgeLinesApplyOnlyAboveARotationOf001) {
  testing::VectorFrameOptions options;
  options.aspect_ratio = 1.0f;
  options.spacing = 0.0625f;
  const MotionVectorFrame frame = testing::MakeVectorFrame(options);
  struct Case {
    float rotation;
    bool far_vector_selected;
  } cases[] = {{0.0f, true}, {0.01f, true}, {-0.01f, true}, {0.02f, false}, {-0.5f, false}};
  for (const Case& c : cases) {
    MotionBoxState state = BoxState(0.4f, 0.4f, 0.2f, 0.2f);
    state.set_rotation(c.rotation);
    std::vector<const MotionVector*> selected;
    std::vector<float> weights;
    // The bounds cover the whole frame, so only the edge lines of the rotated box can reject a
    // vector.
    Select(frame.motion_vectors, {0, 0}, {1, 1}, state, false, &selected, &weights);
    bool far = false, center = false;
    for (const MotionVector* v : selected) {
      // Matches the four vectors at 0.03125 and 0.09375 in the corner, far outside the box from
      // 0.4 to 0.6. They stay selected up to a rotation of exactly 0.01 in either direction.
      far = far || (v->pos.x < 0.1f && v->pos.y < 0.1f);
      // The grid point 7 steps from the first lies inside the box at all of these rotations, so it
      // guards against lines that reject everything.
      center = center || (v->pos.x == 0.46875f && v->pos.y == 0.46875f);
    }
    EXPECT_EQ(far, c.far_vector_selected) << c.rotation;
    EXPECT_TRUE(center) << c.rotation;
  }
}

// Vector A is remembered (or not) as an inlier or an outlier; B, further
// down, never is. The factor is A's weight relative to B's with the memory,
// divided by the same ratio without it.
TEST_F(MotionBoxWeightsTest, RememberedInliersAreBoostedAndOutliersPenalised) {
  enum Memory { kInlier, kOutlier, kHistoryOutlier };
  struct Case {
    const char* name;
    float prior_weight, kinetic_energy, object_speed;
    Memory memory;
    bool by_position;
    float factor;
  } cases[] = {
      // A new box (no prior, no kinetic energy): inliers x20, outliers /20,
      // and neither fast nor slow vectors are favoured.
      {"still inlier", 0, 0, 0, kInlier, false, 20},
      {"still outlier", 0, 0, 0, kOutlier, false, 1 / 20.0f},
      {"still history outlier", 0, 0, 0, kHistoryOutlier, false, 1 / 20.0f},
      {"still inlier by position", 0, 0, 0, kInlier, true, 20},
      {"still outlier by position", 0, 0, 0, kOutlier, true, 1 / 20.0f},
      {"fast inlier", 0, 0, 0.01f, kInlier, false, 20},
      {"fast outlier", 0, 0, 0.01f, kOutlier, false, 1 / 20.0f},
      // Kinetic energy at the high level without a prior: the inlier boost
      // falls to 5, slow non-inliers are halved and fast non-outliers x5.
      {"kinetic still inlier", 0, 0.004f, 0, kInlier, false, 10},
      {"kinetic fast outlier", 0, 0.004f, 0.01f, kOutlier, false, 1 / 100.0f},
      // High kinetic energy and history: inlier boost 5, acceleration 5.
      {"energetic inlier", 0.5f, 1, 0.01f, kInlier, false, 4},
      {"energetic outlier", 0.5f, 1, 0.01f, kOutlier, false, 1 / 500.0f},
  };
  const std::vector<MotionVector> vectors = {Vector(0.5f, 0.5f, 0, 0, 1),
                                             Vector(0.5f, 0.55f, 0, 0, 2)};
  for (const Case& c : cases) {
    std::vector<MotionVector> moving = vectors;
    // Both vectors get the same speed, so a preference for fast or slow vectors can separate them
    // only through what is remembered about A.
    for (MotionVector& v : moving) v.object = {c.object_speed, 0};
    MotionBoxState plain = BoxState(0.4f, 0.4f, 0.2f, 0.2f);
    plain.set_prior_weight(c.prior_weight);
    plain.set_kinetic_energy(c.kinetic_energy);
    MotionBoxState remembered = plain;
    MotionBoxState history;
    const Vector2_f a = moving[0].pos;
    // Remembered positions are integers scaled by 16383 and truncated, so 0.5 is stored as 8191.
    // The lists hold x and y in turn.
    const uint32_t qa[2] = {static_cast<uint32_t>(a.x * 16383), static_cast<uint32_t>(a.y * 16383)};
    switch (c.memory) {
      case kInlier:
        // Both the id and the position are stored, so one setup serves matching by id and by
        // position.
        remembered.add_inlier_ids(1);
        remembered.add_inlier_length(1);
        remembered.add_inlier_positions(qa[0]);
        remembered.add_inlier_positions(qa[1]);
        break;
      case kOutlier:
        remembered.add_outlier_ids(1);
        remembered.add_outlier_positions(qa[0]);
        remembered.add_outlier_positions(qa[1]);
        break;
      case kHistoryOutlier:
        // The outlier is placed in an earlier state only, and the current state knows nothing of
        // it.
        history.add_outlier_ids(1);
        break;
    }
    std::vector<const MotionVector*> selected;
    std::vector<float> with, without;
    Select(moving, {0, 0}, {1, 1}, plain, c.by_position, &selected, &without);
    // The history is passed in every case but stays empty except for the history outlier.
    Select(moving, {0, 0}, {1, 1}, remembered, c.by_position, &selected, &with, {&history});
    ASSERT_EQ(with.size(), 2u);
    // Dividing the two ratios cancels the spatial weights and the normalisation. In the kinetic
    // still inlier case A gains 5 while B, a slow non-inlier, is halved, so 5 / 0.5 = 10. For the
    // kinetic fast outlier A is divided by 20 and B multiplied by 5, which gives 1/100.
    const float factor = (with[0] / with[1]) / (without[0] / without[1]);
    EXPECT_NEAR(factor, c.factor, c.factor * 1e-4) << c.name;
  }
}

TEST_F(MotionBoxWeightsTest, AllZeroPriorWeightsStayZero) {
  // A tiny box far from every vector: every spatial weight underflows.
  const MotionBoxState state = BoxState(0.9f, 0.9f, 0.001f, 0.001f);
  const std::vector<MotionVector> vectors = {Vector(0.1f, 0.1f, 0, 0),
                                             Vector(0.2f, 0.3f, 0, 0)};
  std::vector<const MotionVector*> selected;
  std::vector<float> weights;
  EXPECT_EQ(Select(vectors, {0, 0}, {1, 1}, state, false, &selected, &weights), 0);
  ASSERT_EQ(weights.size(), 2u);
  EXPECT_EQ(weights[0], 0.0f);
  EXPECT_EQ(weights[1], 0.0f);

  EXPECT_DEATH(peer_.SelectVectors(vectors, 0, 2, {0, 0}, {1, 1}, state, true, 1, 0.05f,
                                   false, {}, &selected, nullptr),
               "Check failed: weights ");
  // A box of zero width has no inverse size, so the selection aborts before dividing. The pattern
  // accepts both spellings of the member in the message.
  EXPECT_DEATH(Select(vectors, {0, 0}, {1, 1}, BoxState(0, 0, 0, 0.1f), false, &selected,
                      &weights),
               "Check failed: box_domain.x\\(\\) > 0.0f |Check failed: box_domain.x > 0.0f ");
}

TEST_F(MotionBoxWeightsTest, RobustInitialisationIsOffByDefault) {
  const std::vector<MotionVector> vectors = {Vector(0.1f, 0.1f, 0.01f, 0),
                                             Vector(0.2f, 0.1f, -0.01f, 0)};
  std::vector<float> weights = {0.7f, 0.3f};
  // Two opposite motions, which an active initialisation would have to tell apart, keep their
  // weights untouched.
  peer_.InitializeIrlsWeights(Pointers(vectors), {1, 1}, &weights);
  EXPECT_EQ(weights, (std::vector<float>{0.7f, 0.3f}));
}

TEST_F(MotionBoxWeightsTest, RobustInitialisationKeepsTheLargestGroup) {
  TrackStepOptions options;
  options.mutable_irls_initialization()->set_activated(true);
  UseOptions(options);

  const std::vector<MotionVector> one = {Vector(0.1f, 0.1f, 0.01f, 0.02f)};
  // A lone vector has nothing to be compared with and keeps its weight even when the option is
  // active.
  std::vector<float> weight = {0.3f};
  peer_.InitializeIrlsWeights(Pointers(one), {1, 1}, &weight);
  EXPECT_EQ(weight[0], 0.3f);

  // 70 vectors of one motion, 30 of another.
  std::vector<MotionVector> vectors;
  std::vector<float> weights;
  for (int i = 0; i < 100; ++i) {
    // Three of every ten vectors form the minority, so the two groups are interleaved and their
    // order gives no hint.
    const bool outlier = i % 10 < 3;
    vectors.push_back(Vector(0.01f * i, 0.5f, outlier ? -0.01f : 0.01f, outlier ? 0.005f : 0));
    weights.push_back(0.001f * (1 + i % 7));
  }
  // Kept aside because the initialisation rewrites the weights in place.
  std::vector<float> initial = weights;
  peer_.InitializeIrlsWeights(Pointers(vectors), {1, 1}, &weights);
  std::vector<float> inlier_weights;
  for (int i = 0; i < 100; ++i) {
    if (i % 10 >= 3) inlier_weights.push_back(initial[i]);
  }
  // Element 35 of 70 is the upper median. Each weight from 0.001 to 0.007 occurs ten times in the
  // larger group, so the median is 0.004: a weight of 0.001 is raised to it and 0.007 stays.
  std::nth_element(inlier_weights.begin(), inlier_weights.begin() + 35, inlier_weights.end());
  const float median = inlier_weights[35];
  for (int i = 0; i < 100; ++i) {
    if (i % 10 < 3) {
      // The minority keeps a tiny weight instead of 0.
      EXPECT_EQ(weights[i], 1e-10f) << i;
    } else {
      EXPECT_EQ(weights[i], std::max(initial[i], median)) << i;
    }
  }
  // The same input must give identical weights on a second call, so the choice of group may not
  // depend on earlier calls.
  std::vector<float> again = initial;
  peer_.InitializeIrlsWeights(Pointers(vectors), {1, 1}, &again);
  EXPECT_EQ(again, weights);
}

TEST_F(MotionBoxWeightsTest, OneIrlsIterationGivesPlainInverseResiduals) {
  TrackStepOptions options;
  options.set_irls_iterations(1);
  UseOptions(options);
  struct Case {
    Vector2_f scale;
    std::vector<MotionVector> vectors;
    Vector2_f translation;
    std::vector<float> residuals;
  } cases[] = {
      {{1, 1},
       {Vector(0, 0, 0.01f, 0), Vector(0, 0, 0.02f, 0), Vector(0, 0, 0.03f, 0)},
       {0.02f, 0},
       {0.01f, 0, 0.01f}},
      // Residuals across the motion count s.y = 2 times.
      {{0.5f, 2}, {Vector(0, 0, 0.02f, 0.01f), Vector(0, 0, 0.02f, -0.01f)}, {0.02f, 0},
       {0.02f, 0.02f}},
  };
  for (const Case& c : cases) {
    // Equal weights that sum to 1 make the first estimate the plain mean of the motions.
    const std::vector<float> prior(c.vectors.size(), 1.0f / c.vectors.size());
    std::vector<float> weights = prior;
    Vector2_f t;
    peer_.EstimateTranslation(Pointers(c.vectors), prior, c.scale, &weights, &t);
    EXPECT_NEAR(t.x, c.translation.x, 1e-7);
    EXPECT_NEAR(t.y, c.translation.y, 1e-7);
    for (size_t j = 0; j < weights.size(); ++j) {
      // The motions 0.01, 0.02 and 0.03 average 0.02, so the outer vectors get about 1 / 0.01 =
      // 100. The added 1e-8 keeps the middle one, with residual 0, finite at 1e8. In the second
      // case the deviation of 0.01 lies across the motion and counts double, which gives 1 / 0.02
      // = 50.
      EXPECT_NEAR(weights[j], 1 / (c.residuals[j] + 1e-8f), weights[j] * 1e-4) << j;
    }
  }
}

TEST_F(MotionBoxWeightsTest, IrlsRecoversAnObjectTranslation) {
  testing::VectorFrameOptions options;
  options.object_min = {0.3f, 0.2f};
  options.object_max = {0.6f, 0.5f};
  options.object_motion = {0.013f, -0.007f};
  const MotionVectorFrame frame = testing::MakeVectorFrame(options);
  std::vector<const MotionVector*> object;
  std::vector<float> prior;
  for (const MotionVector& v : frame.motion_vectors) {
    // The background has no motion of its own, so a non-zero x picks out exactly the object's
    // vectors.
    if (v.object.x != 0) {
      object.push_back(&v);
      // Uneven weights that are not normalised: each is about 0.8 or more, so over 100 of them sum
      // far above 1. The estimate has to divide by their sum to return the common motion.
      prior.push_back(0.5f + v.pos.x);
    }
  }
  ASSERT_GT(object.size(), 100u);
  std::vector<float> weights = prior;
  Vector2_f t;
  peer_.EstimateTranslation(object, prior, {1, 1}, &weights, &t);
  EXPECT_NEAR(t.x, 0.013f, 1e-6);
  EXPECT_NEAR(t.y, -0.007f, 1e-6);

  EXPECT_DEATH(peer_.EstimateTranslation(object, prior, {1, 1}, nullptr, &t),
               "'weights' Must be non NULL");
  EXPECT_DEATH(peer_.EstimateTranslation(object, prior, {1, 1}, &weights, nullptr),
               "'translation' Must be non NULL");
  // Three weights for more than 100 vectors: the sizes must match, since weights are paired with
  // vectors by index.
  std::vector<float> short_weights(3);
  EXPECT_DEATH(peer_.EstimateTranslation(object, prior, {1, 1}, &short_weights, &t),
               "Check failed: num_vectors == weights->size\\(\\) ");
}

// Runs the classification of vectors whose IRLS weights are given.
struct Classified {
  MotionBoxState out;
  // q receives the inlier weights and d the densities, one entry for each vector.
  std::vector<float> q, d;
  int continued = 0, swapped = 0;
  float motion_inliers = 0, kinetic = 0;
};

Classified Classify(const MotionBoxTestPeer& peer, float g, const MotionBoxState& in,
                    const std::vector<MotionVector>& vectors, const std::vector<float>& irls) {
  Classified r;
  const std::vector<const MotionVector*> ptrs = Pointers(vectors);
  std::vector<Vector2_f> grid;
  ComputeGridPositions({0, 0}, {1, 1}, ptrs, &grid);
  // A constant prior weight, so differences between vectors come from the IRLS weights, the ids
  // and the positions.
  const std::vector<float> prior(vectors.size(), 0.25f);
  peer.ClassifyInliers(g, in, ptrs, grid, prior, irls, &r.out, &r.q, &r.d, &r.continued,
                       &r.swapped, &r.motion_inliers, &r.kinetic);
  return r;
}

TEST_F(MotionBoxWeightsTest, ClassificationRemembersInliersAndOutliers) {
  MotionBoxState in = BoxState(0.3f, 0.3f, 0.4f, 0.4f);
  // Id 5 occurs twice, with run lengths 2 and 4. The longer run is the one continued, so the new
  // length is 4 + 1 = 5.
  for (uint32_t id : {5u, 5u, 7u, 8u}) in.add_inlier_ids(id);
  for (uint32_t length : {2u, 4u, 1u, 3u}) in.add_inlier_length(length);
  in.add_outlier_ids(9);
  in.set_prior_weight(1);
  in.add_inlier_ids(99);  // stale lists to be cleared from out
  // The output starts as a copy of the input with its lists filled, which the Classify helper
  // cannot do. Lists that were appended to instead of cleared would show up in the sizes below.
  MotionBoxState out = in;
  const std::vector<MotionVector> vectors = {
      Vector(0.5f, 0.25f, 0, 0, 5),      // inlier, continues a run of 4
      Vector(0.6f, 0.5f, 0.01f, 0, -1),  // inlier without id
      Vector(0.4f, 0.4f, 0.03f, 0, 9),   // inlier, was an outlier
      Vector(0.7f, 0.7f, 0, 0, -1),      // outlier without id
      Vector(0.2f, 0.2f, 0, 0, 11),      // neither
  };
  // These stand for inverse residuals, so larger means a better fit: 500 and above count fully, 10
  // not at all, and 325 in between gives 0.3.
  const std::vector<float> irls = {1000, 500, 600, 10, 325};
  Classified r;
  {
    const std::vector<const MotionVector*> ptrs = Pointers(vectors);
    std::vector<Vector2_f> grid;
    ComputeGridPositions({0, 0}, {1, 1}, ptrs, &grid);
    const std::vector<float> prior(vectors.size(), 0.25f);
    peer_.ClassifyInliers(1.0f, in, ptrs, grid, prior, irls, &out, &r.q, &r.d,
                          &r.continued, &r.swapped, &r.motion_inliers, &r.kinetic);
  }
  // The vector with 0.3 belongs to neither group: id 11 appears in no list below.
  EXPECT_EQ(r.q, (std::vector<float>{1, 1, 1, 0, 0.3f}));
  // The inlier without an id is left out, and so are 7 and 8, which no vector continued. Id 9
  // changed from outlier to inlier and begins a run of length 1.
  EXPECT_EQ(std::vector<uint32_t>(out.inlier_ids().begin(), out.inlier_ids().end()),
            (std::vector<uint32_t>{5, 9}));
  EXPECT_EQ(std::vector<uint32_t>(out.inlier_length().begin(), out.inlier_length().end()),
            (std::vector<uint32_t>{5, 1}));
  // 0.5 and 0.25 stored truncated.
  EXPECT_EQ(out.inlier_positions(0), 8191u);
  EXPECT_EQ(out.inlier_positions(1), 4095u);
  // The id-less outlier is remembered as an unsigned -1.
  ASSERT_EQ(out.outlier_ids_size(), 1);
  EXPECT_EQ(out.outlier_ids(0), 4294967295u);
  EXPECT_EQ(out.outlier_positions_size(), 2);
  EXPECT_EQ(r.continued, 1);
  EXPECT_EQ(r.swapped, 1);
  // The id-less inlier counts in the density grid and the kinetic sums.
  EXPECT_GT(r.d[1], 0.0f);
  EXPECT_LE(r.d[1], 2.0f);
  EXPECT_EQ(r.d[3], 0.0f);
  // Only full inliers enter the average. Adding the resting vector of weight 0.3 would lower it
  // from 0.04 / 3 to 0.04 / 3.3.
  EXPECT_NEAR(r.kinetic, (0.0f + 0.01f + 0.03f) / 3, 1e-7);
  // Previous speed 0: motion inliers move slower than 0.002 (prior weight 1).
  EXPECT_FLOAT_EQ(r.motion_inliers, 0.25f);
}

TEST_F(MotionBoxWeightsTest, PositionGateBelowADiscriminationOfHalf) {
  struct Case {
    float g, prior_weight;
    size_t remembered;
  } cases[] = {{0.4f, 0.5f, 1}, {0.49f, 1.0f, 1}, {0.5f, 0.5f, 2}, {0.4f, 0.0f, 2}};
  // Inlier centre (0.5, 0.5), half-sizes 0.11: (0.61, 0.5) on the edge is in.
  const std::vector<MotionVector> vectors = {Vector(0.61f, 0.5f, 0, 0, 1),
                                             Vector(0.8f, 0.5f, 0, 0, 2)};
  for (const Case& c : cases) {
    MotionBoxState in = BoxState(0.4f, 0.4f, 0.2f, 0.2f);
    // The extent is 0.2, and the gate reaches 1.1 times half of it, which gives the 0.11 on each
    // side of the centre.
    in.set_inlier_width(0.2f);
    in.set_inlier_height(0.2f);
    in.set_prior_weight(c.prior_weight);
    // Both vectors fit the motion fully, so only the gate can drop the second. It applies when g
    // is below 0.5 and the state has a prior weight; a new box with weight 0 remembers both.
    const Classified r = Classify(peer_, c.g, in, vectors, {1000, 1000});
    EXPECT_EQ(static_cast<size_t>(r.out.inlier_ids_size()), c.remembered) << c.g;
    EXPECT_EQ(r.out.inlier_ids(0), 1u);
    EXPECT_GT(r.d[0], 0.0f);
    // An inlier dropped by the gate must not leave a density either.
    EXPECT_EQ(r.d[1] > 0, c.remembered == 2) << c.g;
  }
}

TEST_F(MotionBoxWeightsTest, InlierExtentOfAUniformSquare) {
  std::vector<MotionVector> vectors;
  for (int i = 0; i <= 10; ++i) {
    for (int j = 0; j <= 10; ++j) vectors.push_back(Vector(0.4f + 0.02f * i, 0.4f + 0.02f * j, 0, 0));
  }
  const MotionBoxState state = BoxState(0.35f, 0.35f, 0.3f, 0.3f);
  const std::vector<float> ones(vectors.size(), 1.0f);
  float min_sum = 2.0f;
  Vector2_f center, extent;
  peer_.InlierCenterAndExtent(Pointers(vectors), ones, ones, state, &min_sum, &center, &extent);
  double var = 0;
  // The variance is 0.0004 x 110 / 11 = 0.004, so the extent is 3.29 x 0.0632, about 0.208 and
  // close to the square's true side of 0.2.
  for (int i = 0; i <= 10; ++i) var += (0.02 * (i - 5)) * (0.02 * (i - 5)) / 11;
  EXPECT_NEAR(center.x, 0.5f, 1e-6);
  EXPECT_NEAR(center.y, 0.5f, 1e-6);
  EXPECT_NEAR(extent.x, 3.29 * std::sqrt(var), 1e-4);
  EXPECT_NEAR(extent.y, 3.29 * std::sqrt(var), 1e-4);
  // On input the value is the least sum that is accepted, on output the sum found: 121 vectors of
  // weight 1.
  EXPECT_FLOAT_EQ(min_sum, 121.0f);

  // Below the minimum sum: the midpoint of the box and inlier centres.
  MotionBoxState off = state;
  off.set_inlier_center_x(0.7f);
  off.set_inlier_center_y(0.1f);
  const std::vector<MotionVector> few(vectors.begin(), vectors.begin() + 2);
  // One next position outside the bounds weighs 0.25.
  std::vector<MotionVector> outside = few;
  outside[1].pos = {0.9f, 0.9f};
  // Has to be set again, because the call above left 121 in it and that would now act as the
  // minimum.
  min_sum = 2.0f;
  peer_.InlierCenterAndExtent(Pointers(outside), {1, 1}, {1, 1}, off, &min_sum, &center,
                              &extent);
  // The sum of 1 + 0.25 is below 2, so the vectors are not used. The box centre (0.5, 0.5) and the
  // inlier centre (0.7, 0.1) average to (0.6, 0.3), and the extent is reported as 0.
  EXPECT_FLOAT_EQ(center.x, 0.6f);
  EXPECT_FLOAT_EQ(center.y, 0.3f);
  EXPECT_EQ(extent.x, 0.0f);
  EXPECT_EQ(extent.y, 0.0f);
  EXPECT_FLOAT_EQ(min_sum, 1.25f);
}

TEST_F(MotionBoxWeightsTest, MotionDisparity) {
  struct Case {
    const char* name;
    float prev_speed, speed, previous_disparity, prior_weight;
    int current_inliers;
    float continued;
    float expected;
  } cases[] = {
      {"faster, ramp start", 0.01f, 0.018f, 0, 1, 0, 0, 0},
      {"faster, ramp middle", 0.01f, 0.022f, 0, 1, 0, 0, 0.5f},
      {"faster, ramp end", 0.01f, 0.026f, 0, 1, 0, 0, 1},
      {"slower is negative", 0.03f, 0.004f, 0, 1, 0, 0, -1},
      {"prior weight scales", 0.01f, 0.03f, 0, 0.5f, 0, 0, 0.5f},
      {"decay floor", 0.01f, 0.01f, 0.5f, 1, 0, 0, 0.4f},
      {"20 inliers", 0.01f, 0.03f, 0, 1, 20, 0, 1},
      {"30 inliers", 0.01f, 0.03f, 0, 1, 30, 0, 0.5f},
      {"40 inliers", 0.01f, 0.03f, 0, 1, 40, 0, 0},
      // The continued-inlier count caps phi at 1 - count.
      {"one continued inlier", 0.01f, 0.03f, 0, 1, 0, 1, 0},
      {"three continued inliers", 0.01f, 0.03f, -0.5f, 1, 0, 3, -0.4f},
      {"three continued, floor", 0.01f, 0.03f, 0.5f, 1, 0, 3, 0.4f},
  };
  for (const Case& c : cases) {
    MotionBoxState state;
    // The previous speed lies along x only, so the difference to the new motion can be read
    // directly from the table.
    state.set_dx(c.prev_speed);
    state.set_motion_disparity(c.previous_disparity);
    state.set_prior_weight(c.prior_weight);
    const float result =
        peer_.MotionDisparity(state, {1, 1}, c.current_inliers, {c.speed, 0}, c.continued);
    // The ramp runs over speed differences from 0.008 to 0.016, so 0.022 against 0.01 lies halfway
    // and gives 0.5. The previous disparity decays by a factor of 0.8 and acts as a floor: with
    // three continued inliers the cap is 1 - 3 = -2, and 0.8 x -0.5 = -0.4 wins as the larger
    // value.
    EXPECT_NEAR(result, c.expected, 1e-5) << c.name;
  }
  // The IRLS scale weighs the speed difference.
  MotionBoxState state;
  state.set_dx(0.01f);
  state.set_prior_weight(1);
  // The difference of 0.032 is halved to 0.016, which is just the end of the ramp.
  EXPECT_NEAR(peer_.MotionDisparity(state, {0.5f, 1}, 0, {0.042f, 0}, 0), 1.0f, 1e-5);
}

TEST_F(MotionBoxWeightsTest, OnlyTheHorizontalSigmaAdaptsToTheInlierExtent) {
  MotionBoxState state = BoxState(0.4f, 0.4f, 0.2f, 0.2f);
  state.set_prior_weight(1);
  state.set_inlier_width(1.0f);
  state.set_inlier_height(1.0f);
  float gx = 0, gy = 0;
  // The factor 5 is the inverse of the box size 0.2, so sigmas are measured in box sizes. The
  // results are the factors -0.5 / sigma^2 of the exponent.
  peer_.SpatialGaussian(state, {5, 5}, &gx, &gy);
  const float sigma_x = 1.0f * 5 * 0.5f / 1.65f;
  EXPECT_FLOAT_EQ(gx, -0.5f / (sigma_x * sigma_x));
  // The height of 1 has no effect: the vertical sigma stays at 0.15.
  EXPECT_FLOAT_EQ(gy, -0.5f / (0.15f * 0.15f));
  state.set_inlier_width(0.01f);
  // A width of 0.01 would give a sigma of about 0.015, so the lower limit of 0.15 takes over.
  peer_.SpatialGaussian(state, {5, 5}, &gx, &gy);
  EXPECT_FLOAT_EQ(gx, -0.5f / (0.15f * 0.15f));
}

TEST(AnisotropicMetricTest, WeighsAlongAndAcrossTheDirection) {
  // The direction (3, 4) has length 5, so its unit vector is (0.6, 0.8) and the one across it
  // (-0.8, 0.6). Only the direction may matter, not its length.
  const Matrix2_f m = AnisotropicMetric({2, 0.5f}, {3, 4});
  const Vector2_f along = m * Vector2_f{0.6f, 0.8f};
  const Vector2_f across = m * Vector2_f{-0.8f, 0.6f};
  // Lengths are compared because the metric is free to express its result in rotated axes.
  EXPECT_NEAR(std::hypot(along.x, along.y), 2.0f, 1e-6);
  EXPECT_NEAR(std::hypot(across.x, across.y), 0.5f, 1e-6);
  // A zero direction cannot be normalised, so the result must be a zero matrix and not NaN.
  const Matrix2_f zero = AnisotropicMetric({2, 0.5f}, {0, 0});
  EXPECT_EQ(zero.m00, 0.0f);
  EXPECT_EQ(zero.m11, 0.0f);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
