/*
 * Indexes words by their space-joined units and, for each prefix on the way, the units that can
 * follow; lookups return copies, empty for an unknown key.
 */
#include "speech/portable/fst/prefix_dictionary.h"

namespace speech {
namespace plexicon {

// Units "a", "b" store "a" under the empty prefix, "b" under "a", and the word under "a b".
void PrefixDictionary::Add(const std::string& word, const std::vector<std::string>& units) {
  std::string prefix;
  for (const std::string& unit : units) {
    if (unit.empty()) continue;
    continuations_[prefix].insert(unit);
    if (!prefix.empty()) prefix += ' ';
    prefix += unit;
  }
  // Without a non-empty unit there is no key, so the word is dropped.
  if (!prefix.empty()) words_[prefix].insert(word);
}

std::set<std::string> PrefixDictionary::WordsFor(const std::string& units) const {
  auto it = words_.find(units);
  return it != words_.end() ? it->second : std::set<std::string>();
}

std::set<std::string> PrefixDictionary::Continuations(const std::string& prefix) const {
  auto it = continuations_.find(prefix);
  return it != continuations_.end() ? it->second : std::set<std::string>();
}

}  // namespace plexicon
}  // namespace speech
