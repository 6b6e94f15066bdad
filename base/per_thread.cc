// The per-thread key, its slot blocks and the slot destructors.
#include "base/per_thread.h"

#include <absl/base/internal/raw_logging.h>
#include <absl/synchronization/mutex.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"

namespace {

struct Destructors {
  absl::Mutex mu;
  PerThread::Destructor slots[PerThread::kSlots] = {};
  // Kept apart from slots because a claimed slot may have a null destructor.
  bool taken[PerThread::kSlots] = {};
};

// Never deleted, so a thread that exits during static destruction can still lock it.
Destructors& GetDestructors() {
  static Destructors* destructors = new Destructors;
  return *destructors;
}

// Every live block, so that process-wide code can find them; an entry is
// cleared with its busy flag raised.
struct BlockEntry {
  std::atomic<void**> block{nullptr};
  std::atomic<bool> busy{false};
};
BlockEntry blocks[PerThread::kMaxBlocks];

pthread_key_t MakeKey() {
  pthread_key_t key;
  const int rc = pthread_key_create(&key, PerThread::KeyDest);
  if (rc != 0) {
    absl::raw_logging_internal::RawLog(absl::LogSeverity::kFatal, "per_thread", 163,
                                       "Check %s failed: %s",
                                       "pthread_key_create(&key, KeyDest) == 0",
                                       std::strerror(rc));
  }
  return key;
}

// The local static creates the key on first use, even when another file's static initializer gets
// here before create_key.
pthread_key_t Key() {
  static const pthread_key_t key = MakeKey();
  return key;
}

void** Block(bool create) {
  void** block = static_cast<void**>(pthread_getspecific(Key()));
  if (block != nullptr || !create) return block;
  block = static_cast<void**>(std::calloc(PerThread::kSlots, sizeof(void*)));
  pthread_setspecific(Key(), block);
  // When all kMaxBlocks entries are taken, the block still works for its thread but is not listed.
  for (BlockEntry& entry : blocks) {
    void** expected = nullptr;
    if (entry.block.compare_exchange_strong(expected, block)) break;
  }
  return block;
}

struct CreateKeyAtStartUp {
  CreateKeyAtStartUp() { PerThread::CreateKey(); }
};
CreateKeyAtStartUp create_key;

}  // namespace

void PerThread::CreateKey() { Key(); }

void PerThread::KeyDest(void* value) {
  void** block = static_cast<void**>(value);
  // Copied under the lock and run outside it, so a destructor may itself call AllocateSlot.
  Destructor destructors[kSlots];
  {
    Destructors& d = GetDestructors();
    absl::MutexLock lock(&d.mu);
    std::memcpy(destructors, d.slots, sizeof(destructors));
  }
  // Destructors may read and set slots of this thread again.
  pthread_setspecific(Key(), block);
  // If the destructor of slot 5 sets slot 2, the second pass ends that value; a value it sets in
  // slot 9 is reached in the same pass. What remains after the last pass is dropped without a
  // destructor call.
  for (int pass = 0; pass < kMaxDestructorPasses; ++pass) {
    bool ran = false;
    for (int i = 0; i < kSlots; ++i) {
      if (block[i] != nullptr && destructors[i] != nullptr) {
        void* old = block[i];
        // Cleared before the call, so a value the destructor puts back is kept for the next pass.
        block[i] = nullptr;
        destructors[i](old);
        ran = true;
      }
    }
    if (!ran) break;
  }
  // pthread may call KeyDest again while the key holds a value, which would hand it the freed
  // block.
  pthread_setspecific(Key(), nullptr);
  for (BlockEntry& entry : blocks) {
    if (entry.block.load() == block) {
      entry.busy.store(true);
      entry.block.store(nullptr);
      entry.busy.store(false);
    }
  }
  std::free(block);
}

int PerThread::AllocateSlot(Destructor destructor) {
  Destructors& d = GetDestructors();
  absl::MutexLock lock(&d.mu);
  for (int i = 0; i < kSlots; ++i) {
    if (!d.taken[i]) {
      d.taken[i] = true;
      d.slots[i] = destructor;
      return i;
    }
  }
  return -1;
}

void* PerThread::Get(int slot) {
  CHECK(slot >= 0 && slot < kSlots);
  void** block = Block(false);
  return block != nullptr ? block[slot] : nullptr;
}

// Overwriting a value does not run the slot's destructor on the old one.
void PerThread::Set(int slot, void* value) {
  CHECK(slot >= 0 && slot < kSlots);
  Block(true)[slot] = value;
}
