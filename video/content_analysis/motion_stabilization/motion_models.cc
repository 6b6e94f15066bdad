// Motion-model algebra.
#include "video/content_analysis/motion_stabilization/motion_models.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"

namespace video {
namespace stabilization {
namespace {

// The eight stored entries of a homography, in field order.
void HomographyParameters(const Homography& h, float p[8]) {
  // Row-major order with the ninth entry left out, since it is fixed at 1. ComposeHomographies,
  // InvertHomography and BlendMixtureHomography index by this layout, and HomographyFromParameters
  // reads it back, so the two must change together.
  p[0] = h.h_00();
  p[1] = h.h_01();
  p[2] = h.h_02();
  p[3] = h.h_10();
  p[4] = h.h_11();
  p[5] = h.h_12();
  p[6] = h.h_20();
  p[7] = h.h_21();
}

LinearSimilarityModel LinearSimilarityTranslation(float dx, float dy) {
  LinearSimilarityModel t;
  t.set_dx(dx);
  t.set_dy(dy);
  return t;
}

AffineModel AffineTranslation(float dx, float dy) {
  return MakeAffineModel(dx, dy, 1, 0, 0, 1);
}

Homography HomographyTranslation(float dx, float dy) {
  return AffineToHomography(AffineTranslation(dx, dy));
}

// A double as float, beyond the float range as an infinity (a plain
// conversion of such a value is undefined).
float ToFloat(double v) {
  // A NaN fails both comparisons and passes through the cast as NaN.
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Normalising a zero vector yields the zero vector.
Vector2_f Normalize(const Vector2_f& v) {
  const float norm = std::sqrt(v.x * v.x + v.y * v.y);
  // Without this test a zero vector would become NaN through 0 / 0 and spread into the caller's
  // result.
  if (norm == 0) return Vector2_f();
  return {v.x / norm, v.y / norm};
}

}  // namespace

Vector2_f ProjectPointByHomography(const Homography& h, const Vector2_f& p) {
  // In double, so that a normaliser close to 0 is seen as such rather than
  // rounded to the float grid around 1.
  const double x = double{h.h_00()} * p.x + double{h.h_01()} * p.y + h.h_02();
  const double y = double{h.h_10()} * p.x + double{h.h_11()} * p.y + h.h_12();
  double w = double{h.h_20()} * p.x + double{h.h_21()} * p.y + 1.0;
  // Affine homographies have h_20 = h_21 = 0, so w is exactly 1 and the divisions can be skipped.
  if (w == 1.0) return {ToFloat(x), ToFloat(y)};
  // Near the horizon line w is held at a magnitude of 1e-12 with its sign kept, so the point lands
  // very far away on the correct side. With h_20 = -1 and p.x = 1, w is 0 and becomes 1e-12, so x
  // = 1 maps to 1e12.
  if (std::abs(w) < 1e-12) w = w < 0 ? -1e-12 : 1e-12;
  return {ToFloat(x / w), ToFloat(y / w)};
}

// Blends numerators and normaliser before dividing, which avoids building a blended homography per
// point. The caller passes at least one weight per model, and the modes that read model(0) need a
// non-empty mixture. The result matches projecting through BlendMixtureHomography, up to rounding,
// when the weights sum to 1, as the rows of RowWeights are scaled to do.
Vector2_f ProjectPointByMixtureHomography(const MixtureHomography& mixture,
                                          const float* weights, const Vector2_f& p) {
  const int n = mixture.model_size();
  float x = 0, y = 0, w = 0;
  switch (mixture.varying_params()) {
    case MixtureHomography::VARY_ALL_PARAMS:
      for (int i = 0; i < n; ++i) {
        const Homography& h = mixture.model(i);
        x += weights[i] * (h.h_00() * p.x + h.h_01() * p.y + h.h_02());
        y += weights[i] * (h.h_10() * p.x + h.h_11() * p.y + h.h_12());
        // The constant 1 is weighted too, so a common factor in the weights cancels in the final
        // division.
        w += weights[i] * (h.h_20() * p.x + h.h_21() * p.y + 1.0f);
      }
      break;
    case MixtureHomography::VARY_TRANSLATION: {
      // The entries outside the translation column are taken from model 0 alone and not weighted.
      // With h_02 of 4 and 8 and weights 0.25 and 0.75, the loop adds 1 + 6 = 7 to x.
      const Homography& h0 = mixture.model(0);
      x = h0.h_00() * p.x + h0.h_01() * p.y;
      y = h0.h_10() * p.x + h0.h_11() * p.y;
      for (int i = 0; i < n; ++i) {
        x += weights[i] * mixture.model(i).h_02();
        y += weights[i] * mixture.model(i).h_12();
      }
      w = h0.h_20() * p.x + h0.h_21() * p.y + 1.0f;
      break;
    }
    case MixtureHomography::VARY_SKEW_ROTATION: {
      const Homography& h0 = mixture.model(0);
      // The diagonal and the perspective entries come from model 0. The off-diagonal terms h_01
      // and h_10 vary together with the translation, so they are summed in the loop.
      x = h0.h_00() * p.x;
      y = h0.h_11() * p.y;
      for (int i = 0; i < n; ++i) {
        const Homography& h = mixture.model(i);
        x += weights[i] * (h.h_01() * p.y + h.h_02());
        y += weights[i] * (h.h_10() * p.x + h.h_12());
      }
      w = h0.h_20() * p.x + h0.h_21() * p.y + 1.0f;
      break;
    }
    case MixtureHomography::VARY_NONE:
      return ProjectPointByHomography(mixture.model(0), p);
    default:
      // Fatal logging ends the program, so the division below is not reached with w still 0.
      LOG(FATAL) << "Unknown type.";
  }
  return {x / w, y / w};
}

// A feature is a point plus a displacement. Both ends are transformed and the displacement is
// taken again as their difference, so the model's translation cancels out of dx and dy while its
// scale and rotation remain.
void TransformFeatureList(const LinearSimilarityModel& model,
                          RegionFlowFeatureList* feature_list) {
  for (RegionFlowFeature& f : *feature_list->mutable_feature()) {
    // Both ends must be computed before the setters run, because they read the old x, y, dx and dy
    // of the same feature.
    const Vector2_f location = ProjectPointByLinearSimilarity(model, {f.x(), f.y()});
    const Vector2_f match =
        ProjectPointByLinearSimilarity(model, {f.x() + f.dx(), f.y() + f.dy()});
    f.set_x(location.x);
    f.set_y(location.y);
    f.set_dx(match.x - location.x);
    f.set_dy(match.y - location.y);
  }
}

// The result applies r first and then l, as in the matrix product l * r with rows (a, -b, dx) and
// (b, a, dy). Order matters: l with a = 2, dx = 1 and r with a = 1, dx = 3 give dx = 2 * 3 + 1 =
// 7, but swapping them gives 1 + 3 = 4.
LinearSimilarityModel ComposeLinearSimilarities(const LinearSimilarityModel& l,
                                                const LinearSimilarityModel& r) {
  LinearSimilarityModel out;
  out.set_a(l.a() * r.a() - l.b() * r.b());
  out.set_b(l.a() * r.b() + l.b() * r.a());
  out.set_dx(l.a() * r.dx() - l.b() * r.dy() + l.dx());
  out.set_dy(l.b() * r.dx() + l.a() * r.dy() + l.dy());
  return out;
}

LinearSimilarityModel ComposeLinearSimilarities(const LinearSimilarityModel& a,
                                                const LinearSimilarityModel& b,
                                                const LinearSimilarityModel& c) {
  return ComposeLinearSimilarities(a, ComposeLinearSimilarities(b, c));
}

AffineModel ComposeAffines(const AffineModel& l, const AffineModel& r) {
  // As with the similarities, r acts first. MakeAffineModel takes the translation before the four
  // matrix entries, so the product's third column comes first here.
  return MakeAffineModel(l.a() * r.dx() + l.b() * r.dy() + l.dx(),
                         l.c() * r.dx() + l.d() * r.dy() + l.dy(),
                         l.a() * r.a() + l.b() * r.c(), l.a() * r.b() + l.b() * r.d(),
                         l.c() * r.a() + l.d() * r.c(), l.c() * r.b() + l.d() * r.d());
}

// Multiplies the full 3x3 matrices, with rhs acting first, then rescales so that the ninth entry
// is 1 again, which the stored form assumes.
Homography ComposeHomographies(const Homography& lhs, const Homography& rhs) {
  float l[9], r[9];
  HomographyParameters(lhs, l);
  HomographyParameters(rhs, r);
  l[8] = r[8] = 1.0f;
  float p[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      p[3 * i + j] = l[3 * i] * r[j] + l[3 * i + 1] * r[3 + j] + l[3 * i + 2] * r[6 + j];
    }
  }
  const float z = p[8];
  // z equals lhs.h_20 * rhs.h_02 + lhs.h_21 * rhs.h_12 + 1. With h_20 = -0.5 and h_02 = 2 it is 0,
  // the product cannot be stored with a ninth entry of 1, and the check ends the program.
  CHECK(z != 0) << "Degenerate homography. See proto.";
  const float inv_z = 1.0f / z;
  for (float& v : p) v *= inv_z;
  return HomographyFromParameters(p, false);
}

// The determinant a * a + b * b is the squared scale. Below 1e-10, a scale under about 1e-5, the
// default model is returned with no signal to the caller.
LinearSimilarityModel InvertLinearSimilarity(const LinearSimilarityModel& m) {
  const float det = m.a() * m.a() + m.b() * m.b();
  if (std::abs(det) < 1e-10f) return LinearSimilarityModel();
  LinearSimilarityModel out;
  const float a = m.a() / det;
  const float b = -m.b() / det;
  out.set_a(a);
  out.set_b(b);
  // The inverse translation is the old one passed through the inverted matrix and negated. For a =
  // 2, b = 0, dx = 6 the determinant is 4, the new a is 0.5 and the new dx is -3.
  out.set_dx(-(a * m.dx() - b * m.dy()));
  out.set_dy(-(b * m.dx() + a * m.dy()));
  return out;
}

// Writes success on both paths, so the pointer must not be null. On failure the default homography
// is returned, which looks like a valid result, so callers have to read the flag.
Homography InvertHomography(const Homography& h, bool* success) {
  float p[8];
  HomographyParameters(h, p);
  const cv::Matx33d m(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], 1.0);
  // OpenCV 4's invert returns no determinant; the signed test needs one.
  const double det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
                     m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                     m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  cv::Matx33d inv;
  // This is the exact complement of the first half of the test below, so inv(2, 2) is read only
  // after the inversion ran. The bound is signed: a mirroring homography with h_00 = -1 and
  // otherwise default entries has determinant -1 and is refused.
  if (!(det < 1e-10)) inv = m.inv(cv::DECOMP_LU);
  if (det < 1e-10 || inv(2, 2) == 0) {
    *success = false;
    return Homography();
  }
  *success = true;
  // Scaling by 1 / inv(2, 2) brings the dropped ninth entry back to 1. ToFloat turns entries
  // beyond the float range into infinities.
  const float s = ToFloat(1.0 / inv(2, 2));
  float q[8];
  for (int k = 0; k < 8; ++k) q[k] = ToFloat(s * inv.val[k]);
  return HomographyFromParameters(q, false);
}

AffineModel MakeAffineModel(float dx, float dy, float a, float b, float c, float d) {
  AffineModel out;
  out.set_dx(dx);
  out.set_dy(dy);
  out.set_a(a);
  out.set_b(b);
  out.set_c(c);
  out.set_d(d);
  return out;
}

SimilarityModel MakeSimilarityModel(float dx, float dy, float scale, float rotation) {
  SimilarityModel out;
  out.set_dx(dx);
  out.set_dy(dy);
  out.set_scale(scale);
  out.set_rotation(rotation);
  return out;
}

// Reads eight values in row-major order; the nine-entry array from ComposeHomographies works
// because its last value is already 1. With identity_offset the input holds differences from the
// identity, so eight zeros give the identity.
Homography HomographyFromParameters(const float* p, bool identity_offset) {
  const float offset = identity_offset ? 1.0f : 0.0f;
  Homography h;
  h.set_h_00(p[0] + offset);
  h.set_h_01(p[1]);
  h.set_h_02(p[2]);
  h.set_h_10(p[3]);
  h.set_h_11(p[4] + offset);
  h.set_h_12(p[5]);
  h.set_h_20(p[6]);
  h.set_h_21(p[7]);
  return h;
}

AffineModel TranslationToAffine(const TranslationModel& m) {
  return AffineTranslation(m.dx(), m.dy());
}

AffineModel LinearSimilarityToAffine(const LinearSimilarityModel& m) {
  // The rotation part is laid out as (a, -b; b, a), so the affine b gets the negated sign and c
  // the plain one. AffineToLinearSimilarity undoes this sign.
  return MakeAffineModel(m.dx(), m.dy(), m.a(), -m.b(), m.b(), m.a());
}

// Reads a and b but neither c nor d, so it is exact only for an affine with d = a and c = -b.
// ProjectAffineToLinearSimilarity is the route for a general affine.
LinearSimilarityModel AffineToLinearSimilarity(const AffineModel& m) {
  LinearSimilarityModel out;
  out.set_dx(m.dx());
  out.set_dy(m.dy());
  out.set_a(m.a());
  out.set_b(-m.b());
  return out;
}

// Polar form of (a, b): the length is the scale and the angle is the rotation in radians. With a =
// 0 and b = 2 the scale is 2 and the rotation is pi / 2.
SimilarityModel LinearSimilarityToSimilarity(const LinearSimilarityModel& m) {
  return MakeSimilarityModel(m.dx(), m.dy(),
                             static_cast<float>(std::hypot(double{m.a()}, double{m.b()})),
                             static_cast<float>(std::atan2(double{m.b()}, double{m.a()})));
}

Homography AffineToHomography(const AffineModel& m) {
  const float p[8] = {m.a(), m.b(), m.dx(), m.c(), m.d(), m.dy(), 0, 0};
  return HomographyFromParameters(p, false);
}

// Drops h_20 and h_21, so the result is exact only when both are 0. ProjectHomographyToAffine
// handles the perspective case relative to the frame centre.
AffineModel HomographyToAffine(const Homography& h) {
  return MakeAffineModel(h.h_02(), h.h_12(), h.h_00(), h.h_01(), h.h_10(), h.h_11());
}

Homography TranslationToHomography(const TranslationModel& m) {
  return AffineToHomography(TranslationToAffine(m));
}

Homography LinearSimilarityToHomography(const LinearSimilarityModel& m) {
  return AffineToHomography(LinearSimilarityToAffine(m));
}

LinearSimilarityModel NormalizationTransform(float frame_width, float frame_height) {
  LinearSimilarityModel out;
  out.set_dx(0);
  out.set_dy(0);
  out.set_b(0);
  // Scales by the inverse of the frame diagonal, so at least one dimension must be non-zero. A 640
  // x 480 frame has a diagonal of 800, giving a = 0.00125.
  out.set_a(1.0f / static_cast<float>(std::hypot(double{frame_width}, double{frame_height})));
  return out;
}

TranslationModel ProjectLinearSimilarityToTranslation(const LinearSimilarityModel& m,
                                                      float width, float height) {
  const float cx = width * 0.5f;
  const float cy = height * 0.5f;
  // Conjugating by the centre shift makes the frame centre the origin, so dx and dy become the
  // displacement of the centre. For a pure scale of 2 on a 100 x 40 frame the centre (50, 20)
  // moves to (100, 40), giving (50, 20), although m.dx() itself is 0.
  const LinearSimilarityModel centred =
      ComposeLinearSimilarities(LinearSimilarityTranslation(-cx, -cy), m,
                                LinearSimilarityTranslation(cx, cy));
  TranslationModel out;
  out.set_dx(centred.dx());
  out.set_dy(centred.dy());
  return out;
}

LinearSimilarityModel ProjectAffineToLinearSimilarity(const AffineModel& m,
                                                      float width, float height) {
  const float cx = width * 0.5f;
  const float cy = height * 0.5f;
  // Works around the frame centre, so the centre's displacement is kept exactly and the
  // approximation is limited to the 2x2 part.
  const AffineModel a =
      ComposeAffines(AffineTranslation(-cx, -cy), ComposeAffines(m, AffineTranslation(cx, cy)));
  // The uniform scale is the square root of the determinant, which keeps areas unchanged:
  // stretches of 4 and 1 become 2 in both directions. The determinant must not be negative, or the
  // root is NaN.
  const float s = std::sqrt(a.a() * a.d() - a.b() * a.c());
  const Vector2_f x_axis = Normalize({a.a(), a.c()});
  const Vector2_f y_axis = Normalize({a.b(), a.d()});
  // The bisector of the two normalised image axes splits skew evenly between them.
  const Vector2_f v = Normalize({x_axis.x + y_axis.x, x_axis.y + y_axis.y});
  // Turns the bisector back by 45 degrees to get cosine and sine. Unrotated axes give v = (0.707,
  // 0.707), then (1.414, 0), which normalises to (1, 0): no rotation.
  const Vector2_f cs = Normalize({v.x + v.y, v.y - v.x});
  const AffineModel similarity =
      MakeAffineModel(a.dx(), a.dy(), s * cs.x, -s * cs.y, s * cs.y, s * cs.x);
  return AffineToLinearSimilarity(ComposeAffines(
      AffineTranslation(cx, cy), ComposeAffines(similarity, AffineTranslation(-cx, -cy))));
}

AffineModel ProjectHomographyToAffine(const Homography& h, float width, float height) {
  const float cx = width * 0.5f;
  const float cy = height * 0.5f;
  // Composition renormalises by the value of w at the frame centre, so a homography with w = 0
  // there ends the program in ComposeHomographies.
  Homography centred = ComposeHomographies(
      HomographyTranslation(-cx, -cy), ComposeHomographies(h, HomographyTranslation(cx, cy)));
  // At the origin of the centred frame these two terms contribute nothing, so clearing them keeps
  // the image of the frame centre and changes the mapping away from it.
  centred.set_h_20(0);
  centred.set_h_21(0);
  return HomographyToAffine(ComposeHomographies(
      HomographyTranslation(cx, cy),
      ComposeHomographies(centred, HomographyTranslation(-cx, -cy))));
}

// Produces one homography for a given set of weights. Parameters that do not vary are copied from
// model 0, so the mixture must not be empty, and the weights should sum to 1 because the ninth
// entry is not blended.
Homography BlendMixtureHomography(const MixtureHomography& mixture,
                                  const float* weights) {
  // Which of the eight parameters are blended.
  bool blended[8];
  switch (mixture.varying_params()) {
    case MixtureHomography::VARY_ALL_PARAMS:
      std::fill(blended, blended + 8, true);
      break;
    case MixtureHomography::VARY_TRANSLATION:
      std::fill(blended, blended + 8, false);
      // Indices follow HomographyParameters: 2 and 5 are h_02 and h_12. The skew-rotation case
      // adds 1 and 3, which are h_01 and h_10.
      blended[2] = blended[5] = true;
      break;
    case MixtureHomography::VARY_SKEW_ROTATION:
      std::fill(blended, blended + 8, false);
      blended[1] = blended[2] = blended[3] = blended[5] = true;
      break;
    case MixtureHomography::VARY_NONE:
      return mixture.model(0);
    default:
      LOG(FATAL) << "Unknown type.";
  }
  float p[8];
  HomographyParameters(mixture.model(0), p);
  for (int k = 0; k < 8; ++k) {
    // Blended entries start from 0 because the loop below adds model 0 again with its own weight.
    if (blended[k]) p[k] = 0;
  }
  for (int i = 0; i < mixture.model_size(); ++i) {
    float c[8];
    HomographyParameters(mixture.model(i), c);
    for (int k = 0; k < 8; ++k) {
      if (blended[k]) p[k] += weights[i] * c[k];
    }
  }
  return HomographyFromParameters(p, false);
}

// Precomputes normalised Gaussian weights for rows -margin to frame_height + margin - 1, so that a
// lookup costs one index. The table is stored row by row with num_models values in each, and
// RowWeightsAt relies on that layout. Sigma is measured in these rows and must not be 0.
RowWeights::RowWeights(int frame_height, int margin, float sigma, float y_scale,
                       int num_models)
    : frame_height_(frame_height),
      y_scale_(y_scale),
      sigma_(sigma),
      margin_(margin),
      num_models_(num_models) {
  CHECK(num_models > 0 && frame_height > 0 && margin >= 0);
  const float band = static_cast<float>(frame_height) / num_models;
  for (int i = 0; i < num_models; ++i) {
    // Centres of equal bands, cut to whole rows so that distances can index the table. A height of
    // 100 with 4 models gives bands of 25 and centres 12, 37, 62 and 87.
    mid_points_.push_back(static_cast<int>(band * (i + 0.5f)));
  }
  const int rows = frame_height + 2 * margin;
  const float factor = -0.5f / (sigma * sigma);
  // Indexed by row distance. The centres lie inside the frame, so no distance reaches frame_height
  // + 2 * margin and the table is long enough.
  std::vector<float> gauss(rows);
  for (int k = 0; k < rows; ++k) {
    gauss[k] = static_cast<float>(std::exp(static_cast<double>(factor * k * k)));
  }
  weights_.resize(static_cast<size_t>(rows) * num_models);
  for (int r = 0; r < rows; ++r) {
    float* row = &weights_[static_cast<size_t>(r) * num_models];
    float sum = 0;
    for (int i = 0; i < num_models; ++i) {
      row[i] = gauss[std::abs(r - margin - mid_points_[i])];
      sum += row[i];
    }
    // Makes the weights of a row sum to 1, so blending identical models returns that model up to
    // rounding.
    const float inv_sum = 1.0f / sum;
    for (int i = 0; i < num_models; ++i) row[i] *= inv_sum;
  }
}

// Returns a pointer to num_models consecutive weights inside this object, so it must not outlive
// it. y is multiplied by y_scale, which lets callers use normalised coordinates.
const float* RowWeights::RowWeightsAt(float y) const {
  // Clamped before the conversion, so far-off coordinates stay defined.
  const double scaled = static_cast<double>(y * y_scale_) + 0.5;
  const double clamped = std::min<double>(std::max<double>(scaled, -margin_),
                                          frame_height_ + margin_ - 1);
  const int row = static_cast<int>(clamped);
  // Adding the margin maps row -margin to index 0. With height 100, margin 10 and y_scale 100, y =
  // 1.5 gives 150.5, is clamped to 109 and reads table row 119, the last one.
  return &weights_[static_cast<size_t>(row + margin_) * num_models_];
}

float RowWeights::WeightThreshold(float fraction) const {
  const float band = static_cast<float>(frame_height_) / num_models_;
  // Weight of the first model at the given fraction of a band past its centre. The division
  // cancels the scaling in RowWeightsAt, so y_scale must not be 0. With height 100 and two models
  // the centres are 25 and 75; a fraction of 0.5 looks up row 50, equally far from both, and
  // yields 0.5.
  return RowWeightsAt((band * fraction + mid_points_[0]) / y_scale_)[0];
}

}  // namespace stabilization
}  // namespace video
