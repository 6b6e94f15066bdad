// Process-wide settings of the mutex.
#include "camtrack/base/mutex.h"

namespace camtrack {
namespace {

#if defined(NDEBUG)
// Abseil as packaged by Debian is built without NDEBUG, which leaves its
// lock-order (deadlock) detection on: a global graph updated under a global
// lock on every Lock and Unlock. Optimised builds switch it off at load, as
// an optimised Abseil would have it.
const bool g_deadlock_detection_off = [] {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return true;
}();
#endif

}  // namespace
}  // namespace camtrack
