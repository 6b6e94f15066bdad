// vurn::actors::BoxTracker: the camera library's tracker. Per frame it runs
// the motion analysis, packs the frame's feature and camera motion into a
// motion-vector frame (the motion from the previous frame to this one), keeps
// the newest max_frames of them, and moves every box that a recognizer handed
// over as a note one frame forward, writing its outline back into the note's
// shape. A box that cannot be followed drops its note.
//
// A frame whose features move less than 0.25 pixel RMS comes packed as
// duplicated, and the boxes keep their place on it: a still camera's boxes
// hold still through sensor noise. Motion below that threshold is not lost:
// the camera motion of such frames adds up, and the first frame that the
// sum (measured from the last frame that moved the boxes) moves by 0.25
// pixel RMS or more moves the boxes by all of it. So a slow pan moves the
// boxes in steps of about 0.25 pixel and they trail it by less than that.
//
// Lock order: mutex_, the Tracker mutex, a channel's mutex, boxes_mutex_.
// Note listeners run with the channel mutex held.
#ifndef RESEARCH_AR_VURN_ACTORS_BOX_TRACKER_H_
#define RESEARCH_AR_VURN_ACTORS_BOX_TRACKER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "camtrack/base/mutex.h"
#include "research/ar/vurn/core/shape.h"
#include "research/ar/vurn/core/tracker.h"
#include "video/content_analysis/motion_stabilization/android/cv_mat_fwd.h"
#include "video/content_analysis/motion_stabilization/tracking/motion_box.h"
#include "video/content_analysis/motion_stabilization/tracking/motion_vector_frame.h"

namespace video {
namespace stabilization {
class FlowPackager;
class MotionAnalysis;
class RegionFlowFeatureList;
class TrackingData;
}  // namespace stabilization
}  // namespace video

namespace vurn {
namespace actors {

class BoxTracker : public Tracker {
 public:
  struct Options {
    // Follow every point of a note's shape as its own square box.
    bool track_points = false;
    // Side of the per-point boxes in pixels; 0: 0.15 x the shorter frame side.
    float point_box_size = 0.0f;
    std::string name = "BoxTracker";
    // Processed frames remembered.
    uint64_t max_frames = 300;
    float downsample_factor = 2.0f;
  };

  explicit BoxTracker(const Options& options);
  ~BoxTracker() override;

  bool WantsFrame(const Frame&) override { return true; }
  void ProcessFrame(const Frame& frame) override;
  // Wakes every AcceptNote waiting for a frame that will not come.
  void OnStop() override;

  void ReleaseKeyFrame(uint64_t frame_id) override;
  void ReleaseKeyFramesBefore(uint64_t frame_id) override;
  // Places the note's shape on its frame and catches it up to the newest
  // processed frame; waits until that frame is processed. False when the
  // note has no shape, its frame was forgotten or has no motion, catching up
  // fails, or the tracker stops while waiting.
  bool AcceptNote(const Frame& frame, NoteChannel* channel, Note* note) override;

  // The flow packager's grid for a frame size: the frame size, shrunk to a
  // longer side of 256 when it is larger.
  static std::pair<int, int> PackingDomain(int width, int height);

  // Motion vectors of the newest frame with motion, or -1 before it.
  int LastFeatureCount() const;
  // Mean feature-motion magnitude of the newest frame's camera motion.
  double motion_magnitude() const {
    return motion_magnitude_.load(std::memory_order_relaxed);
  }

 private:
  using MotionBoxes = std::vector<video::stabilization::MotionBox>;

  void InitAnalysis(const cvw::Mat& image) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void CarrySlowMotion(const video::stabilization::RegionFlowFeatureList& features,
                       video::stabilization::TrackingData* tracking_data)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void PruneMotion() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void TrackBoxes(const std::unordered_map<int64_t, Note*>& snapshot, int from_index,
                  const video::stabilization::MotionVectorFrame& motion)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void UpdateShape(const MotionBoxes& boxes, Shape2D* shape) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  void StoreBoxes(int64_t note_id, MotionBoxes boxes);
  void RemoveBoxes(int64_t note_id);

  Options options_;

  mutable camtrack::Mutex mutex_;
  camtrack::CondVar motion_cv_;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  int width_ ABSL_GUARDED_BY(mutex_) = 0;
  int height_ ABSL_GUARDED_BY(mutex_) = 0;
  float width_f_ ABSL_GUARDED_BY(mutex_) = 0;
  float height_f_ ABSL_GUARDED_BY(mutex_) = 0;
  int frame_index_ ABSL_GUARDED_BY(mutex_) = -1;
  std::unique_ptr<video::stabilization::MotionAnalysis> analysis_
      ABSL_GUARDED_BY(mutex_);
  std::unique_ptr<video::stabilization::FlowPackager> packager_
      ABSL_GUARDED_BY(mutex_);
  std::map<uint64_t, int> frame_indices_ ABSL_GUARDED_BY(mutex_);
  std::map<uint64_t, video::stabilization::MotionVectorFrame> motion_
      ABSL_GUARDED_BY(mutex_);
  // The camera motion of the frames packed as duplicated since the last
  // frame that moved the boxes, from the newest frame back to that one, in
  // packing cells.
  bool has_held_motion_ ABSL_GUARDED_BY(mutex_) = false;
  video::stabilization::Homography held_motion_ ABSL_GUARDED_BY(mutex_);

  camtrack::Mutex boxes_mutex_;
  std::map<int64_t, MotionBoxes> boxes_ ABSL_GUARDED_BY(boxes_mutex_);
  std::shared_ptr<cvw::Mat> source_image_ ABSL_GUARDED_BY(mutex_);

  std::atomic<double> motion_magnitude_{0.0};
};

}  // namespace actors
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_ACTORS_BOX_TRACKER_H_
