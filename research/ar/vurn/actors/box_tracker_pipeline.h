// Test pipelines of the box tracker: frames wrapped from images, and a
// director with one box tracker and optionally the box-tracking behaviour,
// fed frame by frame.
#ifndef RESEARCH_AR_VURN_ACTORS_BOX_TRACKER_PIPELINE_H_
#define RESEARCH_AR_VURN_ACTORS_BOX_TRACKER_PIPELINE_H_

#include <memory>

#include "research/ar/vurn/actors/box_tracker.h"
#include "research/ar/vurn/behaviors/box_tracking.h"
#include "research/ar/vurn/core/data.h"
#include "research/ar/vurn/core/director.h"
#include "research/ar/vurn/core/frame.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"

namespace vurn {
namespace actors {

inline std::shared_ptr<Frame> FrameOf(const cvx::Mat& image) {
  auto frame = Frame::Create();
  frame->data().SetShared<cvw::Mat>(
      Data::default_name,
      std::make_shared<cvw::Mat>(image.HeaderView<cvport::CvwTag>()));
  return frame;
}

// A director with one box tracker, and optionally the box-tracking behaviour.
class Pipeline {
 public:
  explicit Pipeline(const BoxTracker::Options& options = BoxTracker::Options(),
                    bool with_behavior = true)
      : director_("TestDirector") {
    auto tracker = std::make_unique<BoxTracker>(options);
    tracker_ = tracker.get();
    director_.AddActor(std::move(tracker), /*as_tracker=*/true);
    if (with_behavior) behavior_.Attach(&director_, tracker_);
  }
  ~Pipeline() { director_.Stop(); }

  // Hands the frame out and waits until every actor is done with it.
  void Feed(const std::shared_ptr<Frame>& frame) {
    director_.AddFrame(frame);
    director_.WaitUntilAllIdle();
  }
  void Feed(const video::stabilization::testing::SyntheticSequence& seq, int begin,
            int end) {
    for (int i = begin; i < end; ++i) Feed(FrameOf(seq.frames[i]));
  }

  Director& director() { return director_; }
  BoxTracker* tracker() { return tracker_; }
  behaviors::BoxTracking& boxes() { return behavior_; }

 private:
  Director director_;
  BoxTracker* tracker_ = nullptr;
  behaviors::BoxTracking behavior_;
};

}  // namespace actors
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_ACTORS_BOX_TRACKER_PIPELINE_H_
