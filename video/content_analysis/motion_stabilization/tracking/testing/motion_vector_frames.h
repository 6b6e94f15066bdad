// Test support: motion-vector frames with known motion, built directly in
// the aspect-corrected domain. Vectors sit on a regular grid; each moves
// with the background homography, and those inside the object region move
// in addition by the object motion.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_TESTING_MOTION_VECTOR_FRAMES_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_TESTING_MOTION_VECTOR_FRAMES_H_

#include "video/content_analysis/motion_stabilization/motion_models.pb.h"
#include "video/content_analysis/motion_stabilization/tracking/motion_vector_frame.h"
#include "video/content_analysis/motion_stabilization/vector2.h"

namespace video {
namespace stabilization {
namespace testing {

struct VectorFrameOptions {
  float aspect_ratio = 4.0f / 3.0f;
  // Camera motion in the aspect-corrected domain.
  Homography background;
  bool valid_background_model = true;
  bool is_duplicated = false;
  bool match_by_position = false;
  float duration_ms = kNominalFrameDurationMs;
  // Object region, [min, max] in the aspect-corrected domain, and its motion
  // on top of the background. An empty region holds no object.
  Vector2_f object_min;
  Vector2_f object_max;
  Vector2_f object_motion;
  // Grid spacing of the vectors; the first sits at (spacing / 2, spacing / 2).
  float spacing = 0.02f;
  // Track ids: first_track_id + grid index, object vectors offset by
  // object_track_offset so that they differ from background ids; -1 each
  // without track ids.
  bool track_ids = true;
  int first_track_id = 0;
  int object_track_offset = 100000;
};

// Vectors sorted by x, then y, as the conversion from packed data gives them.
MotionVectorFrame MakeVectorFrame(const VectorFrameOptions& options);

// The background homography of a camera translation, zoom about a centre
// and rotation about it, in the aspect-corrected domain.
Homography CameraHomography(float dx, float dy, float zoom = 1.0f, float rotation = 0.0f,
                            Vector2_f center = {0.5f, 0.375f});

}  // namespace testing
}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TRACKING_TESTING_MOTION_VECTOR_FRAMES_H_
