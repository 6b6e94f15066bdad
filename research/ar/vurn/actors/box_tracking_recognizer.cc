/*
 * Carries each box from registration to tracking and back. Register only stores the box; the next
 * ProcessFrame wraps it in a note with a four-point shape and adds that to the channel. Every
 * frame step then reads the shapes in the channel back into the boxes, which the getters report.
 * Statuses arrive separately through the listener's queue and decide whether a box counts as
 * tracked or leaves the registry.
 */
#include "research/ar/vurn/actors/box_tracking_recognizer.h"

#include <atomic>
#include <cmath>

#include "camtrack/base/logging.h"
#include "research/ar/vurn/core/data.h"
#include "research/ar/vurn/core/note_channel.h"
#include "research/ar/vurn/core/shape.h"

namespace vurn {
namespace actors {
namespace {

// One counter for all recognizers, so ids from two instances never coincide. Relaxed order is
// enough because only uniqueness matters. Ids start at 0, which keeps -1 free for refusals.
std::atomic<int32_t> g_next_box_id{0};

}  // namespace

BoxTrackingRecognizer::BoxTrackingRecognizer(const std::string& name)
    : Recognizer(name), statuses_(std::make_shared<StatusQueue>()) {
  boxes_.max_load_factor(1.0f);
}

BoxTrackingRecognizer::~BoxTrackingRecognizer() = default;

void BoxTrackingRecognizer::Start() {
  std::shared_ptr<StatusQueue> queue = statuses_;
  notes()->AddListener([queue](const Note& note) {
    const std::shared_ptr<TrackableBox> box =
        note.data().GetShared<TrackableBox>(Data::default_name);
    if (box == nullptr) return;
    camtrack::MutexLock lock(&queue->mu);
    queue->entries.emplace_back(box->id, note.status());
  });
}

void BoxTrackingRecognizer::ApplyStatusesLocked() {
  std::vector<std::pair<int32_t, int>> entries;
  {
    // Held just for the swap, so the listener never waits while the registry is updated.
    camtrack::MutexLock lock(&statuses_->mu);
    entries.swap(statuses_->entries);
  }
  for (const auto& [id, status] : entries) {
    auto it = boxes_.find(id);
    // The box may have been unregistered after its status was queued.
    if (it == boxes_.end()) continue;
    if (status == Note::kAccepted) {
      it->second->tracked = true;
    } else if (status == Note::kDropped) {
      // Set before the erase because a note may still share the box.
      it->second->tracked = false;
      boxes_.erase(it);
    }
  }
}

void BoxTrackingRecognizer::MakeBoxNote(const Frame& frame, TrackableBox* box,
                                        NoteChannel* channel) {
  auto note = std::make_unique<Note>(frame.id());
  // The note must share ownership with the registry, which the raw pointer cannot give it.
  const auto shared_box = boxes_.at(box->id);
  note->data().SetShared<TrackableBox>(Data::default_name, shared_box);
  auto shape = std::make_shared<Shape2D>();
  const float cx = box->current_x, cy = box->current_y;
  // Corners run around the box, so points 0 and 2 are opposite: 100 x 80 at (320, 240) gives (270,
  // 200), (370, 200), (370, 280), (270, 280).
  const float hw = box->registered_width / 2, hh = box->registered_height / 2;
  shape->AddPoint(cx - hw, cy - hh);
  shape->AddPoint(cx + hw, cy - hh);
  shape->AddPoint(cx + hw, cy + hh);
  shape->AddPoint(cx - hw, cy + hh);
  shape->scale = box->scale;
  shape->rotation = box->rotation;
  shape->from_box = true;
  note->data().SetShared<Shape2D>(Data::default_name, std::move(shape));
  // Read before the move empties the pointer. ProcessFrame takes 0 to mean that the box has no
  // note yet.
  box->note_id = note->id();
  channel->AddNote(frame, std::move(note));
}

void BoxTrackingRecognizer::ProcessFrame(const Frame& frame) {
  camtrack::MutexLock lock(&box_mu_);
  ApplyStatusesLocked();
  NoteChannel* channel = notes();
  std::vector<TrackableBox*> fresh;
  for (auto& [id, box] : boxes_) {
    if (box->note_id == 0) fresh.push_back(box.get());
  }
  for (TrackableBox* box : fresh) MakeBoxNote(frame, box, channel);
  {
    // The box mutex comes first, then the channel's. A listener called under the channel's mutex
    // must therefore not take the box mutex, or the two could deadlock.
    camtrack::MutexLock channel_lock(channel->mutex());
    for (const auto& [note_id, note] : channel->Snapshot()) {
      const std::shared_ptr<TrackableBox> noted =
          note->data().GetShared<TrackableBox>(Data::default_name);
      auto it = noted == nullptr ? boxes_.end() : boxes_.find(noted->id);
      // This is how Unregister reaches the channel: it erases just the registry entry, and the
      // next frame step drops the orphaned note.
      if (it == boxes_.end()) {
        note->set_status(Note::kDropped);
        continue;
      }
      const std::shared_ptr<Shape2D> shape =
          note->data().GetShared<Shape2D>(Data::default_name);
      CHECK_NOTNULL(shape);
      const std::vector<float>& p = shape->points();
      // The midpoint of opposite corners stays the centre when the box is rotated: x of 270 and
      // 370 gives 320. With fewer than three points the last centre is kept.
      if (p.size() >= 6) {
        it->second->current_x = (p[0] + p[4]) / 2;
        it->second->current_y = (p[1] + p[5]) / 2;
      }
      it->second->scale = shape->scale;
      it->second->rotation = shape->rotation;
    }
    channel->RemoveDroppedNotes();
  }
  ApplyStatusesLocked();
}

int32_t BoxTrackingRecognizer::Register(float center_x, float center_y, float width,
                                        float height) {
  // NaN or infinite values would be tracked and reported as they are, and a
  // box without area has nothing to follow.
  if (!std::isfinite(center_x) || !std::isfinite(center_y) || !std::isfinite(width) ||
      !std::isfinite(height) || !(width > 0) || !(height > 0)) {
    LOG_WRITTEN(ERROR) << "BoxTracking.register: refusing the box centred at (" << center_x
                       << ", " << center_y << ") of " << width << " x " << height
                       << " pixels: expected a finite centre and a finite size above 0.";
    return -1;
  }
  camtrack::MutexLock lock(&box_mu_);
  ApplyStatusesLocked();
  auto box = std::make_shared<TrackableBox>();
  box->id = g_next_box_id.fetch_add(1, std::memory_order_relaxed);
  box->registered_x = box->current_x = center_x;
  box->registered_y = box->current_y = center_y;
  box->registered_width = width;
  box->registered_height = height;
  const int32_t id = box->id;
  // The box stays untracked, and its getters return 0, until an accepted status is applied.
  boxes_[id] = std::move(box);
  return id;
}

void BoxTrackingRecognizer::Unregister(int32_t id) {
  camtrack::MutexLock lock(&box_mu_);
  ApplyStatusesLocked();
  boxes_.erase(id);
}

void BoxTrackingRecognizer::UnregisterAll() {
  camtrack::MutexLock lock(&box_mu_);
  ApplyStatusesLocked();
  boxes_.clear();
}

// The pointer is valid only while the box mutex is held.
const BoxTrackingRecognizer::TrackableBox* BoxTrackingRecognizer::TrackedLocked(
    int32_t id) {
  ApplyStatusesLocked();
  auto it = boxes_.find(id);
  if (it == boxes_.end() || !it->second->tracked) return nullptr;
  return it->second.get();
}

bool BoxTrackingRecognizer::GetTracked(int32_t id) {
  camtrack::MutexLock lock(&box_mu_);
  return TrackedLocked(id) != nullptr;
}

// Each getter locks on its own, so a frame step can fall between reading x and y.
float BoxTrackingRecognizer::GetCenterX(int32_t id) {
  camtrack::MutexLock lock(&box_mu_);
  const TrackableBox* box = TrackedLocked(id);
  return box == nullptr ? 0.0f : box->current_x;
}

float BoxTrackingRecognizer::GetCenterY(int32_t id) {
  camtrack::MutexLock lock(&box_mu_);
  const TrackableBox* box = TrackedLocked(id);
  return box == nullptr ? 0.0f : box->current_y;
}

float BoxTrackingRecognizer::GetWidth(int32_t id) {
  camtrack::MutexLock lock(&box_mu_);
  const TrackableBox* box = TrackedLocked(id);
  // The registered size never changes; a width of 100 at scale 1.5 reads 150.
  return box == nullptr ? 0.0f : box->registered_width * box->scale;
}

float BoxTrackingRecognizer::GetHeight(int32_t id) {
  camtrack::MutexLock lock(&box_mu_);
  const TrackableBox* box = TrackedLocked(id);
  return box == nullptr ? 0.0f : box->registered_height * box->scale;
}

float BoxTrackingRecognizer::GetScale(int32_t id) {
  camtrack::MutexLock lock(&box_mu_);
  const TrackableBox* box = TrackedLocked(id);
  return box == nullptr ? 0.0f : box->scale;
}

// 0 is also the value of an unrotated box; GetTracked tells the two apart.
float BoxTrackingRecognizer::GetRotation(int32_t id) {
  camtrack::MutexLock lock(&box_mu_);
  const TrackableBox* box = TrackedLocked(id);
  return box == nullptr ? 0.0f : box->rotation;
}

}  // namespace actors
}  // namespace vurn
