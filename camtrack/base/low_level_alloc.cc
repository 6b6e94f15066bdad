#include "camtrack/base/low_level_alloc.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>

#include "base/once.h"
#include "camtrack/base/malloc_hook.h"
#include "camtrack/base/raw_logging.h"
#include "camtrack/base/spinlock.h"

namespace camtrack {
namespace {

constexpr int kMaxLevel = 30;
constexpr size_t kRoundUp = 32;
constexpr size_t kMinSize = 64;

// Header magic words, XOR-ed with the header's address.
constexpr uintptr_t kMagicAllocated = 0xA110C8EDu;
constexpr uintptr_t kMagicUnallocated = 0x5EEDF4EEu;

enum ArenaFlags : uint32_t {
  kCallMallocHook = 1,
  kAsyncSignalSafe = 2,
};

// A block: a 32-byte header, then either the caller's bytes or, while free,
// the skip-list links.
struct AllocList {
  struct Header {
    uintptr_t size;                 // bytes, header included
    uintptr_t magic;                // Magic(kMagic..., &header)
    LowLevelAlloc::Arena* arena;    // owning arena
    void* dummy_for_alignment;
  } header;
  int levels;                       // free blocks only
  AllocList* next[kMaxLevel];       // only levels entries exist in a block
};
static_assert(sizeof(AllocList::Header) == 32, "header is 32 bytes");

uintptr_t Magic(uintptr_t magic, const AllocList::Header* ptr) {
  return magic ^ reinterpret_cast<uintptr_t>(ptr);
}

size_t CheckedAdd(size_t a, size_t b) {
  const size_t sum = a + b;
  RAW_CHECK(sum >= a, "LowLevelAlloc arithmetic overflow");
  return sum;
}

size_t RoundUp(size_t addr, size_t align) {
  return CheckedAdd(addr, align - 1) & ~(align - 1);
}

// The number of halvings of size above base.
int IntLog2(size_t size, size_t base) {
  int result = 0;
  for (size_t i = size; i > base; i >>= 1) ++result;
  return result;
}

// Counts generator steps until bit 30 is set.
int Random(uint32_t* state) {
  uint32_t r = *state;
  int result = 1;
  while ((((r = r * 1103515245 + 12345) >> 30) & 1) == 0) ++result;
  *state = r;
  return result;
}

// Skip-list levels of a block of size bytes; random is null for the level a
// search for size starts at.
int SkiplistLevels(size_t size, size_t base, uint32_t* random) {
  const size_t max_fit = (size - offsetof(AllocList, next)) / sizeof(AllocList*);
  int level = IntLog2(size, base) + (random != nullptr ? Random(random) : 1);
  if (static_cast<size_t>(level) > max_fit) level = static_cast<int>(max_fit);
  if (level > kMaxLevel - 1) level = kMaxLevel - 1;
  RAW_CHECK(level >= 1, "block not big enough for even one level");
  return level;
}

// Fills prev[] with the predecessors of e at every level; returns the block
// after prev[0] (e itself when e is in the list).
AllocList* SkiplistSearch(AllocList* head, AllocList* e, AllocList** prev) {
  AllocList* p = head;
  for (int level = head->levels - 1; level >= 0; --level) {
    for (AllocList* n; (n = p->next[level]) != nullptr && n < e;) p = n;
    prev[level] = p;
  }
  return head->levels == 0 ? nullptr : prev[0]->next[0];
}

void SkiplistInsert(AllocList* head, AllocList* e, AllocList** prev) {
  SkiplistSearch(head, e, prev);
  for (; head->levels < e->levels; ++head->levels) {
    prev[head->levels] = head;
  }
  for (int i = 0; i != e->levels; ++i) {
    e->next[i] = prev[i]->next[i];
    prev[i]->next[i] = e;
  }
}

void SkiplistDelete(AllocList* head, AllocList* e, AllocList** prev) {
  AllocList* found = SkiplistSearch(head, e, prev);
  RAW_CHECK(e == found, "element not in freelist");
  for (int i = 0; i != e->levels && prev[i]->next[i] == e; ++i) {
    prev[i]->next[i] = e->next[i];
  }
  while (head->levels > 0 && head->next[head->levels - 1] == nullptr) {
    --head->levels;
  }
}

}  // namespace

struct LowLevelAlloc::Arena {
  explicit Arena(uint32_t flags_in)
      : flags(flags_in),
        pagesize(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    freelist.header.size = 0;
    freelist.header.magic = Magic(kMagicUnallocated, &freelist.header);
    freelist.header.arena = this;
    freelist.levels = 0;
    for (AllocList*& n : freelist.next) n = nullptr;
  }

  SpinLock mu;
  AllocList freelist;  // head of the free list; its size is 0
  int32_t allocation_count = 0;
  const uint32_t flags;
  const size_t pagesize;
  const size_t roundup = kRoundUp;
  const size_t min_size = kMinSize;
  uint32_t random = 0;
};

namespace {

base::OnceControl g_arenas_once{0};
alignas(LowLevelAlloc::Arena) unsigned char g_default_storage[sizeof(LowLevelAlloc::Arena)];
alignas(LowLevelAlloc::Arena) unsigned char g_unhooked_storage[sizeof(LowLevelAlloc::Arena)];
alignas(LowLevelAlloc::Arena) unsigned char g_async_storage[sizeof(LowLevelAlloc::Arena)];

void CreateArenas() {
  new (g_default_storage) LowLevelAlloc::Arena(kCallMallocHook);
  new (g_unhooked_storage) LowLevelAlloc::Arena(0);
  new (g_async_storage) LowLevelAlloc::Arena(kAsyncSignalSafe);
}

// Holds an arena's lock; for the async-signal-safe arena all signals are
// blocked while it is held.
class ArenaLock {
 public:
  explicit ArenaLock(LowLevelAlloc::Arena* arena) : arena_(arena) {
    if ((arena_->flags & kAsyncSignalSafe) != 0) {
      sigset_t all;
      sigfillset(&all);
      mask_valid_ = pthread_sigmask(SIG_BLOCK, &all, &mask_) == 0;
    }
    arena_->mu.Lock();
  }
  ~ArenaLock() { Leave(); }
  void Leave() {
    if (left_) return;
    left_ = true;
    arena_->mu.Unlock();
    if (mask_valid_) pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  ArenaLock(const ArenaLock&) = delete;
  ArenaLock& operator=(const ArenaLock&) = delete;

 private:
  LowLevelAlloc::Arena* const arena_;
  bool left_ = false;
  bool mask_valid_ = false;
  sigset_t mask_;
};

// The next block after prev at level i, checked.
AllocList* Next(int i, AllocList* prev, LowLevelAlloc::Arena* arena) {
  RAW_CHECK(i < prev->levels, "too few levels in Next()");
  AllocList* next = prev->next[i];
  if (next != nullptr) {
    RAW_CHECK(next->header.magic == Magic(kMagicUnallocated, &next->header),
              "bad magic number in Next()");
    RAW_CHECK(next->header.arena == arena, "bad arena pointer in Next()");
    if (prev != &arena->freelist) {
      RAW_CHECK(prev < next, "unordered freelist");
      RAW_CHECK(reinterpret_cast<char*>(prev) + prev->header.size <
                    reinterpret_cast<char*>(next),
                "malformed freelist");
    }
  }
  return next;
}

// Merges a with the block after it when they touch.
void Coalesce(AllocList* a) {
  AllocList* n = a->next[0];
  if (n != nullptr && reinterpret_cast<char*>(a) + a->header.size ==
                          reinterpret_cast<char*>(n)) {
    LowLevelAlloc::Arena* arena = a->header.arena;
    a->header.size += n->header.size;
    n->header.magic = 0;
    n->header.arena = nullptr;
    AllocList* prev[kMaxLevel];
    SkiplistDelete(&arena->freelist, n, prev);
    SkiplistDelete(&arena->freelist, a, prev);
    a->levels = SkiplistLevels(a->header.size, arena->min_size, &arena->random);
    SkiplistInsert(&arena->freelist, a, prev);
  }
}

// Puts the allocated block whose user bytes start at v on the free list and
// merges it with its neighbours.
void AddToFreelist(void* v, LowLevelAlloc::Arena* arena) {
  AllocList* f = reinterpret_cast<AllocList*>(reinterpret_cast<char*>(v) -
                                              sizeof(f->header));
  RAW_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header),
            "bad magic number in AddToFreelist()");
  RAW_CHECK(f->header.arena == arena, "bad arena pointer in AddToFreelist()");
  f->levels = SkiplistLevels(f->header.size, arena->min_size, &arena->random);
  AllocList* prev[kMaxLevel];
  SkiplistInsert(&arena->freelist, f, prev);
  f->header.magic = Magic(kMagicUnallocated, &f->header);
  Coalesce(f);        // with the block after it
  Coalesce(prev[0]);  // with the block before it
}

}  // namespace

LowLevelAlloc::Arena* LowLevelAlloc::DefaultArena() {
  base::CallOnce(&g_arenas_once, &CreateArenas);
  return reinterpret_cast<Arena*>(g_default_storage);
}

LowLevelAlloc::Arena* LowLevelAlloc::UnhookedArena() {
  base::CallOnce(&g_arenas_once, &CreateArenas);
  return reinterpret_cast<Arena*>(g_unhooked_storage);
}

LowLevelAlloc::Arena* LowLevelAlloc::UnhookedAsyncSigSafeArena() {
  base::CallOnce(&g_arenas_once, &CreateArenas);
  return reinterpret_cast<Arena*>(g_async_storage);
}

void* LowLevelAlloc::Alloc(size_t size) {
  return AllocWithArena(size, DefaultArena());
}

void* LowLevelAlloc::AllocWithArena(size_t request, Arena* arena) {
  RAW_CHECK(arena != nullptr, "must pass a valid arena");
  if (request == 0) return nullptr;
  void* result;
  {
    ArenaLock lock(arena);
    const size_t req_rnd =
        RoundUp(CheckedAdd(request, sizeof(AllocList::Header)), arena->roundup);
    AllocList* s;
    for (;;) {
      // Every block at least req_rnd long has at least this many levels.
      const int i = SkiplistLevels(req_rnd, arena->min_size, nullptr);
      if (i < arena->freelist.levels) {
        AllocList* before = &arena->freelist;
        while ((s = Next(i, before, arena)) != nullptr &&
               s->header.size < req_rnd) {
          before = s;
        }
        if (s != nullptr) break;
      }
      // Nothing fits: map a multiple of 16 pages and add it to the list.
      const size_t new_pages_size = RoundUp(req_rnd, arena->pagesize * 16);
      void* new_pages;
      if ((arena->flags & kAsyncSignalSafe) != 0) {
        new_pages = MallocHook::UnhookedMMap(nullptr, new_pages_size,
                                             PROT_WRITE | PROT_READ,
                                             MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
      } else {
        new_pages = MallocHook::MMap(nullptr, new_pages_size,
                                     PROT_WRITE | PROT_READ,
                                     MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
      }
      if (new_pages == MAP_FAILED) {
        RAW_LOG(FATAL, "mmap error: %d", errno);
      }
      s = reinterpret_cast<AllocList*>(new_pages);
      s->header.size = new_pages_size;
      s->header.magic = Magic(kMagicAllocated, &s->header);
      s->header.arena = arena;
      AddToFreelist(&s->levels, arena);
    }
    AllocList* prev[kMaxLevel];
    SkiplistDelete(&arena->freelist, s, prev);
    // Split off the rest when it can stand as a block of its own.
    if (CheckedAdd(req_rnd, arena->min_size) <= s->header.size) {
      AllocList* n =
          reinterpret_cast<AllocList*>(req_rnd + reinterpret_cast<char*>(s));
      n->header.size = s->header.size - req_rnd;
      n->header.magic = Magic(kMagicAllocated, &n->header);
      n->header.arena = arena;
      s->header.size = req_rnd;
      AddToFreelist(&n->levels, arena);
    }
    s->header.magic = Magic(kMagicAllocated, &s->header);
    ++arena->allocation_count;
    result = &s->levels;
  }
  if ((arena->flags & kCallMallocHook) != 0) {
    MallocHook::InvokeNewHook(result, request);
  }
  return result;
}

void LowLevelAlloc::Free(void* v) {
  if (v == nullptr) return;
  AllocList* f = reinterpret_cast<AllocList*>(reinterpret_cast<char*>(v) -
                                              sizeof(f->header));
  RAW_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header),
            "bad magic number in Free()");
  Arena* arena = f->header.arena;
  if ((arena->flags & kCallMallocHook) != 0) {
    MallocHook::InvokeDeleteHook(v);
  }
  ArenaLock lock(arena);
  AddToFreelist(v, arena);
  RAW_CHECK(arena->allocation_count > 0, "nothing in arena to free");
  --arena->allocation_count;
}

std::vector<std::pair<uintptr_t, size_t>> LowLevelAlloc::FreeBlocksForTest(
    Arena* arena) {
  std::vector<std::pair<uintptr_t, size_t>> blocks;
  blocks.reserve(4096);
  ArenaLock lock(arena);
  for (AllocList* p = &arena->freelist; (p = Next(0, p, arena)) != nullptr;) {
    if (blocks.size() == blocks.capacity()) break;  // no allocation under the lock
    blocks.emplace_back(reinterpret_cast<uintptr_t>(p), p->header.size);
  }
  return blocks;
}

int32_t LowLevelAlloc::AllocationCountForTest(Arena* arena) {
  ArenaLock lock(arena);
  return arena->allocation_count;
}

}  // namespace camtrack
