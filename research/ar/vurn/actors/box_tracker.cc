/*
 * Follows boxes through video by applying the motion measured between successive frames.
 * ProcessFrame turns each image into one motion step, stores it in motion_ under the frame's id
 * and moves the boxes of the live notes by it. AcceptNote waits until a note's frame has been
 * processed, places boxes there and replays the later steps, so that the note joins at the newest
 * frame. Both hold mutex_ while they work, which keeps a new frame from slipping in during a
 * catch-up. Boxes live in normalized coordinates, and UpdateShape turns them back into pixels.
 */
#include "research/ar/vurn/actors/box_tracker.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "absl/time/time.h"
#include "camtrack/base/logging.h"
#include "research/ar/vurn/core/data.h"
#include "util/brix/map_util.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/camera_motion.pb.h"
#include "video/content_analysis/motion_stabilization/flow_packager/flow_packager.h"
#include "video/content_analysis/motion_stabilization/motion_analysis.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"

namespace vurn {
namespace actors {

using video::stabilization::CameraMotion;
using video::stabilization::FlowPackager;
using video::stabilization::FlowPackagerOptions;
using video::stabilization::Homography;
using video::stabilization::MotionAnalysis;
using video::stabilization::MotionAnalysisOptions;
using video::stabilization::MotionBox;
using video::stabilization::MotionBoxState;
using video::stabilization::MotionVectorFrame;
using video::stabilization::RegionFlowComputationOptions;
using video::stabilization::RegionFlowFeatureList;
using video::stabilization::TrackingData;
using video::stabilization::TrackStepOptions;
using video::stabilization::Vector2_f;

namespace {

// The RMS feature motion in pixels below which region flow marks a frame
// static, and the packer packs it as duplicated.
constexpr double kStaticFrameRms = 0.25;

}  // namespace

BoxTracker::BoxTracker(const Options& options)
    : Tracker(options.name), options_(options) {
  // RemoveBoxes takes boxes_mutex_, so a note's listeners must not be run by a thread that already
  // holds it.
  AddNoteListener([this](const Note& note) {
    if (note.status() == Note::kDropped) RemoveBoxes(note.id());
  });
}

// Defined here because the header only forward-declares MotionAnalysis and FlowPackager, and
// unique_ptr needs the full types to delete them.
BoxTracker::~BoxTracker() = default;

void BoxTracker::OnStop() {
  camtrack::MutexLock lock(&mutex_);
  // Set under the mutex so that a waiter cannot miss the signal between testing the flag and going
  // to sleep.
  stopping_ = true;
  motion_cv_.SignalAll();
}

std::pair<int, int> BoxTracker::PackingDomain(int width, int height) {
  if (width <= 256 && height <= 256) return {width, height};
  const float scale = static_cast<float>(256.0 / std::max(width, height));
  return {static_cast<int>(scale * static_cast<float>(width)),
          static_cast<int>(scale * static_cast<float>(height))};
}

void BoxTracker::InitAnalysis(const cvw::Mat& img) {
  // The analysis is built once, from the first image. Its size is then fixed, and a later image of
  // another size ends the process.
  if (analysis_ != nullptr) {
    CHECK(img.cols == width_ && img.rows == height_)
        << "Image changed size: " << img.cols << "x" << img.rows << " to "
        << width_ << "x" << height_;
    return;
  }
  width_ = img.cols;
  height_ = img.rows;
  width_f_ = static_cast<float>(width_);
  height_f_ = static_cast<float>(height_);
  // Replaces the 0 with a size in pixels, e.g. 72 for a 640x480 frame. AcceptNote reads the option
  // only after a frame has been processed, so it sees the final value.
  if (options_.point_box_size == 0.0f) {
    options_.point_box_size = static_cast<float>(std::min(width_, height_)) * 0.15f;
  }

  MotionAnalysisOptions analysis_options;
  analysis_options.set_analysis_preset(MotionAnalysisOptions::ANALYSIS_PRESET_STREAMING);
  RegionFlowComputationOptions* flow = analysis_options.mutable_flow_options();
  flow->set_downsample_mode(RegionFlowComputationOptions::DOWNSAMPLE_BY_FACTOR);
  flow->set_downsample_factor(options_.downsample_factor);
  switch (img.channels()) {
    case 1:
      flow->set_image_format(RegionFlowComputationOptions::FORMAT_GRAYSCALE);
      break;
    case 3:
      flow->set_image_format(RegionFlowComputationOptions::FORMAT_RGB);
      break;
    case 4:
      flow->set_image_format(RegionFlowComputationOptions::FORMAT_RGBA);
      break;
    default:
      LOG(FATAL) << "Unexpected number of channels in image: " << img.channels();
  }
  analysis_ = std::make_unique<MotionAnalysis>(analysis_options, width_, height_);

  FlowPackagerOptions packager_options;
  const auto [domain_width, domain_height] = PackingDomain(width_, height_);
  packager_options.set_domain_width(domain_width);
  packager_options.set_domain_height(domain_height);
  packager_ = std::make_unique<FlowPackager>(packager_options);
}

void BoxTracker::ProcessFrame(const Frame& frame) {
  const std::shared_ptr<cvw::Mat> image =
      frame.data().GetShared<cvw::Mat>(Data::default_name);
  // A frame without an image takes no index and leaves no trace, so it does not wake a waiting
  // AcceptNote.
  if (image == nullptr) return;

  camtrack::MutexLock lock(&mutex_);
  InitAnalysis(*image);
  // The index of the previous frame, from which the boxes step to this one. It is -1 on the first
  // frame.
  const int p = frame_index_;
  ++frame_index_;
  const uint64_t id = static_cast<uint64_t>(frame.id());
  // An id that is still remembered must not come again: the insert ends the process on a
  // duplicate.
  brix::InsertOrDie(&frame_indices_, id, frame_index_);
  while (frame_indices_.size() > options_.max_frames) {
    // The map is sorted by id, so the smallest id is forgotten first.
    frame_indices_.erase(frame_indices_.begin());
  }

  const cv::Mat* pixels = image->mat_pointer();
  CHECK(pixels != nullptr) << "Empty image";
  analysis_->AddFrame(*pixels, absl::ToUnixMillis(frame.timestamp()), nullptr);
  std::vector<std::unique_ptr<RegionFlowFeatureList>> features;
  std::vector<std::unique_ptr<CameraMotion>> camera_motions;
  const int num_results = analysis_->GetResults(true, &features, &camera_motions);
  if (!camera_motions.empty()) {
    motion_magnitude_.store(
        static_cast<double>(camera_motions[0]->mean_flow_magnitude()),
        std::memory_order_relaxed);
  }
  // The frame keeps its index but gets no motion, and AcceptNote turns down notes placed on it.
  if (num_results == 0) return;
  CHECK(num_results == 1);

  TrackingData tracking_data;
  MotionVectorFrame packed;
  packed.duration_ms = 1000.0f / 30.0f;
  packed.aspect_ratio = 1.0f;
  packager_->PackFlow(*features[0], camera_motions[0].get(), &tracking_data);
  // Has to run between packing and conversion, because it may change the flags and the background
  // model that go into the stored motion.
  CarrySlowMotion(*features[0], &tracking_data);
  video::stabilization::MotionVectorFrameFromTrackingData(tracking_data, &packed);
  CHECK(!brix::ContainsKey(motion_, id))
      << "Internal error: Frame motion data already present";
  // The packed motion leads from this frame back to the previous one. Boxes move forward in time,
  // so the inverse is stored.
  video::stabilization::InvertMotionVectorFrame(packed, &motion_[id]);

  PruneMotion();
  // The mutex is still held, so a woken AcceptNote goes on only after this method returns and the
  // boxes have taken this step.
  motion_cv_.SignalAll();

  // The first frame has no previous frame to move boxes from.
  if (frame_index_ == 0) return;
  const MotionVectorFrame& step = motion_.at(id);
  {
    camtrack::MutexLock tracker_lock(&mu_);
    for (NoteChannel* channel : ChannelsLocked()) {
      camtrack::MutexLock channel_lock(channel->mutex());
      TrackBoxes(channel->Snapshot(), p, step);
      // Comes after TrackBoxes, which marks the lost notes and has released boxes_mutex_ by now.
      channel->RemoveDroppedNotes();
    }
  }
  source_image_ = frame.data().GetShared<cvw::Mat>("source_image");
}

// Decides whether a frame packed as duplicated really holds still. Small motions are added up in
// held_motion_, and once the sum is large enough the frame is turned into a moving one that
// carries the whole sum. A frame that was not duplicated also takes over what was held, so that no
// motion is lost between the two kinds.
void BoxTracker::CarrySlowMotion(const RegionFlowFeatureList& features,
                                 TrackingData* tracking_data) {
  constexpr int kNoBackground = 4;
  constexpr int kDuplicated = 8;
  // The packer's motion is the frame's camera motion in cells, from this
  // frame back to the previous one.
  const int flags = tracking_data->frame_flags();
  if ((flags & kNoBackground) != 0) {
    // Nothing to add up; a frame that moves the boxes by its vectors alone
    // starts the sum anew.
    if ((flags & kDuplicated) == 0) has_held_motion_ = false;
    return;
  }
  Homography total = tracking_data->background_model();
  if (has_held_motion_) {
    const Homography& held = held_motion_;
    // The normaliser of held after total; never near 0 for the small
    // motions held, but a degenerate model must not end the process.
    const double z = static_cast<double>(held.h_20()) * total.h_02() +
                     static_cast<double>(held.h_21()) * total.h_12() + 1.0;
    // total leads from this frame to the previous one and held from there back to the last frame
    // that moved the boxes, so total is applied first. Two pure shifts simply add up. If the
    // product cannot be normalized, the held part is dropped and this frame's motion stands alone.
    if (std::abs(z) > 1e-6) total = video::stabilization::ComposeHomographies(held, total);
  }
  if ((flags & kDuplicated) != 0) {
    // Measured as the duplicated-frame rule measures a frame: the RMS over
    // the features of their motion in pixels, here the motion that the sum
    // gives them.
    const float sx = static_cast<float>(tracking_data->domain_width()) / width_f_;
    const float sy = static_cast<float>(tracking_data->domain_height()) / height_f_;
    double sum = 0;
    // Features are in pixels and the model is in cells, so points are scaled on the way in and
    // differences scaled back. With 640 pixels on 256 cells sx is 0.4, and a shift of 0.1 cell
    // counts as 0.25 pixel.
    for (const auto& f : features.feature()) {
      const Vector2_f cell{f.x() * sx, f.y() * sy};
      const Vector2_f moved = video::stabilization::ProjectPointByHomography(total, cell);
      const double dx = (moved.x - cell.x) / sx;
      const double dy = (moved.y - cell.y) / sy;
      sum += dx * dx + dy * dy;
    }
    const int n = features.feature_size();
    // In a pan of 0.1 pixel per frame the sums are 0.1, 0.2 and 0.3: two frames are held and the
    // third moves the boxes by 0.3. Without features there is nothing to measure, so the motion is
    // held, and the test for 0 also guards the division.
    if (n == 0 || std::sqrt(sum / n) < kStaticFrameRms) {
      held_motion_ = total;
      has_held_motion_ = true;
      return;
    }
    // Without the flag the frame counts as moving, and the sum written below is applied to the
    // boxes.
    tracking_data->set_frame_flags(flags & ~kDuplicated);
  }
  *tracking_data->mutable_background_model() = total;
  // The sum has been handed over. Keeping it would apply the same motion again on the next frame.
  has_held_motion_ = false;
}

void BoxTracker::TrackBoxes(const std::unordered_map<int64_t, Note*>& snapshot,
                            int from_index, const MotionVectorFrame& motion) {
  camtrack::MutexLock lock(&boxes_mutex_);
  for (const auto& [note_id, note] : snapshot) {
    // A note in the snapshot must already have its boxes, which is why AcceptNote stores them
    // before it returns true. A missing entry ends the process.
    MotionBoxes& boxes = brix::FindOrDie(boxes_, note_id);
    for (MotionBox& box : boxes) {
      if (!box.TrackStep(from_index, motion, /*forward=*/true)) {
        // One lost box drops the whole note, so with track_points a single lost point is enough.
        // The remaining boxes are not stepped, as the note is leaving anyway.
        note->set_status(Note::kDropped);
        break;
      }
    }
    // Also skips notes that were already dropped when the snapshot was taken; their shapes keep
    // the last outline.
    if (note->status() == Note::kDropped) continue;
    const std::shared_ptr<Shape2D> shape =
        note->data().GetShared<Shape2D>(Data::default_name);
    if (shape != nullptr) UpdateShape(boxes, shape.get());
  }
}

// Reads the boxes at frame_index_, so they must have been tracked up to the newest frame before
// this call.
void BoxTracker::UpdateShape(const MotionBoxes& boxes, Shape2D* shape) const {
  std::vector<float>* coords = shape->mutable_points();
  const std::vector<MotionBox>& mboxes = boxes;
  const float w = width_f_;
  const float h = height_f_;
  if (options_.track_points) {
    CHECK(mboxes.size() == coords->size() / 2);
    for (size_t i = 0; i < mboxes.size(); ++i) {
      // The point is the centre of its box, which undoes the half-box offset that AcceptNote
      // subtracts.
      const MotionBoxState state = mboxes[i].StateAtFrame(frame_index_);
      (*coords)[2 * i] = (state.pos_x() + state.width() / 2) * w;
      (*coords)[2 * i + 1] = (state.pos_y() + state.height() / 2) * h;
    }
    return;
  }
  CHECK(mboxes.size() == 1);
  // Four corners with x and y each, in the order of the corners array below.
  CHECK(coords->size() == 8);
  const MotionBoxState state = mboxes[0].StateAtFrame(frame_index_);
  // Goes to pixels before rotating. In normalized units x and y have different scales on a frame
  // that is not square, and a rotation would skew the box.
  const double left = w * state.pos_x();
  const double top = h * state.pos_y();
  const double right = left + w * state.width();
  const double bottom = top + h * state.height();
  const double cx = (left + right) / 2;
  const double cy = (top + bottom) / 2;
  const double c = std::cos(state.rotation());
  const double s = std::sin(state.rotation());
  const double corners[4][2] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
  for (int k = 0; k < 4; ++k) {
    const double dx = corners[k][0] - cx;
    const double dy = corners[k][1] - cy;
    // Rotates the corner about the box centre. For a box from (100, 100) to (200, 140) turned by
    // 90 degrees at scale 1, the offset (-50, -20) of the first corner becomes (20, -50), which
    // puts it at (170, 70).
    const double rx = c * dx - s * dy;
    const double ry = s * dx + c * dy;
    (*coords)[2 * k] = static_cast<float>(cx + rx * state.scale());
    (*coords)[2 * k + 1] = static_cast<float>(cy + ry * state.scale());
  }
  shape->scale = state.scale();
  shape->rotation = state.rotation();
}

bool BoxTracker::AcceptNote(const Frame& frame, NoteChannel* channel, Note* note) {
  const std::shared_ptr<Shape2D> shape =
      note->data().GetShared<Shape2D>(Data::default_name);
  if (shape == nullptr) return false;

  camtrack::MutexLock lock(&mutex_);
  const uint64_t id = static_cast<uint64_t>(frame.id());
  // Ids are expected to grow, so a newest id at or above this one means the frame has been dealt
  // with. Wait gives up mutex_ while sleeping, which lets ProcessFrame run, and the loop tests
  // again after each wake-up.
  while (!stopping_ && (frame_indices_.empty() || frame_indices_.rbegin()->first < id)) {
    motion_cv_.Wait(&mutex_);
  }
  // Tells a stop from a processed frame: if the frame was reached before the stop, the note can
  // still be accepted.
  if (frame_indices_.empty() || frame_indices_.rbegin()->first < id) return false;
  const auto index_it = frame_indices_.find(id);
  // The frame was skipped or has been forgotten, so there is no index to place boxes at.
  if (index_it == frame_indices_.end()) return false;
  const auto motion_it = motion_.find(id);
  if (motion_it == motion_.end()) return false;
  const int index = index_it->second;

  TrackStepOptions track_options;
  track_options.set_scale_rotation_mode(TrackStepOptions::WITH_CAMERA_SCALE_AND_ROTATION);
  const size_t count = options_.track_points ? shape->num_points() : 1;
  MotionBoxes boxes(count, MotionBox(track_options));

  if (!options_.track_points) {
    CHECK(shape->points().size() % 2 == 0);
    // Bounds are refreshed from the points when there are some; a shape without points keeps the
    // bounds it came with.
    if (!shape->points().empty()) shape->UpdateBounds();
    const float* b = shape->bounds();
    MotionBoxState state;
    // Box states are fractions of the frame. On a 640x480 frame, bounds of 64, 48, 192, 144 give
    // the position (0.1, 0.1) and the size 0.2 by 0.2.
    state.set_pos_x(b[0] / width_f_);
    state.set_pos_y(b[1] / height_f_);
    state.set_width((b[2] - b[0]) / width_f_);
    state.set_height((b[3] - b[1]) / height_f_);
    boxes[0].ResetAtFrame(index, state);
  } else {
    const float size = options_.point_box_size;
    const float half = size / 2;
    for (size_t k = 0; k < count; ++k) {
      MotionBoxState state;
      // The point becomes the centre of a box that is square in pixels, though not in fractions.
      // With size 72 on a 640x480 frame it measures 0.1125 by 0.15.
      state.set_pos_x((shape->points()[2 * k] - half) / width_f_);
      state.set_pos_y((shape->points()[2 * k + 1] - half) / height_f_);
      state.set_width(size / width_f_);
      state.set_height(size / height_f_);
      boxes[k].ResetAtFrame(index, state);
    }
  }

  int j = 1;
  // The step stored under a frame leads to that frame, so the replay starts with the entry after
  // the note's own. For index 5 the first step goes from 5 to 6 and the next from 6 to 7. The
  // count matches frame_index_ only as long as motion_ has one entry for each later frame, in
  // processing order.
  for (auto it = std::next(motion_it); it != motion_.end(); ++it, ++j) {
    for (MotionBox& box : boxes) {
      if (!box.TrackStep(index + j - 1, it->second, /*forward=*/true)) return false;
    }
  }
  UpdateShape(boxes, shape.get());
  // Still under mutex_, so no frame can be processed between the catch-up and the storing, which
  // would leave the boxes a step behind.
  StoreBoxes(note->id(), std::move(boxes));
  return true;
}

// Drops motion from the oldest id on, for two reasons: more than max_frames entries, or entries
// older than the oldest key frame. With the oldest key frame at 12, entries 10 and 11 go and 12
// stays. The size limit wins, so motion of a key frame is dropped too when there are too many
// entries. With -1 for the oldest key frame only the limit counts.
void BoxTracker::PruneMotion() {
  while (!motion_.empty()) {
    const uint64_t k = motion_.begin()->first;
    if (motion_.size() <= options_.max_frames) {
      const int64_t o = OldestKeyFrame();
      if (o == -1 || k >= static_cast<uint64_t>(o)) break;
    }
    motion_.erase(motion_.begin());
  }
}

void BoxTracker::ReleaseKeyFrame(uint64_t frame_id) {
  // The key frame has to go first, since PruneMotion uses the oldest one left as its bound.
  EraseKeyFrame(frame_id);
  camtrack::MutexLock lock(&mutex_);
  PruneMotion();
}

void BoxTracker::ReleaseKeyFramesBefore(uint64_t frame_id) {
  EraseKeyFramesBefore(frame_id);
  camtrack::MutexLock lock(&mutex_);
  PruneMotion();
}

int BoxTracker::LastFeatureCount() const {
  camtrack::ReaderMutexLock lock(&mutex_);
  if (motion_.empty()) return -1;
  return static_cast<int>(motion_.rbegin()->second.motion_vectors.size());
}

void BoxTracker::StoreBoxes(int64_t note_id, MotionBoxes boxes) {
  camtrack::MutexLock lock(&boxes_mutex_);
  // emplace does not overwrite: if the id already has boxes, those stay and the new ones are
  // discarded.
  boxes_.emplace(note_id, std::move(boxes));
}

void BoxTracker::RemoveBoxes(int64_t note_id) {
  camtrack::MutexLock lock(&boxes_mutex_);
  // Does nothing for a note that has no boxes, such as one whose catch-up failed.
  boxes_.erase(note_id);
}

}  // namespace actors
}  // namespace vurn
