/*
 * Scores values by looking them up in closed vocabularies and maps them to canonical forms. Sets
 * and maps are used as given, whereas contact names are expanded up front: the constructor feeds
 * each one to AddContact, which stores its spoken forms in variants_. Score and Canonicalize then
 * need only an exact lookup there.
 */
#include "speech/grammar/zumbrel/set_validators.h"

#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "speech/grammar/zumbrel/grammar_compose.h"

namespace speech {
namespace zumbrel {

float SetBasedValidator::Score(const std::string& value) {
  return values_.count(value) ? static_cast<float>(WordCountScore(value)) : 0.0f;
}

float MapBasedValidator::Score(const std::string& value) {
  return mapping_.count(value) ? static_cast<float>(WordCountScore(value)) : 0.0f;
}

// An unknown value is passed through and still reported as success; only Score tells it apart.
bool MapBasedValidator::Canonicalize(const std::string& value, std::string* out) {
  auto it = mapping_.find(value);
  *out = it == mapping_.end() ? value : it->second;
  return true;
}

KeyWordContainer::KeyWordContainer(std::string_view key_words)
    : words_(SplitStringToSet(key_words, " ")) {}

ContactsValidatorSet::ContactsValidatorSet(std::string_view types,
                                           const std::set<std::string>& contacts,
                                           const KeyWordContainer* key_words,
                                           bool canonicalize_to_full_contacts)
    : ArgumentValidator(types),
      key_words_(key_words),
      canonicalize_to_full_contacts_(canonicalize_to_full_contacts) {
  // A virtual call from a constructor runs this class's AddContact, even when a derived class
  // overrides it.
  for (const std::string& contact : contacts) AddContact(contact, contact);
}

bool ContactsValidatorSet::IsKeyWord(const std::string& word) const {
  return key_words_ != nullptr && key_words_->Contains(word);
}

// Refuses a form that is nothing but a key word, so "Dr." alone never stands for a contact.
// Contacts sharing a form collect in one set, where repeated insertions do no harm.
bool ContactsValidatorSet::AddVariant(const std::string& variant, const std::string& full_name) {
  if (IsKeyWord(variant)) return false;
  variants_[variant].insert(full_name);
  return true;
}

void ContactsValidatorSet::AddContact(const std::string& name, const std::string& full_name) {
  AddVariant(name, full_name);
  const std::vector<std::string> pieces =
      absl::StrSplit(name, absl::ByAnyChar(", "), absl::SkipEmpty());
  std::vector<std::string> kept;
  for (const std::string& piece : pieces) {
    if (!IsKeyWord(piece)) kept.push_back(piece);
  }
  const std::string stripped = absl::StrJoin(kept, " ");
  if (stripped != name) AddVariant(stripped, full_name);
  const std::vector<std::string> words = absl::StrSplit(stripped, ' ', absl::SkipEmpty());
  if (!words.empty()) AddVariant(words.front(), full_name);
  // Only the outer words are combined: "A B C" yields "A C" and "C A", but not "B". A single word
  // is left out, as it would be paired with itself.
  if (words.size() > 1) {
    AddVariant(words.back(), full_name);
    AddVariant(words.front() + " " + words.back(), full_name);
    AddVariant(words.back() + " " + words.front(), full_name);
  }
  // Key words opening the name are put back before the first other piece and the last one: "Dr.
  // John Smith" adds "Dr. John" and "Dr. Smith".
  if (stripped != name && pieces.size() >= 2) {
    std::vector<std::string> prefix_words;
    size_t i = 0;
    while (i < pieces.size() && IsKeyWord(pieces[i])) prefix_words.push_back(pieces[i++]);
    const std::string prefix = absl::StrJoin(prefix_words, " ");
    if (!prefix.empty() && i < pieces.size()) {
      AddVariant(prefix + " " + pieces[i], full_name);
      if (i != pieces.size() - 1) AddVariant(prefix + " " + pieces.back(), full_name);
    }
  }
}

float ContactsValidatorSet::Score(const std::string& value) {
  return variants_.count(value) ? static_cast<float>(WordCountScore(value)) : 0.0f;
}

bool ContactsValidatorSet::Canonicalize(const std::string& value, std::string* out) {
  auto it = variants_.find(value);
  if (it == variants_.end()) return false;
  *out = canonicalize_to_full_contacts_ ? absl::StrJoin(it->second, "##") : value;
  return true;
}

}  // namespace zumbrel
}  // namespace speech
