// 2-D points of the camera library: float locations and integer pixels.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_VECTOR2_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_VECTOR2_H_

namespace video {
namespace stabilization {

struct Vector2_f {
  float x = 0;
  float y = 0;
};

struct Vector2_i {
  int x = 0;
  int y = 0;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_VECTOR2_H_
