// vurn::behaviors::Behavior: the native half of a Java behaviour that a
// camera processor attaches to its director and tracker.
//
// A behaviour and the processor it was added to are released by Java in any
// order, from any thread. The link between them sits under one process-wide
// mutex: the processor's release tells every behaviour still in its set to
// forget its recognizer (which the processor's director owns), and a
// behaviour released first leaves the set. Lock order: the link mutex, then
// a behaviour's own mutex.
#ifndef RESEARCH_AR_VURN_BEHAVIORS_BEHAVIOR_H_
#define RESEARCH_AR_VURN_BEHAVIORS_BEHAVIOR_H_

#include <string>
#include <unordered_set>

#include "camtrack/base/mutex.h"

namespace vurn {

class Director;
class Tracker;

namespace behaviors {

class Behavior {
 public:
  using Set = std::unordered_set<Behavior*>;

  Behavior() = default;
  virtual ~Behavior();
  Behavior(const Behavior&) = delete;
  Behavior& operator=(const Behavior&) = delete;

  virtual void Attach(Director* director, Tracker* tracker) = 0;
  virtual void Detach() = 0;
  // The name of the recognizer that Attach hands to the director. A director
  // takes one actor of a name, so a processor takes one behaviour of a kind.
  virtual const std::string& RecognizerName() const = 0;

  Director* director() const { return director_; }
  Tracker* tracker() const { return tracker_; }

  static camtrack::Mutex* LinkMutex();
  // Adds the behaviour to an owner's set: false when it is in this set or
  // belongs to another owner already.
  bool JoinLocked(Set* owner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(*LinkMutex());
  bool HasOwnerLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(*LinkMutex()) {
    return owner_ != nullptr;
  }
  // The owner is going away: forgets it and the recognizer it owns. The
  // owner clears its set itself.
  void LeaveLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(*LinkMutex());
  // The owner replaces its director: forgets the recognizer the old one
  // owns, and stays in the owner's set to be attached again.
  void DetachRecognizerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(*LinkMutex());

 protected:
  // Both must be non-null (fatal otherwise).
  void SetDirectorAndTracker(Director* director, Tracker* tracker);
  // Drops the pointer to the recognizer, waiting for calls that use it.
  virtual void ForgetRecognizer() = 0;
  // Leaves the owner's set; every final destructor calls it first, so that
  // no owner reaches a half-destroyed behaviour.
  void Unlink();

 private:
  Director* director_ = nullptr;
  Tracker* tracker_ = nullptr;
  Set* owner_ = nullptr;
};

}  // namespace behaviors
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_BEHAVIORS_BEHAVIOR_H_
