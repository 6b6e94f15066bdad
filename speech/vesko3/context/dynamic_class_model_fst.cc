// The OpenFst work of the dynamic class model, in a unit of its own: the
// class FST's construction after the phrase compiler, its reweighting and
// its decoration.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "speech/vesko3/context/dynamic_class_model.h"

namespace vesko {

using nlp_fst::StdArc;
using Weight = StdArc::Weight;

// Extraction and compilation can fail; either error returns at once and leaves both outputs
// untouched. Reweighting and decoration work in place on the compiled FST.
Res DynamicClassModel::BuildClassFst(
    const speech::common::RequestContext_DynamicClassContext& class_context,
    std::unique_ptr<nlp_fst::StdVectorFst>* fst,
    std::unique_ptr<nlp_fst::SymbolTable>* symbols) const {
  std::vector<TranscribablePhrase> phrases;
  RETURN_IF_ERROR(phrase_extractor_->Extract(class_context, &phrases));
  auto compiled = std::make_unique<nlp_fst::StdVectorFst>();
  RETURN_IF_ERROR(compiler_.CompilePhrases(phrases, compiled.get()));
  if (compiled->NumStates() > 0) {
    CHECK(compiled->OutputSymbols() != nullptr)
        << "Check failed: compile_fst->OutputSymbols() != nullptr ";
    if (params_.has_reweight_params()) {
      ReweightClassFst(compiled.get(), params_.reweight_params().alpha(),
                       params_.reweight_params().beta());
    }
    if (params_.has_decorator()) {
      nlp_fst::RmEpsilon(compiled.get());
      // The FST hands out its table as const, so the tags go into a copy. The FST keeps its own
      // copy of what is set here, and this one dies with the block.
      std::unique_ptr<nlp_fst::SymbolTable> tags(compiled->OutputSymbols()->Copy());
      DecorateClassFst(params_.decorator(), compiled.get(), tags.get());
      compiled->SetInputSymbols(tags.get());
      compiled->SetOutputSymbols(tags.get());
    }
  } else {
    // No phrase compiled: the result is one start state that is not final, so it accepts nothing,
    // not even the empty string. Reweighting and tags are skipped.
    nlp_fst::SymbolTable empty("<unspecified>");
    empty.AddSymbol("<epsilon>", 0);
    compiled->SetStart(compiled->AddState());
    compiled->SetInputSymbols(&empty);
    compiled->SetOutputSymbols(&empty);
  }
  // Copied before the move below, which leaves compiled null.
  symbols->reset(compiled->OutputSymbols()->Copy());
  *fst = std::move(compiled);
  return Res();
}

void ReweightClassFst(nlp_fst::StdMutableFst* fst, float alpha, float beta) {
  if (fst == nullptr || fst->Start() == nlp_fst::kNoStateId) return;
  if (alpha == 0.0f && beta == 1.0f) return;
  const auto start = fst->Start();
  float w = -alpha;
  if (beta != 1.0f) {
    std::vector<Weight> distance;
    // The true asks for reverse distances, so distance[start] is the cost of the best complete
    // path.
    nlp_fst::ShortestDistance(*fst, &distance, true, nlp_fst::kDelta);
    // The vector can be shorter than the state count; a missing entry stands for an infinite
    // distance.
    const float d = static_cast<size_t>(start) < distance.size() ? distance[start].Value()
                                                                  : Weight::Zero().Value();
    w = -std::fmaf(beta - 1.0f, d, alpha);
  }
  // Only a finite, non-zero shift changes anything; -inf or NaN (no complete
  // path) would poison every cost.
  if (!std::isfinite(w) || w == 0.0f) return;
  const Weight shift(w);
  // A complete path leaves the start state by one of its arcs or ends there, so shifting those
  // arcs and the start's final weight shifts the path once, provided no arc leads back to the
  // start.
  for (nlp_fst::MutableArcIterator<nlp_fst::StdMutableFst> it(fst, start); !it.Done();
       it.Next()) {
    StdArc arc = it.Value();
    arc.weight = Times(arc.weight, shift);
    it.SetValue(arc);
  }
  fst->SetFinal(start, Times(fst->Final(start), shift));
}

void AddDecoratorTags(StdArc::Label begin, StdArc::Label end, nlp_fst::StdMutableFst* fst) {
  const auto old_start = fst->Start();
  if (old_start == nlp_fst::kNoStateId) return;
  // Counted before the new states are added, so the loop below skips them; the new final state
  // would otherwise get an end arc to itself.
  const auto n = fst->NumStates();
  const auto start = fst->AddState();
  fst->SetStart(start);
  fst->AddArc(start, StdArc(0, begin, Weight::One(), old_start));
  const auto final_state = fst->AddState();
  fst->SetFinal(final_state, Weight::One());
  for (StdArc::StateId s = 0; s < n; ++s) {
    const Weight final_weight = fst->Final(s);
    if (final_weight == Weight::Zero()) continue;
    // A state of final weight 0.5 stops being final and gets an end arc of cost 0.5, so path costs
    // stay the same.
    fst->SetFinal(s, Weight::Zero());
    fst->AddArc(s, StdArc(0, end, final_weight, final_state));
  }
}

void DecorateClassFst(const std::string& decorator, nlp_fst::StdMutableFst* fst,
                      nlp_fst::SymbolTable* symbols) {
  if (fst == nullptr || symbols == nullptr) return;
  const auto begin = static_cast<StdArc::Label>(symbols->AddSymbol("<" + decorator + ">"));
  const auto end = static_cast<StdArc::Label>(symbols->AddSymbol("</" + decorator + ">"));
  AddDecoratorTags(begin, end, fst);
  // The end arcs were appended with input label 0 behind arcs that may have higher labels, so the
  // order has to be restored.
  nlp_fst::ArcSort(fst, nlp_fst::ILabelCompare<StdArc>());
}

}  // namespace vesko
