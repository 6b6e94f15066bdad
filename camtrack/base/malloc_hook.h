// Hook lists around allocations and the memory-mapping system calls. Each
// event kind has a list of at most 7 hooks, changed under one spin lock and
// read without locking; a "replacement" list calls only its first hook, which
// may perform the call itself. The mapping wrappers here call the pre-hooks,
// let a replacement perform the call or make the system call, then call the
// post-hooks.
#ifndef CAMTRACK_BASE_MALLOC_HOOK_H_
#define CAMTRACK_BASE_MALLOC_HOOK_H_

#include <sys/types.h>

#include <cstddef>

namespace camtrack {

class MallocHook {
 public:
  using NewHook = void (*)(const void* ptr, size_t size);
  using DeleteHook = void (*)(const void* ptr);
  using PreMmapHook = void (*)(const void* start, size_t size, int protection,
                               int flags, int fd, off_t offset);
  using MmapHook = void (*)(const void* result, const void* start, size_t size,
                            int protection, int flags, int fd, off_t offset);
  // True when it performed the mapping and stored its result.
  using MmapReplacement = bool (*)(const void* start, size_t size,
                                   int protection, int flags, int fd,
                                   off_t offset, void** result);
  using MunmapHook = void (*)(const void* ptr, size_t size);
  using MunmapReplacement = bool (*)(const void* ptr, size_t size, int* result);
  using MremapHook = void (*)(const void* result, const void* old_addr,
                              size_t old_size, size_t new_size, int flags,
                              const void* new_addr);
  using PreSbrkHook = void (*)(ptrdiff_t increment);
  using SbrkHook = void (*)(const void* result, ptrdiff_t increment);

  // Add* is false when the list is full or the hook is null; Remove* false
  // when the hook is not in the list.
  static bool AddNewHook(NewHook hook);
  static bool RemoveNewHook(NewHook hook);
  static bool AddDeleteHook(DeleteHook hook);
  static bool RemoveDeleteHook(DeleteHook hook);
  static bool AddPreMmapHook(PreMmapHook hook);
  static bool RemovePreMmapHook(PreMmapHook hook);
  static bool AddMmapHook(MmapHook hook);
  static bool RemoveMmapHook(MmapHook hook);
  static bool SetMmapReplacement(MmapReplacement hook);
  static bool RemoveMmapReplacement(MmapReplacement hook);
  static bool AddMunmapHook(MunmapHook hook);
  static bool RemoveMunmapHook(MunmapHook hook);
  static bool SetMunmapReplacement(MunmapReplacement hook);
  static bool RemoveMunmapReplacement(MunmapReplacement hook);
  static bool AddMremapHook(MremapHook hook);
  static bool RemoveMremapHook(MremapHook hook);
  static bool AddPreSbrkHook(PreSbrkHook hook);
  static bool RemovePreSbrkHook(PreSbrkHook hook);
  static bool AddSbrkHook(SbrkHook hook);
  static bool RemoveSbrkHook(SbrkHook hook);

  static void InvokeNewHook(const void* ptr, size_t size);
  static void InvokeDeleteHook(const void* ptr);
  static void InvokePreSbrkHook(ptrdiff_t increment);
  static void InvokeSbrkHook(const void* result, ptrdiff_t increment);

  // The mapping calls with their hooks.
  static void* MMap(void* start, size_t size, int protection, int flags, int fd,
                    off_t offset);
  static int MUnmap(void* start, size_t size);
  static void* MRemap(void* old_addr, size_t old_size, size_t new_size,
                      int flags, void* new_addr);

  // The system calls themselves, calling no hook (safe in signal handlers).
  static void* UnhookedMMap(void* start, size_t size, int protection, int flags,
                            int fd, off_t offset);
  static int UnhookedMUnmap(void* start, size_t size);

  // The live length of the new-hook list, for tests: it shrinks past
  // trailing empty slots when hooks are removed.
  static int NewHookListLengthForTest();
};

}  // namespace camtrack

#endif  // CAMTRACK_BASE_MALLOC_HOOK_H_
