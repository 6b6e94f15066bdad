// vesko::GrammarDecoderGraph: turns one grammar into the two products the
// recognizer loads: the CLG decoder graph (HMM labels in, the grammar's
// words out) and the semantics FST (the grammar's words to semantic
// output), each renumbered onto a compact read-only symbol table.
//
// The models come from a resource manager (resource "grammar_decoder_graph"
// of class "GrammarDecoderGraphParams" names the phone table, the HMM
// table, the pronunciation generator and C) and must outlive the graph. A
// pronunciation cache can sit in front of the generator and be saved.
//
// A compile that fails keeps the products of the previous one. Compiling
// without models and writing before a compile are broken contracts (fatal);
// callers test the accessors first. One thread uses a graph at a time.
#ifndef SPEECH_VESKO3_FST_GRAMMAR_DECODER_GRAPH_H_
#define SPEECH_VESKO3_FST_GRAMMAR_DECODER_GRAPH_H_

#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/grammar/proto/grammar_semantic_compiler.pb.h"
#include "speech/portable/fst/compact/marisa_symbol_table.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/fst/grammar_decoder_graph_params.pb.h"
#include "speech/vesko3/fst/pron_cache.h"
#include "speech/vesko3/fst/pron_generator_interface.h"

namespace vesko {

class ResourceManager;

class GrammarDecoderGraph {
 public:
  GrammarDecoderGraph() = default;
  ~GrammarDecoderGraph();
  GrammarDecoderGraph(const GrammarDecoderGraph&) = delete;
  GrammarDecoderGraph& operator=(const GrammarDecoderGraph&) = delete;

  // Reads the parameters (filling the lexicon defaults that are not set)
  // and looks up the four models.
  Res InitFromResources(const ResourceManager& manager);

  // Puts a cache in front of the generator, filled from dir's "prons.cache"
  // (a missing file gives an empty cache). An empty dir changes nothing. A
  // second read replaces the cache with one over the same generator.
  Res ReadCache(const std::string& dir);
  // Saves the cache to dir's "prons.cache"; nothing (OK) for an empty dir.
  // FILE_WRITE_ERROR when no cache is held (ReadCache was not called).
  Res WriteCache(const std::string& dir, bool only_used) const;

  Res Compile(const speech::GrammarInput& input);

  Res WriteClgFst(const std::string& fst_path, const std::string& symbols_path) const;
  Res WriteSemanticFst(const std::string& fst_path, const std::string& symbols_path) const;

  // Null before the first successful compile.
  const nlp_fst::StdVectorFst* CLGfst() const { return clg_fst_.get(); }
  const speech::MarisaSymbolTable* OutputSymbols() const { return output_symbols_.get(); }
  const nlp_fst::StdVectorFst* SemanticFst() const { return semantic_fst_.get(); }
  const speech::MarisaSymbolTable* SemanticSymbols() const {
    return semantic_symbols_.get();
  }
  const GrammarDecoderGraphParams& params() const { return *params_; }

 private:
  Res BuildClg(const nlp_fst::SymbolTable& words, const nlp_fst::StdFst& grammar,
               std::unique_ptr<nlp_fst::StdVectorFst>* clg) const;

  const nlp_fst::SymbolTable* hmmsyms_ = nullptr;
  const nlp_fst::SymbolTable* phonelist_ = nullptr;
  // The generator in use: the model's, or the cache in front of it.
  const PronGeneratorInterface* pron_generator_ = nullptr;
  const nlp_fst::StdFst* c_fst_ = nullptr;
  std::unique_ptr<GrammarDecoderGraphParams> params_ =
      std::make_unique<GrammarDecoderGraphParams>();
  std::unique_ptr<speech::MarisaSymbolTable> output_symbols_;
  std::unique_ptr<nlp_fst::StdVectorFst> semantic_fst_;
  std::unique_ptr<speech::MarisaSymbolTable> semantic_symbols_;
  std::unique_ptr<nlp_fst::StdVectorFst> clg_fst_;
  std::unique_ptr<PronCache> pron_cache_;
  // The generator the cache wraps, so that a second cache wraps it too.
  const PronGeneratorInterface* cached_generator_ = nullptr;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_GRAMMAR_DECODER_GRAPH_H_
