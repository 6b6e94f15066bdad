// A fixed set of POSIX threads that run closures in the order they were
// scheduled, from one first-in-first-out queue.
//
// Construct, optionally SetName, then StartWorkers. Any thread may schedule;
// closures run without the pool's mutex held and may schedule more. The
// destructor runs every closure scheduled before it, then joins the threads,
// so a closure that never returns keeps the destructor waiting.
#ifndef CAMTRACK_THREAD_THREADPOOL_H_
#define CAMTRACK_THREAD_THREADPOOL_H_

#include <pthread.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camtrack/base/mutex.h"

namespace camtrack {

class ThreadPool {
 public:
  // 0 is taken as 1; a negative count is fatal.
  explicit ThreadPool(int num_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Names the threads created afterwards "<name>/<thread id>", cut to 15
  // characters; an empty name leaves them unnamed.
  void SetName(const std::string& name);

  // Creates the threads. A thread that cannot be created is fatal.
  void StartWorkers();

  // Queues the closure and wakes one waiting worker.
  void Schedule(std::function<void()> closure);

  // Queues the closure only when queued plus running closures are fewer than
  // the thread count; false (nothing queued) otherwise. Never blocks.
  bool TrySchedule(std::function<void()> closure);

  int num_threads() const { return num_threads_; }

 private:
  class Thread;

  void WorkerLoop();
  void Shutdown();

  CondVar cond_;
  Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Thread>> threads_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  int num_threads_ = 1;
  std::string name_;
};

// Names the calling thread "<name>/<kernel thread id>", cut to 15
// characters; nothing for an empty name.
void SetCurrentThreadName(const std::string& name);

}  // namespace camtrack

#endif  // CAMTRACK_THREAD_THREADPOOL_H_
