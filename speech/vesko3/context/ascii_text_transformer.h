// vesko::AsciiTextTransformer: maps a phrase to one variant with probability
// 1, the phrase cleaned as the ASCII phrase cleaner cleans it, and refuses a
// phrase whose variant is not made of ASCII letters alone (INVALID_PARAMETER;
// the variant is appended all the same). Resource class
// "AsciiTextTransformer"; reads no parameters.
#ifndef SPEECH_VESKO3_CONTEXT_ASCII_TEXT_TRANSFORMER_H_
#define SPEECH_VESKO3_CONTEXT_ASCII_TEXT_TRANSFORMER_H_

#include <string>
#include <utility>
#include <vector>

#include "speech/vesko3/context/text_transformer.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class AsciiTextTransformer : public TextTransformer {
 public:
  // max_results is ignored: exactly one pair is appended.
  speech::Status Transform(
      const std::string& text, int max_results,
      std::vector<std::pair<std::string, float>>* results) const override;
};

Res CreateAsciiTextTransformer(const Params& params, const Dirs& dirs,
                               const ResourceManager& manager,
                               AsciiTextTransformer** out);

class AsciiTextTransformerResourceBuilder
    : public ResourceBuilderBase<AsciiTextTransformer, const TextTransformer> {
 public:
  AsciiTextTransformerResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_ASCII_TEXT_TRANSFORMER_H_
