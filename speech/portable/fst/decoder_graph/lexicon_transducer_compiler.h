// LexiconTransducerCompiler: turns a pronunciation dictionary into the
// lexicon transducer L (phones to words) and, given a context transducer C,
// into CL = C o L, with the word map FST that callers compose between CL and
// the grammar.
//
// The compiler owns the recipe: which builder (the minimal prefix-tree
// builder when compact_lexicon and determinize_cl are both set, else the
// plain one), the order of the builder's steps, the disambiguation symbols
// (kept in PhoneSymbols(), mapped to epsilon on L's input side), the optional
// phonology transducer, the composition with C, the check that CL kept every
// word of L, and the output-label look-ahead form ("olabel_lookahead") with
// its relabeled word table.
//
// Borrowed, and outliving the compiler: the dictionary, C, and the two FSTs of
// the options. Calling order: construct, Init, Compile once, then the
// accessors; Compile before Init is a broken contract (fatal). Words are added
// in the dictionary's insertion order, so every run numbers L's states, the
// pronunciation-specific words and the disambiguation symbols alike.
// Single-threaded.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_TRANSDUCER_COMPILER_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_TRANSDUCER_COMPILER_H_

#include <cstdint>
#include <memory>
#include <set>

#include "speech/common/status.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer_params.pb.h"
#include "speech/portable/fst/decoder_graph/pron_dict.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

struct LexiconTransducerCompilerOptions {
  // Appended after every word when the closure is built; borrowed.
  const nlp_fst::StdFst* optional_silence = nullptr;
  // Applied on the phone side of L (P o L); borrowed.
  const nlp_fst::StdFst* phonology_transducer = nullptr;
  LexiconTransducerParams params;
};

class LexiconTransducerCompiler {
 public:
  using Label = nlp_fst::StdArc::Label;

  // prontable must not be null.
  LexiconTransducerCompiler(const nlp_fst::SymbolTable& word_symbols,
                            const nlp_fst::SymbolTable& phone_symbols,
                            const PronDict* prontable, const nlp_fst::StdFst* context,
                            const LexiconTransducerCompilerOptions& options);
  virtual ~LexiconTransducerCompiler();
  LexiconTransducerCompiler(const LexiconTransducerCompiler&) = delete;
  LexiconTransducerCompiler& operator=(const LexiconTransducerCompiler&) = delete;

  // Validates the options (FST_MISMATCH) and creates the builder.
  Status Init();
  // Builds L and, with C, CL. A failure leaves the accessors at what the
  // steps before it produced.
  Status Compile();

  // The look-ahead CL if built, else L / CL; null before Compile.
  const nlp_fst::StdFst* CLfst() const;
  const nlp_fst::SymbolTable* WordSymbols() const { return &word_symbols_; }
  const nlp_fst::SymbolTable* PhoneSymbols() const { return &phonelist_; }
  nlp_fst::StdVectorFst* WordMapFst() { return &word_map_; }

 protected:
  virtual LexiconTransducerOptions MakeLexiconOptions() const;
  virtual std::unique_ptr<LexiconTransducer> CreateLexiconTransducer() const;
  virtual Status AddPronunciations(LexiconTransducer* builder);
  virtual void PostProcessWordMap(nlp_fst::StdVectorFst* word_map) {}
  virtual void PostProcessLexicon(LexiconTransducer* builder) {}

 private:
  Status BuildMonophoneMap(LexiconTransducer::MonophoneMap* monophones) const;
  Status BuildLexicon(const LexiconTransducer::MonophoneMap& monophones);
  Status ApplyLexiconOptions(const LexiconTransducer::MonophoneMap& monophones);
  Status CheckWordInventory(const std::set<Label>& lexicon_words) const;
  void BuildLookAhead();

  nlp_fst::SymbolTable word_symbols_;
  nlp_fst::SymbolTable phonelist_;
  Label disambiguate_base_ = 0;
  std::set<Label> excluded_phones_;
  const LexiconTransducerCompilerOptions options_;
  const PronDict* const prontable_;
  const nlp_fst::StdFst* const context_;
  const bool use_minimal_builder_;
  std::unique_ptr<LexiconTransducer> lexicon_compiler_;
  std::unique_ptr<nlp_fst::StdVectorFst> lexicon_fst_;
  nlp_fst::StdVectorFst word_map_;
  std::unique_ptr<nlp_fst::StdFst> lookahead_cl_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_TRANSDUCER_COMPILER_H_
