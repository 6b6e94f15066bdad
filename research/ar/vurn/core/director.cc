/*
 * Hands camera frames to actors and runs each actor on its own worker. AddFrame offers a frame to
 * the non-trackers first, then to the trackers, forcing it on those that a taker needs. Offer
 * leaves it in the manager's pending slot or forced queue; the worker loop processes it and clears
 * the slot, which is what idle waiters watch. Managers out of work enter the waiting set, and Run
 * blocks while that set is empty.
 */
#include "research/ar/vurn/core/director.h"

#include <exception>
#include <utility>
#include <vector>

#include "camtrack/base/logging.h"

namespace vurn {
namespace internal {

// Members are initialised in declaration order, so actor_ is filled before tracker_ and name_ read
// it. The null test in name_ is needed because the CHECKs run only afterwards. An actor named
// "pose" gives "Mgrpose".
Manager::Manager(Director* director, std::unique_ptr<Actor> actor, bool as_tracker)
    : director_(director),
      actor_(std::move(actor)),
      tracker_(as_tracker ? actor_.get() : nullptr),
      name_("Mgr" + (actor_ != nullptr ? actor_->name() : std::string())),
      log_prefix_(name_ + ": "),
      filter_([](const Frame&, bool wants, Actor*) { return wants; }),
      pool_(std::make_unique<camtrack::ThreadPool>(1)) {
  CHECK(director_ != nullptr);
  CHECK(actor_ != nullptr);
  sources_.max_load_factor(1.0f);
}

Manager::~Manager() {
  Stop();
  pool_.reset();  // joins the worker, which has left its loop
  actor_.reset();
}

void Manager::Start() {
  camtrack::MutexLock lock(&mu_);
  CHECK(state_ == INITIAL);
  state_ = RUNNING;
  pool_->SetName(name_);
  pool_->StartWorkers();
  pool_->Schedule([this] { RunLoop(); });
}

void Manager::RunLoop() {
  actor_->Start();
  for (;;) {
    std::shared_ptr<Frame> frame = NextFrame();
    if (frame == nullptr) break;
    // This is the worker's own thread: an allocation that fails in the
    // actor's analysis (OpenCV's "Insufficient memory" is a std::exception
    // too) costs this frame, not the process.
    try {
      actor_->ProcessFrame(*frame);
    } catch (const std::exception& e) {
      LOG_WRITTEN(ERROR) << log_prefix_ << "frame " << frame->id() << " dropped: " << e.what();
    }
    // The worker lets go of its own reference before the slot is cleared, so whoever then sees the
    // manager idle finds no reference left here.
    frame.reset();
    ClearPendingFrame();
  }
  actor_->OnFinish();
}

std::shared_ptr<Frame> Manager::NextFrame() {
  camtrack::MutexLock lock(&mu_);
  bool waited = false;
  // The condition variable also serves the idle waiters, so each wake-up rechecks the state.
  // PAUSED does not end the loop's work: frames accepted before a pause are still processed.
  while (!HasWork() && state_ != STOPPED) {
    if (!waited) {
      // A paused manager cannot be given work, so it joins the waiting set
      // only when resumed (Resume adds it).
      if (state_ == RUNNING) director_->MarkWaiting(name_);
      waited = true;
    }
    cv_.Wait(&mu_);
  }
  // Work not yet begun is dropped, and the signal lets WaitUntilIdle return.
  if (state_ == STOPPED) {
    pending_.reset();
    forced_.clear();
    cv_.SignalAll();
    if (waited) director_->UnmarkWaiting(name_);
    return nullptr;
  }
  if (waited) director_->UnmarkWaiting(name_);
  if (!forced_.empty()) {
    pending_ = std::move(forced_.front());
    forced_.pop_front();
  }
  // pending_ stays set during ProcessFrame: that keeps HasWork true and makes Offer refuse
  // unforced frames until ClearPendingFrame.
  return pending_;
}

void Manager::ClearPendingFrame() {
  camtrack::MutexLock lock(&mu_);
  pending_.reset();
  cv_.SignalAll();
}

bool Manager::Offer(const std::shared_ptr<Frame>& frame, bool forced,
                    int max_queued) {
  camtrack::MutexLock lock(&mu_);
  if (state_ != RUNNING) return false;
  if (forced) {
    // The frame in progress sits in pending_ and does not count. With a limit of 10 and frame 1 in
    // progress, forced frames 2 to 12 make eleven, so 2 is dropped and 3 to 12 remain.
    forced_.push_back(frame);
    while (static_cast<int>(forced_.size()) > max_queued) forced_.pop_front();
    cv_.SignalAll();
    return true;
  }
  if (pending_ != nullptr) return false;  // busy
  // WantsFrame and the filter run with this manager's mutex and the director's exclusive lock
  // held, so they must not call back into operations that take either. They do not overlap
  // ProcessFrame, because pending_ is null here.
  const bool wants = actor_->WantsFrame(*frame);
  if (!filter_(*frame, wants, actor_.get())) return false;
  pending_ = frame;
  cv_.SignalAll();
  return true;
}

void Manager::Pause() {
  {
    camtrack::MutexLock lock(&mu_);
    if (state_ != RUNNING) return;
    state_ = PAUSED;
    director_->UnmarkWaiting(name_);
  }
  actor_->OnPause();
}

void Manager::Resume() {
  {
    camtrack::MutexLock lock(&mu_);
    if (state_ != PAUSED) return;
    state_ = RUNNING;
    // The worker may have begun waiting while paused, when it does not mark itself, so the mark is
    // made here; a second mark changes nothing.
    if (!HasWork()) director_->MarkWaiting(name_);
  }
  actor_->OnResume();
}

void Manager::Stop() {
  {
    camtrack::MutexLock lock(&mu_);
    if (state_ == STOPPED) return;
    state_ = STOPPED;
    cv_.SignalAll();
  }
  actor_->OnStop();
}

bool Manager::IsIdle() {
  camtrack::MutexLock lock(&mu_);
  return !HasWork();
}

void Manager::WaitUntilIdle() {
  camtrack::MutexLock lock(&mu_);
  while (HasWork()) cv_.Wait(&mu_);
}

void Manager::SetFilter(FrameFilter filter) {
  camtrack::MutexLock lock(&mu_);
  filter_ = std::move(filter);
}

void Manager::AddSource(Manager* tracker_manager) {
  sources_.insert(tracker_manager);
}

}  // namespace internal

using internal::Manager;

Director::Director(const std::string& name)
    : name_(name), log_prefix_(name + ":"), run_callback_([] {}) {
  managers_.max_load_factor(1.0f);
  waiting_.max_load_factor(1.0f);
}

Director::~Director() {
  Stop();
  std::unordered_map<const Actor*, std::unique_ptr<Manager>> managers;
  {
    // The map is emptied under the lock but the managers die outside it: joining a worker waits
    // for its OnFinish, which may need this lock.
    camtrack::MutexLock lock(&mu_);
    managers.swap(managers_);
  }
  managers.clear();
}

Manager* Director::ManagerForLocked(const Actor& actor) const {
  auto it = managers_.find(&actor);
  return it == managers_.end() ? nullptr : it->second.get();
}

Manager* Director::ManagerFor(const Actor& actor) const {
  camtrack::ReaderMutexLock lock(&mu_);
  return ManagerForLocked(actor);
}

Manager* Director::CheckedManagerFor(const Actor& actor, const char* what) const {
  Manager* manager = ManagerForLocked(actor);
  CHECK(manager != nullptr) << log_prefix_ << what << ": " << actor.name();
  return manager;
}

// Starts nothing; it only decides whether a call is still allowed after Stop.
void Director::StartIfNeeded(bool must_run) {
  if (state_ == STOPPED && must_run) {
    LOG(FATAL) << "Cannot do work after Stop()";
  }
}

void Director::AddActor(std::unique_ptr<Actor> actor, bool as_tracker,
                        std::function<void(Actor*)> bind) {
  Actor* raw = actor.get();
  raw->SetDirector(this);
  Manager* added;
  {
    camtrack::MutexLock lock(&mu_);
    // ManagerFor itself takes the lock this scope holds.
    auto ManagerFor = [this](const Actor& a) ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return ManagerForLocked(a);
    };
    CHECK(ManagerFor(*actor) == nullptr)
        << "Multiple adds of same actor: " << actor->name();
    // Names must be unique because the waiting set is keyed by them; with two alike, one manager's
    // unmark would erase the other's mark.
    for (const auto& [key, manager] : managers_) {
      CHECK(actor->name() != manager->actor()->name())
          << "Two actors with same name: " << actor->name();
    }
    auto owned = std::make_unique<Manager>(this, std::move(actor), as_tracker);
    added = owned.get();
    managers_[raw] = std::move(owned);
  }
  // The bind step runs before the worker exists, outside the lock: it may
  // connect note sources, which takes the lock itself.
  if (bind) bind(raw);
  // Until Start the manager is INITIAL and refuses frames. The state is checked only now, under
  // the lock, because Stop may have run during bind.
  camtrack::MutexLock lock(&mu_);
  if (state_ == RUNNING) added->Start();
}

void Director::NeedsFramesFrom(Actor* tracker, Actor* note_source) {
  camtrack::MutexLock lock(&mu_);
  Manager* source = CheckedManagerFor(*note_source,
                                      "NeedsFramesFrom called with unknown note source");
  Manager* tracker_manager =
      CheckedManagerFor(*tracker, "NeedsFramesFrom called with unknown tracker");
  source->AddSource(tracker_manager);
}

void Director::SetMaxQueuedFrames(int max_frames) {
  camtrack::MutexLock lock(&mu_);
  max_queued_frames_ = max_frames;
}

void Director::SetFrameFilter(Actor* actor, FrameFilter filter) {
  camtrack::MutexLock lock(&mu_);
  CheckedManagerFor(*actor, "SetFrameFilter called with unknown actor")
      ->SetFilter(std::move(filter));
}

void Director::AddFrame(const std::shared_ptr<Frame>& frame) {
  camtrack::MutexLock lock(&mu_);
  CHECK(frame->id() == Frame::kNoId) << "Cannot reuse a Frame";
  frame->id_ = ++frame_counter_;
  StartIfNeeded(true);
  std::unordered_set<Manager*> forced;
  for (const auto& [actor, manager] : managers_) {
    if (manager->is_tracker()) continue;
    if (manager->Offer(frame, false, max_queued_frames_)) {
      forced.insert(manager->sources().begin(), manager->sources().end());
    }
  }
  for (const auto& [actor, manager] : managers_) {
    if (!manager->is_tracker()) continue;
    manager->Offer(frame, forced.count(manager.get()) > 0, max_queued_frames_);
  }
}

bool Director::IsIdle(Actor* actor) {
  camtrack::ReaderMutexLock lock(&mu_);
  StartIfNeeded(false);
  return CheckedManagerFor(*actor, "Actor not managed by this director")->IsIdle();
}

void Director::WaitUntilIdle(Actor* actor) {
  camtrack::ReaderMutexLock lock(&mu_);
  StartIfNeeded(false);
  CheckedManagerFor(*actor, "Actor not managed by this director")->WaitUntilIdle();
}

void Director::WaitUntilAllIdle() {
  // The exclusive lock keeps AddFrame out, so a manager found idle stays idle while the next ones
  // are awaited.
  camtrack::MutexLock lock(&mu_);
  StartIfNeeded(false);
  for (const auto& [actor, manager] : managers_) manager->WaitUntilIdle();
}

void Director::Run() {
  {
    camtrack::MutexLock lock(&mu_);
    StartIfNeeded(false);
  }
  camtrack::MutexLock lock(&waiting_mu_);
  while (waiting_.empty()) {
    run_callback_();
    waiting_cv_.Wait(&waiting_mu_);
  }
}

void Director::Pause(Actor* actor) {
  camtrack::ReaderMutexLock lock(&mu_);
  StartIfNeeded(false);
  CheckedManagerFor(*actor, "Actor not managed by this director")->Pause();
}

void Director::PauseAll() {
  camtrack::ReaderMutexLock lock(&mu_);
  StartIfNeeded(false);
  for (const auto& [actor, manager] : managers_) manager->Pause();
}

void Director::Resume(Actor* actor) {
  camtrack::ReaderMutexLock lock(&mu_);
  StartIfNeeded(false);
  CheckedManagerFor(*actor, "Actor not managed by this director")->Resume();
}

void Director::ResumeAll() {
  camtrack::ReaderMutexLock lock(&mu_);
  // Fatal after Stop, unlike Resume, which then does nothing because the manager is no longer
  // PAUSED.
  StartIfNeeded(true);
  for (const auto& [actor, manager] : managers_) manager->Resume();
}

void Director::Stop() {
  camtrack::MutexLock lock(&mu_);
  if (state_ != RUNNING) return;
  state_ = STOPPED;
  // All workers are told first and awaited second, so they wind down side by side. The wait covers
  // frames only: an actor's OnFinish may still be running when Stop returns.
  for (const auto& [actor, manager] : managers_) manager->Stop();
  for (const auto& [actor, manager] : managers_) manager->WaitUntilIdle();
}

// Called with a manager's mutex held, so it must take only waiting_mu_; taking mu_ could deadlock
// with Stop, which holds mu_ while it waits for the workers.
void Director::MarkWaiting(const std::string& name) {
  camtrack::MutexLock lock(&waiting_mu_);
  waiting_.insert(name);
  waiting_cv_.SignalAll();
}

void Director::UnmarkWaiting(const std::string& name) {
  camtrack::MutexLock lock(&waiting_mu_);
  waiting_.erase(name);
  waiting_cv_.SignalAll();
}

}  // namespace vurn
