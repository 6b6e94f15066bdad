// The normalization compositions and best path, instantiated here alone.
#include "speech/vesko3/fst/pron_normalizer.h"

#include <memory>

namespace vesko {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

bool NormalizeWord(const std::vector<const nlp_fst::StdFst*>& cascade,
                   const std::string& word, std::string* normalized) {
  if (cascade.empty()) {
    *normalized = word;
    return true;
  }
  nlp_fst::StringCompiler<StdArc> compile(nlp_fst::TokenType::BYTE);
  auto input = std::make_unique<nlp_fst::StdCompactStringFst>();
  if (!compile(word, input.get())) return false;
  std::unique_ptr<nlp_fst::StdFst> current = std::move(input);
  for (size_t i = 0; i < cascade.size(); ++i) {
    auto composed = std::make_unique<StdVectorFst>();
    nlp_fst::Compose(*current, *cascade[i], composed.get());
    // Connect trims states that lie on no complete path, so a rejected word loses every state and
    // Start() becomes kNoStateId.
    nlp_fst::Connect(composed.get());
    if (composed->Start() == nlp_fst::kNoStateId) return false;
    // The next composition matches on this result's output labels, so they are sorted; the last
    // result goes to the shortest path search, which needs no order.
    if (i + 1 < cascade.size()) {
      nlp_fst::ArcSort(composed.get(), nlp_fst::OLabelCompare<StdArc>());
    }
    // The composition was written out in full, so its left operand can be freed.
    current = std::move(composed);
  }
  StdVectorFst best;
  nlp_fst::ShortestPath(*current, &best, 1, false, false, StdArc::Weight::Zero(),
                        nlp_fst::kNoStateId, nlp_fst::kShortestDelta);
  nlp_fst::Project(&best, nlp_fst::ProjectType::OUTPUT);
  best.SetInputSymbols(best.OutputSymbols());
  // RmEpsilon drops only arcs with epsilon on both sides, which is why the output labels were
  // projected onto the input side first.
  nlp_fst::RmEpsilon(&best);
  nlp_fst::ArcSort(&best, nlp_fst::OLabelCompare<StdArc>());
  nlp_fst::StringPrinter<StdArc> print(nlp_fst::TokenType::BYTE);
  return print(best, normalized);
}

}  // namespace vesko
