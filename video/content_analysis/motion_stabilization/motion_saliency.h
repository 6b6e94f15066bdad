// Motion saliency: features whose flow the camera motion does not explain
// become foreground weights; their locations are clustered by mean shift
// into modes, and the heaviest modes become salient points with an ellipse
// of the spread behind them. Two passes over a run of frames keep points
// that recur nearby and smooth them over time and space.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_SALIENCY_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_SALIENCY_H_

#include <vector>

#include "video/content_analysis/motion_stabilization/camera_motion.pb.h"
#include "video/content_analysis/motion_stabilization/motion_saliency.pb.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"

namespace video {
namespace stabilization {

// One weight per feature: 0 for weight 0, else max(1e-4, d^exponent) with
// d = max(0, 1 - irls_weight / t); t is the threshold scaled by the camera
// motion's inlier coverage (at least 1e-4) when a motion is given.
void ForegroundWeightsFromFeatures(const RegionFlowFeatureList& feature_list,
                                   float foreground_threshold, float foreground_exponent,
                                   const CameraMotion* camera_motion,
                                   std::vector<float>* weights);

class MotionSaliency {
 public:
  MotionSaliency(const MotionSaliencyOptions& options, int frame_width, int frame_height);

  // Appends the frame's salient points (normalised coordinates), heaviest
  // first. Without weights the features' IRLS weights are used.
  void SaliencyFromFeatures(const RegionFlowFeatureList& feature_list,
                            const std::vector<float>* irls_weights,
                            SalientPointFrame* salient_frame) const;
  // Keeps the points with enough support in the neighbouring frames.
  void SelectSaliencyInliers(std::vector<SalientPointFrame*>* frames, bool rescale) const;
  // Smooths every point over neighbouring frames and nearby points.
  void FilterMotionSaliency(std::vector<SalientPointFrame*>* saliency_point_list) const;

 private:
  struct Location {
    float x, y, weight;
  };
  struct Mode {
    float x, y, weight, major, minor, angle;
  };
  // Mean-shift modes of the locations, heaviest first.
  std::vector<Mode> FindModes(const std::vector<Location>& locations) const;

  MotionSaliencyOptions options_;
  int frame_width_;
  int frame_height_;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_SALIENCY_H_
