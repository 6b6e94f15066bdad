/*
 * Turns dictated e-mail and web addresses into written ones and scores them, and also scores phone
 * and digit numbers. The address validators swap spoken words for signs, tidy the joined text and
 * then require a full regular expression match. Their Score runs the same assembly as
 * Canonicalize, so an address scores above zero exactly when it canonicalizes, and a rejected one
 * leaves *out as it was. For digit numbers Score alone rejects, because Canonicalize accepts any
 * text.
 */
#include "speech/grammar/zumbrel/pattern_validators.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "re2/re2.h"
#include "speech/grammar/zumbrel/grammar_compose.h"

namespace speech {
namespace zumbrel {
namespace {

std::vector<std::string> Words(const std::string& text) {
  return absl::StrSplit(text, ' ', absl::SkipEmpty());
}

// Whether the last "."-separated piece is at most three characters long.
bool ShortLastLabel(const std::string& text) {
  // Empty pieces are dropped, so a text without labels passes and a trailing dot is ignored; the
  // full match in the callers decides those cases. "mail.co.uk" passes with 2 characters,
  // "mail.info" fails with 4.
  const std::vector<std::string> pieces = absl::StrSplit(text, '.', absl::SkipEmpty());
  return pieces.empty() || pieces.back().size() < 4;
}

}  // namespace

EmailValidator::EmailValidator(std::string_view types, const std::string& dot_words,
                               const std::string& at_words)
    : ArgumentValidator(types),
      dot_words_(SplitStringToSet(dot_words, " ")),
      at_words_(SplitStringToSet(at_words, " ")) {}

bool EmailValidator::Canonicalize(const std::string& value, std::string* out) {
  // The patterns are function-local statics: compiled on first use, shared by all instances and
  // never freed.
  static const RE2* const kEmail =
      new RE2("[_a-zA-Z0-9\\-]+(\\.[_a-zA-Z0-9\\-]+)*@[a-zA-Z0-9\\-]+(\\.[a-zA-Z0-9\\-]+)+");
  static const RE2* const kSpacedDot = new RE2("[ ]*\\.[ ]*");
  static const RE2* const kSpacedAt = new RE2("[ ]*\\@[ ]*");
  static const RE2* const kRepeatedAt = new RE2("[ ]?\\@[\\@ ]+");
  static const RE2* const kRepeatedDot = new RE2("[ ]?\\.[\\. ]+");
  std::string candidate;
  for (std::string word : Words(value)) {
    if (dot_words_.count(word) > 0) word = ".";
    if (at_words_.count(word) > 0) word = "@";
    candidate += " " + word;
  }
  RE2::GlobalReplace(&candidate, *kSpacedDot, ".");
  RE2::GlobalReplace(&candidate, *kSpacedAt, "@");
  const size_t at = candidate.rfind('@');
  if (at == std::string::npos) return false;
  RE2::GlobalReplace(&candidate, *kRepeatedAt, "@");
  RE2::GlobalReplace(&candidate, *kRepeatedDot, ".");
  const size_t dot = candidate.rfind('.');
  if (dot == std::string::npos || at > dot) return false;
  if (!ShortLastLabel(candidate)) return false;
  absl::StripAsciiWhitespace(&candidate);
  // Text is required before the "@", so "@mail.com" fails here.
  if (!RE2::FullMatch(candidate, *kEmail)) return false;
  *out = candidate;
  return true;
}

float EmailValidator::Score(const std::string& value) {
  std::string out;
  return Canonicalize(value, &out) ? 1.0f : 0.0f;
}

URLValidator::URLValidator(std::string_view types, const std::string& dot_words)
    : ArgumentValidator(types),
      dot_words_(SplitStringToSet(dot_words, " ")),
      top_level_domains_(SplitStringToSet("com edu org net gov ac au co au", " ")) {}

bool URLValidator::Assemble(const std::string& value, std::string* out,
                            int* unknown_words) const {
  static const RE2* const kWeb = new RE2("[a-zA-Z0-9]+(\\.[a-zA-Z0-9\\-_]+){1,3}");
  static const RE2* const kRepeatedDots = new RE2("\\.[\\.]+");
  int u = 0;
  std::string candidate;
  for (std::string word : Words(value)) {
    if (dot_words_.count(word) > 0) {
      word = ".";
    } else if (top_level_domains_.count(word) > 0) {
      // A listed domain brings its own dot, so "example com" works without a spoken one. "example
      // dot com dot au" first gives "example..com..au", and kRepeatedDots reduces it to
      // "example.com.au".
      word = "." + word;
    } else if (word != "www" && word != "w") {
      ++u;
    }
    candidate += word;
  }
  const size_t www = candidate.find("www");
  const bool www_first = www == 0;
  // "www" may only open the address: "see www example com" is refused.
  if (candidate.size() > 2 && www != std::string::npos && www != 0) return false;
  // The dot after "www" may be left unspoken. If it was spoken, this doubles it, so the collapse
  // of repeated dots has to come afterwards.
  candidate = absl::StrReplaceAll(candidate, {{"www", "www."}});
  RE2::GlobalReplace(&candidate, *kRepeatedDots, ".");
  const int dots = static_cast<int>(std::count(candidate.begin(), candidate.end(), '.'));
  if (dots == 0) return false;
  const size_t last_dot = candidate.rfind('.');
  if (!ShortLastLabel(candidate)) return false;
  if (dots > 1 && candidate.size() - last_dot > 4) return false;
  if (dots > 2 && !www_first) return false;
  if (!RE2::FullMatch(candidate, *kWeb)) return false;
  *out = candidate;
  *unknown_words = u;
  return true;
}

bool URLValidator::Canonicalize(const std::string& value, std::string* out) {
  int u = 0;
  return Assemble(value, out, &u);
}

float URLValidator::Score(const std::string& value) {
  std::string out;
  int u = 0;
  if (!Assemble(value, &out, &u)) return 0.0f;
  // u = 0 gives about 1.231, u = 1 gives 1.0 and u = 2 about 0.769, so each further unknown word
  // lowers the score towards 0.5.
  return static_cast<float>(1.0 / (std::exp(u - 1.0) + 1.0) + 0.5);
}

float PhoneNumberValidator::Score(const std::string& value) {
  static const RE2* const kPhone = new RE2("\\+?[0-9]{3,14}");
  std::string cleaned = value;
  cleaned.erase(std::remove_if(cleaned.begin(), cleaned.end(),
                               [](char c) { return c == '-' || c == ' ' || c == '(' || c == ')'; }),
                cleaned.end());
  if (!RE2::FullMatch(cleaned, *kPhone)) return 0.0f;
  // A leading "+" counts towards the length: "+1 555 0100" cleans to 9 characters, so x is 4.5 and
  // the score about 0.989.
  const float x = static_cast<float>(0.5 * static_cast<double>(cleaned.size()));
  return 1.0f / (1.0f + std::exp(-x));
}

bool NumberValidator::Canonicalize(const std::string& value, std::string* out) {
  *out = absl::StrReplaceAll(value, {{"+", ""}, {",", "."}});
  return true;
}

float NumberValidator::Score(const std::string& value) {
  // Judges the value as spoken, before Canonicalize replaces anything.
  return CountWords(value) == 1 && IsNumber(value) ? 1.0f : 0.0f;
}

}  // namespace zumbrel
}  // namespace speech
