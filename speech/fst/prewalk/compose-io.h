// Stored compositions: OpenFst's look-ahead composition (output-label
// look-ahead on a const first FST, weight and label pushing) over the prewalk
// cache store and compose state table, written together with the part that
// was expanded and read back with that part available at once. States not
// stored are expanded on demand as in any lazy composition.
//
// Four FST types of standard arcs, differing in the second FST's type:
// "prewalk_compose_vector", "prewalk_compose_const",
// "prewalk_compose_compact_acceptor" and
// "prewalk_compose_compact_relabeled_acceptor". Each is compiled and
// registered in a source of its own (compose-io-*.cc).
//
// File (native byte order, no padding between sections):
//   FST header (the variant's type, version 1, start -1, no states, no arcs;
//     absent when written without a header);
//   the first FST's image ("const", with its header);
//   the second FST's image (with its header);
//   the cache store image (prewalk-cache.h);
//   uint8 1 and the first FST's label-reachability data, or uint8 0;
//   the compose state table image (prewalk-state-table.h).
#ifndef SPEECH_FST_PREWALK_COMPOSE_IO_H_
#define SPEECH_FST_PREWALK_COMPOSE_IO_H_

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

#include "base/logging.h"
#include "speech/fst/compact_relabeled_acceptor_fst.h"
#include "speech/fst/prewalk/prewalk-cache.h"
#include "speech/fst/prewalk/prewalk-state-table.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

// FST type names of the four variants.
inline constexpr char prewalk_compose_vector[] = "prewalk_compose_vector";
inline constexpr char prewalk_compose_const[] = "prewalk_compose_const";
inline constexpr char prewalk_compose_ca[] = "prewalk_compose_compact_acceptor";
inline constexpr char prewalk_compose_cra[] = "prewalk_compose_compact_relabeled_acceptor";

// The parts common to the four variants.
using ComposeIoFirstFst = ConstFst<StdArc, uint32>;
using ComposeIoAccumulator = FastLogAccumulator<StdArc>;
using ComposeIoReachableData = LabelReachableData<int>;
using ComposeIoMatcher1 = LabelLookAheadMatcher<
    SortedMatcher<ComposeIoFirstFst>, olabel_lookahead_flags, ComposeIoAccumulator,
    LabelReachable<StdArc, ComposeIoAccumulator, ComposeIoReachableData>>;
static_assert(olabel_lookahead_flags == 1760, "output-label look-ahead flags");
using ComposeIoFilterState =
    PairFilterState<PairFilterState<IntegerFilterState<signed char>,
                                    WeightFilterState<TropicalWeight>>,
                    IntegerFilterState<int>>;
using ComposeIoStateTable = PrewalkComposeStateTable<StdArc, ComposeIoFilterState>;
using ComposeIoCacheStore = PrewalkCacheStore<PrewalkCacheState<StdArc>>;
template <class M2>
using ComposeIoFilter = PushLabelsComposeFilter<
    PushWeightsComposeFilter<
        LookAheadComposeFilter<AltSequenceComposeFilter<ComposeIoMatcher1, M2>,
                               ComposeIoMatcher1, M2, MATCH_OUTPUT>,
        ComposeIoMatcher1, M2, MATCH_OUTPUT>,
    ComposeIoMatcher1, M2, MATCH_OUTPUT>;

namespace compose_io_internal {

// Logs a failed comparison the way CHECK_EQ/CHECK_GE would, without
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

// Whether the stored label-reachability data at the position of strm fits
// the stream and holds one interval set per state of the first FST; the
// stream is back at its position then.
bool ReachableDataFits(std::istream& strm, int64 num_states);

// Whether the stored tuples name states of the two FSTs and the stored
// states and their arcs name stored tuples; a stored part that refers past
// them would be read out of range once expanded. Logs the first mismatch.
bool StoredPartsFit(const ComposeIoCacheStore& store, const ComposeIoStateTable& table,
                    int64 states1, int64 states2);

// Reads a component of type F at the position of strm, its header included,
// keeping none of the property bits the header claims but those of the type
// itself: the claims are the file's word, and one that disagrees with the
// FST would mislead its matcher and stop OpenFst's own property check (on
// writing, for one). The properties are computed from the FST when asked for.
template <class F>
std::unique_ptr<F> ReadComponent(std::istream& strm, FstReadOptions opts) {
  FstHeader hdr;
  if (!hdr.Read(strm, opts.source)) return nullptr;
  constexpr uint64 kTypeProperties =
      kExpanded | (std::is_base_of<MutableFst<typename F::Arc>, F>::value ? kMutable : 0);
  hdr.SetProperties(kTypeProperties);
  opts.header = &hdr;
  return std::unique_ptr<F>(F::Read(strm, opts));
}

}  // namespace compose_io_internal

template <class M1, class M2, class F, class T, class C, const char* kName>
class ComposeIOFst : public ComposeFst<StdArc, C> {
 public:
  using Arc = StdArc;
  using Base = ComposeFst<Arc, C>;
  using Matcher1 = M1;
  using Matcher2 = M2;
  using Filter = F;
  using StateTable = T;
  using CacheStore = C;
  using FirstFst = typename M1::FST;
  using SecondFst = typename M2::FST;
  using ReachableData = typename M1::MatcherData;
  using Impl = internal::ComposeFstImpl<CacheStore, Filter, StateTable>;
  using Options = ComposeFstImplOptions<M1, M2, Filter, StateTable, CacheStore>;

  static constexpr int kMinFileVersion = 1;
  static constexpr int kFileVersion = 1;

  // The composition of two empty FSTs; serves Type() and the registration.
  ComposeIOFst()
      : Base(Base::CreateBase1(VectorFst<Arc>(), VectorFst<Arc>(), ComposeFstOptions<Arc>())) {
    this->GetMutableImpl()->SetType(kName);
  }

  // The composition of copies of fst1 and fst2; a store, state table,
  // matchers or filter that opts lacks is made.
  ComposeIOFst(const FirstFst& fst1, const SecondFst& fst2, const Options& opts)
      : Base(Base::CreateBase2(fst1, fst2, opts)) {
    this->GetMutableImpl()->SetType(kName);
  }

  // Shallow (safe false): the whole implementation is shared. Deep: OpenFst's
  // composition copy, whose cache store and state table copies freeze the
  // shared parts.
  ComposeIOFst(const ComposeIOFst& fst, bool safe = false) : Base(fst, safe) {
    this->GetMutableImpl()->SetType(kName);
  }

  ~ComposeIOFst() override = default;

  ComposeIOFst* Copy(bool safe = false) const override { return new ComposeIOFst(*this, safe); }

  static std::string TypeName() { return kName; }

  bool Write(std::ostream& strm, const FstWriteOptions& opts) const override;
  bool Write(const std::string& source) const override { return Fst<Arc>::WriteFile(source); }

  static ComposeIOFst* Read(std::istream& strm, const FstReadOptions& opts);

  // The registry's converter: building one from an arbitrary FST is not
  // supported, and is fatal.
  static Fst<Arc>* Convert(const Fst<Arc>&) {
    LOG(FATAL) << "ComposeIoFst::Write: No constructor from Fst<> method for " << kName
               << " Fst type";
    return nullptr;
  }

  // The parts of a composition made from components (null for the default
  // instance).
  const Impl* GetComposeImpl() const { return dynamic_cast<const Impl*>(this->GetImpl()); }
  const CacheStore& GetCacheStore() const { return *GetComposeImpl()->GetCacheStore(); }
  const StateTable& GetStateTable() const { return *GetComposeImpl()->GetStateTable(); }
  // The look-ahead matcher the composition searches the first FST with.
  const Matcher1& GetLookAheadMatcher() const {
    return *GetComposeImpl()->GetMatcher1()->GetMatcher();
  }
};

template <class M1, class M2, class F, class T, class C, const char* kName>
bool ComposeIOFst<M1, M2, F, T, C, kName>::Write(std::ostream& strm,
                                                 const FstWriteOptions& opts) const {
  const Impl* impl = GetComposeImpl();
  if (impl == nullptr) return false;
  const uint64 properties = this->Properties(kFstProperties, false);
  if (opts.write_header) {
    FstHeader hdr;
    hdr.SetFstType(kName);
    hdr.SetArcType(Arc::Type());
    hdr.SetVersion(kFileVersion);
    hdr.SetFlags(opts.align ? FstHeader::IS_ALIGNED : 0);
    hdr.SetProperties(properties);
    hdr.SetStart(kNoStateId);
    hdr.SetNumStates(0);
    hdr.SetNumArcs(0);
    if (!hdr.Write(strm, opts.source)) return false;
  }
  const FstWriteOptions opts1(opts.source, true, opts.write_isymbols, false);
  if (!impl->GetFst1().Write(strm, opts1)) return false;
  const FstWriteOptions opts2(opts.source, true, false, opts.write_osymbols);
  if (!impl->GetFst2().Write(strm, opts2)) return false;
  if (!impl->GetCacheStore()->Write(strm) || !strm) return false;
  const ReachableData* data = GetLookAheadMatcher().GetData();
  if (data != nullptr) {
    WriteType(strm, static_cast<uint8>(1));
    if (!data->Write(strm, opts) || !strm) return false;
  } else {
    WriteType(strm, static_cast<uint8>(0));
  }
  // The stream is checked after the table too: a failed last write would
  // otherwise pass for success.
  return impl->GetStateTable()->Write(strm) && static_cast<bool>(strm);
}

template <class M1, class M2, class F, class T, class C, const char* kName>
ComposeIOFst<M1, M2, F, T, C, kName>* ComposeIOFst<M1, M2, F, T, C, kName>::Read(
    std::istream& strm, const FstReadOptions& opts) {
  using compose_io_internal::LogIfLess;
  using compose_io_internal::LogIfNotEqual;
  FstReadOptions opts1(opts.source, nullptr, opts.isymbols, nullptr);
  opts1.read_isymbols = opts.read_isymbols;
  FstReadOptions opts2(opts.source, nullptr, nullptr, opts.osymbols);
  opts2.read_osymbols = opts.read_osymbols;
  FstHeader hdr;
  if (opts.header != nullptr) {
    hdr = *opts.header;
  } else if (!speech::internal::HeaderFits(strm)) {
    LOG(ERROR) << "FstHeader::Read: Bad FST header: " << opts.source;
    return nullptr;
  } else if (!hdr.Read(strm, opts.source)) {
    return nullptr;
  }
  if (!LogIfNotEqual(hdr.ArcType(), Arc::Type(), "hdr.ArcType() == Arc::Type()") ||
      !LogIfLess(hdr.Version(), kMinFileVersion, "hdr.Version() >= kMinFileVersion")) {
    return nullptr;
  }
  // OpenFst's readers trust the counts and offsets of the images; one that
  // does not fit leaves the rest of the stream unplaced. The composition's
  // own header claims nothing used: its properties follow from the
  // components'.
  std::unique_ptr<FirstFst> fst1;
  std::unique_ptr<SecondFst> fst2;
  if (speech::internal::FstCountsFit(strm)) {
    fst1 = compose_io_internal::ReadComponent<FirstFst>(strm, opts1);
    if (fst1 && speech::internal::FstCountsFit(strm)) {
      fst2 = compose_io_internal::ReadComponent<SecondFst>(strm, opts2);
    }
  }
  if (!fst1) {
    LOG(ERROR) << "Check failed: fst1 ";
    return nullptr;
  }
  if (!fst2) {
    LOG(ERROR) << "Check failed: fst2 ";
    return nullptr;
  }
  std::unique_ptr<CacheStore> store(CacheStore::Read(strm));
  if (!store) {
    LOG(ERROR) << "Check failed: copts.store ";
    return nullptr;
  }
  uint8 have_data = 0;
  ReadType(strm, &have_data);
  if (!strm) {
    LOG(ERROR) << "ComposeIOFst::Read: read failed: " << opts.source;
    return nullptr;
  }
  std::unique_ptr<M1> matcher1;
  if (have_data != 0) {
    if (!compose_io_internal::ReachableDataFits(strm, fst1->NumStates())) {
      LOG(ERROR) << "ComposeIOFst::Read: damaged reachability data: " << opts.source;
      return nullptr;
    }
    std::shared_ptr<ReachableData> data(ReachableData::Read(strm, FstReadOptions(opts.source)));
    if (!data || !strm) {
      LOG(ERROR) << "ComposeIOFst::Read: read failed: " << opts.source;
      return nullptr;
    }
    matcher1.reset(new M1(*fst1, MATCH_OUTPUT, std::move(data)));
  }
  std::unique_ptr<StateTable> table(StateTable::Read(strm));
  if (!table) {
    LOG(ERROR) << "Check failed: copts.state_table ";
    return nullptr;
  }
  if (!compose_io_internal::StoredPartsFit(*store, *table, CountStates(*fst1),
                                           CountStates(*fst2))) {
    return nullptr;
  }
  CacheImplOptions<CacheStore> cache_opts(true, 1 << 20, store.release());
  cache_opts.own_store = true;
  Options copts(cache_opts, matcher1.release(), nullptr, nullptr, table.release());
  copts.own_state_table = true;
  copts.allow_noncommute = false;
  std::unique_ptr<ComposeIOFst> ofst(new ComposeIOFst(*fst1, *fst2, copts));
  if (!LogIfNotEqual(hdr.FstType(), ofst->Type(), "hdr.FstType() == ofst->Type()")) {
    return nullptr;
  }
  return ofst.release();
}

// The four variants, each compiled in compose-io-<variant>.cc.
template <class SecondFst, const char* kName>
using PrewalkComposeFst =
    ComposeIOFst<ComposeIoMatcher1, SortedMatcher<SecondFst>, ComposeIoFilter<SortedMatcher<SecondFst>>,
                 ComposeIoStateTable, ComposeIoCacheStore, kName>;

// StdCompactAcceptorFst is OpenFst's CompactArcFst<StdArc, AcceptorCompactor<StdArc>, uint32>.
using PrewalkComposeVectorFst = PrewalkComposeFst<VectorFst<StdArc>, prewalk_compose_vector>;
using PrewalkComposeConstFst = PrewalkComposeFst<ConstFst<StdArc, uint32>, prewalk_compose_const>;
using PrewalkComposeCaFst = PrewalkComposeFst<StdCompactAcceptorFst, prewalk_compose_ca>;
using PrewalkComposeCraFst = PrewalkComposeFst<StdCompactRelabeledAcceptorFst, prewalk_compose_cra>;

extern template class ComposeIOFst<ComposeIoMatcher1, SortedMatcher<VectorFst<StdArc>>,
                                   ComposeIoFilter<SortedMatcher<VectorFst<StdArc>>>,
                                   ComposeIoStateTable, ComposeIoCacheStore, prewalk_compose_vector>;
extern template class ComposeIOFst<ComposeIoMatcher1, SortedMatcher<ConstFst<StdArc, uint32>>,
                                   ComposeIoFilter<SortedMatcher<ConstFst<StdArc, uint32>>>,
                                   ComposeIoStateTable, ComposeIoCacheStore, prewalk_compose_const>;
extern template class ComposeIOFst<ComposeIoMatcher1, SortedMatcher<StdCompactAcceptorFst>,
                                   ComposeIoFilter<SortedMatcher<StdCompactAcceptorFst>>,
                                   ComposeIoStateTable, ComposeIoCacheStore, prewalk_compose_ca>;
extern template class ComposeIOFst<ComposeIoMatcher1, SortedMatcher<StdCompactRelabeledAcceptorFst>,
                                   ComposeIoFilter<SortedMatcher<StdCompactRelabeledAcceptorFst>>,
                                   ComposeIoStateTable, ComposeIoCacheStore, prewalk_compose_cra>;

}  // namespace nlp_fst

#endif  // SPEECH_FST_PREWALK_COMPOSE_IO_H_
