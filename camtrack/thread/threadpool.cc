/*
 * Runs closures on worker threads that share one queue, with mu_ guarding the queue, the running
 * count and the stop flag. Scheduling appends a closure and signals; a worker takes the front one,
 * runs it unlocked and comes back for more. Shutdown sets the flag, wakes the waiting workers and
 * joins them.
 */
#include "camtrack/thread/threadpool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "camtrack/base/logging.h"

namespace camtrack {

class ThreadPool::Thread {
 public:
  Thread(ThreadPool* pool, const std::string& name) : pool_(pool), name_(name) {
    // Run may begin before this constructor returns; it reads only pool_ and name_, which the
    // initializer list has already set.
    const int rv = pthread_create(&thread_, nullptr, &Thread::Run, this);
    // Without its thread the pool's closures would never run and its
    // destruction would wait forever.
    CHECK(rv == 0) << "cannot start a thread of pool '" << name_
                   << "': " << std::strerror(rv);
  }
  void Join() { pthread_join(thread_, nullptr); }

 private:
  static void* Run(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    SetCurrentThreadName(self->name_);
    self->pool_->WorkerLoop();
    return nullptr;
  }

  ThreadPool* const pool_;
  const std::string name_;
  pthread_t thread_;
};

void SetCurrentThreadName(const std::string& name) {
  if (name.empty()) return;
  char buf[16];
  // Linux allows a thread name 15 characters and a terminator and refuses a longer one, so
  // snprintf cuts the text to fit. A long name loses the id first.
  int rv = std::snprintf(buf, sizeof(buf), "%s/%lld", name.c_str(),
                         static_cast<long long>(syscall(SYS_gettid)));
  CHECK(rv >= 0);
  buf[15] = '\0';
  rv = pthread_setname_np(pthread_self(), buf);
  CHECK(rv == 0);
}

ThreadPool::ThreadPool(int num_threads) {
  if (num_threads == 0) num_threads = 1;
  CHECK(num_threads > 0);
  num_threads_ = num_threads;
}

ThreadPool::~ThreadPool() { Shutdown(); }

void ThreadPool::SetName(const std::string& name) { name_ = name; }

void ThreadPool::StartWorkers() {
  threads_.resize(num_threads_);
  for (auto& thread : threads_) {
    thread = std::make_unique<Thread>(this, name_);
  }
}

void ThreadPool::Schedule(std::function<void()> closure) {
  MutexLock lock(&mu_);
  queue_.push_back(std::move(closure));
  cond_.Signal();
}

bool ThreadPool::TrySchedule(std::function<void()> closure) {
  MutexLock lock(&mu_);
  if (static_cast<int>(queue_.size()) + running_ >= num_threads_) return false;
  queue_.push_back(std::move(closure));
  cond_.Signal();
  return true;
}

void ThreadPool::WorkerLoop() {
  mu_.Lock();
  for (;;) {
    // The queue is looked at before the stop flag, so a stopping worker leaves only once it finds
    // nothing queued.
    if (!queue_.empty()) {
      std::function<void()> closure = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      mu_.Unlock();
      closure();
      // Destroys the captures while mu_ is free: a destructor among them that scheduled work would
      // otherwise block on the mutex its own thread holds.
      closure = nullptr;
      mu_.Lock();
      --running_;
    } else if (stopping_) {
      break;
    } else {
      cond_.Wait(&mu_);
    }
  }
  mu_.Unlock();
}

void ThreadPool::Shutdown() {
  {
    // The lock ends with this block, before the joins, because workers need mu_ to see the flag
    // and leave.
    MutexLock lock(&mu_);
    stopping_ = true;
    cond_.SignalAll();
  }
  for (auto& thread : threads_) {
    if (thread != nullptr) thread->Join();
    thread.reset();
  }
  threads_.clear();
}

}  // namespace camtrack
