// One-time initialization on a zero-initialized 32-bit control word.
#ifndef BASE_ONCE_H_
#define BASE_ONCE_H_

#include <atomic>
#include <cstdint>

namespace base {

// Control word states; a word only moves forward through them.
inline constexpr uint32_t kOnceInit = 0;
inline constexpr uint32_t kOnceRunning = 0x65C2937B;
inline constexpr uint32_t kOnceWaiter = 0x05A308D2;
inline constexpr uint32_t kOnceDone = 0x3F2D8AB0;

using OnceControl = std::atomic<uint32_t>;

// Runs func(arg) exactly once per control word; every caller returns only
// after it has completed. Callers test for kOnceDone first (see CallOnce).
void OnceInit(OnceControl* control, void (*func)(void*), void* arg);

inline void CallOnce(OnceControl* control, void (*func)(void*), void* arg) {
  if (control->load(std::memory_order_acquire) != kOnceDone) {
    OnceInit(control, func, arg);
  }
}

inline void CallOnce(OnceControl* control, void (*func)()) {
  CallOnce(control, [](void* f) { reinterpret_cast<void (*)()>(f)(); },
           reinterpret_cast<void*>(func));
}

}  // namespace base

#endif  // BASE_ONCE_H_
