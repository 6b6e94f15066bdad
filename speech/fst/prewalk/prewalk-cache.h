// Prewalk cache stores: a cache store whose states can be computed in
// advance, written to a stream, read back and then shared read-only by every
// copy of the lazy FST that uses it, while each copy keeps the states it
// expands itself in a private part.
//
// A store has two parts. The shared part (PrewalkSharedCacheStore) is held
// through a shared pointer by every copy of the store; it is open (takes new
// states) until the store is first copied and frozen from then on. The
// private part (an OpenFst HashCacheStore) belongs to one copy and receives
// the states that copy adds once the shared part is frozen. State ids are the
// lazy FST's own; a shared state is found by direct index into a slot vector.
//
// A frozen shared part is read by many threads at once without a lock, so
// nothing that only reads a shared state writes to it: the state type
// PrewalkCacheState keeps its flags in an atomic that is written only when
// bits change, and shared states ignore reference counts (nothing is ever
// evicted from these stores). A shared state that a frozen store is asked to
// complete (copy-on-expand) is copied once into the private part, and the
// copy answers for it from then on.
//
// Image of a store (native byte order, no padding): uint8 gc flag, int64 gc
// limit, int32 slot count n, then for every stored state in increasing slot
// order int32 slot, float32 final weight, int64 arc count m and m arcs of
// (int32 ilabel, int32 olabel, float32 weight, int32 nextstate), then int32 n.
#ifndef SPEECH_FST_PREWALK_PREWALK_CACHE_H_
#define SPEECH_FST_PREWALK_PREWALK_CACHE_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

namespace prewalk_internal {

// Up-front reserves taken from sizes in an image are capped at this many
// elements; containers grow past it as the data actually arrives.
inline constexpr int64_t kMaxReserve = int64_t{1} << 20;

// Block size of the memory pools that shared states and arcs come from.
inline constexpr size_t kPoolBlockSize = 64;

inline size_t CappedReserve(int64_t n) {
  return static_cast<size_t>(std::min(std::max<int64_t>(n, 0), kMaxReserve));
}

// a * b for non-negative a and b, saturated at the int64 maximum.
inline int64_t SaturatedProduct(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  if (a > std::numeric_limits<int64_t>::max() / b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a * b;
}

// The bytes from the position of strm to its end, or -1 when it cannot
// seek; the stream is back at its position.
inline int64_t RemainingBytes(std::istream& strm) {
  const std::streampos pos = strm.tellg();
  if (pos < 0) return -1;
  strm.seekg(0, std::ios::end);
  const std::streampos end = strm.tellg();
  strm.seekg(pos);
  if (end < 0 || !strm) {
    strm.clear(strm.rdstate() & ~std::ios::failbit);
    strm.seekg(pos);
    return -1;
  }
  return static_cast<int64_t>(end - pos);
}

}  // namespace prewalk_internal

// Reads 4-byte and 1-byte values from a stream through a 4096-byte buffer,
// taking at most `limit` bytes from the stream, so that the stream is left
// right after the values when the limit is their exact size.
class PrewalkBufferedReader {
 public:
  static constexpr int32_t kBufferSize = 4096;

  PrewalkBufferedReader(std::istream* strm, int64_t limit);
  PrewalkBufferedReader(const PrewalkBufferedReader&) = delete;
  PrewalkBufferedReader& operator=(const PrewalkBufferedReader&) = delete;

  // Reads one value of 4 bytes (or 1 byte) in native byte order. On a short
  // read sets the failed flag, leaves *value unchanged and returns false.
  template <class T>
  bool Read(T* value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 1,
                  "PrewalkBufferedReader reads 4-byte and 1-byte values");
    if (end_ - pos_ < static_cast<int32_t>(sizeof(T))) Refill();
    if (end_ - pos_ < static_cast<int32_t>(sizeof(T))) {
      failed_ = true;
      return false;
    }
    std::memcpy(value, buffer_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  bool failed() const { return failed_; }
  // Bytes taken from the stream so far.
  int64_t taken() const { return taken_; }

 private:
  void Refill();

  std::istream* strm_;
  char buffer_[kBufferSize];
  int32_t pos_ = 0;
  int32_t end_ = 0;
  int64_t taken_ = 0;
  int64_t limit_;
  bool failed_ = false;
};

// A cached state with the interface of OpenFst's CacheState, safe to read from
// many threads at once once it is complete. States allocated by a shared store
// are marked shared: they ignore reference counts and return no counter from
// MutableRefCount (OpenFst's generic arc iterator decrements through it).
template <class A, class M = PoolAllocator<A>>
class PrewalkCacheState {
 public:
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  using ArcAllocator = M;
  using StateAllocator =
      typename ArcAllocator::template rebind<PrewalkCacheState<A, M>>::other;

  explicit PrewalkCacheState(const ArcAllocator& alloc, bool shared = false)
      : final_weight_(Weight::Zero()), arcs_(alloc), shared_(shared) {}

  // A private copy of `state` (whatever that was), allocating from `alloc`.
  PrewalkCacheState(const PrewalkCacheState& state, const ArcAllocator& alloc)
      : final_weight_(state.final_weight_),
        niepsilons_(state.niepsilons_),
        noepsilons_(state.noepsilons_),
        arcs_(state.arcs_.begin(), state.arcs_.end(), alloc),
        flags_(state.Flags()),
        shared_(false) {}

  PrewalkCacheState(const PrewalkCacheState&) = delete;
  PrewalkCacheState& operator=(const PrewalkCacheState&) = delete;

  // Takes over the content of `state` (final weight, arcs, epsilon counts and
  // flags); the reference count and the shared mark stay.
  void CopyContent(const PrewalkCacheState& state) {
    final_weight_ = state.final_weight_;
    niepsilons_ = state.niepsilons_;
    noepsilons_ = state.noepsilons_;
    arcs_.assign(state.arcs_.begin(), state.arcs_.end());
    flags_.store(state.Flags(), std::memory_order_relaxed);
  }

  void Reset() {
    final_weight_ = Weight::Zero();
    niepsilons_ = 0;
    noepsilons_ = 0;
    ref_count_ = 0;
    flags_.store(0, std::memory_order_relaxed);
    arcs_.clear();
  }

  Weight Final() const { return final_weight_; }
  size_t NumInputEpsilons() const { return niepsilons_; }
  size_t NumOutputEpsilons() const { return noepsilons_; }
  size_t NumArcs() const { return arcs_.size(); }
  const Arc& GetArc(size_t n) const { return arcs_[n]; }
  const Arc* Arcs() const { return !arcs_.empty() ? &arcs_[0] : nullptr; }

  uint8 Flags() const { return flags_.load(std::memory_order_relaxed); }
  int RefCount() const { return ref_count_; }
  bool IsShared() const { return shared_; }
  // Final weight and arcs are both known.
  bool IsComplete() const {
    constexpr uint8 kKnown = kCacheFinal | kCacheArcs;
    return (Flags() & kKnown) == kKnown;
  }

  void SetFinal(Weight weight = Weight::One()) {
    final_weight_ = std::move(weight);
  }

  void ReserveArcs(size_t n) { arcs_.reserve(n); }

  void AddArc(const Arc& arc) {
    IncrementNumEpsilons(arc);
    arcs_.push_back(arc);
  }

  void AddArc(Arc&& arc) {
    IncrementNumEpsilons(arc);
    arcs_.push_back(std::move(arc));
  }

  void PushArc(const Arc& arc) { arcs_.push_back(arc); }
  void PushArc(Arc&& arc) { arcs_.push_back(std::move(arc)); }

  template <class... T>
  void EmplaceArc(T&&... ctor_args) {
    arcs_.emplace_back(std::forward<T>(ctor_args)...);
  }

  // Finishes the epsilon counts after PushArc/EmplaceArc; call only once.
  void SetArcs() {
    for (const auto& arc : arcs_) IncrementNumEpsilons(arc);
  }

  void SetArc(const Arc& arc, size_t n) {
    if (arcs_[n].ilabel == 0) --niepsilons_;
    if (arcs_[n].olabel == 0) --noepsilons_;
    IncrementNumEpsilons(arc);
    arcs_[n] = arc;
  }

  void DeleteArcs() {
    niepsilons_ = 0;
    noepsilons_ = 0;
    arcs_.clear();
  }

  void DeleteArcs(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (arcs_.back().ilabel == 0) --niepsilons_;
      if (arcs_.back().olabel == 0) --noepsilons_;
      arcs_.pop_back();
    }
  }

  // Writes only when the bits change, so touching a state whose flags are
  // already set (every read of a complete shared state) writes nothing.
  void SetFlags(uint8 flags, uint8 mask) const {
    const uint8 old = flags_.load(std::memory_order_relaxed);
    const uint8 updated = static_cast<uint8>((old & ~mask) | flags);
    if (updated != old) flags_.store(updated, std::memory_order_relaxed);
  }

  int IncrRefCount() const { return shared_ ? 0 : ++ref_count_; }
  int DecrRefCount() const { return shared_ ? 0 : --ref_count_; }
  int* MutableRefCount() const { return shared_ ? nullptr : &ref_count_; }

  void* operator new(size_t size, StateAllocator* alloc) {
    return alloc->allocate(1);
  }

  static void Destroy(PrewalkCacheState* state, StateAllocator* alloc) {
    if (state) {
      state->~PrewalkCacheState();
      alloc->deallocate(state, 1);
    }
  }

 private:
  void IncrementNumEpsilons(const Arc& arc) {
    if (arc.ilabel == 0) ++niepsilons_;
    if (arc.olabel == 0) ++noepsilons_;
  }

  Weight final_weight_;
  size_t niepsilons_ = 0;
  size_t noepsilons_ = 0;
  std::vector<Arc, ArcAllocator> arcs_;
  mutable std::atomic<uint8> flags_{0};
  mutable int ref_count_ = 0;
  const bool shared_;
};

// The shared part of a PrewalkCacheStore: states by slot (= state id).
template <class S>
class PrewalkSharedCacheStore {
 public:
  using State = S;
  using Arc = typename State::Arc;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  PrewalkSharedCacheStore()
      : state_alloc_(prewalk_internal::kPoolBlockSize),
        arc_alloc_(prewalk_internal::kPoolBlockSize) {}
  ~PrewalkSharedCacheStore() { Clear(); }
  PrewalkSharedCacheStore(const PrewalkSharedCacheStore&) = delete;
  PrewalkSharedCacheStore& operator=(const PrewalkSharedCacheStore&) = delete;

  // The state in slot s, or null.
  const State* GetState(StateId s) const {
    return s >= 0 && s < static_cast<StateId>(slots_.size()) ? slots_[s]
                                                             : nullptr;
  }
  State* GetSlot(StateId s) {
    return s >= 0 && s < static_cast<StateId>(slots_.size()) ? slots_[s]
                                                             : nullptr;
  }

  // The state in slot s, created empty (growing the slot vector) if absent.
  State* GetMutableState(StateId s) {
    if (s >= static_cast<StateId>(slots_.size())) slots_.resize(s + 1, nullptr);
    State*& state = slots_[s];
    if (!state) {
      state = new (&state_alloc_) State(arc_alloc_, /*shared=*/true);
      ++num_states_;
    }
    return state;
  }

  // Destroys the state in slot s.
  void Delete(StateId s) {
    State*& state = slots_[s];
    if (state) {
      State::Destroy(state, &state_alloc_);
      state = nullptr;
      --num_states_;
    }
  }

  void Clear() {
    for (State*& state : slots_) State::Destroy(state, &state_alloc_);
    slots_.clear();
    slot_count_ = 0;
    num_states_ = 0;
  }

  // Size of the slot vector as stored: at least the count read from an image.
  StateId SlotCount() const {
    return std::max<StateId>(slot_count_, static_cast<StateId>(slots_.size()));
  }
  StateId CountStates() const { return num_states_; }
  // Size of the slot vector in memory (no state lies beyond it).
  StateId VectorSize() const { return static_cast<StateId>(slots_.size()); }

  bool Frozen() const { return frozen_.load(std::memory_order_acquire) != 0; }
  // Several threads may freeze one store at once.
  void Freeze() { frozen_.store(1, std::memory_order_release); }

  // Writes the slot count, every state whose final weight and arcs are known
  // (a state missing either would read back as wrong) and the terminator.
  bool Write(std::ostream& strm) const {
    const int32 n = SlotCount();
    WriteType(strm, n);
    for (int32 i = 0; i < static_cast<int32>(slots_.size()); ++i) {
      const State* state = slots_[i];
      if (!state || !state->IsComplete()) continue;
      WriteType(strm, i);
      WriteType(strm, state->Final().Value());
      WriteType(strm, static_cast<int64>(state->NumArcs()));
      for (size_t a = 0; a < state->NumArcs(); ++a) {
        const Arc& arc = state->GetArc(a);
        WriteType(strm, static_cast<int32>(arc.ilabel));
        WriteType(strm, static_cast<int32>(arc.olabel));
        WriteType(strm, arc.weight.Value());
        WriteType(strm, static_cast<int32>(arc.nextstate));
      }
    }
    WriteType(strm, n);
    return true;
  }

  // Reads an image written by Write; null (with an ERROR line) on failure.
  static PrewalkSharedCacheStore* Read(std::istream& strm) {
    static_assert(sizeof(typename Arc::Label) == 4 &&
                      sizeof(typename Arc::StateId) == 4 &&
                      sizeof(typename Weight::ValueType) == 4,
                  "prewalk cache images hold 32-bit labels, states, weights");
    std::unique_ptr<PrewalkSharedCacheStore> store(
        new PrewalkSharedCacheStore());
    int32 n = 0;
    ReadType(strm, &n);
    bool bad = strm.good() && n < 0;
    // The slots are the composed states of the state table that follows,
    // and each of those takes bytes of the stream (give or take the gaps
    // that table allows): a stored state at a higher slot would size the
    // slot vector past anything the file describes. A large count with few
    // stored states is fine: slots are made only up to the stored ones.
    const int64_t remaining = prewalk_internal::RemainingBytes(strm);
    const int64_t max_slot =
        remaining >= 0 ? remaining + prewalk_internal::kMaxReserve : int64_t{n};
    if (strm && !bad) {
      store->slot_count_ = n;
      store->slots_.reserve(prewalk_internal::CappedReserve(n));
    }
    while (strm && !bad) {
      int32 i = 0;
      ReadType(strm, &i);
      if (!strm || i == n) break;
      if (i < 0 || i > n || i > max_slot) {
        bad = true;
        break;
      }
      typename Weight::ValueType final_weight = 0;
      int64 num_arcs = 0;
      ReadType(strm, &final_weight);
      ReadType(strm, &num_arcs);
      if (!strm) break;
      if (num_arcs < 0) {
        bad = true;
        break;
      }
      State* state = store->GetMutableState(i);
      state->SetFinal(Weight(final_weight));
      state->ReserveArcs(prewalk_internal::CappedReserve(num_arcs));
      PrewalkBufferedReader reader(
          &strm, prewalk_internal::SaturatedProduct(num_arcs, 16));
      for (int64 a = 0; a < num_arcs; ++a) {
        int32 ilabel = 0, olabel = 0, nextstate = 0;
        typename Weight::ValueType weight = 0;
        if (!reader.Read(&ilabel) || !reader.Read(&olabel) ||
            !reader.Read(&weight) || !reader.Read(&nextstate)) {
          bad = true;
          break;
        }
        state->AddArc(Arc(ilabel, olabel, Weight(weight), nextstate));
      }
      state->SetFlags(kCacheFinal | kCacheArcs, kCacheFinal | kCacheArcs);
    }
    if (bad || strm.fail() || strm.bad()) {
      LOG(ERROR) << "PrewalkSharedCacheStore::Read: read failed";
      return nullptr;
    }
    return store.release();
  }

 private:
  std::vector<State*> slots_;
  StateId slot_count_ = 0;  // Slot count read from an image.
  StateId num_states_ = 0;
  typename State::StateAllocator state_alloc_;
  typename State::ArcAllocator arc_alloc_;
  std::atomic<uint8> frozen_{0};
};

// The cache store of a lazy FST whose expansion can be stored and shared (see
// the top of this file). Offers what OpenFst's CacheBaseImpl asks of a store.
template <class S>
class PrewalkCacheStore {
 public:
  using State = S;
  using Arc = typename State::Arc;
  using StateId = typename Arc::StateId;
  using SharedStore = PrewalkSharedCacheStore<State>;

  // A new open shared part and an empty private part. The store never evicts;
  // the gc values are only kept and written back.
  explicit PrewalkCacheStore(const CacheOptions& opts)
      : PrewalkCacheStore(std::make_shared<SharedStore>(), opts) {}

  PrewalkCacheStore(std::shared_ptr<SharedStore> shared,
                    const CacheOptions& opts)
      : shared_(std::move(shared)),
        private_(opts),
        gc_(opts.gc),
        gc_limit_(static_cast<int64>(opts.gc_limit)) {}

  // Copies share the shared part and freeze it; the private part is copied.
  PrewalkCacheStore(const PrewalkCacheStore& store)
      : shared_(store.shared_),
        private_(store.private_),
        gc_(store.gc_),
        gc_limit_(store.gc_limit_),
        num_copies_(store.num_copies_) {
    shared_->Freeze();
  }

  PrewalkCacheStore& operator=(const PrewalkCacheStore& store) {
    if (this != &store) {
      shared_ = store.shared_;
      private_ = store.private_;
      gc_ = store.gc_;
      gc_limit_ = store.gc_limit_;
      num_copies_ = store.num_copies_;
      shared_->Freeze();
    }
    return *this;
  }

  // The state for s, or null. A shared state not yet complete that this store
  // has copied into its private part is answered by the copy.
  const State* GetState(StateId s) const {
    const State* state = shared_->GetState(s);
    if (!state) return private_.GetState(s);
    if (num_copies_ == 0 || state->IsComplete()) return state;
    const State* copy = private_.GetState(s);
    return copy ? copy : state;
  }

  // The state for s, created empty if absent. While the shared part is open it
  // holds every state. Once it is frozen, new states go to the private part,
  // a complete shared state is returned as it is (callers only read it), and
  // an incomplete one is copied once into the private part, which is then
  // completed in its place.
  State* GetMutableState(StateId s) {
    if (!shared_->Frozen()) return shared_->GetMutableState(s);
    State* state = shared_->GetSlot(s);
    if (!state) return private_.GetMutableState(s);
    if (state->IsComplete()) return state;
    const bool copied = private_.GetState(s) != nullptr;
    State* copy = private_.GetMutableState(s);
    if (!copied) {
      copy->CopyContent(*state);
      ++num_copies_;
    }
    return copy;
  }

  void AddArc(State* state, const Arc& arc) { state->AddArc(arc); }
  void SetArcs(State* state) { state->SetArcs(); }
  void DeleteArcs(State* state) { state->DeleteArcs(); }
  void DeleteArcs(State* state, size_t n) { state->DeleteArcs(n); }

  // Deletes the private states, and the shared ones while the shared part is
  // open; a frozen shared part is never changed.
  void Clear() {
    private_.Clear();
    num_copies_ = 0;
    if (!shared_->Frozen()) shared_->Clear();
  }

  StateId CountStates() const {
    return shared_->CountStates() + private_.CountStates() - num_copies_;
  }

  // Iteration (start it with Reset): the shared states in slot order, then
  // the private states that are not copies of shared ones.
  bool Done() const { return slot_ >= shared_->VectorSize() && private_.Done(); }

  StateId Value() const {
    return slot_ < shared_->VectorSize() ? slot_ : private_.Value();
  }

  void Next() {
    if (slot_ < shared_->VectorSize()) {
      ++slot_;
      SkipEmptySlots();
    } else {
      private_.Next();
      SkipCopies();
    }
  }

  void Reset() {
    slot_ = 0;
    SkipEmptySlots();
  }

  // Deletes the current state and advances. The states of a frozen shared
  // part stay; iteration just moves past them.
  void Delete() {
    if (slot_ < shared_->VectorSize()) {
      if (!shared_->Frozen()) shared_->Delete(slot_);
      Next();
    } else {
      private_.Delete();
      SkipCopies();
    }
  }

  const std::shared_ptr<SharedStore>& shared() const { return shared_; }
  bool GetGc() const { return gc_; }
  int64 GetGcLimit() const { return gc_limit_; }

  // Writes the gc values and the shared part (the private part is never
  // stored). The caller checks the stream.
  bool Write(std::ostream& strm) const {
    WriteType(strm, static_cast<uint8>(gc_ ? 1 : 0));
    WriteType(strm, gc_limit_);
    return shared_->Write(strm);
  }

  // Reads an image written by Write: a store around an open shared part, or
  // null.
  static PrewalkCacheStore* Read(std::istream& strm) {
    uint8 gc = 0;
    int64 gc_limit = 0;
    ReadType(strm, &gc);
    ReadType(strm, &gc_limit);
    std::shared_ptr<SharedStore> shared(SharedStore::Read(strm));
    if (!shared) return nullptr;
    return new PrewalkCacheStore(
        std::move(shared),
        CacheOptions(gc != 0, static_cast<size_t>(gc_limit)));
  }

 private:
  void SkipEmptySlots() {
    const StateId n = shared_->VectorSize();
    while (slot_ < n && !shared_->GetState(slot_)) ++slot_;
    if (slot_ >= n) {
      slot_ = n;
      private_.Reset();
      SkipCopies();
    }
  }

  void SkipCopies() {
    while (!private_.Done() && shared_->GetState(private_.Value())) {
      private_.Next();
    }
  }

  std::shared_ptr<SharedStore> shared_;
  HashCacheStore<State> private_;
  bool gc_;
  int64 gc_limit_;
  StateId num_copies_ = 0;  // Private copies of incomplete shared states.
  StateId slot_ = 0;        // Iteration position in the shared part.
};

}  // namespace nlp_fst

#endif  // SPEECH_FST_PREWALK_PREWALK_CACHE_H_
