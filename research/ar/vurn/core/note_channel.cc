/*
 * Offers a source's notes to the tracker and keeps the accepted ones until they are marked
 * dropped. AddNote asks the tracker first, then takes the channel mutex, cleans up, announces the
 * outcome and stores the note. A status set directly on a note stays silent until
 * RemoveDroppedNotes announces it.
 */
#include "research/ar/vurn/core/note_channel.h"

#include <atomic>
#include <cstdio>

#include "camtrack/base/logging.h"
#include "research/ar/vurn/core/tracker.h"

namespace vurn {
namespace {

std::atomic<uint64_t> g_next_channel_id{0};

std::string ChannelPrefix(const Tracker* tracker, const std::string& source,
                          uint64_t id) {
  char hex[24];
  // The width is a minimum: id 26 gives "0000001a", and even 16 digits fit in the buffer.
  std::snprintf(hex, sizeof(hex), "%08llx", static_cast<unsigned long long>(id));
  return tracker->name() + ":" + source + ":" + hex + ": ";
}

}  // namespace

NoteChannel::NoteChannel(Tracker* tracker, const std::string& source)
    : tracker_(CHECK_NOTNULL(tracker)),
      id_(g_next_channel_id.fetch_add(1, std::memory_order_relaxed)),
      source_(source),
      log_prefix_(ChannelPrefix(tracker, source, id_)) {
  notes_.max_load_factor(1.0f);
}

NoteChannel::~NoteChannel() = default;

void NoteChannel::AddListener(NoteListener listener) {
  camtrack::MutexLock lock(&mu_);
  listeners_.push_back(std::move(listener));
}

bool NoteChannel::AddNote(const Frame& frame, std::unique_ptr<Note> note) {
  note->source_ = source_;
  // Called before mu_ is taken, because a tracker that locks its own mutex here must do so first.
  bool accepted = tracker_->AcceptNote(frame, this, note.get());
  // A tracker that took the note but already gave it up counts as refusing.
  if (accepted && note->status() == Note::kDropped) accepted = false;
  camtrack::MutexLock lock(&mu_);
  RemoveDroppedNotes();
  if (!accepted) {
    SetStatus(note.get(), Note::kDropped);
    return false;
  }
  Note* stored = note.get();
  notes_[stored->id()] = std::move(note);
  // A status the tracker already moved past kNew is kept, without an announcement here.
  if (stored->status() == Note::kNew) SetStatus(stored, Note::kAccepted);
  return true;
}

void NoteChannel::SetStatus(Note* note, int status) {
  if (note->status() != status) note->set_status(status);
  for (const NoteListener& listener : listeners_) listener(*note);
}

std::unordered_map<int64_t, Note*> NoteChannel::Snapshot() const {
  std::unordered_map<int64_t, Note*> snapshot;
  snapshot.max_load_factor(1.0f);
  for (const auto& [id, note] : notes_) snapshot[id] = note.get();
  return snapshot;
}

void NoteChannel::RemoveDroppedNotes() {
  // Ids are collected first, since erasing inside the range-for would invalidate its iterator.
  std::vector<int64_t> dropped;
  for (const auto& [id, note] : notes_) {
    if (note->status() == Note::kDropped) dropped.push_back(id);
  }
  for (int64_t id : dropped) {
    auto it = notes_.find(id);
    // Listeners get a reference to the note, so they run before erase destroys it.
    SetStatus(it->second.get(), Note::kDropped);
    notes_.erase(it);
  }
}

}  // namespace vurn
