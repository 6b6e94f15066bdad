/*
 * Forwards box operations to a recognizer that the director owns. Attach creates the recognizer,
 * keeps a plain pointer to it and moves the object to the director; ForgetRecognizer clears that
 * pointer when the owner lets the director go. Each forwarded call tests the pointer and runs
 * under the same mutex, so forgetting waits for a call in progress.
 */
#include "research/ar/vurn/behaviors/box_tracking.h"

#include <memory>

#include "research/ar/vurn/core/director.h"
#include "research/ar/vurn/core/tracker.h"

namespace vurn {
namespace behaviors {

BoxTracking::~BoxTracking() { Unlink(); }

actors::BoxTrackingRecognizer* BoxTracking::recognizer() {
  camtrack::MutexLock lock(&mu_);
  return recognizer_;
}

void BoxTracking::ForgetRecognizer() {
  camtrack::MutexLock lock(&mu_);
  recognizer_ = nullptr;
}

const std::string& BoxTracking::RecognizerName() const {
  // Never destroyed, so the returned reference stays valid for the life of the process.
  static const std::string* const name = new std::string("BoxTrackingRecognizer");
  return *name;
}

void BoxTracking::Attach(Director* director, Tracker* tracker) {
  SetDirectorAndTracker(director, tracker);
  auto recognizer = std::make_unique<actors::BoxTrackingRecognizer>(RecognizerName());
  {
    camtrack::MutexLock lock(&mu_);
    // Taken before the move below empties the unique_ptr. The object itself does not move, so the
    // pointer holds for as long as the director keeps the actor.
    recognizer_ = recognizer.get();
  }
  // Bound before the worker runs Start, which needs the tracker's channel.
  director->AddActor(std::move(recognizer), /*as_tracker=*/false,
                     [tracker](Actor* actor) {
                       static_cast<Recognizer*>(actor)->SetNoteTracker(tracker);
                     });
}

int32_t BoxTracking::Register(float center_x, float center_y, float width, float height) {
  camtrack::MutexLock lock(&mu_);
  // The lock stays held through the forwarded call; releasing it after this test would let the
  // recognizer go away in between.
  if (recognizer_ == nullptr) return -1;
  return recognizer_->Register(center_x, center_y, width, height);
}

void BoxTracking::Unregister(int32_t id) {
  camtrack::MutexLock lock(&mu_);
  if (recognizer_ != nullptr) recognizer_->Unregister(id);
}

void BoxTracking::UnregisterAll() {
  camtrack::MutexLock lock(&mu_);
  if (recognizer_ != nullptr) recognizer_->UnregisterAll();
}

bool BoxTracking::GetTracked(int32_t id) {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ != nullptr && recognizer_->GetTracked(id);
}

float BoxTracking::GetCenterX(int32_t id) {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ == nullptr ? 0.0f : recognizer_->GetCenterX(id);
}

float BoxTracking::GetCenterY(int32_t id) {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ == nullptr ? 0.0f : recognizer_->GetCenterY(id);
}

float BoxTracking::GetWidth(int32_t id) {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ == nullptr ? 0.0f : recognizer_->GetWidth(id);
}

float BoxTracking::GetHeight(int32_t id) {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ == nullptr ? 0.0f : recognizer_->GetHeight(id);
}

float BoxTracking::GetScale(int32_t id) {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ == nullptr ? 0.0f : recognizer_->GetScale(id);
}

float BoxTracking::GetRotation(int32_t id) {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ == nullptr ? 0.0f : recognizer_->GetRotation(id);
}

}  // namespace behaviors
}  // namespace vurn
