/*
 * Runs queued jobs on worker threads. Scheduling wraps a job in a task and may add a worker; a
 * worker loops through TakeTask, the job's Run, the future and TaskFinished until the pool is
 * stopped. The queue and the worker list are under queue_mu_, the idle count under counter_mu_,
 * which is taken second when both are held. Shutdown only signals; JoinAll waits for the workers
 * and frees what is left.
 */
#include "speech/vesko3/core/thread_pool.h"

#include "base/logging.h"
#include "speech/common/error_codes.h"

namespace vesko {

struct ThreadPoolThread::Task {
  Task(Runnable* j, Future* f) : job(j), future(f) {}
  ~Task() { delete job; }
  Runnable* job;   // Owned.
  Future* future;  // Not owned; may be null.
};

// --- Future -----------------------------------------------------------------

void Future::Set(const Res& status) {
  MutexLock lock(&mu_);
  if (set_) return;
  status_ = status;
  set_ = true;
  cv_.SignalAll();
}

Res Future::Wait() {
  MutexLock lock(&mu_);
  while (!set_) cv_.Wait(&mu_);
  return status_;
}

bool Future::IsSet() const {
  MutexLock lock(&mu_);
  return set_;
}

// --- ThreadPoolThread -------------------------------------------------------

ThreadPoolThread::~ThreadPoolThread() { delete current_; }

Res ThreadPoolThread::Run() {
  while (pool_->TakeTask(this)) {
    // current_ stays put until this worker takes its next task.
    Task* task = current_;
    const Res status = task->job->Run();
    if (task->future != nullptr) task->future->Set(status);
    pool_->TaskFinished();
  }
  return Res::OK();
}

// --- ThreadPool -------------------------------------------------------------

ThreadPool::ThreadPool(int max_workers, bool create_now)
    : max_workers_(max_workers) {
  if (create_now) {
    for (int i = 0; i < max_workers_; ++i) {
      workers_.push_back(new ThreadPoolThread(this));
      ++idle_;
    }
  }
}

ThreadPool::~ThreadPool() {
  const Res status = Shutdown();
  // An earlier Shutdown by the owner is normal here, so it is not logged.
  if (status.IsError() && !status.Is(THREADPOOL_ALREADY_SHUTDOWN)) {
    LOG(ERROR) << "Error shutting down threadpool: " << status;
  }
  JoinAll();
}

Res ThreadPool::Start() {
  MutexLock lock(&queue_mu_);
  for (ThreadPoolThread* worker : workers_) {
    Res status = worker->Start();
    if (status.IsError()) return status;
  }
  started_ = true;
  return Res::OK();
}

Res ThreadPool::ScheduleWithFuture(Runnable* job, Future* future) {
  if (job == nullptr) {
    return Res(THREADPOOL_SCHEDULE_FAILED, "cannot schedule a null job");
  }
  MutexLock lock(&queue_mu_);
  if (stopped_) {
    delete job;
    return Res(THREADPOOL_SCHEDULE_FAILED, "");
  }
  tasks_.push_back(new Task(job, future));
  {
    MutexLock counter_lock(&counter_mu_);
    // idle_ counts created workers without a task, even ones not yet started. With one idle
    // worker, a queue of 2 adds a second worker if max_workers_ allows it; a queue of 1 does not.
    if (idle_ < static_cast<int>(tasks_.size()) &&
        static_cast<int>(workers_.size()) < max_workers_) {
      ThreadPoolThread* worker = new ThreadPoolThread(this);
      workers_.push_back(worker);
      ++idle_;
      if (started_) {
        Res status = worker->Start();
        if (status.IsError()) {
          // The task stays queued: wake a worker that may be waiting.
          work_cv_.Signal();
          return status;
        }
      }
    }
  }
  work_cv_.Signal();
  return Res::OK();
}

bool ThreadPool::TakeTask(ThreadPoolThread* worker) {
  MutexLock lock(&queue_mu_);
  // Done under queue_mu_ because Shutdown follows current_ under the same lock to interrupt the
  // job. The job's destructor therefore runs with that lock held.
  delete worker->current_;
  worker->current_ = nullptr;
  // Stopping is tested before the queue, so tasks still queued at shutdown are left for JoinAll to
  // delete.
  while (!stopped_) {
    if (!tasks_.empty()) {
      {
        MutexLock counter_lock(&counter_mu_);
        --idle_;
      }
      worker->current_ = tasks_.front();
      tasks_.pop_front();
      return true;
    }
    work_cv_.Wait(&queue_mu_);
  }
  return false;
}

void ThreadPool::TaskFinished() {
  MutexLock counter_lock(&counter_mu_);
  ++idle_;
}

Res ThreadPool::Shutdown() {
  MutexLock lock(&queue_mu_);
  if (stopped_) return Res(THREADPOOL_ALREADY_SHUTDOWN, "");
  stopped_ = true;
  work_cv_.SignalAll();
  for (ThreadPoolThread* worker : workers_) {
    // A job taken but not yet begun is interrupted too; its flag is never lowered, so Run sees it
    // when it polls.
    if (worker->current_ != nullptr) worker->current_->job->Interrupt();
  }
  return Res::OK();
}

void ThreadPool::JoinAll() {
  // Workers wait for work until the pool stops; joining a running pool would
  // never return.
  Shutdown();
  {
    // Held through the joins, so a concurrent JoinAll returns only once the workers are gone.
    MutexLock lock(&join_mu_);
    // A stopped pool adds no worker, so the list taken here is complete.
    std::vector<ThreadPoolThread*> workers;
    {
      MutexLock queue_lock(&queue_mu_);
      // Taken out so that queue_mu_ is free during the joins: a worker needs it in TakeTask to see
      // the stop and leave.
      workers.swap(workers_);
    }
    for (size_t i = 0; i < workers.size(); ++i) {
      Res status = workers[i]->Join();
      if (status.IsError()) {
        LOG(ERROR) << "Faild to Join thread " << i << ": " << status;
      }
      delete workers[i];
    }
  }
  MutexLock lock(&queue_mu_);
  for (Task* task : tasks_) delete task;
  tasks_.clear();
}

int ThreadPool::num_workers() const {
  MutexLock lock(&queue_mu_);
  return static_cast<int>(workers_.size());
}

}  // namespace vesko
