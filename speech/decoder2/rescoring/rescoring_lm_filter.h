// speech_decoder::RescoringLmComposeFilter: the compose filter of lattice
// rescoring with an FST LM. Beside the inner filter's epsilon sequencing
// (and lookahead), it walks a second model (RescoringComponents) along every
// composed path and replaces the cost of each LM arc by the combination of
// the FST model's cost and the second model's costs, scaled; it keeps the
// second model's history in the filter state, moves the weight of
// sentence-end words into the final weight and scores the sentence end at
// final states.
//
// LM arcs reach the filter mapped into lattice weights (0, FST cost, 0, 0)
// with factor 1. On the LM's back-off moves (lattice label -1) and on
// lattice epsilons (label 0) the second model is not consulted: its history
// stays, and the LM arc's cost is only scaled, so a back-off of the FST LM
// is never mirrored by a back-off of the second model.
//
// speech_decoder::PartialsLmFilter: OpenFst's sequence filter whose final
// rule turns a Zero LM final weight into One (used with a matcher that
// answers One for non-final LM states, see PartialFinalMatcher).
//
// The filter and its inner filter own the matchers; the components belong
// to the caller and outlive the filter. A filter serves one composition on
// one thread; safe copies (which only a safe copy of the composition makes)
// are fatal.
#ifndef SPEECH_DECODER2_RESCORING_RESCORING_LM_FILTER_H_
#define SPEECH_DECODER2_RESCORING_RESCORING_LM_FILTER_H_

#include <cstdint>

#include "base/logging.h"
#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/portable/fst/detailed_lattice_fst.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

namespace rescoring_filter_internal {

// (0, cost, 0, 0) with empty details.
template <class Weight>
Weight LmWeight(float cost) {
  return Weight(0, cost, 0, 0);
}

inline void Apply(const nlp_fst::StdLatticeWeight&,
                  const RescoringWeights& weights,
                  const WeightCombiner& combiner, int status,
                  nlp_fst::StdLatticeWeight* w, float scale) {
  speech::ApplyRescoringLmWeights(weights, combiner, status, w, scale);
}

inline void Apply(const speech::DetailedLatticeWeight& first_pass,
                  const RescoringWeights& weights,
                  const WeightCombiner& combiner, int status,
                  speech::DetailedLatticeWeight* w, float scale) {
  speech::ApplyRescoringLmWeights(first_pass, weights, combiner, status, w,
                                  scale);
}

}  // namespace rescoring_filter_internal

template <class M1, class M2>
class PartialsLmFilter : public nlp_fst::SequenceComposeFilter<M1, M2> {
 public:
  using Base = nlp_fst::SequenceComposeFilter<M1, M2>;
  using typename Base::FST1;
  using typename Base::FST2;
  using typename Base::Weight;

  PartialsLmFilter(const FST1& fst1, const FST2& fst2, M1* matcher1 = nullptr,
                   M2* matcher2 = nullptr)
      : Base(fst1, fst2, matcher1, matcher2) {}
  PartialsLmFilter(const PartialsLmFilter& filter, bool safe = false)
      : Base(filter, safe) {}

  void FilterFinal(Weight* weight1, Weight* weight2) const {
    if (*weight2 == Weight::Zero()) *weight2 = Weight::One();
  }
};

// A matcher M whose Final answers One where M answers Zero, so that a
// partial lattice keeps its final states whatever LM state they reach.
template <class M>
class PartialFinalMatcher : public M {
 public:
  using typename M::FST;
  using typename M::StateId;
  using typename M::Weight;
  using M::M;

  PartialFinalMatcher(const PartialFinalMatcher& matcher, bool safe = false)
      : M(matcher, safe) {}

  PartialFinalMatcher* Copy(bool safe = false) const override {
    return new PartialFinalMatcher(*this, safe);
  }

  Weight Final(StateId s) const override {
    const Weight w = M::Final(s);
    return w == Weight::Zero() ? Weight::One() : w;
  }
};

template <class Filter, class M1 = typename Filter::Matcher1,
          class M2 = typename Filter::Matcher2,
          nlp_fst::MatchType MT = nlp_fst::MATCH_BOTH>
class RescoringLmComposeFilter {
 public:
  using Arc = typename Filter::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using FST1 = typename Filter::FST1;
  using FST2 = typename Filter::FST2;
  using Matcher1 = typename Filter::Matcher1;
  using Matcher2 = typename Filter::Matcher2;
  using InnerState = typename Filter::FilterState;
  using HistoryState = nlp_fst::IntegerFilterState<int32_t>;
  using PendingState = nlp_fst::WeightFilterState<Weight>;
  using ModelState = nlp_fst::PairFilterState<HistoryState, PendingState>;
  using FilterState = nlp_fst::PairFilterState<InnerState, ModelState>;

  RescoringLmComposeFilter(const FST1& fst1, const FST2& fst2, M1* matcher1,
                           M2* matcher2, RescoringComponents* components,
                           float scale, int32_t sentence_end)
      : filter_(fst1, fst2, matcher1, matcher2),
        components_(components),
        scale_(scale),
        sentence_end_(sentence_end) {
    CHECK(components != nullptr) << "'rescoring_components' Must be non NULL";
  }

  // What OpenFst's composition calls when its options carry no filter;
  // callers always pass one.
  RescoringLmComposeFilter(const FST1& fst1, const FST2& fst2,
                           M1* matcher1 = nullptr, M2* matcher2 = nullptr)
      : filter_(InvalidConstructor(fst1), fst2, matcher1, matcher2) {}

  RescoringLmComposeFilter(const RescoringLmComposeFilter& filter,
                           bool safe = false)
      : filter_(CheckUnsafe(filter.filter_, safe), safe),
        components_(filter.components_),
        history_(filter.history_),
        scale_(filter.scale_),
        sentence_end_(filter.sentence_end_),
        pending_(filter.pending_) {}

  FilterState Start() const {
    return FilterState(
        filter_.Start(),
        ModelState(HistoryState(components_->rescoring_lm()->InitialHistory()),
                   PendingState(Weight::One())));
  }

  void SetState(StateId s1, StateId s2, const FilterState& fs) {
    filter_.SetState(s1, s2, fs.GetState1());
    history_ = fs.GetState2().GetState1().GetState();
    pending_ = fs.GetState2().GetState2().GetWeight();
  }

  FilterState FilterArc(Arc* arc1, Arc* arc2) const {
    const InnerState inner = filter_.FilterArc(arc1, arc2);
    if (inner == InnerState::NoState()) return FilterState::NoState();
    Weight pending = pending_;
    int32_t next = history_;
    const Label label = arc1->olabel;
    if (sentence_end_ != -1 && label == sentence_end_) {
      pending = Times(pending, arc1->weight);
      arc1->weight = Weight::One();
    } else if (label <= 0) {
      // A back-off move of the FST LM or a lattice epsilon: no word for the
      // second model.
      arc2->weight.SetValue2(scale_ * arc2->weight.Value2());
    } else {
      RescoringLm* lm = components_->rescoring_lm();
      RescoringWeights weights;
      next = 0;
      if (!lm->Transition(history_, label, &weights, &next,
                          arc2->weight.Value2())) {
        next = lm->FallbackHistory();
      }
      rescoring_filter_internal::Apply(
          arc1->weight, weights, *components_->weight_combiner(),
          lm->LabelStatus(label), &arc2->weight, scale_);
    }
    return FilterState(inner,
                       ModelState(HistoryState(next), PendingState(pending)));
  }

  void FilterFinal(Weight* weight1, Weight* weight2) const {
    if (*weight2 != Weight::Zero()) {
      if (sentence_end_ == -1) {
        *weight2 = rescoring_filter_internal::LmWeight<Weight>(
            scale_ * weight2->Value2());
      } else {
        *weight1 = Times(pending_, *weight1);
        RescoringLm* lm = components_->rescoring_lm();
        RescoringWeights weights;
        int32_t next = 0;
        lm->Transition(history_, sentence_end_, &weights, &next,
                       weight2->Value2());
        rescoring_filter_internal::Apply(*weight1, weights,
                                         *components_->weight_combiner(), 1,
                                         weight2, scale_);
      }
    }
    filter_.FilterFinal(weight1, weight2);
  }

  Matcher1* GetMatcher1() { return filter_.GetMatcher1(); }
  Matcher2* GetMatcher2() { return filter_.GetMatcher2(); }
  uint64_t Properties(uint64_t props) const {
    return filter_.Properties(props);
  }

 private:
  static const FST1& InvalidConstructor(const FST1& fst1) {
    LOG(FATAL) << "invalid constructor called";
    return fst1;
  }
  static const Filter& CheckUnsafe(const Filter& filter, bool safe) {
    CHECK(!safe);
    return filter;
  }

  Filter filter_;
  RescoringComponents* components_ = nullptr;
  int32_t history_ = -1;
  float scale_ = 1;
  int32_t sentence_end_ = -1;
  Weight pending_ = Weight::Zero();
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_RESCORING_LM_FILTER_H_
