/*
 * Turns a text into one cleaned variant with score 1 and then reports whether that variant
 * consists of ASCII letters alone. Transform gets the variant from CleanAsciiPhrase and appends it
 * before it returns either status, so a caller finds a new pair even next to an error. The factory
 * and the builder make the transformer available as a resource and read nothing from the
 * parameters or the manager.
 */
#include "speech/vesko3/context/ascii_text_transformer.h"

#include <algorithm>

#include "base/logging.h"
#include "speech/vesko3/context/ascii_phrase_cleaner.h"
#include "speech/vesko3/context/redacted_text.h"

namespace vesko {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Res AsciiTextTransformer::Transform(
    const std::string& text, int /*max_results*/,
    std::vector<std::pair<std::string, float>>* results) const {
  std::string cleaned = CleanAsciiPhrase(text);
  // Must run before cleaned is moved into the results. all_of is true on an empty range, so a
  // phrase cleaned down to nothing returns OK, while one that keeps a space or a digit is refused.
  const bool letters_only = std::all_of(cleaned.begin(), cleaned.end(), IsAsciiLetter);
  results->emplace_back(std::move(cleaned), 1.0f);
  if (letters_only) return Res();
  // The text is a contact or class name: only its redacted form is logged
  // and returned.
  const std::string message = "Cannot transform: " + RedactedText(text);
  LOG(ERROR) << message;
  return Res(INVALID_PARAMETER, message);
}

Res CreateAsciiTextTransformer(const Params& /*params*/, const Dirs& /*dirs*/,
                               const ResourceManager& /*manager*/,
                               AsciiTextTransformer** out) {
  *out = new AsciiTextTransformer;
  return Res();
}

AsciiTextTransformerResourceBuilder::AsciiTextTransformerResourceBuilder()
    : ResourceBuilderBase("AsciiTextTransformer",
                          DependentFactory<AsciiTextTransformer>(
                              &CreateAsciiTextTransformer)) {}

}  // namespace vesko
