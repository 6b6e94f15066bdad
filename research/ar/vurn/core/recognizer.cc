/*
 * Binds a recognizer to one tracker and caches the channel it gets from there, both guarded by
 * mu_. SetNoteTracker connects at once through ConnectLocked, which notes() shares.
 */
#include "research/ar/vurn/core/recognizer.h"

#include "camtrack/base/logging.h"
#include "research/ar/vurn/core/tracker.h"

namespace vurn {

Recognizer::Recognizer(const std::string& name) : Actor(name) {}

Recognizer::~Recognizer() = default;

Tracker* Recognizer::tracker() const {
  camtrack::ReaderMutexLock lock(&mu_);
  return tracker_;
}

void Recognizer::SetNoteTracker(Tracker* tracker) {
  camtrack::MutexLock lock(&mu_);
  CHECK(tracker_ == nullptr) << "Cannot change which tracker to use.";
  CHECK(director() != nullptr)
      << "Call to SetNoteTracker before recognizer is added to director";
  tracker_ = tracker;
  ConnectLocked();
}

NoteChannel* Recognizer::notes() {
  camtrack::MutexLock lock(&mu_);
  CHECK(tracker_) << "No tracker set before notes requested";
  return ConnectLocked();
}

NoteChannel* Recognizer::ConnectLocked() {
  // After ReleaseNotes the tracker is still bound but the channel is null, so the next notes()
  // call connects again and earlier channel pointers must not be reused.
  if (channel_ == nullptr) channel_ = tracker_->ConnectNoteSource(this);
  return channel_;
}

void Recognizer::ReleaseNotes() {
  camtrack::MutexLock lock(&mu_);
  if (channel_ != nullptr) {
    tracker_->RemoveNoteChannel(channel_);
    channel_ = nullptr;
  }
}

}  // namespace vurn
