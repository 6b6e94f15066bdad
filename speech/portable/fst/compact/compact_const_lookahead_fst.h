// The compact-const output look-ahead FST
// "unweighted_8bit_ilabel_24bit_compact_const_olabel_lookahead": the
// packed-label compact FST with an add-on pair of compact reachability
// blocks (either may be absent), read inside compose-replace files and not
// registered. The FST is never relabeled.
//
// Reachability cannot be computed in the compact form, so a matcher whose
// side has no block, or a block of the other side, offers no look-ahead on
// that side: it has the sorted matcher's flags only and every look-ahead
// passes.
#ifndef SPEECH_PORTABLE_FST_COMPACT_COMPACT_CONST_LOOKAHEAD_FST_H_
#define SPEECH_PORTABLE_FST_COMPACT_COMPACT_CONST_LOOKAHEAD_FST_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "speech/portable/fst/compact/compact_label_reachable.h"
#include "speech/portable/fst/compact/unweighted_packed_labels_fst.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// Reports that reachability was asked to be computed in the compact form.
void LogNoCompactReachabilityComputation();

// OpenFst's label reachability over a compact block. It never computes the
// sets from an FST; the look-ahead matcher below never asks it to.
template <class Arc, class Accumulator>
class CompactLabelReachable
    : public nlp_fst::LabelReachable<Arc, Accumulator, CompactLabelReachableData> {
  using Base = nlp_fst::LabelReachable<Arc, Accumulator, CompactLabelReachableData>;

 public:
  using Data = CompactLabelReachableData;

  CompactLabelReachable(const nlp_fst::Fst<Arc>&, bool reach_input,
                        Accumulator* accumulator = nullptr, bool = true)
      : Base(Data::Empty(reach_input), accumulator) {
    LogNoCompactReachabilityComputation();
  }
  explicit CompactLabelReachable(std::shared_ptr<Data> data, Accumulator* accumulator = nullptr)
      : Base(std::move(data), accumulator) {}
  CompactLabelReachable(const CompactLabelReachable& reachable, bool safe = false)
      : Base(reachable, safe) {}
};

// OpenFst's label look-ahead matcher over a compact block of its side.
template <class M, uint32_t flags, class Accumulator>
class CompactConstLookAheadMatcher
    : public nlp_fst::LabelLookAheadMatcher<
          M, flags, Accumulator, CompactLabelReachable<typename M::Arc, Accumulator>> {
  using Base = nlp_fst::LabelLookAheadMatcher<M, flags, Accumulator,
                                              CompactLabelReachable<typename M::Arc, Accumulator>>;

 public:
  using FST = typename M::FST;
  using MatcherData = CompactLabelReachableData;

  // The accumulator is taken: kept with the block, else deleted.
  CompactConstLookAheadMatcher(const FST& fst, nlp_fst::MatchType match_type,
                               std::shared_ptr<MatcherData> data = nullptr,
                               Accumulator* accumulator = nullptr)
      : Base(fst, match_type, OrOtherSide(std::move(data), match_type), accumulator) {
    if (this->GetData() == nullptr) delete accumulator;
  }
  CompactConstLookAheadMatcher(const FST* fst, nlp_fst::MatchType match_type,
                               std::shared_ptr<MatcherData> data = nullptr,
                               Accumulator* accumulator = nullptr)
      : Base(fst, match_type, OrOtherSide(std::move(data), match_type), accumulator) {
    if (this->GetData() == nullptr) delete accumulator;
  }
  CompactConstLookAheadMatcher(const CompactConstLookAheadMatcher& matcher, bool safe = false)
      : Base(matcher, safe) {}

  CompactConstLookAheadMatcher* Copy(bool safe = false) const override {
    return new CompactConstLookAheadMatcher(*this, safe);
  }

 private:
  // A missing block stands in as an empty block of the other side, which the
  // base matcher leaves unused instead of computing one.
  static std::shared_ptr<MatcherData> OrOtherSide(std::shared_ptr<MatcherData> data,
                                                  nlp_fst::MatchType match_type) {
    if (data != nullptr) return data;
    return MatcherData::Empty(/*reach_input=*/match_type != nlp_fst::MATCH_INPUT);
  }
};

extern const char kStdUnweightedPackedLabelsCompactConstLookAheadFstType[];

using StdCompactConstLookAheadMatcher =
    CompactConstLookAheadMatcher<nlp_fst::SortedMatcher<StdUnweightedPackedLabelsCompactFst>,
                                 nlp_fst::olabel_lookahead_flags,
                                 nlp_fst::FastLogAccumulator<nlp_fst::StdArc>>;
using CompactReachablePair =
    nlp_fst::AddOnPair<CompactLabelReachableData, CompactLabelReachableData>;
using StdUnweightedPackedLabelsCompactConstLookAheadFst =
    nlp_fst::MatcherFst<StdUnweightedPackedLabelsCompactFst, StdCompactConstLookAheadMatcher,
                        kStdUnweightedPackedLabelsCompactConstLookAheadFstType,
                        nlp_fst::NullMatcherFstInit<StdCompactConstLookAheadMatcher>,
                        CompactReachablePair>;

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_COMPACT_COMPACT_CONST_LOOKAHEAD_FST_H_
