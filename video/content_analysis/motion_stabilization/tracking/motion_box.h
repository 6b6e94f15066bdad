// Follows one rectangular box from frame to frame through the sparse motion
// vectors of motion-vector frames. The box keeps its state for every frame
// of a contiguous window, which grows by one frame per successful step,
// forward or backward.
//
// Positions are normalised frame coordinates (0 to 1 across width and
// height). Inside a step the state is moved into the aspect-corrected
// domain of the motion vectors (the longer frame side spans 1) and its
// velocities from per nominal frame to per this frame.
//
// Not thread-safe: the owner serialises all calls for one box.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_MOTION_BOX_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_MOTION_BOX_H_

#include <array>
#include <deque>
#include <vector>

#include "video/content_analysis/motion_stabilization/tracking/motion_vector_frame.h"
#include "video/content_analysis/motion_stabilization/tracking/tracking.pb.h"
#include "video/content_analysis/motion_stabilization/vector2.h"

namespace video {
namespace stabilization {

// A 2 x 2 matrix, row-major.
struct Matrix2_f {
  float m00 = 0, m01 = 0, m10 = 0, m11 = 0;

  Vector2_f operator*(const Vector2_f& v) const {
    return {m00 * v.x + m01 * v.y, m10 * v.x + m11 * v.y};
  }
};

// A line a x + b y + c = 0.
struct Line_f {
  float a = 0, b = 0, c = 0;

  float Eval(const Vector2_f& p) const { return a * p.x + b * p.y + c; }
};

// Geometry of a box state.
Vector2_f MotionBoxCenter(const MotionBoxState& state);
// Top-left, bottom-left, bottom-right, top-right, each rotated about the
// centre by `rotation` and scaled about it by `scale`.
std::array<Vector2_f, 4> MotionBoxCorners(const MotionBoxState& state);
// The line through corner k and corner k + 1, with (a, b) the unit normal
// pointing out of the box: inside, every line gives a value <= 0.
std::array<Line_f, 4> MotionBoxLines(const MotionBoxState& state);
// The axis-aligned bounds of the corners.
void MotionBoxBounds(const MotionBoxState& state, Vector2_f* top_left,
                     Vector2_f* bottom_right);

// Weights the component of a residual along the direction t by s.x and the
// component across it by s.y; zero for a zero direction.
Matrix2_f AnisotropicMetric(const Vector2_f& s, const Vector2_f& t);

// Positions of the vectors in a 10 x 10 grid over the box: the box's far
// edges map to 8.991. False when some position falls outside [0, 10].
bool ComputeGridPositions(const Vector2_f& top_left, const Vector2_f& bottom_right,
                          const std::vector<const MotionVector*>& vectors,
                          std::vector<Vector2_f>* grid_positions);

class MotionBox {
 public:
  explicit MotionBox(const TrackStepOptions& options);

  // Starts a new window at frame with a copy of state, marked tracked. An
  // inlier extent of 0 becomes the box size.
  void ResetAtFrame(int frame, const MotionBoxState& state);

  // The state of frame (without `internal` unless the options keep it);
  // outside the window a default state of status BOX_UNTRACKED.
  MotionBoxState StateAtFrame(int frame) const;

  // Computes the state of from_frame + 1 (forward) or from_frame - 1 from
  // the state of from_frame and the motion leading there. True when the new
  // state is tracked and stored.
  bool TrackStep(int from_frame, const MotionVectorFrame& motion_vectors, bool forward);

 private:
  friend class MotionBoxTestPeer;

  // The step in the aspect-corrected domain and per this frame.
  void TrackStepScaled(const MotionBoxState& state, const MotionVectorFrame& motion_vectors,
                       const std::vector<const MotionBoxState*>& history,
                       MotionBoxState* result) const;
  void TrackStepCore(const MotionBoxState& state, const MotionVectorFrame& motion_vectors,
                     const std::vector<const MotionBoxState*>& history, float duration_factor,
                     MotionBoxState* result) const;
  // The bounds of the state's corners grown by *expansion on every side.
  void ExpandedBox(const MotionBoxState& state, Vector2_f* top_left,
                   Vector2_f* bottom_right, float* expansion) const;
  // Applies the camera's scale and rotation about the box to out, as the
  // options' scale_rotation_mode asks.
  void ApplyCameraScaleRotation(const MotionBoxState& state, const Homography& background,
                                MotionBoxState* out) const;
  // Pulls the box centre towards the inlier centre beyond a dead zone.
  void ApplySpringForce(float background_discrimination, MotionBoxState* out) const;
  void UpdateSpatialPrior(float background_discrimination, MotionBoxState* out) const;
  // Counts the states of indices first .. first + count - 1 whose weighted
  // disparity marks a failure.
  int CountFailures(int first, int count) const;

  // Vectors of [start, end) inside the box, with their prior weights
  // (normalised to sum 1 unless all are 0). Returns the number of weights
  // >= 0.1 before normalisation.
  int SelectVectors(const std::vector<MotionVector>& motion_vectors, int start, int end,
                    const Vector2_f& top_left, const Vector2_f& bottom_right,
                    const MotionBoxState& state, bool use_motion, float duration_factor,
                    float expansion, bool by_position,
                    const std::vector<const MotionBoxState*>& history,
                    std::vector<const MotionVector*>* vectors,
                    std::vector<float>* weights) const;
  // Robust initialisation: keeps the largest weighted group of vectors that
  // move alike, floors their weights at the group's median and gives the
  // others 1e-10. Only when the options activate it.
  void InitializeIrlsWeights(const std::vector<const MotionVector*>& vectors,
                             const Vector2_f& irls_scale, std::vector<float>* weights) const;
  // The box's own motion by iteratively reweighted least squares; weights
  // ends as the inverse residuals of the last iteration.
  void EstimateTranslation(const std::vector<const MotionVector*>& vectors,
                           const std::vector<float>& prior_weights,
                           const Vector2_f& irls_scale, std::vector<float>* weights,
                           Vector2_f* translation) const;
  // Splits the vectors into inliers and outliers, remembers them in
  // state_out and returns per-vector inlier weights and densities.
  void ClassifyInliers(float background_discrimination, const MotionBoxState& state,
                       const std::vector<const MotionVector*>& vectors,
                       const std::vector<Vector2_f>& grid_positions,
                       const std::vector<float>& prior_weights,
                       const std::vector<float>& irls_weights, MotionBoxState* state_out,
                       std::vector<float>* inlier_weights, std::vector<float>* inlier_density,
                       int* continued_inliers, int* swapped_inliers,
                       float* motion_inliers_out, float* kinetic_average_out) const;
  // Weighted centre and spread (3.29 standard deviations) of the inliers'
  // next positions; *min_inlier_sum is overwritten with the weighted sum.
  void InlierCenterAndExtent(const std::vector<const MotionVector*>& vectors,
                             const std::vector<float>& weights,
                             const std::vector<float>& density, const MotionBoxState& state,
                             float* min_inlier_sum, Vector2_f* center,
                             Vector2_f* extent) const;
  // Signed disparity between the motion and the state's previous speed.
  float MotionDisparity(const MotionBoxState& state, const Vector2_f& irls_scale,
                        int num_current_inliers, const Vector2_f& motion,
                        float continued_inliers) const;
  void SpatialGaussian(const MotionBoxState& state, const Vector2_f& inv_box_domain,
                       float* spatial_gauss_x, float* spatial_gauss_y) const;

  TrackStepOptions options_;
  std::deque<MotionBoxState> states_;
  int queue_start_ = 0;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_MOTION_BOX_H_
