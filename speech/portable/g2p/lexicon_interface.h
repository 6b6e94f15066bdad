// speech::LexiconInterface: a source of pronunciations for written words.
#ifndef SPEECH_PORTABLE_G2P_LEXICON_INTERFACE_H_
#define SPEECH_PORTABLE_G2P_LEXICON_INTERFACE_H_

#include <string>
#include <vector>

namespace speech {

class LexiconInterface {
 public:
  virtual ~LexiconInterface() = default;
  // Fills prons with the word's pronunciations (phone names separated by
  // spaces); false when this source has none.
  virtual bool Lookup(const std::string& word, std::vector<std::string>* prons) const = 0;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_G2P_LEXICON_INTERFACE_H_
