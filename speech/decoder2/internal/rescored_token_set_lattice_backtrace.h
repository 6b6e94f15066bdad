// RescoredTokenSetLatticeBacktrace: the token-set lattice backtrace with a
// rescoring LM. A word step sends every token of the predecessor's set
// through the LM (keys are LM histories): a word the LM rejects drops that
// token, and tokens that reach the same base history keep only the
// cheapest.
#ifndef SPEECH_DECODER2_INTERNAL_RESCORED_TOKEN_SET_LATTICE_BACKTRACE_H_
#define SPEECH_DECODER2_INTERNAL_RESCORED_TOKEN_SET_LATTICE_BACKTRACE_H_

#include <cstdint>
#include <vector>

#include "speech/decoder2/internal/token_set_lattice_backtrace.h"

namespace speech_decoder {

class RescoredTokenSetLatticeBacktrace : public TokenSetLatticeBacktrace {
 public:
  // Borrows the components, which must be valid.
  RescoredTokenSetLatticeBacktrace(RescoringComponents* components,
                                   bool keep_phones);

  void Clear() override;
  void WordStep(const WordTokenSet& source, const ArcWeights& v,
                int32_t ilabel, int32_t olabel, bool word, int32_t frame,
                WordTokenSet* target) override;

 private:
  RescoringComponents* rescoring_components_;
  std::vector<int32_t> histories_;  // full next history of each target token
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_RESCORED_TOKEN_SET_LATTICE_BACKTRACE_H_
