/*
 * Attaches a stability recognizer to a director and answers queries through a borrowed pointer to
 * it. The constructor used decides whether options() returns the recognizer's defaults or the
 * custom values, and Attach builds the recognizer from them. Queries and ForgetRecognizer share
 * one mutex, so the pointer cannot be cleared during a query. GetUpdate also keeps the last state
 * it reported, which turns the recognizer's flag into change events.
 */
#include "research/ar/vurn/behaviors/stability_detection.h"

#include <cmath>
#include <memory>

#include "camtrack/base/logging.h"
#include "research/ar/vurn/core/director.h"
#include "research/ar/vurn/core/tracker.h"

namespace vurn {
namespace behaviors {

StabilityDetection::StabilityDetection(double box_fraction, double motion_threshold,
                                       int stable_frames)
    : custom_(true), first_(box_fraction), second_(motion_threshold), count_(stable_frames) {}

bool StabilityDetection::ValidOptions(double box_fraction, double motion_threshold) {
  // A box beyond the picture is dropped at once, a NaN one is kept forever.
  // Every threshold but NaN and every count mean something: a threshold of 0
  // or below (no frame moves less) or a count below 0 (the balance never
  // falls below 0) leaves stability to anchorNext().
  if (!(box_fraction > 0 && box_fraction <= 1)) {
    // NaN ends up here too, because the negated comparison is true for it.
    LOG_WRITTEN(ERROR) << "StabilityDetection: box fraction " << box_fraction
                       << ": expected a value above 0 and at most 1.";
    return false;
  }
  if (std::isnan(motion_threshold)) {
    LOG_WRITTEN(ERROR) << "StabilityDetection: motion threshold " << motion_threshold
                       << ": expected a number.";
    return false;
  }
  return true;
}

StabilityDetection::~StabilityDetection() { Unlink(); }

actors::StabilityRecognizer::Options StabilityDetection::options() const {
  actors::StabilityRecognizer::Options options;
  options.name = name_;
  if (custom_) {
    // One fraction serves both sides, so the box keeps the frame's proportions: 0.5 of 640x480 is
    // 320x240.
    options.box_width_fraction = first_;
    options.box_height_fraction = first_;
    options.motion_threshold = second_;
    options.stable_frames = count_;
  }
  return options;
}

void StabilityDetection::Attach(Director* director, Tracker* tracker) {
  SetDirectorAndTracker(director, tracker);
  auto recognizer = std::make_unique<actors::StabilityRecognizer>(options());
  {
    camtrack::MutexLock lock(&mu_);
    recognizer_ = recognizer.get();
  }
  // Bound before the worker runs Start, which needs the tracker's channel.
  director->AddActor(std::move(recognizer), /*as_tracker=*/false, [tracker](Actor* actor) {
    static_cast<actors::StabilityRecognizer*>(actor)->SetNoteTracker(tracker);
  });
}

actors::StabilityRecognizer* StabilityDetection::recognizer() {
  camtrack::MutexLock lock(&mu_);
  return recognizer_;
}

void StabilityDetection::ForgetRecognizer() {
  camtrack::MutexLock lock(&mu_);
  recognizer_ = nullptr;
}

bool StabilityDetection::GetStable() {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ != nullptr && recognizer_->GetStable();
}

// Each call uses up the change it reports: an unstable start gives 0, becoming stable 1, the next
// call 0, losing it 2. Stability lost and regained between two calls gives 0. Without a recognizer
// the remembered state is left alone, so the first call after a new Attach compares with the
// previous run's last report.
int StabilityDetection::GetUpdate() {
  camtrack::MutexLock lock(&mu_);
  if (recognizer_ == nullptr) return -1;
  const bool stable = recognizer_->GetStable();
  const int update = stable == last_reported_ ? 0 : (stable ? 1 : 2);
  last_reported_ = stable;
  return update;
}

void StabilityDetection::RequestAnchor() {
  camtrack::MutexLock lock(&mu_);
  // A request made without a recognizer is not remembered for a later Attach.
  if (recognizer_ != nullptr) recognizer_->RequestAnchor();
}

bool StabilityDetection::MapFromAnchor(float x, float y, float* out_x, float* out_y) {
  camtrack::MutexLock lock(&mu_);
  // A false result leaves both outputs unwritten, with or without a recognizer.
  return recognizer_ != nullptr && recognizer_->MapFromAnchor(x, y, out_x, out_y);
}

bool StabilityDetection::MapToAnchor(float x, float y, float* out_x, float* out_y) {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ != nullptr && recognizer_->MapToAnchor(x, y, out_x, out_y);
}

int StabilityDetection::LastFeatureCount() {
  camtrack::MutexLock lock(&mu_);
  return recognizer_ == nullptr ? -1 : recognizer_->LastFeatureCount();
}

}  // namespace behaviors
}  // namespace vurn
