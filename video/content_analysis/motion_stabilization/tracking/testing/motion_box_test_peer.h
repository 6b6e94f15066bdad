// Test support: reaches the stages and the window of a MotionBox.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_TESTING_MOTION_BOX_TEST_PEER_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_TESTING_MOTION_BOX_TEST_PEER_H_

#include <deque>
#include <vector>

#include "video/content_analysis/motion_stabilization/tracking/motion_box.h"

namespace video {
namespace stabilization {

// Each method passes its arguments to the MotionBox stage of the same name in the same order and
// adds no logic, so a test exercises the real code. The peer keeps a plain pointer it neither owns
// nor checks, so the box must be non-null and outlive it. The methods are const because the
// pointer does not change; the box behind it still can.
class MotionBoxTestPeer {
 public:
  explicit MotionBoxTestPeer(MotionBox* box) : box_(box) {}

  // A reference to the live deque, not a copy: a test that edits it changes the box itself, and
  // later changes by the box show through it.
  std::deque<MotionBoxState>& states() { return box_->states_; }
  // Returned by value, so read it again after anything that may move the window.
  int queue_start() const { return box_->queue_start_; }

  // Selected vectors and their weights come back through the last two pointers and the stage's int
  // result is passed on untouched. Bools and floats alternate in the middle of the list and
  // convert silently into each other, so a swapped argument still compiles.
  int SelectVectors(const std::vector<MotionVector>& motion_vectors, int start, int end,
                    const Vector2_f& top_left, const Vector2_f& bottom_right,
                    const MotionBoxState& state, bool use_motion, float duration_factor,
                    float expansion, bool by_position,
                    const std::vector<const MotionBoxState*>& history,
                    std::vector<const MotionVector*>* vectors,
                    std::vector<float>* weights) const {
    return box_->SelectVectors(motion_vectors, start, end, top_left, bottom_right, state,
                               use_motion, duration_factor, expansion, by_position, history,
                               vectors, weights);
  }
  // Takes the vector list in the form SelectVectors fills it, so a test can chain the two stages
  // or hand in a list of its own.
  void InitializeIrlsWeights(const std::vector<const MotionVector*>& vectors,
                             const Vector2_f& irls_scale, std::vector<float>* weights) const {
    box_->InitializeIrlsWeights(vectors, irls_scale, weights);
  }
  // The prior weights are read-only here and separate from the weights behind the pointer, so a
  // test can compare the two after the call.
  void EstimateTranslation(const std::vector<const MotionVector*>& vectors,
                           const std::vector<float>& prior_weights,
                           const Vector2_f& irls_scale, std::vector<float>* weights,
                           Vector2_f* translation) const {
    box_->EstimateTranslation(vectors, prior_weights, irls_scale, weights, translation);
  }
  // The inlier weights and densities written here have the types InlierCenterAndExtent reads,
  // which lets a test feed one stage into the next.
  void ClassifyInliers(float background_discrimination, const MotionBoxState& state,
                       const std::vector<const MotionVector*>& vectors,
                       const std::vector<Vector2_f>& grid_positions,
                       const std::vector<float>& prior_weights,
                       const std::vector<float>& irls_weights, MotionBoxState* state_out,
                       std::vector<float>* inlier_weights, std::vector<float>* inlier_density,
                       int* continued_inliers, int* swapped_inliers,
                       float* motion_inliers_out, float* kinetic_average_out) const {
    box_->ClassifyInliers(background_discrimination, state, vectors, grid_positions,
                          prior_weights, irls_weights, state_out, inlier_weights,
                          inlier_density, continued_inliers, swapped_inliers,
                          motion_inliers_out, kinetic_average_out);
  }
  void InlierCenterAndExtent(const std::vector<const MotionVector*>& vectors,
                             const std::vector<float>& weights,
                             const std::vector<float>& density, const MotionBoxState& state,
                             float* min_inlier_sum, Vector2_f* center,
                             Vector2_f* extent) const {
    box_->InlierCenterAndExtent(vectors, weights, density, state, min_inlier_sum, center,
                                extent);
  }
  // Here continued_inliers is a float, while ClassifyInliers reports it as an int; the conversion
  // is implicit, and so would be a swap with num_current_inliers.
  float MotionDisparity(const MotionBoxState& state, const Vector2_f& irls_scale,
                        int num_current_inliers, const Vector2_f& motion,
                        float continued_inliers) const {
    return box_->MotionDisparity(state, irls_scale, num_current_inliers, motion,
                                 continued_inliers);
  }
  void SpatialGaussian(const MotionBoxState& state, const Vector2_f& inv_box_domain,
                       float* spatial_gauss_x, float* spatial_gauss_y) const {
    box_->SpatialGaussian(state, inv_box_domain, spatial_gauss_x, spatial_gauss_y);
  }

 private:
  MotionBox* box_;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_TESTING_MOTION_BOX_TEST_PEER_H_
