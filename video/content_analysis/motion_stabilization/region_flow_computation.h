// Region-flow computation: turns a stream of camera frames into region flow.
// For every new frame it extracts corner features, tracks them with
// pyramidal Lucas-Kanade against one or more earlier frames, filters
// outliers by block-based consensus and emits one RegionFlowFeatureList per
// tracked frame distance, in input-frame pixels.
//
// Inside the class every coordinate is in the tracking frame (the input after
// optional downsampling, frame_width_ x frame_height_). Violated
// preconditions are fatal checks; a frame of the wrong size or channel count
// is refused by AddImage (false) and changes nothing.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_REGION_FLOW_COMPUTATION_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_REGION_FLOW_COMPUTATION_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/motion_models.pb.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"
#include "video/content_analysis/motion_stabilization/region_flow_computation.pb.h"

namespace video {
namespace stabilization {

// One tracked feature of a frame pair; locations in input-frame pixels.
struct TrackedFeature {
  cv::Point2f point;  // in the frame tracked from
  cv::Point2f flow;   // match location = point + flow
  float tracking_error = 0;
  float corner_response = 0;
  float irls_weight = 1;  // also the vote count of block-based selection
  int32_t cell_count = 1;
  int32_t track_id = -1;
  float verification_distance = 0;
  int32_t flags = 0;  // 1: the track id differs from the source feature's
  std::shared_ptr<cvx::Mat> patch;
};

using TrackedFeatureList = std::vector<TrackedFeature>;
using TrackedFeatureView = std::vector<TrackedFeature*>;

// The per-frame working record of the computation.
struct FrameTrackingData {
  // Allocates the extraction pyramid (level 0 shared with `frame`).
  FrameTrackingData(int width, int height, int extraction_levels);

  // Empties the feature lists and the source link; images stay.
  void Reset();
  // Appends a feature; patch may be null (an empty patch is stored).
  void AddFeature(const cv::Point2f& point, int track_id, const cvx::Mat* patch,
                  float corner_response);
  void RemoveFeature(int index);

  cvx::Mat frame;
  // The Lucas-Kanade pyramid as cv::buildOpticalFlowPyrLK lays it out;
  // lk_pyramid_levels says whether it is ready.
  std::vector<cv::Mat> lk_pyramid;
  cvx::Mat tiny_image;
  cvx::Mat mask;
  float average_intensity = 0;
  std::vector<cvx::Mat> extraction_pyramid;
  int lk_pyramid_levels = 0;
  std::vector<cv::Point2f> features;
  FrameTrackingData* source = nullptr;
  std::vector<int> feature_source_ids;
  bool has_predicted_features = false;
  int frames_since_extraction = -1;
  int num_extracted = -1;
  int num_tracked = -1;
  std::vector<float> corner_responses;
  std::vector<int> track_ids;
  std::shared_ptr<std::vector<cvx::Mat>> neighborhoods;
  int frame_num = 0;
  int64_t timestamp = 0;
  float tiny_image_difference = 0;
  std::shared_ptr<Homography> initial_transform;
};

struct TrackInfo {
  int32_t start_frame = 0;
  float motion = 0;  // running per-frame motion in input pixels; < 0 unmeasured
};

// The store behind long-track ids.
class LongTrackData {
 public:
  LongTrackData() { tracks_.max_load_factor(1.0f); }
  // Opens a track and returns its id; ids wrap to 0 after the largest int32.
  int32_t AddTrack(int32_t start_frame, float motion);
  TrackInfo* FindTrack(int32_t id);

  int32_t next_track_id() const { return next_track_id_; }
  void set_next_track_id(int32_t id) { next_track_id_ = id; }
  std::unordered_map<int32_t, TrackInfo>& tracks() { return tracks_; }
  TrackedFeatureList& previous_features() { return previous_features_; }

 private:
  int32_t next_track_id_ = 0;
  TrackedFeatureList previous_features_;
  std::unordered_map<int32_t, TrackInfo> tracks_;
};

class RegionFlowComputation {
 public:
  RegionFlowComputation(const RegionFlowComputationOptions& options,
                        int frame_width, int frame_height);
  virtual ~RegionFlowComputation();
  RegionFlowComputation(const RegionFlowComputation&) = delete;
  RegionFlowComputation& operator=(const RegionFlowComputation&) = delete;

  // False when the frame was not taken (wrong size, unfit channel count).
  virtual bool AddImage(const cv::Mat& source, int64_t timestamp_usec);
  // initial_transform maps locations of this frame into the previous one.
  virtual bool AddImage(const cv::Mat& source, int64_t timestamp_usec,
                        const Homography& initial_transform);
  // Any OpenCV array (a matrix, an image vector, ...), wrapped as a header
  // without copying; an exact cv::Mat picks the first form.
  virtual bool AddImage(cv::InputArray source, int64_t timestamp_usec);
  // Features are only taken where feature_mask is nonzero.
  virtual bool AddMaskedImage(const cv::Mat& source, const cv::Mat& feature_mask,
                              int64_t timestamp_usec);

  virtual RegionFlowFrame* RetrieveRegionFlowFrame();
  virtual std::unique_ptr<RegionFlowFeatureList> RetrieveRegionFlowFeatureList(
      bool compute_feature_descriptor, bool compute_match_descriptor,
      const cv::Mat* curr_color_image, const cv::Mat* prev_color_image);
  virtual std::unique_ptr<RegionFlowFeatureList> RetrieveRegionFlowFeatureList(
      int track_index, bool compute_feature_descriptor, bool compute_match_descriptor,
      const cv::Mat* curr_color_image, const cv::Mat* prev_color_image);
  virtual RegionFlowFrame* RetrieveRegionFlowFrame(int track_index);

  // Forgets all frames; ids, long tracks and results are kept.
  virtual void Reset();

 protected:
  virtual std::unique_ptr<RegionFlowFeatureList> RetrieveRegionFlowFeatureListImpl(
      int track_index, bool compute_feature_descriptor, bool compute_match_descriptor,
      const cvx::Mat* curr_color_image, const cvx::Mat* prev_color_image);
  // Corner selection on a grid of cells, level by level.
  virtual void AdaptiveGoodFeaturesToTrack(const std::vector<cvx::Mat>& extraction_pyramid,
                                           int max_features, cvx::Mat* mask,
                                           FrameTrackingData* data, float mask_scale);

 private:
  friend class RegionFlowComputationTestPeer;

  bool AddImageAndTrack(const cv::Mat& source, const cv::Mat& source_mask,
                        int64_t timestamp_usec, const Homography& initial_transform);
  bool PrepareTrackingFrame(const cvx::Mat& input, const cvx::Mat& mask,
                            FrameTrackingData* data);
  void FilterFeaturesByMask(FrameTrackingData* data) const;
  float ComputeVisualConsistency(FrameTrackingData* previous,
                                 FrameTrackingData* current) const;
  void InitializeTrackingDataFrom(int from, int to);
  void InitializeTrackingDataFromTransform(int from, int to, const Homography& transform);
  void InitializeFeatureList(RegionFlowFeatureList* list) const;
  int ComputePyramidLevels(float motion) const;
  bool IsVerifyLongFeatures() const;

  // Long tracks.
  void PruneLongTracks(const TrackedFeatureList* prev_result, FrameTrackingData* data);

  // Extraction.
  void ExtractFeatures(const TrackedFeatureList* prev_result, FrameTrackingData* data);

  // Tracking and output.
  void ComputeRegionFlow(int from, int to, bool synthetic, bool invert,
                         const TrackedFeatureList* prev_result,
                         TrackedFeatureList* curr_result, RegionFlowFeatureList* feature_list);
  void TrackFeatures(FrameTrackingData* data1, FrameTrackingData* data2,
                     bool* gain_correction, float* rejected_fraction,
                     TrackedFeatureList* results);
  void SelectInliers(bool keep_all, TrackedFeatureList* features, TrackedFeatureView* inliers);
  void ComputeBlockBasedFlow(TrackedFeatureList* features, TrackedFeatureView* inliers) const;
  void DetermineRegionInliers(const std::vector<TrackedFeatureView>& region_feature_map,
                              TrackedFeatureView* inliers) const;
  int MinFeatureInliers(const std::vector<TrackedFeatureView>& region_feature_map) const;
  float OutputRegionFlowFeatures(const TrackedFeatureView& inliers,
                                 TrackedFeatureList* curr_result,
                                 RegionFlowFeatureList* feature_list);
  void BuildZeroMotionGrid(int width, int height, TrackedFeatureList* results,
                           float fraction_x, float fraction_y) const;
  bool CheckFeatureCoverage(const RegionFlowFeatureList& list) const;
  void FillRegionFlowFrame(const RegionFlowFeatureList& list, RegionFlowFrame* frame) const;

  // Image services.
  float ComputeBlurScore(FrameTrackingData* data);
  void ComputeBlurMask(const cvx::Mat& frame, cvx::Mat* corner_values, cvx::Mat* mask);
  void BuildPatchGrid(int width, int height, RegionFlowFeatureList* result,
                      float radius_fraction, float spacing_x, float spacing_y);
  bool CorrectFrameGain(const cvx::Mat& reference_frame, const cvx::Mat& input_frame,
                        float reference_mean, float input_mean, cvx::Mat* calibrated_frame);

  RegionFlowComputationOptions options_;
  int32_t frame_width_ = 0;
  int32_t frame_height_ = 0;
  int32_t frames_to_track_ = 1;
  int32_t input_width_ = 0;
  int32_t input_height_ = 0;
  float scale_factor_ = 1;
  bool downsampling_on_ = false;
  int32_t lk_levels_ = 1;
  int32_t extraction_levels_ = 1;
  int32_t frames_added_ = 0;
  int32_t feature_budget_ = 0;
  float last_blur_score_ = -1;
  int32_t feature_id_counter_ = 0;
  std::vector<std::unique_ptr<RegionFlowFeatureList>> region_flow_results_;
  std::unique_ptr<cvx::Mat> corrected_frame_;
  std::vector<cv::Mat> corrected_pyramid_;
  std::unique_ptr<cvx::Mat> corner_values_;
  std::unique_ptr<cvx::Mat> corner_values_blurred_;
  std::unique_ptr<cvx::Mat> blur_mask_;
  std::unique_ptr<cvx::Mat> color_work_image_;
  std::unique_ptr<cvx::Mat> feature_tmp_image_1_;
  std::unique_ptr<cvx::Mat> feature_tmp_image_2_;
  std::vector<uint8_t> lk_status_;
  std::vector<float> lk_errors_;
  std::deque<std::unique_ptr<FrameTrackingData>> data_queue_;
  int32_t filter_block_width_ = 1;
  int32_t filter_block_height_ = 1;
  int32_t filter_block_levels_ = 2;
  std::deque<float> flow_magnitude_history_;
  std::unique_ptr<LongTrackData> long_track_data_;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_REGION_FLOW_COMPUTATION_H_
