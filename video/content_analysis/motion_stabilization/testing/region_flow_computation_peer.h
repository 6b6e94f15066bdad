// Test support: reach into a RegionFlowComputation's records and steps.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_REGION_FLOW_COMPUTATION_PEER_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_REGION_FLOW_COMPUTATION_PEER_H_

#include <deque>
#include <memory>
#include <vector>

#include "video/content_analysis/motion_stabilization/region_flow_computation.h"

namespace video {
namespace stabilization {

// Forwards to members of the wrapped computation without checks or copies of its own, so a test
// works on the live object. Access to private members relies on that class naming this one as a
// friend; renaming either side, or a member used here, breaks the build.
class RegionFlowComputationTestPeer {
 public:
  explicit RegionFlowComputationTestPeer(RegionFlowComputation* c) : c_(c) {}
  int frame_width() const { return c_->frame_width_; }
  int frame_height() const { return c_->frame_height_; }
  float scale_factor() const { return c_->scale_factor_; }
  int lk_levels() const { return c_->lk_levels_; }
  int extraction_levels() const { return c_->extraction_levels_; }
  int block_width() const { return c_->filter_block_width_; }
  int block_height() const { return c_->filter_block_height_; }
  int block_levels() const { return c_->filter_block_levels_; }
  int frames_added() const { return c_->frames_added_; }
  // The reference stays valid only while the computation exists.
  const RegionFlowComputationOptions& options() const { return c_->options_; }
  // Hands out the live queue: entries a test adds, removes or edits are what the computation's
  // next step works with.
  std::deque<std::unique_ptr<FrameTrackingData>>& queue() { return c_->data_queue_; }
  // Needs a non-empty queue whose last entry is set, since both are dereferenced unchecked.
  FrameTrackingData& newest() { return *c_->data_queue_.back(); }
  // Null when the computation holds no long track data; ownership stays with the computation.
  LongTrackData* long_tracks() { return c_->long_track_data_.get(); }
  void FilterFeaturesByMask(FrameTrackingData* d) { c_->FilterFeaturesByMask(d); }
  float ComputeVisualConsistency(FrameTrackingData* a, FrameTrackingData* b) {
    return c_->ComputeVisualConsistency(a, b);
  }
  void InitializeTrackingDataFrom(int from, int to) { c_->InitializeTrackingDataFrom(from, to); }
  void InitializeTrackingDataFromTransform(int from, int to, const Homography& h) {
    c_->InitializeTrackingDataFromTransform(from, to, h);
  }
  void PruneLongTracks(const TrackedFeatureList* prev, FrameTrackingData* d) {
    c_->PruneLongTracks(prev, d);
  }
  void ExtractFeatures(const TrackedFeatureList* prev, FrameTrackingData* d) {
    c_->ExtractFeatures(prev, d);
  }

  // The pointers are passed on untouched, so whatever the step writes through them lands in the
  // caller's variables.
  void TrackFeatures(FrameTrackingData* a, FrameTrackingData* b, bool* gain, float* rejected,
                     TrackedFeatureList* results) {
    c_->TrackFeatures(a, b, gain, rejected, results);
  }
  void DetermineRegionInliers(const std::vector<TrackedFeatureView>& grid,
                              TrackedFeatureView* inliers) {
    c_->DetermineRegionInliers(grid, inliers);
  }
  int MinFeatureInliers(const std::vector<TrackedFeatureView>& grid) {
    return c_->MinFeatureInliers(grid);
  }
  void SelectInliers(bool keep_all, TrackedFeatureList* f, TrackedFeatureView* i) {
    c_->SelectInliers(keep_all, f, i);
  }
  // The middle argument is fixed to null, so tests going through here do not reach the behaviour
  // with that argument present.
  float OutputRegionFlowFeatures(const TrackedFeatureView& inliers, RegionFlowFeatureList* l) {
    return c_->OutputRegionFlowFeatures(inliers, nullptr, l);
  }
  void BuildZeroMotionGrid(int w, int h, TrackedFeatureList* r, float fx, float fy) {
    c_->BuildZeroMotionGrid(w, h, r, fx, fy);
  }
  bool CheckFeatureCoverage(const RegionFlowFeatureList& l) { return c_->CheckFeatureCoverage(l); }
  float ComputeBlurScore(FrameTrackingData* d) { return c_->ComputeBlurScore(d); }
  // Mutable on purpose of use: a test can fill the history before calling a step that reads it.
  std::deque<float>& flow_magnitude_history() { return c_->flow_magnitude_history_; }
  bool CorrectFrameGain(const cvx::Mat& reference, const cvx::Mat& input, float reference_mean,
                        float input_mean, cvx::Mat* calibrated) {
    return c_->CorrectFrameGain(reference, input, reference_mean, input_mean, calibrated);
  }
  // Three floats follow the list, so swapped arguments compile without complaint; the order is r,
  // sx, sy.
  void BuildPatchGrid(int w, int h, RegionFlowFeatureList* l, float r, float sx, float sy) {
    c_->BuildPatchGrid(w, h, l, r, sx, sy);
  }

 private:
  // Not owned and not checked for null; the computation must outlive this peer.
  RegionFlowComputation* c_;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_REGION_FLOW_COMPUTATION_PEER_H_
