// vesko::NgramTwiddlerRescoringLm: the per-session twiddler as a rescoring
// LM. It walks its twiddler FST like the n-gram LM, but answers no value
// for words it does not bias (an arc cost of 0 or a word it lacks), is
// partial, and can tell whether it would change the costs of a lattice.
//
// NgramTwiddlerRescoringLmBuilder builds it for TWIDDLER_LM over the FST
// resource model_ref, or over the entry model_ref of the twiddler map named
// by TwiddlerRescoringParams.twiddler_map_ref. The FST is borrowed.
#ifndef SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_RESCORING_LM_H_
#define SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_RESCORING_LM_H_

#include <cstdint>
#include <memory>

#include "speech/decoder2/rescoring/ngram_fst_rescoring_lm.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/decoder/rescoring_lm.h"

namespace vesko {

class NgramTwiddlerRescoringLm : public speech_decoder::NgramFstRescoringLm {
 public:
  explicit NgramTwiddlerRescoringLm(const nlp_fst::StdFst* twiddler)
      : NgramFstRescoringLm(twiddler) {}

  bool IsPartial() const override { return true; }
  // The n-gram walk; a value of exactly 0 becomes the no-value marker.
  bool Transition(int32_t history, int32_t label,
                  speech_decoder::RescoringWeights* weights, int32_t* next,
                  float base_cost) override;
  bool SupportsFstMatch() const override { return true; }
  // Whether some path of lattice meets a biased n-gram: the weightless
  // lattice composed with the twiddler is weighted. Expands the whole
  // composition.
  bool MatchesFst(
      const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice) override;
};

class NgramTwiddlerRescoringLmBuilder : public RescoringLmBuilder {
 public:
  Res Build(const ResourceManager& manager, const RescoringParams& params,
            std::unique_ptr<speech_decoder::RescoringLm>* lm) override;
};

// Whether the composition of the weightless lattice with the twiddler (seen
// as lattice arcs, matched with back-off and pass-through of unknown words
// into unigram_state) has a weight other than One or Zero.
bool TwiddlerChangesLattice(const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice,
                            const nlp_fst::StdFst& twiddler,
                            int32_t unigram_state);

}  // namespace vesko

#endif  // SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_RESCORING_LM_H_
