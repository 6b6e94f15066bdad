// speech::plexicon::PrefixDictionary: pronunciations of words as sequences of
// units (phonemes), looked up by their space-joined text. It answers two
// questions: which words a whole unit sequence spells, and which units may
// follow a sequence in some pronunciation.
#ifndef SPEECH_PORTABLE_FST_PREFIX_DICTIONARY_H_
#define SPEECH_PORTABLE_FST_PREFIX_DICTIONARY_H_

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace speech {
namespace plexicon {

class PrefixDictionary {
 public:
  PrefixDictionary() = default;

  // Adds word with the pronunciation units; every prefix of units (the empty
  // one included) learns the unit that follows it. Empty units are ignored;
  // a word without units is not added.
  void Add(const std::string& word, const std::vector<std::string>& units);

  // The words whose pronunciation is exactly units (space-joined), in
  // ascending byte order; empty when there is none.
  std::set<std::string> WordsFor(const std::string& units) const;
  // The units that may follow the space-joined prefix; "" gives the units
  // that may begin a pronunciation; empty for an unknown prefix.
  std::set<std::string> Continuations(const std::string& prefix) const;

 private:
  std::unordered_map<std::string, std::set<std::string>> words_;
  std::unordered_map<std::string, std::set<std::string>> continuations_;
};

}  // namespace plexicon
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_PREFIX_DICTIONARY_H_
