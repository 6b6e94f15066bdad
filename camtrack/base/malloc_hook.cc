/*
 * Keeps fixed-size lists of callbacks for memory events and runs them around the mapping system
 * calls. Registration changes a list under one shared spin lock; an event copies the list without
 * the lock and then calls the copy. MMap and MUnmap also offer the call to a replacement hook
 * before going to the kernel, while the unhooked pair goes there directly. The new, delete and
 * sbrk events are only passed on to hooks, and the caller does the work itself.
 */
#include "camtrack/base/malloc_hook.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "camtrack/base/raw_logging.h"
#include "camtrack/base/spinlock.h"

namespace camtrack {
namespace {

constexpr int kHookListMaxValues = 7;

// Guards every change of every list.
SpinLock g_hook_lock;

// A list of hooks of one kind, zero-initialized; readers take a snapshot
// without locking.
template <typename T>
struct HookList {
  std::atomic<intptr_t> end;  // one past the last non-empty slot
  // Hooks are stored as integers, with 0 for an empty slot. Removal can leave empty slots between
  // live ones.
  std::atomic<intptr_t> data[kHookListMaxValues];

  // Takes the lowest empty slot, so holes are refilled before the list grows. Returns false for
  // null or when all slots are taken. Duplicates are not looked for: a hook added twice is called
  // twice.
  bool Add(T hook) {
    if (hook == nullptr) return false;
    SpinLockHolder l(&g_hook_lock);
    int index = 0;
    while (index < kHookListMaxValues &&
           data[index].load(std::memory_order_relaxed) != 0) {
      ++index;
    }
    if (index == kHookListMaxValues) return false;
    // The slot is written before the end moves, so a reader that sees the new end also sees the
    // hook.
    data[index].store(reinterpret_cast<intptr_t>(hook), std::memory_order_release);
    // Filling a hole leaves the end where it is; only a slot at or past the end extends the list.
    if (end.load(std::memory_order_relaxed) <= index) {
      end.store(index + 1, std::memory_order_release);
    }
    return true;
  }

  // Clears the first slot that holds the hook, so other copies stay. Returns false if the hook is
  // null or not listed.
  bool Remove(T hook) {
    if (hook == nullptr) return false;
    SpinLockHolder l(&g_hook_lock);
    const int n = static_cast<int>(end.load(std::memory_order_relaxed));
    int index = 0;
    while (index < n && data[index].load(std::memory_order_relaxed) !=
                            reinterpret_cast<intptr_t>(hook)) {
      ++index;
    }
    if (index == n) return false;
    data[index].store(0, std::memory_order_release);
    // Moves the end back over every trailing empty slot. With hooks A and B, removing A leaves a
    // hole and the end at 2; removing B then takes the end to 0.
    int live = n;
    while (live > 0 && data[live - 1].load(std::memory_order_relaxed) == 0) {
      --live;
    }
    end.store(live, std::memory_order_release);
    return true;
  }

  // Copies the live hooks into out; returns their count.
  int Traverse(T* out) const {
    // The caller's array must have room for kHookListMaxValues entries. The copy is not one atomic
    // view: a hook removed after its slot was read is still called for this event, so its code
    // must stay valid for a while after removal.
    int n = static_cast<int>(end.load(std::memory_order_acquire));
    if (n > kHookListMaxValues) n = kHookListMaxValues;
    int count = 0;
    for (int i = 0; i < n; ++i) {
      const intptr_t v = data[i].load(std::memory_order_acquire);
      // An empty slot may be an old hole or a removal in progress; skipping it packs the copy
      // without gaps and keeps the slot order.
      if (v != 0) out[count++] = reinterpret_cast<T>(v);
    }
    return count;
  }

  // The first hook, or null: the one hook a replacement list calls.
  T First() const {
    T hooks[kHookListMaxValues];
    return Traverse(hooks) > 0 ? hooks[0] : nullptr;
  }

  // Replacement lists hold one hook.
  bool Set(T hook) {
    {
      SpinLockHolder l(&g_hook_lock);
      if (end.load(std::memory_order_relaxed) != 0) return false;
    }
    return Add(hook);
  }
};

HookList<MallocHook::NewHook> g_new_hooks;
HookList<MallocHook::DeleteHook> g_delete_hooks;
HookList<MallocHook::PreMmapHook> g_premmap_hooks;
HookList<MallocHook::MmapHook> g_mmap_hooks;
HookList<MallocHook::MmapReplacement> g_mmap_replacement;
HookList<MallocHook::MunmapHook> g_munmap_hooks;
HookList<MallocHook::MunmapReplacement> g_munmap_replacement;
HookList<MallocHook::MremapHook> g_mremap_hooks;
HookList<MallocHook::PreSbrkHook> g_presbrk_hooks;
HookList<MallocHook::SbrkHook> g_sbrk_hooks;

// The process starts with these three hooks in the first slots of their
// lists; the first of them to run removes all three and runs the layer's
// one-time set-up (nothing in this library). The event then reaches the
// hooks registered by then through the rest of the list being walked, so
// none of them sees it twice.
void InitialNewHook(const void* ptr, size_t size);
void InitialPreMMapHook(const void* start, size_t size, int protection,
                        int flags, int fd, off_t offset);
void InitialPreSbrkHook(ptrdiff_t increment);

// Set by the first initial hook that runs, whichever of the three lists it was called from.
std::atomic<bool> g_initial_hooks_ran{false};

void RemoveInitialHooksOnce() {
  // The exchange lets one caller through. Another thread may hold a copy of a list that still
  // names an initial hook, and its late call then returns here without trying the removal again.
  if (g_initial_hooks_ran.exchange(true, std::memory_order_acq_rel)) return;
  // Each of the three must still be registered, so a failed removal is fatal.
  RAW_CHECK(MallocHook::RemoveNewHook(&InitialNewHook),
            "MallocHook::RemoveNewHook(&InitialNewHook)");
  RAW_CHECK(MallocHook::RemovePreMmapHook(&InitialPreMMapHook),
            "MallocHook::RemovePreMmapHook(&InitialPreMMapHook)");
  RAW_CHECK(MallocHook::RemovePreSbrkHook(&InitialPreSbrkHook),
            "MallocHook::RemovePreSbrkHook(&InitialPreSbrkHook)");
}

void InitialNewHook(const void*, size_t) { RemoveInitialHooksOnce(); }
void InitialPreMMapHook(const void*, size_t, int, int, int, off_t) {
  RemoveInitialHooksOnce();
}
void InitialPreSbrkHook(ptrdiff_t) { RemoveInitialHooksOnce(); }

// The initializer runs during static initialization of the process and serves only to register the
// three hooks; the constant itself carries no information.
const bool g_initial_hooks_installed = [] {
  g_new_hooks.Add(&InitialNewHook);
  g_premmap_hooks.Add(&InitialPreMMapHook);
  g_presbrk_hooks.Add(&InitialPreSbrkHook);
  return true;
}();

}  // namespace

bool MallocHook::AddNewHook(NewHook h) { return g_new_hooks.Add(h); }
bool MallocHook::RemoveNewHook(NewHook h) { return g_new_hooks.Remove(h); }
bool MallocHook::AddDeleteHook(DeleteHook h) { return g_delete_hooks.Add(h); }
bool MallocHook::RemoveDeleteHook(DeleteHook h) { return g_delete_hooks.Remove(h); }
bool MallocHook::AddPreMmapHook(PreMmapHook h) { return g_premmap_hooks.Add(h); }
bool MallocHook::RemovePreMmapHook(PreMmapHook h) { return g_premmap_hooks.Remove(h); }
bool MallocHook::AddMmapHook(MmapHook h) { return g_mmap_hooks.Add(h); }
bool MallocHook::RemoveMmapHook(MmapHook h) { return g_mmap_hooks.Remove(h); }
bool MallocHook::SetMmapReplacement(MmapReplacement h) {
  return g_mmap_replacement.Set(h);
}
bool MallocHook::RemoveMmapReplacement(MmapReplacement h) {
  return g_mmap_replacement.Remove(h);
}
bool MallocHook::AddMunmapHook(MunmapHook h) { return g_munmap_hooks.Add(h); }
bool MallocHook::RemoveMunmapHook(MunmapHook h) { return g_munmap_hooks.Remove(h); }
bool MallocHook::SetMunmapReplacement(MunmapReplacement h) {
  return g_munmap_replacement.Set(h);
}
bool MallocHook::RemoveMunmapReplacement(MunmapReplacement h) {
  return g_munmap_replacement.Remove(h);
}
bool MallocHook::AddMremapHook(MremapHook h) { return g_mremap_hooks.Add(h); }
bool MallocHook::RemoveMremapHook(MremapHook h) { return g_mremap_hooks.Remove(h); }
bool MallocHook::AddPreSbrkHook(PreSbrkHook h) { return g_presbrk_hooks.Add(h); }
bool MallocHook::RemovePreSbrkHook(PreSbrkHook h) { return g_presbrk_hooks.Remove(h); }
bool MallocHook::AddSbrkHook(SbrkHook h) { return g_sbrk_hooks.Add(h); }
bool MallocHook::RemoveSbrkHook(SbrkHook h) { return g_sbrk_hooks.Remove(h); }

// The hooks run from a local copy with no lock held, so a hook may add or remove hooks itself. The
// initial hook depends on this: its removal takes the same non-reentrant lock.
void MallocHook::InvokeNewHook(const void* ptr, size_t size) {
  NewHook hooks[kHookListMaxValues];
  const int n = g_new_hooks.Traverse(hooks);
  for (int i = 0; i < n; ++i) hooks[i](ptr, size);
}

void MallocHook::InvokeDeleteHook(const void* ptr) {
  DeleteHook hooks[kHookListMaxValues];
  const int n = g_delete_hooks.Traverse(hooks);
  for (int i = 0; i < n; ++i) hooks[i](ptr);
}

// Only notifies; the increment is passed on before the caller moves the break, and InvokeSbrkHook
// reports the outcome.
void MallocHook::InvokePreSbrkHook(ptrdiff_t increment) {
  PreSbrkHook hooks[kHookListMaxValues];
  const int n = g_presbrk_hooks.Traverse(hooks);
  for (int i = 0; i < n; ++i) hooks[i](increment);
}

void MallocHook::InvokeSbrkHook(const void* result, ptrdiff_t increment) {
  SbrkHook hooks[kHookListMaxValues];
  const int n = g_sbrk_hooks.Traverse(hooks);
  for (int i = 0; i < n; ++i) hooks[i](result, increment);
}

// Enters the kernel through syscall(), so neither the hooks nor a replaced mmap function is
// reached. On failure syscall() returns -1, which as a pointer equals MAP_FAILED, and sets errno.
void* MallocHook::UnhookedMMap(void* start, size_t size, int protection,
                               int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(
      syscall(SYS_mmap, start, size, protection, flags, fd, offset));
}

int MallocHook::UnhookedMUnmap(void* start, size_t size) {
  return static_cast<int>(syscall(SYS_munmap, start, size));
}

// Runs in a fixed order: the pre-hooks see the request, then the replacement or the kernel carries
// it out, then the hooks see the result together with the original arguments.
void* MallocHook::MMap(void* start, size_t size, int protection, int flags,
                       int fd, off_t offset) {
  {
    PreMmapHook hooks[kHookListMaxValues];
    const int n = g_premmap_hooks.Traverse(hooks);
    for (int i = 0; i < n; ++i) hooks[i](start, size, protection, flags, fd, offset);
  }
  void* result = nullptr;
  MmapReplacement replacement = g_mmap_replacement.First();
  // A replacement that returns false has declined, and the kernel is asked as if none were set.
  // One that returns true must have stored its answer in result.
  if (replacement == nullptr ||
      !replacement(start, size, protection, flags, fd, offset, &result)) {
    result = UnhookedMMap(start, size, protection, flags, fd, offset);
  }
  MmapHook hooks[kHookListMaxValues];
  const int n = g_mmap_hooks.Traverse(hooks);
  // Failed mappings are reported too, with MAP_FAILED as the result, so hooks have to check for
  // it.
  for (int i = 0; i < n; ++i) {
    hooks[i](result, start, size, protection, flags, fd, offset);
  }
  return result;
}

// The hooks run before the unmapping, because once the range is released another thread may be
// given the same addresses. They therefore also see calls that go on to fail or are refused by the
// replacement.
int MallocHook::MUnmap(void* start, size_t size) {
  {
    MunmapHook hooks[kHookListMaxValues];
    const int n = g_munmap_hooks.Traverse(hooks);
    for (int i = 0; i < n; ++i) hooks[i](start, size);
  }
  int result = 0;
  MunmapReplacement replacement = g_munmap_replacement.First();
  if (replacement == nullptr || !replacement(start, size, &result)) {
    result = UnhookedMUnmap(start, size);
  }
  return result;
}

// Has no pre-hooks and no replacement: the kernel is always called, and the hooks then get the
// result, which may be MAP_FAILED, along with both the old and the new range.
void* MallocHook::MRemap(void* old_addr, size_t old_size, size_t new_size,
                         int flags, void* new_addr) {
  void* result = reinterpret_cast<void*>(
      syscall(SYS_mremap, old_addr, old_size, new_size, flags, new_addr));
  MremapHook hooks[kHookListMaxValues];
  const int n = g_mremap_hooks.Traverse(hooks);
  for (int i = 0; i < n; ++i) {
    hooks[i](result, old_addr, old_size, new_size, flags, new_addr);
  }
  return result;
}

// Gives the end of the list and not the number of hooks, so holes before the last live hook are
// counted.
int MallocHook::NewHookListLengthForTest() {
  return static_cast<int>(g_new_hooks.end.load(std::memory_order_acquire));
}

}  // namespace camtrack
