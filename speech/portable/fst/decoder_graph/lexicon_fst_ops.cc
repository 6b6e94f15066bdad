#include "speech/portable/fst/decoder_graph/lexicon_fst_ops.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace speech {
namespace lexicon_fst_ops {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

namespace {

// Expands the functional determinization of in into out state by state,
// stopping at the first sign of failure: OpenFst cannot determinize a
// transducer that is not functional, and marks its weights bad instead of
// finishing.
bool ExpandDeterminized(const StdVectorFst& in, StdVectorFst* out) {
  out->DeleteStates();
  const nlp_fst::DeterminizeFstOptions<StdArc> options(
      nlp_fst::CacheOptions(), kDelta, 0, nlp_fst::DETERMINIZE_FUNCTIONAL);
  nlp_fst::DeterminizeFst<StdArc> lazy(in, options);
  const StdArc::StateId start = lazy.Start();
  if (lazy.Properties(nlp_fst::kError, false)) return false;
  if (start == nlp_fst::kNoStateId) return true;
  const auto reserve = [out](StdArc::StateId s) {
    while (out->NumStates() <= s) out->AddState();
  };
  reserve(start);
  out->SetStart(start);
  std::vector<bool> seen;
  std::vector<StdArc::StateId> queue = {start};
  seen.resize(start + 1, false);
  seen[start] = true;
  while (!queue.empty()) {
    const StdArc::StateId s = queue.back();
    queue.pop_back();
    const StdArc::Weight final_weight = lazy.Final(s);
    if (!final_weight.Member()) return false;
    out->SetFinal(s, final_weight);
    for (nlp_fst::ArcIterator<nlp_fst::DeterminizeFst<StdArc>> it(lazy, s); !it.Done();
         it.Next()) {
      const StdArc& arc = it.Value();
      if (!arc.weight.Member()) return false;
      reserve(arc.nextstate);
      out->AddArc(s, arc);
      if (static_cast<size_t>(arc.nextstate) >= seen.size()) {
        seen.resize(arc.nextstate + 1, false);
      }
      if (!seen[arc.nextstate]) {
        seen[arc.nextstate] = true;
        queue.push_back(arc.nextstate);
      }
    }
    if (lazy.Properties(nlp_fst::kError, false)) return false;
  }
  return true;
}

}  // namespace

bool Determinize(StdVectorFst* fst, bool encode, bool minimize) {
  nlp_fst::EncodeMapper<StdArc> encoder(nlp_fst::kEncodeLabels | nlp_fst::kEncodeWeights,
                                        nlp_fst::ENCODE);
  if (encode) nlp_fst::Encode(fst, &encoder);
  StdVectorFst determinized;
  // On failure fst keeps its input (decoded again).
  const bool ok = ExpandDeterminized(*fst, &determinized);
  if (ok) {
    *fst = determinized;
    if (minimize) {
      nlp_fst::Minimize(fst, static_cast<StdVectorFst*>(nullptr), kDelta, false);
    }
  }
  if (encode) nlp_fst::Decode(fst, encoder);
  return ok && !fst->Properties(nlp_fst::kError, false);
}

void RemoveEpsilons(StdVectorFst* fst) {
  nlp_fst::RmEpsilon(fst, true, StdArc::Weight::Zero(), nlp_fst::kNoStateId, kDelta);
}

int64_t PushedStateLimit(const StdVectorFst& fst) {
  int64_t size = fst.NumStates();
  for (StdArc::StateId s = 0; s < fst.NumStates(); ++s) size += fst.NumArcs(s);
  return kPushGrowth * size + kPushSlack;
}

bool PushLabelsToFinal(StdVectorFst* fst, int64_t max_states) {
  // OpenFst's label push toward the final states (Push with kPushLabels and
  // REWEIGHT_TO_FINAL), step by step, so that the last step can be bounded:
  // the output labels become right-string weights, the common suffix of
  // every path into a state is its distance, the arcs are reweighted by it,
  // and the weights are factored back into labels. Factoring creates a state
  // for every (state, labels still to emit) pair it reaches; on a cycle that
  // starts behind several labels pushed onto one arc, those pairs grow
  // exponentially with the number of labels.
  constexpr nlp_fst::GallicType kGallic = nlp_fst::GALLIC_RIGHT;
  using GallicArc = nlp_fst::GallicArc<StdArc, kGallic>;
  using GallicWeight = GallicArc::Weight;
  nlp_fst::VectorFst<GallicArc> gallic;
  nlp_fst::ArcMap(*fst, &gallic, nlp_fst::ToGallicMapper<StdArc, kGallic>());
  std::vector<GallicWeight> distance;
  {
    const auto unweighted = nlp_fst::MakeArcMapFst(*fst, nlp_fst::RmWeightMapper<StdArc>());
    const auto unweighted_gallic =
        nlp_fst::MakeArcMapFst(unweighted, nlp_fst::ToGallicMapper<StdArc, kGallic>());
    nlp_fst::ShortestDistance(unweighted_gallic, &distance, false, kDelta);
  }
  nlp_fst::Reweight(&gallic, distance, nlp_fst::REWEIGHT_TO_FINAL);
  // No cache collection: the states expanded under the bound are the ones
  // copied out below.
  const nlp_fst::FactorWeightOptions<GallicArc> options(nlp_fst::CacheOptions(false, 0));
  nlp_fst::FactorWeightFst<GallicArc, nlp_fst::GallicFactor<StdArc::Label, StdArc::Weight,
                                                             kGallic>>
      factored(gallic, options);
  // Expanded in state order, as the copy's state iterator would: the same
  // states get the same numbers.
  StdArc::StateId known = factored.Start() == nlp_fst::kNoStateId ? 0 : factored.Start() + 1;
  for (StdArc::StateId s = 0; s < known; ++s) {
    if (known > max_states) return false;
    for (nlp_fst::ArcIterator<decltype(factored)> it(factored, s); !it.Done(); it.Next()) {
      known = std::max(known, it.Value().nextstate + 1);
    }
  }
  if (known > max_states) return false;
  StdVectorFst pushed;
  nlp_fst::ArcMap(factored, &pushed, nlp_fst::FromGallicMapper<StdArc, kGallic>());
  pushed.SetOutputSymbols(fst->OutputSymbols());
  *fst = pushed;
  return true;
}

void Append(StdVectorFst* fst, const nlp_fst::StdFst& suffix) {
  nlp_fst::Concat(fst, suffix);
}

void Trim(StdVectorFst* fst) { nlp_fst::Connect(fst); }

}  // namespace lexicon_fst_ops
}  // namespace speech
