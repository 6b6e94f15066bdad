// Validator managers: the validators of a tagging run by type name. The
// default validators hold the built-in kinds of the configuration; the user
// validators hold the application's kinds.
#ifndef SPEECH_GRAMMAR_ZUMBREL_VALIDATOR_MANAGER_H_
#define SPEECH_GRAMMAR_ZUMBREL_VALIDATOR_MANAGER_H_

#include <map>
#include <memory>
#include <set>
#include <string>

#include "speech/common/status.h"
#include "speech/grammar/zumbrel/argument_validator.h"
#include "speech/grammar/zumbrel/set_validators.h"
#include "speech/grammar/zumbrel/zumbrel_config.pb.h"

namespace speech {
namespace zumbrel {

// The insertion-error argument of the decoder and the action grammars.
inline constexpr char kInsertionErrorTag[] = "IE";

class ValidatorManager {
 public:
  ValidatorManager() = default;
  virtual ~ValidatorManager() = default;
  ValidatorManager(const ValidatorManager&) = delete;
  ValidatorManager& operator=(const ValidatorManager&) = delete;

  virtual Status Init(const ZumbrelConfig& config) = 0;
  // The score of the value for the argument tag "TYPE(n):name": 0 for an
  // empty value, one of more than n words, or a malformed tag; 0.5 for a
  // type without validator.
  virtual float Score(const std::string& tag, const std::string& value);
  // The canonical form; the value itself for a type without validator.
  // False for a malformed tag.
  virtual bool Canonicalize(const std::string& tag, const std::string& value, std::string* out);
  // Looks the type name up as given.
  virtual bool HasValidator(const std::string& type);

  // Initialises the validator and registers it under each of its types,
  // replacing earlier validators of those types; a replaced validator dies
  // when no type refers to it any more. On an Init error the validator is
  // destroyed and the status returned.
  Status AddValidator(ArgumentValidator* validator);

 private:
  ArgumentValidator* Find(const std::string& tag, int32_t* word_limit, bool* parsed);

  std::map<std::string, std::shared_ptr<ArgumentValidator>> validators_;
};

class DefaultValidators : public ValidatorManager {
 public:
  // Registers the grammar validators of the configuration, then URL,
  // EMAIL, PHONE_NUM, DIGIT_NUM, GRM, FILLER and IE.
  Status Init(const ZumbrelConfig& config) override;
};

class UserValidators : public ValidatorManager {
 public:
  // Reads the contact key words and the full-contacts flag.
  Status Init(const ZumbrelConfig& config) override;

  Status AddUserValidator(const std::string& type, const std::set<std::string>& values);
  Status AddMapBasedValidator(const std::string& type,
                              const std::map<std::string, std::string>& mapping);
  // The "CONTACT" validator, with the key words and flag of the last Init.
  Status SetContacts(const std::set<std::string>& contacts);
  // A date-annotation validator built by the caller.
  Status AddTrovelinValidator(ArgumentValidator* validator) { return AddValidator(validator); }

 private:
  bool canonicalize_to_full_contacts_ = false;
  std::unique_ptr<KeyWordContainer> key_words_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_VALIDATOR_MANAGER_H_
