// vurn::NoteChannel: the link between one tracker and one note source (a
// recognizer), created and owned by the tracker.
//
// The channel owns the notes it stored. Listeners hear a note's acceptance
// (status 1) once, and its end (status 3) once: when it is refused, or at
// the first clean-up after one side marked it dropped. Listeners run on the
// thread that changed the status, with the channel mutex held. Lock order:
// the tracker's mutex, then the channel's.
#ifndef RESEARCH_AR_VURN_CORE_NOTE_CHANNEL_H_
#define RESEARCH_AR_VURN_CORE_NOTE_CHANNEL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "camtrack/base/mutex.h"
#include "research/ar/vurn/core/frame.h"

namespace vurn {

class Tracker;

using NoteListener = std::function<void(const Note&)>;

class NoteChannel {
 public:
  // tracker must not be null.
  NoteChannel(Tracker* tracker, const std::string& source);
  ~NoteChannel();
  NoteChannel(const NoteChannel&) = delete;
  NoteChannel& operator=(const NoteChannel&) = delete;

  Tracker* tracker() const { return tracker_; }
  // From a process-wide counter starting at 0.
  uint64_t id() const { return id_; }
  const std::string& source() const { return source_; }
  // "<tracker>:<source>:<id as 8 hex digits>: ".
  const std::string& log_prefix() const { return log_prefix_; }
  camtrack::Mutex* mutex() const ABSL_LOCK_RETURNED(mu_) { return &mu_; }

  void AddListener(NoteListener listener) ABSL_LOCKS_EXCLUDED(mu_);

  // Offers the note to the tracker and keeps it when accepted; a refused
  // note is announced with status 3 and destroyed. Runs the clean-up first.
  bool AddNote(const Frame& frame, std::unique_ptr<Note> note)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Sets the status and tells every listener, also when it did not change.
  void SetStatus(Note* note, int status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Note id -> note, for reading while the map may change.
  std::unordered_map<int64_t, Note*> Snapshot() const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Announces status 3 once more for every dropped note and destroys it.
  void RemoveDroppedNotes() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

 private:
  Tracker* const tracker_;
  const uint64_t id_;
  const std::string source_;
  const std::string log_prefix_;
  mutable camtrack::Mutex mu_;
  std::unordered_map<int64_t, std::unique_ptr<Note>> notes_ ABSL_GUARDED_BY(mu_);
  std::vector<NoteListener> listeners_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vurn

#endif  // RESEARCH_AR_VURN_CORE_NOTE_CHANNEL_H_
