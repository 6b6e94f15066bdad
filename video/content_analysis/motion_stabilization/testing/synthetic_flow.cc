/*
 * Generates feature lists whose true motion is known, so that estimated motion can be compared
 * with it. The factories wrap a motion model in a function that maps a point to its new position.
 * The generator lays points on a jittered grid, moves them through that function, and adds noise
 * and outliers. All randomness comes from one seeded engine, so equal options and motion repeat
 * the same draws.
 */
#include "video/content_analysis/motion_stabilization/testing/synthetic_flow.h"

#include <cmath>
#include <random>

#include "video/content_analysis/motion_stabilization/motion_models.h"

namespace video {
namespace stabilization {
namespace testing {

namespace {

// Uniform and Gaussian draws written out, so lists do not depend on the
// standard library's distributions.
class Draws {
 public:
  explicit Draws(uint32_t seed) : engine_(seed) {}
  // The added half keeps the result above 0, which the logarithm in the Gaussian draw depends on.
  double Uniform() { return (engine_() + 0.5) / 4294967296.0; }  // (0, 1)
  double Gaussian() {
    // Drawn in separate statements to fix their order; inside one expression it could vary between
    // compilers.
    const double u = Uniform();
    const double v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
  }

 private:
  std::mt19937 engine_;
};

}  // namespace

PointMotion TranslationMotion(float dx, float dy) {
  return [dx, dy](const Vector2_f& p) { return Vector2_f{p.x + dx, p.y + dy}; };
}

PointMotion LinearSimilarityMotion(const LinearSimilarityModel& model) {
  // The model is captured by value, so the function may outlive the argument.
  return [model](const Vector2_f& p) { return ProjectPointByLinearSimilarity(model, p); };
}

PointMotion AffineMotion(const AffineModel& model) {
  return [model](const Vector2_f& p) {
    return Vector2_f{model.a() * p.x + model.b() * p.y + model.dx(),
                     model.c() * p.x + model.d() * p.y + model.dy()};
  };
}

PointMotion HomographyMotion(const Homography& model) {
  return [model](const Vector2_f& p) { return ProjectPointByHomography(model, p); };
}

PointMotion RowShearMotion(float dx, float dy, float shear, float height) {
  return [=](const Vector2_f& p) {
    // Zero at the top, middle and bottom rows. With height 100 and shear 0.1, row 75 shifts by 0.1
    // * 25 * sin(0.75 pi), about 1.77. The height must not be 0.
    const float wobble =
        shear * (p.y - height / 2) * std::sin(static_cast<float>(M_PI) * p.y / height);
    return Vector2_f{p.x + dx + wobble, p.y + dy};
  };
}

SyntheticFlow MakeSyntheticFlow(const SyntheticFlowOptions& options,
                                const PointMotion& motion) {
  SyntheticFlow result;
  Draws draws(options.seed);
  RegionFlowFeatureList& list = result.list;
  list.set_frame_width(options.frame_width);
  list.set_frame_height(options.frame_height);
  if (options.track_ids) list.set_long_tracks(true);
  const float cell_w = static_cast<float>(options.frame_width) / options.grid_columns;
  const float cell_h = static_cast<float>(options.frame_height) / options.grid_rows;
  int index = 0;
  for (int r = 0; r < options.grid_rows; ++r) {
    for (int c = 0; c < options.grid_columns; ++c, ++index) {
      // Jitter is a fraction of the cell; 1 spreads points over the whole cell.
      const float jx = static_cast<float>((draws.Uniform() - 0.5) * options.jitter);
      const float jy = static_cast<float>((draws.Uniform() - 0.5) * options.jitter);
      const Vector2_f p{(c + 0.5f + jx) * cell_w, (r + 0.5f + jy) * cell_h};
      const Vector2_f m = motion(p);
      float dx = m.x - p.x + static_cast<float>(draws.Gaussian() * options.noise_sigma);
      float dy = m.y - p.y + static_cast<float>(draws.Gaussian() * options.noise_sigma);
      const bool outlier = draws.Uniform() < options.outlier_share;
      if (outlier) {
        // This extra draw happens for outliers only, so changing their share also shifts the
        // random values of later points.
        const double angle = 2.0 * M_PI * draws.Uniform();
        dx += static_cast<float>(options.outlier_magnitude * std::cos(angle));
        dy += static_cast<float>(options.outlier_magnitude * std::sin(angle));
      }
      RegionFlowFeature* f = list.add_feature();
      f->set_x(p.x);
      f->set_y(p.y);
      f->set_dx(dx);
      f->set_dy(dy);
      f->set_irls_weight(1.0f);
      if (options.track_ids) f->set_track_id(options.first_track_id + index);
      // Kept parallel to the features: entry i describes feature i.
      result.is_outlier.push_back(outlier);
    }
  }
  return result;
}

}  // namespace testing
}  // namespace stabilization
}  // namespace video
