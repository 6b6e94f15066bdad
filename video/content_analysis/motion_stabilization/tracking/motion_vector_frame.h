// One frame's packed motion in memory: sparse motion vectors in the
// aspect-corrected domain (the longer frame side spans 1), sorted by
// position, with the camera homography and the frame's flags.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_MOTION_VECTOR_FRAME_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_MOTION_VECTOR_FRAME_H_

#include <cstdint>
#include <vector>

#include "video/content_analysis/motion_stabilization/flow_packager/tracking_data.pb.h"
#include "video/content_analysis/motion_stabilization/motion_models.pb.h"
#include "video/content_analysis/motion_stabilization/vector2.h"

namespace video {
namespace stabilization {

// Nominal frame duration (30 frames per second).
inline constexpr float kNominalFrameDurationMs = 1000.0f / 30.0f;

struct MotionVector {
  Vector2_f pos;
  // Camera motion at pos.
  Vector2_f background;
  // Measured motion minus the background motion.
  Vector2_f object;
  int32_t track_id = -1;

  // pos + background + object.
  Vector2_f NextPosition() const {
    return {pos.x + background.x + object.x, pos.y + background.y + object.y};
  }
};

struct MotionVectorFrame {
  // Ascending by x, then y.
  std::vector<MotionVector> motion_vectors;
  Homography background_model;
  bool valid_background_model = true;
  bool is_duplicated = false;
  bool match_by_position = false;
  float duration_ms = kNominalFrameDurationMs;
  // Frame width / height.
  float aspect_ratio = 1.0f;
};

// Scales from frame coordinates to the aspect-corrected domain for the
// aspect ratio r (width / height): (1, 1 / r) when r >= 1, else (r, 1).
Vector2_f AspectScales(float aspect_ratio);

// Converts packed motion. duration_ms keeps the value the caller set. An
// aspect outside [0.1, 10] is taken as 1 for the coordinates.
void MotionVectorFrameFromTrackingData(const TrackingData& tracking_data,
                                       MotionVectorFrame* motion_vector_frame);

// The motion from the later frame back to the earlier one: every vector
// starts at its next position with negated motions; vectors landing outside
// the domain are dropped. A background model that cannot be inverted
// becomes the identity.
void InvertMotionVectorFrame(const MotionVectorFrame& input, MotionVectorFrame* output);

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_MOTION_VECTOR_FRAME_H_
