// The compose-replace FST: the lazy composition of a left FST that carries
// output-label look-ahead data with a replace FST whose root is a grammar and
// whose other FSTs are class FSTs, one per non-terminal. The part of the
// composition that was expanded in advance is stored in the file, read back
// as a shared read-only part (prewalk-cache.h, prewalk-state-table.h), and
// reused by every per-session graph that Update makes with new class FSTs.
//
// File (native byte order, no padding): an FST header (version 3), the left
// FST's image, the root FST's image, then the data block (compose-replace-
// data.h). Files of versions 1 and 2 carry the root label and the label list
// between the header and the left FST.
//
// The template is instantiated once per left FST type; each instance is
// compiled in a source of its own (compose-replace.cc for the const olabel
// look-ahead FST, compose-replace-compact.cc for the compact-const one).
#ifndef SPEECH_FST_PREWALK_COMPOSE_REPLACE_H_
#define SPEECH_FST_PREWALK_COMPOSE_REPLACE_H_

#include <algorithm>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/fst/prewalk/compose-replace-data.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

// FST type names of an instance: the composition's and its left FST's.
template <class F>
struct ComposeReplaceTypeNames;

template <>
struct ComposeReplaceTypeNames<StdOLabelLookAheadFst> {
  static std::string Type() { return "compose_replace"; }
  static std::string LeftType() { return olabel_lookahead_fst_type; }
};

// The look-ahead matcher of an instance's left FST inside the composition:
// OpenFst's label look-ahead matcher over the left FST's reachability data.
// An instance whose data needs another matcher specializes it.
template <class F>
struct ComposeReplaceLeftMatcher {
  template <class Underlying, uint32 kFlags, class Accumulator>
  using Type = LabelLookAheadMatcher<
      SortedMatcher<Underlying>, kFlags, Accumulator,
      LabelReachable<typename Underlying::Arc, Accumulator, typename F::FstMatcher::MatcherData>>;
};

namespace compose_replace_internal {

// Gives access to OpenFst's FST header writer.
template <class Arc>
struct HeaderWriter : public internal::FstImpl<Arc> {
  using internal::FstImpl<Arc>::WriteFstHeader;
};

// The FST of the first pair with `label`, or null.
template <class Arc>
const Fst<Arc>* GetMatchFst2(
    const std::vector<std::pair<typename Arc::Label, const Fst<Arc>*>>& pairs,
    typename Arc::Label label) {
  for (const auto& pair : pairs) {
    if (pair.first == label) return pair.second;
  }
  return nullptr;
}

// The accumulator of the first pair with `label`, or null.
template <class Label, class Accumulator>
Accumulator* GetMatchAccumulator(
    const std::vector<std::pair<Label, Accumulator*>>& pairs, Label label) {
  for (const auto& pair : pairs) {
    if (pair.first == label) return pair.second;
  }
  return nullptr;
}

// Logs a failed comparison the way a CHECK_EQ/CHECK_GE would, without
// stopping; returns whether the comparison held.
template <class T1, class T2>
bool LogIfNotEqual(const T1& a, const T2& b, const char* text) {
  std::string* message = ::base_logging::Check_EQImpl(a, b, text);
  if (message == nullptr) return true;
  LOG(ERROR) << *message;
  delete message;
  return false;
}

template <class T1, class T2>
bool LogIfLess(const T1& a, const T2& b, const char* text) {
  std::string* message = ::base_logging::Check_GEImpl(a, b, text);
  if (message == nullptr) return true;
  LOG(ERROR) << *message;
  delete message;
  return false;
}

}  // namespace compose_replace_internal

template <class F, class A = StdArc>
class ComposeReplaceFst : public ComposeFst<A, ComposeReplaceCacheStore> {
 public:
  static_assert(std::is_same<A, StdArc>::value,
                "compose-replace FSTs are over standard arcs");
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Base = ComposeFst<Arc, ComposeReplaceCacheStore>;

  using LeftFst = F;
  using LeftUnderlyingFst = typename F::FST;
  using LeftMatcher = typename F::FstMatcher;
  using ReachableData = typename LeftMatcher::MatcherData;

  using Store = ComposeReplaceCacheStore;
  using StateTable = ComposeReplaceStateTable;
  using ReplaceStateTable = ComposeReplaceReplaceTable;
  using RightFst = ComposeReplaceRightFst;
  using Options = ComposeReplaceOptions;
  using Accumulator = FastLogAccumulator<Arc>;
  using RightAccumulator = ComposeReplaceAccumulator;
  using Matcher1 = typename ComposeReplaceLeftMatcher<F>::template Type<
      LeftUnderlyingFst, LeftMatcher::kFlags, RightAccumulator>;
  using Matcher2 = SortedMatcher<RightFst>;
  using Filter = PushLabelsComposeFilter<
      PushWeightsComposeFilter<
          LookAheadComposeFilter<AltSequenceComposeFilter<Matcher1, Matcher2>,
                                 Matcher1, Matcher2, MATCH_OUTPUT>,
          Matcher1, Matcher2, MATCH_OUTPUT>,
      Matcher1, Matcher2, MATCH_OUTPUT>;
  static_assert(std::is_same<typename Filter::FilterState,
                             ComposeReplaceFilterState>::value,
                "stored compose tuples carry the look-ahead filter state");
  using Impl = internal::ComposeFstImpl<Store, Filter, StateTable>;

  using FstPairs = std::vector<std::pair<Label, const Fst<Arc>*>>;
  using AccumulatorPairs = std::vector<std::pair<Label, Accumulator*>>;

  // The lowest file version read, and the version written.
  static constexpr int kMinFileVersion = 1;
  static constexpr int kFileVersion = 3;

  // An empty composition; serves Type() and the type registration.
  ComposeReplaceFst()
      : Base(Base::CreateBase1(VectorFst<Arc>(), VectorFst<Arc>(),
                               ComposeFstOptions<Arc>())) {
    this->GetMutableImpl()->SetType(TypeName());
  }

  // Builds the composition of `left` with the replace FST of `fsts2` (root
  // included; its order fixes each FST's id). `left` is copied, the FSTs of
  // `fsts2` are copied by the replace FST; the three tables and the
  // accumulators (one per label, already initialised on their FSTs) are
  // handed over.
  ComposeReplaceFst(const F& left, const FstPairs& fsts2, const Options& opts,
                    Store* compose_cache_store, StateTable* compose_state_table,
                    ReplaceStateTable* replace_state_table,
                    const AccumulatorPairs& accumulators)
      : ComposeReplaceFst(MakeImpl(left, fsts2, opts, compose_cache_store,
                                   compose_state_table, replace_state_table,
                                   accumulators),
                          left, fsts2, opts, accumulators) {}

  // A shallow copy shares the implementation (cache, tables, replace FST).
  // A deep copy is rebuilt from the parts: it shares and freezes the stored
  // parts, copies the private ones and gets look-ahead accumulators over its
  // own replace FST, so that it can be expanded on another thread.
  ComposeReplaceFst(const ComposeReplaceFst& fst, bool safe = false)
      : Base(safe ? fst.Rebuild(FstPairs(), true) : fst.GetSharedImpl()),
        root_(fst.root_),
        non_terminals_(fst.non_terminals_),
        opts_(fst.opts_),
        fst1_(static_cast<F*>(fst.fst1_->Copy(safe))),
        root_accumulator_(new Accumulator(*fst.root_accumulator_)) {
    root_fst2_.reset(GetReplaceFst().GetFst(root_).Copy());
    this->GetMutableImpl()->SetType(TypeName());
  }

  ~ComposeReplaceFst() override = default;

  ComposeReplaceFst* Copy(bool safe = false) const override {
    return new ComposeReplaceFst(*this, safe);
  }

  // The FST type name of this instance.
  static std::string TypeName() { return ComposeReplaceTypeNames<F>::Type(); }

  // Builds a composition from a read data block, left FST and root FST. The
  // four owned pointers are taken (and set to null); the root accumulator may
  // be null (it is then computed). Null when `left` has another type.
  static ComposeReplaceFst* Create(const ComposeReplaceData& data,
                                   const F& left, const Fst<Arc>& root_fst,
                                   Store*& compose_cache_store,
                                   StateTable*& compose_state_table,
                                   ReplaceStateTable*& replace_state_table,
                                   Accumulator*& root_accumulator);

  // A new composition with the same left FST, root FST, options and stored
  // part, and the class FSTs of `fsts2` (non-root labels; a label absent or
  // given a null FST keeps its current FST). Null, with an error logged, when
  // a class FST has fewer states than the stored replace states refer to
  // (see ShortClassFst). Fatal when `fsts2` holds the root with an FST or its
  // size is not the number of non-root labels.
  ComposeReplaceFst* Update(const FstPairs& fsts2, bool safe) const;

  // The first label of `fsts2` whose FST has fewer states than the stored
  // replace states refer to in that label's FST, or kNoLabel. Such an FST
  // would be read out of range once a stored state into it is expanded.
  Label ShortClassFst(const FstPairs& fsts2) const;

  bool Write(std::ostream& strm, const FstWriteOptions& opts) const override;
  bool Write(const std::string& source) const override {
    return Fst<Arc>::WriteFile(source);
  }

  static ComposeReplaceFst* Read(std::istream& strm,
                                 const FstReadOptions& opts);
  static ComposeReplaceFst* Read(const std::string& source) {
    std::ifstream strm(source, std::ios_base::in | std::ios_base::binary);
    if (!strm) {
      LOG(ERROR) << "ComposeReplaceFst::Read: Can't open file: " << source;
      return nullptr;
    }
    return Read(strm, FstReadOptions(source));
  }

  Label Root() const { return root_; }
  // All labels of the replace FST in construction order, root included.
  const std::vector<Label>& NonTerminals() const { return non_terminals_; }
  const Options& GetReplaceOptions() const { return opts_; }
  const F& GetLeftFst() const { return *fst1_; }
  const Fst<Arc>& GetRootFst() const { return *root_fst2_; }
  const Accumulator& GetRootAccumulator() const { return *root_accumulator_; }
  // The right-hand replace FST (the FST of the second matcher).
  const RightFst& GetReplaceFst() const { return GetComposeImpl()->GetFst2(); }
  const Store& GetCacheStore() const {
    return *GetComposeImpl()->GetCacheStore();
  }
  // A composed state's tuple (left state, replace state, filter state).
  const StateTable& GetComposeStateTable() const {
    return *GetComposeImpl()->GetStateTable();
  }
  const ReplaceStateTable& GetReplaceStateTable() const {
    return GetReplaceFst().GetStateTable();
  }

 private:
  using Base::GetImpl;
  using Base::GetMutableImpl;
  using Base::GetSharedImpl;

  ComposeReplaceFst(std::shared_ptr<typename Base::Impl> impl, const F& left,
                    const FstPairs& fsts2, const Options& opts,
                    const AccumulatorPairs& accumulators);

  const Impl* GetComposeImpl() const {
    return static_cast<const Impl*>(GetImpl());
  }

  static std::shared_ptr<typename Base::Impl> MakeImpl(
      const F& left, const FstPairs& fsts2, const Options& opts,
      Store* compose_cache_store, StateTable* compose_state_table,
      ReplaceStateTable* replace_state_table,
      const AccumulatorPairs& accumulators);

  // What a composition like this one with the class FSTs of `fsts2` is built
  // from (see Update): copies of the left FST and of every FST, and new
  // accumulators, which the caller hands over.
  struct Parts {
    std::unique_ptr<F> left;
    std::vector<std::unique_ptr<const Fst<Arc>>> copies;
    FstPairs pairs;
    AccumulatorPairs accumulators;
  };
  void CollectParts(const FstPairs& fsts2, bool safe, Parts* parts) const;

  // The implementation of a composition like this one with the class FSTs of
  // `fsts2` and copies of the stored and private parts.
  std::shared_ptr<typename Base::Impl> Rebuild(const FstPairs& fsts2,
                                               bool safe) const;

  Label root_ = kNoLabel;
  std::vector<Label> non_terminals_;
  Options opts_;
  std::unique_ptr<F> fst1_;
  std::unique_ptr<Fst<Arc>> root_fst2_;
  std::unique_ptr<Accumulator> root_accumulator_;
};

template <class F, class A>
std::shared_ptr<typename ComposeReplaceFst<F, A>::Base::Impl>
ComposeReplaceFst<F, A>::MakeImpl(const F& left, const FstPairs& fsts2,
                                  const Options& opts,
                                  Store* compose_cache_store,
                                  StateTable* compose_state_table,
                                  ReplaceStateTable* replace_state_table,
                                  const AccumulatorPairs& accumulators) {
  Options ropts(opts);
  ropts.gc = false;
  ropts.gc_limit = 1;
  ropts.store = nullptr;
  ropts.own_store = true;
  ropts.take_ownership = false;
  ropts.state_table = replace_state_table;
  const RightFst replace(fsts2, ropts);
  // The replace accumulator takes one accumulator per pair: a copy of the one
  // given for the pair's label (sharing its table), or a default one it
  // initialises itself.
  std::vector<Accumulator*> per_pair;
  per_pair.reserve(fsts2.size());
  for (const auto& pair : fsts2) {
    Accumulator* given =
        compose_replace_internal::GetMatchAccumulator(accumulators, pair.first);
    per_pair.push_back(given ? new Accumulator(*given) : nullptr);
  }
  auto* accumulator = new RightAccumulator(per_pair);
  accumulator->Init(fsts2, &replace.GetStateTable());
  std::shared_ptr<ReachableData> data;
  if (left.GetSharedAddOn()) data = left.GetSharedAddOn()->SharedSecond();
  auto* matcher1 =
      new Matcher1(left.GetFst(), MATCH_OUTPUT, std::move(data), accumulator);
  CacheImplOptions<Store> cache_opts(false, 1, compose_cache_store);
  cache_opts.own_store = true;
  ComposeFstImplOptions<Matcher1, Matcher2, Filter, StateTable, Store> copts(
      cache_opts, matcher1, nullptr, nullptr, compose_state_table);
  copts.own_state_table = true;
  copts.allow_noncommute = false;
  return Base::CreateBase2(left.GetFst(), replace, copts);
}

template <class F, class A>
ComposeReplaceFst<F, A>::ComposeReplaceFst(
    std::shared_ptr<typename Base::Impl> impl, const F& left,
    const FstPairs& fsts2, const Options& opts,
    const AccumulatorPairs& accumulators)
    : Base(std::move(impl)), root_(opts.root), opts_(opts) {
  std::vector<std::unique_ptr<Accumulator>> handed_over;
  for (const auto& pair : accumulators) handed_over.emplace_back(pair.second);
  for (const auto& pair : fsts2) non_terminals_.push_back(pair.first);
  fst1_.reset(static_cast<F*>(left.Copy()));
  using compose_replace_internal::GetMatchAccumulator;
  using compose_replace_internal::GetMatchFst2;
  const Fst<Arc>* root_fst = CHECK_NOTNULL(GetMatchFst2(fsts2, root_));
  root_fst2_.reset(root_fst->Copy());
  const Accumulator* root_accumulator =
      CHECK_NOTNULL(GetMatchAccumulator(accumulators, root_));
  root_accumulator_.reset(new Accumulator(*root_accumulator));
  GetMutableImpl()->SetType(TypeName());
  CHECK(root_fst2_ != nullptr)
      << "ComposeReplaceFst: fst pairs must contain the root label when "
         "constructing";
  // The replace FST numbers the pairs' FSTs in order; the stored replace
  // states name the root by the same number.
  int64 root_position = 0;
  while (fsts2[root_position].first != root_) ++root_position;
  CHECK_EQ(static_cast<int64>(GetReplaceStateTable().RootFstId()),
           root_position + 1)
      << "ComposeReplaceFst: the replace state table's root FST id must be "
         "the root pair's position";
}

template <class F, class A>
void ComposeReplaceFst<F, A>::CollectParts(const FstPairs& fsts2, bool safe,
                                           Parts* parts) const {
  parts->left.reset(static_cast<F*>(fst1_->Copy(safe)));
  for (const Label label : non_terminals_) {
    const Fst<Arc>* fst =
        label == root_ ? root_fst2_.get()
                       : compose_replace_internal::GetMatchFst2(fsts2, label);
    if (fst == nullptr) fst = &GetReplaceFst().GetFst(label);
    parts->copies.emplace_back(fst->Copy(safe));
    parts->pairs.emplace_back(label, parts->copies.back().get());
    Accumulator* accumulator;
    if (label == root_) {
      accumulator = new Accumulator(*root_accumulator_);
    } else {
      accumulator = new Accumulator(10, 1);
      accumulator->Init(*parts->copies.back());
    }
    parts->accumulators.emplace_back(label, accumulator);
  }
}

template <class F, class A>
std::shared_ptr<typename ComposeReplaceFst<F, A>::Base::Impl>
ComposeReplaceFst<F, A>::Rebuild(const FstPairs& fsts2, bool safe) const {
  Parts parts;
  CollectParts(fsts2, safe, &parts);
  auto impl = MakeImpl(*parts.left, parts.pairs, opts_,
                       new Store(GetCacheStore()),
                       new StateTable(GetComposeStateTable()),
                       new ReplaceStateTable(GetReplaceStateTable()),
                       parts.accumulators);
  for (auto& pair : parts.accumulators) delete pair.second;
  return impl;
}

template <class F, class A>
typename ComposeReplaceFst<F, A>::Label ComposeReplaceFst<F, A>::ShortClassFst(
    const FstPairs& fsts2) const {
  const std::vector<int64> bounds =
      StoredStateBounds(GetReplaceStateTable(), non_terminals_.size());
  for (const auto& [label, fst] : fsts2) {
    if (fst == nullptr || label == root_) continue;
    const auto at =
        std::find(non_terminals_.begin(), non_terminals_.end(), label);
    if (at == non_terminals_.end()) continue;
    if (CountStates(*fst) < bounds[at - non_terminals_.begin() + 1]) {
      return label;
    }
  }
  return kNoLabel;
}

template <class F, class A>
ComposeReplaceFst<F, A>* ComposeReplaceFst<F, A>::Update(const FstPairs& fsts2,
                                                         bool safe) const {
  using compose_replace_internal::GetMatchFst2;
  CHECK(GetMatchFst2(fsts2, root_) == nullptr)
      << "ComposeReplaceFst: fst pairs must not contain the root label when "
         "updating";
  CHECK_EQ(non_terminals_.size() - 1, fsts2.size())
      << "ComposeReplaceFst: fst pairs non-terminal set cannot change when "
         "updating.";
  const Label short_label = ShortClassFst(fsts2);
  if (short_label != kNoLabel) {
    LOG(ERROR) << "ComposeReplaceFst::Update: the class FST of label "
               << short_label
               << " has fewer states than the stored states refer to";
    return nullptr;
  }
  Parts parts;
  CollectParts(fsts2, safe, &parts);
  return new ComposeReplaceFst(*parts.left, parts.pairs, opts_,
                               new Store(GetCacheStore()),
                               new StateTable(GetComposeStateTable()),
                               new ReplaceStateTable(GetReplaceStateTable()),
                               parts.accumulators);
}

template <class F, class A>
ComposeReplaceFst<F, A>* ComposeReplaceFst<F, A>::Create(
    const ComposeReplaceData& data, const F& left, const Fst<Arc>& root_fst,
    Store*& compose_cache_store, StateTable*& compose_state_table,
    ReplaceStateTable*& replace_state_table, Accumulator*& root_accumulator) {
  CHECK(compose_cache_store != nullptr);
  CHECK(compose_state_table != nullptr);
  CHECK(replace_state_table != nullptr);
  std::unique_ptr<Store> store(compose_cache_store);
  std::unique_ptr<StateTable> compose_table(compose_state_table);
  std::unique_ptr<ReplaceStateTable> replace_table(replace_state_table);
  std::unique_ptr<Accumulator> root_acc(root_accumulator);
  compose_cache_store = nullptr;
  compose_state_table = nullptr;
  replace_state_table = nullptr;
  root_accumulator = nullptr;
  if (left.Type() != ComposeReplaceTypeNames<F>::LeftType()) return nullptr;

  // The replace FST numbers its FSTs in list order; the root keeps the place
  // (and so the id) the stored replace states give it.
  const int64 root_index = static_cast<int64>(replace_table->RootFstId()) - 1;
  if (root_index < 0 || root_index > static_cast<int64>(data.fsts.size())) {
    LOG(ERROR) << "ComposeReplaceFst::Read: stored root FST out of range";
    return nullptr;
  }
  // The label list numbers the class FSTs around the root: a list whose root
  // sits elsewhere would shift their ids against the stored states.
  if (data.root_position >= 0 && data.root_position != root_index) {
    LOG(ERROR) << "ComposeReplaceFst::Read: the replace table's root FST id "
               << root_index + 1 << " is not the label list's root id "
               << data.root_position + 1;
    return nullptr;
  }
  const std::vector<int64> bounds =
      StoredStateBounds(*replace_table, data.fsts.size() + 1);
  // Every class FST the file does not store is an FST that accepts nothing:
  // its start state and no arcs, with as many (unreachable) states as the
  // stored replace states refer to, so that those stay in range.
  std::vector<std::unique_ptr<const Fst<Arc>>> placeholders;
  FstPairs pairs;
  for (const auto& [label, fst] : data.fsts) {
    if (static_cast<int64>(pairs.size()) == root_index) {
      pairs.emplace_back(data.root, &root_fst);
    }
    if (fst == nullptr) {
      const int64 num_states = std::max<int64>(1, bounds[pairs.size() + 1]);
      if (num_states > prewalk_internal::kMaxReserve) {
        LOG(ERROR) << "ComposeReplaceFst::Read: stored class state out of "
                      "range";
        return nullptr;
      }
      auto* placeholder = new VectorFst<Arc>();
      placeholder->AddStates(num_states);
      placeholder->SetStart(0);
      placeholders.emplace_back(placeholder);
      pairs.emplace_back(label, placeholder);
    } else {
      pairs.emplace_back(label, fst.get());
    }
  }
  if (static_cast<int64>(pairs.size()) == root_index) {
    pairs.emplace_back(data.root, &root_fst);
  }
  if (!StoredPartsFit(*store, *compose_table, *replace_table, root_acc.get(),
                      CountStates(left.GetFst()), pairs)) {
    return nullptr;
  }
  if (!root_acc) {
    root_acc.reset(new Accumulator(20, 10));
    root_acc->Init(root_fst);
  }
  AccumulatorPairs accumulators = {{data.root, root_acc.release()}};
  for (const auto& [label, fst] : pairs) {
    if (fst == &root_fst) continue;
    const bool placeholder =
        std::any_of(placeholders.begin(), placeholders.end(),
                    [fst = fst](const auto& p) { return p.get() == fst; });
    auto* accumulator = placeholder ? new Accumulator(20, 10)
                                    : new Accumulator(10, 1);
    accumulator->Init(*fst);
    accumulators.emplace_back(label, accumulator);
  }
  return new ComposeReplaceFst(left, pairs, data.opts, store.release(),
                               compose_table.release(),
                               replace_table.release(), accumulators);
}

template <class F, class A>
bool ComposeReplaceFst<F, A>::Write(std::ostream& strm,
                                    const FstWriteOptions& opts) const {
  FstWriteOptions hopts(opts);
  hopts.write_isymbols = false;
  hopts.write_osymbols = false;
  FstHeader hdr;
  compose_replace_internal::HeaderWriter<Arc>::WriteFstHeader(
      *this, strm, hopts, kFileVersion, TypeName(),
      this->Properties(kFstProperties, false), &hdr);
  if (!fst1_->Write(strm, opts)) return false;
  if (!root_fst2_->Write(strm, opts)) return false;
  std::vector<const Fst<Arc>*> class_fsts;
  for (const Label label : non_terminals_) {
    if (label != root_) class_fsts.push_back(&GetReplaceFst().GetFst(label));
  }
  FstWriteOptions dopts(opts);
  dopts.write_header = false;
  const ComposeReplaceParts parts = {root_,
                                     &non_terminals_,
                                     &GetCacheStore(),
                                     &GetComposeStateTable(),
                                     &GetReplaceStateTable(),
                                     &opts_,
                                     &class_fsts,
                                     root_accumulator_.get()};
  if (!WriteComposeReplaceData(strm, dopts, parts)) return false;
  return static_cast<bool>(strm);
}

template <class F, class A>
ComposeReplaceFst<F, A>* ComposeReplaceFst<F, A>::Read(
    std::istream& strm, const FstReadOptions& opts) {
  FstHeader hdr;
  if (opts.header != nullptr) {
    hdr = *opts.header;
  } else if (!hdr.Read(strm, opts.source)) {
    return nullptr;
  }
  if (!compose_replace_internal::LogIfNotEqual(
          hdr.ArcType(), Arc::Type(), "hdr.ArcType() == Arc::Type()") ||
      !compose_replace_internal::LogIfLess(hdr.Version(), kMinFileVersion,
                                           "hdr.Version() >= kMinFileVersion")) {
    return nullptr;
  }
  Label root = kNoLabel;
  std::vector<Label> labels;
  if (hdr.Version() < 3 && !ReadComposeReplaceLabels(strm, &root, &labels)) {
    LOG(ERROR) << "ComposeReplaceFst::Read: read failed: " << opts.source;
    return nullptr;
  }
  FstReadOptions ropts(opts);
  ropts.header = nullptr;
  // OpenFst's readers trust the counts and offsets of the contained FSTs.
  if (!speech::internal::FstCountsFit(strm, ComposeReplaceTypeNames<F>::LeftType())) {
    LOG(ERROR) << "ComposeReplaceFst::Read: damaged left FST: " << opts.source;
    return nullptr;
  }
  std::unique_ptr<F> left(F::Read(strm, ropts));
  if (!left) return nullptr;
  // The replace FST and the matchers take the components' properties as
  // they claim them.
  // The composition looks ahead on the left FST's output labels: data of
  // the input side would leave its matcher without look-ahead (OpenFst's
  // matcher then drops the accumulator it is handed).
  const auto add_on = left->GetSharedAddOn();
  if (!speech::internal::PropertyClaimsHold(*left) ||
      (add_on != nullptr && add_on->Second() != nullptr && add_on->Second()->ReachInput())) {
    LOG(ERROR) << "ComposeReplaceFst::Read: damaged left FST: " << opts.source;
    return nullptr;
  }
  if (!speech::internal::FstCountsFit(strm)) {
    LOG(ERROR) << "ComposeReplaceFst::Read: damaged root FST: " << opts.source;
    return nullptr;
  }
  std::unique_ptr<Fst<Arc>> root_fst(Fst<Arc>::Read(strm, ropts));
  if (!root_fst) return nullptr;
  if (!speech::internal::PropertyClaimsHold(*root_fst)) {
    LOG(ERROR) << "ComposeReplaceFst::Read: damaged root FST: " << opts.source;
    return nullptr;
  }
  FstReadOptions dopts(opts);
  dopts.header = &hdr;
  std::unique_ptr<ComposeReplaceData> data(
      hdr.Version() < 3
          ? ReadComposeReplaceDataBody(strm, dopts, root, std::move(labels))
          : ReadComposeReplaceData(strm, dopts));
  if (!data) return nullptr;
  Store* store = data->cache_store.release();
  StateTable* compose_table = data->compose_state_table.release();
  ReplaceStateTable* replace_table = data->replace_state_table.release();
  Accumulator* root_accumulator = data->root_accumulator.release();
  return Create(*data, *left, *root_fst, store, compose_table, replace_table,
                root_accumulator);
}

// The getter of an instance's compose state table, for
// RegisterComposeStateTableGetter.
template <class F>
const ComposeReplaceStateTable* ComposeStateTableOf(const Fst<StdArc>& fst) {
  const auto* graph = dynamic_cast<const ComposeReplaceFst<F>*>(&fst);
  return graph == nullptr ? nullptr : &graph->GetComposeStateTable();
}

// Compiled in compose-replace.cc.
extern template class ComposeReplaceFst<StdOLabelLookAheadFst>;

}  // namespace nlp_fst

#endif  // SPEECH_FST_PREWALK_COMPOSE_REPLACE_H_
