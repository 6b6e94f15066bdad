/*
 * Builds the set of word labels an LM knows, either from a whole word table or from the texts it
 * shares with a second table, and classifies labels against an optional label set. Naming an LM
 * also runs its initialisation.
 */
#include "speech/decoder2/rescoring/rescoring_lm.h"

namespace speech_decoder {

Vocabulary::Vocabulary(int32_t unknown_label) : unknown_label_(unknown_label) {
  known_.max_load_factor(1.0f);
  known_.rehash(193);
}

Vocabulary::Vocabulary(const nlp_fst::SymbolTable& word_symbols,
                       int32_t unknown_label)
    : Vocabulary(unknown_label) {
  for (const auto& item : word_symbols) {
    known_.insert(static_cast<int32_t>(item.Label()));
  }
}

VocabularyIntersection::VocabularyIntersection(
    const nlp_fst::SymbolTable& word_symbols,
    const nlp_fst::SymbolTable& intersection_symbols, int32_t unknown_label)
    : Vocabulary(unknown_label) {
  // Texts missing from the word table all share this one key, which the loop does not add to
  // known_.
  const int32_t available = static_cast<int32_t>(word_symbols.AvailableKey());
  for (const auto& item : intersection_symbols) {
    const int32_t key = static_cast<int32_t>(item.Label());
    const int64_t label = word_symbols.Find(item.Symbol());
    if (label != nlp_fst::kNoSymbol) {
      known_.insert(static_cast<int32_t>(label));
      label_pairs_.emplace_back(key, static_cast<int32_t>(label));
    } else {
      label_pairs_.emplace_back(key, available);
    }
  }
}

int RescoringLm::LabelStatus(int32_t label) const {
  if (label_set_ == nullptr) return 0;
  if (label >= 0 && static_cast<uint64_t>(label) < label_set_->bit_count() &&
      label_set_->Contains(static_cast<uint32_t>(label))) {
    return 1;
  }
  return 2;
}

speech::Status RescoringLm::SetModelName(const RescoringLmParams& params) {
  // The name is stored first so that Init can already read model_name().
  model_name_ = params.model_name();
  return Init(params);
}

}  // namespace speech_decoder
