// The instantiation of the static sub-word to word FST.
#include "speech/portable/fst/subword_to_word_fst.h"

#include <utility>

// Matches the extern template declarations of the header, so files including it link to this one
// instantiation.
template class nlp_fst::internal::ExpanderFstImpl<
    speech::SubWordToWordExpander, nlp_fst::VectorExpanderCache<nlp_fst::StdArc>>;
template class nlp_fst::ExpanderFst<speech::SubWordToWordExpander>;

namespace speech {

std::unique_ptr<SubWordToWordFst> CreateSubWordToWordFst(
    const nlp_fst::SymbolTable& subwords, std::shared_ptr<nlp_fst::SymbolTable> words,
    const std::string& word_separator, const std::string& sequence_end, int32_t max_word_length,
    std::shared_ptr<const plexicon::PrefixDictionary> dictionary,
    std::shared_ptr<const nlp_fst::SymbolTable> units) {
  // The constructor stores the looked-up keys without testing them, so a separator or sequence end
  // that subwords lacks has to be stopped here. The null and pairing tests come before its CHECKs,
  // turning an abort into a null result.
  if (words == nullptr || subwords.Find(word_separator) == nlp_fst::kNoSymbol) return nullptr;
  if (!sequence_end.empty() && subwords.Find(sequence_end) == nlp_fst::kNoSymbol) return nullptr;
  if ((dictionary == nullptr) != (units == nullptr)) return nullptr;
  // The expander is held by shared pointer, which lets copies of the FST share its prefixes.
  return std::make_unique<SubWordToWordFst>(std::make_shared<SubWordToWordExpander>(
      subwords, std::move(words), word_separator, sequence_end, max_word_length,
      std::move(dictionary), std::move(units)));
}

}  // namespace speech
