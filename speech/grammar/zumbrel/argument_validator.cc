/*
 * Splits type lists into sets and supplies canonical forms: the base class copies the value
 * through, the embedded-grammar kind cuts away everything up to its marker.
 */
#include "speech/grammar/zumbrel/argument_validator.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "re2/re2.h"

namespace speech {
namespace zumbrel {

std::set<std::string> SplitStringToSet(std::string_view text, std::string_view separators) {
  std::set<std::string> pieces;
  const absl::string_view whole(text.data(), text.size());
  const absl::ByAnyChar by(absl::string_view(separators.data(), separators.size()));
  for (absl::string_view piece : absl::StrSplit(whole, by, absl::SkipEmpty())) {
    pieces.emplace(piece);
  }
  return pieces;
}

ArgumentValidator::ArgumentValidator(std::string_view types)
    : types_(SplitStringToSet(types, ",")) {}

bool ArgumentValidator::Canonicalize(const std::string& value, std::string* out) {
  *out = value;
  return true;
}

bool EmbeddedGrmValidator::Canonicalize(const std::string& value, std::string* out) {
  // Built on first use and never freed, so no destructor runs at exit. The lazy first group stops
  // at the first marker: "two N_:2 " gives "2". A value without a marker only loses its trailing
  // whitespace.
  static const RE2* const kMarker = new RE2("(.*?)[ ]*N_:(.*)");
  *out = value;
  RE2::GlobalReplace(out, *kMarker, "\\2");
  absl::StripTrailingAsciiWhitespace(out);
  return true;
}

}  // namespace zumbrel
}  // namespace speech
