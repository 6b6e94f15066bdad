/*
 * Serves a twiddler FST as a rescoring LM that speaks up only for biased words. The builder
 * resolves model_ref to an FST, directly or through a twiddler map, and wraps it. Transition then
 * scores single words along a history, while MatchesFst tests a whole lattice through
 * TwiddlerChangesLattice.
 */
#include "speech/vesko3/twiddler/ngram_twiddler_rescoring_lm.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/twiddler/ngram_twiddler_resource.h"

namespace vesko {

bool NgramTwiddlerRescoringLm::Transition(
    int32_t history, int32_t label, speech_decoder::RescoringWeights* weights,
    int32_t* next, float base_cost) {
  const bool found = NgramFstRescoringLm::Transition(history, label, weights,
                                                     next, base_cost);
  // Word arcs inside a longer n-gram can carry cost 0, like the A arc when only A B is listed.
  // Such a word has no bias, so it must not count as scored.
  if (!weights->empty() && weights->back() == 0.0f) {
    weights->back() = speech_decoder::kNoWeight;
  }
  return found;
}

bool NgramTwiddlerRescoringLm::MatchesFst(
    const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice) {
  // Answers before TwiddlerChangesLattice, whose checks abort on a twiddler without a start state.
  if (!IsValid()) return false;
  return TwiddlerChangesLattice(lattice, *fst(), FallbackHistory());
}

Res NgramTwiddlerRescoringLmBuilder::Build(
    const ResourceManager& manager, const RescoringParams& params,
    std::unique_ptr<speech_decoder::RescoringLm>* lm) {
  if (params.model_ref().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Failed to construct an NgramTwiddlerRescoringLm. "
               "RescoringParams.model_ref() is empty.");
  }
  const TwiddlerRescoringParams& twiddler_params =
      params.GetExtension(TwiddlerRescoringParams::id);
  const nlp_fst::StdFst* fst = nullptr;
  if (twiddler_params.has_twiddler_map_ref()) {
    const NgramTwiddlerMap* map = nullptr;
    RETURN_IF_ERROR(
        manager.GetResource(twiddler_params.twiddler_map_ref(), &map));
    const auto it = map->find(params.model_ref());
    if (it == map->end()) {
      return Res(RESOURCE_NOT_DEFINED,
                 absl::StrCat("Could not find model_ref: \"",
                              params.model_ref(), "\" in twiddler map."));
    }
    // Points into the map's own entry, so the map has to outlive the LM.
    fst = &it->second;
  } else {
    RETURN_IF_ERROR(manager.GetResource(params.model_ref(), &fst));
  }
  *lm = std::make_unique<NgramTwiddlerRescoringLm>(fst);
  return Res();
}

}  // namespace vesko
