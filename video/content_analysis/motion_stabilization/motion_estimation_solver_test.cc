// The estimator's model solvers (linear similarity, affine, homography,
// mixture homography), the similarity initialisation, the estimation
// schedule and the clip buffers, on synthetic flow with known truth.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "video/content_analysis/motion_stabilization/motion_estimation.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_flow.h"

namespace video {
namespace stabilization {

// Drives the estimator through thin forwarding calls and checks the models, weights and flags it
// writes. The tests on synthetic flow build features in pixels, normalise a copy, run a solver on
// that copy and judge the result in pixels, since fitted models come back in pixel units although
// the input is normalised. The feature list is both input and output because its IRLS weights are
// updated in place, so tests that compare runs give each one its own copy. Models and failure
// flags return through a CameraMotion, which can also carry a value from one step to the next. The
// last tests check the iteration schedule and the clip buffers without fitting anything.
class MotionEstimationTestPeer {
 public:
  explicit MotionEstimationTestPeer(MotionEstimation* e) : e_(e) {}

  int IrlsIterations(int type) { return e_->IrlsIterations(type); }
  void RoundsAndIterations(int i, int* rounds, int* per_round) {
    e_->RoundsAndIterations(i, rounds, per_round);
  }
  float PriorAlpha(int i, int n) { return e_->PriorAlpha(i, n); }
  LevelSettings Defaults() { return e_->DefaultLevelSettings(); }
  void AverageMagnitude(const RegionFlowFeatureList& l, CameraMotion* m) {
    e_->ComputeAverageMagnitude(l, m);
  }
  bool Similarity(int it, RegionFlowFeatureList* l, const PriorFeatureWeights* p,
                  CameraMotion* m) {
    return e_->EstimateLinearSimilarityModelIRLS(it, true, l, p, m);
  }
  bool InitSimilarity(RegionFlowFeatureList* l, LinearSimilarityModel* best, float mag) {
    return e_->LinearSimilarityIrlsInitialization(l, e_->DefaultLevelSettings(), nullptr,
                                                  best, mag);
  }
  bool Affine(int it, RegionFlowFeatureList* l, CameraMotion* m) {
    return e_->EstimateAffineModelIRLS(it, l, m);
  }
  bool Homography(int it, RegionFlowFeatureList* l, CameraMotion* m) {
    return e_->EstimateHomographyIRLS(it, true, nullptr, nullptr, l, m);
  }
  bool Mixture(int it, int level, RegionFlowFeatureList* l, CameraMotion* m, float lambda) {
    return e_->EstimateMixtureHomographyIRLS(it, true, level, nullptr, nullptr, l, m, lambda);
  }

 private:
  // Not owned: the estimator must outlive the peer.
  MotionEstimation* e_;
};

namespace {

using testing::MakeSyntheticFlow;
using testing::SyntheticFlowOptions;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Fixture {
  explicit Fixture(const MotionEstimationOptions& options = MotionEstimationOptions())
      : estimator(std::make_unique<MotionEstimation>(options, kWidth, kHeight)),
        peer(estimator.get()) {}
  // Must stay declared before peer. Members are initialised in declaration order, and peer takes
  // its raw pointer from this one.
  std::unique_ptr<MotionEstimation> estimator;
  MotionEstimationTestPeer peer;
};

// Takes the list by value, so the caller's pixel list stays as it was and can still be used to
// measure errors or to start another run.
RegionFlowFeatureList Normalized(RegionFlowFeatureList list) {
  TransformFeatureList(NormalizationTransform(kWidth, kHeight), &list);
  return list;
}

// Copies the weights out in feature order, so two runs over copies of one list can be compared
// element by element.
std::vector<float> Weights(const RegionFlowFeatureList& list) {
  std::vector<float> w;
  for (const auto& f : list.feature()) w.push_back(f.irls_weight());
  return w;
}

// Mean distance in pixels between where a model maps each feature of a
// pixel list and where the truth maps it.
template <typename Map>
float MeanError(const RegionFlowFeatureList& pixels, const testing::PointMotion& truth,
                const Map& map) {
  // Summed in double so that many small distances do not lose precision. The list must not be
  // empty: 0 / 0 gives NaN, which fails a less-than check.
  double sum = 0;
  for (const auto& f : pixels.feature()) {
    const Vector2_f p{f.x(), f.y()};
    const Vector2_f t = truth(p);
    const Vector2_f m = map(p);
    sum += std::hypot(t.x - m.x, t.y - m.y);
  }
  return static_cast<float>(sum / pixels.feature_size());
}

// ---------------------------------------------------------------------------
// Linear similarity.

TEST(LinearSimilarityTest, RecoveredAmongOutliersInPixels) {
  Fixture f;
  // A scale of 1.05 with a rotation of 0.03 rad, stored as a = s cos t and b = s sin t, about
  // 1.0495 and 0.0315.
  const float a = 1.05f * std::cos(0.03f);
  const float b = 1.05f * std::sin(0.03f);
  LinearSimilarityModel truth;
  truth.set_a(a);
  truth.set_b(b);
  // Choosing the offset as centre minus mapped centre keeps (320, 240) fixed. Here a * 320 - b *
  // 240 is about 328.29, so dx is about -8.29, and dy comes to about -21.97 in the same way.
  // Without it, scale and rotation would act about the top left corner and give much larger flow.
  truth.set_dx(320 - (a * 320 - b * 240));  // about the frame centre
  truth.set_dy(240 - (b * 320 + a * 240));
  SyntheticFlowOptions flow;
  flow.noise_sigma = 0.3f;
  flow.outlier_share = 0.3f;
  RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(flow, testing::LinearSimilarityMotion(truth)).list);
  CameraMotion motion;
  // Has to run before the initialisation, which takes the mean flow magnitude as an argument.
  f.peer.AverageMagnitude(list, &motion);
  LinearSimilarityModel best;
  EXPECT_TRUE(f.peer.InitSimilarity(&list, &best, motion.mean_flow_magnitude()));
  // The initialisation only has to land near the truth, so its tolerance is ten times that of the
  // final fit below.
  EXPECT_NEAR(best.a(), a, 0.01f);
  // Uses the same list on purpose: the iterations start from the weights that the initialisation
  // left in it, not from uniform ones.
  ASSERT_TRUE(f.peer.Similarity(10, &list, nullptr, &motion));
  const LinearSimilarityModel& fit = motion.linear_similarity();
  EXPECT_NEAR(fit.a(), a, 1e-3);
  EXPECT_NEAR(fit.b(), b, 1e-3);
  EXPECT_NEAR(fit.dx(), truth.dx(), 0.5f);  // pixels
  EXPECT_NEAR(fit.dy(), truth.dy(), 0.5f);
  // With 30 % outliers about 0.7 of the features follow the model. The bound of 0.6 leaves room
  // for inliers that noise pushes out.
  EXPECT_GT(motion.similarity_inlier_share(), 0.6f);
  EXPECT_TRUE(motion.has_similarity_strict_inlier_share());
}

TEST(LinearSimilarityTest, IdenticalSamplesAreSkipped) {
  Fixture f;
  RegionFlowFeatureList list;
  // All 40 features share one position and one motion. A similarity has four unknowns and one
  // position gives just two independent equations, so repeating it adds nothing.
  for (int i = 0; i < 40; ++i) {
    RegionFlowFeature* feature = list.add_feature();
    feature->set_x(0.3f);
    feature->set_y(0.2f);
    feature->set_dx(0.01f);
  }
  LinearSimilarityModel best;
  // Every round draws the same position twice: no round is solved.
  EXPECT_FALSE(f.peer.InitSimilarity(&list, &best, 0));
  // On failure the output model is left unset, while the feature weights still end at the tiny
  // value 1e-10 instead of keeping their starting values.
  EXPECT_FALSE(best.has_a());
  for (float w : Weights(list)) EXPECT_EQ(w, 1e-10f);

  RegionFlowFeatureList empty;
  EXPECT_FALSE(f.peer.InitSimilarity(&empty, &best, 0));

  // A degenerate list makes the fit itself singular.
  CameraMotion motion;
  EXPECT_FALSE(f.peer.Similarity(3, &list, nullptr, &motion));
  EXPECT_TRUE(motion.flags() & CameraMotion::FLAG_SINGULAR_ESTIMATION);
  // After a singular fit the caller still reads a usable model with unit scale, and must look at
  // the return value or the flag to learn that it was not estimated.
  EXPECT_EQ(motion.linear_similarity().a(), 1.0f);
}

TEST(LinearSimilarityTest, ZeroAlphasIgnorePriorsAndZeroWeightsStay) {
  Fixture f;
  SyntheticFlowOptions flow;
  flow.noise_sigma = 0.5f;
  LinearSimilarityModel truth;
  truth.set_a(1.01f);
  truth.set_dx(3);
  RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(flow, testing::LinearSimilarityMotion(truth)).list);
  // Every seventh feature is switched off before the copies are made, so all runs start from
  // identical weights. A reweighting step that computed weights from residuals alone would bring
  // these features back to life.
  for (int i = 0; i < list.feature_size(); i += 7) list.mutable_feature(i)->set_irls_weight(0);
  RegionFlowFeatureList plain = list;
  RegionFlowFeatureList with_prior = list;
  CameraMotion motion;
  ASSERT_TRUE(f.peer.Similarity(4, &plain, nullptr, &motion));
  PriorFeatureWeights prior;
  // One alpha for each of the four iterations and one prior for each feature. The priors differ
  // clearly from the weights in use, so any leak through a zero alpha would show.
  prior.alphas.assign(4, 0.0f);
  prior.priors.assign(list.feature_size(), 0.1f);
  ASSERT_TRUE(f.peer.Similarity(4, &with_prior, &prior, &motion));
  // Exact equality is intended: a zero alpha must leave the arithmetic unchanged, not just close.
  EXPECT_EQ(Weights(with_prior), Weights(plain));
  for (int i = 0; i < list.feature_size(); i += 7) EXPECT_EQ(plain.feature(i).irls_weight(), 0);

  // Starts again from the untouched list, since the two runs above have already updated the
  // weights in their own copies.
  RegionFlowFeatureList affine_list = list;
  ASSERT_TRUE(f.peer.Affine(4, &affine_list, &motion));
  for (int i = 0; i < list.feature_size(); i += 7) {
    EXPECT_EQ(affine_list.feature(i).irls_weight(), 0);
  }
}

// ---------------------------------------------------------------------------
// Affine.

TEST(AffineTest, KnownModelRecoveredInPixels) {
  Fixture f;
  // The argument order is dx, dy, a, b, c, d, as the expectations below show: the translation
  // comes first.
  const AffineModel truth = MakeAffineModel(4.0f, -2.0f, 1.02f, 0.03f, -0.02f, 0.97f);
  SyntheticFlowOptions flow;
  flow.noise_sigma = 0.2f;
  RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(flow, testing::AffineMotion(truth)).list);
  CameraMotion motion;
  ASSERT_TRUE(f.peer.Affine(10, &list, &motion));
  const AffineModel& fit = motion.affine();
  EXPECT_NEAR(fit.a(), 1.02f, 1e-3);
  EXPECT_NEAR(fit.b(), 0.03f, 1e-3);
  EXPECT_NEAR(fit.c(), -0.02f, 1e-3);
  EXPECT_NEAR(fit.d(), 0.97f, 1e-3);
  EXPECT_NEAR(fit.dx(), 4.0f, 0.2f);
  EXPECT_NEAR(fit.dy(), -2.0f, 0.2f);
}

TEST(AffineTest, EquationsCarrySquaredWeights) {
  Fixture f;
  SyntheticFlowOptions flow;
  // No jitter keeps the grid regular, so both halves of the checkerboard are spread evenly and
  // their weighted centroids stay near the frame centre.
  flow.jitter = 0;
  RegionFlowFeatureList list = MakeSyntheticFlow(flow, testing::TranslationMotion(0, 0)).list;
  // A checkerboard: weight 2 moving 10 px right, weight 1 standing still.
  for (int i = 0; i < list.feature_size(); ++i) {
    // The parity of column plus row decides the cell: column 3 in row 1 gives 4, which is even, so
    // it moves; column 4 in row 1 gives 5 and stands still.
    const bool moving = ((i % flow.grid_columns) + (i / flow.grid_columns)) % 2 == 0;
    list.mutable_feature(i)->set_dx(moving ? 10.0f : 0.0f);
    list.mutable_feature(i)->set_irls_weight(moving ? 2.0f : 1.0f);
  }
  // Normalised only after the motions are set, because the 10 above is in pixels and has to be
  // scaled together with the positions.
  list = Normalized(list);
  CameraMotion motion;
  // A single iteration, so the solution reflects the weights set here. Further iterations would
  // replace them with weights derived from residuals.
  ASSERT_TRUE(f.peer.Affine(1, &list, &motion));
  // With w^2 the moving half counts 4 : 1 (8 px), not 2 : 1 (6.7 px).
  const AffineModel& fit = motion.affine();
  // The displacement is read at the frame centre, where the fit equals the weighted mean motion:
  // (4 * 10 + 1 * 0) / 5 = 8. The dx term alone is the displacement at the pixel origin and would
  // also contain any slope in a and b.
  const float centre_dx = fit.a() * 320 + fit.b() * 240 + fit.dx() - 320;
  EXPECT_NEAR(centre_dx, 8.0f, 0.1f);
}

// ---------------------------------------------------------------------------
// Homography.

Homography Perspective() {
  Homography h;
  h.set_h_00(1.01f);
  h.set_h_01(0.02f);
  h.set_h_02(5.0f);
  h.set_h_10(-0.01f);
  h.set_h_11(0.99f);
  h.set_h_12(-3.0f);
  // In pixels these small terms still matter: at (640, 0) the denominator is 1 + 0.064, so the
  // projected point moves by about 6 %.
  h.set_h_20(1e-4f);
  h.set_h_21(-5e-5f);
  return h;
}

TEST(HomographyTest, SmallPerspectiveByNormalEquationsAndFullSystem) {
  const Homography truth = Perspective();
  SyntheticFlowOptions flow;
  flow.noise_sigma = 0.1f;
  const RegionFlowFeatureList pixels =
      MakeSyntheticFlow(flow, testing::HomographyMotion(truth)).list;
  // Both ways of solving must agree with the truth, with and without the regulariser. Each
  // combination gets its own estimator and a fresh normalised copy, so no weights carry over.
  for (bool full : {false, true}) {
    for (float lambda : {0.0f, 0.5f}) {
      SCOPED_TRACE(::testing::Message() << "full " << full << " lambda " << lambda);
      MotionEstimationOptions options;
      options.set_homography_solve_full_system(full);
      options.set_perspective_regularizer(lambda);
      Fixture f(options);
      RegionFlowFeatureList list = Normalized(pixels);
      CameraMotion motion;
      ASSERT_TRUE(f.peer.Homography(10, &list, &motion));
      const Homography fit = motion.homography();
      // The regulariser trades accuracy for small perspective terms, so with lambda 0.5 the mean
      // error may reach 1 px instead of 0.1 px. For the same reason h_20 is compared directly only
      // when lambda is 0.
      EXPECT_LT(MeanError(pixels, testing::HomographyMotion(truth),
                          [&](const Vector2_f& p) { return ProjectPointByHomography(fit, p); }),
                lambda == 0 ? 0.1f : 1.0f);
      if (lambda == 0) EXPECT_NEAR(fit.h_20(), 1e-4f, 1e-5f);
      EXPECT_TRUE(motion.has_mean_homography_residual());
      EXPECT_GT(motion.homography_coverage(), 0.5f);
      EXPECT_TRUE(motion.has_homography_strict_coverage());
    }
  }
}

TEST(HomographyTest, NineFeaturesEstimatedEightSingular) {
  Fixture f;
  SyntheticFlowOptions flow;
  // A 3 x 3 grid gives exactly nine features, the smallest count accepted here. Four points would
  // fix a homography in theory, but the solver asks for more support.
  flow.grid_columns = 3;
  flow.grid_rows = 3;
  RegionFlowFeatureList nine =
      Normalized(MakeSyntheticFlow(flow, testing::HomographyMotion(Perspective())).list);
  RegionFlowFeatureList eight = nine;
  // Index 4 is the middle of the grid. A weight of 1e-10 is not zero, yet the feature no longer
  // counts as support, which leaves eight.
  eight.mutable_feature(4)->set_irls_weight(1e-10f);
  CameraMotion motion;
  EXPECT_TRUE(f.peer.Homography(3, &nine, &motion));
  EXPECT_FALSE(motion.flags() & CameraMotion::FLAG_SINGULAR_ESTIMATION);
  CameraMotion singular;
  *singular.mutable_homography() = Perspective();
  EXPECT_FALSE(f.peer.Homography(3, &eight, &singular));
  EXPECT_TRUE(singular.flags() & CameraMotion::FLAG_SINGULAR_ESTIMATION);
  // The motion was filled with a model whose h_02 is 5, so reading 0 proves that a failed fit
  // resets the homography instead of leaving the old one behind.
  EXPECT_EQ(singular.homography().h_02(), 0.0f);
}

// ---------------------------------------------------------------------------
// Mixture homography.

MotionEstimationOptions MixtureOptions(MotionEstimationOptions::MixtureModelMode mode) {
  MotionEstimationOptions options;
  options.set_mixture_homography_estimation(MotionEstimationOptions::ESTIMATION_HOMOG_MIX_IRLS);
  options.set_mixture_model_mode(mode);
  return options;
}

TEST(MixtureHomographyTest, RowShearFittedBetterThanOneHomography) {
  const testing::PointMotion truth = testing::RowShearMotion(3, 1, 0.04f, kHeight);
  SyntheticFlowOptions flow;
  flow.noise_sigma = 0.1f;
  // A denser grid than the default, so that each of the ten row bands holds enough features to
  // support its own component.
  flow.grid_columns = 24;
  flow.grid_rows = 20;
  const RegionFlowFeatureList pixels = MakeSyntheticFlow(flow, truth).list;
  for (auto mode : {MotionEstimationOptions::MIXTURE_ALL_PARAMETERS,
                    MotionEstimationOptions::MIXTURE_TRANSLATION_ONLY,
                    MotionEstimationOptions::MIXTURE_SKEW_ROTATION}) {
    SCOPED_TRACE(mode);
    Fixture f(MixtureOptions(mode));
    RegionFlowFeatureList homography_list = Normalized(pixels);
    CameraMotion motion;
    ASSERT_TRUE(f.peer.Homography(10, &homography_list, &motion));
    // Copied out before the mixture fit, which writes into the same CameraMotion.
    const Homography single = motion.homography();

    RegionFlowFeatureList list = Normalized(pixels);
    ASSERT_TRUE(f.peer.Mixture(10, 0, &list, &motion, 1e-4f));
    const MixtureHomography& mixture = motion.mixture_homography();
    ASSERT_EQ(mixture.model_size(), 10);
    // Level 0 yields one spectrum entry and also fills mixture_homography, the field read above.
    // The test on coverage below shows that level 2 yields three entries and leaves that field
    // unset.
    EXPECT_EQ(motion.mixture_homography_spectrum_size(), 1);
    EXPECT_EQ(motion.mixture_coverage_size(), 10);
    EXPECT_FLOAT_EQ(motion.row_weight_sigma(), 0.1f);

    // The stored mixture is in pixels; its rows are those of the frame.
    const RowWeights rows(kHeight, 0, kHeight * 0.1f, 800.0f, 10);
    const float mixture_error = MeanError(pixels, truth, [&](const Vector2_f& p) {
      return ProjectPointByMixtureHomography(mixture, rows.RowWeightsAt(p.y / 800.0f), p);
    });
    const float single_error = MeanError(
        pixels, truth, [&](const Vector2_f& p) { return ProjectPointByHomography(single, p); });
    // A relative bound: one homography cannot follow a shear that changes from row to row, so the
    // mixture has to at least halve its error.
    EXPECT_LT(mixture_error, 0.5f * single_error)
        << mixture_error << " vs " << single_error;

    // The two reduced modes share the perspective and scale terms among all components. They are
    // compared exactly, because shared values are copied and not estimated ten times.
    if (mode != MotionEstimationOptions::MIXTURE_ALL_PARAMETERS) {
      for (const Homography& h : mixture.model()) {
        EXPECT_EQ(h.h_20(), mixture.model(0).h_20());
        EXPECT_EQ(h.h_21(), mixture.model(0).h_21());
        EXPECT_EQ(h.h_00(), mixture.model(0).h_00());
      }
    }
    EXPECT_EQ(mixture.varying_params(),
              mode == MotionEstimationOptions::MIXTURE_ALL_PARAMETERS
                  ? MixtureHomography::VARY_ALL_PARAMS
                  : mode == MotionEstimationOptions::MIXTURE_TRANSLATION_ONLY
                        ? MixtureHomography::VARY_TRANSLATION
                        : MixtureHomography::VARY_SKEW_ROTATION);
  }
}

TEST(MixtureHomographyTest, ModeZeroTiesPerspectiveTighterThanTranslation) {
  // With a strong regulariser the mode-0 components keep almost equal
  // perspective terms while their translations still follow the wobble.
  const testing::PointMotion truth = testing::RowShearMotion(0, 0, 0.04f, kHeight);
  SyntheticFlowOptions flow;
  flow.grid_columns = 24;
  flow.grid_rows = 20;
  const RegionFlowFeatureList pixels = MakeSyntheticFlow(flow, truth).list;
  Fixture f(MixtureOptions(MotionEstimationOptions::MIXTURE_ALL_PARAMETERS));
  RegionFlowFeatureList list = Normalized(pixels);
  CameraMotion motion;
  // The weight of 0.002 is twenty times the 1e-4 used in the other mixture tests, strong enough to
  // hold the perspective terms together.
  ASSERT_TRUE(f.peer.Mixture(5, 0, &list, &motion, 0.002f));
  float h20_spread = 0, h02_spread = 0;
  const MixtureHomography& m = motion.mixture_homography();
  for (int j = 1; j < m.model_size(); ++j) {
    // The models are in pixels, where h_20 and h_02 have very different sizes. Multiplying one by
    // the diagonal 800 and dividing the other by it gives normalised units in which the spreads
    // can be compared: 8 px of h_02 becomes 0.01, and 1e-4 of h_20 becomes 0.08.
    h20_spread = std::max(h20_spread, std::fabs(m.model(j).h_20() - m.model(0).h_20()) * 800);
    h02_spread = std::max(h02_spread, std::fabs(m.model(j).h_02() - m.model(0).h_02()) / 800);
  }
  // Guards the ratio test below: 0.001 is 0.8 px of translation, so the components must really
  // differ before their perspective terms are called tight.
  EXPECT_GT(h02_spread, 0.001f);
  EXPECT_LT(h20_spread, 0.1f * h02_spread);
}

TEST(MixtureHomographyTest, BandTestAndCoverageRatio) {
  Fixture f(MixtureOptions(MotionEstimationOptions::MIXTURE_SKEW_ROTATION));
  SyntheticFlowOptions flow;
  const RegionFlowFeatureList pixels =
      MakeSyntheticFlow(flow, testing::TranslationMotion(2, 2)).list;

  // Features in the top third only.
  RegionFlowFeatureList top;
  RegionFlowFeatureList upper_half;
  for (const auto& feature : pixels.feature()) {
    // The limits are rows 160 and 288. The first group leaves two thirds of the frame without
    // support, the second just the lower 40 %.
    if (feature.y() < kHeight / 3.0f) *top.add_feature() = feature;
    if (feature.y() < kHeight * 0.6f) *upper_half.add_feature() = feature;
  }
  // The level does not relax the band test: features in one third of the frame are refused at all
  // three levels, and no spectrum entry is added.
  for (int level = 0; level < 3; ++level) {
    RegionFlowFeatureList list = Normalized(top);
    CameraMotion motion;
    EXPECT_FALSE(f.peer.Mixture(3, level, &list, &motion, 1e-4f));
    EXPECT_TRUE(motion.flags() & CameraMotion::FLAG_SINGULAR_ESTIMATION);
    EXPECT_EQ(motion.mixture_homography_spectrum_size(), 0);
  }

  // The analysis level (2) with the bottom bands empty: ratio -1.
  RegionFlowFeatureList list = Normalized(upper_half);
  CameraMotion motion;
  // Still succeeds with the lower bands empty, so a return of true does not mean full coverage;
  // the caller has to read the ratio for that.
  ASSERT_TRUE(f.peer.Mixture(3, 2, &list, &motion, 1e-4f));
  EXPECT_EQ(motion.mixture_homography_spectrum_size(), 3);
  EXPECT_FALSE(motion.has_mixture_homography());
  EXPECT_EQ(motion.mixture_coverage_ratio(), -1.0f);

  RegionFlowFeatureList full = Normalized(pixels);
  CameraMotion covered;
  // Set by hand because no homography fit runs on this motion beforehand.
  covered.set_homography_strict_coverage(0.5f);
  ASSERT_TRUE(f.peer.Mixture(3, 2, &full, &covered, 1e-4f));
  EXPECT_GT(covered.mixture_coverage_ratio(), 0.0f);
}

// ---------------------------------------------------------------------------
// Estimation schedule and clip data.

TEST(ScheduleTest, IterationsPerModel) {
  MotionEstimationOptions options;
  options.set_affine_estimation(MotionEstimationOptions::ESTIMATION_AFFINE_IRLS);
  options.set_mixture_homography_estimation(MotionEstimationOptions::ESTIMATION_HOMOG_MIX_IRLS);
  {
    Fixture f(options);
    EXPECT_EQ(f.peer.IrlsIterations(MODEL_AVERAGE_MAGNITUDE), 0);
    // Relies on the model types being consecutive enum values from translation to mixture
    // homography.
    for (int type = MODEL_TRANSLATION; type <= MODEL_MIXTURE_HOMOGRAPHY; ++type) {
      EXPECT_EQ(f.peer.IrlsIterations(type), 10) << type;
    }
  }
  // The options are changed only after the first estimator has gone out of scope. A plain least
  // squares fit needs one pass, and a model that is switched off gets none.
  options.set_fit_translation_by_irls(false);
  options.set_linear_similarity_estimation(MotionEstimationOptions::ESTIMATION_LS_L2);
  options.set_affine_estimation(MotionEstimationOptions::ESTIMATION_AFFINE_NONE);
  Fixture f(options);
  EXPECT_EQ(f.peer.IrlsIterations(MODEL_TRANSLATION), 1);
  EXPECT_EQ(f.peer.IrlsIterations(MODEL_LINEAR_SIMILARITY), 1);
  EXPECT_EQ(f.peer.IrlsIterations(MODEL_AFFINE), 0);
  EXPECT_DEATH(f.peer.IrlsIterations(MODEL_NUM_VALUES),
               "Function should never be called with this value");
}

TEST(ScheduleTest, RoundsAlphasAndDefaults) {
  for (auto policy : {MotionEstimationOptions::INDEPENDENT_FRAMES,
                      MotionEstimationOptions::JOINT_TRACK_CLIPS,
                      MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS}) {
    MotionEstimationOptions options;
    options.set_estimation_policy(policy);
    Fixture f(options);
    // Start at 1 so that the zeros expected below must have been written by the call.
    int rounds = 1, per_round = 1;
    f.peer.RoundsAndIterations(0, &rounds, &per_round);
    EXPECT_EQ(rounds, 0);
    EXPECT_EQ(per_round, 0);
    f.peer.RoundsAndIterations(10, &rounds, &per_round);
    // The product is 10 either way. Joint clips use ten rounds of one iteration, the other
    // policies one round of ten.
    if (policy == MotionEstimationOptions::JOINT_TRACK_CLIPS) {
      EXPECT_EQ(rounds, 10);
      EXPECT_EQ(per_round, 1);
    } else {
      EXPECT_EQ(rounds, 1);
      EXPECT_EQ(per_round, 10);
    }
  }
  Fixture f;
  // The three values lie on a line from 1 down to 0.2: halfway, 1 - 0.8 * 5 / 10 = 0.6. Priors
  // therefore lose influence as the iterations go on but never drop out.
  EXPECT_EQ(f.peer.PriorAlpha(0, 10), 1.0f);
  EXPECT_FLOAT_EQ(f.peer.PriorAlpha(10, 10), 0.2f);
  EXPECT_FLOAT_EQ(f.peer.PriorAlpha(5, 10), 0.6f);
  const LevelSettings settings = f.peer.Defaults();
  EXPECT_FLOAT_EQ(settings.lambda, 0.0001f);
  EXPECT_EQ(settings.level, 0);
  EXPECT_TRUE(settings.check_stability);
  EXPECT_TRUE(settings.similarity_estimated);
}

TEST(ClipDataTest, BuffersAndChecks) {
  std::vector<RegionFlowFeatureList*> none;
  std::vector<CameraMotion> no_motions;
  MotionEstimationClipData empty;
  empty.feature_lists = &none;
  empty.camera_motions = &no_motions;
  empty.PrepareClipBuffers(true);
  EXPECT_TRUE(empty.irls_weight_input.empty());
  EXPECT_TRUE(empty.uniform_input.empty());
  // Passing true points the backup at the clip's own storage; passing false, as below, leaves it
  // null.
  EXPECT_EQ(empty.irls_weight_backup, &empty.backup_storage);
  empty.CheckClipData();

  RegionFlowFeatureList list;
  list.add_feature();
  list.add_feature();
  std::vector<RegionFlowFeatureList*> lists = {&list};
  std::vector<CameraMotion> motions(1);
  MotionEstimationClipData clip;
  clip.feature_lists = &lists;
  clip.camera_motions = &motions;
  clip.PrepareClipBuffers(false);
  EXPECT_EQ(clip.irls_weight_backup, nullptr);
  ASSERT_EQ(clip.uniform_input.size(), 1u);
  EXPECT_TRUE(clip.uniform_input[0]);
  EXPECT_FALSE(clip.full_prior[0]);
  // One weight for two features. The homography weights get the right length, so that the check
  // which fires is the one on irls_weight_input.
  clip.irls_weight_input[0] = {1.0f};
  clip.homog_irls_weight_input[0] = {1.0f, 1.0f};
  EXPECT_DEATH(clip.CheckClipData(),
               "Check failed: num_features == irls_weight_input\\[k\\].size\\(\\) ");
  clip.irls_weight_input[0].push_back(1.0f);
  clip.CheckClipData();

  // Resized before binding, because BindOwnedLists stores addresses of the elements and a later
  // resize could move them. Afterwards the clip no longer refers to the one-frame lists above.
  clip.own_feature_lists.resize(2);
  clip.own_camera_motions.resize(2);
  clip.BindOwnedLists();
  EXPECT_EQ(clip.num_frames(), 2);
  EXPECT_EQ((*clip.feature_lists)[1], &clip.own_feature_lists[1]);
  EXPECT_EQ(clip.camera_motions, &clip.own_camera_motions);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
