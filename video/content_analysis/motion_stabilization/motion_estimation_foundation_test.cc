// The motion estimator's construction and its building blocks: stability
// checks and fit quality, IRLS weight utilities, the translation fit, the
// robust initialisation and the homography system, on synthetic flow.
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/motion_estimation.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_flow.h"

namespace video {
namespace stabilization {

// Reaches the estimator's members.
class MotionEstimationTestPeer {
 public:
  // Keeps a raw pointer and owns nothing, so the estimator must outlive the peer. The methods add
  // no checks of their own and only fill in arguments the tests don't vary.
  explicit MotionEstimationTestPeer(MotionEstimation* e) : e_(e) {}

  // Runs the option setup again on a live estimator. Tests use it to see which internal state is
  // kept and which is rebuilt when options are applied a second time.
  void Initialize(const MotionEstimationOptions& o) { e_->InitializeWithOptions(o); }
  // The result is borrowed and null when no mixture is estimated. After Initialize with other
  // settings the old address may be dead, so it may then be compared but not read.
  const RowWeights* row_weights() const { return e_->row_weights_.get(); }
  // Null unless the estimation policy is DEPENDENT_INITIALIZATION, so a test must select that
  // policy before it reads a mask.
  IrlsMaskState* mask_state() const { return e_->irls_mask_state_.get(); }
  // Returns a reference, so tests can plant track biases directly. The slot is the model type, and
  // biases stored for one model are not seen by another.
  LongFeatureBiasMap& bias_map(int slot) { return e_->long_feature_bias_maps_[slot]; }
  Vector2_f domain() const { return e_->normalized_domain_; }
  LinearSimilarityModel normalization() const { return e_->normalization_transform_; }

  bool TranslationStable(const TranslationModel& t, const RegionFlowFeatureList& l,
                         float v) {
    return e_->TranslationStabilityCheck(t, l, v);
  }
  bool SimilarityStable(const LinearSimilarityModel& m, const RegionFlowFeatureList& l,
                        int n) {
    return e_->SimilarityStabilityCheck(m, l, n);
  }
  bool HomographyStable(const Homography& h, float err, float cov) {
    return e_->HomographyStabilityCheck(h, err, cov);
  }
  // The cut-off is fixed at 0.4 here, so a band with coverage 0.4 or less counts as low in the
  // tests that go through this wrapper.
  bool MixtureStable(const std::vector<float>& c) {
    return e_->MixtureStabilityCheck(c, 0.4f);
  }
  float Variance(const RegionFlowFeatureList& l, const TranslationModel& t) {
    return e_->ComputeTranslationVariance(l, t);
  }
  int KeepInliers(const LinearSimilarityModel& m, float t2, RegionFlowFeatureList* l) {
    return e_->KeepInliersOfModel(m, t2, l);
  }
  void AverageMagnitude(const RegionFlowFeatureList& l, CameraMotion* m) {
    e_->ComputeAverageMagnitude(l, m);
  }
  void MixtureCoverage(const RegionFlowFeatureList& l, bool texture, float x,
                       CameraMotion* m) {
    e_->ComputeMixtureInlierCoverage(l, texture, x, m);
  }
  float ResidualScale(float v, float f) { return e_->IrlsResidualScale(v, f); }
  float GridCoverage(const RegionFlowFeatureList& l, GridCoverageStorage* s, float x) {
    return e_->ComputeGridInlierCoverage(l, s, x);
  }
  // The identity lambda makes the track id itself the index into the ramp, so a test must give
  // each feature an id smaller than the ramp's size.
  void BoostLongTracks(const RegionFlowFeatureList& l, const std::vector<float>& ramp,
                       std::vector<float>* w) {
    e_->BoostLongTrackWeights(l, [](int id) { return id; }, ramp, w);
  }
  void BiasWeights(const RegionFlowFeatureList& l, int type, std::vector<float>* b) {
    e_->LongFeatureBiasWeights(l, type, LevelSettings(), b);
  }
  void ApplyBiasPrior(RegionFlowFeatureList* l, PriorFeatureWeights* p) {
    e_->ApplyLongFeatureBiasPrior(l, MODEL_TRANSLATION, LevelSettings(), p);
  }
  void LongFeatureBias(const RegionFlowFeatureList& l,
                       std::unordered_map<int, std::pair<float, float>>* out) {
    e_->ComputeLongFeatureBias(MODEL_TRANSLATION, LevelSettings(), &l, out);
  }
  void DensityNormalize(const RegionFlowFeatureList& l, std::vector<float>* w) {
    e_->NormalizeIRLSWeightsByDensity(l, w);
  }
  void SpatialPrior(const RegionFlowFeatureList& l, std::vector<float>* w) {
    e_->SpatialPriorWeights(l, w);
  }
  void BinIndices(const RegionFlowFeatureList& l, std::vector<int>* i,
                  std::vector<float>* n) {
    e_->ComputeBinIndices(l, i, n);
  }
  // Updates the weights in the given list and writes the fitted translation to the camera motion
  // in pixels, though the list's flows are normalised. A null prior means an unweighted start.
  void TranslationIrls(int rounds, RegionFlowFeatureList* l, const PriorFeatureWeights* p,
                       CameraMotion* m) {
    e_->EstimateTranslationModelIRLS(rounds, true, l, p, m);
  }
  // Hands over the estimator's own mask state, null or not, so a test can read the next mask from
  // mask_state() afterwards. It also rewrites the feature weights in the list, so callers that
  // need the originals must copy first.
  bool InitTranslation(RegionFlowFeatureList* l, TranslationModel* best, float mag) {
    return e_->TranslationIrlsInitialization(l, LevelSettings(), e_->irls_mask_state_.get(),
                                             best, mag);
  }
  // The caller allocates both matrices, and their shapes must fit exactly: two rows per feature,
  // plus one more when lambda is not zero, by 8 columns, and an 8-row solution.
  bool Dlt(const RegionFlowFeatureList& l, cvx::Mat* a, cvx::Mat* h, float lambda) {
    return e_->SolveHomographyDlt(l, nullptr, a, h, lambda);
  }

 private:
  MotionEstimation* e_;
};

namespace {

using testing::MakeSyntheticFlow;
using testing::SyntheticFlowOptions;

// The frame has a diagonal of exactly 800 px, since 640 and 480 are 4 and 3 times 160. One pixel
// is thus 1/800 in the normalised domain, which spans 0.8 by 0.6. Many expected values below rest
// on this, so changing the size breaks them.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Builds an estimator for the test frame and a peer that looks into it. Construction runs the
// option validation, so invalid options end the process here.
struct Fixture {
  explicit Fixture(const MotionEstimationOptions& options = MotionEstimationOptions())
      : estimator(std::make_unique<MotionEstimation>(options, kWidth, kHeight)),
        peer(estimator.get()) {}
  // Must stay declared before the peer: members are initialised in declaration order, and the
  // peer's constructor argument is read from this pointer.
  std::unique_ptr<MotionEstimation> estimator;
  MotionEstimationTestPeer peer;
};

// A synthetic list moved into the estimator's normalised domain.
RegionFlowFeatureList Normalized(RegionFlowFeatureList list) {
  // The list was taken by value, so the caller's features keep their pixel coordinates. The order
  // of the features must survive, because tests index the result alongside per-feature data such
  // as the outlier flags.
  TransformFeatureList(NormalizationTransform(kWidth, kHeight), &list);
  return list;
}

// Makes n features on a short horizontal line with flow and weight left unset. It suits checks
// that look at the count or set the flows themselves; the positions are too regular for a real
// model fit.
RegionFlowFeatureList ListOfSize(int n) {
  RegionFlowFeatureList list;
  for (int i = 0; i < n; ++i) {
    RegionFlowFeature* f = list.add_feature();
    f->set_x(0.1f + 0.001f * i);
    f->set_y(0.2f);
  }
  return list;
}

// Leaves the translation part unset, so Similarity(1, 0) is the identity. The scale and rotation
// checks need no more than these two values.
LinearSimilarityModel Similarity(float a, float b) {
  LinearSimilarityModel m;
  m.set_a(a);
  m.set_b(b);
  return m;
}

// ---------------------------------------------------------------------------
// Construction.

TEST(MotionEstimationConstructionDeathTest, ValidationFailuresInOrder) {
  // The setter is a plain function pointer, which works because the lambdas below capture nothing.
  // The message is a regular expression, hence the escaped parentheses in the expected texts.
  struct Case {
    const char* name;
    void (*set)(MotionEstimationOptions*);
    const char* message;
  };
  const Case cases[] = {
      {"homography without similarity, also deprecated similarity",
       [](MotionEstimationOptions* o) {
         // Two faults are set at once on purpose. Expecting the homography message shows that this
         // dependency is tested before the deprecated option; swapping the two checks would fail
         // the case.
         o->set_linear_similarity_estimation(MotionEstimationOptions::ESTIMATION_LS_NONE);
         o->set_estimate_similarity(true);
       },
       "Invalid MotionEstimationOptions. Homography estimation requires similarity to "
       "be estimated"},
      {"mixture without homography",
       [](MotionEstimationOptions* o) {
         // Again two faults: the mixture lacks its homography and the deprecated flag is set. The
         // mixture message has to win.
         o->set_homography_estimation(MotionEstimationOptions::ESTIMATION_HOMOG_NONE);
         o->set_mixture_homography_estimation(
             MotionEstimationOptions::ESTIMATION_HOMOG_MIX_IRLS);
         o->set_estimate_similarity(true);
       },
       "Invalid MotionEstimationOptions. Mixture homography estimation requires "
       "homography to be estimated."},
      {"estimate_similarity",
       [](MotionEstimationOptions* o) {
         // The L1 choice is itself rejected in a later case, so this one fixes that the deprecated
         // flag is reported ahead of it.
         o->set_estimate_similarity(true);
         o->set_linear_similarity_estimation(MotionEstimationOptions::ESTIMATION_LS_L1);
       },
       "Check failed: options.estimate_similarity\\(\\) != true Option "
       "estimate_similarity is deprecated, use static function "
       "EstimateSimilarityModelL2 instead."},
      {"L2 RANSAC",
       [](MotionEstimationOptions* o) {
         o->set_linear_similarity_estimation(
             MotionEstimationOptions::ESTIMATION_LS_L2_RANSAC);
       },
       "Check failed: options.linear_similarity_estimation\\(\\) != "
       "MotionEstimationOptions::ESTIMATION_LS_L2_RANSAC Option ESTIMATION_LS_L2_RANSAC "
       "is deprecated, use ESTIMATION_LS_IRLS instead."},
      {"L1",
       [](MotionEstimationOptions* o) {
         o->set_linear_similarity_estimation(MotionEstimationOptions::ESTIMATION_LS_L1);
       },
       "Check failed: options.linear_similarity_estimation\\(\\) != "
       "MotionEstimationOptions::ESTIMATION_LS_L1 Option ESTIMATION_LS_L1 is "
       "deprecated, use static function EstimateLinearSimilarityL1 instead."},
      {"dependent initialisation without activation",
       [](MotionEstimationOptions* o) {
         o->set_estimation_policy(MotionEstimationOptions::DEPENDENT_INITIALIZATION);
       },
       "Check failed: options.irls_initialization\\(\\).activated\\(\\) To use "
       "dependent_initialization, irls_initialization has to be activated."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MotionEstimationOptions options;
    c.set(&options);
    // Each death check runs its statement in a child process, so the loop goes on to the next case
    // after the estimator aborts.
    EXPECT_DEATH(MotionEstimation(options, kWidth, kHeight), c.message);
  }
}

TEST(MotionEstimationConstructionTest, RowWeightsReusedOnlyForEqualSettings) {
  MotionEstimationOptions options;
  // With default options no mixture is estimated, and the weight table is not built at all.
  EXPECT_EQ(Fixture(options).peer.row_weights(), nullptr);

  options.set_mixture_homography_estimation(
      MotionEstimationOptions::ESTIMATION_HOMOG_MIX_IRLS);
  Fixture fixture(options);
  const RowWeights* first = fixture.peer.row_weights();
  ASSERT_NE(first, nullptr);
  // The default sigma is a share of the frame height: 0.1 * 480 = 48. The y scale turns normalised
  // rows back into pixels, 480 / 0.6 = 800.
  EXPECT_EQ(first->NumModels(), 10);
  EXPECT_FLOAT_EQ(first->Sigma(), 48.0f);
  EXPECT_FLOAT_EQ(first->YScale(), kHeight / fixture.peer.domain().y);

  fixture.peer.Initialize(options);
  // An unchanged address proves that the table was kept rather than rebuilt with equal contents.
  EXPECT_EQ(fixture.peer.row_weights(), first);

  options.set_row_weight_sigma(0.1001f);  // sigma moves by 0.0048
  fixture.peer.Initialize(options);
  EXPECT_NE(fixture.peer.row_weights(), first);
  EXPECT_NEAR(fixture.peer.row_weights()->Sigma(), 48.048f, 1e-3);

  const RowWeights* second = fixture.peer.row_weights();
  // Changes the model count alone and keeps sigma as it was, so a rebuild here can only come from
  // the count being part of the comparison.
  options.set_num_mixtures(12);
  fixture.peer.Initialize(options);
  EXPECT_NE(fixture.peer.row_weights(), second);
  EXPECT_EQ(fixture.peer.row_weights()->NumModels(), 12);
}

TEST(MotionEstimationConstructionTest, MaskStateOnlyUnderDependentInitialization) {
  EXPECT_EQ(Fixture().peer.mask_state(), nullptr);

  MotionEstimationOptions options;
  options.set_estimation_policy(MotionEstimationOptions::DEPENDENT_INITIALIZATION);
  options.mutable_irls_initialization()->set_activated(true);
  // The mask has one entry per cell of the density grid, so a size of 6 gives 6 * 6 = 36 entries.
  // They start at 1, which favours no cell before a first frame has been seen.
  options.set_density_grid_size(6);
  Fixture fixture(options);
  IrlsMaskState* state = fixture.peer.mask_state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->mask(), std::vector<float>(36, 1.0f));
  EXPECT_EQ(state->next_mask().size(), 36u);
  EXPECT_EQ(state->confidence(), 0.0f);
  EXPECT_EQ(state->translation().x, 0.0f);

  // A new validation replaces the state.
  state->set_confidence(0.9f);
  fixture.peer.Initialize(options);
  EXPECT_EQ(fixture.peer.mask_state()->confidence(), 0.0f);
}

// ---------------------------------------------------------------------------
// Stability checks and fit quality.

TEST(StabilityCheckTest, SkippedChecksKeepOnlyDegeneracy) {
  // Skipping the checks drops the limits on feature count, spread, inliers and coverage. A model
  // that nearly collapses the frame is still refused, as the pairs below show with scales of 0.05
  // and 0.2.
  MotionEstimationOptions options;
  options.set_skip_stability_checks(true);
  Fixture f(options);
  EXPECT_TRUE(f.peer.TranslationStable(TranslationModel(), ListOfSize(2), 1e6f));
  EXPECT_TRUE(f.peer.MixtureStable(std::vector<float>(10, 0.0f)));
  EXPECT_FALSE(f.peer.SimilarityStable(Similarity(0.05f, 0), ListOfSize(100), 0));
  EXPECT_TRUE(f.peer.SimilarityStable(Similarity(0.2f, 0), ListOfSize(100), 0));
  Homography flat;
  flat.set_h_00(0.05f);
  flat.set_h_11(0.05f);
  // Error 0 and coverage 1 are the best possible fit, so the rejection can come only from the
  // shrunken diagonal. The next line is the reverse: a hopeless fit with an identity model is
  // accepted.
  EXPECT_FALSE(f.peer.HomographyStable(flat, 0, 1));
  EXPECT_TRUE(f.peer.HomographyStable(Homography(), 100, 0));
}

// The third argument is a variance in squared pixels, so the tests pass the square of the spread
// they mean. At least three features are needed, even when the spread is zero.
TEST(StabilityCheckTest, TranslationBounds) {
  Fixture f;
  EXPECT_FALSE(f.peer.TranslationStable(TranslationModel(), ListOfSize(2), 0));
  EXPECT_TRUE(f.peer.TranslationStable(TranslationModel(), ListOfSize(3), 0));
  // Spread bound: 0.065 of the 800 px diagonal is 52 px.
  EXPECT_TRUE(f.peer.TranslationStable(TranslationModel(), ListOfSize(3), 51.f * 51.f));
  EXPECT_FALSE(f.peer.TranslationStable(TranslationModel(), ListOfSize(3), 53.f * 53.f));
  // Beyond 120 px of motion the spread must stay below 8 px.
  TranslationModel fast;
  // 130 px is just past the limit for fast motion, so the tighter spread bound applies. A spread
  // of 9 px, which passes easily for slow motion, is refused here.
  fast.set_dx(130);
  EXPECT_TRUE(f.peer.TranslationStable(fast, ListOfSize(3), 7.f * 7.f));
  EXPECT_FALSE(f.peer.TranslationStable(fast, ListOfSize(3), 9.f * 9.f));
}

TEST(StabilityCheckTest, SimilarityBounds) {
  Fixture f;
  const LinearSimilarityModel id = Similarity(1, 0);
  // Two limits work together: at least 30 inliers, and at least a fifth of all features. With 200
  // features, 39 inliers are enough by count but give 0.195, while 40 give exactly 0.2, which is
  // accepted.
  EXPECT_FALSE(f.peer.SimilarityStable(id, ListOfSize(29), 29));
  EXPECT_TRUE(f.peer.SimilarityStable(id, ListOfSize(30), 30));
  EXPECT_FALSE(f.peer.SimilarityStable(id, ListOfSize(200), 39));  // share < 0.2
  EXPECT_TRUE(f.peer.SimilarityStable(id, ListOfSize(200), 40));
  EXPECT_FALSE(f.peer.SimilarityStable(Similarity(1.3f, 0), ListOfSize(30), 30));
  EXPECT_FALSE(f.peer.SimilarityStable(Similarity(1, 0.3f), ListOfSize(30), 30));
  RegionFlowFeatureList unstable = ListOfSize(30);
  // The list's own flag overrides a fit that would pass on every number, as the same model and
  // count did above.
  unstable.set_unstable(true);
  EXPECT_FALSE(f.peer.SimilarityStable(id, unstable, 30));
}

TEST(StabilityCheckTest, HomographyBounds) {
  Fixture f;
  Homography h;
  EXPECT_TRUE(f.peer.HomographyStable(h, 0, 1));
  // One entry is pushed out of range at a time, and the model is reset to the identity in between,
  // so each rejection has a single cause.
  h.set_h_00(1.3f);
  EXPECT_FALSE(f.peer.HomographyStable(h, 0, 1));
  h = Homography();
  h.set_h_20(0.0005f);
  EXPECT_FALSE(f.peer.HomographyStable(h, 0, 1));
  h = Homography();
  // The negative value checks that the bound applies to the magnitude and not just to large
  // positive entries.
  h.set_h_10(-0.3f);
  EXPECT_FALSE(f.peer.HomographyStable(h, 0, 1));
  // At an error of 5 the coverage decides: 0.31 is enough and 0.3 itself is not, so that end of
  // the range is exclusive.
  EXPECT_TRUE(f.peer.HomographyStable(Homography(), 5.0f, 0.31f));
  EXPECT_FALSE(f.peer.HomographyStable(Homography(), 5.0f, 0.3f));
}

TEST(StabilityCheckTest, MixtureRunLengths) {
  Fixture f;  // L = 5, E = 3, low at <= 0.4
  struct Case {
    std::vector<int> low;    // bands at 0.2
    std::vector<int> empty;  // bands at 0
    bool stable;
  };
  // The first band makes the rule stricter: four low bands starting at band 0 fail, while four
  // inside pass. The last band gives no such penalty, so bands 6 to 9 pass. Runs that reach band 9
  // must still be judged, although no good band follows to close them. Empty bands are low as
  // well, but their shorter limit of three is reached first.
  const Case cases[] = {
      {{}, {}, true},
      {{0, 1, 2, 3}, {}, false},     // four from the top
      {{1, 2, 3, 4}, {}, true},      // four inside
      {{1, 2, 3, 4, 5}, {}, false},  // five inside
      {{5, 6, 7, 8, 9}, {}, false},  // five ending at the last band
      {{6, 7, 8, 9}, {}, true},
      {{}, {3, 4}, true},
      {{}, {3, 4, 5}, false},  // three empty
      {{}, {7, 8, 9}, false},
      {{}, {8, 9}, true},
  };
  for (const Case& c : cases) {
    std::vector<float> coverages(10, 0.9f);
    for (int i : c.low) coverages[i] = 0.2f;
    for (int i : c.empty) coverages[i] = 0.0f;
    std::string trace;
    for (float v : coverages) trace += std::to_string(v) + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(f.peer.MixtureStable(coverages), c.stable);
  }
}

TEST(FitQualityTest, AverageMagnitudeTrimsAndConvertsToPixels) {
  Fixture f;
  const float to_normalized = 1.0f / 800.0f;
  RegionFlowFeatureList list;
  RegionFlowFeature* a = list.add_feature();
  // The flow (3, 4) px has length 5. With a single feature no magnitude is set at all, so readers
  // of the field must test for its presence.
  a->set_dx(3 * to_normalized);
  a->set_dy(4 * to_normalized);
  CameraMotion motion;
  f.peer.AverageMagnitude(list, &motion);
  EXPECT_FALSE(motion.has_mean_flow_magnitude());
  list.add_feature()->set_dx(20 * to_normalized);
  f.peer.AverageMagnitude(list, &motion);
  // A plain mean of 5 and 20 would be 12.5. Getting 5 shows that the large flow was trimmed away
  // before averaging.
  EXPECT_NEAR(motion.mean_flow_magnitude(), 5.0f, 1e-4);
}

TEST(FitQualityTest, VarianceResidualScaleAndInliers) {
  Fixture f;
  RegionFlowFeatureList list = ListOfSize(4);
  for (auto& feature : *list.mutable_feature()) {
    feature.set_dx(0.01f);
    // All weights are zero, so the weighted mean has no denominator. The variance must then come
    // out as 0 and not as NaN.
    feature.set_irls_weight(0);
  }
  EXPECT_EQ(f.peer.Variance(list, TranslationModel()), 0.0f);
  // One feature with weight 2 and a flow of 0.01 * 800 = 8 px gives 64, not 128, because the sum
  // is divided by the total weight.
  list.mutable_feature(0)->set_irls_weight(2);
  EXPECT_NEAR(f.peer.Variance(list, TranslationModel()), 64.0f, 1e-3);  // (8 px)^2

  // Zero motion must give a neutral scale of 1. A scale of 0 taken from the product would wipe out
  // every residual.
  EXPECT_EQ(f.peer.ResidualScale(0, 0.08f), 1.0f);
  // 16 px / 800 px * 0.125 = 0.0025.
  EXPECT_FLOAT_EQ(f.peer.ResidualScale(16.0f, 0.125f), 0.5f);

  RegionFlowFeatureList keep = ListOfSize(3);
  keep.mutable_feature(0)->set_irls_weight(0);   // excluded, stays 0
  keep.mutable_feature(1)->set_dx(0.0001f);      // inlier of the identity
  keep.mutable_feature(2)->set_dx(0.1f);         // outlier
  // The threshold is a squared distance in the normalised domain. Feature 1 is off by 0.0001 and
  // feature 2 by 0.1, against a limit of 0.001, so one inlier is counted.
  EXPECT_EQ(f.peer.KeepInliers(Similarity(1, 0), 0.001f * 0.001f, &keep), 1);
  EXPECT_EQ(keep.feature(0).irls_weight(), 0.0f);
  EXPECT_TRUE(keep.feature(0).has_irls_weight());
  EXPECT_EQ(keep.feature(1).irls_weight(), 1.0f);
  // An outlier gets a tiny weight instead of 0, which keeps it distinct from features that were
  // excluded beforehand.
  EXPECT_EQ(keep.feature(2).irls_weight(), 1e-10f);
}

TEST(FitQualityTest, MixtureInlierCoveragePerBand) {
  MotionEstimationOptions options;
  options.set_mixture_homography_estimation(MotionEstimationOptions::ESTIMATION_HOMOG_MIX_IRLS);
  Fixture f(options);
  SyntheticFlowOptions flow;
  flow.grid_columns = 30;
  flow.grid_rows = 30;
  RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(flow, testing::TranslationMotion(0, 0)).list);
  // Inliers (3x the inlier weight) in the top half, outliers below.
  for (auto& feature : *list.mutable_feature()) {
    // The split is at half the domain height, in normalised units like the features. Each of the
    // ten bands then lies clearly on one side or near the border, and only the outer bands are
    // checked.
    feature.set_irls_weight(feature.y() < f.peer.domain().y / 2 ? 3.0f : 0.1f);
  }
  for (bool texture : {false, true}) {
    SCOPED_TRACE(texture);
    CameraMotion motion;
    // A stale entry from an earlier call must vanish. If results were appended, the size check
    // below would see 11 entries instead of 10.
    motion.add_mixture_coverage(5.0f);  // replaced
    f.peer.MixtureCoverage(list, texture, 1.0f, &motion);
    ASSERT_EQ(motion.mixture_coverage_size(), 10);
    EXPECT_GT(motion.mixture_coverage(0), 0.6f);
    EXPECT_GT(motion.mixture_coverage(1), 0.6f);
    EXPECT_LT(motion.mixture_coverage(9), 0.1f);
    EXPECT_GT(motion.mixture_coverage(9), 0.0f);  // valid cells: at least 0.01
  }
}

TEST(FitQualityTest, GridInlierCoverage) {
  MotionEstimationOptions options;
  options.set_inlier_coverage_grid_size(4);
  Fixture f(options);
  SyntheticFlowOptions flow;
  RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(flow, testing::TranslationMotion(0, 0)).list);
  GridCoverageStorage storage;
  // The caller sizes the storage to the grid: 4 * 4 = 16 cells. Equal cell weights make the score
  // a plain mean over the cells.
  storage.irls_mask.resize(16);
  storage.grid_cell_weights.assign(16, 1.0f);
  // Weights at 3x the inlier weight score above 0.99 in every cell.
  for (auto& feature : *list.mutable_feature()) feature.set_irls_weight(3.0f);
  EXPECT_GT(f.peer.GridCoverage(list, &storage, 1.0f), 0.99f);
  for (auto& feature : *list.mutable_feature()) feature.set_irls_weight(0.5f);
  // The same storage is passed to all three calls. A score near 0 right after one near 1 shows
  // that the mask is refilled and nothing carries over.
  EXPECT_LT(f.peer.GridCoverage(list, &storage, 1.0f), 0.02f);
  // Left half covered only.
  for (auto& feature : *list.mutable_feature()) {
    feature.set_irls_weight(feature.x() < f.peer.domain().x / 2 ? 3.0f : 0.0f);
  }
  // Eight of the sixteen cells hold full inliers and the other eight hold weight 0, so the mean is
  // 0.5.
  EXPECT_NEAR(f.peer.GridCoverage(list, &storage, 1.0f), 0.5f, 0.02f);
}

// ---------------------------------------------------------------------------
// IRLS weight utilities.

TEST(IrlsWeightTest, BinIndicesClampToTheGrid) {
  Fixture f;  // density grid 10 x 10
  const Vector2_f d = f.peer.domain();
  RegionFlowFeatureList list;
  auto add = [&](float x, float y) {
    RegionFlowFeature* feature = list.add_feature();
    feature->set_x(x);
    feature->set_y(y);
  };
  add(d.x, d.y);              // bottom-right corner
  add(0, 0);
  add(-0.01f, -0.01f);        // outside: clamped to the first bin
  add(d.x * 0.55f, d.y * 0.25f);
  std::vector<int> indices;
  std::vector<float> normalizer;
  f.peer.BinIndices(list, &indices, &normalizer);
  // Bins are numbered row by row. The last point falls in column 5 and row 2, so its index is 2 *
  // 10 + 5 = 25. The corner lies on the far edge, where plain scaling would give column 10, and is
  // held at column 9 and row 9.
  EXPECT_EQ(indices, (std::vector<int>{99, 0, 0, 25}));
  ASSERT_EQ(normalizer.size(), 100u);
  // The normaliser is one over the square root of the bin's count: two features share bin 0, one
  // is in bin 99. An empty bin gets 0 instead of a division by zero.
  EXPECT_FLOAT_EQ(normalizer[0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(normalizer[99], 1.0f);
  EXPECT_EQ(normalizer[50], 0.0f);
}

TEST(IrlsWeightTest, TextureScaledWeight) {
  RegionFlowFeature feature;
  feature.set_irls_weight(2.0f);
  // Without a descriptor there is no texture to judge, so the weight passes through unchanged.
  EXPECT_EQ(TextureScaledIRLSWeight(feature), 2.0f);
  auto* data = feature.mutable_feature_descriptor()->mutable_data();
  data->Resize(9, 0.0f);
  EXPECT_FLOAT_EQ(TextureScaledIRLSWeight(feature), 1.4f);  // flat patch
  data->Set(3, 100.0f);  // deviations 10 + 10 + 10 = 30 >= 25.6
  data->Set(6, 100.0f);
  data->Set(8, 100.0f);
  EXPECT_FLOAT_EQ(TextureScaledIRLSWeight(feature), 2.0f);
  data->Set(3, 0.0f);
  data->Set(6, 0.0f);
  // The entries are variances, so the root is taken first: 12.8 is half of the full 25.6. That
  // earns half of the 0.3 between the lowest factor 0.7 and 1, and 2 * 0.85 = 1.7.
  data->Set(8, 12.8f * 12.8f);  // half way: 0.7 + 0.15
  EXPECT_NEAR(TextureScaledIRLSWeight(feature), 1.7f, 1e-5);
}

TEST(IrlsWeightTest, LongTrackBoostScalesBelowTenPercent) {
  MotionEstimationOptions options;  // max_upweight 5
  Fixture f(options);
  RegionFlowFeatureList list;
  std::vector<float> ramp = {0.0f, 1.0f, 0.4f};
  // Features 0 to 4 have ramp 1, features 5 to 9 ramp 0.4 and the rest ramp 0. Only the first five
  // count as long tracks; had the next five counted too, the share would be 10 % and the boost
  // would be the full 5 instead of 2.5.
  for (int i = 0; i < 100; ++i) list.add_feature()->set_track_id(i < 5 ? 1 : (i < 10 ? 2 : 0));
  std::vector<float> weights(100, 1.0f);
  f.peer.BoostLongTracks(list, ramp, &weights);
  // 5 % of the features on long tracks: half the boost.
  EXPECT_FLOAT_EQ(weights[0], 2.5f);
  EXPECT_FLOAT_EQ(weights[5], 1.0f);   // 2.5 * 0.4 = 1 exactly
  // The boost never lowers a weight: a ramp of 0 would multiply by 0, yet the weight stays 1.
  EXPECT_FLOAT_EQ(weights[50], 1.0f);  // ramp 0: unchanged
  // Now ten of a hundred features are on long tracks, so the full factor applies: 2 * 5 = 10.
  for (int i = 5; i < 10; ++i) list.mutable_feature(i)->set_track_id(1);
  weights.assign(100, 2.0f);
  f.peer.BoostLongTracks(list, ramp, &weights);
  EXPECT_FLOAT_EQ(weights[0], 10.0f);
  EXPECT_FLOAT_EQ(weights[50], 2.0f);
}

TEST(IrlsWeightTest, GaussianLut) {
  std::vector<float> lut;
  float scale = 0;
  BuildGaussianLut(&lut, &scale, 1.0f, 2.5f);
  ASSERT_EQ(lut.size(), 1024u);
  EXPECT_EQ(lut[0], 1.0f);
  // The scale turns a value into a bin: 1024 / 2.5 = 409.6. A value of 1.0 lands on bin 409 after
  // truncation, slightly below its true place, which is why the next check needs a tolerance.
  EXPECT_FLOAT_EQ(scale, 409.6f);
  EXPECT_NEAR(lut[static_cast<int>(1.0f * scale)], std::exp(-0.5f), 1e-3);
  // Without a scale output the table is not spread over 1024 bins but has just 3 entries for a
  // range of 2.5. A caller that passes null must not index it with a scaled value.
  BuildGaussianLut(&lut, nullptr, 1.0f, 2.5f);
  EXPECT_EQ(lut.size(), 3u);
}

TEST(IrlsWeightTest, LongFeatureBiasWeightsAndPrior) {
  MotionEstimationOptions options;
  options.set_estimation_policy(MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS);
  Fixture f(options);
  // Each map entry is a bias and an observation count, stored under the track id. The three biases
  // probe the top, the slope and the far end of the falling weight curve.
  f.peer.bias_map(MODEL_TRANSLATION)[7] = {0.0f, 10};
  f.peer.bias_map(MODEL_TRANSLATION)[8] = {1.0f, 10};
  f.peer.bias_map(MODEL_TRANSLATION)[9] = {100.0f, 10};
  RegionFlowFeatureList list;
  for (int id : {3, 7, 8, 9}) {
    RegionFlowFeature* feature = list.add_feature();
    feature->set_track_id(id);
    feature->set_irls_weight(2.0f);
  }
  std::vector<float> bias;
  f.peer.BiasWeights(list, MODEL_TRANSLATION, &bias);
  ASSERT_EQ(bias.size(), 4u);
  EXPECT_EQ(bias[0], 1.0f);  // unseen track
  EXPECT_EQ(bias[1], 1.0f);
  EXPECT_NEAR(bias[2], std::exp(-0.5f), 1e-3);
  // The weight has a floor of 0.1, so even a very bad track history reduces a feature's influence
  // without removing it.
  EXPECT_EQ(bias[3], 0.1f);  // far past the table
  // Another slot knows none of the tracks.
  f.peer.BiasWeights(list, MODEL_HOMOGRAPHY, &bias);
  EXPECT_EQ(bias, std::vector<float>(4, 1.0f));

  // The prior and the weights are scaled; the full-prior warning is given
  // twice per process at most.
  int warnings = 0;
  // The hook captures the local counter by reference, so it has to be cleared before the test
  // returns. The expected count of 2 also relies on nothing earlier in the process having given
  // this warning.
  camtrack::SetLogCaptureHook([&](int severity, const char*, int, const std::string& text) {
    if (severity == camtrack::WARNING &&
        text.find("Use full prior overriden to true, no initialization used. "
                  "Atypical usage.") != std::string::npos) {
      ++warnings;
    }
  });
  for (int call = 0; call < 5; ++call) {
    // Each call scales the weights in place, so it needs a fresh copy. Reusing one list would
    // shrink feature 3 from 2 to 0.2, then to 0.02, and the check below would fail on the second
    // round.
    RegionFlowFeatureList copy = list;
    PriorFeatureWeights prior;
    f.peer.ApplyBiasPrior(&copy, &prior);
    EXPECT_TRUE(prior.use_full_prior);
    ASSERT_EQ(prior.priors.size(), 4u);
    EXPECT_EQ(prior.priors[3], 0.1f);
    EXPECT_FLOAT_EQ(copy.feature(3).irls_weight(), 0.2f);
    EXPECT_FLOAT_EQ(copy.feature(0).irls_weight(), 2.0f);
  }
  camtrack::SetLogCaptureHook(nullptr);
  EXPECT_EQ(warnings, 2);

  RegionFlowFeatureList still = list;
  // For a static frame the prior is not built, and the full-prior flag stays off.
  still.set_static_frame(true);
  PriorFeatureWeights prior;
  f.peer.ApplyBiasPrior(&still, &prior);
  EXPECT_TRUE(prior.priors.empty());
  EXPECT_FALSE(prior.use_full_prior);
}

TEST(IrlsWeightTest, LongFeatureBiasOfNeighbourhoods) {
  MotionEstimationOptions options;
  options.set_estimation_policy(MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS);
  Fixture f(options);
  SyntheticFlowOptions flow;
  flow.track_ids = true;
  RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(flow, testing::TranslationMotion(1, 1)).list);
  for (auto& feature : *list.mutable_feature()) feature.set_irls_weight(0.5f);
  // A feature of weight 0 is left out of the neighbourhood search and gets no bias entry, which is
  // why the result is one smaller than the list.
  list.mutable_feature(0)->set_irls_weight(0);  // not in the view

  // Unseen tracks: every neighbour's bias is 1 / weight, without support.
  std::unordered_map<int, std::pair<float, float>> bias;
  f.peer.LongFeatureBias(list, &bias);
  EXPECT_EQ(bias.size(), static_cast<size_t>(list.feature_size() - 1));
  EXPECT_EQ(bias.count(0), 0u);
  // 1 / 0.5 = 2. Reading through the index operator would insert a zero pair for a missing track,
  // so an absent entry shows up here as a failed comparison.
  EXPECT_NEAR(bias[150].first, 2.0f, 1e-4);
  EXPECT_EQ(bias[150].second, 0.0f);

  // Long tracks of bias 0.25 and 60 observations: their bias, with support.
  for (const auto& feature : list.feature()) {
    f.peer.bias_map(MODEL_TRANSLATION)[feature.track_id()] = {0.25f, 60};
  }
  bias.clear();
  f.peer.LongFeatureBias(list, &bias);
  // All neighbours carry the same bias, so any weighted mean of them is 0.25 again, whatever the
  // weights are. That leaves the support as the part that shows the track history was used.
  EXPECT_NEAR(bias[150].first, 0.25f, 1e-4);
  EXPECT_GT(bias[150].second, 0.0f);
}

TEST(IrlsWeightTest, DensityNormalizationHalvesFourfoldDensity) {
  MotionEstimationOptions options;
  options.set_density_grid_size(5);
  Fixture f(options);
  const Vector2_f d = f.peer.domain();
  // One feature at every grid node; four at the node (2, 2).
  RegionFlowFeatureList list;
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) {
      // Rows are filled one after another, so node (2, 2) starts at index 2 * 5 + 2 = 12 and its
      // copies take 12 to 15. The list holds 28 features.
      const int copies = (r == 2 && c == 2) ? 4 : 1;
      for (int k = 0; k < copies; ++k) {
        RegionFlowFeature* feature = list.add_feature();
        feature->set_x(c * d.x / 4);
        feature->set_y(r * d.y / 4);
      }
    }
  }
  std::vector<float> weights(list.feature_size(), 1.0f);
  f.peer.DensityNormalize(list, &weights);
  float mean = 0;
  for (float w : weights) mean += w / weights.size();
  EXPECT_NEAR(mean, 1.0f, 1e-4);
  // Weights fall with the square root of density, so four features on a node get half the weight
  // each. Rescaling to a mean of 1 follows: 24w + 4 * 0.5w = 28 gives w of about 1.077 for the
  // lone features and 0.538 for the dense ones, leaving the ratio intact.
  EXPECT_NEAR(weights[12] / weights[0], 0.5f, 1e-3);  // first of the dense node
  EXPECT_NEAR(weights[1] / weights[0], 1.0f, 1e-3);

  // Features alone at their nodes keep equal weights.
  for (int i = 16; i < list.feature_size(); ++i) {  // after the four at node 12
    EXPECT_NEAR(weights[i] / weights[0], 1.0f, 1e-3) << i;
  }
}

TEST(IrlsWeightTest, SpatialPriors) {
  MotionEstimationOptions options;
  Fixture border(options);
  const Vector2_f d = border.peer.domain();
  RegionFlowFeatureList list;
  auto add = [&](float x, float y) {
    RegionFlowFeature* feature = list.add_feature();
    feature->set_x(x);
    feature->set_y(y);
  };
  add(d.x / 2, d.y / 2);
  add(0, 0);
  add(d.x, d.y);
  std::vector<float> weights;
  border.peer.SpatialPrior(list, &weights);
  ASSERT_EQ(weights.size(), 3u);
  // The border prior mirrors the centre prior tested below: it equals 1 minus half the centre
  // weight. The middle gives 1 - 0.5 * 1 = 0.5 and a corner 1 - 0.5 * 0.062 = 0.969, so no feature
  // drops below one half.
  EXPECT_FLOAT_EQ(weights[0], 0.5f);
  EXPECT_NEAR(weights[1], 0.969f, 1e-3);
  EXPECT_NEAR(weights[2], 0.969f, 1e-3);

  options.set_spatial_prior(MotionEstimationOptions::SPATIAL_PRIOR_CENTER);
  Fixture(options).peer.SpatialPrior(list, &weights);
  EXPECT_FLOAT_EQ(weights[0], 1.0f);
  EXPECT_NEAR(weights[1], 0.062f, 1e-3);

  options.set_spatial_prior(MotionEstimationOptions::SPATIAL_PRIOR_UNIFORM);
  Fixture(options).peer.SpatialPrior(list, &weights);
  EXPECT_EQ(weights, std::vector<float>(3, 1.0f));
}

// ---------------------------------------------------------------------------
// Translation fit and robust initialisation.

std::vector<float> Weights(const RegionFlowFeatureList& list) {
  std::vector<float> w;
  for (const auto& f : list.feature()) w.push_back(f.irls_weight());
  return w;
}

TEST(TranslationFitTest, ZeroRoundsAndExcludedFeatures) {
  Fixture f;
  RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(SyntheticFlowOptions(), testing::TranslationMotion(5, 3)).list);
  CameraMotion motion;
  RegionFlowFeatureList untouched = list;
  f.peer.TranslationIrls(0, &untouched, nullptr, &motion);
  // Zero rounds still write a translation, explicitly set to zero, and leave the weights alone.
  // The presence check tells this apart from a field that was never filled.
  EXPECT_EQ(motion.translation().dx(), 0.0f);
  EXPECT_TRUE(motion.translation().has_dy());
  EXPECT_EQ(Weights(untouched), Weights(list));

  // Features of weight 0 with wild flows never move the mean.
  for (int i = 0; i < list.feature_size(); i += 4) {
    list.mutable_feature(i)->set_irls_weight(0);
    // 0.3 is 240 px, far from the true motion. If reweighting gave these features any weight from
    // their residual, the mean would shift and the zero check at the end would fail.
    list.mutable_feature(i)->set_dx(0.3f);
  }
  f.peer.TranslationIrls(10, &list, nullptr, &motion);
  EXPECT_NEAR(motion.translation().dx(), 5.0f, 1e-3);
  EXPECT_NEAR(motion.translation().dy(), 3.0f, 1e-3);
  for (int i = 0; i < list.feature_size(); i += 4) {
    EXPECT_EQ(list.feature(i).irls_weight(), 0.0f);
  }
}

TEST(TranslationFitTest, PriorOfWrongSizeIsIgnored) {
  Fixture f;
  SyntheticFlowOptions flow;
  flow.noise_sigma = 0.5f;
  const RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(flow, testing::TranslationMotion(2, 1)).list);
  RegionFlowFeatureList plain = list;
  RegionFlowFeatureList wrong = list;
  RegionFlowFeatureList right = list;
  CameraMotion motion;
  f.peer.TranslationIrls(3, &plain, nullptr, &motion);
  PriorFeatureWeights prior;
  prior.alphas = {1.0f, 0.5f, 0.0f};
  // One entry short of the list. Such a prior has to be dropped as a whole, giving exactly the
  // weights of a run with no prior, and not be read past its end.
  prior.priors.assign(list.feature_size() - 1, 0.1f);
  f.peer.TranslationIrls(3, &wrong, &prior, &motion);
  EXPECT_EQ(Weights(wrong), Weights(plain));
  // A prior that is equal for all features scales all weights alike and so leaves the weighted
  // mean where it was. Both runs then see the same residuals, and the ratio of the weights shows
  // the effect of the last alpha alone.
  prior.priors.assign(list.feature_size(), 0.1f);
  prior.alphas = {1.0f, 0.5f, 0.25f};
  f.peer.TranslationIrls(3, &right, &prior, &motion);
  // In the last iteration the weight is (0.25 * 0.1 + 0.75) / residual term.
  EXPECT_NEAR(right.feature(0).irls_weight() / plain.feature(0).irls_weight(), 0.775f,
              1e-3);
}

TEST(TranslationFitTest, RecoveredAmongOutliersAfterInitialization) {
  Fixture f;
  SyntheticFlowOptions flow;
  flow.noise_sigma = 0.3f;
  flow.outlier_share = 0.3f;
  const auto synthetic = MakeSyntheticFlow(flow, testing::TranslationMotion(12, -7));
  RegionFlowFeatureList list = Normalized(synthetic.list);
  CameraMotion motion;
  // The initialisation takes the mean flow magnitude as input, so it has to be computed first.
  f.peer.AverageMagnitude(list, &motion);

  TranslationModel best;
  // Copied before the first call, since the initialisation changes the weights. Equal results for
  // both lists mean that its sampling is repeatable from run to run.
  RegionFlowFeatureList again = list;
  TranslationModel best_again;
  EXPECT_TRUE(f.peer.InitTranslation(&list, &best, motion.mean_flow_magnitude()));
  EXPECT_TRUE(f.peer.InitTranslation(&again, &best_again, motion.mean_flow_magnitude()));
  EXPECT_EQ(Weights(list), Weights(again));
  EXPECT_EQ(best.dx(), best_again.dx());

  float min_inlier = 1e30f;
  float max_outlier = 0;
  for (int i = 0; i < list.feature_size(); ++i) {
    const float w = list.feature(i).irls_weight();
    if (synthetic.is_outlier[i]) {
      max_outlier = std::max(max_outlier, w);
    } else {
      min_inlier = std::min(min_inlier, w);
    }
  }
  // Outliers end up at less than a thousandth of any inlier's weight. The fit below starts from
  // these weights, so the 30 % of wrong flows hardly pull its first mean.
  EXPECT_LT(max_outlier, 1e-3f * min_inlier);

  f.peer.TranslationIrls(10, &list, nullptr, &motion);
  EXPECT_NEAR(motion.translation().dx(), 12.0f, 0.05f);
  EXPECT_NEAR(motion.translation().dy(), -7.0f, 0.05f);
}

TEST(TranslationFitTest, InitializationOfEqualFlowsAndEmptyList) {
  Fixture f;
  RegionFlowFeatureList empty;
  TranslationModel best;
  EXPECT_FALSE(f.peer.InitTranslation(&empty, &best, 0));
  // On failure the model is left untouched, with no field set, so the return value must be checked
  // before the model is used.
  EXPECT_FALSE(best.has_dx());

  RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(SyntheticFlowOptions(), testing::TranslationMotion(4, 4)).list);
  for (int i = 0; i < list.feature_size(); ++i) {
    list.mutable_feature(i)->set_dx(0.005f);
    list.mutable_feature(i)->set_dy(0.005f);
    list.mutable_feature(i)->set_irls_weight(0.5f + (i % 5) * 0.25f);  // median 1.0
  }
  EXPECT_TRUE(f.peer.InitTranslation(&list, &best, 0));
  // The result equals the stored flow of 0.005, not the 4 px it stands for: this model stays in
  // the normalised domain, unlike the one written to the camera motion.
  EXPECT_FLOAT_EQ(best.dx(), list.feature(0).dx());
  // The weights started between 0.5 and 1.5. Features that agree with the model are lifted to at
  // least the median of 1, so a low starting weight doesn't hold an inlier back.
  for (const auto& feature : list.feature()) EXPECT_GE(feature.irls_weight(), 1.0f);
}

TEST(TranslationFitTest, FastPanPassesTheInitializationCheck) {
  MotionEstimationOptions options;
  // This policy, which requires the activated initialisation on the next line, creates the mask
  // state. Without it the pointer read at the end of the test would be null.
  options.set_estimation_policy(MotionEstimationOptions::DEPENDENT_INITIALIZATION);
  options.mutable_irls_initialization()->set_activated(true);
  Fixture f(options);
  SyntheticFlowOptions flow;
  flow.noise_sigma = 0.3f;
  RegionFlowFeatureList list =
      Normalized(MakeSyntheticFlow(flow, testing::TranslationMotion(100, 0)).list);
  CameraMotion motion;
  f.peer.AverageMagnitude(list, &motion);
  TranslationModel best;
  EXPECT_TRUE(f.peer.InitTranslation(&list, &best, motion.mean_flow_magnitude()));
  EXPECT_NEAR(best.dx(), 100.0f / 800.0f, 2e-3);  // kept in the normalised domain
  // The inliers raised the next mask.
  const IrlsMaskState* state = f.peer.mask_state();
  // The mask for the following frame is filled as a side effect of the initialisation, so cells
  // with inliers must already have been raised when the call returns.
  EXPECT_GT(state->next_mask()[0], 0.7f * 1.0f);
}

// ---------------------------------------------------------------------------
// Homography least squares.

TEST(HomographyDltTest, RowCountsAndExactSolution) {
  Fixture f;
  Homography truth;
  truth.set_h_00(1.02f);
  truth.set_h_01(0.01f);
  truth.set_h_02(6.0f);
  truth.set_h_10(-0.015f);
  truth.set_h_11(0.99f);
  truth.set_h_12(-4.0f);
  SyntheticFlowOptions flow;
  flow.grid_columns = 6;
  flow.grid_rows = 5;
  // The list is not normalised, so the solution is in pixels and can be compared with the true
  // model directly.
  const RegionFlowFeatureList list =
      MakeSyntheticFlow(flow, testing::HomographyMotion(truth)).list;
  const int n = list.feature_size();

  // Each feature gives two equations for 8 unknowns, with the last homography entry fixed. The 30
  // features therefore need 60 rows.
  cvx::Mat a(2 * n, 8, CV_32FC1);
  cvx::Mat h(8, 1, CV_32FC1);
  ASSERT_TRUE(f.peer.Dlt(list, &a, &h, 0.0f));
  // The solution lists the model row by row: entries 0 to 2 are the first row, 3 to 5 the second,
  // and 6 and 7 the perspective terms, which are zero in the true model.
  const float* p = h.ptr<float>(0);
  EXPECT_NEAR(p[0], 1.02f, 1e-3);
  EXPECT_NEAR(p[2], 6.0f, 0.05);
  EXPECT_NEAR(p[4], 0.99f, 1e-3);
  EXPECT_NEAR(p[5], -4.0f, 0.05);
  EXPECT_NEAR(p[6], 0.0f, 1e-5);

  cvx::Mat regularized(2 * n + 1, 8, CV_32FC1);
  EXPECT_TRUE(f.peer.Dlt(list, &regularized, &h, 0.5f));
  // A nonzero lambda adds one row after the feature rows, with lambda in the two perspective
  // columns only, so it damps perspective and leaves the affine part free.
  EXPECT_EQ(regularized.ptr<float>(2 * n)[6], 0.5f);
  EXPECT_EQ(regularized.ptr<float>(2 * n)[7], 0.5f);

  RegionFlowFeatureList heavy = list;
  // An extreme weight makes the solve fail by returning false, not by aborting, so callers can
  // drop the homography and go on.
  heavy.mutable_feature(0)->set_irls_weight(2e30f);
  EXPECT_FALSE(f.peer.Dlt(heavy, &a, &h, 0.0f));
}

TEST(HomographyDltDeathTest, WrongShapes) {
  Fixture f;
  const RegionFlowFeatureList list = ListOfSize(5);
  cvx::Mat h(8, 1, CV_32FC1);
  // Five features need 10 rows without lambda and 11 with it. Each matrix is therefore right for
  // one setting and is used with the other, which ties the row count to lambda.
  cvx::Mat plus_one(11, 8, CV_32FC1);
  cvx::Mat exact(10, 8, CV_32FC1);
  EXPECT_DEATH(f.peer.Dlt(list, &plus_one, &h, 0.0f),
               "Check failed: num_rows == matrix->rows ");
  EXPECT_DEATH(f.peer.Dlt(list, &exact, &h, 0.5f),
               "Check failed: num_rows == matrix->rows ");
  cvx::Mat wide(10, 9, CV_32FC1);
  EXPECT_DEATH(f.peer.Dlt(list, &wide, &h, 0.0f), "Check failed: 8 == matrix->cols ");
  cvx::Mat short_h(7, 1, CV_32FC1);
  EXPECT_DEATH(f.peer.Dlt(list, &exact, &short_h, 0.0f),
               "Check failed: 8 == solution->rows ");
}

}  // namespace
}  // namespace stabilization
}  // namespace video
