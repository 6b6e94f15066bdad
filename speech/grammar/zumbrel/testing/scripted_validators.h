// Test support: a validator manager that answers from tables and counts the
// calls it gets.
#ifndef SPEECH_GRAMMAR_ZUMBREL_TESTING_SCRIPTED_VALIDATORS_H_
#define SPEECH_GRAMMAR_ZUMBREL_TESTING_SCRIPTED_VALIDATORS_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "speech/grammar/zumbrel/validator_manager.h"

namespace speech {
namespace zumbrel {
namespace testing {

class ScriptedValidators : public ValidatorManager {
 public:
  Status Init(const ZumbrelConfig& config) override { return Status::OK(); }

  // The scores by value; other values score default_score.
  float Score(const std::string& tag, const std::string& value) override {
    score_calls.push_back(tag + "|" + value);
    auto it = scores.find(value);
    return it == scores.end() ? default_score : it->second;
  }
  bool HasValidator(const std::string& type) override { return types.count(type) > 0; }
  // The canonical forms by value; refused values give false; others stay.
  bool Canonicalize(const std::string& type, const std::string& value,
                    std::string* out) override {
    canonicalize_calls.push_back(type + "|" + value);
    if (refused.count(value) > 0) return false;
    auto it = canonical.find(value);
    *out = it == canonical.end() ? value : it->second;
    return true;
  }

  std::map<std::string, float> scores;
  float default_score = 0.5f;
  std::set<std::string> types;
  std::map<std::string, std::string> canonical;
  std::set<std::string> refused;
  std::vector<std::string> score_calls;
  std::vector<std::string> canonicalize_calls;
};

}  // namespace testing
}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_TESTING_SCRIPTED_VALIDATORS_H_
