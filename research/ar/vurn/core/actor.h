// vurn::Actor: the base of everything a director runs on a worker thread of
// its own.
//
// The director calls Start once on the worker before the first frame, then
// ProcessFrame per frame it hands over, and OnFinish when the worker's frame
// loop ends; WantsFrame on the thread adding frames; OnPause, OnResume and
// OnStop on the thread that pauses, resumes or stops the actor. No framework
// lock is held during Start and ProcessFrame.
#ifndef RESEARCH_AR_VURN_CORE_ACTOR_H_
#define RESEARCH_AR_VURN_CORE_ACTOR_H_

#include <string>

#include "research/ar/vurn/core/frame.h"

namespace vurn {

class Director;

class Actor {
 public:
  explicit Actor(const std::string& name);
  virtual ~Actor();
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  virtual void Start() {}
  // The actor's own wish to receive a frame.
  virtual bool WantsFrame(const Frame& frame) { return true; }
  virtual void ProcessFrame(const Frame& frame) = 0;
  virtual void OnPause() {}
  virtual void OnResume() {}
  virtual void OnStop() {}
  virtual void OnFinish() {}

  // Fatal when another director was set before; the same one again is fine.
  void SetDirector(Director* director);

  const std::string& name() const { return name_; }
  // The name followed by ": ".
  const std::string& log_prefix() const { return log_prefix_; }
  Director* director() const { return director_; }

 private:
  const std::string name_;
  const std::string log_prefix_;
  Director* director_ = nullptr;
};

}  // namespace vurn

#endif  // RESEARCH_AR_VURN_CORE_ACTOR_H_
