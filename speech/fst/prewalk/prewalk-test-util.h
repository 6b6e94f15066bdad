// Test helpers for the prewalk stores and tables: the instances the tests
// use, an image builder and small FSTs to compose.
#ifndef SPEECH_FST_PREWALK_PREWALK_TEST_UTIL_H_
#define SPEECH_FST_PREWALK_PREWALK_TEST_UTIL_H_

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "speech/fst/prewalk/prewalk-cache.h"
#include "speech/fst/prewalk/prewalk-state-table.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {
namespace prewalk_test {

using Arc = StdArc;
using Weight = Arc::Weight;
using State = PrewalkCacheState<Arc>;
using Store = PrewalkCacheStore<State>;
using SharedStore = PrewalkSharedCacheStore<State>;

// The filter state of the look-ahead compositions that store their tables.
using LookAheadFilterState =
    PairFilterState<PairFilterState<CharFilterState, WeightFilterState<Weight>>,
                    IntFilterState>;
using LookAheadTable = PrewalkComposeStateTable<Arc, LookAheadFilterState>;

// A composition with the default filter over a prewalk store and table.
using ComposeMatcher = Matcher<Fst<Arc>>;
using ComposeFilter = SequenceComposeFilter<ComposeMatcher>;
using ComposeTable =
    PrewalkComposeStateTable<Arc, ComposeFilter::FilterState>;
using ComposeBase = ComposeFst<Arc, Store>;

// The composition, with its store and state table in view.
class PrewalkCompose : public ComposeBase {
 public:
  using ComposeBase::ComposeBase;
  PrewalkCompose(const PrewalkCompose& fst, bool safe)
      : ComposeBase(fst, safe) {}

  const Store& store() const { return *GetImpl()->GetCacheStore(); }
  const ComposeTable& table() const {
    using Impl = internal::ComposeFstImpl<Store, ComposeFilter, ComposeTable>;
    return *static_cast<const Impl*>(GetImpl())->GetStateTable();
  }
};

using ReplaceTable = PrewalkReplaceStateTable<Arc, int64>;
using PrewalkReplace = ReplaceFst<Arc, ReplaceTable, DefaultCacheStore<Arc>>;

// Takes ownership of `store` and `table`.
inline std::unique_ptr<PrewalkCompose> MakeCompose(const Fst<Arc>& fst1,
                                                   const Fst<Arc>& fst2,
                                                   Store* store,
                                                   ComposeTable* table) {
  CacheImplOptions<Store> cache_opts;
  cache_opts.store = store;
  cache_opts.own_store = true;
  ComposeFstImplOptions<ComposeMatcher, ComposeMatcher, ComposeFilter,
                        ComposeTable, Store>
      opts(cache_opts, nullptr, nullptr, nullptr, table);
  return std::make_unique<PrewalkCompose>(fst1, fst2, opts);
}

// Builds an image value by value.
class Bytes {
 public:
  template <class T>
  Bytes& Add(T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    data_.append(raw, sizeof(T));
    return *this;
  }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

template <class T>
std::string Image(const T& object) {
  std::ostringstream strm;
  object.Write(strm);
  return strm.str();
}

// A transducer over labels 1..3 with a cycle and epsilons.
inline VectorFst<Arc> LeftFst() {
  VectorFst<Arc> fst;
  for (int i = 0; i < 4; ++i) fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, Arc(1, 2, 0.5, 1));
  fst.AddArc(0, Arc(2, 0, 1.0, 2));
  fst.AddArc(1, Arc(3, 3, 0.25, 2));
  fst.AddArc(1, Arc(0, 1, 0.75, 3));
  fst.AddArc(2, Arc(1, 1, 0.125, 0));
  fst.AddArc(2, Arc(2, 3, 1.5, 3));
  fst.AddArc(3, Arc(3, 2, 0.5, 1));
  fst.SetFinal(3, 0.25);
  fst.SetFinal(2, 2.0);
  ArcSort(&fst, OLabelCompare<Arc>());
  return fst;
}

inline VectorFst<Arc> RightFst() {
  VectorFst<Arc> fst;
  for (int i = 0; i < 3; ++i) fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, Arc(1, 4, 0.5, 1));
  fst.AddArc(0, Arc(2, 5, 0.25, 0));
  fst.AddArc(0, Arc(0, 6, 1.0, 2));
  fst.AddArc(1, Arc(3, 4, 0.5, 2));
  fst.AddArc(1, Arc(1, 0, 0.5, 0));
  fst.AddArc(2, Arc(2, 6, 0.75, 1));
  fst.AddArc(2, Arc(3, 5, 0.5, 0));
  fst.SetFinal(0, 0.5);
  fst.SetFinal(2, 0.25);
  ArcSort(&fst, ILabelCompare<Arc>());
  return fst;
}

// Expands the final weights and arcs of the first `limit` states that a
// breadth-first walk from the start reaches.
inline void ExpandSome(const Fst<Arc>& fst, int limit) {
  std::vector<Arc::StateId> queue;
  std::vector<bool> seen;
  const auto start = fst.Start();
  if (start == kNoStateId) return;
  queue.push_back(start);
  seen.resize(start + 1, false);
  seen[start] = true;
  for (size_t head = 0; head < queue.size() && static_cast<int>(head) < limit;
       ++head) {
    const auto s = queue[head];
    fst.Final(s);
    for (ArcIterator<Fst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      const auto next = aiter.Value().nextstate;
      if (next >= static_cast<Arc::StateId>(seen.size())) {
        seen.resize(next + 1, false);
      }
      if (!seen[next]) {
        seen[next] = true;
        queue.push_back(next);
      }
    }
  }
}

}  // namespace prewalk_test
}  // namespace nlp_fst

#endif  // SPEECH_FST_PREWALK_PREWALK_TEST_UTIL_H_
