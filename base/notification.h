// A one-shot event: Notify once, WaitForNotification any number of times.
#ifndef BASE_NOTIFICATION_H_
#define BASE_NOTIFICATION_H_

#include "base/mutex.h"

namespace base {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() {
    MutexLock lock(&mu_);
    notified_ = true;
    cv_.SignalAll();
  }
  void WaitForNotification() {
    MutexLock lock(&mu_);
    while (!notified_) cv_.Wait(&mu_);
  }
  bool HasBeenNotified() {
    MutexLock lock(&mu_);
    return notified_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool notified_ = false;
};

}  // namespace base

#endif  // BASE_NOTIFICATION_H_
