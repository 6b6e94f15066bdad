/*
 * Checks the motion-model algebra on inputs small enough to work out by hand, mostly by mapping
 * points and comparing where they land. Small builders make the models, and the cases cover
 * application, inversion, composition, conversion, re-expression about the frame centre, mixtures
 * and row weights. Many exactly representable results are compared for equality, while rounded
 * ones get a tolerance. Some checks compare serialized messages, which depend on which fields were
 * set as well as on their values.
 */
#include "video/content_analysis/motion_stabilization/motion_models.h"

#include <cmath>
#include <numeric>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"

namespace video {
namespace stabilization {
namespace {

// Sets all four fields explicitly, even to default values, so they count as present and appear in
// the serialized form. The round trip in the Conversions test relies on this.
LinearSimilarityModel Similarity(float a, float b, float dx, float dy) {
  LinearSimilarityModel m;
  m.set_a(a);
  m.set_b(b);
  m.set_dx(dx);
  m.set_dy(dy);
  return m;
}

// The other entries stay unset; their defaults already form the identity, so the result is a pure
// shift.
Homography Translation(float dx, float dy) {
  Homography h;
  h.set_h_02(dx);
  h.set_h_12(dy);
  return h;
}

// A tolerance of 0 turns this into a check for exact equality.
void ExpectPoint(const Vector2_f& p, float x, float y, float tolerance = 1e-5f) {
  EXPECT_NEAR(p.x, x, tolerance);
  EXPECT_NEAR(p.y, y, tolerance);
}

// An empty message has to mean the identity, so Clear must bring the scale entries back to 1, not
// 0. Models are filled with other values first, so that a field left behind would show.
TEST(MotionModelsTest, DefaultsAreIdentitiesAndClearRestoresThem) {
  const Vector2_f p{3.5f, -2.0f};
  LinearSimilarityModel s = Similarity(2, 1, 4, 5);
  ExpectPoint(ProjectPointByLinearSimilarity(LinearSimilarityModel(), p), 3.5f, -2.0f, 0);
  s.Clear();
  EXPECT_EQ(s.a(), 1);
  EXPECT_EQ(s.b(), 0);
  EXPECT_FALSE(s.has_a());
  ExpectPoint(ProjectPointByLinearSimilarity(s, p), 3.5f, -2.0f, 0);

  Homography h = Translation(7, 8);
  h.set_h_00(3);
  h.set_h_11(4);
  h.set_h_20(0.5f);
  ExpectPoint(ProjectPointByHomography(Homography(), p), 3.5f, -2.0f, 0);
  h.Clear();
  EXPECT_EQ(h.h_00(), 1);
  EXPECT_EQ(h.h_11(), 1);
  EXPECT_EQ(h.h_20(), 0);
  ExpectPoint(ProjectPointByHomography(h, p), 3.5f, -2.0f, 0);

  // The arguments run dx, dy, a, b, c, d, so the diagonal is 3 and 6 before Clear.
  AffineModel a = MakeAffineModel(1, 2, 3, 4, 5, 6);
  a.Clear();
  EXPECT_EQ(a.a(), 1);
  EXPECT_EQ(a.d(), 1);
  EXPECT_EQ(a.b(), 0);
  ExpectPoint(ProjectPointByHomography(AffineToHomography(a), p), 3.5f, -2.0f, 0);

  SimilarityModel sim = MakeSimilarityModel(1, 2, 3, 4);
  sim.Clear();
  EXPECT_EQ(sim.scale(), 1);
  EXPECT_EQ(sim.rotation(), 0);
  TranslationModel t;
  t.set_dx(1);
  t.Clear();
  ExpectPoint(ProjectPointByHomography(TranslationToHomography(t), p), 3.5f, -2.0f, 0);

  MixtureHomography mixture;
  mixture.add_model();
  const float weight = 1;
  ExpectPoint(ProjectPointByMixtureHomography(mixture, &weight, p), 3.5f, -2.0f, 0);
}

// The three normalisers, 1e-13, -1e-13 and 0, all fall under the 1e-12 limit, so X = 1 ends up
// divided by 1e-12 with the matching sign.
TEST(MotionModelsTest, ProjectPointByHomographyGuardsTheNormaliser) {
  // h_20 = -1 at x = 1 cancels the 1 of w; h_21 at y = 1 leaves w = h_21.
  struct Case {
    float h_21;
    float y;
    float expected_x;  // X = 1 divided by the guarded w
  };
  // The negative case depends on double precision: summed left to right in float, -1 - 1e-13
  // rounds to -1, w becomes 0 and the sign is lost.
  for (const Case& c : {Case{1e-13f, 1, 1e12f}, Case{-1e-13f, 1, -1e12f},
                        Case{0, 0, 1e12f}}) {
    Homography h;
    h.set_h_00(1);
    h.set_h_20(-1);
    h.set_h_21(c.h_21);
    const Vector2_f q = ProjectPointByHomography(h, {1, c.y});
    EXPECT_FLOAT_EQ(q.x, c.expected_x) << c.h_21;
  }
  // Without perspective the affine image comes back without division.
  Homography affine = AffineToHomography(MakeAffineModel(0.1f, 0.2f, 0.3f, 0.7f, 1.1f, 1.3f));
  const Vector2_f q = ProjectPointByHomography(affine, {0.3f, 0.9f});
  // The expected value is computed in double and rounded once at the end; evaluation in float
  // could differ in the last bit and fail the equality.
  EXPECT_EQ(q.x, static_cast<float>(double{0.3f} * double{0.3f} + double{0.7f} * double{0.9f} + double{0.1f}));
  EXPECT_EQ(q.y, static_cast<float>(double{1.1f} * double{0.3f} + double{1.3f} * double{0.9f} +
                                    double{0.2f}));
  // A perspective image divides.
  Homography perspective;
  // Here w = 1 * 1 + 1 = 2, so (1, 2) maps to (0.5, 1).
  perspective.set_h_20(1);
  ExpectPoint(ProjectPointByHomography(perspective, {1, 2}), 0.5f, 1.0f);
}

TEST(MotionModelsTest, InvertHomography) {
  bool success = true;
  Homography tiny;
  // The determinant is 5e-11, under the 1e-10 limit. success starts as true, so the failure has to
  // be written.
  tiny.set_h_00(5e-11f);
  Homography result = InvertHomography(tiny, &success);
  EXPECT_FALSE(success);
  EXPECT_EQ(result.SerializeAsString(), "");  // the identity, nothing set

  Homography mirror;
  // The determinant is -1: the matrix has an inverse, but the signed comparison rejects it.
  mirror.set_h_00(-1);
  success = true;
  result = InvertHomography(mirror, &success);
  EXPECT_FALSE(success);
  EXPECT_EQ(result.h_00(), 1);

  // success is still false from the mirror case, so a successful inversion has to write true.
  result = InvertHomography(Translation(3, 4), &success);
  EXPECT_TRUE(success);
  EXPECT_EQ(result.h_02(), -3);
  EXPECT_EQ(result.h_12(), -4);
  EXPECT_EQ(result.h_00(), 1);

  Homography general;
  general.set_h_00(1.2f);
  general.set_h_01(0.1f);
  general.set_h_02(5);
  general.set_h_10(-0.2f);
  general.set_h_11(0.9f);
  general.set_h_12(-3);
  general.set_h_20(1e-3f);
  general.set_h_21(-2e-3f);
  const Homography inverse = InvertHomography(general, &success);
  ASSERT_TRUE(success);
  // (40, 30) gives X = 56, Y = 16 and w = 0.98, about (57.14, 16.33), which the inverse must bring
  // back.
  const Vector2_f p = ProjectPointByHomography(general, {40, 30});
  ExpectPoint(ProjectPointByHomography(inverse, p), 40, 30, 1e-3f);
}

TEST(MotionModelsTest, InvertLinearSimilarity) {
  // With a = b = 0 the whole plane collapses to one point. The identity comes back without the
  // translation (3, 4).
  const LinearSimilarityModel degenerate = InvertLinearSimilarity(Similarity(0, 0, 3, 4));
  EXPECT_EQ(degenerate.SerializeAsString(), "");
  // x' = 2x + 4 solves to x = 0.5x' - 2, hence a dx of -2 and not -4.
  const LinearSimilarityModel inverse = InvertLinearSimilarity(Similarity(2, 0, 4, 0));
  EXPECT_EQ(inverse.a(), 0.5f);
  EXPECT_EQ(inverse.b(), 0);
  EXPECT_EQ(inverse.dx(), -2);
  EXPECT_EQ(inverse.dy(), 0);
  // 0.36 + 0.64 = 1, a pure rotation; it exercises the b terms that the previous case leaves at 0.
  const LinearSimilarityModel rotation = Similarity(0.6f, 0.8f, 1, 2);
  const LinearSimilarityModel identity =
      ComposeLinearSimilarities(rotation, InvertLinearSimilarity(rotation));
  EXPECT_NEAR(identity.a(), 1, 1e-6);
  EXPECT_NEAR(identity.b(), 0, 1e-6);
  EXPECT_NEAR(identity.dx(), 0, 1e-6);
}

TEST(MotionModelsTest, CompositionMapsThroughTheRightOperandFirst) {
  const LinearSimilarityModel shift = Similarity(1, 0, 1, 0);
  const LinearSimilarityModel scale = Similarity(2, 0, 0, 0);
  // Scaling first takes 1 to 2 and the shift makes it 3; in the swapped order 1 goes to 2 and then
  // to 4.
  ExpectPoint(ProjectPointByLinearSimilarity(ComposeLinearSimilarities(shift, scale), {1, 0}),
              3, 0, 0);
  ExpectPoint(ProjectPointByLinearSimilarity(ComposeLinearSimilarities(scale, shift), {1, 0}),
              4, 0, 0);
  // Right to left: shift to 2, scale to 4, shift to 5.
  ExpectPoint(ProjectPointByLinearSimilarity(
                  ComposeLinearSimilarities(shift, scale, shift), {1, 0}),
              5, 0, 0);

  const AffineModel a_shift = LinearSimilarityToAffine(shift);
  const AffineModel a_scale = LinearSimilarityToAffine(scale);
  EXPECT_EQ(ComposeAffines(a_shift, a_scale).dx(), 1);
  EXPECT_EQ(ComposeAffines(a_scale, a_shift).dx(), 2);

  ExpectPoint(ProjectPointByHomography(ComposeHomographies(AffineToHomography(a_shift),
                                                           AffineToHomography(a_scale)),
                                       {1, 0}),
              3, 0, 0);
  // The product is renormalised to h_22 = 1.
  Homography l;
  l.set_h_20(0.5f);
  // Before normalisation the product has h_00 = 1, h_02 = 2, h_20 = 0.5 and a corner of 0.5 * 2 +
  // 1 = 2; dividing by that corner gives the values below.
  const Homography composed = ComposeHomographies(l, Translation(2, 0));
  EXPECT_FLOAT_EQ(composed.h_00(), 0.5f);
  EXPECT_FLOAT_EQ(composed.h_02(), 1.0f);
  EXPECT_FLOAT_EQ(composed.h_20(), 0.25f);
}

TEST(MotionModelsDeathTest, ComposingToAZeroNormaliserIsFatal) {
  Homography l;
  // The corner of the product is 1 * -1 + 1 = 0, so no division can bring h_22 to 1.
  l.set_h_20(1);
  EXPECT_DEATH(ComposeHomographies(l, Translation(-1, 0)),
               "Check failed: z != 0 Degenerate homography. See proto.");
}

TEST(MotionModelsTest, Conversions) {
  // The scale is sqrt(0 + 4) = 2 and the angle of (0, 2) is a quarter turn.
  const SimilarityModel sim = LinearSimilarityToSimilarity(Similarity(0, 2, 1, 2));
  EXPECT_FLOAT_EQ(sim.scale(), 2);
  EXPECT_FLOAT_EQ(sim.rotation(), static_cast<float>(M_PI / 2));
  EXPECT_EQ(sim.dx(), 1);

  const AffineModel affine = LinearSimilarityToAffine(Similarity(2, 3, 4, 5));
  EXPECT_EQ(affine.b(), -3);
  EXPECT_EQ(affine.c(), 3);
  // Comparing bytes covers field presence too: the conversion has to set the same four fields as
  // the helper.
  EXPECT_EQ(AffineToLinearSimilarity(affine).SerializeAsString(),
            Similarity(2, 3, 4, 5).SerializeAsString());
  const Homography h = LinearSimilarityToHomography(Similarity(2, 3, 4, 5));
  EXPECT_EQ(h.h_01(), -3);
  EXPECT_EQ(h.h_10(), 3);
  EXPECT_TRUE(h.has_h_20());
  EXPECT_EQ(HomographyToAffine(h).SerializeAsString(), affine.SerializeAsString());

  const float p[8] = {0.5f, 1, 2, 3, 0.25f, 5, 6, 7};
  // The offset adds 1 to p[0] and p[4], so 0.5 becomes 1.5 and 0.25 becomes 1.25.
  const Homography offset = HomographyFromParameters(p, true);
  EXPECT_EQ(offset.h_00(), 1.5f);
  EXPECT_EQ(offset.h_11(), 1.25f);
  EXPECT_EQ(offset.h_21(), 7);
  EXPECT_EQ(HomographyFromParameters(p, false).h_00(), 0.5f);

  // The diagonal of a 3 x 4 frame is 5, so the scale is 1 / 5.
  EXPECT_FLOAT_EQ(NormalizationTransform(3, 4).a(), 0.2f);
  EXPECT_TRUE(NormalizationTransform(3, 4).has_dx());
}

TEST(MotionModelsTest, ReExpressionAboutTheFrameCentre) {
  // Scale 2 about the origin moves the centre (5, 5) of a 10 x 10 frame to
  // (10, 10).
  const TranslationModel t =
      ProjectLinearSimilarityToTranslation(Similarity(2, 0, 0, 0), 10, 10);
  // The centre moves from 5 to 10 on both axes, so the shift is 5 although the model's own dx and
  // dy are 0.
  EXPECT_FLOAT_EQ(t.dx(), 5);
  EXPECT_FLOAT_EQ(t.dy(), 5);

  const float c = 1.1f * std::cos(0.2f);
  const float s = 1.1f * std::sin(0.2f);
  const LinearSimilarityModel similarity = Similarity(c, s, 3, -2);
  const LinearSimilarityModel projected =
      ProjectAffineToLinearSimilarity(LinearSimilarityToAffine(similarity), 640, 480);
  EXPECT_NEAR(projected.a(), c, 1e-5);
  EXPECT_NEAR(projected.b(), s, 1e-5);
  EXPECT_NEAR(projected.dx(), 3, 1e-3);
  EXPECT_NEAR(projected.dy(), -2, 1e-3);
  // A pure scaling along x keeps the area scale.
  const LinearSimilarityModel stretched =
      ProjectAffineToLinearSimilarity(MakeAffineModel(0, 0, 4, 0, 0, 1), 0, 0);
  // The determinant is 4 * 1, so the uniform scale is sqrt(4) = 2; averaging the two factors would
  // give 2.5.
  EXPECT_NEAR(stretched.a(), 2, 1e-6);
  EXPECT_NEAR(stretched.b(), 0, 1e-6);

  // An affine homography comes back as its affine model; perspective about
  // the centre is dropped there, so the centre keeps its image.
  const AffineModel affine = MakeAffineModel(2, 3, 1.1f, 0.1f, -0.1f, 0.9f);
  const AffineModel back = ProjectHomographyToAffine(AffineToHomography(affine), 100, 80);
  EXPECT_NEAR(back.a(), 1.1f, 1e-5);
  EXPECT_NEAR(back.dx(), 2, 1e-4);
  Homography tilt;
  // At the centre w = 1e-3 * 50 + 1 = 1.05, so the exact image is about (47.62, 38.10).
  tilt.set_h_20(1e-3f);
  const AffineModel untilted = ProjectHomographyToAffine(tilt, 100, 80);
  const Vector2_f centre = ProjectPointByHomography(AffineToHomography(untilted), {50, 40});
  const Vector2_f exact = ProjectPointByHomography(tilt, {50, 40});
  ExpectPoint(centre, exact.x, exact.y, 1e-3f);
}

TEST(MotionModelsTest, TransformFeatureListMovesLocationsAndMatches) {
  RegionFlowFeatureList list;
  RegionFlowFeature* f = list.add_feature();
  f->set_x(1);
  f->set_y(2);
  f->set_dx(1);
  list.add_feature();  // all defaults: at the origin, no flow
  // Location (1, 2) and match (2, 2) map to (3, 4) and (5, 4): the flow doubles, while the
  // translation cancels out of it.
  TransformFeatureList(Similarity(2, 0, 1, 0), &list);
  EXPECT_EQ(list.feature(0).x(), 3);
  EXPECT_EQ(list.feature(0).y(), 4);
  EXPECT_EQ(list.feature(0).dx(), 2);
  EXPECT_EQ(list.feature(0).dy(), 0);
  // The origin moves by the translation, and the flow is written even though it is 0.
  EXPECT_EQ(list.feature(1).x(), 1);
  EXPECT_TRUE(list.feature(1).has_dy());
}

TEST(MotionModelsTest, MixturesOfEqualComponentsActLikeTheComponent) {
  Homography component;
  component.set_h_00(1.05f);
  component.set_h_01(0.02f);
  component.set_h_02(3);
  component.set_h_10(-0.01f);
  component.set_h_11(0.98f);
  component.set_h_12(-2);
  component.set_h_20(1e-4f);
  component.set_h_21(-2e-4f);
  // The weights sum to 1, so blending equal values returns that value whichever parameters vary.
  const float weights[3] = {0.2f, 0.5f, 0.3f};
  const Vector2_f p{120, 45};
  const Vector2_f expected = ProjectPointByHomography(component, p);
  for (auto params : {MixtureHomography::VARY_ALL_PARAMS, MixtureHomography::VARY_TRANSLATION,
                      MixtureHomography::VARY_SKEW_ROTATION, MixtureHomography::VARY_NONE}) {
    SCOPED_TRACE(params);
    MixtureHomography mixture;
    mixture.set_varying_params(params);
    for (int i = 0; i < 3; ++i) *mixture.add_model() = component;
    ExpectPoint(ProjectPointByMixtureHomography(mixture, weights, p), expected.x, expected.y,
                1e-3f);
    const Homography blended = BlendMixtureHomography(mixture, weights);
    EXPECT_NEAR(blended.h_00(), component.h_00(), 1e-6);
    EXPECT_NEAR(blended.h_02(), component.h_02(), 1e-5);
    EXPECT_NEAR(blended.h_12(), component.h_12(), 1e-5);
    EXPECT_NEAR(blended.h_21(), component.h_21(), 1e-9);
  }
}

TEST(MotionModelsTest, MixtureBlendsOnlyTheVaryingParameters) {
  MixtureHomography mixture;
  mixture.set_varying_params(MixtureHomography::VARY_TRANSLATION);
  Homography first = Translation(2, 0);
  first.set_h_00(2);
  *mixture.add_model() = first;
  Homography second = Translation(4, 8);
  second.set_h_00(5);  // not blended: component 0's value stays
  *mixture.add_model() = second;
  const float weights[2] = {0.5f, 0.5f};
  // h_02 = 0.5 * 2 + 0.5 * 4 = 3 and h_12 = 0.5 * 8 = 4; a blended h_00 would be 3.5. The point
  // (1, 1) then maps to (2 + 3, 1 + 4).
  const Homography blended = BlendMixtureHomography(mixture, weights);
  EXPECT_EQ(blended.h_00(), 2);
  EXPECT_EQ(blended.h_02(), 3);
  EXPECT_EQ(blended.h_12(), 4);
  ExpectPoint(ProjectPointByMixtureHomography(mixture, weights, {1, 1}), 5, 5, 0);
}

TEST(MotionModelsTest, RowWeights) {
  const int height = 100;
  const int margin = 10;
  // Four bands of 25 rows, with table rows from -10 to 109; the scale of 0.5 makes two units of y
  // one row.
  const RowWeights weights(height, margin, 12.0f, 0.5f, 4);
  EXPECT_EQ(weights.NumModels(), 4);
  EXPECT_EQ(weights.YScale(), 0.5f);
  // This range spans rows -20 to 119.5, past both ends of the table, so clamped lookups are
  // checked as well.
  for (float y = -40; y < 240; y += 1) {
    const float* row = weights.RowWeightsAt(y);
    EXPECT_NEAR(std::accumulate(row, row + 4, 0.0f), 1.0f, 1e-5) << y;
  }
  // y = 25 is row 12.5 + 0.5 -> 13, next to band 0's mid row 12.
  const float* near_first = weights.RowWeightsAt(25);
  EXPECT_GT(near_first[0], near_first[1]);
  EXPECT_GT(near_first[1], near_first[2]);
  // Far above and below: the first and the last table rows.
  // (y = -21 is row -10, the first; y = 217 row 109, the last.)
  EXPECT_EQ(weights.RowWeightsAt(-1e9f), weights.RowWeightsAt(-21));
  // These compare pointers, so equality means the same table row and not merely equal weights.
  EXPECT_EQ(weights.RowWeightsAt(1e9f), weights.RowWeightsAt(217));
  EXPECT_NE(weights.RowWeightsAt(-21), weights.RowWeightsAt(-17));
  EXPECT_NE(weights.RowWeightsAt(217), weights.RowWeightsAt(213));
  // Model 0's weight 1.25 band heights below its mid row (row 12 + 31.25).
  EXPECT_EQ(weights.WeightThreshold(1.25f), weights.RowWeightsAt((31.25f + 12) / 0.5f)[0]);
  // That far down, the row lies nearer to band 1's middle than to band 0's, which leaves model 0
  // less than half.
  EXPECT_LT(weights.WeightThreshold(1.25f), 0.5f);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
