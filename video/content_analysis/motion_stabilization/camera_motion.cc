// Companion operations of the camera-motion record.
#include "video/content_analysis/motion_stabilization/camera_motion.h"

#include <memory>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"

namespace video {
namespace stabilization {

// Each setter runs unconditionally, so a value missing in the list is still marked present in
// motion, with its default. Other fields of motion, such as its type, are left alone.
void CameraMotionFromFeatureList(const RegionFlowFeatureList& list,
                                 CameraMotion* motion) {
  motion->set_blur_score(list.blur_score());
  motion->set_rejected_fraction(list.rejected_fraction());
  motion->set_timestamp(list.timestamp());
  motion->set_reference_frame_offset(list.reference_frame_offset());
  motion->set_frame_width(static_cast<float>(list.frame_width()));
  motion->set_frame_height(static_cast<float>(list.frame_height()));
}

float CameraMotionInlierCoverage(const CameraMotion& motion, bool homography_only) {
  if (motion.mixture_coverage_size() == 0 || homography_only) {
    return motion.has_homography() ? motion.homography_coverage() : 1.0f;
  }
  float sum = 0;
  for (float coverage : motion.mixture_coverage()) sum += coverage;
  // Each component counts equally: coverages of 0.2 and 0.4 give 0.6 * 0.5 = 0.3.
  return sum * (1.0f / motion.mixture_coverage_size());
}

void CameraMotionToTranslation(const CameraMotion& motion, TranslationModel* out) {
  if (motion.has_translation()) {
    out->CopyFrom(motion.translation());
    return;
  }
  // Zeros are written explicitly after the Clear, so that the identity result reports has_dx() and
  // has_dy() like a stored translation does.
  out->Clear();
  out->set_dx(0);
  out->set_dy(0);
}

void CameraMotionToLinearSimilarity(const CameraMotion& motion,
                                    LinearSimilarityModel* out) {
  if (motion.has_linear_similarity()) {
    out->CopyFrom(motion.linear_similarity());
    return;
  }
  // Without a stored similarity the translation is taken over with the identity as its linear
  // part, a = 1 and b = 0. If there is no translation either, the call below supplies zeros.
  TranslationModel t;
  CameraMotionToTranslation(motion, &t);
  out->Clear();
  out->set_dx(t.dx());
  out->set_dy(t.dy());
  out->set_a(1);
  out->set_b(0);
}

void CameraMotionToAffine(const CameraMotion& motion, AffineModel* out) {
  if (motion.has_affine()) {
    out->CopyFrom(motion.affine());
    return;
  }
  // Delegates one step down; the similarity conversion carries on to the translation if needed.
  // Richer models that are present, such as a homography, are not consulted.
  LinearSimilarityModel l;
  CameraMotionToLinearSimilarity(motion, &l);
  *out = LinearSimilarityToAffine(l);
}

void CameraMotionToHomography(const CameraMotion& motion, Homography* out) {
  if (motion.has_homography()) {
    out->CopyFrom(motion.homography());
    return;
  }
  AffineModel a;
  CameraMotionToAffine(motion, &a);
  *out = AffineToHomography(a);
}

void CameraMotionToMixtureHomography(const CameraMotion& motion,
                                     MixtureHomography* out) {
  if (motion.has_mixture_homography()) {
    out->CopyFrom(motion.mixture_homography());
    return;
  }
  // The Clear drops components left in out by an earlier use, so that exactly one remains after
  // add_model().
  out->Clear();
  CameraMotionToHomography(motion, out->add_model());
}

void SubtractCameraMotionFromFeatures(
    const std::vector<CameraMotion>& camera_motions,
    std::vector<RegionFlowFeatureList*>* feature_lists) {
  CHECK_NOTNULL(feature_lists);
  CHECK(camera_motions.size() >= feature_lists->size());
  // Must come before the reads of element 0 below, as both vectors may be empty here.
  if (feature_lists->empty()) return;

  // Frame 0 decides for the whole batch. If it has no mixture, later frames go through the
  // homography conversion even where they hold a mixture.
  const bool mixture_mode = camera_motions[0].has_mixture_homography();
  std::unique_ptr<RowWeights> row_weights;
  if (mixture_mode) {
    const int height = (*feature_lists)[0]->frame_height();
    // One table serves all the frames, so the height of the first list and the sigma of the first
    // motion apply throughout. The sigma is stored as a fraction of the height: 0.1 at 48 rows
    // gives 4.8 rows.
    row_weights = std::make_unique<RowWeights>(
        height, 0, camera_motions[0].row_weight_sigma() * height, 1.0f,
        camera_motions[0].mixture_homography().model_size());
  }
  for (size_t i = 0; i < feature_lists->size(); ++i) {
    MixtureHomography mixture;
    Homography homography;
    if (mixture_mode) {
      CameraMotionToMixtureHomography(camera_motions[i], &mixture);
      // The table has one weight per component of frame 0's mixture.
      CHECK(mixture.model_size() <= row_weights->NumModels());
    } else {
      CameraMotionToHomography(camera_motions[i], &homography);
    }
    for (RegionFlowFeature& f : *(*feature_lists)[i]->mutable_feature()) {
      const Vector2_f p{f.x(), f.y()};
      const Vector2_f q =
          mixture_mode
              ? ProjectPointByMixtureHomography(mixture, row_weights->RowWeightsAt(p.y), p)
              : ProjectPointByHomography(homography, p);
      // Only the flow changes, not the position. A feature at (10, 12) with flow (1.5, -2) under a
      // translation of (1.5, -2) projects to (11.5, 10), which leaves a flow of (0, 0).
      f.set_dx(f.dx() - (q.x - p.x));
      f.set_dy(f.dy() - (q.y - p.y));
    }
  }
}

}  // namespace stabilization
}  // namespace video
