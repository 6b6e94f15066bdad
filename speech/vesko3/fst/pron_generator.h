// vesko::PronGenerator: the dictionary pronunciation generator.
//
// A lookup normalizes the word with the optional cascade of normalization
// FSTs, then answers from the first source that knows the normalized word:
// every pronunciation of the text dictionary, else every one of the trie,
// else exactly one from the grapheme-to-phoneme FST cascade; else
// NO_PRONUNCIATIONS_FOUND with an empty list. A word the normalization
// rejects gets NO_PRONUNCIATIONS_FOUND without asking any source.
//
// The trie's keys are the word, one space, and one byte per phone, each the
// phone's label in the output symbol table of the last G2P FST; so a trie
// needs that table (Init refuses a trie without G2P FSTs).
//
// Init loads everything named in vesko.PronGeneratorParams, in the order of
// the checks: version, normalization FSTs, dictionary, G2P FSTs, L2P FST. A
// failure frees what was loaded and leaves the generator empty. After Init
// the generator is only read; GetProns takes no lock and is shared by every
// user of the resource manager.
//
// The resource "PronGenerator" resolves every file name on the resource
// path and stores the generator as a const PronGeneratorInterface.
#ifndef SPEECH_VESKO3_FST_PRON_GENERATOR_H_
#define SPEECH_VESKO3_FST_PRON_GENERATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/vesko3/fst/pron_generator_interface.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class PronGenerator : public PronGeneratorInterface {
 public:
  PronGenerator();
  ~PronGenerator() override;
  PronGenerator(const PronGenerator&) = delete;
  PronGenerator& operator=(const PronGenerator&) = delete;

  // File names are used as given. A second Init is fatal.
  Res Init(const Params& params, const ResourceManager& resource_manager) override;
  // Requires a successful Init.
  Res GetProns(const std::string& word, std::vector<std::string>* prons) const override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The factory of "PronGenerator": INITIALIZATION_ERROR "Invalid params -
// does not contain PronGeneratorParams" without the extension; the first
// file not found on the path unchanged; INITIALIZATION_ERROR "Error in
// initializing PronGenerator." when Init fails.
Res CreatePronGenerator(const Params& params, const Dirs& dirs,
                        const ResourceManager& manager, PronGenerator** out);

class PronGeneratorResourceBuilder
    : public ResourceBuilderBase<PronGenerator, const PronGeneratorInterface> {
 public:
  PronGeneratorResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_PRON_GENERATOR_H_
