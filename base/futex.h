// Private futex wait and wake on a 32-bit word.
#ifndef BASE_FUTEX_H_
#define BASE_FUTEX_H_

#include <atomic>
#include <cstdint>

namespace base {

// Returns 0 or -errno.
int FutexWait(std::atomic<uint32_t>* word, uint32_t expected);
int FutexWake(std::atomic<uint32_t>* word, int count);

}  // namespace base

#endif  // BASE_FUTEX_H_
