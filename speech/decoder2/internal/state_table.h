// The search space's map from graph state to state record: a dense
// open-addressing hash map of int32 keys over pooled records.
//
// DenseStateMap<V>: empty key -1, deleted key -2 (graph states are never
// negative); at least 32 buckets, a power of two; the hash of a key is the
// key masked to the bucket count, and collisions probe with growing steps
// (1, 2, 3, ...). Before an insertion that would fill more than 0.8 of the
// buckets the table doubles; after deletions have left fewer than 0.32 of
// them live, the next insertion halves it, never below 32 buckets.
//
// StateTable<Record>: the map plus a pool of records, 1024 a block. When
// the graph's state count is known, UseDirectIndex gives every state below
// it a slot of its own in a flat array (24 bytes per graph state): a lookup
// is one load, with no probing, no tombstones and no rehashing as the
// active set grows and shrinks, and the slot keeps the state's arc span
// once learnt, so a state that is pruned and reached again gets its record
// without asking the FST. States outside the array (none in a well-formed
// graph) still go through the map.
#ifndef SPEECH_DECODER2_INTERNAL_STATE_TABLE_H_
#define SPEECH_DECODER2_INTERNAL_STATE_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/decoder2/internal/mem_chunk.h"

namespace speech_decoder {

template <typename V>
class DenseStateMap {
 public:
  static constexpr int32_t kEmptyKey = -1;
  static constexpr int32_t kDeletedKey = -2;
  static constexpr size_t kMinBuckets = 32;

  DenseStateMap() { buckets_.assign(kMinBuckets, Bucket{kEmptyKey, V()}); }

  // The value under key, or null.
  V* Find(int32_t key) {
    const size_t b = FindBucket(key);
    return b == kNone ? nullptr : &buckets_[b].value;
  }
  const V* Find(int32_t key) const {
    const size_t b = FindBucket(key);
    return b == kNone ? nullptr : &buckets_[b].value;
  }

  // The value under key; a new key gets a value-initialised V. The reference
  // is valid until the next insertion.
  V& FindOrInsert(int32_t key, bool* inserted = nullptr) {
    DCHECK_GE(key, 0);
    const size_t found = FindBucket(key);
    if (found != kNone) {
      if (inserted != nullptr) *inserted = false;
      return buckets_[found].value;
    }
    if (inserted != nullptr) *inserted = true;
    PrepareInsertion();
    const size_t mask = buckets_.size() - 1;
    size_t b = static_cast<size_t>(key) & mask;
    for (size_t probes = 1; buckets_[b].key >= 0; ++probes) {
      b = (b + probes) & mask;
    }
    if (buckets_[b].key == kDeletedKey) --deleted_;
    buckets_[b] = Bucket{key, V()};
    ++live_;
    return buckets_[b].value;
  }

  // Asks the processor to fetch the key's home bucket (a hint only).
  void Prefetch(int32_t key) const {
    __builtin_prefetch(&buckets_[static_cast<size_t>(key) & (buckets_.size() - 1)]);
  }

  // Marks the key's bucket deleted; false when the key is absent.
  bool Erase(int32_t key) {
    const size_t b = FindBucket(key);
    if (b == kNone) return false;
    buckets_[b] = Bucket{kDeletedKey, V()};
    --live_;
    ++deleted_;
    consider_shrink_ = true;
    return true;
  }

  // Empties every bucket; the bucket count stays.
  void Clear() {
    for (Bucket& bucket : buckets_) bucket = Bucket{kEmptyKey, V()};
    live_ = 0;
    deleted_ = 0;
    consider_shrink_ = false;
  }

  // Calls f(key, value) for every live entry.
  template <typename F>
  void ForEach(F&& f) {
    for (Bucket& bucket : buckets_) {
      if (bucket.key >= 0) f(bucket.key, bucket.value);
    }
  }

  size_t size() const { return live_; }
  size_t num_deleted() const { return deleted_; }
  size_t bucket_count() const { return buckets_.size(); }

 private:
  struct Bucket {
    int32_t key;
    V value;
  };
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  static size_t EnlargeThreshold(size_t buckets) {
    return static_cast<size_t>(static_cast<double>(buckets) * 0.8);
  }
  static size_t ShrinkThreshold(size_t buckets) {
    return static_cast<size_t>(static_cast<double>(buckets) * 0.32);
  }

  size_t FindBucket(int32_t key) const {
    if (key < 0) return kNone;
    const size_t mask = buckets_.size() - 1;
    size_t b = static_cast<size_t>(key) & mask;
    for (size_t probes = 1; buckets_[b].key != kEmptyKey; ++probes) {
      if (buckets_[b].key == key) return b;
      if (probes > mask) return kNone;  // every bucket visited
      b = (b + probes) & mask;
    }
    return kNone;
  }

  // Shrinks after deletions, then grows (or just drops the deleted buckets)
  // so that one more entry fits under the load limit.
  void PrepareInsertion() {
    size_t target = buckets_.size();
    if (consider_shrink_) {
      consider_shrink_ = false;
      while (target > kMinBuckets && live_ < ShrinkThreshold(target)) {
        target /= 2;
      }
    }
    if (live_ + deleted_ + 1 > EnlargeThreshold(target)) {
      while (live_ + 1 > EnlargeThreshold(target)) {
        CHECK(target <= std::numeric_limits<size_t>::max() / 2)
            << "Growing hashtable overflows size_type";
        target *= 2;
      }
    }
    if (target != buckets_.size() || live_ + deleted_ + 1 > EnlargeThreshold(target)) {
      Rehash(target);
    }
  }

  void Rehash(size_t buckets) {
    CHECK(buckets <= buckets_.max_size()) << "size will exceed max_size";
    std::vector<Bucket> old(buckets, Bucket{kEmptyKey, V()});
    old.swap(buckets_);
    const size_t mask = buckets - 1;
    for (Bucket& bucket : old) {
      if (bucket.key < 0) continue;
      size_t b = static_cast<size_t>(bucket.key) & mask;
      for (size_t probes = 1; buckets_[b].key != kEmptyKey; ++probes) {
        b = (b + probes) & mask;
      }
      buckets_[b] = std::move(bucket);
    }
    deleted_ = 0;
  }

  std::vector<Bucket> buckets_;
  size_t live_ = 0;
  size_t deleted_ = 0;
  bool consider_shrink_ = false;
};

// The arcs of a graph state as a direct slot remembers them.
struct StateArcSpan {
  const void* arcs = nullptr;
  int32_t num_arcs = -1;  // -1: not learnt yet
  bool has_input_epsilons = false;
};

template <typename Record>
class StateTable {
 public:
  StateTable() : pool_(static_cast<int32_t>(sizeof(Record)), 1024) {
    static_assert(alignof(Record) <= alignof(void*),
                  "records are aligned for pointers only");
  }
  ~StateTable() { Clear(); }
  StateTable(const StateTable&) = delete;
  StateTable& operator=(const StateTable&) = delete;

  using ArcSpan = StateArcSpan;

  // Gives states [0, num_states) direct slots (none for num_states <= 0);
  // every record is returned to the pool first.
  void UseDirectIndex(int32_t num_states) {
    Clear();
    direct_.assign(static_cast<size_t>(std::max<int32_t>(0, num_states)),
                   DirectSlot());
    direct_.shrink_to_fit();
  }
  // The arc span of a state with a direct slot, else null.
  ArcSpan* Span(int32_t state) {
    return IsDirect(state) ? &direct_[static_cast<size_t>(state)].span
                           : nullptr;
  }

  // The record slot of a state; a new state's slot holds null. The
  // reference is valid until the next insertion.
  Record*& FindOrInsert(int32_t state, bool* inserted = nullptr) {
    if (IsDirect(state)) {
      Record*& slot = direct_[static_cast<size_t>(state)].record;
      if (inserted != nullptr) *inserted = slot == nullptr;
      return slot;
    }
    return map_.FindOrInsert(state, inserted);
  }
  // The state's record, or null.
  Record* Find(int32_t state) const {
    if (IsDirect(state)) return direct_[static_cast<size_t>(state)].record;
    Record* const* slot = map_.Find(state);
    return slot == nullptr ? nullptr : *slot;
  }
  void Erase(int32_t state) {
    if (IsDirect(state)) {
      direct_[static_cast<size_t>(state)].record = nullptr;
    } else {
      map_.Erase(state);
    }
  }
  void Prefetch(int32_t state) const {
    if (IsDirect(state)) {
      __builtin_prefetch(&direct_[static_cast<size_t>(state)]);
    } else {
      map_.Prefetch(state);
    }
  }
  // Fetches the state's record, when it has one, into the cache (a hint).
  void PrefetchRecord(int32_t state) const {
    if (Record* record = Find(state)) __builtin_prefetch(record);
  }

  // A default-constructed record from the pool, and its return.
  Record* NewRecord() { return new (pool_.Alloc()) Record(); }
  void FreeRecord(Record* record) {
    record->~Record();
    pool_.Free(record);
  }

  // Returns every record in the table to the pool and empties the table.
  void Clear() {
    map_.ForEach([this](int32_t, Record*& record) {
      if (record != nullptr) FreeRecord(record);
    });
    map_.Clear();
    // The walk ends with the last record in use.
    for (size_t i = 0; i < direct_.size() && pool_.live() > 0; ++i) {
      DirectSlot& slot = direct_[i];
      if (slot.record != nullptr) {
        FreeRecord(slot.record);
        slot.record = nullptr;
      }
    }
  }

  // Records in use: the number of active states.
  int32_t NumActive() const { return static_cast<int32_t>(pool_.live()); }
  // States in the table: the map's keys and the direct slots that hold a
  // record (counted by a walk; for tests and tools).
  size_t size() const {
    size_t n = map_.size();
    for (const DirectSlot& slot : direct_) n += slot.record != nullptr;
    return n;
  }
  const DenseStateMap<Record*>& map() const { return map_; }
  size_t num_direct() const { return direct_.size(); }

 private:
  bool IsDirect(int32_t state) const {
    return static_cast<uint32_t>(state) < direct_.size();
  }

  struct DirectSlot {
    Record* record = nullptr;
    ArcSpan span;
  };

  DenseStateMap<Record*> map_;
  std::vector<DirectSlot> direct_;
  MemChunk pool_;
};

// Graph state -> slot, a small number a state holds while it is active and
// gives back when it is released; freed slots are reused first, so arrays
// indexed by slot stay as small as the largest active set. Each slot
// carries one int32 value for its user, beside the slot's state. When the
// graph's state count is known, UseDirectIndex keeps the slot of every
// state below it in a flat array (4 bytes per graph state) beside the
// state's arc span once learnt (16 bytes, read only when the state becomes
// active); other states go through the dense map, which forgets a state
// when its slot is released.
//
// A direct entry is not rewritten when its slot is released or the slots
// are cleared: it names the state's slot only while that slot holds the
// state, which the lookup checks in the compact slot array. Releasing a
// slot thus writes only there, not into the per-graph-state array, which
// is far larger than the cache.
class StateSlots {
 public:
  StateSlots() = default;
  StateSlots(const StateSlots&) = delete;
  StateSlots& operator=(const StateSlots&) = delete;

  // Gives states [0, num_states) direct entries (none for num_states <= 0);
  // every slot is released first.
  void UseDirectIndex(int32_t num_states) {
    Clear();
    const size_t n = static_cast<size_t>(std::max<int32_t>(0, num_states));
    direct_.assign(n, -1);
    direct_.shrink_to_fit();
    spans_.assign(n, StateArcSpan());
    spans_.shrink_to_fit();
  }

  // The state's slot, or -1.
  int32_t Find(int32_t state) const {
    if (IsDirect(state)) return DirectSlot(state);
    const int32_t* slot = map_.Find(state);
    return slot == nullptr ? -1 : *slot;
  }
  // The state's slot; a state without one gets a new slot.
  int32_t FindOrInsert(int32_t state, bool* inserted) {
    if (IsDirect(state)) {
      const int32_t slot = DirectSlot(state);
      *inserted = slot < 0;
      if (slot >= 0) return slot;
      const int32_t added = NewSlot(state);
      direct_[static_cast<size_t>(state)] = added;
      return added;
    }
    bool added = false;
    int32_t* entry = &map_.FindOrInsert(state, &added);
    if (added) *entry = -1;
    *inserted = *entry < 0;
    if (*inserted) *entry = NewSlot(state);
    return *entry;
  }
  // Gives the slot back; its state has none until inserted again.
  void Release(int32_t slot) {
    SlotInfo& info = slots_[static_cast<size_t>(slot)];
    const int32_t state = info.state;
    DCHECK_GE(state, 0);
    if (!IsDirect(state)) map_.Erase(state);
    info.state = -1;
    free_.push_back(slot);
    --live_;
  }
  // Releases every slot; slot numbers start again from 0. Direct entries
  // stay as they are: none names a slot its state holds.
  void Clear() {
    map_.Clear();
    slots_.clear();
    free_.clear();
    live_ = 0;
  }

  int32_t& value(int32_t slot) { return slots_[static_cast<size_t>(slot)].value; }
  int32_t value(int32_t slot) const { return slots_[static_cast<size_t>(slot)].value; }
  // The arc span of a state with a direct entry, else null.
  StateArcSpan* Span(int32_t state) {
    return IsDirect(state) ? &spans_[static_cast<size_t>(state)] : nullptr;
  }
  // Asks the processor to fetch the state's entry (a hint only).
  void Prefetch(int32_t state) const {
    if (IsDirect(state)) {
      __builtin_prefetch(&direct_[static_cast<size_t>(state)]);
    } else {
      map_.Prefetch(state);
    }
  }

  // Slots held: the number of active states.
  int32_t NumActive() const { return live_; }
  // Slot numbers handed out so far (held or free).
  size_t num_slots() const { return slots_.size(); }
  size_t num_direct() const { return direct_.size(); }
  const DenseStateMap<int32_t>& map() const { return map_; }

 private:
  struct SlotInfo {
    int32_t state;  // -1 while the slot is free
    int32_t value;
  };

  bool IsDirect(int32_t state) const {
    return static_cast<uint32_t>(state) < direct_.size();
  }
  // The direct entry's slot when that slot is still the state's, else -1.
  int32_t DirectSlot(int32_t state) const {
    const int32_t slot = direct_[static_cast<size_t>(state)];
    if (slot < 0 || static_cast<size_t>(slot) >= slots_.size() ||
        slots_[static_cast<size_t>(slot)].state != state) {
      return -1;
    }
    return slot;
  }
  int32_t NewSlot(int32_t state) {
    ++live_;
    if (!free_.empty()) {
      const int32_t slot = free_.back();
      free_.pop_back();
      slots_[static_cast<size_t>(slot)].state = state;
      return slot;
    }
    slots_.push_back(SlotInfo{state, 0});
    return static_cast<int32_t>(slots_.size() - 1);
  }

  std::vector<int32_t> direct_;
  std::vector<StateArcSpan> spans_;
  DenseStateMap<int32_t> map_;
  std::vector<SlotInfo> slots_;
  std::vector<int32_t> free_;
  int32_t live_ = 0;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_STATE_TABLE_H_
