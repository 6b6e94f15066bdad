// Per-thread data of the phone recognizer: one process-wide thread key whose
// value is a block of 512 pointer slots, and one destructor per slot. At
// thread exit the destructors run over the slots that hold values; a
// destructor may set slots again, which starts another pass, up to 4.
#ifndef BASE_PER_THREAD_H_
#define BASE_PER_THREAD_H_

class PerThread {
 public:
  static constexpr int kSlots = 512;
  static constexpr int kMaxDestructorPasses = 4;
  static constexpr int kMaxBlocks = 4096;  // blocks tracked process-wide
  using Destructor = void (*)(void* value);

  // Creates the thread key (done once at start-up); a failure is fatal.
  static void CreateKey();
  // The key's destructor: runs the slot destructors over `block`, then frees it.
  static void KeyDest(void* block);

  // Claims a free slot whose values `destructor` (may be null) ends at
  // thread exit; -1 when all are taken.
  static int AllocateSlot(Destructor destructor);
  // This thread's value of `slot` (null until set).
  static void* Get(int slot);
  static void Set(int slot, void* value);
};

#endif  // BASE_PER_THREAD_H_
