// vesko::TextTransformer: rewrites one text into ranked alternatives, each
// with a probability in [0, 1].
//
// Transformers are shared, immutable resources (stored as shared pointers to
// a const TextTransformer); Transform is const and may run on several
// threads at once. Transform appends to the list it is given and never
// empties it; max_results bounds how many alternatives a call should add,
// and transformers that produce a single alternative may ignore it.
#ifndef SPEECH_VESKO3_CONTEXT_TEXT_TRANSFORMER_H_
#define SPEECH_VESKO3_CONTEXT_TEXT_TRANSFORMER_H_

#include <string>
#include <utility>
#include <vector>

#include "speech/common/status.h"

namespace vesko {

class TextTransformer {
 public:
  virtual ~TextTransformer() = default;

  // Appends (alternative text, probability) pairs for text to *results.
  virtual speech::Status Transform(
      const std::string& text, int max_results,
      std::vector<std::pair<std::string, float>>* results) const = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_TEXT_TRANSFORMER_H_
