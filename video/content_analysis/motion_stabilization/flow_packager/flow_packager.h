// Packs one frame's region flow and camera motion into TrackingData: the
// features are quantised onto a grid of at most 256 x 256 cells, sorted
// column by column, and stored as their motion relative to the camera
// motion, in compressed sparse column layout.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_FLOW_PACKAGER_FLOW_PACKAGER_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_FLOW_PACKAGER_FLOW_PACKAGER_H_

#include "video/content_analysis/motion_stabilization/camera_motion.pb.h"
#include "video/content_analysis/motion_stabilization/flow_packager/tracking_data.pb.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"
#include "video/content_analysis/motion_stabilization/vector2.h"

namespace video {
namespace stabilization {

class FlowPackager {
 public:
  // With binary_tracking_data_support the domain may not exceed 256 x 256
  // (fatal otherwise).
  explicit FlowPackager(const FlowPackagerOptions& options);

  // Fills tracking_data from the features and the camera motion (null or of
  // type UNSTABLE and above: no background model, frame flag 4). Fields not
  // written keep their values. The list's frame size must be positive.
  void PackFlow(const RegionFlowFeatureList& feature_list,
                const CameraMotion* camera_motion,
                TrackingData* tracking_data) const;

  // Sorts the features by grid cell, column first, then row, for the scales
  // (sx, sy) from pixels to cells. The order inside one cell is unspecified.
  void SortFeatures(RegionFlowFeatureList* feature_list, float sx, float sy) const;

  // The cell of a position in pixels: the integer parts of x * sx + 0.5 and
  // y * sy + 0.5, limited to the domain.
  Vector2_i FeatureGridLocation(float x, float y, float sx, float sy) const;

 private:
  FlowPackagerOptions options_;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_FLOW_PACKAGER_FLOW_PACKAGER_H_
