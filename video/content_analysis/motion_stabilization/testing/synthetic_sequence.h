// Test support: a synthetic camera sequence with known motion. A seeded
// texture is warped per frame by a known transform; a moving square, a fixed
// logo, a gain change, a blur or a cut can be added. Frames come in 1, 3
// (BGR) or 4 (BGRA, opaque) channels of 8 bits, with their truth.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_SYNTHETIC_SEQUENCE_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_SYNTHETIC_SEQUENCE_H_

#include <array>
#include <cstdint>
#include <vector>

#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"

namespace video {
namespace stabilization {
namespace testing {

// A 3 x 3 transform, row-major; points are column vectors (x, y, 1), pixels
// with the origin top-left.
using Transform = std::array<double, 9>;
Transform IdentityTransform();
// lhs after rhs.
Transform Compose(const Transform& lhs, const Transform& rhs);
// Maps (x, y) through t, dividing by the third coordinate.
std::array<double, 2> Apply(const Transform& t, double x, double y);

enum class SequenceMotion {
  kTranslation,  // dx, dy per frame
  kSimilarity,   // rotation and scale per frame about the frame centre, plus dx, dy
  kPerspective,  // a small projective tilt per frame, plus dx, dy
  kRowShear,     // x shifted in proportion to the row, plus dx, dy
};

struct SequenceOptions {
  int width = 160;
  int height = 120;
  int frames = 2;
  int channels = 1;  // 1, 3 or 4
  uint32_t seed = 1;
  SequenceMotion motion = SequenceMotion::kTranslation;
  // Per-frame camera motion, applied between consecutive frames.
  double dx = 1.0;
  double dy = 0.0;
  double rotation_radians = 0.0;  // kSimilarity
  double scale = 1.0;             // kSimilarity
  double perspective = 0.0;       // kPerspective: h_20 per frame (1 / pixels)
  double shear = 0.0;             // kRowShear: x pixels per row per frame
  // A square (light, its top-left quarter dark) with its top-left corner at
  // (square_x, square_y) in frame 0, moving by (square_dx, square_dy) per
  // frame in frame pixels.
  bool moving_square = false;
  double square_x = 10.0;
  double square_y = 30.0;
  double square_dx = 3.0;
  double square_dy = 2.0;
  // Side of the square; with square_checker its inside is a checkerboard of
  // 8-pixel cells (dark first) in place of the dark quarter.
  int square_size = 16;
  bool square_checker = false;
  // A 24 x 12 rectangle fixed in the frame's top-left corner.
  bool logo = false;
  // From frame gain_frame on, intensities are multiplied by gain.
  int gain_frame = -1;
  double gain = 1.0;
  // Frame blur_frame is smoothed by a Gaussian of blur_sigma pixels.
  int blur_frame = -1;
  double blur_sigma = 2.0;
  // From frame cut_frame on, a different texture is shown.
  int cut_frame = -1;
};

struct SyntheticSequence {
  std::vector<cvx::Mat> frames;
  // Texture coordinates to frame i's pixels.
  std::vector<Transform> texture_to_frame;
  // Frame i - 1's pixels to frame i's pixels (identity for frame 0 and for a
  // frame after a cut).
  std::vector<Transform> from_previous;
};

SyntheticSequence RenderSequence(const SequenceOptions& options);

}  // namespace testing
}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_SYNTHETIC_SEQUENCE_H_
