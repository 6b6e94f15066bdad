// Feeds arbitrary bytes to GrammarDecoderGraph::Compile as the ABNF text,
// over small in-memory models: phones "sil" and the letters a to z, a
// one-state identity C, and a generator that spells every word by its
// letters. The low bits of the input's length switch the semantic graph,
// back arcs and integerizing on. No input may crash, abort or leak; after a
// successful compile both products and their tables exist, every output
// label of the CLG has a symbol, and the CLG written in the memory-mapped
// layout reads back with the same number of states.
#include <stdlib.h>

#include <any>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/fst/grammar_decoder_graph.h"
#include "speech/vesko3/fst/mmap_fst.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

class SpellingGenerator : public vesko::PronGeneratorInterface {
 public:
  vesko::Res Init(const vesko::Params&, const vesko::ResourceManager&) override {
    return vesko::Res();
  }
  vesko::Res GetProns(const std::string& word, std::vector<std::string>* prons) const override {
    std::string pron;
    for (const char c : word) {
      if (c < 'a' || c > 'z') continue;
      if (!pron.empty()) pron += ' ';
      pron += c;
    }
    if (pron.empty()) return vesko::Res(vesko::NO_PRONUNCIATIONS_FOUND, word);
    prons->push_back(pron);
    return vesko::Res();
  }
};

// The shared models, and one manager per switch combination.
const vesko::ResourceManager& Models(int switches) {
  static std::vector<std::unique_ptr<vesko::ResourceManager>>* managers = [] {
    auto phones = std::make_shared<nlp_fst::SymbolTable>("phones");
    phones->AddSymbol("<epsilon>");
    phones->AddSymbol("sil");
    for (char c = 'a'; c <= 'z'; ++c) phones->AddSymbol(std::string(1, c));
    auto context = std::make_shared<nlp_fst::StdVectorFst>();
    context->SetStart(context->AddState());
    context->SetFinal(0, nlp_fst::StdArc::Weight::One());
    for (const auto& item : *phones) {
      if (item.Label() != 0) {
        context->AddArc(0, nlp_fst::StdArc(item.Label(), item.Label(), 0.0f, 0));
      }
    }
    std::shared_ptr<const vesko::PronGeneratorInterface> generator =
        std::make_shared<SpellingGenerator>();
    auto* list = new std::vector<std::unique_ptr<vesko::ResourceManager>>;
    for (int s = 0; s < 8; ++s) {
      auto params = std::make_shared<vesko::GrammarDecoderGraphParams>();
      params->set_phonelist_ref("phones");
      params->set_hmmsyms_ref("phones");
      params->set_pron_generator_ref("prons");
      params->set_c_fst_ref("c");
      params->set_semantic_decoder_graph((s & 1) != 0);
      params->set_back_arcs((s & 2) != 0);
      params->set_integerize((s & 4) != 0);
      auto manager = std::make_unique<vesko::ResourceManager>();
      manager->StoreResource("phones",
                             std::any(std::shared_ptr<const nlp_fst::SymbolTable>(phones)));
      manager->StoreResource("c", std::any(std::shared_ptr<const nlp_fst::StdFst>(context)));
      manager->StoreResource("prons", std::any(generator));
      manager->StoreResource(
          "grammar_decoder_graph",
          std::any(std::shared_ptr<const vesko::GrammarDecoderGraphParams>(params)));
      list->push_back(std::move(manager));
    }
    return list;
  }();
  return *(*managers)[switches];
}

const std::string& OutputPath() {
  static const std::string* path = [] {
    char pattern[] = "/tmp/grammar_decoder_graph_fuzz_XXXXXX";
    Require(mkdtemp(pattern) != nullptr);
    return new std::string(std::string(pattern) + "/clg");
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesko::GrammarDecoderGraph graph;
  Require(graph.InitFromResources(Models(static_cast<int>(size & 7))).ok());
  speech::GrammarInput input;
  input.set_grammar_name("fuzz");
  input.set_type(speech::GrammarInput::ABNF);
  input.mutable_abnf_input()->set_grammar(std::string(reinterpret_cast<const char*>(data), size));
  if (graph.Compile(input).IsError()) {
    Require(graph.CLGfst() == nullptr && graph.OutputSymbols() == nullptr);
    return 0;
  }
  Require(graph.CLGfst() != nullptr && graph.OutputSymbols() != nullptr);
  Require(graph.SemanticFst() != nullptr && graph.SemanticSymbols() != nullptr);
  const nlp_fst::StdVectorFst& clg = *graph.CLGfst();
  for (nlp_fst::StdArc::StateId s = 0; s < clg.NumStates(); ++s) {
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(clg, s); !it.Done(); it.Next()) {
      Require(!graph.OutputSymbols()->Find(it.Value().olabel).empty());
    }
  }
  Require(graph.WriteClgFst(OutputPath() + ".fst", OutputPath() + ".syms").ok());
  std::shared_ptr<nlp_fst::StdMMapFst::Impl> impl(nlp_fst::StdMMapFst::Read(OutputPath() + ".fst"));
  Require(impl != nullptr);
  Require(nlp_fst::StdMMapFst(impl).NumStates() == clg.NumStates());
  return 0;
}
