// Latch-controlled actors for framework tests: each ProcessFrame records the
// frame id and blocks until the test releases it.
#ifndef RESEARCH_AR_VURN_CORE_TESTING_FAKE_ACTORS_H_
#define RESEARCH_AR_VURN_CORE_TESTING_FAKE_ACTORS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "camtrack/base/mutex.h"
#include "research/ar/vurn/core/recognizer.h"
#include "research/ar/vurn/core/tracker.h"

namespace vurn {
namespace testing {

// Lets ProcessFrame calls through one at a time, or all once opened.
class Gate {
 public:
  // Records id, then blocks until a permit is free.
  void Enter(int64_t id) {
    camtrack::MutexLock l(&mu_);
    ids_.push_back(id);
    ++entered_;
    cv_.SignalAll();
    while (permits_ == 0) cv_.Wait(&mu_);
    if (permits_ > 0) --permits_;
  }
  void Release(int n) {
    camtrack::MutexLock l(&mu_);
    if (permits_ >= 0) permits_ += n;
    cv_.SignalAll();
  }
  void OpenAll() {
    camtrack::MutexLock l(&mu_);
    permits_ = -1;
    cv_.SignalAll();
  }
  void WaitEntered(int n) {
    camtrack::MutexLock l(&mu_);
    while (entered_ < n) cv_.Wait(&mu_);
  }
  int entered() {
    camtrack::MutexLock l(&mu_);
    return entered_;
  }
  std::vector<int64_t> ids() {
    camtrack::MutexLock l(&mu_);
    return ids_;
  }

 private:
  camtrack::Mutex mu_;
  camtrack::CondVar cv_;
  int permits_ = 0;  // -1: open
  int entered_ = 0;
  std::vector<int64_t> ids_;
};

class FakeRecognizer : public Recognizer {
 public:
  FakeRecognizer(const std::string& name, Gate* gate)
      : Recognizer(name), gate_(gate) {}
  void Start() override {
    if (on_start) on_start(this);
  }
  bool WantsFrame(const Frame&) override { return wants; }
  void ProcessFrame(const Frame& frame) override { gate_->Enter(frame.id()); }

  bool wants = true;
  std::function<void(FakeRecognizer*)> on_start;

 private:
  Gate* const gate_;
};

class FakeTracker : public Tracker {
 public:
  enum Answer { kAccept, kRefuse, kAcceptButDrop };

  FakeTracker(const std::string& name, Gate* gate) : Tracker(name), gate_(gate) {}
  void ProcessFrame(const Frame& frame) override {
    gate_->Enter(frame.id());
    if (on_frame) on_frame(frame);
  }
  void ReleaseKeyFrame(uint64_t frame_id) override { EraseKeyFrame(frame_id); }
  void ReleaseKeyFramesBefore(uint64_t frame_id) override {
    EraseKeyFramesBefore(frame_id);
  }
  bool AcceptNote(const Frame&, NoteChannel*, Note* note) override {
    if (answer == kAcceptButDrop) note->set_status(Note::kDropped);
    return answer != kRefuse;
  }

  Answer answer = kAccept;
  // Called in ProcessFrame once the gate lets the frame through.
  std::function<void(const Frame&)> on_frame;

 private:
  Gate* const gate_;
};

}  // namespace testing
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_CORE_TESTING_FAKE_ACTORS_H_
