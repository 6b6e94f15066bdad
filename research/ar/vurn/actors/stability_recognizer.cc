/*
 * Counts still frames against moving ones to decide when to anchor a box, then keeps that box's
 * movement so that points can be mapped to and from the anchor frame. ProcessFrame reads the
 * followed box from the note channel first, then either serves an anchor request or updates the
 * balance; both routes end in MakeStable, which raises the flag and adds a new note. The listener
 * installed by Start lowers the flag again. Geometry, flag and request sit under separate mutexes,
 * so GetStable and RequestAnchor need not wait for a frame in progress.
 */
#include "research/ar/vurn/actors/stability_recognizer.h"

#include <cmath>
#include <memory>
#include <utility>

#include "camtrack/base/logging.h"
#include "research/ar/vurn/actors/box_tracker.h"
#include "research/ar/vurn/core/data.h"
#include "research/ar/vurn/core/frame.h"
#include "research/ar/vurn/core/note_channel.h"
#include "research/ar/vurn/core/shape.h"
#include "research/ar/vurn/core/tracker.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"

namespace vurn {
namespace actors {

StabilityRecognizer::StabilityRecognizer(const Options& options)
    : Recognizer(options.name), options_(options), stable_(std::make_shared<StableFlag>()) {}

StabilityRecognizer::~StabilityRecognizer() = default;

void StabilityRecognizer::Start() {
  // The listener runs with the channel mutex held; the flag's mutex comes
  // after it in the lock order.
  std::shared_ptr<StableFlag> flag = stable_;
  notes()->AddListener([flag](const Note& note) {
    if (note.status() != Note::kDropped) return;
    camtrack::MutexLock lock(&flag->mu);
    flag->stable = false;
  });
}

bool StabilityRecognizer::WantsFrame(const Frame& frame) {
  return frame.data().GetShared<cvw::Mat>(Data::default_name) != nullptr;
}

void StabilityRecognizer::SetNoteTracker(Tracker* tracker) {
  // The name stands in for a type check: ProcessFrame and LastFeatureCount cast the bound tracker
  // to BoxTracker without testing it.
  CHECK(tracker != nullptr && tracker->name() == "BoxTracker");
  Recognizer::SetNoteTracker(tracker);
}

void StabilityRecognizer::SetMagnitudeSource(MagnitudeSource source) {
  // No mutex guards this field, which ProcessFrame reads. An empty function brings the tracker's
  // own magnitude back.
  magnitude_ = std::move(source);
}

void StabilityRecognizer::SetStable(bool stable) {
  camtrack::MutexLock lock(&stable_->mu);
  stable_->stable = stable;
}

bool StabilityRecognizer::GetStable() {
  camtrack::MutexLock lock(&stable_->mu);
  return stable_->stable;
}

void StabilityRecognizer::RequestAnchor() {
  camtrack::MutexLock lock(&anchor_mutex_);
  anchor_next_ = true;
}

bool StabilityRecognizer::TakeAnchorRequest(bool clear) {
  camtrack::MutexLock lock(&anchor_mutex_);
  const bool requested = anchor_next_;
  if (clear) anchor_next_ = false;
  return requested;
}

int StabilityRecognizer::LastFeatureCount() {
  Tracker* bound = tracker();
  if (bound == nullptr) return -1;
  return static_cast<BoxTracker*>(bound)->LastFeatureCount();
}

void StabilityRecognizer::ProcessFrame(const Frame& frame) {
  camtrack::MutexLock lock(&state_mutex_);
  const std::shared_ptr<cvw::Mat> image = frame.data().GetShared<cvw::Mat>(Data::default_name);
  CHECK(image != nullptr);
  width_ = image->cols;
  height_ = image->rows;
  // Read once: a request arriving later in this step waits for the next frame.
  const bool anchor_next = TakeAnchorRequest(/*clear=*/false);

  bool kept = false;
  float center[2] = {0, 0};
  float scale = 1.0f, rotation = 0.0f;
  NoteChannel* channel = notes();
  {
    camtrack::MutexLock channel_lock(channel->mutex());
    const auto notes = channel->Snapshot();
    CHECK(notes.size() <= 1) << "More than 1 stability recognizer notes.";
    if (notes.size() == 1) {
      Note* note = notes.begin()->second;
      if (anchor_next) {
        note->set_status(Note::kDropped);
      } else {
        const std::shared_ptr<Shape2D> shape = note->data().GetShared<Shape2D>(Data::default_name);
        CHECK_NOTNULL(shape);
        const std::vector<float>& p = shape->points();
        // The coordinates lie flat as x, y pairs in SetAnchor's corner order, so 0 and 1 are the
        // first corner and 4 and 5 the opposite one; six values are the least that reach it.
        CHECK(p.size() >= 6);
        if (p[0] < 0 || p[1] < 0 || p[4] > width_ || p[5] > height_) {
          note->set_status(Note::kDropped);
        } else {
          kept = true;
          // The midpoint of two opposite corners is the box's centre even when the box has turned.
          center[0] = (p[0] + p[4]) / 2;
          center[1] = (p[1] + p[5]) / 2;
          scale = shape->scale;
          rotation = shape->rotation;
        }
      }
    }
    channel->RemoveDroppedNotes();
  }
  if (kept) {
    // Without a surviving note the last geometry stays as it is until SetAnchor resets it.
    current_center_[0] = center[0];
    current_center_[1] = center[1];
    scale_ = scale;
    rotation_ = rotation;
  }

  if (anchor_next) {
    // A request anchors at once, whatever the balance and even when already stable.
    MakeStable(frame);
    TakeAnchorRequest(/*clear=*/true);
  } else if (!GetStable()) {
    // With neither a source nor a tracker the magnitude stays 0, which is still under any
    // threshold above 0.
    double m = 0.0;
    if (magnitude_) {
      m = magnitude_();
    } else if (Tracker* bound = tracker()) {
      m = static_cast<BoxTracker*>(bound)->motion_magnitude();
    }
    // A magnitude that compares false (NaN) counts as still.
    if (!(m >= options_.motion_threshold)) {
      ++still_count_;
    } else if (still_count_ > 0) {
      --still_count_;
    }
    // With a threshold of 3 and a count of 2, magnitudes 1, 5, 1, 1 give balances 1, 0, 1, 2, and
    // the fourth frame anchors. A magnitude of exactly 3 counts as moving.
    if (still_count_ == options_.stable_frames) MakeStable(frame);
  }
}

void StabilityRecognizer::MakeStable(const Frame& frame) {
  // Raised before the note is added: if AddNote refuses the note, the listener lowers the flag,
  // and raising it afterwards would hide that.
  SetStable(true);
  still_count_ = 0;
  SetAnchor(frame);
}

void StabilityRecognizer::SetAnchor(const Frame& frame) {
  // A 640x480 frame with fractions of 0.6 gets a 384x288 box from (128, 96) to (512, 384), centred
  // on (320, 240).
  const int w = width_, h = height_;
  const float bw = static_cast<float>(w * options_.box_width_fraction);
  const float bh = static_cast<float>(h * options_.box_height_fraction);
  const float left = static_cast<float>(w / 2) - bw / 2;
  const float top = static_cast<float>(h / 2) - bh / 2;
  // The centre first: a refused note is announced inside AddNote.
  scale_ = 1.0f;
  rotation_ = 0.0f;
  anchor_center_[0] = current_center_[0] = left + bw / 2;
  anchor_center_[1] = current_center_[1] = top + bh / 2;

  auto note = std::make_unique<Note>(frame.id());
  note->SetText("fixed");
  auto shape = std::make_shared<Shape2D>();
  shape->AddPoint(left, top);
  shape->AddPoint(left + bw, top);
  shape->AddPoint(left + bw, top + bh);
  shape->AddPoint(left, top + bh);
  shape->scale = 1.0f;
  shape->rotation = 0.0f;
  shape->from_box = true;
  note->data().SetShared<Shape2D>(Data::default_name, std::move(shape));
  notes()->AddNote(frame, std::move(note));
}

// Works in pixels, because rotating fractions would skew points on a frame that is not square. In
// a 640-wide frame with scale 2, no rotation and the centre moved from 320 to 340, x = 0.6 is 64
// pixels right of the anchor centre, lands at 340 + 128 = 468 and returns 0.73125.
bool StabilityRecognizer::MapFromAnchor(float x, float y, float* out_x, float* out_y) {
  camtrack::MutexLock lock(&state_mutex_);
  if (!GetStable()) return false;
  const float w = static_cast<float>(width_), h = static_cast<float>(height_);
  const float ax = x * w - anchor_center_[0];
  const float ay = y * h - anchor_center_[1];
  const float c = static_cast<float>(std::cos(static_cast<double>(rotation_)));
  const float s = static_cast<float>(std::sin(static_cast<double>(rotation_)));
  *out_x = ((c * ax - s * ay) * scale_ + current_center_[0]) / w;
  *out_y = ((s * ax + c * ay) * scale_ + current_center_[1]) / h;
  return true;
}

// Undoes MapFromAnchor in reverse: subtracts the current centre, turns by the negated angle,
// divides by the scale and adds the anchor centre. The 0.73125 above comes back as 0.6.
bool StabilityRecognizer::MapToAnchor(float x, float y, float* out_x, float* out_y) {
  camtrack::MutexLock lock(&state_mutex_);
  if (!GetStable()) return false;
  const float w = static_cast<float>(width_), h = static_cast<float>(height_);
  const float cx = x * w - current_center_[0];
  const float cy = y * h - current_center_[1];
  const float c = static_cast<float>(std::cos(-static_cast<double>(rotation_)));
  const float s = static_cast<float>(std::sin(-static_cast<double>(rotation_)));
  *out_x = ((c * cx - s * cy) / scale_ + anchor_center_[0]) / w;
  *out_y = ((s * cx + c * cy) / scale_ + anchor_center_[1]) / h;
  return true;
}

}  // namespace actors
}  // namespace vurn
