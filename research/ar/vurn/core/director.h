// vurn::Director: owns the actors of one camera pipeline, runs each on a
// one-thread pool of its own, and hands them camera frames.
//
// Per frame, recognizers take it only when free and willing (their filter
// decides); a tracker is made to take every frame one of its recognizers
// took, queued up to the queue limit with the oldest dropped, and takes the
// others only when free and willing. Nothing is buffered for a busy
// recognizer.
//
// All operations may be called from any thread. Lock order: the director's
// mutex, then a manager's, then the waiting-set mutex. Stop keeps the
// director's lock while it waits for the workers, so an actor must not call
// operations that need it exclusively (AddFrame, NeedsFramesFrom, ...) from
// ProcessFrame. After Stop, AddFrame and ResumeAll are fatal; the queries
// still answer.
#ifndef RESEARCH_AR_VURN_CORE_DIRECTOR_H_
#define RESEARCH_AR_VURN_CORE_DIRECTOR_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "camtrack/base/mutex.h"
#include "camtrack/thread/threadpool.h"
#include "research/ar/vurn/core/actor.h"
#include "research/ar/vurn/core/frame.h"

namespace vurn {

// Decides whether an actor takes a frame, given the actor's own wish.
using FrameFilter = std::function<bool(const Frame&, bool wants, Actor*)>;

class Director;

namespace internal {

// One actor with its worker, its pending frame and its forced queue.
class Manager {
 public:
  enum State { INITIAL = 0, RUNNING = 1, PAUSED = 2, STOPPED = 3 };

  Manager(Director* director, std::unique_ptr<Actor> actor, bool as_tracker);
  // Stops, joins the worker, then deletes the actor.
  ~Manager();

  Actor* actor() const { return actor_.get(); }
  bool is_tracker() const { return tracker_ != nullptr; }
  const std::string& name() const { return name_; }

  // Starts the worker; the state must be INITIAL.
  void Start();
  // Offers a frame: forced frames are queued; others are taken only when
  // nothing is pending and the filter agrees. Only a RUNNING manager accepts.
  bool Offer(const std::shared_ptr<Frame>& frame, bool forced, int max_queued);
  void Pause();
  void Resume();
  void Stop();
  bool IsIdle();
  void WaitUntilIdle();
  void SetFilter(FrameFilter filter);
  void AddSource(Manager* tracker_manager);
  // The tracker managers this actor needs frames from.
  const std::unordered_set<Manager*>& sources() const { return sources_; }

 private:
  bool HasWork() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return pending_ != nullptr || !forced_.empty();
  }
  void RunLoop();
  std::shared_ptr<Frame> NextFrame();
  void ClearPendingFrame();

  Director* const director_;
  std::unique_ptr<Actor> actor_;
  Actor* const tracker_;
  const std::string name_;
  const std::string log_prefix_;
  camtrack::Mutex mu_;
  camtrack::CondVar cv_;
  State state_ ABSL_GUARDED_BY(mu_) = INITIAL;
  std::shared_ptr<Frame> pending_ ABSL_GUARDED_BY(mu_);
  FrameFilter filter_ ABSL_GUARDED_BY(mu_);
  // Changed under the director's exclusive lock.
  std::unordered_set<Manager*> sources_;
  std::deque<std::shared_ptr<Frame>> forced_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<camtrack::ThreadPool> pool_;
};

}  // namespace internal

class Director {
 public:
  enum State { RUNNING = 1, STOPPED = 2 };

  explicit Director(const std::string& name);
  // Stops, then destroys the managers and their actors.
  virtual ~Director();
  Director(const Director&) = delete;
  Director& operator=(const Director&) = delete;

  // Records that note_source needs the frames tracker processes.
  virtual void NeedsFramesFrom(Actor* tracker, Actor* note_source);
  // The forced-queue limit of every manager (10 at first).
  virtual void SetMaxQueuedFrames(int max_frames);
  virtual void SetFrameFilter(Actor* actor, FrameFilter filter);
  // Numbers the frame (1, 2, 3, ...) and hands it out. A frame already
  // numbered is fatal.
  virtual void AddFrame(const std::shared_ptr<Frame>& frame);
  virtual bool IsIdle(Actor* actor);
  virtual void WaitUntilIdle(Actor* actor);
  virtual void WaitUntilAllIdle();
  // Blocks until at least one manager waits for work, calling the run
  // callback while none does.
  virtual void Run();
  virtual void Pause(Actor* actor);
  virtual void PauseAll();
  virtual void Resume(Actor* actor);
  virtual void ResumeAll();
  // Stops every actor and waits for the frames being processed; once only.
  virtual void Stop();

  // Takes the actor. bind, when given, runs after the actor's manager is
  // stored and before its worker starts, without the director's lock: the
  // place to bind a recognizer to its tracker, so that its Start always
  // finds the tracker. Adding one actor twice, or two actors of one name, is
  // fatal. An actor added after Stop is kept but never started.
  void AddActor(std::unique_ptr<Actor> actor, bool as_tracker,
                std::function<void(Actor*)> bind = nullptr);
  // The actor's manager, or null.
  internal::Manager* ManagerFor(const Actor& actor) const;

  const std::string& name() const { return name_; }

 private:
  friend class internal::Manager;

  internal::Manager* ManagerForLocked(const Actor& actor) const
      ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // The manager of actor; fatal, naming what, when there is none.
  internal::Manager* CheckedManagerFor(const Actor& actor, const char* what) const
      ABSL_SHARED_LOCKS_REQUIRED(mu_);
  void StartIfNeeded(bool must_run) ABSL_SHARED_LOCKS_REQUIRED(mu_);
  void MarkWaiting(const std::string& name);
  void UnmarkWaiting(const std::string& name);

  const std::string name_;
  const std::string log_prefix_;
  int max_queued_frames_ = 10;
  mutable camtrack::Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = RUNNING;
  int64_t frame_counter_ ABSL_GUARDED_BY(mu_) = 0;
  std::unordered_map<const Actor*, std::unique_ptr<internal::Manager>> managers_
      ABSL_GUARDED_BY(mu_);
  camtrack::Mutex waiting_mu_;
  camtrack::CondVar waiting_cv_;
  std::unordered_set<std::string> waiting_ ABSL_GUARDED_BY(waiting_mu_);
  std::function<void()> run_callback_;
};

}  // namespace vurn

#endif  // RESEARCH_AR_VURN_CORE_DIRECTOR_H_
