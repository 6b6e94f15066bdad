// speech::UtteranceAlternatesGenerator: proposes, for a span of the top
// hypothesis of an n-best lattice, the texts that lower hypotheses put in its
// place; and its creation by registered class name.
//
// Calling order: Init, SetLattice, then GetAlternates (and ReplacePhrase) any
// number of times, then Finish. Spans are byte spans [start, start + length)
// of the top text that SetLattice returned (or ReplacePhrase last returned).
// The lattice passed to SetLattice is read during the call only. A generator
// is used by one thread at a time.
#ifndef SPEECH_ALTERNATES_GENERATORS_UTTERANCE_ALTERNATES_GENERATOR_H_
#define SPEECH_ALTERNATES_GENERATORS_UTTERANCE_ALTERNATES_GENERATOR_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "speech/alternates/generators/generator_config.pb.h"
#include "speech/common/status.h"
#include "speech/portable/fst/lattice_arc.h"
#include "speech/vesko3/core/object.h"

namespace fst {
template <class A>
class Fst;
}  // namespace fst

namespace speech {

using AlternatesLattice = fst::Fst<nlp_fst::StdLatticeArc>;

class UtteranceAlternatesGenerator : public vesko::Object {
 public:
  ~UtteranceAlternatesGenerator() override = default;

  // Copies the configuration into config_. Generators call this first, then
  // validate their own extension.
  virtual Res Init(const AlternatesGeneratorConfig& config);

  // Builds the n-best view of the lattice (which must have output symbols)
  // and returns the top hypothesis, words joined with single spaces; empty
  // when the lattice has no path. `epsilons` are the labels that are not
  // words.
  virtual std::string SetLattice(const AlternatesLattice& lattice,
                                 const std::set<int64_t>& epsilons) = 0;

  // Empties `alternates` (which must not be null) and fills it with at most
  // max_alternates texts for the byte span, best first, without duplicates
  // and without the span's own text. A span that does not align with words
  // gets none (and an ERROR line).
  virtual void GetAlternates(uint64_t start, uint64_t length,
                             std::vector<std::string>* alternates) = 0;

  // Puts `replacement` in place of the byte span and returns the new top
  // text. The span must align with words (fatal otherwise).
  virtual std::string ReplacePhrase(uint64_t start, uint64_t length,
                                    const std::string& replacement) = 0;

  // Called after the last span.
  virtual void Finish() = 0;

 protected:
  // The generator's extension of config_.config (its default instance when
  // absent).
  template <typename Extension>
  const Extension& GetExtension() const {
    return config_.config().GetExtension(Extension::message_set_extension);
  }

  AlternatesGeneratorConfig config_;
};

// Creates the class named config.name() through the object registry and
// initialises it with config. On success *generator owns the new generator;
// on failure it is null and the status says why (UNREGISTERED_CLASS,
// CLASS_TYPE_MISMATCH, or the generator's Init error).
Res CreateAlternatesGenerator(const AlternatesGeneratorConfig& config,
                              UtteranceAlternatesGenerator** generator);

// Creates the registered class `name` as a generator, uninitialised.
Res InstantiateAlternatesGenerator(const std::string& name,
                                   UtteranceAlternatesGenerator** generator);

}  // namespace speech

#endif  // SPEECH_ALTERNATES_GENERATORS_UTTERANCE_ALTERNATES_GENERATOR_H_
