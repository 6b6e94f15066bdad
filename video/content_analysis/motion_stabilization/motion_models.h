// The algebra of the parametric motion models: apply to a point, compose
// (the right operand maps first), invert, convert between kinds, re-express
// about the frame centre, blend row-band mixtures, and the table of
// per-row blending weights. Every operation returns a new value and leaves
// its inputs unchanged, except TransformFeatureList.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_MODELS_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_MODELS_H_

#include <vector>

#include "video/content_analysis/motion_stabilization/motion_models.pb.h"
#include "video/content_analysis/motion_stabilization/vector2.h"

namespace video {
namespace stabilization {

class RegionFlowFeatureList;

// Application.
inline Vector2_f ProjectPointByLinearSimilarity(const LinearSimilarityModel& m,
                                                const Vector2_f& p) {
  return {m.a() * p.x - m.b() * p.y + m.dx(), m.b() * p.x + m.a() * p.y + m.dy()};
}
// Divides by w = h_20 x + h_21 y + 1 unless w is exactly 1; |w| < 1e-12
// becomes 1e-12 with w's sign (0 counts as positive).
Vector2_f ProjectPointByHomography(const Homography& homography,
                                   const Vector2_f& point);
// weights: one per component (a row of RowWeights). Divides without guard.
Vector2_f ProjectPointByMixtureHomography(const MixtureHomography& mixture,
                                          const float* weights,
                                          const Vector2_f& point);
// Maps every feature's location and match location through the model.
void TransformFeatureList(const LinearSimilarityModel& model,
                          RegionFlowFeatureList* feature_list);

// Composition: lhs after rhs.
LinearSimilarityModel ComposeLinearSimilarities(const LinearSimilarityModel& lhs,
                                                const LinearSimilarityModel& rhs);
// a after (b after c).
LinearSimilarityModel ComposeLinearSimilarities(const LinearSimilarityModel& a,
                                                const LinearSimilarityModel& b,
                                                const LinearSimilarityModel& c);
AffineModel ComposeAffines(const AffineModel& lhs, const AffineModel& rhs);
// Normalised to h_22 = 1; a normaliser of 0 is fatal.
Homography ComposeHomographies(const Homography& lhs, const Homography& rhs);

// Inversion. A degenerate similarity (a^2 + b^2 < 1e-10) gives the identity.
LinearSimilarityModel InvertLinearSimilarity(const LinearSimilarityModel& model);
// In double precision. A determinant below 1e-10 (signed: mirrors fail too)
// or an inverse whose (2, 2) entry is 0 gives *success = false and the
// identity.
Homography InvertHomography(const Homography& homography, bool* success);

// Construction and conversion.
AffineModel MakeAffineModel(float dx, float dy, float a, float b, float c, float d);
SimilarityModel MakeSimilarityModel(float dx, float dy, float scale, float rotation);
// p = (h_00, h_01, h_02, h_10, h_11, h_12, h_20, h_21); with identity_offset
// 1 is added to h_00 and h_11.
Homography HomographyFromParameters(const float* p, bool identity_offset);
AffineModel TranslationToAffine(const TranslationModel& model);
AffineModel LinearSimilarityToAffine(const LinearSimilarityModel& model);
LinearSimilarityModel AffineToLinearSimilarity(const AffineModel& model);
SimilarityModel LinearSimilarityToSimilarity(const LinearSimilarityModel& model);
Homography AffineToHomography(const AffineModel& model);
AffineModel HomographyToAffine(const Homography& model);
Homography TranslationToHomography(const TranslationModel& model);
Homography LinearSimilarityToHomography(const LinearSimilarityModel& model);
// The scaling that gives the frame diagonal length 1.
LinearSimilarityModel NormalizationTransform(float frame_width, float frame_height);

// Re-expression about the frame centre of a model in frame coordinates.
TranslationModel ProjectLinearSimilarityToTranslation(const LinearSimilarityModel& model,
                                                      float width, float height);
// Keeps the area scale and the mean direction of the two axes; a similarity
// comes back unchanged.
LinearSimilarityModel ProjectAffineToLinearSimilarity(const AffineModel& model,
                                                      float width, float height);
// Drops the perspective part about the frame centre.
AffineModel ProjectHomographyToAffine(const Homography& homography, float width,
                                      float height);

// The components blended with weights (not renormalised).
Homography BlendMixtureHomography(const MixtureHomography& mixture,
                                  const float* weights);

// Per-row weights of the components of a mixture: for each of the frame's
// rows and `margin` rows above and below it, Gaussian weights of the row's
// distance to each band's mid row, summing to 1. Immutable.
class RowWeights {
 public:
  RowWeights(int frame_height, int margin, float sigma, float y_scale,
             int num_models);

  int NumModels() const { return num_models_; }
  float YScale() const { return y_scale_; }
  float Sigma() const { return sigma_; }
  // The NumModels() weights of the row of y (y * YScale(), rounded, clamped
  // to the table).
  const float* RowWeightsAt(float y) const;
  // Model 0's weight `fraction` band heights below its mid row.
  float WeightThreshold(float fraction) const;

 private:
  int frame_height_;
  float y_scale_;
  float sigma_;
  int margin_;
  int num_models_;
  std::vector<int> mid_points_;
  std::vector<float> weights_;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_MODELS_H_
