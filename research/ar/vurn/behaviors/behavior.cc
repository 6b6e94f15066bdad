/*
 * Maintains the two-way link between a behaviour and its owner's set under one mutex, so that
 * either side can go first.
 */
#include "research/ar/vurn/behaviors/behavior.h"

#include "camtrack/base/logging.h"

namespace vurn {
namespace behaviors {

Behavior::~Behavior() { Unlink(); }

camtrack::Mutex* Behavior::LinkMutex() {
  // Never deleted, so a behaviour destroyed late in process exit can still lock it.
  static camtrack::Mutex* const mutex = new camtrack::Mutex;
  return mutex;
}

bool Behavior::JoinLocked(Set* owner) {
  if (owner_ != nullptr) return false;
  owner_ = owner;
  owner->insert(this);
  return true;
}

void Behavior::LeaveLocked() {
  owner_ = nullptr;
  ForgetRecognizer();
}

void Behavior::DetachRecognizerLocked() { ForgetRecognizer(); }

// Repeating it is harmless: the base destructor's call finds no owner left.
void Behavior::Unlink() {
  camtrack::MutexLock lock(LinkMutex());
  if (owner_ != nullptr) owner_->erase(this);
  owner_ = nullptr;
}

void Behavior::SetDirectorAndTracker(Director* director, Tracker* tracker) {
  director_ = CHECK_NOTNULL(director);
  tracker_ = CHECK_NOTNULL(tracker);
}

}  // namespace behaviors
}  // namespace vurn
