/*
 * Keeps a tracker's note channels, note listeners and key frame ids, all under one mutex. A
 * recognizer connects through ConnectNoteSource, which creates its channel and then tells the
 * director whose frames the tracker needs. Key frame ids are added with a shared handle whose
 * destruction asks the tracker to release them.
 */
#include "research/ar/vurn/core/tracker.h"

#include "camtrack/base/logging.h"
#include "research/ar/vurn/core/director.h"
#include "research/ar/vurn/core/recognizer.h"

namespace vurn {

KeyFrame::KeyFrame(uint64_t frame_id, Tracker* tracker)
    : frame_id_(frame_id), tracker_(CHECK_NOTNULL(tracker)) {}

// Calls through a raw pointer, so the tracker must outlive its handles. Where ReleaseKeyFrame uses
// EraseKeyFrame, the last handle must not go while mu_ is held.
KeyFrame::~KeyFrame() { tracker_->ReleaseKeyFrame(frame_id_); }

Tracker::Tracker(const std::string& name) : Actor(name) {
  channels_.max_load_factor(1.0f);
}

Tracker::~Tracker() = default;

std::shared_ptr<KeyFrame> Tracker::AddKeyFrame(uint64_t frame_id) {
  camtrack::MutexLock lock(&mu_);
  key_frames_.insert(frame_id);
  return std::make_shared<KeyFrame>(frame_id, this);
}

NoteChannel* Tracker::CreateNoteChannel(const std::string& source) {
  camtrack::MutexLock lock(&mu_);
  auto channel = std::make_unique<NoteChannel>(this, source);
  // Copying the listeners and storing the channel under one lock means a concurrent
  // AddNoteListener neither misses this channel nor registers twice.
  for (const NoteListener& listener : listeners_) channel->AddListener(listener);
  NoteChannel* result = channel.get();
  channels_[result->id()] = std::move(channel);
  return result;
}

NoteChannel* Tracker::ConnectNoteSource(Recognizer* recognizer) {
  CHECK(director() != nullptr)
      << "Must add Tracker to Director before connecting a note source";
  NoteChannel* channel = CreateNoteChannel(recognizer->name());
  // CreateNoteChannel has released mu_ by now, so the director is called without it.
  director()->NeedsFramesFrom(this, recognizer);
  return channel;
}

void Tracker::RemoveNoteChannel(NoteChannel* channel) {
  camtrack::MutexLock lock(&mu_);
  // Destroys the channel with its notes, leaving the caller's pointer dangling.
  channels_.erase(channel->id());
}

int64_t Tracker::OldestKeyFrame() const {
  camtrack::ReaderMutexLock lock(&mu_);
  if (key_frames_.empty()) return -1;
  return static_cast<int64_t>(*key_frames_.begin());
}

void Tracker::AddNoteListener(NoteListener listener) {
  camtrack::MutexLock lock(&mu_);
  for (auto& [id, channel] : channels_) channel->AddListener(listener);
  listeners_.push_back(std::move(listener));
}

std::vector<NoteChannel*> Tracker::ChannelsLocked() const {
  std::vector<NoteChannel*> channels;
  channels.reserve(channels_.size());
  for (const auto& [id, channel] : channels_) channels.push_back(channel.get());
  return channels;
}

void Tracker::EraseKeyFrame(uint64_t frame_id) {
  camtrack::MutexLock lock(&mu_);
  auto it = key_frames_.find(frame_id);
  if (it != key_frames_.end()) key_frames_.erase(it);
}

void Tracker::EraseKeyFramesBefore(uint64_t frame_id) {
  camtrack::MutexLock lock(&mu_);
  // The bound itself stays: with ids 3, 5, 8 and frame_id 5, only 3 goes.
  key_frames_.erase(key_frames_.begin(), key_frames_.lower_bound(frame_id));
}

}  // namespace vurn
