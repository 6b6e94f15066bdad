// The per-stream motion-analysis driver: frames in, per-frame region flow,
// camera motion and (optionally) salient points out.
//
// Each added frame is tracked at once and its feature list is buffered;
// camera motion is estimated in batches of estimation_batch_size frames in
// GetResults, which hands every finished frame out as owned objects. With
// saliency on, frames that later frames still need as filter context are
// handed out as copies and stay buffered until the next output.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_ANALYSIS_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_ANALYSIS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/camera_motion.pb.h"
#include "video/content_analysis/motion_stabilization/motion_analysis.pb.h"
#include "video/content_analysis/motion_stabilization/motion_models.pb.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"

namespace video {
namespace stabilization {

class MotionEstimation;
class MotionSaliency;
class RegionFlowComputation;
class StreamingBuffer;
class MotionAnalysisTestPeer;

// Writes the overrides of options->analysis_preset() into *options, after
// making the engines' nested option messages present. The driver merges the
// caller's options back over the result, so fields the caller set win.
void ApplyAnalysisPreset(MotionAnalysisOptions* options);

class MotionAnalysis {
 public:
  MotionAnalysis(const MotionAnalysisOptions& options, int32_t frame_width,
                 int32_t frame_height);
  ~MotionAnalysis();
  MotionAnalysis(const MotionAnalysis&) = delete;
  MotionAnalysis& operator=(const MotionAnalysis&) = delete;

  // Tracks frame against the previous one, starting from the identity, and
  // buffers its feature list (copied into output_features when given).
  // False when the frame was refused; nothing is buffered then.
  bool AddFrame(const cv::Mat& frame, int64_t timestamp,
                RegionFlowFeatureList* output_features);
  // initial_transform maps locations of this frame into the previous one.
  bool AddFrameWithInitialTransform(const cv::Mat& frame, int64_t timestamp,
                                    const Homography& initial_transform,
                                    RegionFlowFeatureList* output_features);
  // Also appends external_features (their track ids moved past 2^20, those
  // outside the list's border skipped) and, with a rejection transform, keeps
  // only features whose match lies within rejection_distance_threshold of the
  // transform's prediction.
  bool AddFrameExtended(const cv::Mat& frame, int64_t timestamp,
                        const Homography& initial_transform,
                        const Homography* rejection_transform,
                        const RegionFlowFeatureList* external_features,
                        RegionFlowFeatureList* output_features);

  // Estimates the pending frames once a batch is complete (or on flush) and
  // appends the finished frames to the given lists, in frame order. A
  // saliency list must be given exactly when saliency is computed. Returns
  // the number of frames output.
  int32_t GetResults(bool flush,
                     std::vector<std::unique_ptr<RegionFlowFeatureList>>* feature_lists,
                     std::vector<std::unique_ptr<CameraMotion>>* camera_motions,
                     std::vector<std::unique_ptr<SalientPointFrame>>* saliency = nullptr);

  const MotionAnalysisOptions& options() const { return options_; }

 private:
  friend class MotionAnalysisTestPeer;

  void ComputeSaliency();
  int32_t OutputResults(bool flush,
                        std::vector<std::unique_ptr<RegionFlowFeatureList>>* feature_lists,
                        std::vector<std::unique_ptr<CameraMotion>>* camera_motions,
                        std::vector<std::unique_ptr<SalientPointFrame>>* saliency);

  MotionAnalysisOptions options_;
  int32_t frame_width_ = 0;
  int32_t frame_height_ = 0;
  int32_t frame_count_ = 0;
  std::unique_ptr<RegionFlowComputation> region_flow_computation_;
  std::unique_ptr<MotionEstimation> motion_estimation_;
  std::unique_ptr<MotionSaliency> motion_saliency_;
  std::unique_ptr<StreamingBuffer> buffer_;
  int32_t prev_overlap_start_ = 0;
  int32_t overlap_start_ = 0;
  std::unique_ptr<cv::Mat> previous_frame_;
  bool need_feature_descriptors_ = false;
  int32_t saliency_overlap_ = 0;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_ANALYSIS_H_
