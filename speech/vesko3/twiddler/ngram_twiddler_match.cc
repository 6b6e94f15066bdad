// The lazy composition behind NgramTwiddlerRescoringLm::MatchesFst, kept in
// a translation unit of its own.
#include "base/logging.h"
#include "speech/portable/fst/arc_map_matcher.h"
#include "speech/portable/fst/lm_phi_matcher.h"
#include "speech/vesko3/twiddler/ngram_twiddler_rescoring_lm.h"

namespace vesko {

// Strips the lattice's weights and composes it with the twiddler, so that a weight in the result
// can only come from a bias.
bool TwiddlerChangesLattice(const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice,
                            const nlp_fst::StdFst& twiddler,
                            int32_t unigram_state) {
  using nlp_fst::StdLatticeArc;
  using LatticeMatcher = nlp_fst::Matcher<nlp_fst::Fst<StdLatticeArc>>;
  using TwiddlerMatcher = nlp_fst::ToLatticeLmPhiMatcher;
  using Filter = nlp_fst::SequenceComposeFilter<LatticeMatcher, TwiddlerMatcher>;
  using Options =
      nlp_fst::ComposeFstImplOptions<LatticeMatcher, TwiddlerMatcher, Filter>;
  CHECK(twiddler.Start() != nlp_fst::kNoStateId)
      << "Twiddler FST must not be empty.";
  CHECK(unigram_state != nlp_fst::kNoStateId)
      << "Unigram state of twiddler FST not set.";

  const nlp_fst::ArcMapFst<StdLatticeArc, StdLatticeArc,
                           nlp_fst::RmWeightMapper<StdLatticeArc>>
      weightless(lattice, nlp_fst::RmWeightMapper<StdLatticeArc>());
  // Presents the twiddler's standard arcs as lattice arcs, since both sides of a composition need
  // the same arc type.
  auto* inner = new nlp_fst::ToLatticeArcMapMatcher(
      twiddler, nlp_fst::MATCH_INPUT, nlp_fst::ToLatticeArcConverter());
  // Label 0 is the failure label here: a back-off arc is followed only when the state has no arc
  // for the word.
  auto* phi = new nlp_fst::ToLatticePhiMatcher(
      inner->GetFst(), nlp_fst::MATCH_INPUT, 0, /*phi_loop=*/false,
      nlp_fst::MATCHER_REWRITE_ALWAYS, inner);
  // MATCH_NONE leaves the label lookup to the twiddler side, so the lattice's arcs need not be
  // sorted.
  Options options(nlp_fst::CacheOptions(),
                  new LatticeMatcher(weightless, nlp_fst::MATCH_NONE),
                  new TwiddlerMatcher(phi, unigram_state));
  const nlp_fst::ComposeFst<StdLatticeArc> composed(weightless,
                                                    inner->GetFst(), options);
  // Passing true computes the property, which is what expands the lazy composition.
  return composed.Properties(nlp_fst::kWeighted, true) != 0;
}

}  // namespace vesko
