// A small arena allocator for the base layer's own records, served from
// mapped pages and never from malloc. Each arena keeps its free blocks in a
// skip list ordered by address and merges neighbours when a block is freed.
//
// Arenas: the default arena reports allocations and frees to the malloc
// hooks; the unhooked arena calls no hook; the async-signal-safe arena calls
// no hook, blocks all signals while its lock is held and maps memory with the
// hook-free system call, so it may be used from signal handlers.
#ifndef CAMTRACK_BASE_LOW_LEVEL_ALLOC_H_
#define CAMTRACK_BASE_LOW_LEVEL_ALLOC_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace camtrack {

class LowLevelAlloc {
 public:
  struct Arena;

  // Null for size 0. Alloc uses the default arena.
  static void* Alloc(size_t size);
  // A null arena is fatal ("must pass a valid arena").
  static void* AllocWithArena(size_t size, Arena* arena);
  // Returns a block to the arena it came from; null is ignored.
  static void Free(void* ptr);

  static Arena* DefaultArena();
  static Arena* UnhookedArena();
  static Arena* UnhookedAsyncSigSafeArena();

  // Test support: the free blocks of an arena as (address, size) in list
  // order, and the arena's count of live allocations.
  static std::vector<std::pair<uintptr_t, size_t>> FreeBlocksForTest(Arena* arena);
  static int32_t AllocationCountForTest(Arena* arena);
};

}  // namespace camtrack

#endif  // CAMTRACK_BASE_LOW_LEVEL_ALLOC_H_
