/*
 * Batch lookup built on the virtual GetProns, so an implementation supplies only the single-word
 * lookup; each word gets a fresh vector because GetProns expects an empty one.
 */
#include "speech/vesko3/fst/pron_generator_interface.h"

#include "speech/common/error_codes.h"

namespace vesko {

Res PronGeneratorInterface::GetPronsForWords(
    const std::vector<std::string>& words,
    std::vector<std::vector<std::string>>* prons_per_word) const {
  for (const std::string& word : words) {
    std::vector<std::string> prons;
    const Res status = GetProns(word, &prons);
    if (status.IsError() && !status.Is(NO_PRONUNCIATIONS_FOUND)) return status;
    prons_per_word->push_back(std::move(prons));
  }
  return Res();
}

}  // namespace vesko
