#include "research/ar/vurn/components/camera_processor.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "camtrack/base/logging.h"
#include "research/ar/vurn/actors/box_tracker.h"
#include "research/ar/vurn/core/data.h"
#include "research/ar/vurn/core/director.h"
#include "research/ar/vurn/core/frame.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

namespace vurn {
namespace components {

void (*frame_copy_hook_for_testing)() = nullptr;

namespace {

// The analysis loops' settings for this library, unless the embedding
// program chose a mode itself (the setting still reads its initial 3, which
// would run them in OpenMP). OpenMP's idle threads spin, and a team waits
// for its slowest member, so on a busy device a descheduled thread holds
// every loop up. The pool's workers block when idle, and the caller claims
// the tasks no worker has started, so a worker that is slow to wake costs
// nothing. The caller is one of a loop's threads: with n CPUs the process
// may run on (online and in its affinity mask), at most 4, the pool has
// n - 1 workers, so a loop never has more threads than CPUs to share them
// (a worker beyond that only takes turns with the others, and on a busy
// 2-core device a second one made every loop slower); one CPU runs the
// loops on the caller alone.
long UsableCpus() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const long allowed = CPU_COUNT(&mask);
    if (allowed > 0) cpus = std::min(cpus, allowed);
  }
  return cpus;
}

void ChooseLoopSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace vs = video::stabilization;
    if (vs::ParallelInvokerMode() != 3) return;
    const long cpus = UsableCpus();
    if (cpus <= 1) {
      vs::SetParallelInvokerMode(vs::PARALLEL_INVOKER_NONE);
      return;
    }
    vs::SetParallelInvokerMaxThreads(static_cast<int>(std::min(cpus, 4L) - 1));
    vs::SetParallelInvokerMode(vs::PARALLEL_INVOKER_THREAD_POOL);
  });
}

}  // namespace

CameraProcessor::CameraProcessor() { behaviors_.max_load_factor(1.0f); }

CameraProcessor::~CameraProcessor() {
  {
    camtrack::MutexLock lock(behaviors::Behavior::LinkMutex());
    for (behaviors::Behavior* behavior : behaviors_) behavior->LeaveLocked();
    behaviors_.clear();
  }
  director_.reset();
}

bool CameraProcessor::AddBehavior(behaviors::Behavior* behavior) {
  CHECK_NOTNULL(behavior);
  camtrack::MutexLock lock(behaviors::Behavior::LinkMutex());
  if (behavior->HasOwnerLocked()) return false;
  // The director takes one actor of a name and stops the process on a
  // second, so a second behaviour of a kind is refused here, before Start.
  const std::string& name = behavior->RecognizerName();
  for (const behaviors::Behavior* other : behaviors_) {
    if (other->RecognizerName() == name) {
      LOG_WRITTEN(WARNING) << "Refusing a second behaviour of kind " << name
                           << ": a camera processor runs one of each kind.";
      return false;
    }
  }
  return behavior->JoinLocked(&behaviors_);
}

void CameraProcessor::Start() {
  if (director_ != nullptr && !stopped_) return;
  if (director_ != nullptr) {
    // A new run after Stop: the old director goes with its actors, the
    // recognizers the behaviours point to among them.
    {
      camtrack::MutexLock lock(behaviors::Behavior::LinkMutex());
      for (behaviors::Behavior* behavior : behaviors_) behavior->DetachRecognizerLocked();
    }
    director_.reset();
    tracker_ = nullptr;
    stopped_ = false;
    accepted_width_ = accepted_height_ = accepted_channels_ = 0;
    layout_refusal_logged_ = false;
  }
  ChooseLoopSettings();
  director_ = std::make_unique<Director>("Director");
  actors::BoxTracker::Options options;
  options.track_points = false;
  options.point_box_size = 0.0f;
  options.name = "BoxTracker";
  options.max_frames = 300;
  options.downsample_factor = 2.0f;
  auto tracker = std::make_unique<actors::BoxTracker>(options);
  tracker_ = tracker.get();
  director_->AddActor(std::move(tracker), /*as_tracker=*/true);
  camtrack::MutexLock lock(behaviors::Behavior::LinkMutex());
  for (behaviors::Behavior* behavior : behaviors_) behavior->Attach(director_.get(), tracker_);
}

void CameraProcessor::Stop() {
  if (director_ == nullptr || stopped_) return;
  {
    camtrack::MutexLock lock(behaviors::Behavior::LinkMutex());
    for (behaviors::Behavior* behavior : behaviors_) behavior->Detach();
  }
  director_->Stop();
  stopped_ = true;
}

bool CameraProcessor::Process(int width, int height, int num_channels, int pixel_stride,
                              int row_stride, const uint8_t* pixels, int64_t capacity) {
  if (director_ == nullptr || stopped_ || pixels == nullptr) return false;
  if (width <= 0 || height <= 0) return false;
  if (num_channels != 1 && num_channels != 3 && num_channels != 4) return false;
  if (pixel_stride < num_channels || pixel_stride > CV_CN_MAX) return false;
  const int64_t row_bytes = static_cast<int64_t>(width) * pixel_stride;
  if (row_stride < row_bytes) return false;
  if (static_cast<int64_t>(height - 1) * row_stride + row_bytes > capacity) return false;
  if (accepted_width_ != 0 && (width != accepted_width_ || height != accepted_height_ ||
                               num_channels != accepted_channels_)) {
    if (!layout_refusal_logged_) {
      layout_refusal_logged_ = true;
      LOG_WRITTEN(WARNING) << "Refusing images of " << width << "x" << height << "x"
                           << num_channels << ": this run tracks " << accepted_width_ << "x"
                           << accepted_height_ << "x" << accepted_channels_
                           << " images; stop and start the processor for a new size.";
    }
    return false;
  }
  if (!director_->IsIdle(tracker_)) return false;

  // The copy and the frame allocate as much as the image again: an image too
  // large for the memory left is dropped with a log line, and the next one is
  // taken as usual.
  try {
    if (frame_copy_hook_for_testing != nullptr) frame_copy_hook_for_testing();
    const cv::Mat source(height, width, CV_8UC(pixel_stride), const_cast<uint8_t*>(pixels),
                         static_cast<size_t>(row_stride));
    auto image = std::make_shared<cvw::Mat>(height, width, CV_8UC(num_channels));
    cv::Mat target(height, width, CV_8UC(num_channels), image->data(),
                   static_cast<size_t>(image->step));
    if (num_channels == pixel_stride) {
      source.copyTo(target);
    } else {
      if (pairs_channels_ != num_channels) {
        channel_pairs_.clear();
        for (int i = 0; i < num_channels; ++i) {
          channel_pairs_.push_back(i);
          channel_pairs_.push_back(i);
        }
        pairs_channels_ = num_channels;
      }
      cv::mixChannels(&source, 1, &target, 1, channel_pairs_.data(), pairs_channels_);
    }
    auto frame = Frame::Create();
    frame->data().SetShared<cvw::Mat>(Data::default_name, image);
    accepted_width_ = width;
    accepted_height_ = height;
    accepted_channels_ = num_channels;
    work_image_ = *image;
    director_->AddFrame(frame);
  } catch (const std::exception& e) {
    LOG_WRITTEN(ERROR) << "Dropping a " << width << "x" << height << "x" << num_channels
                       << " image: " << e.what();
    return false;
  }
  return true;
}

}  // namespace components
}  // namespace vurn
