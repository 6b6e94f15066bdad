// Matchers that match on an FST of one arc type and hand out arcs of
// another, converted one at a time by an arc mapper, so that lattices can be
// composed with language-model FSTs without converting the whole model.
//
// nlp_fst::ArcMapMatcher<FromArc, ToArc, Mapper, M> wraps a matcher M
// (OpenFst's Matcher or LookAheadMatcher over Fst<FromArc>); matching goes
// by the source FST's labels, which the mapper leaves alone, and only the
// arc Value returns is mapped, into one slot that the next Value overwrites.
// GetFst is the source seen through the mapper (an ArcMapFst).
//
// nlp_fst::LookAheadArcMapMatcher<FromArc, ToArc, Mapper, ReverseMapper>
// does the same over a LookAheadMatcher, for OpenFst's lookahead compose
// filter: the FST on the other side of the composition is seen through
// ReverseMapper (weights removed) as an Fst<FromArc>, rebuilt only when the
// filter asks about a different FST. It reports whether a lookahead
// succeeds; it never sets a lookahead weight or prefix.
//
// Both have the two-argument constructor OpenFst's composition needs to
// compile; it is fatal ("unsupported constructor"): callers supply their
// matchers.
//
// nlp_fst::MultiplyMapper<FromArc, Multiplier> replaces each arc's weight by
// what its multiplier makes of it; nlp_fst::FloatWeightMultiplier turns a
// tropical cost c into the lattice weight (0, c * factor, 0, 0) (Zero stays
// Zero). nlp_fst::ToLatticeArcConverter turns a tropical cost w into
// (0, w, 0, 0).
//
// The instances the engine uses are compiled once, in arc_map_matcher.cc and
// arc_map_matcher_detailed.cc.
#ifndef SPEECH_PORTABLE_FST_ARC_MAP_MATCHER_H_
#define SPEECH_PORTABLE_FST_ARC_MAP_MATCHER_H_

#include <memory>

#include "base/logging.h"
#include "speech/portable/fst/detailed_lattice_fst.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

template <class FromArcT, class ToArcT>
class FloatWeightMultiplier {
 public:
  using FromArc = FromArcT;
  using ToArc = ToArcT;
  using FromWeight = typename FromArc::Weight;
  using ToWeight = typename ToArc::Weight;

  explicit FloatWeightMultiplier(float factor) : factor_(factor) {}

  ToWeight operator()(const FromWeight& w) const {
    if (w == FromWeight::Zero()) return ToWeight::Zero();
    return ToWeight(StdLatticeWeight(0, w.Value() * factor_, 0, 0));
  }

  float factor() const { return factor_; }

 private:
  float factor_;
};

template <class FromArcT, class Multiplier>
class MultiplyMapper {
 public:
  using FromArc = FromArcT;
  using ToArc = typename Multiplier::ToArc;

  // Implicit, so that a matcher can be given the factor as its mapper.
  MultiplyMapper(float factor) : multiplier_(factor) {}  // NOLINT

  ToArc operator()(const FromArc& arc) const {
    return ToArc(arc.ilabel, arc.olabel, multiplier_(arc.weight),
                 arc.nextstate);
  }

  constexpr MapFinalAction FinalAction() const { return MAP_NO_SUPERFINAL; }
  constexpr MapSymbolsAction InputSymbolsAction() const {
    return MAP_COPY_SYMBOLS;
  }
  constexpr MapSymbolsAction OutputSymbolsAction() const {
    return MAP_COPY_SYMBOLS;
  }
  uint64 Properties(uint64 props) const {
    return props &
           ~(kWeighted | kUnweighted | kWeightedCycles | kUnweightedCycles);
  }

  const Multiplier& multiplier() const { return multiplier_; }

 private:
  Multiplier multiplier_;
};

class ToLatticeArcConverter {
 public:
  using FromArc = StdArc;
  using ToArc = StdLatticeArc;

  ToArc operator()(const FromArc& arc) const {
    const StdLatticeWeight w = arc.weight == FromArc::Weight::Zero()
                                   ? StdLatticeWeight::Zero()
                                   : StdLatticeWeight(0, arc.weight.Value(),
                                                      0, 0);
    return ToArc(arc.ilabel, arc.olabel, w, arc.nextstate);
  }

  constexpr MapFinalAction FinalAction() const { return MAP_NO_SUPERFINAL; }
  constexpr MapSymbolsAction InputSymbolsAction() const {
    return MAP_COPY_SYMBOLS;
  }
  constexpr MapSymbolsAction OutputSymbolsAction() const {
    return MAP_COPY_SYMBOLS;
  }
  constexpr uint64 Properties(uint64 props) const { return props; }
};

template <class FromArc, class ToArc, class Mapper,
          class M = Matcher<Fst<FromArc>>>
class ArcMapMatcher : public MatcherBase<ToArc> {
 public:
  using FST = Fst<ToArc>;
  using Arc = ToArc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using MappedFst = ArcMapFst<FromArc, ToArc, Mapper>;

  ArcMapMatcher(const Fst<FromArc>& fst, MatchType match_type,
                const Mapper& mapper)
      : mapper_(new Mapper(mapper)),
        // The mapped FST owns its copy of the mapper, so that an unsafe copy
        // of it (which shares its state) never refers to a freed mapper.
        mapped_(new MappedFst(fst, *mapper_,
                              ArcMapFstOptions(CacheOptions(true, 0)))),
        matcher_(new M(fst, match_type)) {}

  ArcMapMatcher(const FST& fst, MatchType match_type) {
    LOG(FATAL) << "unsupported constructor";
  }
  ArcMapMatcher(const FST* fst, MatchType match_type) {
    LOG(FATAL) << "unsupported constructor";
  }

  ArcMapMatcher(const ArcMapMatcher& matcher, bool safe = false)
      : mapper_(new Mapper(*matcher.mapper_)),
        mapped_(matcher.mapped_->Copy(safe)),
        matcher_(matcher.matcher_->Copy(safe)) {}

  ArcMapMatcher* Copy(bool safe = false) const override {
    return new ArcMapMatcher(*this, safe);
  }

  MatchType Type(bool test) const override { return matcher_->Type(test); }
  void SetState(StateId s) final { matcher_->SetState(s); }
  bool Find(Label label) final { return matcher_->Find(label); }
  bool Done() const final { return matcher_->Done(); }
  const Arc& Value() const final {
    current_ = (*mapper_)(matcher_->Value());
    return current_;
  }
  void Next() final { matcher_->Next(); }
  const FST& GetFst() const override { return *mapped_; }
  uint64 Properties(uint64 props) const override {
    return matcher_->Properties(props);
  }
  uint32 Flags() const override { return matcher_->Flags(); }

  // The source's final weight through the mapper, and its arc count: what
  // the mapped FST answers, without expanding a state of it.
  Weight Final(StateId s) const override {
    return (*mapper_)(FromArc(0, 0, matcher_->Final(s), kNoStateId)).weight;
  }
  ssize_t Priority(StateId s) final {
    return matcher_->GetFst().NumArcs(s);
  }

  M* wrapped() { return matcher_.get(); }
  const M* wrapped() const { return matcher_.get(); }
  const Mapper& mapper() const { return *mapper_; }

 private:
  mutable ToArc current_;
  std::unique_ptr<Mapper> mapper_;
  std::unique_ptr<MappedFst> mapped_;
  std::unique_ptr<M> matcher_;
};

template <class FromArc, class ToArc, class Mapper,
          class ReverseMapper = RmWeightMapper<ToArc, FromArc>>
class LookAheadArcMapMatcher : public LookAheadMatcherBase<ToArc> {
 public:
  using FST = Fst<ToArc>;
  using Arc = ToArc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Inner =
      ArcMapMatcher<FromArc, ToArc, Mapper, LookAheadMatcher<Fst<FromArc>>>;
  using LookAheadMappedFst = ArcMapFst<ToArc, FromArc, ReverseMapper>;

  LookAheadArcMapMatcher(const Fst<FromArc>& fst, MatchType match_type,
                         const Mapper& mapper)
      : reverse_mapper_(new ReverseMapper), matcher_(fst, match_type, mapper) {}

  LookAheadArcMapMatcher(const FST& fst, MatchType match_type)
      : matcher_(fst, match_type) {}

  // The copy builds its own lookahead FST when first asked.
  LookAheadArcMapMatcher(const LookAheadArcMapMatcher& matcher,
                         bool safe = false)
      : reverse_mapper_(new ReverseMapper), matcher_(matcher.matcher_, safe) {}

  LookAheadArcMapMatcher* Copy(bool safe = false) const override {
    return new LookAheadArcMapMatcher(*this, safe);
  }

  MatchType Type(bool test) const override { return matcher_.Type(test); }
  void SetState(StateId s) final { matcher_.SetState(s); }
  bool Find(Label label) final { return matcher_.Find(label); }
  bool Done() const final { return matcher_.Done(); }
  const Arc& Value() const final { return matcher_.Value(); }
  void Next() final { matcher_.Next(); }
  const FST& GetFst() const override { return matcher_.GetFst(); }
  uint64 Properties(uint64 props) const override {
    return matcher_.Properties(props);
  }
  uint32 Flags() const override { return matcher_.Flags(); }
  Weight Final(StateId s) const override { return matcher_.Final(s); }
  ssize_t Priority(StateId s) final { return matcher_.Priority(s); }

  void InitLookAheadFst(const FST& fst, bool copy = false) override {
    Refresh(fst);
    matcher_.wrapped()->InitLookAheadFst(*lookahead_fst_, copy);
  }
  bool LookAheadFst(const FST& fst, StateId s) override {
    Refresh(fst);
    return matcher_.wrapped()->LookAheadFst(*lookahead_fst_, s);
  }
  bool LookAheadLabel(Label label) const override {
    return matcher_.wrapped()->LookAheadLabel(label);
  }

  // The FST the lookahead FST was last built over, and how many times one
  // was built (for tests).
  const FST* lookahead_source() const { return lookahead_source_; }
  int lookahead_builds() const { return lookahead_builds_; }

 private:
  void Refresh(const FST& fst) {
    if (&fst == lookahead_source_) return;
    lookahead_source_ = &fst;
    lookahead_fst_ = std::make_unique<LookAheadMappedFst>(
        fst, *reverse_mapper_, ArcMapFstOptions(CacheOptions(true, 0)));
    ++lookahead_builds_;
  }

  std::unique_ptr<ReverseMapper> reverse_mapper_;
  std::unique_ptr<LookAheadMappedFst> lookahead_fst_;
  const FST* lookahead_source_ = nullptr;
  int lookahead_builds_ = 0;
  Inner matcher_;
};

// The instances of the engine.
using StdLatticeMultiplyMapper =
    MultiplyMapper<StdArc, FloatWeightMultiplier<StdArc, StdLatticeArc>>;
using DetailedLatticeMultiplyMapper =
    MultiplyMapper<StdArc,
                   FloatWeightMultiplier<StdArc, speech::DetailedLatticeArc>>;

using StdLatticeArcMapMatcher =
    ArcMapMatcher<StdArc, StdLatticeArc, StdLatticeMultiplyMapper>;
using StdLatticeArcMapLookAheadMatcher =
    ArcMapMatcher<StdArc, StdLatticeArc, StdLatticeMultiplyMapper,
                  LookAheadMatcher<Fst<StdArc>>>;
using StdLatticeLookAheadArcMapMatcher =
    LookAheadArcMapMatcher<StdArc, StdLatticeArc, StdLatticeMultiplyMapper>;

using DetailedLatticeArcMapMatcher =
    ArcMapMatcher<StdArc, speech::DetailedLatticeArc,
                  DetailedLatticeMultiplyMapper>;
using DetailedLatticeArcMapLookAheadMatcher =
    ArcMapMatcher<StdArc, speech::DetailedLatticeArc,
                  DetailedLatticeMultiplyMapper, LookAheadMatcher<Fst<StdArc>>>;
using DetailedLatticeLookAheadArcMapMatcher =
    LookAheadArcMapMatcher<StdArc, speech::DetailedLatticeArc,
                           DetailedLatticeMultiplyMapper>;

using ToLatticeArcMapMatcher =
    ArcMapMatcher<StdArc, StdLatticeArc, ToLatticeArcConverter>;

extern template class ArcMapMatcher<StdArc, StdLatticeArc,
                                    StdLatticeMultiplyMapper>;
extern template class ArcMapMatcher<StdArc, StdLatticeArc,
                                    StdLatticeMultiplyMapper,
                                    LookAheadMatcher<Fst<StdArc>>>;
extern template class LookAheadArcMapMatcher<StdArc, StdLatticeArc,
                                             StdLatticeMultiplyMapper>;
extern template class ArcMapMatcher<StdArc, speech::DetailedLatticeArc,
                                    DetailedLatticeMultiplyMapper>;
extern template class ArcMapMatcher<StdArc, speech::DetailedLatticeArc,
                                    DetailedLatticeMultiplyMapper,
                                    LookAheadMatcher<Fst<StdArc>>>;
extern template class LookAheadArcMapMatcher<StdArc, speech::DetailedLatticeArc,
                                             DetailedLatticeMultiplyMapper>;
extern template class ArcMapMatcher<StdArc, StdLatticeArc,
                                    ToLatticeArcConverter>;

}  // namespace nlp_fst

#endif  // SPEECH_PORTABLE_FST_ARC_MAP_MATCHER_H_
