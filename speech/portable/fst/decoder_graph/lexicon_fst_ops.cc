#include "speech/portable/fst/decoder_graph/lexicon_fst_ops.h"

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

void PushLabelsToFinal(StdVectorFst* fst) {
  StdVectorFst pushed;
  nlp_fst::Push<StdArc, nlp_fst::REWEIGHT_TO_FINAL>(*fst, &pushed, nlp_fst::kPushLabels,
                                                    kDelta);
  *fst = pushed;
}

void Append(StdVectorFst* fst, const nlp_fst::StdFst& suffix) {
  nlp_fst::Concat(fst, suffix);
}

void Trim(StdVectorFst* fst) { nlp_fst::Connect(fst); }

}  // namespace lexicon_fst_ops
}  // namespace speech
