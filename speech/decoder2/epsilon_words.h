// The epsilon-word set of a search: output labels that carry no word (no
// word penalty, no word history). Label 0 always counts as no word.
#ifndef SPEECH_DECODER2_EPSILON_WORDS_H_
#define SPEECH_DECODER2_EPSILON_WORDS_H_

#include <cstdint>

#include "absl/container/flat_hash_set.h"

namespace speech_decoder {

using EpsilonWordSet = absl::flat_hash_set<int32_t>;

inline bool IsNoWord(const EpsilonWordSet& epsilon_words, int32_t olabel) {
  return olabel == 0 || epsilon_words.contains(olabel);
}

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_EPSILON_WORDS_H_
