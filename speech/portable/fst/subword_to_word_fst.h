// The static sub-word to word FST: an nlp_fst::ExpanderFst over
// speech::SubWordToWordExpander with a vector cache. It reads sub-word units
// (keys of the sub-word table, its input symbols) and writes the key of a
// word (of the word table; no output symbols) on each separator or
// sequence-end arc. Every weight is One; the start state and the end state
// are final. States are expanded once, on first access, and kept for the
// FST's lifetime; its state iterator expands what it steps over.
//
// Expanding a state adds words to the word table and prefixes to the
// expander's table: one FST and its copies (which share both) must not be
// used by two threads at once. The FST cannot be written.
#ifndef SPEECH_PORTABLE_FST_SUBWORD_TO_WORD_FST_H_
#define SPEECH_PORTABLE_FST_SUBWORD_TO_WORD_FST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/portable/fst/expander_fst.h"
#include "speech/portable/fst/subword_to_word_expander.h"

namespace speech {

using SubWordToWordFst = nlp_fst::ExpanderFst<SubWordToWordExpander>;

// The FST, or null when words is null, the separator (or a non-empty
// sequence end) is not a symbol of subwords, or only one of dictionary and
// units is given. subwords must not be a read-only table.
std::unique_ptr<SubWordToWordFst> CreateSubWordToWordFst(
    const nlp_fst::SymbolTable& subwords, std::shared_ptr<nlp_fst::SymbolTable> words,
    const std::string& word_separator, const std::string& sequence_end, int32_t max_word_length,
    std::shared_ptr<const plexicon::PrefixDictionary> dictionary = nullptr,
    std::shared_ptr<const nlp_fst::SymbolTable> units = nullptr);

}  // namespace speech

extern template class nlp_fst::internal::ExpanderFstImpl<
    speech::SubWordToWordExpander, nlp_fst::VectorExpanderCache<nlp_fst::StdArc>>;
extern template class nlp_fst::ExpanderFst<speech::SubWordToWordExpander>;

#endif  // SPEECH_PORTABLE_FST_SUBWORD_TO_WORD_FST_H_
