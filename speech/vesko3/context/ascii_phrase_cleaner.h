// vesko::AsciiPhraseCleaner: the runtime normalizer that deletes ASCII
// punctuation from a text and lowers its ASCII capitals; every other byte
// (space, digits, control bytes, every byte of a non-ASCII character) stays.
// Only the text field is rewritten; decoded_words are left as they were.
// Resource class "AsciiPhraseCleaner"; reads no parameters.
#ifndef SPEECH_VESKO3_CONTEXT_ASCII_PHRASE_CLEANER_H_
#define SPEECH_VESKO3_CONTEXT_ASCII_PHRASE_CLEANER_H_

#include <list>
#include <string>
#include <string_view>

#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {

// text without the 32 ASCII punctuation bytes, A-Z lowered.
std::string CleanAsciiPhrase(std::string_view text);

class AsciiPhraseCleaner : public RuntimeNormalizer {
 public:
  // Ignores both arguments.
  Res Init(const Params& params, const std::list<std::string>& search_path) override;
  Res Normalize(NormalizedText* text) const override;
};

Res CreateAsciiPhraseCleaner(const Params& params, const Dirs& dirs,
                             AsciiPhraseCleaner** out);

class AsciiPhraseCleanerResourceBuilder
    : public ResourceBuilderBase<AsciiPhraseCleaner, const RuntimeNormalizer> {
 public:
  AsciiPhraseCleanerResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_ASCII_PHRASE_CLEANER_H_
