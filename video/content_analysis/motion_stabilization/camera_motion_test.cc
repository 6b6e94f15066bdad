/*
 * Checks how a camera-motion record is converted, summarised and taken out of feature flow.
 * Records holding only some models go through all five conversions at once, and the results are
 * compared as homography entries or by field presence. The subtraction tests apply known motions
 * to a small fixed list of features whose remaining flow can be worked out by hand. Death tests
 * cover the fatal argument checks.
 */
#include "video/content_analysis/motion_stabilization/camera_motion.h"

#include <vector>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"

namespace video {
namespace stabilization {
namespace {

// The five conversions of a record, as the entries of one homography each
// (the mixture's through its only component).
struct Converted {
  TranslationModel translation;
  LinearSimilarityModel similarity;
  AffineModel affine;
  Homography homography;
  MixtureHomography mixture;
};

// Starts from fresh outputs on each call, so nothing from an earlier conversion can show up in the
// result.
Converted ConvertAll(const CameraMotion& motion) {
  Converted c;
  CameraMotionToTranslation(motion, &c.translation);
  CameraMotionToLinearSimilarity(motion, &c.similarity);
  CameraMotionToAffine(motion, &c.affine);
  CameraMotionToHomography(motion, &c.homography);
  CameraMotionToMixtureHomography(motion, &c.mixture);
  return c;
}

// The expected entries are given row by row, with the translation at indices 2 and 5. The
// comparison is exact, which works because the inputs pass through the conversions without
// rounding; a failure prints the index.
void ExpectHomography(const Homography& h, const std::vector<float>& expected) {
  const float got[8] = {h.h_00(), h.h_01(), h.h_02(), h.h_10(),
                        h.h_11(), h.h_12(), h.h_20(), h.h_21()};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(got[k], expected[k]) << k;
}

TEST(CameraMotionTest, ConversionsFallBackToTheNextSimplerModel) {
  CameraMotion translation_only;
  translation_only.mutable_translation()->set_dx(3);
  translation_only.mutable_translation()->set_dy(-4);
  Converted c = ConvertAll(translation_only);
  EXPECT_EQ(c.similarity.dx(), 3);
  // Presence is checked as well as value: the conversions must write the identity entries
  // explicitly and not leave them to field defaults.
  EXPECT_TRUE(c.similarity.has_a());
  EXPECT_TRUE(c.affine.has_d());
  ExpectHomography(c.homography, {1, 0, 3, 0, 1, -4, 0, 0});
  EXPECT_TRUE(c.homography.has_h_21());
  ASSERT_EQ(c.mixture.model_size(), 1);
  ExpectHomography(c.mixture.model(0), {1, 0, 3, 0, 1, -4, 0, 0});
  EXPECT_FALSE(c.mixture.has_varying_params());

  CameraMotion similarity_only;
  LinearSimilarityModel* l = similarity_only.mutable_linear_similarity();
  l->set_a(2);
  l->set_b(0.5f);
  l->set_dx(7);
  l->set_dy(8);
  c = ConvertAll(similarity_only);
  EXPECT_EQ(c.translation.dx(), 0);  // no translation stored: the identity
  EXPECT_TRUE(c.translation.has_dx());
  // The similarity (a, b) = (2, 0.5) expands to the rows (a, -b, dx) and (b, a, dy).
  ExpectHomography(c.homography, {2, -0.5f, 7, 0.5f, 2, 8, 0, 0});

  c = ConvertAll(CameraMotion());
  ExpectHomography(c.homography, {1, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(c.similarity.a(), 1);

  // A stored model wins over the simpler ones.
  CameraMotion both = translation_only;
  // Sets a single entry; the others read as the identity through their defaults. The expected y
  // translation is therefore 0 and not the -4 of the stored translation, which shows that models
  // are not merged.
  both.mutable_homography()->set_h_02(9);
  c = ConvertAll(both);
  ExpectHomography(c.homography, {1, 0, 9, 0, 1, 0, 0, 0});
  // The affine conversion looks only at the affine model and simpler ones, so it still finds the
  // translation of 3 and not the homography's 9.
  EXPECT_EQ(c.affine.dx(), 3);
}

TEST(CameraMotionTest, InlierCoverage) {
  CameraMotion motion;
  EXPECT_EQ(CameraMotionInlierCoverage(motion, false), 1.0f);
  motion.add_mixture_coverage(0.2f);
  motion.add_mixture_coverage(0.4f);
  EXPECT_FLOAT_EQ(CameraMotionInlierCoverage(motion, false), 0.3f);
  EXPECT_EQ(CameraMotionInlierCoverage(motion, true), 1.0f);
  // The mutable accessor alone marks the homography present, which is enough for its coverage to
  // be used in place of 1.
  motion.mutable_homography();
  motion.set_homography_coverage(0.7f);
  EXPECT_EQ(CameraMotionInlierCoverage(motion, true), 0.7f);
  EXPECT_FLOAT_EQ(CameraMotionInlierCoverage(motion, false), 0.3f);
}

TEST(CameraMotionTest, FromFeatureListMarksEveryCopiedField) {
  RegionFlowFeatureList list;
  list.set_frame_width(640);
  // Too large for 32 bits, so a narrowing copy would be noticed.
  list.set_timestamp(123456789012345);
  CameraMotion motion;
  // Set beforehand to show that the copy leaves the type untouched.
  motion.set_type(CameraMotion::UNSTABLE);
  CameraMotionFromFeatureList(list, &motion);
  EXPECT_EQ(motion.frame_width(), 640.0f);
  EXPECT_EQ(motion.timestamp(), 123456789012345);
  // The list never had a blur score, rejected fraction, frame offset or height set; the copy marks
  // them present all the same.
  EXPECT_TRUE(motion.has_blur_score());
  EXPECT_TRUE(motion.has_rejected_fraction());
  EXPECT_TRUE(motion.has_reference_frame_offset());
  EXPECT_TRUE(motion.has_frame_height());
  EXPECT_EQ(motion.type(), CameraMotion::UNSTABLE);
}

// Four points on a diagonal, (0, 0) to (30, 36), inside a 64 x 48 frame. The x flow is 1.5 + i, so
// after a translation of 1.5 is removed the index i itself remains.
RegionFlowFeatureList Features() {
  RegionFlowFeatureList list;
  list.set_frame_width(64);
  list.set_frame_height(48);
  for (int i = 0; i < 4; ++i) {
    RegionFlowFeature* f = list.add_feature();
    f->set_x(10.0f * i);
    f->set_y(12.0f * i);
    f->set_dx(1.5f + i);
    f->set_dy(-2.0f);
  }
  return list;
}

TEST(CameraMotionTest, SubtractIdentityAndTranslation) {
  RegionFlowFeatureList first = Features();
  RegionFlowFeatureList second = Features();
  std::vector<RegionFlowFeatureList*> lists = {&first, &second};
  // motions[0] stays empty and so acts as the identity, which must leave the first list's flow
  // exactly as it was.
  std::vector<CameraMotion> motions(2);
  motions[1].mutable_translation()->set_dx(1.5f);
  motions[1].mutable_translation()->set_dy(-2.0f);
  SubtractCameraMotionFromFeatures(motions, &lists);
  const RegionFlowFeatureList original = Features();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(first.feature(i).dx(), original.feature(i).dx());
    EXPECT_EQ(first.feature(i).dy(), original.feature(i).dy());
    EXPECT_EQ(second.feature(i).dx(), i);
    EXPECT_EQ(second.feature(i).dy(), 0);
    EXPECT_EQ(second.feature(i).x(), original.feature(i).x());
  }

  // Mixture mode: frame 0's mixture of three equal translations, frame 1
  // without a mixture goes through its one-component fallback.
  RegionFlowFeatureList third = Features();
  RegionFlowFeatureList fourth = Features();
  lists = {&third, &fourth};
  std::vector<CameraMotion> mixtures(2);
  // A fraction of the frame height: 0.1 * 48 gives a sigma of 4.8 rows. As the three components
  // are equal, the blend must give the same translation in each row.
  mixtures[0].set_row_weight_sigma(0.1f);
  for (int k = 0; k < 3; ++k) {
    Homography* h = mixtures[0].mutable_mixture_homography()->add_model();
    h->set_h_02(1.5f);
    h->set_h_12(-2.0f);
  }
  mixtures[1].mutable_translation()->set_dx(0.5f);
  SubtractCameraMotionFromFeatures(mixtures, &lists);
  for (int i = 0; i < 4; ++i) {
    // A tolerance is needed here because the row weights are floats and their blend may be off by
    // rounding.
    EXPECT_NEAR(third.feature(i).dx(), i, 1e-5);
    EXPECT_NEAR(third.feature(i).dy(), 0, 1e-5);
    // Only 0.5 in x is removed from this list: 1.5 + i - 0.5 = 1 + i, while the y flow stays at
    // -2.
    EXPECT_NEAR(fourth.feature(i).dx(), 1.0f + i, 1e-5);
    EXPECT_NEAR(fourth.feature(i).dy(), -2.0f, 1e-5);
  }

  std::vector<RegionFlowFeatureList*> none;
  // No lists and no motions is valid input and must return before an element 0 is read.
  SubtractCameraMotionFromFeatures({}, &none);
}

TEST(CameraMotionDeathTest, SubtractChecksItsArguments) {
  EXPECT_DEATH(SubtractCameraMotionFromFeatures({}, nullptr),
               "'feature_lists' Must be non NULL");
  RegionFlowFeatureList list = Features();
  // Two lists against one motion. That both entries point to the same list does not matter, as the
  // size check fails before a feature is changed.
  std::vector<RegionFlowFeatureList*> lists = {&list, &list};
  EXPECT_DEATH(SubtractCameraMotionFromFeatures(std::vector<CameraMotion>(1), &lists),
               "Check failed: camera_motions.size\\(\\) >= feature_lists->size\\(\\) ");
}

}  // namespace
}  // namespace stabilization
}  // namespace video
