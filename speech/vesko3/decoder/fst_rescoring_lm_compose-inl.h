// The body of the FstLm compositions; included only by the
// fst_rescoring_lm_compose_*.cc files, each instantiating one.
#ifndef SPEECH_VESKO3_DECODER_FST_RESCORING_LM_COMPOSE_INL_H_
#define SPEECH_VESKO3_DECODER_FST_RESCORING_LM_COMPOSE_INL_H_

#include <type_traits>

#include "speech/decoder2/rescoring/rescoring_lm_filter.h"
#include "speech/portable/fst/arc_map_matcher.h"
#include "speech/vesko3/decoder/fst_rescoring_lm_compose.h"

namespace vesko {
namespace fst_lm_internal {

// Picks matcher and filter types at compile time. The LM matcher turns LM arcs into lattice arcs
// on the fly; the partial wrapper goes around it. Filters nest from the inside out: epsilon
// sequencing, then lookahead, then the modifier's rewriting, which is used only when a modifier is
// set.
template <class Arc, bool kPartial, bool kLookAhead>
void Compose(const nlp_fst::Fst<Arc>& lattice, const ComposeSetup& setup,
             nlp_fst::MutableFst<Arc>* rescored) {
  using nlp_fst::StdArc;
  using M1 = nlp_fst::Matcher<nlp_fst::Fst<Arc>>;
  using Mapper =
      nlp_fst::MultiplyMapper<StdArc,
                              nlp_fst::FloatWeightMultiplier<StdArc, Arc>>;
  using LmMatcher =
      std::conditional_t<kLookAhead,
                         nlp_fst::LookAheadArcMapMatcher<StdArc, Arc, Mapper>,
                         nlp_fst::ArcMapMatcher<StdArc, Arc, Mapper>>;
  using M2 = std::conditional_t<
      kPartial, speech_decoder::PartialFinalMatcher<LmMatcher>, LmMatcher>;
  using Sequence =
      std::conditional_t<kPartial, speech_decoder::PartialsLmFilter<M1, M2>,
                         nlp_fst::SequenceComposeFilter<M1, M2>>;
  using Inner = std::conditional_t<
      kLookAhead,
      nlp_fst::LookAheadComposeFilter<Sequence, M1, M2, nlp_fst::MATCH_INPUT>,
      Sequence>;
  using Outer = speech_decoder::RescoringLmComposeFilter<Inner, M1, M2>;

  // With a modifier the filter scales the LM costs itself.
  const float factor = setup.modifier != nullptr ? 1.0f : setup.rescoring_weight;
  // MATCH_NONE makes the composition walk the lattice arcs and look each label up in the LM, so
  // the LM must be sorted by input label while the lattice need not be.
  auto* matcher1 = new M1(lattice, nlp_fst::MATCH_NONE);
  auto* matcher2 = new M2(*setup.lm, nlp_fst::MATCH_INPUT, Mapper(factor));
  CHECK(matcher1 != nullptr);
  CHECK(matcher2 != nullptr);
  // The LM is taken from the matcher because setup.lm still has StdArc arcs; this one has the
  // lattice's arc type and scaled costs.
  const nlp_fst::Fst<Arc>& lm = matcher2->GetFst();
  if (setup.modifier != nullptr) {
    auto* filter = new Outer(lattice, lm, matcher1, matcher2, setup.modifier,
                             setup.rescoring_weight, setup.sentence_end);
    // The matcher slots stay null because the filter already carries both matchers.
    nlp_fst::ComposeFstImplOptions<M1, M2, Outer> options(
        nlp_fst::CacheOptions(), nullptr, nullptr, filter);
    *rescored = nlp_fst::ComposeFst<Arc>(lattice, lm, options);
  } else {
    auto* filter = new Inner(lattice, lm, matcher1, matcher2);
    nlp_fst::ComposeFstImplOptions<M1, M2, Inner> options(
        nlp_fst::CacheOptions(), nullptr, nullptr, filter);
    *rescored = nlp_fst::ComposeFst<Arc>(lattice, lm, options);
  }
}

}  // namespace fst_lm_internal
}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_FST_RESCORING_LM_COMPOSE_INL_H_
