// Validators over the application's closed vocabularies: value sets, value
// maps and contact names.
#ifndef SPEECH_GRAMMAR_ZUMBREL_SET_VALIDATORS_H_
#define SPEECH_GRAMMAR_ZUMBREL_SET_VALIDATORS_H_

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "speech/grammar/zumbrel/argument_validator.h"

namespace speech {
namespace zumbrel {

// Accepts the values of the set; every value is its own canonical form.
class SetBasedValidator : public ArgumentValidator {
 public:
  SetBasedValidator(std::string_view types, const std::set<std::string>& values)
      : ArgumentValidator(types), values_(values) {}
  float Score(const std::string& value) override;

 private:
  const std::set<std::string> values_;
};

// Accepts the keys of the map and canonicalizes them to their values.
class MapBasedValidator : public ArgumentValidator {
 public:
  MapBasedValidator(std::string_view types, const std::map<std::string, std::string>& mapping)
      : ArgumentValidator(types), mapping_(mapping) {}
  float Score(const std::string& value) override;
  bool Canonicalize(const std::string& value, std::string* out) override;

 private:
  const std::map<std::string, std::string> mapping_;
};

// Words such as titles that contact names may carry and speakers may leave
// out: the configuration's space-separated list.
class KeyWordContainer {
 public:
  explicit KeyWordContainer(std::string_view key_words);
  virtual ~KeyWordContainer() = default;
  bool Contains(const std::string& word) const { return words_.count(word) > 0; }

 private:
  std::set<std::string> words_;
};

// Accepts the spoken forms of the contacts' names (the name, parts of it,
// with and without key words) and canonicalizes them to the value or to
// the full names they can stand for.
class ContactsValidatorSet : public ArgumentValidator {
 public:
  // key_words (may be null) must outlive the validator.
  ContactsValidatorSet(std::string_view types, const std::set<std::string>& contacts,
                       const KeyWordContainer* key_words, bool canonicalize_to_full_contacts);
  float Score(const std::string& value) override;
  bool Canonicalize(const std::string& value, std::string* out) override;
  // Adds the spoken forms of name as forms of full_name.
  virtual void AddContact(const std::string& name, const std::string& full_name);

  // Spoken form -> the full names it stands for.
  const std::map<std::string, std::set<std::string>>& variants() const { return variants_; }

 private:
  bool IsKeyWord(const std::string& word) const;
  bool AddVariant(const std::string& variant, const std::string& full_name);

  const KeyWordContainer* const key_words_;
  const bool canonicalize_to_full_contacts_;
  std::map<std::string, std::set<std::string>> variants_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_SET_VALIDATORS_H_
