// Jobs and threads.
//
// A vesko::Runnable is a job whose Run returns a status; a vesko::Thread is
// one system thread that runs its own Run once per Start. Results travel as
// statuses, never as exceptions.
#ifndef SPEECH_VESKO3_CORE_THREAD_H_
#define SPEECH_VESKO3_CORE_THREAD_H_

#include <pthread.h>

#include <string>

#include "base/mutex.h"
#include "speech/common/status.h"
#include "speech/vesko3/core/object.h"

namespace vesko {

// A job. Interrupt asks it to stop early; a long job may poll IsInterrupted
// and return. Nothing forces it to.
class Runnable : public Object {
 public:
  Runnable() = default;
  ~Runnable() override = default;
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;

  virtual Res Run() = 0;

  // Raises the interrupted flag; safe from any thread.
  void Interrupt();
  bool IsInterrupted() const;

 private:
  bool interrupted_ = false;
  mutable Mutex mu_;
};

// One system thread running Run. Start and Join are called by the owning
// thread only. Lifecycle: new -> created (Start succeeded) -> joined (Join
// returned; the thread may be started again).
class Thread : public Runnable {
 public:
  Thread() = default;
  // The owner joins before deleting; a thread still created here is joined
  // so that the system thread never outlives the object.
  ~Thread() override;

  // Returns OK; subclasses override it with their work.
  Res Run() override;

  // Starts the system thread, which runs Run and keeps its status.
  // CREATE_THREAD_FAILED when already created or when the system refuses.
  Res Start();

  // Waits for the system thread. Returns the status Run returned when that is
  // an error, else OK; JOIN_THREAD_FAILED when the thread is not created
  // (never started, or already joined) or the join itself fails.
  Res Join();

 private:
  static void* Body(void* arg);

  pthread_t handle_{};
  bool created_ = false;
  Res result_;
};

// How Join reports a failed system join: the default writes the text to the
// standard error stream; the phone recognizer installs a reporter that logs
// it at ERROR. Set at load, before any thread is joined.
using JoinFailureReporter = void (*)(const std::string& text);
void SetJoinFailureReporter(JoinFailureReporter reporter);

}  // namespace vesko

#endif  // SPEECH_VESKO3_CORE_THREAD_H_
