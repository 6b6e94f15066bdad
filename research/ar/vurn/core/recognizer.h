// vurn::Recognizer: an actor bound to one tracker, to which it hands notes
// (things to follow) and from which it reads their state back.
//
// SetNoteTracker binds the tracker once; the recognizer must already be
// added to a director. The tracker owns the channel; the recognizer only
// points to it.
#ifndef RESEARCH_AR_VURN_CORE_RECOGNIZER_H_
#define RESEARCH_AR_VURN_CORE_RECOGNIZER_H_

#include <string>

#include "camtrack/base/mutex.h"
#include "research/ar/vurn/core/actor.h"
#include "research/ar/vurn/core/note_channel.h"

namespace vurn {

class Tracker;

class Recognizer : public Actor {
 public:
  explicit Recognizer(const std::string& name);
  ~Recognizer() override;

  // The bound tracker, or null.
  virtual Tracker* tracker() const;
  // Fatal a second time or before the recognizer has a director. Connects to
  // the tracker at once.
  virtual void SetNoteTracker(Tracker* tracker);
  // The channel to the tracker, connected on first use; fatal without a
  // tracker.
  virtual NoteChannel* notes();
  // Asks the tracker to remove the channel and forgets it.
  virtual void ReleaseNotes();

 private:
  NoteChannel* ConnectLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable camtrack::Mutex mu_;
  Tracker* tracker_ ABSL_GUARDED_BY(mu_) = nullptr;
  NoteChannel* channel_ ABSL_GUARDED_BY(mu_) = nullptr;
};

}  // namespace vurn

#endif  // RESEARCH_AR_VURN_CORE_RECOGNIZER_H_
