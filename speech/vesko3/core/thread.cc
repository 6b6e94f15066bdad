#include "speech/vesko3/core/thread.h"

#include <cstring>
#include <iostream>
#include <string>

#include "base/logging.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

// The system's text for an error number (strerror is not thread-safe).
std::string ErrnoText(int e) {
  char buffer[256];
  return strerror_r(e, buffer, sizeof(buffer));
}

void WriteJoinFailure(const std::string& text) {
  std::cerr << "Thread join failed: " << text << "\n";
}

JoinFailureReporter join_failure_reporter = &WriteJoinFailure;

}  // namespace

void SetJoinFailureReporter(JoinFailureReporter reporter) {
  join_failure_reporter = reporter != nullptr ? reporter : &WriteJoinFailure;
}

void Runnable::Interrupt() {
  MutexLock lock(&mu_);
  interrupted_ = true;
}

bool Runnable::IsInterrupted() const {
  MutexLock lock(&mu_);
  return interrupted_;
}

Thread::~Thread() {
  if (created_ && !pthread_equal(handle_, pthread_self())) {
    LOG(ERROR) << "Thread deleted before it was joined; joining it now.";
    pthread_join(handle_, nullptr);
  }
}

Res Thread::Run() { return Res::OK(); }

void* Thread::Body(void* arg) {
  Thread* thread = static_cast<Thread*>(arg);
  Res status = thread->Run();
  thread->result_ = status;
  return nullptr;
}

Res Thread::Start() {
  if (created_) return Res(CREATE_THREAD_FAILED, "Thread already created.");
  const int e = pthread_create(&handle_, nullptr, &Thread::Body, this);
  if (e != 0) {
    const std::string text = ErrnoText(e);
    LOG(ERROR) << "Thread create failed: " << text << "\n";
    return Res(CREATE_THREAD_FAILED, text);
  }
  created_ = true;
  return Res::OK();
}

Res Thread::Join() {
  if (!created_) {
    return Res(JOIN_THREAD_FAILED, "Join called on an uncreated thread.");
  }
  const int e = pthread_join(handle_, nullptr);
  if (e != 0) {
    // Not joined: the thread may still be writing its result, so the result
    // is not looked at.
    const std::string text = ErrnoText(e);
    join_failure_reporter(text);
    return Res(JOIN_THREAD_FAILED, text);
  }
  // Joined: the handle is spent, so a second Join must not join it again,
  // whatever this one returns.
  created_ = false;
  if (result_.IsError()) return result_;
  return Res::OK();
}

}  // namespace vesko
