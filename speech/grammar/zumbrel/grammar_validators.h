// Validators over a grammar: a value is valid when the grammar accepts it,
// and its canonical form is the grammar's output, post-processed for
// levels, numbers, money and durations.
#ifndef SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_VALIDATORS_H_
#define SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_VALIDATORS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "speech/grammar/zumbrel/argument_validator.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace zumbrel {

class GrammarBasedValidator : public ArgumentValidator {
 public:
  // The rule is loaded by Init from far_data when it is not empty, else
  // from the file far_filename.
  GrammarBasedValidator(std::string_view types, const std::string& far_filename,
                        const std::string& far_data, const std::string& rule_name);
  ~GrammarBasedValidator() override;

  Status Init() override;
  // The grammar's best output; false when it rejects the value.
  bool Canonicalize(const std::string& value, std::string* out) override;
  // WordCountScore of an accepted value, else 0.
  float Score(const std::string& value) override;

  const std::string& far_data() const { return far_data_; }

 protected:
  // The grammar's output for the value; false when rejected or not loaded.
  bool Transduce(const std::string& value, std::string* out) const;

 private:
  std::string far_filename_;
  std::string far_data_;
  std::string rule_name_;
  std::unique_ptr<nlp_fst::StdFst> fst_;
};

// Levels 0..100; a percentage is scaled to the range.
class LevelValidator : public GrammarBasedValidator {
 public:
  using GrammarBasedValidator::GrammarBasedValidator;
  bool Canonicalize(const std::string& value, std::string* out) override;
  float Score(const std::string& value) override;

 private:
  const int32_t min_level_ = 0;
  const int32_t max_level_ = 100;
};

// Numerals as they are, spoken numbers through the grammar.
class NumbersGrammarValidator : public GrammarBasedValidator {
 public:
  using GrammarBasedValidator::GrammarBasedValidator;
  bool Canonicalize(const std::string& value, std::string* out) override;
  float Score(const std::string& value) override;
};

// The grammar's "amount:multiplier[:currency]" tokens summed to
// "total:currency".
class MoneyValidator : public GrammarBasedValidator {
 public:
  using GrammarBasedValidator::GrammarBasedValidator;
  bool Canonicalize(const std::string& value, std::string* out) override;
};

// The grammar's "amount unit-seconds" pairs summed to seconds.
class DurationValidator : public GrammarBasedValidator {
 public:
  using GrammarBasedValidator::GrammarBasedValidator;
  bool Canonicalize(const std::string& value, std::string* out) override;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_VALIDATORS_H_
