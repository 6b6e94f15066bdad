// vesko::NgramTwiddlerBuilder turns a list of scored word n-grams into a
// twiddler: a back-off n-gram FST over standard arcs whose word arcs carry
// the biases. Every listed n-gram ends in an arc with its score, shorter
// contexts inherit the scores of the n-grams they contain, and states that
// would only back off are removed. The result is kept as a constant FST.
//
// BuildNgramTwiddlerFst is the single entry of the twiddler resources: it
// builds from n-grams or copies an existing twiddler, and moves the result
// into a vocabulary's label space when one is given.
#ifndef SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_BUILDER_H_
#define SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder2/rescoring/rescoring_lm.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/twiddler/ngram_twiddler_params.pb.h"

namespace vesko {

class NgramTwiddlerBuilder {
 public:
  using Ngram = std::pair<std::vector<int32_t>, double>;

  // An empty table "<unspecified>" holding "<epsilon>" = 0 and "<UNK>" = 1.
  NgramTwiddlerBuilder();
  // Keeps a copy of symbols (null: the empty table above) and adds
  // unknown_symbol under the next free key. The symbols name words in
  // messages and provide the sentence boundaries "<S>" and "</S>".
  NgramTwiddlerBuilder(const nlp_fst::SymbolTable* symbols,
                       const std::string& unknown_symbol);

  // Appends the set's n-grams (words cut to 32 bits), then Build.
  Res AddNgramSet(const NgramTwiddlerNgramSet& ngram_set);
  // Builds the twiddler from every n-gram added so far; on failure the last
  // built twiddler stays.
  Res Build();

  // Null until a build succeeded.
  const nlp_fst::StdConstFst* const_twiddler() const {
    return const_twiddler_.get();
  }
  const nlp_fst::SymbolTable& symbols() const { return symbols_; }

 private:
  std::vector<Ngram> ngrams_;
  std::unique_ptr<nlp_fst::StdConstFst> const_twiddler_;
  nlp_fst::SymbolTable symbols_;
  std::string unknown_symbol_;
};

// With twiddler: a copy of it (which needs a vocabulary: a plain copy is the
// caller's to make); the n-grams are ignored. Otherwise the twiddler built
// from ngrams. With vocabulary, the result's labels are mapped through its
// label pairs and its arcs sorted by input label again. *out is untouched
// on the argument and n-gram errors.
Res BuildNgramTwiddlerFst(const NgramTwiddlerNgramSet& ngrams,
                          const speech_decoder::Vocabulary* vocabulary,
                          const nlp_fst::StdFst* twiddler,
                          nlp_fst::StdMutableFst* out);

}  // namespace vesko

#endif  // SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_BUILDER_H_
