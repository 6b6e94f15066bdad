// Test support: region-flow feature lists whose flows follow a known motion
// (translation, linear similarity, affine, homography or a row-dependent
// shear), on a jittered grid, with optional Gaussian noise, a share of
// outliers and persistent track ids. Deterministic for a given seed.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_SYNTHETIC_FLOW_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_SYNTHETIC_FLOW_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "video/content_analysis/motion_stabilization/motion_models.pb.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"
#include "video/content_analysis/motion_stabilization/vector2.h"

namespace video {
namespace stabilization {
namespace testing {

// Maps a feature location (pixels) to its matched location.
using PointMotion = std::function<Vector2_f(const Vector2_f&)>;

PointMotion TranslationMotion(float dx, float dy);
PointMotion LinearSimilarityMotion(const LinearSimilarityModel& model);
PointMotion AffineMotion(const AffineModel& model);
PointMotion HomographyMotion(const Homography& model);
// x' = x + dx + shear * (y - height / 2) * sin(pi y / height), y' = y + dy:
// a horizontal displacement that changes from row to row (a rolling
// shutter's wobble).
PointMotion RowShearMotion(float dx, float dy, float shear, float height);

struct SyntheticFlowOptions {
  int frame_width = 640;
  int frame_height = 480;
  int grid_columns = 20;  // features per row of the grid
  int grid_rows = 15;
  float jitter = 0.4f;    // of a cell, uniform in [-jitter/2, jitter/2]
  float noise_sigma = 0;  // pixels, Gaussian, added to each flow component
  float outlier_share = 0;
  float outlier_magnitude = 40;  // pixels: outliers get a random flow this far
  bool track_ids = false;        // track_id = first_track_id + grid index
  int first_track_id = 0;
  uint32_t seed = 1;
};

struct SyntheticFlow {
  RegionFlowFeatureList list;
  std::vector<bool> is_outlier;  // per feature
};

// Features at the jittered grid positions, each with flow motion(p) - p
// (plus noise; replaced for outliers), weight 1, frame size set.
SyntheticFlow MakeSyntheticFlow(const SyntheticFlowOptions& options,
                                const PointMotion& motion);

}  // namespace testing
}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_SYNTHETIC_FLOW_H_
