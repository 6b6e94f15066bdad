// Validators that recognise arguments by regular expressions: e-mail and web
// addresses dictated word by word, phone numbers and digit numbers. The
// spoken words for "." and "@" come from the configuration.
#ifndef SPEECH_GRAMMAR_ZUMBREL_PATTERN_VALIDATORS_H_
#define SPEECH_GRAMMAR_ZUMBREL_PATTERN_VALIDATORS_H_

#include <set>
#include <string>
#include <string_view>

#include "speech/grammar/zumbrel/argument_validator.h"

namespace speech {
namespace zumbrel {

class EmailValidator : public ArgumentValidator {
 public:
  // dot_words, at_words: the spoken words, separated by " ".
  EmailValidator(std::string_view types, const std::string& dot_words,
                 const std::string& at_words);
  bool Canonicalize(const std::string& value, std::string* out) override;
  // 1 for a value that makes an address, else 0.
  float Score(const std::string& value) override;

 private:
  std::set<std::string> dot_words_;
  std::set<std::string> at_words_;
};

class URLValidator : public ArgumentValidator {
 public:
  URLValidator(std::string_view types, const std::string& dot_words);
  bool Canonicalize(const std::string& value, std::string* out) override;
  // 1 / (1 + e^(u - 1)) + 0.5 for an address with u words that are not
  // dots, domains or "www"; 0 when no address. It can exceed 1.
  float Score(const std::string& value) override;

 private:
  bool Assemble(const std::string& value, std::string* out, int* unknown_words) const;

  std::set<std::string> dot_words_;
  std::set<std::string> top_level_domains_;
};

// Canonical form: the value unchanged.
class PhoneNumberValidator : public ArgumentValidator {
 public:
  using ArgumentValidator::ArgumentValidator;
  // 1 / (1 + e^(-L/2)) for a phone number of L characters once "-", " ",
  // "(" and ")" are removed; else 0.
  float Score(const std::string& value) override;
};

class NumberValidator : public ArgumentValidator {
 public:
  using ArgumentValidator::ArgumentValidator;
  // Without "+", with "," as ".".
  bool Canonicalize(const std::string& value, std::string* out) override;
  // 1 for one word that is a number, else 0.
  float Score(const std::string& value) override;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_PATTERN_VALIDATORS_H_
