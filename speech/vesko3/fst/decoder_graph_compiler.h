// The CLG of one compiled grammar: C composed with the lexicon L and the
// grammar G.
//
// vesko::LexiconGraph asks the pronunciation generator (or a cache in front
// of it) for every word of the grammar's word table, gathers the answers in
// a pronunciation dictionary and has the lexicon transducer compiler build
// CL. vesko::DecoderGraphCompiler composes CL with the grammar, through the
// compiler's word map (CL may emit pronunciation-specific or relabeled word
// symbols). MakeSemanticDecoderGraph composes a finished CLG with the
// semantics FST so that the graph emits the semantic output directly.
//
// All FSTs are over the standard arc. The classes are single-threaded; the
// generator and the FSTs they are given are borrowed only during the calls.
#ifndef SPEECH_VESKO3_FST_DECODER_GRAPH_COMPILER_H_
#define SPEECH_VESKO3_FST_DECODER_GRAPH_COMPILER_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer_compiler.h"
#include "speech/portable/fst/decoder_graph/pron_dict.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/fst/pron_generator_interface.h"

namespace vesko {

class LexiconGraph {
 public:
  LexiconGraph() = default;
  ~LexiconGraph();
  LexiconGraph(const LexiconGraph&) = delete;
  LexiconGraph& operator=(const LexiconGraph&) = delete;

  // Copies the tables, C and the options and keeps the generator pointer
  // (which must outlive Build); then gathers the pronunciations of every
  // word but key 0 and "$ROOT". A generator failure is returned, with
  // nothing added. Words without a pronunciation stay out of the
  // dictionary; one WARNING lists them.
  Res Init(const nlp_fst::SymbolTable& words, const nlp_fst::SymbolTable& phones,
           const nlp_fst::SymbolTable& hmms, const PronGeneratorInterface* generator,
           const nlp_fst::StdFst& context,
           const speech::LexiconTransducerCompilerOptions& options);
  // Compiles CL; afterwards the word and phone tables are the compiler's.
  Res Build();

  // Fatal before Build.
  const nlp_fst::StdFst* CLfst() const;
  nlp_fst::StdVectorFst* WordMapFst();
  const speech::PronDict* prons() const { return prontable_.get(); }
  const nlp_fst::SymbolTable* words() const { return wordlist_.get(); }
  // The words of the last Init that got no pronunciation, in table order.
  const std::vector<std::string>& words_without_prons() const { return words_without_prons_; }

 private:
  Res LoadProns();

  std::unique_ptr<nlp_fst::SymbolTable> wordlist_;
  std::unique_ptr<nlp_fst::SymbolTable> phonelist_;
  std::unique_ptr<nlp_fst::SymbolTable> hmmlist_;
  std::unique_ptr<speech::PronDict> prontable_;
  std::vector<std::string> words_without_prons_;
  const PronGeneratorInterface* pron_generator_ = nullptr;
  std::unique_ptr<nlp_fst::StdVectorFst> context_transducer_;
  std::unique_ptr<speech::LexiconTransducerCompiler> compiler_;
  speech::LexiconTransducerCompilerOptions options_;
};

class DecoderGraphCompiler {
 public:
  DecoderGraphCompiler() = default;
  ~DecoderGraphCompiler();
  DecoderGraphCompiler(const DecoderGraphCompiler&) = delete;
  DecoderGraphCompiler& operator=(const DecoderGraphCompiler&) = delete;

  Res Init(const nlp_fst::SymbolTable& words, const nlp_fst::SymbolTable& phones,
           const nlp_fst::SymbolTable& hmms, const PronGeneratorInterface* generator,
           const nlp_fst::StdFst& context, const nlp_fst::StdFst& grammar,
           const speech::LexiconTransducerCompilerOptions& options);
  // Builds CL, turns the grammar onto CL's word labels and composes. A CLG
  // that accepts nothing fails: NO_PRONUNCIATIONS_FOUND naming the grammar
  // words that had no pronunciation, else FST_MISMATCH.
  Res Build();

  // Null before a successful Build.
  const nlp_fst::StdVectorFst* CLGfst() const { return clg_.get(); }
  const LexiconGraph* lexicon_graph() const { return lexicon_graph_.get(); }

 private:
  std::unique_ptr<LexiconGraph> lexicon_graph_;
  std::unique_ptr<nlp_fst::StdVectorFst> grammar_transducer_;
  std::unique_ptr<nlp_fst::StdVectorFst> clg_;
};

// Composes *fst (output labels over *wordlist) with semantic (sorted by
// input label, both sides over semantic_symbols); *fst becomes the trimmed
// composition and *wordlist the merged table, pruned to key 0 and the
// output labels that remain.
void MakeSemanticDecoderGraph(nlp_fst::StdMutableFst* fst,
                              std::unique_ptr<nlp_fst::SymbolTable>* wordlist,
                              const nlp_fst::StdFst& semantic,
                              const nlp_fst::SymbolTable& semantic_symbols);

// Relabels the FST's output labels (and its input labels too when
// both_sides) from the keys of `from` to the keys of the same symbols in
// `to`. A label that `from` does not name (a negative special label) is
// left as it is; a symbol of `from` that `to` lacks is a broken invariant
// (fatal): every caller builds `to` from `from`.
void RelabelBySymbol(const nlp_fst::SymbolTable& from, const nlp_fst::SymbolTable& to,
                     bool both_sides, nlp_fst::StdMutableFst* fst);

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_DECODER_GRAPH_COMPILER_H_
