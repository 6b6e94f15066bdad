// Argument validators: whether a value is plausible for an argument type,
// and its canonical form. The two smallest kinds are here too.
#ifndef SPEECH_GRAMMAR_ZUMBREL_ARGUMENT_VALIDATOR_H_
#define SPEECH_GRAMMAR_ZUMBREL_ARGUMENT_VALIDATOR_H_

#include <set>
#include <string>
#include <string_view>

#include "speech/common/status.h"

namespace speech {
namespace zumbrel {

// The pieces of text between the separators, empty ones dropped.
std::set<std::string> SplitStringToSet(std::string_view text, std::string_view separators);

class ArgumentValidator {
 public:
  // types: the served type names, separated by ",".
  explicit ArgumentValidator(std::string_view types);
  virtual ~ArgumentValidator() = default;
  ArgumentValidator(const ArgumentValidator&) = delete;
  ArgumentValidator& operator=(const ArgumentValidator&) = delete;

  virtual Status Init() { return Status::OK(); }
  // Default: the value is its own canonical form.
  virtual bool Canonicalize(const std::string& value, std::string* out);
  virtual float Score(const std::string& value) = 0;

  const std::set<std::string>& types() const { return types_; }

 private:
  std::set<std::string> types_;
};

// The same score for every value.
class ConstScoreValidator : public ArgumentValidator {
 public:
  ConstScoreValidator(std::string_view types, float score)
      : ArgumentValidator(types), score_(score) {}
  float Score(const std::string& value) override { return score_; }

 private:
  const float score_;
};

// Values of embedded grammars: "spoken N_:canonical"; the canonical form is
// the text after the marker.
class EmbeddedGrmValidator : public ArgumentValidator {
 public:
  explicit EmbeddedGrmValidator(std::string_view types) : ArgumentValidator(types) {}
  bool Canonicalize(const std::string& value, std::string* out) override;
  float Score(const std::string& value) override { return 1.0f; }
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_ARGUMENT_VALIDATOR_H_
