// The normalization cascade of the dictionary pronunciation generator: the
// word's bytes composed with each normalization FST in turn, then the
// output bytes of the best path.
#ifndef SPEECH_VESKO3_FST_PRON_NORMALIZER_H_
#define SPEECH_VESKO3_FST_PRON_NORMALIZER_H_

#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace vesko {

// *normalized is word itself for an empty cascade (no case folding, no
// trimming). False when a composition leaves no path: the word is rejected.
bool NormalizeWord(const std::vector<const nlp_fst::StdFst*>& cascade,
                   const std::string& word, std::string* normalized);

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_PRON_NORMALIZER_H_
