// A pool of worker threads running queued jobs.
//
//   vesko::ThreadPool pool(/*max_workers=*/1, /*create_now=*/false);
//   pool.Start();
//   vesko::Future done;
//   pool.ScheduleWithFuture(new MyJob, &done);   // the pool owns the job
//   Res status = done.Wait();                    // MyJob::Run's status
//
// Workers are created on demand by scheduling, up to the maximum (or all at
// construction with create_now). Jobs run oldest first, with no pool lock
// held. Shutdown stops the pool: queued jobs are never run, running jobs are
// interrupted (their flag rises) and finish on their own.
#ifndef SPEECH_VESKO3_CORE_THREAD_POOL_H_
#define SPEECH_VESKO3_CORE_THREAD_POOL_H_

#include <list>
#include <vector>

#include "base/mutex.h"
#include "speech/common/status.h"
#include "speech/vesko3/core/thread.h"

namespace vesko {

// Receives the status of one job once it ran, and lets other threads wait
// for it. Not owned by the pool; it must outlive the job's run. A job that
// never runs (dropped at shutdown) never sets its future.
class Future {
 public:
  Future() = default;
  virtual ~Future() = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  // Called by the worker with the job's status; only the first call counts.
  virtual void Set(const Res& status);

  // Blocks until the status is set and returns a copy of it.
  Res Wait();

  bool IsSet() const;

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool set_ = false;
  Res status_;
};

class ThreadPool;

// One worker of a pool.
class ThreadPoolThread : public Thread {
 public:
  explicit ThreadPoolThread(ThreadPool* pool) : pool_(pool) {}
  ~ThreadPoolThread() override;

  // Runs tasks until the pool stops; returns OK.
  Res Run() override;

 private:
  friend class ThreadPool;
  struct Task;

  ThreadPool* const pool_;
  // Owned while it runs and until the next task is taken; guarded by the
  // pool's queue mutex.
  Task* current_ = nullptr;
};

class ThreadPool {
 public:
  // With create_now, max_workers workers are created at once (not started);
  // otherwise scheduling creates them as needed.
  ThreadPool(int max_workers, bool create_now);
  // Shutdown, then JoinAll.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts every worker created so far; the first failure is returned and
  // the pool stays not started. Later workers start as they are created.
  Res Start();

  // Queues job; its status goes to future (if not null) once it ran. The
  // pool takes the job in every case: after Shutdown (or for a null job) it
  // is deleted at once and THREADPOOL_SCHEDULE_FAILED returned. A failure
  // to start a new worker is returned, the job staying queued for the others.
  // Any thread may schedule.
  Res ScheduleWithFuture(Runnable* job, Future* future);
  Res Schedule(Runnable* job) { return ScheduleWithFuture(job, nullptr); }

  // Stops taking and starting jobs, wakes every worker and interrupts the
  // running jobs. THREADPOOL_ALREADY_SHUTDOWN the second time.
  Res Shutdown();

  // Joins and deletes the workers, then deletes the jobs never run. Stops
  // the pool first when Shutdown has not been called, since workers only
  // leave a stopped pool.
  void JoinAll();

  // Workers created so far.
  int num_workers() const;

 private:
  friend class ThreadPoolThread;
  using Task = ThreadPoolThread::Task;

  // Worker side: deletes the worker's previous task and waits for the next;
  // false when the pool stopped.
  bool TakeTask(ThreadPoolThread* worker);
  void TaskFinished();

  mutable Mutex queue_mu_;
  Mutex join_mu_;
  CondVar work_cv_;
  std::vector<ThreadPoolThread*> workers_;  // Owned.
  const int max_workers_;
  int idle_ = 0;  // Guarded by counter_mu_.
  bool started_ = false;
  Mutex counter_mu_;
  bool stopped_ = false;
  std::list<Task*> tasks_;  // Owned, oldest first.
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CORE_THREAD_POOL_H_
