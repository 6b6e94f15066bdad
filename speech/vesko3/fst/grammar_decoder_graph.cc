/*
 * Compiles one ABNF grammar into a CLG decoder graph and a semantics FST, and writes each to disk
 * with its symbol table. InitFromResources has to come first, because it sets the model pointers
 * that BuildClg checks. ReadCache may then point pron_generator_ at a cache, which later compiles
 * use in place of the bare generator. Compile works on local objects and moves them into the
 * members as its last step, and the two write methods read only those members.
 */
#include "speech/vesko3/fst/grammar_decoder_graph.h"

#include <sstream>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "file/file.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/internal/abnf_compiler.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/fst/back_arcs.h"
#include "speech/vesko3/fst/decoder_graph_compiler.h"
#include "speech/vesko3/fst/integerize_weight_mapper.h"
#include "speech/vesko3/fst/mmap_fst.h"

namespace vesko {
namespace {

constexpr char kParamsResource[] = "grammar_decoder_graph";
constexpr char kCacheFile[] = "prons.cache";

// Writes fst in the memory-mappable layout and the table with the marisa
// writer; `what` and `table` name the product in the messages. Both images
// are made first, and each file is replaced whole (file::ReplaceContents), so
// that a recognizer that maps the earlier products keeps reading them.
Res WriteProduct(const nlp_fst::StdFst& fst, const speech::MarisaSymbolTable& symbols,
                 const std::string& fst_path, const std::string& symbols_path,
                 const char* what, const char* table) {
  std::ostringstream fst_image;
  if (!nlp_fst::StdMMapFst::WriteMirrordata(fst, fst_image)) {
    return Res(FILE_WRITE_ERROR, absl::StrFormat("failed to serialize %s fst to string", what));
  }
  std::ostringstream symbols_image;
  if (!symbols.Write(symbols_image)) {
    return Res(FILE_WRITE_ERROR, absl::StrFormat("failed to write %s symbol table to file %s",
                                                 table, symbols_path));
  }
  // Up to here nothing on disk has changed, so a failure to make either image leaves both earlier
  // files in place.
  if (!file::ReplaceContents(fst_path, fst_image.str()).ok()) {
    return Res(FILE_WRITE_ERROR,
               absl::StrFormat("failed to write %s fst to file %s", what, fst_path));
  }
  if (!file::ReplaceContents(symbols_path, symbols_image.str()).ok()) {
    return Res(FILE_WRITE_ERROR, absl::StrFormat("failed to write %s symbol table to file %s",
                                                 table, symbols_path));
  }
  return Res();
}

}  // namespace

GrammarDecoderGraph::~GrammarDecoderGraph() = default;

// Copies the parameters, so the defaults set below don't touch the manager's object, then keeps
// plain pointers to the four models, which this class never frees.
Res GrammarDecoderGraph::InitFromResources(const ResourceManager& manager) {
  const GrammarDecoderGraphParams* params = nullptr;
  RETURN_IF_ERROR(manager.GetResource(kParamsResource, &params));
  *params_ = *params;
  // Defaults of the grammar compile; an explicitly set field keeps its
  // value, also false.
  speech::LexiconTransducerParams* lexicon = params_->mutable_lexicon_transducer_params();
  if (!lexicon->has_closure_silence()) lexicon->set_closure_silence("sil");
  if (!lexicon->has_determinize_cl()) lexicon->set_determinize_cl(true);
  if (!lexicon->has_label_lookahead()) lexicon->set_label_lookahead(true);
  if (!lexicon->has_unique_pronunciations()) lexicon->set_unique_pronunciations(true);

  // All four names are checked before the first model is looked up, so a missing one gives
  // INITIALIZATION_ERROR with the model pointers unchanged.
  if (!params_->has_phonelist_ref()) return Res(INITIALIZATION_ERROR, "phonelist_ref required");
  if (!params_->has_hmmsyms_ref()) return Res(INITIALIZATION_ERROR, "hmmsyms_ref required");
  if (!params_->has_pron_generator_ref()) {
    return Res(INITIALIZATION_ERROR, "pron_generator_ref required");
  }
  if (!params_->has_c_fst_ref()) return Res(INITIALIZATION_ERROR, "c_fst_ref required");

  RETURN_IF_ERROR(manager.GetResource(params_->phonelist_ref(), &phonelist_));
  RETURN_IF_ERROR(manager.GetResource(params_->hmmsyms_ref(), &hmmsyms_));
  RETURN_IF_ERROR(manager.GetResource(params_->pron_generator_ref(), &pron_generator_));
  RETURN_IF_ERROR(manager.GetResource(params_->c_fst_ref(), &c_fst_));
  return Res();
}

Res GrammarDecoderGraph::ReadCache(const std::string& dir) {
  if (dir.empty()) return Res();
  CHECK(pron_generator_ != nullptr) << "'pron_generator_' Must be non NULL";
  // A missing file gives an empty cache below; a path that is there but no
  // regular file (a device, a FIFO, a directory) is refused, and the
  // pronunciation source stays as it was.
  const std::string path = JoinPath(dir, kCacheFile);
  // The type is asked only of a path that exists; a missing file passes on to Read.
  if (file::Exists(path).ok() && !file::IsRegularFile(path).ok()) {
    return Res(FILE_READ_ERROR, "not a regular file: '" + path + "'");
  }
  // A new cache wraps the generator itself, never an earlier cache, which
  // it replaces.
  const PronGeneratorInterface* source =
      pron_cache_ != nullptr ? cached_generator_ : pron_generator_;
  // This must come before the next line: pron_generator_ may point at the earlier cache, which the
  // assignment to pron_cache_ destroys. It also means that a failed read below leaves the bare
  // generator in use.
  pron_generator_ = source;
  pron_cache_ = std::make_unique<PronCache>(source);
  cached_generator_ = source;
  Res status = pron_cache_->Read(path);
  // FILE_READ_ERROR is taken as "no file yet" and the new cache goes into use; with any other
  // error it is not put in front of the generator.
  if (status.IsError() && !status.Is(FILE_READ_ERROR)) return status;
  pron_generator_ = pron_cache_.get();
  return Res();
}

Res GrammarDecoderGraph::WriteCache(const std::string& dir, bool only_used) const {
  if (dir.empty()) return Res();
  // Answering OK here would tell the caller a cache was saved that never was.
  if (pron_cache_ == nullptr) {
    return Res(FILE_WRITE_ERROR, "no pronunciation cache to write to " + dir +
                                  ": none was read (ReadCache) since init");
  }
  return pron_cache_->Write(JoinPath(dir, kCacheFile), only_used);
}

Res GrammarDecoderGraph::BuildClg(const nlp_fst::SymbolTable& words,
                                  const nlp_fst::StdFst& grammar,
                                  std::unique_ptr<nlp_fst::StdVectorFst>* clg) const {
  CHECK(phonelist_ != nullptr) << "'phonelist_' Must be non NULL";
  CHECK(hmmsyms_ != nullptr) << "'hmmsyms_' Must be non NULL";
  CHECK(pron_generator_ != nullptr) << "'pron_generator_' Must be non NULL";
  CHECK(c_fst_ != nullptr) << "'c_fst_' Must be non NULL";
  CHECK(clg != nullptr) << "'clg' Must be non NULL";
  speech::LexiconTransducerCompilerOptions options;
  options.params = params_->lexicon_transducer_params();
  DecoderGraphCompiler compiler;
  // pron_generator_ may be the cache here, so the lookups of this compile then go through it.
  RETURN_IF_ERROR(compiler.Init(words, *phonelist_, *hmmsyms_, pron_generator_, *c_fst_,
                                grammar, options));
  RETURN_IF_ERROR(compiler.Build());
  // The graph is reached through the local compiler, so the caller gets a copy that can outlive
  // it.
  CHECK(compiler.CLGfst() != nullptr) << "'compiler.CLGfst()' Must be non NULL";
  *clg = std::make_unique<nlp_fst::StdVectorFst>(*compiler.CLGfst());
  return Res();
}

// The steps depend on their order: the semantic graph, back arcs and integerized weights all work
// on labels of the grammar's own word table, and only afterwards are the labels moved to the
// compact tables. An early return leaves the members untouched.
Res GrammarDecoderGraph::Compile(const speech::GrammarInput& input) {
  std::unique_ptr<nlp_fst::StdVectorFst> grammar;
  std::unique_ptr<nlp_fst::StdVectorFst> semantics;
  {
    speech_grammar::AbnfCompiler abnf;
    bool script_tags = false;
    RETURN_IF_ERROR(abnf.Compile(input, params_->normalize(), params_->append_silence(), "",
                                 &grammar, &semantics, &script_tags));
  }
  CHECK(grammar.get() != nullptr) << "'grammar.get()' Must be non NULL";
  CHECK(grammar->OutputSymbols() != nullptr) << "'grammar->OutputSymbols()' Must be non NULL";
  CHECK(semantics.get() != nullptr) << "'semantics.get()' Must be non NULL";
  CHECK(semantics->OutputSymbols() != nullptr)
      << "'semantics->OutputSymbols()' Must be non NULL";
  // This refers into semantics, which therefore has to live until the relabeling at the end.
  const nlp_fst::SymbolTable& semantic_symbols = *semantics->OutputSymbols();

  nlp_fst::StdVectorFst sorted_semantics(*semantics);
  // Sorted by input label because that side carries the grammar's words, where this FST meets the
  // output of the CLG.
  nlp_fst::ArcSort(&sorted_semantics, nlp_fst::ILabelCompare<nlp_fst::StdArc>());
  // The working copy drops its tables; the symbols are kept and written separately.
  sorted_semantics.SetInputSymbols(nullptr);
  sorted_semantics.SetOutputSymbols(nullptr);

  // A copy of our own, because the steps below may add a symbol to the table or put another one in
  // its place.
  std::unique_ptr<nlp_fst::SymbolTable> words(grammar->OutputSymbols()->Copy());
  std::unique_ptr<nlp_fst::StdVectorFst> clg;
  RETURN_IF_ERROR(BuildClg(*words, *grammar, &clg));

  if (params_->semantic_decoder_graph()) {
    MakeSemanticDecoderGraph(clg.get(), &words, sorted_semantics, semantic_symbols);
  }
  if (params_->back_arcs()) {
    // Looked up only after the semantic step, which gets the address of words and so can replace
    // the table. If the label is absent, Find gives kNoSymbol and AddSymbol supplies the new key.
    int64_t label = words->Find(params_->back_arc_label());
    if (label == nlp_fst::kNoSymbol) label = words->AddSymbol(params_->back_arc_label());
    AddBackArcs(label, absl::flat_hash_set<int64_t>(), clg.get());
  }
  if (params_->integerize()) {
    const float scale = params_->scale_factor();
    auto mapped = std::make_unique<nlp_fst::StdVectorFst>();
    // The mapper takes scale by address, so the local has to live through this call.
    nlp_fst::ArcMap(*clg, mapped.get(), nlp_fst::IntegerizeWeightMapper(&scale));
    clg = std::move(mapped);
  }

  // The compact table gives symbols its own keys, so each output label has to be translated from
  // its key in words to the key of the same symbol here. The input side holds HMM labels, which
  // belong to neither table, hence both_sides is false.
  auto output_symbols = std::make_unique<speech::MarisaSymbolTable>(*words);
  RelabelBySymbol(*words, *output_symbols, /*both_sides=*/false, clg.get());
  nlp_fst::ArcSort(clg.get(), nlp_fst::ILabelCompare<nlp_fst::StdArc>());

  auto semantic_table = std::make_unique<speech::MarisaSymbolTable>(semantic_symbols);
  RelabelBySymbol(semantic_symbols, *semantic_table, /*both_sides=*/true, &sorted_semantics);
  // Sorted a second time because relabeling both sides changed the input labels, and with them the
  // order made above.
  nlp_fst::ArcSort(&sorted_semantics, nlp_fst::ILabelCompare<nlp_fst::StdArc>());
  auto semantic_fst = std::make_unique<nlp_fst::StdVectorFst>(sorted_semantics);

  // Kept only now that nothing more can fail (an allocation included), so
  // the four products are always those of one compile.
  output_symbols_ = std::move(output_symbols);
  clg_fst_ = std::move(clg);
  semantic_symbols_ = std::move(semantic_table);
  semantic_fst_ = std::move(semantic_fst);
  return Res();
}

Res GrammarDecoderGraph::WriteClgFst(const std::string& fst_path,
                                     const std::string& symbols_path) const {
  // A missing product ends the process instead of returning an error. After a failed compile the
  // products of the last successful one are still held, and those are written.
  CHECK(CLGfst()) << "No CLG fst, did you call Compile()?";
  CHECK(OutputSymbols()) << "No CLG symbols, did you call Compile()?";
  return WriteProduct(*clg_fst_, *output_symbols_, fst_path, symbols_path, "grammar clg",
                      "grammar");
}

// Both label sides of this FST are keys of semantic_symbols_, not of output_symbols_. The two
// tables are built separately, so the same word may have a different key in each, and each FST
// must be read with its own table.
Res GrammarDecoderGraph::WriteSemanticFst(const std::string& fst_path,
                                          const std::string& symbols_path) const {
  CHECK(SemanticFst()) << "No semantic fst, did you call Compile()?";
  CHECK(SemanticSymbols()) << "No semantic symbols, did you call Compile()?";
  return WriteProduct(*semantic_fst_, *semantic_symbols_, fst_path, symbols_path, "semantic",
                      "semantic");
}

}  // namespace vesko
