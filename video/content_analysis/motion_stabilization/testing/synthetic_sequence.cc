// Renders a synthetic sequence by warping a seeded texture.
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"

#include <cmath>
#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camtrack/base/logging.h"

namespace video {
namespace stabilization {
namespace testing {
namespace {

// Fine pixels per frame pixel along each axis. Cell size, rectangle sides and rectangle count all
// scale with it, so the pattern keeps its size in frame pixels when it changes.
constexpr int kSuper = 4;

cv::Matx33d ToMatx(const Transform& t) { return cv::Matx33d(t.data()); }

Transform FromMatx(const cv::Matx33d& m) {
  Transform t;
  for (int i = 0; i < 9; ++i) t[i] = m.val[i];
  return t;
}

cv::Matx33d Translation(double dx, double dy) {
  return cv::Matx33d(1, 0, dx, 0, 1, dy, 0, 0, 1);
}

// A 3-channel texture of smooth noise with sharp-edged rectangles on it, so
// that it has both texture and corners everywhere.
cv::Mat MakeTexture(int width, int height, uint32_t seed) {
  // One generator feeds all the draws below in turn, so adding or removing a draw changes the
  // texture from that point on.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  // One random colour per 8 frame pixels; the + 1 keeps the grid from being empty. A 160 x 120
  // frame has a 1280 x 960 texture and a 41 x 31 grid.
  cv::Mat coarse(height / (8 * kSuper) + 1, width / (8 * kSuper) + 1, CV_8UC3);
  for (int y = 0; y < coarse.rows; ++y) {
    for (int x = 0; x < coarse.cols; ++x) {
      coarse.at<cv::Vec3b>(y, x) = cv::Vec3b(byte(rng), byte(rng), byte(rng));
    }
  }
  cv::Mat texture;
  cv::resize(coarse, texture, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
  std::uniform_int_distribution<int> px(0, width - 1);
  std::uniform_int_distribution<int> py(0, height - 1);
  std::uniform_int_distribution<int> side(4 * kSuper, 14 * kSuper);
  // One rectangle per 150 frame pixels of texture area: 1280 * 960 / 2400 = 512.
  const int rectangles = width * height / (150 * kSuper * kSuper);
  for (int i = 0; i < rectangles; ++i) {
    const cv::Rect r(px(rng), py(rng), side(rng), side(rng));
    cv::rectangle(texture, r, cv::Scalar(byte(rng), byte(rng), byte(rng)),
                  cv::FILLED);
  }
  return texture;
}

// The frame-to-frame matrix, read right to left: move the frame centre to the origin, apply the
// motion there, move back, then shift by (dx, dy). Parameters of the motions not selected are
// ignored.
cv::Matx33d Step(const SequenceOptions& o) {
  const cv::Matx33d centre = Translation(o.width / 2.0, o.height / 2.0);
  const cv::Matx33d back = Translation(-o.width / 2.0, -o.height / 2.0);
  cv::Matx33d about_centre = cv::Matx33d::eye();
  switch (o.motion) {
    case SequenceMotion::kTranslation:
      break;
    case SequenceMotion::kSimilarity: {
      // The y axis points down, so a positive angle turns the picture clockwise on screen.
      const double c = o.scale * std::cos(o.rotation_radians);
      const double s = o.scale * std::sin(o.rotation_radians);
      about_centre = cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
      break;
    }
    case SequenceMotion::kPerspective:
      about_centre = cv::Matx33d(1, 0, 0, 0, 1, 0, o.perspective, 0, 1);
      break;
    case SequenceMotion::kRowShear:
      // Rows are measured from the centre: with shear 0.03 and height 120, row 0 moves by -1.8
      // pixels and row 120 by +1.8.
      about_centre = cv::Matx33d(1, o.shear, 0, 0, 1, 0, 0, 0, 1);
      break;
  }
  return Translation(o.dx, o.dy) * centre * about_centre * back;
}

}  // namespace

Transform IdentityTransform() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

Transform Compose(const Transform& lhs, const Transform& rhs) {
  return FromMatx(ToMatx(lhs) * ToMatx(rhs));
}

std::array<double, 2> Apply(const Transform& t, double x, double y) {
  // Stays 1 for an affine t. A projective t must not send the point to w = 0.
  const double w = t[6] * x + t[7] * y + t[8];
  return {(t[0] * x + t[1] * y + t[2]) / w, (t[3] * x + t[4] * y + t[5]) / w};
}

SyntheticSequence RenderSequence(const SequenceOptions& o) {
  CHECK(o.channels == 1 || o.channels == 3 || o.channels == 4);
  CHECK(o.width > 0 && o.height > 0 && o.frames >= 0);
  // Twice the frame in each direction, centred under the first frame, so
  // that moderate motion stays on the texture.
  const int tw = 2 * o.width;
  const int th = 2 * o.height;
  // Both textures are built even without a cut; the different seed gives the second its own
  // pattern.
  const cv::Mat textures[2] = {MakeTexture(tw * kSuper, th * kSuper, o.seed),
                               MakeTexture(tw * kSuper, th * kSuper, o.seed + 7919)};
  const cv::Matx33d step = Step(o);
  // Frame 0 sees the middle of the texture: for 160 x 120 the offset is (-80, -60), in frame-pixel
  // units rather than fine ones.
  cv::Matx33d to_frame = Translation(-(tw - o.width) / 2.0, -(th - o.height) / 2.0);

  SyntheticSequence out;
  for (int i = 0; i < o.frames; ++i) {
    const bool after_cut = o.cut_frame >= 0 && i >= o.cut_frame;
    const bool cut_here = i == o.cut_frame;
    // The step goes on the left because it acts on frame pixels. It is applied at a cut too, so
    // there texture_to_frame moves on while from_previous is the identity.
    if (i > 0) to_frame = step * to_frame;
    const cv::Mat& texture = textures[after_cut ? 1 : 0];
    // Rendered at kSuper times the resolution and area-averaged, as a sensor
    // integrates light over its pixels; sub-pixel shifts that are multiples
    // of 1 / kSuper become whole texture pixels.
    // Coarse pixel centre x lies at fine x * kSuper + (kSuper - 1) / 2.
    const double centre = (kSuper - 1) / 2.0;
    const cv::Matx33d scale(kSuper, 0, centre, 0, kSuper, centre, 0, 0, 1);
    // Right to left: fine texture pixels to coarse ones, the motion, then back to fine pixels.
    // With kSuper 4, a coarse shift of 0.25 becomes a fine shift of 1.
    const cv::Matx33d fine = scale * to_frame * scale.inv();
    const cv::Size fine_size(o.width * kSuper, o.height * kSuper);
    cv::Mat rendered;
    if (fine(2, 0) == 0 && fine(2, 1) == 0) {
      // Takes the first six values, the top two rows; dropping the third is valid only because the
      // test above found no projective terms.
      const cv::Matx23d affine(fine.val);
      cv::warpAffine(texture, rendered, affine, fine_size, cv::INTER_LINEAR,
                     cv::BORDER_REFLECT);
    } else {
      cv::warpPerspective(texture, rendered, fine, fine_size, cv::INTER_LINEAR,
                          cv::BORDER_REFLECT);
    }
    cv::Mat frame;
    cv::resize(rendered, frame, cv::Size(o.width, o.height), 0, 0, cv::INTER_AREA);
    if (o.moving_square) {
      // The position is computed from frame 0 each time, so rounding to whole pixels does not
      // build up.
      const cv::Point corner(static_cast<int>(std::lround(o.square_x + i * o.square_dx)),
                             static_cast<int>(std::lround(o.square_y + i * o.square_dy)));
      const int side = o.square_size;
      cv::rectangle(frame, cv::Rect(corner, cv::Size(side, side)),
                    cv::Scalar(240, 240, 240), cv::FILLED);
      if (o.square_checker) {
        for (int y = 0; y < side; y += 8) {
          // Even cell rows start dark at 0 and odd ones at 8. A side that is a multiple of 8 keeps
          // the cells inside the square.
          for (int x = (y / 8) % 2 == 0 ? 0 : 8; x < side; x += 16) {
            cv::rectangle(frame, cv::Rect(corner + cv::Point(x, y), cv::Size(8, 8)),
                          cv::Scalar(20, 20, 20), cv::FILLED);
          }
        }
      } else {
        cv::rectangle(frame, cv::Rect(corner, cv::Size(side / 2, side / 2)),
                      cv::Scalar(20, 20, 20), cv::FILLED);
      }
    }
    if (o.logo) {
      cv::rectangle(frame, cv::Rect(4, 4, 24, 12), cv::Scalar(255, 255, 255),
                    cv::FILLED);
      cv::rectangle(frame, cv::Rect(10, 7, 12, 6), cv::Scalar(0, 0, 0), cv::FILLED);
    }
    if (o.gain_frame >= 0 && i >= o.gain_frame) {
      // Runs after the square and logo are drawn, so it scales them too, and saturates: gain 1.5
      // takes 240 to 255.
      frame.convertTo(frame, -1, o.gain);
    }
    if (i == o.blur_frame) {
      cv::GaussianBlur(frame, frame, cv::Size(0, 0), o.blur_sigma);
    }
    cv::Mat converted;
    if (o.channels == 1) {
      cv::cvtColor(frame, converted, cv::COLOR_BGR2GRAY);
    } else if (o.channels == 4) {
      cv::cvtColor(frame, converted, cv::COLOR_BGR2BGRA);
    } else {
      converted = frame;
    }
    cvx::Mat result(o.height, o.width, converted.type());
    converted.copyTo(*result.mat_pointer());
    out.frames.push_back(result);
    out.texture_to_frame.push_back(FromMatx(to_frame));
    out.from_previous.push_back(i == 0 || cut_here ? IdentityTransform()
                                                   : FromMatx(step));
  }
  return out;
}

}  // namespace testing
}  // namespace stabilization
}  // namespace video
