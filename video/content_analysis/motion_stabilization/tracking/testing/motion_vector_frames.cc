/*
 * Builds synthetic motion-vector frames whose motion is known exactly, so that tracking can be
 * tested without video. The frame flags are copied from the options, then a grid of points is
 * filled column by column, each with its background displacement, object motion and track id. A
 * second function makes the camera homography that can serve as the background of such a frame.
 */
#include "video/content_analysis/motion_stabilization/tracking/testing/motion_vector_frames.h"

#include <cmath>

#include "video/content_analysis/motion_stabilization/motion_models.h"

namespace video {
namespace stabilization {
namespace testing {

MotionVectorFrame MakeVectorFrame(const VectorFrameOptions& options) {
  MotionVectorFrame frame;
  frame.background_model = options.background;
  frame.valid_background_model = options.valid_background_model;
  frame.is_duplicated = options.is_duplicated;
  frame.match_by_position = options.match_by_position;
  frame.duration_ms = options.duration_ms;
  frame.aspect_ratio = options.aspect_ratio;

  const Vector2_f extent = AspectScales(options.aspect_ratio);
  // Truncation keeps each point inside the frame: an extent of 0.75 at spacing 0.02 gives 37.5, so
  // 37 points, the last at 0.73.
  const int columns = static_cast<int>(extent.x / options.spacing);
  const int rows = static_cast<int>(extent.y / options.spacing);
  for (int i = 0; i < columns; ++i) {
    for (int j = 0; j < rows; ++j) {
      MotionVector v;
      v.pos = {(i + 0.5f) * options.spacing, (j + 0.5f) * options.spacing};
      if (options.valid_background_model) {
        const Vector2_f moved = ProjectPointByHomography(options.background, v.pos);
        // The background is stored as a displacement, not as the projected position.
        v.background = {moved.x - v.pos.x, moved.y - v.pos.y};
      }
      const bool in_object = v.pos.x >= options.object_min.x &&
                             v.pos.x <= options.object_max.x &&
                             v.pos.y >= options.object_min.y &&
                             v.pos.y <= options.object_max.y;
      if (in_object) v.object = options.object_motion;
      if (options.track_ids) {
        // The id follows the push order, so with 37 rows i = 2, j = 3 gives 77. The object offset
        // must exceed the grid size, or object ids could meet background ones.
        v.track_id = options.first_track_id + i * rows + j +
                     (in_object ? options.object_track_offset : 0);
      }
      frame.motion_vectors.push_back(v);
    }
  }
  return frame;
}

Homography CameraHomography(float dx, float dy, float zoom, float rotation,
                            Vector2_f center) {
  // p' = center + zoom * R * (p - center) + (dx, dy).
  const float c = zoom * std::cos(rotation);
  const float s = zoom * std::sin(rotation);
  // The constant terms come from multiplying out the formula above. With zoom 2, no rotation or
  // shift and centre (0.5, 0.375) they are (-0.5, -0.375), so the centre maps to itself: 2 * 0.5 -
  // 0.5 = 0.5.
  const AffineModel model = MakeAffineModel(
      center.x - c * center.x + s * center.y + dx,
      center.y - s * center.x - c * center.y + dy, c, -s, s, c);
  return AffineToHomography(model);
}

}  // namespace testing
}  // namespace stabilization
}  // namespace video
