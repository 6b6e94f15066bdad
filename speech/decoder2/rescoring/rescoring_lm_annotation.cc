/*
 * Fills the label set once, at construction, going from annotation key to text to word label;
 * use_input_labels is stored for consumers and does not affect the lookup.
 */
#include "speech/decoder2/rescoring/rescoring_lm_annotation.h"

#include <string>

#include "base/logging.h"

namespace speech_decoder {

RescoringLmAnnotation::RescoringLmAnnotation(
    const nlp_fst::SymbolTable& annotation_symbols,
    const nlp_fst::SymbolTable& word_symbols, bool use_input_labels)
    : use_input_labels_(use_input_labels) {
  const size_t count = annotation_symbols.NumSymbols();
  for (size_t i = 0; i < count; ++i) {
    // Keys may have gaps, so the loop walks positions and asks for the key at each.
    const int64_t key = annotation_symbols.GetNthKey(i);
    const std::string text = annotation_symbols.Find(key);
    const int64_t label = word_symbols.Find(text);
    if (label == nlp_fst::kNoSymbol) {
      LOG(ERROR) << "Could not find rescoring annotation symbol '" << text
                 << "'";
      continue;
    }
    labels_.Insert(static_cast<int32_t>(label));
  }
}

}  // namespace speech_decoder
