// The motion estimator end to end: the entry points and the batch sequence,
// the model levels, typing and stability, the acceleration test, shot
// boundaries, the dependent initialisation across calls and the
// independence of the results from the parallel mode, on synthetic flow with
// known truth.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video/content_analysis/motion_stabilization/motion_estimation.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_flow.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

#if defined(__SANITIZE_THREAD__)
// GCC signals ThreadSanitizer with its own macro, Clang through __has_feature. The feature query
// sits in a nested #if because a preprocessor without __has_feature could not parse the call, even
// behind a defined() test on the same line.
#define CAMTRACK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CAMTRACK_UNDER_TSAN 1
#endif
#endif

namespace video {
namespace stabilization {

// Gives the tests the estimator's internal steps, so that one level or check can run without the
// whole batch sequence. It borrows the estimator, which must outlive it.
class MotionEstimationTestPeer {
 public:
  explicit MotionEstimationTestPeer(MotionEstimation* e) : e_(e) {}

  // The pointer is borrowed from the estimator's smart pointer and is null while that holds no
  // state, so callers check it before dereferencing.
  IrlsMaskState* mask_state() const { return e_->irls_mask_state_.get(); }
  void CheckTranslationAcceleration(std::vector<CameraMotion>* motions) {
    e_->CheckTranslationAcceleration(motions);
  }
  void ResetMotionModels(CameraMotion* motion) { e_->ResetMotionModels(motion); }
  // Runs a single model level with the default level settings and a null fourth argument. Results
  // land in the motions and lists that the clips point to, not in the return value.
  bool EstimateMotionModels(int type, int highest, std::vector<MotionEstimationClipData>* c) {
    return e_->EstimateMotionModels(type, highest, e_->DefaultLevelSettings(), nullptr, c);
  }
  // Main clip over the lists (normalised by the caller) with uniform inputs.
  void PrepareClip(std::vector<RegionFlowFeatureList*>* lists,
                   std::vector<CameraMotion>* motions, MotionEstimationClipData* clip) {
    // The clip keeps the addresses of both vectors, so lists and motions must stay alive and in
    // place for as long as the clip is used.
    motions->resize(lists->size());
    for (size_t i = 0; i < lists->size(); ++i) {
      e_->ResetMotionModels(&(*motions)[i]);
      (*motions)[i].set_type(CameraMotion::VALID);
    }
    clip->feature_lists = lists;
    clip->camera_motions = motions;
    // Both pointers have to be set before this call, and the loop below relies on it: it indexes
    // the per-frame weight inputs without sizing them itself.
    clip->PrepareClipBuffers(true);
    for (size_t k = 0; k < lists->size(); ++k) {
      // One weight per feature, all equal to 1, so that no feature is favoured on entry. The
      // homography input is filled from the spatial prior instead.
      clip->irls_weight_input[k].assign((*lists)[k]->feature_size(), 1.0f);
      e_->SpatialPriorWeights(*(*lists)[k], &clip->homog_irls_weight_input[k]);
    }
  }

 private:
  MotionEstimation* e_;
};

namespace {

using testing::MakeSyntheticFlow;
using testing::SyntheticFlowOptions;
using testing::TranslationMotion;

#ifdef CAMTRACK_UNDER_TSAN
// OpenMP's runtime is not instrumented: under ThreadSanitizer every case runs
// its loops in the thread pool, and death tests re-run the binary rather
// than fork beside the pool's threads.
class PoolModeEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test, so the pool mode is in place before an estimator
  // starts a loop.
  void SetUp() override {
    SetParallelInvokerMode(PARALLEL_INVOKER_THREAD_POOL);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};
::testing::Environment* const kPoolMode =
    ::testing::AddGlobalTestEnvironment(new PoolModeEnvironment);
#endif

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr float kDiagonal = 800;  // hypot(640, 480)

// A batch of feature lists owned by the test, with the pointer sequence the
// estimator takes.
struct Batch {
  // The pointers refer to elements of lists, and push_back may move those elements. That is why
  // the pointer sequence is rebuilt for every estimate rather than extended in Add.
  std::vector<RegionFlowFeatureList> lists;
  std::vector<RegionFlowFeatureList*> pointers;
  std::vector<CameraMotion> motions;

  void Add(const RegionFlowFeatureList& list) { lists.push_back(list); }
  std::vector<RegionFlowFeatureList*>* Pointers() {
    pointers.clear();
    for (RegionFlowFeatureList& l : lists) pointers.push_back(&l);
    return &pointers;
  }
  // Overwrites motions and works on the stored lists in place, so a test that needs the input
  // afterwards has to copy it first.
  void Estimate(MotionEstimation* estimation) {
    estimation->EstimateMotion(false, Pointers(), &motions);
  }
};

// Noisy flow for a known motion, with one feature in ten an outlier by default. The same motion,
// outlier share and seed give the same list, which the exact comparisons below depend on.
RegionFlowFeatureList Flow(const testing::PointMotion& motion, float outliers = 0.1f,
                           uint32_t seed = 1) {
  SyntheticFlowOptions o;
  o.noise_sigma = 0.3f;
  o.outlier_share = outliers;
  o.seed = seed;
  return MakeSyntheticFlow(o, motion).list;
}

// Carries a frame size but no features, so the estimator has nothing to fit.
RegionFlowFeatureList Featureless() {
  RegionFlowFeatureList list;
  list.set_frame_width(kWidth);
  list.set_frame_height(kHeight);
  return list;
}

LinearSimilarityModel Similarity(float dx, float dy, float a, float b) {
  LinearSimilarityModel m;
  m.set_dx(dx);
  m.set_dy(dy);
  m.set_a(a);
  m.set_b(b);
  return m;
}

MotionEstimationOptions WithMixtures() {
  MotionEstimationOptions o;
  o.set_mixture_homography_estimation(MotionEstimationOptions::ESTIMATION_HOMOG_MIX_IRLS);
  return o;
}

// Compares serialized bytes without tolerance. It suits models that are copied or derived by the
// same conversion, not ones fitted to noisy flow.
bool HomographiesEqual(const Homography& a, const Homography& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

// --- Entry points and the batch sequence ---------------------------------

TEST(MotionEstimationBatchTest, EmptyBatchLeavesNoMotions) {
  MotionEstimation estimation(WithMixtures(), kWidth, kHeight);
  Batch batch;
  // The three stale entries make the test show that an empty batch clears the output, rather than
  // merely leaving an empty vector alone.
  batch.motions.resize(3);
  batch.Estimate(&estimation);
  EXPECT_TRUE(batch.motions.empty());
}

TEST(MotionEstimationBatchTest, PanRecoveredInPixelsAndListsRestored) {
  MotionEstimation estimation(MotionEstimationOptions(), kWidth, kHeight);
  Batch batch;
  batch.Add(Flow(TranslationMotion(6, -3)));
  // The estimate normalises the list in place and then undoes it, so the comparison needs a copy
  // taken beforehand.
  const RegionFlowFeatureList before = batch.lists[0];
  batch.Estimate(&estimation);
  ASSERT_EQ(batch.motions.size(), 1u);
  const CameraMotion& m = batch.motions[0];
  EXPECT_EQ(m.type(), CameraMotion::VALID);
  EXPECT_NEAR(m.translation().dx(), 6, 0.1);
  EXPECT_NEAR(m.translation().dy(), -3, 0.1);
  // The homography has more free parameters to absorb the noise than the translation, so its
  // offsets get 0.3 pixels of tolerance instead of 0.1.
  EXPECT_NEAR(m.homography().h_02(), 6, 0.3);
  EXPECT_NEAR(m.homography().h_12(), -3, 0.3);
  EXPECT_NEAR(m.linear_similarity().a(), 1, 1e-3);
  EXPECT_GT(m.mean_flow_magnitude(), 0);
  EXPECT_EQ(m.frame_width(), kWidth);
  // Positions come back up to rounding; the refined weights stay.
  for (int k = 0; k < before.feature_size(); ++k) {
    // Scaling there and back is not exact in float. Near 640 neighbouring floats are about 6e-5
    // apart, so 1e-3 leaves some slack; the displacements are much smaller numbers and get the
    // tighter bound of 1e-4.
    EXPECT_NEAR(batch.lists[0].feature(k).x(), before.feature(k).x(), 1e-3);
    EXPECT_NEAR(batch.lists[0].feature(k).dx(), before.feature(k).dx(), 1e-4);
  }
  // Entry weights are 1, so a single different value proves that refined weights were written
  // back.
  bool changed = false;
  for (const RegionFlowFeature& f : batch.lists[0].feature()) changed |= f.irls_weight() != 1;
  EXPECT_TRUE(changed);

  // Without keep_refined_irls_weights the entry weights come back.
  MotionEstimationOptions o;
  o.set_keep_refined_irls_weights(false);
  MotionEstimation restoring(o, kWidth, kHeight);
  // The first run left refined weights in the list. Starting again from the copy makes 1 the entry
  // weight that has to come back.
  batch.lists[0] = before;
  batch.Estimate(&restoring);
  for (const RegionFlowFeature& f : batch.lists[0].feature()) EXPECT_EQ(f.irls_weight(), 1);
}

TEST(MotionEstimationBatchTest, FeaturelessFrameTypeAndIdentityModels) {
  for (bool valid : {false, true}) {
    MotionEstimationOptions o = WithMixtures();
    o.set_featureless_frames_valid(valid);
    MotionEstimation estimation(o, kWidth, kHeight);
    Batch batch;
    batch.Add(Featureless());
    batch.Estimate(&estimation);
    ASSERT_EQ(batch.motions.size(), 1u);
    const CameraMotion& m = batch.motions[0];
    EXPECT_EQ(m.type(), valid ? CameraMotion::VALID : CameraMotion::INVALID);
    EXPECT_TRUE(m.has_translation());
    EXPECT_EQ(m.translation().dx(), 0);
    EXPECT_TRUE(m.has_linear_similarity());
    // Exact identity is expected, not a close fit, because no estimation takes place for this
    // frame.
    EXPECT_TRUE(HomographiesEqual(m.homography(), Homography()));
    EXPECT_FALSE(m.has_affine());  // affine estimation is off
    // The mixture still holds its full ten models although no regularisation level was computed,
    // so readers can index it without a special case for such frames.
    EXPECT_EQ(m.mixture_homography().model_size(), 10);
    EXPECT_EQ(m.mixture_homography_spectrum_size(), 0);
    // Not computed visual consistency: a featureless frame is a boundary.
    EXPECT_TRUE(m.flags() & CameraMotion::FLAG_SHOT_BOUNDARY);
  }
}

TEST(MotionEstimationBatchTest, MixtureLevelsTruncatedAndBounded) {
  struct Case {
    float levels;
    int spectrum;
  };
  // The fraction is dropped, not rounded: 2.7 levels give a spectrum of 2. Zero levels give an
  // empty spectrum, yet the frame stays VALID.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2.7f, 2}, Case{10, 10}}) {
    MotionEstimationOptions o = WithMixtures();
    o.set_mixture_regularizer_levels(c.levels);
    MotionEstimation estimation(o, kWidth, kHeight);
    Batch batch;
    batch.Add(Flow(testing::RowShearMotion(4, 1, 0.02f, kHeight)));
    batch.Estimate(&estimation);
    EXPECT_EQ(batch.motions[0].mixture_homography_spectrum_size(), c.spectrum) << c.levels;
    EXPECT_EQ(batch.motions[0].type(), CameraMotion::VALID) << c.levels;
  }
  MotionEstimationOptions o = WithMixtures();
  o.set_mixture_regularizer_levels(11);
  // Construction stands outside the death assertion, so the level limit has to be enforced during
  // the estimate and not in the constructor.
  MotionEstimation estimation(o, kWidth, kHeight);
  Batch batch;
  batch.Add(Flow(TranslationMotion(1, 1)));
  EXPECT_DEATH(batch.Estimate(&estimation), "num_mixture_levels <= 10 Only up to 10 mixtures");
}

TEST(MotionEstimationBatchTest, WithoutSimilarityOnlyTranslation) {
  MotionEstimationOptions o;
  o.set_linear_similarity_estimation(MotionEstimationOptions::ESTIMATION_LS_NONE);
  o.set_homography_estimation(MotionEstimationOptions::ESTIMATION_HOMOG_NONE);
  MotionEstimation estimation(o, kWidth, kHeight);
  Batch batch;
  batch.Add(Flow(TranslationMotion(5, 2)));
  batch.Estimate(&estimation);
  const CameraMotion& m = batch.motions[0];
  EXPECT_EQ(m.type(), CameraMotion::VALID);
  EXPECT_NEAR(m.translation().dx(), 5, 0.1);
  // Disabled levels stay absent. They are not filled with models derived from the translation,
  // unlike levels that were enabled but found unstable.
  EXPECT_FALSE(m.has_linear_similarity());
  EXPECT_FALSE(m.has_homography());
}

TEST(MotionEstimationBatchTest, StaticFrameDuplicated) {
  MotionEstimation estimation(MotionEstimationOptions(), kWidth, kHeight);
  Batch batch;
  batch.Add(Flow(TranslationMotion(0, 0)));
  batch.Add(Flow(TranslationMotion(0, 0)));
  // Both lists have the same motion and seed, hence the same features. Only this flag tells them
  // apart, which shows that the duplicate mark follows the flag and not the equal content.
  batch.lists[1].set_static_frame(true);
  batch.Estimate(&estimation);
  EXPECT_FALSE(batch.motions[0].flags() & CameraMotion::FLAG_DUPLICATED);
  EXPECT_TRUE(batch.motions[1].flags() & CameraMotion::FLAG_DUPLICATED);
}

TEST(MotionEstimationFrameTest, PerFrameEntryMatchesBatchAndChecksItsArguments) {
  MotionEstimation estimation(MotionEstimationOptions(), kWidth, kHeight);
  const RegionFlowFeatureList list = Flow(TranslationMotion(-4, 2));
  RegionFlowFrame frame;
  frame.set_frame_width(kWidth);
  frame.set_frame_height(kHeight);
  // Two blocks holding the list's features in order.
  for (int b = 0; b < 2; ++b) {
    RegionFlowFrame::RegionFlow* block = frame.add_region_flow();
    block->set_block_id(b);
    // Block 0 takes features 0 to 149 and block 1 takes 150 to 299. Keeping the order matters
    // because float sums depend on it and the translations are later compared byte for byte.
    for (int k = b * 150; k < (b + 1) * 150; ++k) *block->add_feature() = list.feature(k);
  }
  CameraMotion motion;
  estimation.EstimateMotion(frame, nullptr, nullptr, &motion);
  EXPECT_EQ(motion.type(), CameraMotion::VALID);
  EXPECT_NEAR(motion.translation().dx(), -4, 0.1);

  // A fresh estimator keeps state from the per-frame call out of the comparison.
  MotionEstimation batch_estimation(MotionEstimationOptions(), kWidth, kHeight);
  Batch batch;
  batch.Add(list);
  // The size is removed from the list to check that the batch result does not depend on the list
  // carrying it.
  batch.lists[0].clear_frame_width();
  batch.lists[0].clear_frame_height();
  batch.Estimate(&batch_estimation);
  EXPECT_EQ(motion.translation().SerializeAsString(),
            batch.motions[0].translation().SerializeAsString());

  // Only the address is used: a non-null image argument is enough to trigger the checks.
  const int image = 0;
  EXPECT_DEATH(estimation.EstimateMotion(frame, nullptr, nullptr, nullptr),
               "Check failed: camera_motion ");
  EXPECT_DEATH(estimation.EstimateMotion(frame, &image, nullptr, &motion),
               "intensity_frame == NULL Parameter intensity_frame is deprecated");
  EXPECT_DEATH(estimation.EstimateMotion(frame, nullptr, &image, &motion),
               "prev_intensity_frame == NULL Parameter prev_intensity_frame is deprecated");
}

// --- Typing and stability --------------------------------------------------

// Sets the translation of motion to a normalised length along x.
CameraMotion WithTranslation(float normalized_length) {
  CameraMotion m;
  // A length of 0.01 becomes 0.01 * 800 = 8 pixels, since the motions hold pixels while the test's
  // thresholds are relative to the frame diagonal.
  m.mutable_translation()->set_dx(normalized_length * kDiagonal);
  // A similarity that is not the identity makes an unwanted reset of a neighbouring frame show up
  // in the byte comparison.
  m.mutable_linear_similarity()->set_dx(1);
  m.set_type(CameraMotion::VALID);
  return m;
}

TEST(CameraMotionTypingTest, AccelerationWindowAndFloor) {
  MotionEstimation estimation(MotionEstimationOptions(), kWidth, kHeight);
  MotionEstimationTestPeer peer(&estimation);
  struct Case {
    float others;
    float middle;
    bool middle_invalid;
  };
  // Reference 0.01 among twelve 0.01s: 0.25 > 20 * 0.01. Below 3e-4 the
  // others do not count, so the middle is its own reference; just above,
  // the floor 0.001 applies and 0.05 > 20 * 0.001.
  for (const Case& c : {Case{0.01f, 0.25f, true}, Case{0.01f, 0.15f, false},
                        Case{2e-4f, 0.05f, false}, Case{5e-4f, 0.05f, true},
                        Case{5e-4f, 0.015f, false}}) {
    std::vector<CameraMotion> motions;
    // Index 6 is the middle of 13 frames, with six neighbours on either side, so the reference
    // does not come from a window cut off at one end.
    for (int i = 0; i < 13; ++i) motions.push_back(WithTranslation(i == 6 ? c.middle : c.others));
    const std::vector<CameraMotion> before = motions;
    peer.CheckTranslationAcceleration(&motions);
    // The cases lie on both sides of the factor 20: with a reference of 0.01 the limit is 0.2, so
    // 0.25 fails and 0.15 passes. With the floor of 0.001 the limit is 0.02, so 0.05 fails and
    // 0.015 passes.
    EXPECT_EQ(motions[6].type(), c.middle_invalid ? CameraMotion::INVALID : CameraMotion::VALID)
        << c.others << " " << c.middle;
    // Rejection also resets the models, so the implausible translation does not remain behind the
    // INVALID type.
    if (c.middle_invalid) EXPECT_EQ(motions[6].translation().dx(), 0);
    for (int i = 0; i < 13; ++i) {
      if (i == 6) continue;
      EXPECT_EQ(motions[i].SerializeAsString(), before[i].SerializeAsString()) << i;
    }
  }
  // A slow frame among fast ones: r > q m.
  std::vector<CameraMotion> motions;
  // The test works in the other direction as well: the reference of 0.02 exceeds 20 * 4e-4 =
  // 0.008, so the slow frame is rejected.
  for (int i = 0; i < 13; ++i) motions.push_back(WithTranslation(i == 6 ? 4e-4f : 0.02f));
  peer.CheckTranslationAcceleration(&motions);
  EXPECT_EQ(motions[6].type(), CameraMotion::INVALID);
  // One slow frame in the window must not drag down the reference of its fast neighbours.
  EXPECT_EQ(motions[5].type(), CameraMotion::VALID);
}

TEST(CameraMotionTypingTest, TypeTableOverLevels) {
  Homography perspective;
  perspective.set_h_02(3);
  // Three times the perspective limit set below, so the homography is rejected while the
  // similarity can still pass. The offset of 3 keeps that similarity's translation away from zero.
  perspective.set_h_20(6e-5f);
  struct Case {
    const char* name;
    RegionFlowFeatureList list;
    CameraMotion::Type type;
  };
  MotionEstimationOptions o;
  o.mutable_homography_bounds()->set_max_perspective(2e-5f);
  o.mutable_similarity_bounds()->set_min_scale(0.95f);
  o.mutable_similarity_bounds()->set_max_scale(1.02f);
  // The zoom keeps the frame centre fixed: 1.05 * 320 - 16 = 320 and 1.05 * 240 - 12 = 240. Its
  // scale therefore fails the bound of 1.02 without a large shift at the centre.
  const std::vector<Case> cases = {
      {"pan", Flow(TranslationMotion(3, 2)), CameraMotion::VALID},
      // Scale 1.05 is outside the similarity bounds set above.
      {"zoom", Flow(testing::LinearSimilarityMotion(Similarity(-16, -12, 1.05f, 0))),
       CameraMotion::UNSTABLE},
      {"perspective", Flow(testing::HomographyMotion(perspective)), CameraMotion::UNSTABLE_SIM},
      {"featureless", Featureless(), CameraMotion::VALID},
  };
  // All cases go through one batch, so motion i belongs to case i, and an unstable frame must not
  // change the type of the frames beside it.
  MotionEstimation estimation(o, kWidth, kHeight);
  Batch batch;
  for (const Case& c : cases) batch.Add(c.list);
  batch.Estimate(&estimation);
  for (size_t i = 0; i < cases.size(); ++i) {
    const CameraMotion& m = batch.motions[i];
    EXPECT_EQ(m.type(), cases[i].type) << cases[i].name;
    if (cases[i].type == CameraMotion::UNSTABLE_SIM) {
      // When only the homography fails, it is replaced by the accepted similarity in homography
      // form, so the two levels agree exactly.
      EXPECT_TRUE(HomographiesEqual(m.homography(),
                                    LinearSimilarityToHomography(m.linear_similarity())));
      EXPECT_NE(m.linear_similarity().dx(), 0);
    }
    if (cases[i].type == CameraMotion::UNSTABLE) {
      // When the similarity fails, both higher models are rebuilt from the translation: scale 1,
      // the same offset, and a homography that is a pure shift.
      EXPECT_TRUE(HomographiesEqual(m.homography(), TranslationToHomography(m.translation())));
      EXPECT_EQ(m.linear_similarity().a(), 1);
      EXPECT_EQ(m.linear_similarity().dx(), m.translation().dx());
    }
  }
}

TEST(CameraMotionTypingTest, StableMixturePromotesAnUnstableFrame) {
  MotionEstimationOptions o = WithMixtures();
  o.mutable_similarity_bounds()->set_min_inliers(1e6f);  // similarity never stable
  MotionEstimation estimation(o, kWidth, kHeight);
  Batch batch;
  // The true scale of 1.01 and the rotation term of 0.005 differ from the identity, so the exact 1
  // and 0 expected below can only come from the translation fallback and not from a fit.
  batch.Add(Flow(testing::LinearSimilarityMotion(Similarity(4, 2, 1.01f, 0.005f))));
  batch.Estimate(&estimation);
  const CameraMotion& m = batch.motions[0];
  EXPECT_EQ(m.type(), CameraMotion::VALID);
  // The earlier type is kept beside the final one, so a consumer can tell a promoted frame, whose
  // lower models are only fallbacks, from one that was stable at each level.
  EXPECT_EQ(m.type_before_promotion(), CameraMotion::UNSTABLE);
  EXPECT_EQ(m.mixture_level_index(), 0);
  // The lower models stay as derived from the translation.
  EXPECT_EQ(m.linear_similarity().a(), 1);
  EXPECT_EQ(m.linear_similarity().b(), 0);
  EXPECT_TRUE(HomographiesEqual(m.homography(), TranslationToHomography(m.translation())));
  EXPECT_EQ(m.mixture_homography_spectrum_size(), 3);
}

TEST(CameraMotionTypingTest, FailingMixtureResetsToHomography) {
  MotionEstimationOptions o = WithMixtures();
  // Coverage is a share and cannot exceed 1, so a minimum of 1.1 fails at every regularisation
  // level.
  o.mutable_mixture_homography_bounds()->set_min_inlier_coverage(1.1f);  // never met
  MotionEstimation estimation(o, kWidth, kHeight);
  Batch batch;
  batch.Add(Flow(testing::RowShearMotion(4, 1, 0.02f, kHeight)));
  batch.Estimate(&estimation);
  const CameraMotion& m = batch.motions[0];
  EXPECT_EQ(m.type(), CameraMotion::UNSTABLE_HOMOG);
  EXPECT_EQ(m.mixture_homography_spectrum_size(), 0);
  EXPECT_EQ(m.mixture_coverage_ratio(), -1);
  // Ten copies of the one homography make the mixture act the same in every row of the frame, so
  // code that applies the mixture still gets a usable result.
  ASSERT_EQ(m.mixture_homography().model_size(), 10);
  for (const Homography& h : m.mixture_homography().model()) {
    EXPECT_TRUE(HomographiesEqual(h, m.homography()));
  }
  EXPECT_EQ(m.mixture_homography().varying_params(), MixtureHomography::VARY_NONE);
}

// --- Model levels ------------------------------------------------------------

struct LevelFixture {
  // The peer is built from the address of estimation, which must therefore be declared before it.
  // The clip also keeps addresses of members, so a fixture must not be copied or moved after
  // construction.
  explicit LevelFixture(const MotionEstimationOptions& o)
      : estimation(o, kWidth, kHeight), peer(&estimation) {
    for (int i = 0; i < 3; ++i) {
      // The frames pan by 3, 4 and 5 pixels with different seeds, so a result stored for the wrong
      // frame is noticed.
      RegionFlowFeatureList list = Flow(TranslationMotion(3 + i, 1), 0.1f, i + 1);
      TransformFeatureList(NormalizationTransform(kWidth, kHeight), &list);
      lists.push_back(list);
    }
    // Pointers are taken only after the last push_back, as growing the list vector could
    // invalidate them.
    for (RegionFlowFeatureList& l : lists) pointers.push_back(&l);
    clips.resize(1);
    peer.PrepareClip(&pointers, &motions, &clips[0]);
  }
  MotionEstimation estimation;
  MotionEstimationTestPeer peer;
  std::vector<RegionFlowFeatureList> lists;
  std::vector<RegionFlowFeatureList*> pointers;
  std::vector<CameraMotion> motions;
  std::vector<MotionEstimationClipData> clips;
};

TEST(ModelLevelTest, LevelWithoutIterationsChangesNothing) {
  LevelFixture f{MotionEstimationOptions()};  // affine off
  // The flag is set beforehand so that a level which clears flags before finding it has no
  // iterations would be caught.
  f.motions[1].set_flags(CameraMotion::FLAG_SINGULAR_ESTIMATION);
  const std::vector<RegionFlowFeatureList> before = f.lists;
  EXPECT_FALSE(f.peer.EstimateMotionModels(MODEL_AFFINE, CameraMotion::VALID, &f.clips));
  EXPECT_TRUE(f.clips[0].prior_weights.empty());
  EXPECT_EQ(f.motions[1].flags(), CameraMotion::FLAG_SINGULAR_ESTIMATION);
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(f.lists[i].SerializeAsString(), before[i].SerializeAsString());
  }
  // No clips at all is a valid input and also returns false, here for a level that is enabled.
  std::vector<MotionEstimationClipData> none;
  EXPECT_FALSE(f.peer.EstimateMotionModels(MODEL_TRANSLATION, CameraMotion::VALID, &none));
}

TEST(ModelLevelTest, FullPriorAlphasAndScheduleAndSkippedFrame) {
  MotionEstimationOptions o;
  o.set_distance_weight_floor(0.2f);
  LevelFixture f{o};
  // Only frame 0 gets the full prior: its alpha stays at 1 through nine iterations and drops to 0
  // in the last, while frame 1 follows the falling schedule.
  f.clips[0].full_prior[0] = true;
  f.motions[2].set_type(CameraMotion::INVALID);  // above the level's highest type
  const RegionFlowFeatureList skipped = f.lists[2];
  ASSERT_TRUE(f.peer.EstimateMotionModels(MODEL_TRANSLATION, CameraMotion::UNSTABLE, &f.clips));
  const std::vector<PriorFeatureWeights>& priors = f.clips[0].prior_weights;
  ASSERT_EQ(priors.size(), 3u);
  ASSERT_EQ(priors[0].alphas.size(), 10u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(priors[0].alphas[i], 1.0f) << i;
  EXPECT_EQ(priors[0].alphas[9], 0.0f);
  // Falling linearly from 1 towards the floor; the last iteration without.
  EXPECT_EQ(priors[1].alphas[0], 1.0f);
  // The ramp is measured against the ten iterations, not the last index: 5 / 10 of the way from 1
  // to 0.2 is 1 - 0.5 * 0.8 = 0.6.
  EXPECT_NEAR(priors[1].alphas[5], 1 - 0.5f * 0.8f, 1e-6);
  EXPECT_EQ(priors[1].alphas[9], 0.0f);
  // Uniform inputs without initialisation carry no priors.
  EXPECT_TRUE(priors[1].priors.empty());
  // Frame 1 pans by 3 + 1 = 4. The level reports pixels although its lists were normalised by the
  // fixture.
  EXPECT_NEAR(f.motions[1].translation().dx(), 4, 0.1);
  // The skipped frame: no backup, weights and models untouched.
  EXPECT_TRUE((*f.clips[0].irls_weight_backup)[2].empty());
  EXPECT_EQ(f.lists[2].SerializeAsString(), skipped.SerializeAsString());
  EXPECT_EQ(f.motions[2].translation().dx(), 0);
}

// --- Dependent initialisation ------------------------------------------------

TEST(DependentInitializationTest, MaskFollowsASteadyPan) {
  MotionEstimationOptions o;
  o.set_estimation_policy(MotionEstimationOptions::DEPENDENT_INITIALIZATION);
  o.mutable_irls_initialization()->set_activated(true);
  MotionEstimation estimation(o, kWidth, kHeight);
  MotionEstimationTestPeer peer(&estimation);
  ASSERT_NE(peer.mask_state(), nullptr);
  float previous_confidence = 0;
  // The mask state is in normalised units: 8 / 800 = 0.01 and -2 / 800 = -0.0025.
  const float pan_x = 8 / kDiagonal;
  const float pan_y = -2 / kDiagonal;
  for (int call = 0; call < 6; ++call) {
    Batch batch;
    batch.Add(Flow(TranslationMotion(8, -2), 0.2f, call + 1));
    // Each call is a one-frame batch on the same estimator, so what the mask learns can only pass
    // through the state kept between calls.
    batch.Estimate(&estimation);
    EXPECT_EQ(batch.motions[0].type(), CameraMotion::VALID);
    const IrlsMaskState& mask = *peer.mask_state();
    // The slack lets the confidence stand still once it has reached its cap of 1, while a real
    // drop still fails.
    EXPECT_GT(mask.confidence(), previous_confidence - 1e-6f) << call;
    EXPECT_LE(mask.confidence(), 1.0f);
    previous_confidence = mask.confidence();
    if (call == 0) {
      EXPECT_NEAR(mask.confidence(), 0.2f, 1e-6);
    }
  }
  EXPECT_NEAR(previous_confidence, 1.0f, 1e-6);
  // Features are noisy: the sampled translation is within the noise.
  EXPECT_NEAR(peer.mask_state()->translation().x, pan_x, 1.5f / kDiagonal);
  EXPECT_NEAR(peer.mask_state()->translation().y, pan_y, 1.5f / kDiagonal);
}

// --- Shot boundaries ---------------------------------------------------------

TEST(ShotBoundaryTest, FlagsAbruptChangesAndUnusableFrames) {
  MotionEstimation estimation(MotionEstimationOptions(), kWidth, kHeight);
  struct Case {
    const char* name;
    std::vector<float> consistency;
    std::vector<bool> featureless;
    std::vector<bool> flagged;
  };
  // A change of 0.1 counts only if the next frame confirms it, and then the first of the two is
  // flagged. A lone change is ignored, except on the last frame, which has no successor. A
  // consistency of -1 stands for not computed.
  const std::vector<Case> cases = {
      {"featureless, not computed", {0, -1, 0}, {false, true, false}, {false, true, false}},
      {"featureless, consistent", {0, 0.01f, 0}, {false, true, false}, {false, false, false}},
      {"two consecutive changes", {0, 0.1f, 0.1f, 0}, {}, {false, true, false, false}},
      {"single change", {0, 0.1f, 0}, {}, {false, false, false}},
      {"change at the end", {0, 0, 0.1f}, {}, {false, false, true}},
  };
  for (const Case& c : cases) {
    const size_t n = c.consistency.size();
    std::vector<RegionFlowFeatureList> lists(n);
    std::vector<RegionFlowFeatureList*> pointers;
    std::vector<CameraMotion> motions(n);
    for (size_t i = 0; i < n; ++i) {
      lists[i].set_visual_consistency(c.consistency[i]);
      const bool empty = !c.featureless.empty() && c.featureless[i];
      // One default feature is enough to make the list non-empty.
      if (!empty) lists[i].add_feature();
      motions[i].set_type(empty ? CameraMotion::INVALID : CameraMotion::VALID);
      pointers.push_back(&lists[i]);
    }
    estimation.FlagShotBoundaries(pointers, &motions);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ((motions[i].flags() & CameraMotion::FLAG_SHOT_BOUNDARY) != 0, c.flagged[i])
          << c.name << " frame " << i;
    }
  }
  // One list against no motions breaks the size rule. The entry is null, so the check has to come
  // before any list is read, and the null check on the motions has to come before their size is
  // read.
  std::vector<RegionFlowFeatureList*> one(1, nullptr);
  std::vector<CameraMotion> none;
  EXPECT_DEATH(estimation.FlagShotBoundaries(one, &none),
               "feature_lists.size\\(\\) == camera_motions->size\\(\\)");
  EXPECT_DEATH(estimation.FlagShotBoundaries(one, nullptr), "'camera_motions' Must be non NULL");
}

// --- Determinism -------------------------------------------------------------

// Serialized camera motions and final weights of a 16-frame batch.
std::string RunSixteenFrames(int mode, int threads) {
  // Mode and thread count are global settings that outlast this call, so the caller must save and
  // restore them.
  SetParallelInvokerMode(mode);
  SetParallelInvokerMaxThreads(threads);
  MotionEstimationOptions o = WithMixtures();
  o.mutable_irls_initialization()->set_activated(true);
  o.set_affine_estimation(MotionEstimationOptions::ESTIMATION_AFFINE_IRLS);
  MotionEstimation estimation(o, kWidth, kHeight);
  Batch batch;
  SyntheticFlowOptions flow;
  flow.grid_columns = 12;
  flow.grid_rows = 9;
  flow.noise_sigma = 0.3f;
  flow.outlier_share = 0.2f;
  for (int i = 0; i < 16; ++i) {
    flow.seed = i + 7;
    // The shift grows from 2 to 6.5 pixels and each frame has its own seed, so frames swapped
    // between threads would change the bytes.
    batch.Add(MakeSyntheticFlow(flow, testing::RowShearMotion(2 + 0.3f * i, 1, 0.02f, kHeight))
                  .list);
  }
  // The frame without features follows the sixteen, so that the path without a fit is compared
  // across modes too.
  batch.Add(Featureless());
  batch.Estimate(&estimation);
  std::string bytes;
  for (const CameraMotion& m : batch.motions) bytes += m.SerializeAsString();
  for (const RegionFlowFeatureList& l : batch.lists) bytes += l.SerializeAsString();
  return bytes;
}

TEST(DeterminismTest, SameBytesInEveryModeAndThreadCount) {
  const int saved_mode = ParallelInvokerMode();
  const int saved_threads = ParallelInvokerMaxThreads();
  // The reference is serial. The loop below runs that same setting again, which also catches
  // results that vary from one run to the next.
  const std::string reference = RunSixteenFrames(PARALLEL_INVOKER_NONE, 1);
  for (int mode : {PARALLEL_INVOKER_NONE, PARALLEL_INVOKER_THREAD_POOL,
                   PARALLEL_INVOKER_OPENMP}) {
#ifdef CAMTRACK_UNDER_TSAN
    if (mode == PARALLEL_INVOKER_OPENMP) continue;  // runtime not instrumented
#endif
    for (int threads : {1, 2, 4}) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing two long binary strings, which
      // EXPECT_EQ would do.
      EXPECT_TRUE(RunSixteenFrames(mode, threads) == reference)
          << "mode " << mode << " threads " << threads;
    }
  }
  // The expectations above do not return early on failure, so the settings are restored for later
  // tests even when a comparison fails.
  SetParallelInvokerMode(saved_mode);
  SetParallelInvokerMaxThreads(saved_threads);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
