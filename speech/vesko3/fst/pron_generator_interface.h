// vesko::PronGeneratorInterface: turns a written word into pronunciations.
//
// A pronunciation is a string of phone names separated by single spaces;
// generators never attach weights. Generators are resources, stored under
// this interface and found by name; consumers never know which
// implementation answers. A generator is initialized once and then shared
// read-only by every user of its resource manager.
#ifndef SPEECH_VESKO3_FST_PRON_GENERATOR_INTERFACE_H_
#define SPEECH_VESKO3_FST_PRON_GENERATOR_INTERFACE_H_

#include <string>
#include <vector>

#include "speech/common/status.h"

namespace vesko {

class Params;
class ResourceManager;

class PronGeneratorInterface {
 public:
  virtual ~PronGeneratorInterface() = default;

  // One-time set-up from the component's parameters.
  virtual Res Init(const Params& params, const ResourceManager& resource_manager) = 0;
  // The word's pronunciations into prons, which the caller passes empty.
  // NO_PRONUNCIATIONS_FOUND (prons empty) when the word has none; success
  // with an empty list is allowed.
  virtual Res GetProns(const std::string& word, std::vector<std::string>* prons) const = 0;
  // Appends one list per word, in order, asking GetProns for each;
  // NO_PRONUNCIATIONS_FOUND appends an empty list. Any other failure is
  // returned at once, the lists before it kept.
  virtual Res GetPronsForWords(const std::vector<std::string>& words,
                               std::vector<std::vector<std::string>>* prons_per_word) const;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_PRON_GENERATOR_INTERFACE_H_
