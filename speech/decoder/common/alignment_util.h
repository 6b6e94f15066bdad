// Building word alignments from finer alignments.
#ifndef SPEECH_DECODER_COMMON_ALIGNMENT_UTIL_H_
#define SPEECH_DECODER_COMMON_ALIGNMENT_UTIL_H_

#include "speech/decoder/common/alignment.h"

namespace speech {

// Builds a word alignment from `source` onto `word_align` (segments already
// there stay in front); `otable` (may be null) fills the word strings.
void GetWordAlignment(const Alignment& source, const fst::SymbolTable* otable,
                      Alignment* word_align);

}  // namespace speech

#endif  // SPEECH_DECODER_COMMON_ALIGNMENT_UTIL_H_
