// vesko::PhraseCompiler: turns the transcribable phrases of one dynamic class
// into its class FST, which reads pronunciation units and writes the
// phrases' written words at a cost of -ln of each phrase's normalized weight.
//
// A spoken token that the recognizer's word table knows is its own single
// input symbol; any other token gets its phones from the pronunciation
// generator, written as monophone symbols ("k.monophone"). Three stages:
//   1. a pronunciation dictionary for every spoken token; a phrase that can
//      be left wholly unspoken, has an unpronounceable token, more than
//      kMaxPhraseBytes of text, or a number of spoken forms other than its
//      number of written words is skipped with a WARNING (the compile itself
//      does not fail);
//   2. the accepted phrases' weights are scaled to a mean of 1;
//   3. the word-level grammar G (spoken tokens to written words),
//      determinized and minimized, is composed with the lexicon transducer
//      built from the dictionary. Both sides of the result share one table.
// Repeated spoken variants (homophone contacts) get distinct disambiguation
// labels in G so that it determinizes; those labels become epsilon after.
//
// The tables and the generator are borrowed from the owning model, which
// outlives the compiler. CompilePhrases is const and may run on several
// threads at once.
#ifndef SPEECH_VESKO3_CONTEXT_PHRASE_COMPILER_H_
#define SPEECH_VESKO3_CONTEXT_PHRASE_COMPILER_H_

#include <string>
#include <string_view>
#include <vector>

#include "speech/common/status.h"
#include "speech/portable/fst/decoder_graph/pron_dict.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/context/transcribable_phrase.pb.h"
#include "speech/vesko3/fst/pron_generator_interface.h"

namespace vesko {

// The phone's monophone symbol: phone + ".monophone"; "" for "" and
// "<epsilon>".
std::string MonophoneSymbolName(std::string_view phone);

// Gives spoken_phrase one spoken form per written word when it has none, and
// every form without a variant its written word as the one variant. A phrase
// whose numbers of forms and words then disagree is INVALID_PARAMETER, with
// spoken_phrase unchanged.
Res FillUnspokenForms(const WrittenPhrase& written_phrase, SpokenPhrase* spoken_phrase);

class PhraseCompiler {
 public:
  // Labels at or above this base in G's input are disambiguation labels.
  static constexpr int64_t kDisambiguationBase = int64_t{1} << 29;
  // The most bytes one phrase's text (the class member as it arrived, spaces
  // included), or all its spoken variants together, may have; a longer phrase
  // is skipped like an unpronounceable one.
  // A name is tens of bytes; the bound keeps one damaged contact from
  // holding up every compile.
  static constexpr size_t kMaxPhraseBytes = 4096;

  // None may be null; grapheme_symbols is carried but not used.
  PhraseCompiler(const PronGeneratorInterface* pron_generator,
                 const nlp_fst::SymbolTable* phone_symbols,
                 const nlp_fst::SymbolTable* grapheme_symbols,
                 const nlp_fst::SymbolTable* word_symbols);

  // Compiles phrases into *fst, empty on entry. With no phrase accepted, OK
  // and *fst untouched; else *fst is the class FST with its tables set.
  Res CompilePhrases(const std::vector<TranscribablePhrase>& phrases,
                     nlp_fst::StdMutableFst* fst) const;

  // The steps of CompilePhrases, public for tests.

  // Stage 1: fills dict (its phone table included) and appends the accepted
  // phrases to *accepted.
  void BuildPronDict(const std::vector<TranscribablePhrase>& phrases, speech::PronDict* dict,
                     std::vector<TranscribablePhrase>* accepted) const;
  // Stage 2.
  static void NormalizeWeights(std::vector<TranscribablePhrase>* accepted);
  // Stage 3 up to determinization: G with disambiguation labels, and its
  // input and output tables.
  static void BuildGrammar(const std::vector<TranscribablePhrase>& accepted,
                           nlp_fst::StdVectorFst* grammar);
  // Determinizes and minimizes G, then maps disambiguation labels to 0.
  static void OptimizeGrammar(nlp_fst::StdVectorFst* grammar);
  // Composes the lexicon of dict (phones or known words to spoken tokens)
  // with G into *fst; G must have its tables. *fst is untouched on failure.
  Res ComposeWithLexicon(const nlp_fst::StdVectorFst& grammar, const speech::PronDict& dict,
                         nlp_fst::StdMutableFst* fst) const;

 private:
  const PronGeneratorInterface* const pron_generator_;
  const nlp_fst::SymbolTable* const phone_symbols_;
  const nlp_fst::SymbolTable* const grapheme_symbols_;
  const nlp_fst::SymbolTable* const word_symbols_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_PHRASE_COMPILER_H_
