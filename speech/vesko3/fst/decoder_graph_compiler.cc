#include "speech/vesko3/fst/decoder_graph_compiler.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"

namespace vesko {

using nlp_fst::StdArc;

LexiconGraph::~LexiconGraph() = default;

Res LexiconGraph::Init(const nlp_fst::SymbolTable& words,
                       const nlp_fst::SymbolTable& phones,
                       const nlp_fst::SymbolTable& hmms,
                       const PronGeneratorInterface* generator,
                       const nlp_fst::StdFst& context,
                       const speech::LexiconTransducerCompilerOptions& options) {
  wordlist_.reset(words.Copy());
  phonelist_.reset(phones.Copy());
  hmmlist_.reset(hmms.Copy());
  context_transducer_ = std::make_unique<nlp_fst::StdVectorFst>(context);
  pron_generator_ = generator;
  options_.optional_silence = options.optional_silence;
  options_.phonology_transducer = options.phonology_transducer;
  options_.params = options.params;
  return LoadProns();
}

Res LexiconGraph::LoadProns() {
  CHECK(wordlist_.get() != nullptr) << "'wordlist_.get()' Must be non NULL";
  CHECK(pron_generator_ != nullptr) << "'pron_generator_' Must be non NULL";
  prontable_ = std::make_unique<speech::PronDict>();
  // Key 0 (epsilon) and the grammar's root marker are no words: a generator
  // may well refuse them, which must not fail the compile.
  std::vector<std::string> words;
  const int64_t n = static_cast<int64_t>(wordlist_->NumSymbols());
  for (int64_t i = 0; i < n; ++i) {
    const int64_t key = wordlist_->GetNthKey(i);
    if (key == 0) continue;
    std::string symbol = wordlist_->Find(key);
    if (symbol == "$ROOT") continue;
    words.push_back(std::move(symbol));
  }
  std::vector<std::vector<std::string>> prons;
  words_without_prons_.clear();
  Res status = pron_generator_->GetPronsForWords(words, &prons);
  if (status.code() != 0) return status;
  for (size_t w = 0; w < words.size(); ++w) {
    bool added_any = false;
    for (const std::string& pron : w < prons.size() ? prons[w] : std::vector<std::string>()) {
      if (pron.empty()) continue;
      Res added = prontable_->AddPronUnweighted(words[w], pron);
      if (added.IsError()) return added;
      added_any = true;
    }
    if (!added_any) words_without_prons_.push_back(words[w]);
  }
  // Such words stay out of the graph; say once which ones, so that a
  // sentence the recognizer can never return is not a silent surprise.
  if (!words_without_prons_.empty()) {
    LOG(WARNING) << words_without_prons_.size()
                 << " grammar word(s) without a pronunciation left out of the graph: "
                 << absl::StrJoin(words_without_prons_, ", ");
  }
  return status;
}

Res LexiconGraph::Build() {
  CHECK(wordlist_.get() != nullptr) << "'wordlist_.get()' Must be non NULL";
  CHECK(phonelist_.get() != nullptr) << "'phonelist_.get()' Must be non NULL";
  CHECK(prontable_.get() != nullptr) << "'prontable_.get()' Must be non NULL";
  CHECK(context_transducer_.get() != nullptr)
      << "'context_transducer_.get()' Must be non NULL";
  compiler_ = std::make_unique<speech::LexiconTransducerCompiler>(
      *wordlist_, *phonelist_, prontable_.get(), context_transducer_.get(), options_);
  RETURN_IF_ERROR(compiler_->Init());
  RETURN_IF_ERROR(compiler_->Compile());
  CHECK(compiler_->PhoneSymbols() != nullptr)
      << "'compiler_->PhoneSymbols()' Must be non NULL";
  CHECK(compiler_->WordSymbols() != nullptr)
      << "'compiler_->WordSymbols()' Must be non NULL";
  phonelist_.reset(compiler_->PhoneSymbols()->Copy());
  wordlist_.reset(compiler_->WordSymbols()->Copy());
  return Res();
}

const nlp_fst::StdFst* LexiconGraph::CLfst() const {
  CHECK(compiler_.get() != nullptr) << "'compiler_.get()' Must be non NULL";
  return compiler_->CLfst();
}

nlp_fst::StdVectorFst* LexiconGraph::WordMapFst() {
  CHECK(compiler_.get() != nullptr) << "'compiler_.get()' Must be non NULL";
  return compiler_->WordMapFst();
}

namespace {

// The grammar side of the composition without its epsilons, deterministic
// and minimal over (input, output, weight) triples: the same weighted
// relation, but the rule structure of the grammar (an epsilon arc for every
// rule reference and alternative) no longer reaches the CLG, whose states
// and input-epsilon arcs the recognizer would walk in every frame.
// Encoding the weights with the labels makes the determinization that of an
// unweighted automaton, which always terminates.
void OptimizeGrammar(nlp_fst::StdVectorFst* grammar) {
  nlp_fst::RmEpsilon(grammar);
  nlp_fst::EncodeMapper<StdArc> encoder(nlp_fst::kEncodeLabels | nlp_fst::kEncodeWeights);
  nlp_fst::Encode(grammar, &encoder);
  nlp_fst::StdVectorFst deterministic;
  nlp_fst::Determinize(*grammar, &deterministic);
  nlp_fst::Minimize(&deterministic);
  nlp_fst::Decode(&deterministic, encoder);
  *grammar = std::move(deterministic);
}

}  // namespace

DecoderGraphCompiler::~DecoderGraphCompiler() {
  clg_.reset();
  grammar_transducer_.reset();
  lexicon_graph_.reset();
}

Res DecoderGraphCompiler::Init(const nlp_fst::SymbolTable& words,
                               const nlp_fst::SymbolTable& phones,
                               const nlp_fst::SymbolTable& hmms,
                               const PronGeneratorInterface* generator,
                               const nlp_fst::StdFst& context,
                               const nlp_fst::StdFst& grammar,
                               const speech::LexiconTransducerCompilerOptions& options) {
  lexicon_graph_ = std::make_unique<LexiconGraph>();
  RETURN_IF_ERROR(lexicon_graph_->Init(words, phones, hmms, generator, context, options));
  grammar_transducer_ = std::make_unique<nlp_fst::StdVectorFst>(grammar);
  grammar_transducer_->SetInputSymbols(nullptr);
  grammar_transducer_->SetOutputSymbols(nullptr);
  return Res();
}

Res DecoderGraphCompiler::Build() {
  CHECK(lexicon_graph_.get() != nullptr) << "'lexicon_graph_.get()' Must be non NULL";
  RETURN_IF_ERROR(lexicon_graph_->Build());
  auto word_map = std::make_unique<nlp_fst::StdVectorFst>(*lexicon_graph_->WordMapFst());
  nlp_fst::ArcSort(word_map.get(), nlp_fst::OLabelCompare<StdArc>());

  CHECK(grammar_transducer_.get() != nullptr)
      << "'grammar_transducer_.get()' Must be non NULL";
  nlp_fst::Project(grammar_transducer_.get(), nlp_fst::ProjectType::OUTPUT);
  nlp_fst::ArcSort(grammar_transducer_.get(), nlp_fst::ILabelCompare<StdArc>());
  // The grammar then reads the word labels CL emits and still emits its own.
  auto mapped = std::make_unique<nlp_fst::StdVectorFst>();
  nlp_fst::Compose(*word_map, *grammar_transducer_, mapped.get());
  OptimizeGrammar(mapped.get());
  nlp_fst::ArcSort(mapped.get(), nlp_fst::ILabelCompare<StdArc>());
  grammar_transducer_ = std::move(mapped);
  word_map.reset();

  CHECK(lexicon_graph_->CLfst() != nullptr) << "'lexicon_graph_->CLfst()' Must be non NULL";
  CHECK(grammar_transducer_.get() != nullptr)
      << "'grammar_transducer_.get()' Must be non NULL";
  // The default composition picks the look-ahead filter for a look-ahead CL.
  auto clg = std::make_unique<nlp_fst::StdVectorFst>();
  nlp_fst::Compose(*lexicon_graph_->CLfst(), *grammar_transducer_, clg.get());
  // A graph without a path would be written and then refused by the
  // recognizer: the compile fails here instead.
  // It is logged too: the Java binding answers false and nothing more.
  if (clg->Start() == nlp_fst::kNoStateId) {
    const std::vector<std::string>& lost = lexicon_graph_->words_without_prons();
    Res status =
        lost.empty()
            ? Res(speech::FST_MISMATCH,
                  "the compiled grammar accepts no sentence: no sentence of the grammar has "
                  "a pronunciation through the context transducer")
            : Res(NO_PRONUNCIATIONS_FOUND,
                  absl::StrCat("the compiled grammar accepts no sentence; grammar words "
                               "without a pronunciation: ",
                               absl::StrJoin(lost, ", ")));
    LOG(ERROR) << status.Message();
    return status;
  }
  clg_ = std::move(clg);
  return Res();
}

void RelabelBySymbol(const nlp_fst::SymbolTable& from, const nlp_fst::SymbolTable& to,
                     bool both_sides, nlp_fst::StdMutableFst* fst) {
  absl::flat_hash_map<int64_t, int64_t> map;
  for (const auto& item : from) {
    const int64_t key = to.Find(item.Symbol());
    CHECK(key != nlp_fst::kNoSymbol) << "Symbol '" << item.Symbol() << "' missing after relabeling";
    map[item.Label()] = key;
  }
  // Labels `from` does not name (the grammar's negative special labels
  // among them) stay as they are.
  auto relabel = [&map](StdArc::Label label) -> StdArc::Label {
    auto found = map.find(label);
    return found == map.end() ? label : static_cast<StdArc::Label>(found->second);
  };
  for (nlp_fst::StateIterator<nlp_fst::StdMutableFst> s(*fst); !s.Done(); s.Next()) {
    for (nlp_fst::MutableArcIterator<nlp_fst::StdMutableFst> a(fst, s.Value()); !a.Done();
         a.Next()) {
      StdArc arc = a.Value();
      arc.olabel = relabel(arc.olabel);
      if (both_sides) arc.ilabel = relabel(arc.ilabel);
      a.SetValue(arc);
    }
  }
}

namespace {

// The symbols of `table` whose key is 0 or an output label of `fst`, with
// their keys, in the table's order.
std::unique_ptr<nlp_fst::SymbolTable> PruneSymbols(const nlp_fst::StdFst& fst,
                                                   const nlp_fst::SymbolTable& table) {
  absl::flat_hash_map<int64_t, bool> used;
  for (nlp_fst::StateIterator<nlp_fst::StdFst> s(fst); !s.Done(); s.Next()) {
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> a(fst, s.Value()); !a.Done(); a.Next()) {
      used[a.Value().olabel] = true;
    }
  }
  auto pruned = std::make_unique<nlp_fst::SymbolTable>(table.Name() + "_pruned");
  for (const auto& item : table) {
    if (item.Label() == 0 || used.contains(item.Label())) {
      pruned->AddSymbol(item.Symbol(), item.Label());
    }
  }
  return pruned;
}

}  // namespace

void MakeSemanticDecoderGraph(nlp_fst::StdMutableFst* fst,
                              std::unique_ptr<nlp_fst::SymbolTable>* wordlist,
                              const nlp_fst::StdFst& semantic,
                              const nlp_fst::SymbolTable& semantic_symbols) {
  CHECK(semantic.Properties(nlp_fst::kILabelSorted, false))
      << "Check failed: semantic.Properties(kILabelSorted, false) ";
  CHECK(fst != nullptr) << "'fst' Must be non NULL";
  CHECK(wordlist != nullptr && *wordlist != nullptr) << "'wordlist' Must be non NULL";
  std::unique_ptr<nlp_fst::SymbolTable> merged(
      nlp_fst::MergeSymbolTable(**wordlist, semantic_symbols, nullptr));

  nlp_fst::StdVectorFst clg(*fst);
  RelabelBySymbol(**wordlist, *merged, /*both_sides=*/false, &clg);
  nlp_fst::ArcSort(&clg, nlp_fst::OLabelCompare<StdArc>());

  nlp_fst::StdVectorFst sem(semantic);
  sem.SetInputSymbols(nullptr);
  sem.SetOutputSymbols(nullptr);
  RelabelBySymbol(semantic_symbols, *merged, /*both_sides=*/true, &sem);
  // Relabeling keeps the keys' order only when the right table kept its
  // keys, so the sort is made again.
  nlp_fst::ArcSort(&sem, nlp_fst::ILabelCompare<StdArc>());

  nlp_fst::StdVectorFst composed(nlp_fst::StdComposeFst(clg, sem));
  nlp_fst::Connect(&composed);
  std::unique_ptr<nlp_fst::SymbolTable> pruned = PruneSymbols(composed, *merged);
  *fst = composed;
  *wordlist = std::move(pruned);
}

}  // namespace vesko
