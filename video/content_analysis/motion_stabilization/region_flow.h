// Utilities over the region-flow records: robust weights of a feature list,
// texture and corner weighting, colour patch descriptors and texturedness,
// salient-point rescaling and covariance ellipses, grid neighbour lists,
// long-track statistics, and feature lists built from other lists.
//
// A feature's location is (x, y), its match location (x + dx, y + dy); its
// integer pixel is (int(x + 0.5), int(y + 0.5)). Weight vectors hold one
// irls_weight per feature, in feature order. Violated preconditions and null
// outputs are fatal checks.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_REGION_FLOW_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_REGION_FLOW_H_

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "video/content_analysis/motion_stabilization/android/cv_mat_fwd.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"
#include "video/content_analysis/motion_stabilization/vector2.h"

namespace video {
namespace stabilization {

inline Vector2_f FeatureLocation(const RegionFlowFeature& f) { return {f.x(), f.y()}; }
inline Vector2_f FeatureMatchLocation(const RegionFlowFeature& f) {
  return {f.x() + f.dx(), f.y() + f.dy()};
}
inline Vector2_i FeatureIntLocation(const RegionFlowFeature& f) {
  return {static_cast<int>(f.x() + 0.5f), static_cast<int>(f.y() + 0.5f)};
}
inline Vector2_i FeatureMatchIntLocation(const RegionFlowFeature& f) {
  const Vector2_f m = FeatureMatchLocation(f);
  return {static_cast<int>(m.x + 0.5f), static_cast<int>(m.y + 0.5f)};
}

// Weights.
void SetRegionFlowFeatureIRLSWeight(RegionFlowFeatureList* list, float weight);
void ClampRegionFlowFeatureIRLSWeights(const std::vector<RegionFlowFeature*>& features,
                                       float lower, float upper);
double SumRegionFlowFeatureIRLSWeights(const RegionFlowFeatureList& list);
int CountLowIRLSWeightFeatures(const RegionFlowFeatureList& list, float threshold);
void GetRegionFlowFeatureIRLSWeights(const RegionFlowFeatureList& list,
                                     std::vector<float>* irls_weights);
void SetRegionFlowFeatureIRLSWeights(const std::vector<float>& irls_weights,
                                     RegionFlowFeatureList* flow_feature_list);
// Non-zero weights divided by texturedness (plus 1e-6); a weight below
// floor_weight at texturedness below low_texture_threshold becomes
// floor_weight.
void TextureWeightedIRLSWeights(RegionFlowFeatureList* list, float low_texture_threshold,
                                float floor_weight);
// Non-zero weights divided by corner response (plus 1e-6); a weight below
// threshold at a response below threshold becomes floor_weight.
void CornerResponseWeightedIRLSWeights(RegionFlowFeatureList* list, float threshold,
                                       float floor_weight);

// Texturedness: the descriptor's standard-deviation sum / 384 (with
// use_scaling times 18, capped at 1); 1 for a feature without descriptor.
void ComputeRegionFlowFeatureTexturedness(const RegionFlowFeatureList& list,
                                          bool use_scaling,
                                          std::vector<float>* texturedness);

// Descriptors: channel means m0..m2, then covariances c00, c01, c02, c11,
// c12, c22 of the (2 radius + 1)^2 patch of an 8-bit 3-channel image.
float PatchDescriptorStdDevSum(const PatchDescriptor& descriptor);  // -1: too short
float PatchDescriptorColorDistance(const PatchDescriptor& lhs,
                                   const PatchDescriptor& rhs);
void ComputePatchDescriptor(const cvx::Mat& rgb_frame, const Vector2_i& centre,
                            int radius, PatchDescriptor* descriptor);
// feature_descriptor from rgb_frame at each location; with prev_rgb_frame
// also feature_match_descriptor at each match location.
void ComputeRegionFlowFeatureDescriptors(const cvx::Mat& rgb_frame,
                                         const cvx::Mat* prev_rgb_frame,
                                         int patch_descriptor_radius,
                                         RegionFlowFeatureList* flow_feature_list);

// Salient points and ellipses.
void ScaleSalientPoint(SalientPoint* point, float scale_x, float scale_y);
// Axes (square roots of the eigenvalues, major first) and the angle of the
// major axis of [[a, b], [b, c]]; (1, 1) and 0 when the determinant is below
// 4. True when the minor eigenvalue is at least 1.5.
bool CovarianceAxesAndAngle(float a, float b, float c,
                            std::pair<float, float>* axis_magnitude, float* angle);

// taps[i * width + j]: the cells of rows i - r .. i + r and columns
// j - r .. j + r inside the grid, row-major.
void ComputeGridTaps(int grid_width, int grid_height, int radius,
                     std::vector<std::vector<int>>* taps);

// Statistics of long tracks over the lists added so far.
class TrackLengthTable {
 public:
  struct Track {
    int length = 0;       // lists in which the track had a non-zero weight
    int first_frame = 0;  // num_lists() when the track was first seen
  };

  // Only lists with long_tracks count.
  void AddFeatures(const RegionFlowFeatureList& list);
  void AddFeature(const RegionFlowFeature& feature);
  int TrackLength(const RegionFlowFeature& feature) const;
  // A track length at the quantile fraction (0 .. 1); 0 for an empty table.
  int TrackLengthQuantile(float fraction) const;
  int num_lists() const { return num_lists_; }

 private:
  std::unordered_map<int, Track> tracks_;
  int num_lists_ = 0;
};

// dst := src without its features.
void CopyRegionFlowFeatureListWithoutFeatures(RegionFlowFeatureList* src,
                                              RegionFlowFeatureList* dst);
// The features of `from` whose track ids appear in `to` (both lists with
// long_tracks), each with its flow pointing to location(partner in `to`);
// indices, when given, receive their positions in `from`.
void IntersectRegionFlowFeatureList(
    const RegionFlowFeatureList& to,
    const std::function<Vector2_f(const RegionFlowFeature&)>& location,
    RegionFlowFeatureList* from, RegionFlowFeatureList* result,
    std::vector<int>* indices = nullptr);
// Every block's features; with margin >= 1 only those whose location and
// match location lie margin pixels inside the frame.
void RegionFlowFrameToFeatureList(const RegionFlowFrame& frame, int margin,
                                  RegionFlowFeatureList* flow_feature_list);
bool IsPointWithinBorder(const Vector2_f& point, int width, int height, int margin);

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_REGION_FLOW_H_
