// Prewalk state tables: the state tables of lazy compositions and replace
// FSTs, in two parts like the prewalk cache stores (prewalk-cache.h). The
// shared part of each id table is held by every copy and frozen by the first
// copy; a copy numbers what it adds afterwards in its own private part. Ids
// continue across the parts: stored ids never change and private ids follow
// them, so every copy of one table agrees on the ids it had when it was made.
//
// Images (native byte order, no padding; only the shared parts are stored):
// - compose state table: int64 count c, then c records of int32 left state,
//   int32 right state, the filter state (for the look-ahead filters: int8
//   sequence state, float32 pushed weight, int32 pushed label), int32 1-based
//   id;
// - replace state table: the tuple table (int64 count, records of int64
//   prefix id, int32 FST id, int32 state, int32 1-based id), the prefix table
//   (int64 count, records of int64 depth k, k pairs of int32 FST id and int32
//   next state from the bottom of the stack up, int64 1-based id), then int32
//   root FST id and int32 root state count.
// Records are written in id order, so an image read back writes out the same.
#ifndef SPEECH_FST_PREWALK_PREWALK_STATE_TABLE_H_
#define SPEECH_FST_PREWALK_PREWALK_STATE_TABLE_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/fst/prewalk/prewalk-cache.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

namespace prewalk_internal {

// Largest id a stored record may carry: ids index state-sized tables.
inline constexpr int64_t kMaxStoredId = std::numeric_limits<int32_t>::max();

// Filter-state equality of the compose state table. OpenFst's operator== says
// a weight that is not a number differs from itself, so a composition whose
// pushed weights come out NaN (damaged weights or look-ahead data) would add
// a new state, of one hash, for every arc it reaches and never find one
// again: the table grows without end and each lookup walks all of them. Here
// such a weight equals another of the same bits; every other filter state
// compares as OpenFst's does.
template <class FS>
struct SameFilterState {
  bool operator()(const FS& a, const FS& b) const { return a == b; }
};

template <class W>
struct SameFilterState<WeightFilterState<W>> {
  bool operator()(const WeightFilterState<W>& a, const WeightFilterState<W>& b) const {
    const W& wa = a.GetWeight();
    const W& wb = b.GetWeight();
    return wa == wb || (!(wa == wa) && !(wb == wb) && wa.Hash() == wb.Hash());
  }
};

template <class FS1, class FS2>
struct SameFilterState<PairFilterState<FS1, FS2>> {
  bool operator()(const PairFilterState<FS1, FS2>& a, const PairFilterState<FS1, FS2>& b) const {
    return SameFilterState<FS1>()(a.GetState1(), b.GetState1()) &&
           SameFilterState<FS2>()(a.GetState2(), b.GetState2());
  }
};

template <class Tuple>
struct SameComposeTuple {
  bool operator()(const Tuple& a, const Tuple& b) const {
    return a.StateId1() == b.StateId1() && a.StateId2() == b.StateId2() &&
           SameFilterState<typename Tuple::FilterState>()(a.GetFilterState(), b.GetFilterState());
  }
};

// Reading and writing of a composition filter state inside a compose record.
template <class FS>
struct FilterStateIo;

template <class T>
struct FilterStateIo<IntegerFilterState<T>> {
  static_assert(sizeof(T) == 1 || sizeof(T) == 4,
                "integer filter states of 1 or 4 bytes are stored");
  static constexpr int64_t kBytes = sizeof(T);
  static void Write(std::ostream& strm, const IntegerFilterState<T>& fs) {
    WriteType(strm, fs.GetState());
  }
  static bool Read(PrewalkBufferedReader* reader, IntegerFilterState<T>* fs) {
    T value = 0;
    if (!reader->Read(&value)) return false;
    *fs = IntegerFilterState<T>(value);
    return true;
  }
};

template <class W>
struct FilterStateIo<WeightFilterState<W>> {
  using Value = typename W::ValueType;
  static_assert(sizeof(Value) == 4, "32-bit weights are stored");
  static constexpr int64_t kBytes = sizeof(Value);
  static void Write(std::ostream& strm, const WeightFilterState<W>& fs) {
    WriteType(strm, fs.GetWeight().Value());
  }
  static bool Read(PrewalkBufferedReader* reader, WeightFilterState<W>* fs) {
    Value value = 0;
    if (!reader->Read(&value)) return false;
    *fs = WeightFilterState<W>(W(value));
    return true;
  }
};

template <class FS1, class FS2>
struct FilterStateIo<PairFilterState<FS1, FS2>> {
  static constexpr int64_t kBytes =
      FilterStateIo<FS1>::kBytes + FilterStateIo<FS2>::kBytes;
  static void Write(std::ostream& strm, const PairFilterState<FS1, FS2>& fs) {
    FilterStateIo<FS1>::Write(strm, fs.GetState1());
    FilterStateIo<FS2>::Write(strm, fs.GetState2());
  }
  static bool Read(PrewalkBufferedReader* reader,
                   PairFilterState<FS1, FS2>* fs) {
    FS1 fs1;
    FS2 fs2;
    if (!FilterStateIo<FS1>::Read(reader, &fs1) ||
        !FilterStateIo<FS2>::Read(reader, &fs2)) {
      return false;
    }
    *fs = PairFilterState<FS1, FS2>(fs1, fs2);
    return true;
  }
};

template <>
struct FilterStateIo<TrivialFilterState> {
  static constexpr int64_t kBytes = 0;
  static void Write(std::ostream&, const TrivialFilterState&) {}
  static bool Read(PrewalkBufferedReader*, TrivialFilterState* fs) {
    *fs = TrivialFilterState(true);
    return true;
  }
};

// Reading and writing of the records of a shared id table with entries T and
// ids I. Reader(strm, count) reads the `count` records that follow.
template <class T, class I>
struct EntryIo;

// Compose tuples, read through a buffered reader limited to the records.
template <class S, class FS, class I>
struct EntryIo<DefaultComposeStateTuple<S, FS>, I> {
  using Tuple = DefaultComposeStateTuple<S, FS>;
  static_assert(sizeof(S) == 4 && sizeof(I) == 4,
                "compose records hold 32-bit states and ids");
  static constexpr int64_t kRecordBytes =
      4 + 4 + FilterStateIo<FS>::kBytes + 4;

  static void Write(std::ostream& strm, const Tuple& tuple, I id) {
    WriteType(strm, static_cast<int32>(tuple.StateId1()));
    WriteType(strm, static_cast<int32>(tuple.StateId2()));
    FilterStateIo<FS>::Write(strm, tuple.GetFilterState());
    WriteType(strm, static_cast<int32>(id));
  }

  class Reader {
   public:
    Reader(std::istream* strm, int64_t count)
        : reader_(strm, SaturatedProduct(count, kRecordBytes)) {}
    bool Next(Tuple* tuple, I* id) {
      int32 s1 = 0, s2 = 0, value = 0;
      FS fs;
      if (!reader_.Read(&s1) || !reader_.Read(&s2) ||
          !FilterStateIo<FS>::Read(&reader_, &fs) || !reader_.Read(&value)) {
        return false;
      }
      *tuple = Tuple(s1, s2, fs);
      *id = value;
      return true;
    }

   private:
    PrewalkBufferedReader reader_;
  };
};

// Replace tuples, read value by value.
template <class S, class P, class I>
struct EntryIo<ReplaceStateTuple<S, P>, I> {
  using Tuple = ReplaceStateTuple<S, P>;

  static void Write(std::ostream& strm, const Tuple& tuple, I id) {
    WriteType(strm, static_cast<int64>(tuple.prefix_id));
    WriteType(strm, static_cast<int32>(tuple.fst_id));
    WriteType(strm, static_cast<int32>(tuple.fst_state));
    WriteType(strm, static_cast<int32>(id));
  }

  class Reader {
   public:
    Reader(std::istream* strm, int64_t) : strm_(strm) {}
    bool Next(Tuple* tuple, I* id) {
      int64 prefix_id = 0;
      int32 fst_id = 0, fst_state = 0, value = 0;
      ReadType(*strm_, &prefix_id);
      ReadType(*strm_, &fst_id);
      ReadType(*strm_, &fst_state);
      ReadType(*strm_, &value);
      if (!*strm_) return false;
      *tuple = Tuple(prefix_id, fst_id, fst_state);
      *id = value;
      return true;
    }

   private:
    std::istream* strm_;
  };
};

// Stack prefixes, read value by value.
template <class L, class S, class I>
struct EntryIo<ReplaceStackPrefix<L, S>, I> {
  using Prefix = ReplaceStackPrefix<L, S>;

  static void Write(std::ostream& strm, const Prefix& prefix, I id) {
    WriteType(strm, static_cast<int64>(prefix.prefix_.size()));
    for (const auto& entry : prefix.prefix_) {
      WriteType(strm, static_cast<int32>(entry.fst_id));
      WriteType(strm, static_cast<int32>(entry.nextstate));
    }
    WriteType(strm, static_cast<int64>(id));
  }

  class Reader {
   public:
    Reader(std::istream* strm, int64_t) : strm_(strm) {}
    bool Next(Prefix* prefix, I* id) {
      int64 depth = 0;
      ReadType(*strm_, &depth);
      if (!*strm_ || depth < 0) return false;
      prefix->prefix_.clear();
      prefix->prefix_.reserve(CappedReserve(depth));
      for (int64 k = 0; k < depth; ++k) {
        int32 fst_id = 0, nextstate = 0;
        ReadType(*strm_, &fst_id);
        ReadType(*strm_, &nextstate);
        if (!*strm_) return false;
        prefix->Push(fst_id, nextstate);
      }
      int64 value = 0;
      ReadType(*strm_, &value);
      if (!*strm_) return false;
      *id = static_cast<I>(value);
      // An id the type cannot hold is rejected as out of range.
      if (static_cast<int64>(*id) != value) *id = 0;
      return true;
    }

   private:
    std::istream* strm_;
  };
};

}  // namespace prewalk_internal

// The shared part of a PrewalkBiTable: a map from entry to 1-based id and the
// entries by id (position id - 1). Ids stored with gaps leave default entries
// at the missing positions, which the map does not know; the k-th record read
// (from 0) may carry an id up to k + 1 + kMaxReserve.
template <class I, class T, class H, class E = std::equal_to<T>>
class PrewalkSharedBiTable {
 public:
  using EntryMap = std::unordered_map<T, I, H, E>;

  PrewalkSharedBiTable() { map_.max_load_factor(1.0f); }
  PrewalkSharedBiTable(const PrewalkSharedBiTable&) = delete;
  PrewalkSharedBiTable& operator=(const PrewalkSharedBiTable&) = delete;

  // 1-based id of the entry, or 0.
  I Find(const T& entry) const {
    const auto it = map_.find(entry);
    return it == map_.end() ? 0 : it->second;
  }

  // 1-based id of the entry, appending it when new.
  I FindOrInsert(const T& entry) {
    I& id = map_.try_emplace(entry, 0).first->second;
    if (id == 0) {
      entries_.push_back(entry);
      id = static_cast<I>(entries_.size());
    }
    return id;
  }

  // The entry at 0-based position k.
  const T& Entry(I k) const { return entries_[k]; }
  // Number of entry positions (the largest id).
  I Size() const { return static_cast<I>(entries_.size()); }
  const EntryMap& map() const { return map_; }

  bool Frozen() const { return frozen_.load(std::memory_order_acquire) != 0; }
  // Several threads may freeze one table at once.
  void Freeze() { frozen_.store(1, std::memory_order_release); }

  // Writes the entry count and one record per map entry, in id order.
  void Write(std::ostream& strm) const {
    std::vector<const typename EntryMap::value_type*> records;
    records.reserve(map_.size());
    for (const auto& record : map_) records.push_back(&record);
    std::stable_sort(records.begin(), records.end(),
                     [](const auto* a, const auto* b) {
                       return a->second < b->second;
                     });
    WriteType(strm, static_cast<int64>(records.size()));
    for (const auto* record : records) {
      prewalk_internal::EntryIo<T, I>::Write(strm, record->first,
                                             record->second);
    }
  }

  // Reads an image written by Write; null (with an ERROR line) on failure.
  static PrewalkSharedBiTable* Read(std::istream& strm) {
    std::unique_ptr<PrewalkSharedBiTable> table(new PrewalkSharedBiTable());
    int64 count = 0;
    ReadType(strm, &count);
    bool bad = strm.good() && count < 0;
    if (strm && !bad) {
      const size_t reserve = prewalk_internal::CappedReserve(count);
      table->map_.reserve(reserve);
      table->entries_.reserve(reserve);
    }
    typename prewalk_internal::EntryIo<T, I>::Reader reader(
        &strm, strm && !bad ? count : 0);
    for (int64 k = 0; strm && !bad && k < count; ++k) {
      T entry;
      I id = 0;
      if (!reader.Next(&entry, &id)) {
        bad = true;
        break;
      }
      // A gap is at most kMaxReserve ids wide, so that the entries allocated
      // stay in proportion to the records actually read.
      if (id < 1 || static_cast<int64>(id) > prewalk_internal::kMaxStoredId ||
          static_cast<int64>(id) > k + 1 + prewalk_internal::kMaxReserve) {
        bad = true;
        break;
      }
      table->map_[entry] = id;
      if (table->entries_.size() < static_cast<size_t>(id)) {
        table->entries_.resize(id);
      }
      table->entries_[id - 1] = entry;
    }
    if (bad || strm.fail() || strm.bad()) {
      LOG(ERROR) << "PrewalkSharedBiTable::Read: read failed";
      return nullptr;
    }
    return table.release();
  }

 private:
  EntryMap map_;
  std::vector<T> entries_;
  std::atomic<uint8> frozen_{0};
};

// A bidirectional table entry <-> 0-based id over a shared and a private part.
template <class I, class T, class H, class E = std::equal_to<T>>
class PrewalkBiTable {
 public:
  using SharedTable = PrewalkSharedBiTable<I, T, H, E>;

  PrewalkBiTable() : PrewalkBiTable(std::make_shared<SharedTable>()) {}
  explicit PrewalkBiTable(std::shared_ptr<SharedTable> shared)
      : shared_(std::move(shared)) {
    private_map_.max_load_factor(1.0f);
  }

  // Shares the shared part and freezes it; copies the private part.
  PrewalkBiTable(const PrewalkBiTable& table)
      : shared_(table.shared_),
        private_map_(table.private_map_),
        private_entries_(table.private_entries_) {
    shared_->Freeze();
  }
  PrewalkBiTable& operator=(const PrewalkBiTable&) = delete;

  // The 0-based id of the entry, inserting it when new: into the shared part
  // while that is open, else into the private part.
  I FindId(const T& entry) {
    if (!shared_->Frozen()) return shared_->FindOrInsert(entry) - 1;
    const I stored = shared_->Find(entry);
    if (stored > 0) return stored - 1;
    I& id = private_map_.try_emplace(entry, 0).first->second;
    if (id == 0) {
      private_entries_.push_back(entry);
      id = static_cast<I>(private_entries_.size());
    }
    return shared_->Size() + id - 1;
  }

  const T& Entry(I id) const {
    const I num_shared = shared_->Size();
    return id < num_shared ? shared_->Entry(id)
                           : private_entries_[id - num_shared];
  }

  // Number of ids in use.
  I Size() const {
    return shared_->Size() + static_cast<I>(private_entries_.size());
  }

  const std::shared_ptr<SharedTable>& shared() const { return shared_; }

 private:
  std::shared_ptr<SharedTable> shared_;
  std::unordered_map<T, I, H, E> private_map_;  // 1-based private ids.
  std::vector<T> private_entries_;
};

// State table of a composition whose states are stored and shared.
template <class Arc, class FS>
class PrewalkComposeStateTable {
 public:
  using StateId = typename Arc::StateId;
  using FilterState = FS;
  using StateTuple = DefaultComposeStateTuple<StateId, FilterState>;
  using Table = PrewalkBiTable<StateId, StateTuple, ComposeHash<StateTuple>,
                               prewalk_internal::SameComposeTuple<StateTuple>>;
  using SharedTable = typename Table::SharedTable;

  PrewalkComposeStateTable() = default;
  // The form a composition builds when given no table.
  PrewalkComposeStateTable(const Fst<Arc>&, const Fst<Arc>&) {}
  explicit PrewalkComposeStateTable(std::shared_ptr<SharedTable> shared)
      : table_(std::move(shared)) {}
  // Copies freeze the shared part.
  PrewalkComposeStateTable(const PrewalkComposeStateTable&) = default;
  PrewalkComposeStateTable& operator=(const PrewalkComposeStateTable&) =
      delete;

  StateId FindState(const StateTuple& tuple) { return table_.FindId(tuple); }
  const StateTuple& Tuple(StateId s) const { return table_.Entry(s); }
  StateId Size() const { return table_.Size(); }
  constexpr bool Error() const { return false; }

  const Table& table() const { return table_; }

  bool Write(std::ostream& strm) const {
    table_.shared()->Write(strm);
    return true;
  }

  static PrewalkComposeStateTable* Read(std::istream& strm) {
    std::shared_ptr<SharedTable> shared(SharedTable::Read(strm));
    if (!shared) return nullptr;
    return new PrewalkComposeStateTable(std::move(shared));
  }

 private:
  Table table_;
};

// State table of a replace FST whose states are stored and shared. The root
// FST's own states at the top of the call stack (prefix id 0) keep their
// state ids and take no table space; all other tuples are numbered by the
// tuple table after them.
template <class Arc, class P = int64>
class PrewalkReplaceStateTable {
 public:
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using PrefixId = P;
  using StateTuple = ReplaceStateTuple<StateId, PrefixId>;
  using StackPrefix = ReplaceStackPrefix<Label, StateId>;
  using TupleTable =
      PrewalkBiTable<StateId, StateTuple, ReplaceHash<StateId, PrefixId>>;
  using PrefixTable = PrewalkBiTable<PrefixId, StackPrefix,
                                     ReplaceStackPrefixHash<Label, StateId>>;

  // The root FST is the first pair with the root label (the first pair when
  // none has it, as the replace FST itself falls back to).
  PrewalkReplaceStateTable(
      const std::vector<std::pair<Label, const Fst<Arc>*>>& fst_list,
      Label root) {
    size_t root_index = 0;
    while (root_index < fst_list.size() && fst_list[root_index].first != root) {
      ++root_index;
    }
    if (root_index == fst_list.size()) root_index = 0;
    if (!fst_list.empty()) {
      root_fst_id_ = static_cast<StateId>(root_index + 1);
      root_state_count_ = CountStates(*fst_list[root_index].second);
    }
  }

  // Copies freeze both shared tables.
  PrewalkReplaceStateTable(const PrewalkReplaceStateTable& table)
      : tuples_(table.tuples_),
        prefixes_(table.prefixes_),
        root_fst_id_(table.root_fst_id_),
        root_state_count_(table.root_state_count_) {}
  PrewalkReplaceStateTable& operator=(const PrewalkReplaceStateTable&) =
      delete;

  StateId FindState(const StateTuple& tuple) {
    if (tuple.prefix_id == 0) return tuple.fst_state;
    return root_state_count_ + tuples_.FindId(tuple);
  }

  // For a root state the tuple is made in a scratch tuple of this table.
  const StateTuple& Tuple(StateId id) const {
    if (id < root_state_count_) {
      scratch_ = StateTuple(0, root_fst_id_, id);
      return scratch_;
    }
    return tuples_.Entry(id - root_state_count_);
  }

  PrefixId FindPrefixId(const StackPrefix& prefix) {
    return prefixes_.FindId(prefix);
  }

  const StackPrefix& GetStackPrefix(PrefixId id) const {
    return prefixes_.Entry(id);
  }

  StateId RootFstId() const { return root_fst_id_; }
  StateId RootStateCount() const { return root_state_count_; }
  const TupleTable& tuples() const { return tuples_; }
  const PrefixTable& prefixes() const { return prefixes_; }

  bool Write(std::ostream& strm) const {
    tuples_.shared()->Write(strm);
    prefixes_.shared()->Write(strm);
    WriteType(strm, static_cast<int32>(root_fst_id_));
    WriteType(strm, static_cast<int32>(root_state_count_));
    return true;
  }

  static PrewalkReplaceStateTable* Read(std::istream& strm) {
    std::shared_ptr<typename TupleTable::SharedTable> tuples(
        TupleTable::SharedTable::Read(strm));
    if (!tuples) return nullptr;
    std::shared_ptr<typename PrefixTable::SharedTable> prefixes(
        PrefixTable::SharedTable::Read(strm));
    if (!prefixes) return nullptr;
    int32 root_fst_id = 0, root_state_count = 0;
    ReadType(strm, &root_fst_id);
    ReadType(strm, &root_state_count);
    if (!strm || root_state_count < 0) {
      LOG(ERROR) << "PrewalkReplaceStateTable::Read: read failed";
      return nullptr;
    }
    return new PrewalkReplaceStateTable(std::move(tuples), std::move(prefixes),
                                        root_fst_id, root_state_count);
  }

 private:
  PrewalkReplaceStateTable(
      std::shared_ptr<typename TupleTable::SharedTable> tuples,
      std::shared_ptr<typename PrefixTable::SharedTable> prefixes,
      StateId root_fst_id, StateId root_state_count)
      : tuples_(std::move(tuples)),
        prefixes_(std::move(prefixes)),
        root_fst_id_(root_fst_id),
        root_state_count_(root_state_count) {}

  TupleTable tuples_;
  PrefixTable prefixes_;
  StateId root_fst_id_ = 0;
  StateId root_state_count_ = 0;
  mutable StateTuple scratch_{-1, -1, -1};
};

}  // namespace nlp_fst

#endif  // SPEECH_FST_PREWALK_PREWALK_STATE_TABLE_H_
