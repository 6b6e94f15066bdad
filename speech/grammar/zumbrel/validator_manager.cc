/*
 * Keeps validators in a map by type name and answers for argument tags such as "NUM(2):n". Score
 * and Canonicalize both go through Find, which parses the tag and looks up its type. AddValidator
 * is the one way into the map, and a later registration takes over the name. DefaultValidators
 * fills the map during Init, while UserValidators only stores settings there, which SetContacts
 * reads later.
 */
#include "speech/grammar/zumbrel/validator_manager.h"

#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/grammar_validators.h"
#include "speech/grammar/zumbrel/pattern_validators.h"
#include "speech/grammar/zumbrel/time_validators.h"
#include "speech/portable/core/path.h"

namespace speech {
namespace zumbrel {

// Takes ownership at once, even if Init fails, so the caller passes a non-null heap object and
// must not delete it.
Status ValidatorManager::AddValidator(ArgumentValidator* validator) {
  std::shared_ptr<ArgumentValidator> owned(validator);
  RETURN_IF_ERROR(owned->Init());
  // Displaced validators die with their last name.
  for (const std::string& type : owned->types()) validators_[type] = owned;
  return Status::OK();
}

// A null result has two meanings, told apart by parsed: a malformed tag, or a type nobody
// registered. Callers preset word_limit to -1, which they read as no limit. The map keeps
// ownership of the returned validator.
ArgumentValidator* ValidatorManager::Find(const std::string& tag, int32_t* word_limit,
                                          bool* parsed) {
  std::string type, name;
  *parsed = ParseArgumentTag(tag, &type, word_limit, &name);
  if (!*parsed) return nullptr;
  auto it = validators_.find(type);
  return it == validators_.end() ? nullptr : it->second.get();
}

float ValidatorManager::Score(const std::string& tag, const std::string& value) {
  int32_t word_limit = -1;
  bool parsed = false;
  ArgumentValidator* validator = Find(tag, &word_limit, &parsed);
  if (!parsed || value.empty()) return 0.0f;
  // The limit applies to types without a validator as well. With a limit of 2, two words pass and
  // three score 0.
  if (word_limit != -1 && CountWords(value) > word_limit) return 0.0f;
  return validator ? validator->Score(value) : 0.5f;
}

// The word limit is parsed but not applied, so a value that Score rejects for its length still
// gets a canonical form.
bool ValidatorManager::Canonicalize(const std::string& tag, const std::string& value,
                                    std::string* out) {
  int32_t word_limit = -1;
  bool parsed = false;
  ArgumentValidator* validator = Find(tag, &word_limit, &parsed);
  if (!parsed) return false;
  if (validator) return validator->Canonicalize(value, out);
  *out = value;
  return true;
}

bool ValidatorManager::HasValidator(const std::string& type) {
  return validators_.count(type) > 0;
}

namespace {

// The resource name selects the class by exact match; any other name gets the plain grammar
// validator. The caller takes ownership of the result.
ArgumentValidator* NewGrammarValidator(const ZumbrelResource& resource, const std::string& path) {
  const std::string& name = resource.name();
  const std::string& data = resource.data();
  if (name == "TIME") return new AbsTimeGrammarValidator(name, path, data, name);
  if (name == "REL_TIME") return new RelTimeGrammarValidator(name, path, data, name);
  if (name == "DATE") return new DateGrammarValidator(name, path, data, name);
  if (name == "DATE_TIME") return new DateTimeGrammarValidator(name, path, data, name);
  if (name == "DURATION") return new DurationValidator(name, path, data, name);
  if (name == "LEVEL") return new LevelValidator(name, path, data, name);
  if (name == "NUM") return new NumbersGrammarValidator(name, path, data, name);
  if (name == "MONEY") return new MoneyValidator(name, path, data, name);
  return new GrammarBasedValidator(name, path, data, name);
}

}  // namespace

Status DefaultValidators::Init(const ZumbrelConfig& config) {
  const ValidatorManagerConfig& manager = config.validator_manager_config();
  // The first grammar that fails ends Init. Those before it stay registered, and nothing after it
  // is added, the built-in kinds included.
  for (const ZumbrelResource& resource : manager.grammar()) {
    const std::string path = JoinPath(manager.resource_path(), resource.filename() + ".far");
    RETURN_IF_ERROR(AddValidator(NewGrammarValidator(resource, path)));
  }
  // Registered after the grammars, so a built-in kind replaces a grammar resource of the same
  // name.
  RETURN_IF_ERROR(AddValidator(new URLValidator("URL", manager.dot_in_urls())));
  RETURN_IF_ERROR(
      AddValidator(new EmailValidator("EMAIL", manager.dot_in_emails(), manager.at_in_emails())));
  RETURN_IF_ERROR(AddValidator(new PhoneNumberValidator("PHONE_NUM")));
  RETURN_IF_ERROR(AddValidator(new NumberValidator("DIGIT_NUM")));
  RETURN_IF_ERROR(AddValidator(new EmbeddedGrmValidator("GRM")));
  RETURN_IF_ERROR(AddValidator(new ConstScoreValidator("FILLER", 0.39f)));
  RETURN_IF_ERROR(AddValidator(new ConstScoreValidator(kInsertionErrorTag, config.ins_err_score())));
  return Status::OK();
}

Status UserValidators::Init(const ZumbrelConfig& config) {
  canonicalize_to_full_contacts_ = config.canonicalize_to_full_contacts();
  key_words_ = std::make_unique<KeyWordContainer>(
      config.validator_manager_config().contact_key_words());
  return Status::OK();
}

Status UserValidators::AddUserValidator(const std::string& type,
                                        const std::set<std::string>& values) {
  return AddValidator(new SetBasedValidator(type, values));
}

Status UserValidators::AddMapBasedValidator(const std::string& type,
                                            const std::map<std::string, std::string>& mapping) {
  return AddValidator(new MapBasedValidator(type, mapping));
}

Status UserValidators::SetContacts(const std::set<std::string>& contacts) {
  // Before Init the key words are null and the flag is false. A later Init does not rebuild this
  // validator, so SetContacts has to be called again for new settings.
  return AddValidator(new ContactsValidatorSet("CONTACT", contacts, key_words_.get(),
                                               canonicalize_to_full_contacts_));
}

}  // namespace zumbrel
}  // namespace speech
