/*
 * Rescores a word lattice by composing it with a language model FST. A call first wraps the
 * lattice lazily: its output symbol table is swapped for the LM's input table and its old graph
 * costs are scaled. It then resets the modifier's LM if there is one, hands everything to one of
 * the Compose instantiations through a ComposeSetup, and lets Finish trim the result, report
 * errors and attach the sentence end. The detailed variant follows the same path after converting
 * the weights. The base class methods either fall back to Rescore or return NOT_IMPLEMENTED.
 */
#include "speech/vesko3/decoder/fst_rescoring_lm.h"

#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fst/arc_map_matcher.h"
#include "speech/vesko3/decoder/fst_rescoring_lm_compose.h"

namespace vesko {

using nlp_fst::StdLatticeArc;
using speech::DetailedLatticeArc;

speech::Status LatticeRescoringLm::RescorePartial(
    const nlp_fst::Fst<StdLatticeArc>& lattice, const void* unused,
    nlp_fst::MutableFst<StdLatticeArc>* rescored) const {
  LOG(WARNING) << "RescoringLm::RescorePartial not implemented, "
               << "backing off to RescoringLm::Rescore.";
  return Rescore(lattice, unused, rescored, nullptr);
}

speech::Status LatticeRescoringLm::RescoreDetailed(
    const nlp_fst::Fst<StdLatticeArc>&, const void*,
    nlp_fst::MutableFst<DetailedLatticeArc>*) const {
  return speech::Status(NOT_IMPLEMENTED);
}

speech::Status LatticeRescoringLm::RescorePartialDetailed(
    const nlp_fst::Fst<StdLatticeArc>&, const void*,
    nlp_fst::MutableFst<DetailedLatticeArc>*) const {
  return speech::Status(NOT_IMPLEMENTED);
}

namespace {

template <class Arc>
using LatticeMapper = nlp_fst::MultiplyMapper<Arc, LmWeightMultiplier<Arc>>;

// Connects *rescored; an error that OpenFst's composition marked empties it
// and is returned.
template <class Arc>
speech::Status Finish(int32_t sentence_end, nlp_fst::MutableFst<Arc>* rescored) {
  using Weight = typename Arc::Weight;
  nlp_fst::Connect(rescored);
  // The false argument means that only the stored property bit is read; nothing is recomputed by
  // walking the FST.
  if (rescored->Properties(nlp_fst::kError, false)) {
    rescored->DeleteStates();
    return speech::Status(UNEXPECTED_INPUT, "lattice rescoring failed");
  }
  // An empty result is not an error. It must return before the super-final state is added, or a
  // lattice without any path would come back with one stray state.
  if (sentence_end == -1 || rescored->Start() == nlp_fst::kNoStateId) {
    return speech::Status::OK();
  }
  // One super-final state, reached from every final state by the sentence
  // end (or by epsilon where the final weight is exactly One).
  const auto states = rescored->NumStates();
  // The state count was taken before this call, so the loop below never visits the new state;
  // otherwise it would get an arc to itself and lose its final weight.
  const auto super_final = rescored->AddState();
  rescored->SetFinal(super_final, Weight::One());
  for (typename Arc::StateId s = 0; s < states; ++s) {
    const Weight w = rescored->Final(s);
    if (w == Weight::Zero()) continue;
    const bool one = w == Weight::One();
    const int32_t label = one ? 0 : sentence_end;
    // With sentence end 9, a final weight of 1.5 becomes an arc 9:9 costing 1.5, so the path total
    // is unchanged.
    rescored->AddArc(s, Arc(label, label, one ? Weight::One() : w, super_final));
    // The weight now sits on the arc. Left final, the state would also accept the path without its
    // sentence end.
    rescored->SetFinal(s, Weight::Zero());
  }
  return speech::Status::OK();
}

}  // namespace

FstLm::FstLm(const nlp_fst::StdFst& lm_fst,
             speech_decoder::RescoringComponents* lm_modifier,
             int32_t sentence_end, float rescoring_lm_weight,
             float lattice_lm_weight)
    : lm_fst_(lm_fst.Copy(false)),
      lm_modifier_(lm_modifier),
      rescoring_lm_weight_(rescoring_lm_weight),
      lattice_lm_weight_(lattice_lm_weight),
      sentence_end_(sentence_end) {
  // The probe asks the matcher that belongs to the LM FST whether it can look ahead on input
  // labels. The answer is fixed here and picks the Compose instantiation in later calls.
  nlp_fst::LookAheadMatcher<nlp_fst::StdFst> probe(*lm_fst_,
                                                   nlp_fst::MATCH_INPUT);
  use_lookahead_ = (probe.Flags() & nlp_fst::kInputLookAheadMatcher) != 0;
  if (lm_modifier_ != nullptr) CHECK(lm_modifier_->IsValid());
}

FstLm::~FstLm() = default;

bool FstLm::IsEmpty() const { return lm_fst_->Start() == nlp_fst::kNoStateId; }

speech::Status FstLm::RescoreStd(const nlp_fst::Fst<StdLatticeArc>& lattice,
                                 bool partial,
                                 nlp_fst::MutableFst<StdLatticeArc>* rescored) const {
  nlp_fst::MutableSymbolsFst<StdLatticeArc> view(lattice);
  // OpenFst composition compares the lattice's output symbols with the LM's input symbols and
  // marks an error if they differ. Only the table is replaced, not the labels, so these must
  // already use the LM's numbering.
  view.SetOutputSymbols(lm_fst_->InputSymbols());
  const nlp_fst::ArcMapFst<StdLatticeArc, StdLatticeArc,
                           LatticeMapper<StdLatticeArc>>
      mapped(view, LatticeMapper<StdLatticeArc>(lattice_lm_weight_),
             nlp_fst::ArcMapFstOptions(nlp_fst::CacheOptions(true, 0)));
  // This has to come before Compose, which queries the modifier's LM while it expands the result;
  // histories from an earlier call must not leak into this one.
  if (lm_modifier_ != nullptr) lm_modifier_->rescoring_lm()->Reset();
  // The setup only borrows the LM and the modifier; both stay owned by this object.
  fst_lm_internal::ComposeSetup setup;
  setup.lm = lm_fst_.get();
  setup.modifier = lm_modifier_.get();
  setup.rescoring_weight = rescoring_lm_weight_;
  setup.sentence_end = sentence_end_;
  using fst_lm_internal::Compose;
  // Partial and lookahead are template arguments, so the two runtime flags have to be spread over
  // four calls.
  if (partial) {
    if (use_lookahead_) {
      Compose<StdLatticeArc, true, true>(mapped, setup, rescored);
    } else {
      Compose<StdLatticeArc, true, false>(mapped, setup, rescored);
    }
  } else if (use_lookahead_) {
    Compose<StdLatticeArc, false, true>(mapped, setup, rescored);
  } else {
    Compose<StdLatticeArc, false, false>(mapped, setup, rescored);
  }
  return Finish(sentence_end_, rescored);
}

speech::Status FstLm::Rescore(const nlp_fst::Fst<StdLatticeArc>& lattice,
                              const void*,
                              nlp_fst::MutableFst<StdLatticeArc>* rescored,
                              const void*) const {
  return RescoreStd(lattice, /*partial=*/false, rescored);
}

speech::Status FstLm::RescorePartial(
    const nlp_fst::Fst<StdLatticeArc>& lattice, const void*,
    nlp_fst::MutableFst<StdLatticeArc>* rescored) const {
  return RescoreStd(lattice, /*partial=*/true, rescored);
}

// Weights are converted before scaling so that the modifier's filter can record its details on
// each arc. Only full compositions exist for this arc type, and RescorePartialDetailed keeps the
// base class's NOT_IMPLEMENTED.
speech::Status FstLm::RescoreDetailed(
    const nlp_fst::Fst<StdLatticeArc>& lattice, const void*,
    nlp_fst::MutableFst<DetailedLatticeArc>* rescored) const {
  using ToDetailed =
      nlp_fst::WeightConvertMapper<StdLatticeArc, DetailedLatticeArc,
                                   speech::StdLatticeToDetailedLatticeWeightMapper>;
  const nlp_fst::ArcMapFst<StdLatticeArc, DetailedLatticeArc, ToDetailed>
      detailed(lattice, ToDetailed(),
               nlp_fst::ArcMapFstOptions(nlp_fst::CacheOptions(true, 0)));
  nlp_fst::MutableSymbolsFst<DetailedLatticeArc> view(detailed);
  view.SetOutputSymbols(lm_fst_->InputSymbols());
  const nlp_fst::ArcMapFst<DetailedLatticeArc, DetailedLatticeArc,
                           LatticeMapper<DetailedLatticeArc>>
      mapped(view, LatticeMapper<DetailedLatticeArc>(lattice_lm_weight_),
             nlp_fst::ArcMapFstOptions(nlp_fst::CacheOptions(true, 0)));
  if (lm_modifier_ != nullptr) lm_modifier_->rescoring_lm()->Reset();
  fst_lm_internal::ComposeSetup setup;
  setup.lm = lm_fst_.get();
  setup.modifier = lm_modifier_.get();
  setup.rescoring_weight = rescoring_lm_weight_;
  setup.sentence_end = sentence_end_;
  if (use_lookahead_) {
    fst_lm_internal::Compose<DetailedLatticeArc, false, true>(mapped, setup,
                                                              rescored);
  } else {
    fst_lm_internal::Compose<DetailedLatticeArc, false, false>(mapped, setup,
                                                               rescored);
  }
  return Finish(sentence_end_, rescored);
}

}  // namespace vesko
