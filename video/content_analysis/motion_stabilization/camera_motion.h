// Companion operations of the camera-motion record: frame facts from a
// feature list, the inlier-coverage summary, the stored motion as one model
// kind (falling back to the next simpler model present: homography, affine,
// linear similarity, translation, identity), and the camera motion taken
// out of feature flow.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_CAMERA_MOTION_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_CAMERA_MOTION_H_

#include <vector>

#include "video/content_analysis/motion_stabilization/camera_motion.pb.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"

namespace video {
namespace stabilization {

// Copies blur score, rejected fraction, timestamp, reference frame offset
// and frame size (as floats) into motion, each marked present.
void CameraMotionFromFeatureList(const RegionFlowFeatureList& list,
                                 CameraMotion* motion);

// The mean band coverage of the mixture; with no band coverage or with
// homography_only the homography's coverage, or 1 without a homography.
float CameraMotionInlierCoverage(const CameraMotion& motion, bool homography_only);

void CameraMotionToTranslation(const CameraMotion& motion, TranslationModel* out);
void CameraMotionToLinearSimilarity(const CameraMotion& motion,
                                    LinearSimilarityModel* out);
void CameraMotionToAffine(const CameraMotion& motion, AffineModel* out);
void CameraMotionToHomography(const CameraMotion& motion, Homography* out);
// Without a stored mixture: one component, the homography.
void CameraMotionToMixtureHomography(const CameraMotion& motion,
                                     MixtureHomography* out);

// Subtracts from each feature's flow the motion of its location under the
// camera motion of its frame: frame i's list with camera_motions[i]. Blends
// mixtures by row when camera_motions[0] holds one. At least as many motions
// as lists are required (fatal otherwise).
void SubtractCameraMotionFromFeatures(
    const std::vector<CameraMotion>& camera_motions,
    std::vector<RegionFlowFeatureList*>* feature_lists);

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_CAMERA_MOTION_H_
