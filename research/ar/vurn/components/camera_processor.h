// vurn::components::CameraProcessor: the actor framework of one camera run.
// Start creates the director and the box tracker and attaches the behaviours
// added so far; Process hands each camera image to the director, but only
// when the tracker has finished the previous one, so the camera never waits
// and surplus images are refused.
//
// Every accepted image is copied into an image the frame owns (keeping the
// leading channels of each pixel), so the caller's buffer is free on return.
// Process answers false, without side effects, for a busy tracker, a call
// before Start or after Stop, a layout that does not fit the buffer, and a
// size or channel count other than the first accepted image's since Start
// (the tracker keeps the first frame's size for good). The first such image
// of a run is logged, with both layouts, to the Android log; Stop and Start
// begin a new run that takes any size. An image whose copy cannot be
// allocated (OpenCV's "Insufficient memory", std::bad_alloc) is dropped,
// logged as an ERROR with its layout and the cause, and answered false; the
// next image is taken as any other.
#ifndef RESEARCH_AR_VURN_COMPONENTS_CAMERA_PROCESSOR_H_
#define RESEARCH_AR_VURN_COMPONENTS_CAMERA_PROCESSOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "research/ar/vurn/behaviors/behavior.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"

namespace vurn {

class Director;

namespace actors {
class BoxTracker;
}

namespace components {

// Test-only: when set, Process calls it where it allocates the copy of an
// accepted image, so that a test can throw as a failing allocation does.
extern void (*frame_copy_hook_for_testing)();

class CameraProcessor {
 public:
  CameraProcessor();
  // Release: tells the behaviours, then stops and frees the director with
  // all its actors.
  ~CameraProcessor();
  CameraProcessor(const CameraProcessor&) = delete;
  CameraProcessor& operator=(const CameraProcessor&) = delete;

  // Fatal for null. False when the behaviour is in this processor's set
  // already, or in another processor's, and, with a line to the Android log
  // naming the kind, when the set holds a behaviour of the same kind (the
  // same recognizer name) already.
  bool AddBehavior(behaviors::Behavior* behavior);
  // Does nothing while started. After Stop it begins a new run: a new
  // director and tracker, every behaviour attached again (with a new
  // recognizer), and the next accepted image fixes the size anew.
  void Start();
  void Stop();
  // capacity: the bytes readable from pixels.
  bool Process(int width, int height, int num_channels, int pixel_stride, int row_stride,
               const uint8_t* pixels, int64_t capacity);

  Director* director() const { return director_.get(); }
  actors::BoxTracker* tracker() const { return tracker_; }
  // The newest accepted image.
  const cvw::Mat& work_image() const { return work_image_; }

 private:
  std::unique_ptr<Director> director_;
  actors::BoxTracker* tracker_ = nullptr;
  bool stopped_ = false;
  cvw::Mat work_image_;
  behaviors::Behavior::Set behaviors_;
  std::vector<int> channel_pairs_;
  int pairs_channels_ = 0;
  // Layout of the first accepted image; 0 before.
  int accepted_width_ = 0, accepted_height_ = 0, accepted_channels_ = 0;
  // Whether this run has logged a refused layout.
  bool layout_refusal_logged_ = false;
};

}  // namespace components
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_COMPONENTS_CAMERA_PROCESSOR_H_
