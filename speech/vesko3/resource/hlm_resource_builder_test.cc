/*
 * Checks the built LM against OpenFst's eager Replace and against costs worked out by hand. The
 * fixture keeps the component FSTs and symbol tables in a shared manager that is the parent of the
 * session's manager. Build parses a text configuration, creates the builder through the registry
 * and lets it write into the session's manager, from which Fst and WordList read the products
 * back. Every test gets a fresh pair of managers, but builds within one test share them and need
 * different names.
 */
#include "speech/vesko3/resource/hlm_resource_builder.h"

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/compact/marisa_symbol_table.h"
#include "speech/portable/fst/union_symbol_table.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/rescoring_lm.h"
#include "speech/vesko3/decoder/rescoring_params.pb.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/resource/hlm_resource.pb.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using ::testing::HasSubstr;

struct Arc3 {
  int label;
  float cost;
};

// A chain 0 -> 1 -> ... of acceptor arcs, the last state final.
StdVectorFst Chain(const std::vector<Arc3>& arcs) {
  // Each arc runs from the previous state to the one just added: three arcs give states 0 to 3
  // with 3 final. With no arcs, state 0 is both start and final.
  StdVectorFst fst;
  fst.SetStart(fst.AddState());
  for (const Arc3& a : arcs) {
    const int next = fst.AddState();
    fst.AddArc(next - 1, StdArc(a.label, a.label, a.cost, next));
  }
  fst.SetFinal(fst.NumStates() - 1, 0.0f);
  return fst;
}

// One state to a final state over each of the alternatives.
StdVectorFst Choice(const std::vector<Arc3>& arcs) {
  StdVectorFst fst;
  fst.SetStart(fst.AddState());
  fst.AddState();
  for (const Arc3& a : arcs) fst.AddArc(0, StdArc(a.label, a.label, a.cost, 1));
  fst.SetFinal(1, 0.0f);
  // OpenFst's sorted matchers need input-label order; sorting here lets callers list the
  // alternatives in any order.
  nlp_fst::ArcSort(&fst, nlp_fst::ILabelCompare<StdArc>());
  return fst;
}

// AddSymbol hands out keys from 0 upwards, so a word's position in a list without repeats is its
// key: in {"<epsilon>", "blue", "red"}, blue is 1 and red is 2.
std::shared_ptr<nlp_fst::SymbolTable> Table(const std::vector<std::string>& words) {
  auto table = std::make_shared<nlp_fst::SymbolTable>();
  for (const std::string& w : words) table->AddSymbol(w);
  return table;
}

// The topology "ROOT" reads "hello $C $D"; $C and $D read "blue" or "red".
// The tables' keys differ from the merged word list's, so relabelling shows.
class HlmTest : public ::testing::Test {
 protected:
  HlmTest() {
    StoreTable("topo_syms", Table({"<epsilon>", "$C", "hello", "$D", "ROOT"}));
    StoreTable("c_syms", Table({"<epsilon>", "blue", "red"}));
    StoreTable("d_syms", Table({"<epsilon>", "blue", "red"}));
    StoreTable("e_syms", Table({"<epsilon>", "green"}));
    // Holds the same words as c_syms but in a read-only class, for the case where ReadSymbols has
    // to refuse the copy.
    StoreTable("marisa", std::make_shared<speech::MarisaSymbolTable>(
                             *Table({"<epsilon>", "blue", "red"})));
    // In topo_syms the labels 2, 1, 3 are hello, $C and $D. The costs differ from arc to arc, so a
    // path's total shows which arcs it took.
    StoreFst("topo", Chain({{2, 1.0f}, {1, 0.5f}, {3, 0.25f}}));
    StoreFst("c", Choice({{1, 3.0f}, {2, 2.0f}}));
    StoreFst("d", Choice({{1, 4.0f}, {2, 1.5f}}));
    StoreFst("e", Choice({{1, 0.5f}}));
    // "blue $C" and "red $D", for components that call themselves or
    // each other.
    StoreTable("calls_c_syms", Table({"<epsilon>", "blue", "$C"}));
    StoreTable("calls_d_syms", Table({"<epsilon>", "red", "$D"}));
    StoreFst("calls_c", Chain({{1, 1.0f}, {2, 0.0f}}));
    StoreFst("calls_d", Chain({{1, 1.0f}, {2, 0.0f}}));
    // Output label 7 is not in c_syms.
    StoreFst("c_bad", Choice({{1, 3.0f}, {7, 2.0f}}));
    // Build passes only session_ to the builder, so names such as 'topo' are found through this
    // parent link.
    session_.set_parent(&shared_);
  }

  void StoreTable(const std::string& name,
                  std::shared_ptr<const nlp_fst::SymbolTable> table) {
    // A std::any gives back only the exact type put in, so the parameter type matters: it turns a
    // pointer to a derived table into a pointer to const SymbolTable before it is wrapped.
    shared_.StoreResource(name, std::any(std::move(table)));
  }
  void StoreFst(const std::string& name, const StdVectorFst& fst) {
    // The base-class pointer is spelled out for the same reason as in StoreTable: an any holding a
    // pointer to StdVectorFst would not match a lookup for StdFst.
    shared_.StoreResource(name, std::any(std::shared_ptr<const nlp_fst::StdFst>(
                                    new StdVectorFst(fst))));
  }

  // The default configuration plus extra text inside hlm_config.
  static std::string Config(const std::string& extra = "") {
    return "topology { name: 'ROOT' fst: 'topo' wordlist: 'topo_syms' } "
           "component { name: '$C' fst: 'c' wordlist: 'c_syms' } "
           "component { name: '$D' fst: 'd' wordlist: 'd_syms' } " +
           extra;
  }

  Res Build(const std::string& config, const std::string& name = "hlm") {
    Params params;
    // "none" is a marker that leaves params without the HLM extension. Any other text has to
    // parse, or the CHECK ends the run.
    if (config != "none") {
      CHECK(google::protobuf::TextFormat::ParseFromString(
          "[vesko.HlmResourceParams.id] { hlm_config { " + config + " } }",
          &params))
          << config;
    }
    // Creating the builder by name also exercises its REGISTER_CLASS line, so the registration
    // must be linked into the test. The builder is gone when this returns, while its products stay
    // in session_.
    std::unique_ptr<Object> object(
        ObjectRegistry::Instance::get()->Create("HlmSessionResourceBuilder"));
    auto* builder = dynamic_cast<SessionResourceBuilder*>(object.get());
    CHECK(builder != nullptr);
    return builder->Build(name, params, &session_);
  }

  // A failed lookup becomes null, which lets tests assert that a product is absent. The pointer is
  // borrowed from the manager.
  const nlp_fst::StdFst* Fst(const std::string& name = "hlm") {
    const nlp_fst::StdFst* fst = nullptr;
    return session_.GetResource(name + ".fst", &fst).ok() ? fst : nullptr;
  }
  const nlp_fst::SymbolTable* WordList(const std::string& name = "hlm") {
    const nlp_fst::SymbolTable* table = nullptr;
    return session_.GetResource(name + ".wordlist", &table).ok() ? table
                                                                  : nullptr;
  }

  // Declared before session_ and therefore destroyed after it, so the parent pointer held by
  // session_ stays valid for that manager's whole life.
  ResourceManager shared_;
  ResourceManager session_;
};

TEST_F(HlmTest, EdgeCases) {
  // For code 0 the words are compared and message is ignored; for other codes message need only be
  // a part of the status text, and words is unused.
  struct Case {
    const char* name;
    std::string config;
    int code;
    std::string message;
    std::vector<std::string> words;  // the word list's symbols by key
  };
  // Key order is epsilon, the topology's name, the component names in configuration order, then
  // whatever the tables add. From topo_syms only hello is still new and gets 4; c_syms adds blue 5
  // and red 6; d_syms adds nothing.
  const std::vector<std::string> defaults = {
      "<epsilon>", "ROOT", "$C", "$D", "hello", "blue", "red"};
  // Two cases look alike but end differently: c_bad's output label 7 is missing from its
  // component's table and fails, while topo's label 3 is missing from c_syms, used there as the
  // topology's table, and passes. In the cycle cases calls_c reads "blue $C" and calls_d reads
  // "red $D", so binding them to each other's names makes a loop of two.
  const std::vector<Case> cases = {
      {"defaults; equal tables count once", Config(), 0, "", defaults},
      {"a third table adds its words",
       Config("component { name: '$E' fst: 'e' wordlist: 'e_syms' }"), 0, "",
       {"<epsilon>", "ROOT", "$C", "$D", "$E", "hello", "blue", "red", "green"}},
      {"no components",
       "topology { name: 'ROOT' fst: 'topo' wordlist: 'topo_syms' }", 0, "",
       {"<epsilon>", "ROOT", "$C", "hello", "$D"}},
      {"no params", "none", INITIALIZATION_ERROR, ""},
      {"unknown output label",
       "topology { name: 'ROOT' fst: 'topo' wordlist: 'topo_syms' } "
       "component { name: '$C' fst: 'c_bad' wordlist: 'c_syms' }",
       speech::HLM_SYMBOL_ERROR, "unknown label: 7"},
      {"the topology's labels are not checked",
       "topology { name: 'ROOT' fst: 'topo' wordlist: 'c_syms' }", 0, "",
       {"<epsilon>", "ROOT", "blue", "red"}},
      {"missing FST resource",
       "topology { name: 'ROOT' fst: 'nope' wordlist: 'topo_syms' }",
       RESOURCE_NOT_DEFINED, "Resource 'nope' not defined"},
      {"table of another type",
       "topology { name: 'ROOT' fst: 'topo' wordlist: 'topo' }",
       RESOURCE_TYPE_MISMATCH, "Error retrieving resource topo"},
      {"read-only table",
       "topology { name: 'ROOT' fst: 'topo' wordlist: 'marisa' }",
       speech::HLM_SYMBOL_ERROR, "'marisa' is read-only"},
      {"non-terminal in no table of a union",
       "topology { name: 'ROOT' fst: 'topo' wordlist: 'topo_syms' relabel: false } "
       "component { name: '$X' fst: 'c' wordlist: 'c_syms' }",
       speech::HLM_NONTERMINAL_NOT_FOUND, "NonTerminal: $X not defined."},
      {"no fst entry",
       Config("component { name: '$E' wordlist: 'e_syms' }"),
       speech::HLM_CONFIG_ERROR,
       "Configuration error: component '$E' has no fst entry"},
      {"no wordlist entry",
       "topology { name: 'ROOT' fst: 'topo' }", speech::HLM_CONFIG_ERROR,
       "Configuration error: component 'ROOT' has no wordlist entry"},
      {"a component that calls itself",
       "topology { name: 'ROOT' fst: 'topo' wordlist: 'topo_syms' } "
       "component { name: '$C' fst: 'calls_c' wordlist: 'calls_c_syms' } "
       "component { name: '$D' fst: 'd' wordlist: 'd_syms' }",
       speech::HLM_CONFIG_ERROR,
       "Configuration error: the components of the hierarchical LM rooted at 'ROOT' call each other "
       "in a cycle"},
      {"components that call each other",
       "topology { name: 'ROOT' fst: 'topo' wordlist: 'topo_syms' } "
       "component { name: '$C' fst: 'calls_d' wordlist: 'calls_d_syms' } "
       "component { name: '$D' fst: 'calls_c' wordlist: 'calls_c_syms' }",
       speech::HLM_CONFIG_ERROR, "call each other in a cycle"},
      {"two components of one name",
       Config("component { name: '$C' fst: 'e' wordlist: 'e_syms' }"),
       speech::HLM_CONFIG_ERROR,
       "Configuration error: component name '$C' is used more than once"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop shares one session manager, which refuses a name it already holds, so each case
    // gets its own: hlm0, hlm1 and so on.
    const std::string name = "hlm" + std::to_string(index++);
    const Res status = Build(c.config, name);
    EXPECT_EQ(status.code(), c.code) << status;
    if (c.code != 0) {
      EXPECT_THAT(status.Message(), HasSubstr(c.message));
      // Both products must be absent after a failure, since these cases all fail before anything
      // is stored.
      EXPECT_EQ(Fst(name), nullptr);
      EXPECT_EQ(WordList(name), nullptr);
      continue;
    }
    const nlp_fst::SymbolTable* words = WordList(name);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words->Name(), "HlmWordList");
    std::vector<std::string> symbols;
    for (const auto& item : *words) symbols.push_back(item.Symbol());
    EXPECT_EQ(symbols, c.words);
    // The iteration above checks the order of the symbols; looking each one up as well proves that
    // the keys run from 0 without gaps.
    for (size_t k = 0; k < c.words.size(); ++k) {
      EXPECT_EQ(words->Find(c.words[k]), static_cast<int64_t>(k)) << c.words[k];
    }
    ASSERT_NE(Fst(name), nullptr);
    EXPECT_EQ(Fst(name)->Start(), 0);
  }
}

// The eager replacement of the FSTs relabelled by hand into the default
// word list (hello 4, blue 5, red 6; ROOT 1, $C 2, $D 3).
StdVectorFst EagerDefault(nlp_fst::ReplaceLabelType call,
                          nlp_fst::ReplaceLabelType ret, int call_label = -1,
                          int return_label = 0) {
  // The fixture's topology labels 2, 1, 3 become 4, 2, 3 in the merged list, and the components' 1
  // and 2 become 5 and 6. Costs are unchanged.
  const StdVectorFst topo = Chain({{4, 1.0f}, {2, 0.5f}, {3, 0.25f}});
  const StdVectorFst c = Choice({{5, 3.0f}, {6, 2.0f}});
  const StdVectorFst d = Choice({{5, 4.0f}, {6, 1.5f}});
  std::vector<std::pair<int, const nlp_fst::StdFst*>> parts = {
      {1, &topo}, {2, &c}, {3, &d}};
  nlp_fst::ReplaceFstOptions<StdArc> options(1, call, ret, return_label);
  // The default of -1 is OpenFst's kNoLabel, which keeps the call arc's own label wherever the
  // call type lets an output label through.
  options.call_output_label = call_label;
  StdVectorFst out;
  nlp_fst::Replace(parts, &out, options);
  return out;
}

TEST_F(HlmTest, ProductIsTheEagerReplacement) {
  // RandEquivalent compares randomly drawn paths, here 50, so it samples rather than proves
  // equality. The fixed seed 7 makes each run draw alike.
  ASSERT_TRUE(Build(Config()).ok());
  EXPECT_TRUE(nlp_fst::RandEquivalent(
      *Fst(), EagerDefault(nlp_fst::REPLACE_LABEL_NEITHER,
                           nlp_fst::REPLACE_LABEL_NEITHER),
      50, nlp_fst::kDelta, 7));

  // Without eps_on_replace, call arcs keep the replaced arc's input label.
  ASSERT_TRUE(Build(Config("eps_on_replace: false"), "plain").ok());
  const StdVectorFst eager =
      EagerDefault(nlp_fst::REPLACE_LABEL_INPUT, nlp_fst::REPLACE_LABEL_NEITHER);
  EXPECT_TRUE(nlp_fst::RandEquivalent(*Fst("plain"), eager, 50, nlp_fst::kDelta, 7));
  // The negative check shows that the option has an effect: with $C and $D left on the input side,
  // the accepted strings differ from those of the epsilon form.
  EXPECT_FALSE(nlp_fst::RandEquivalent(
      *Fst("plain"),
      EagerDefault(nlp_fst::REPLACE_LABEL_NEITHER, nlp_fst::REPLACE_LABEL_NEITHER),
      50, nlp_fst::kDelta, 7));
}

TEST_F(HlmTest, OnlyTheFirstDecoratorPairIsUsed) {
  speech::TestLogCapture log;
  // $E brings the first full pair. $F's second pair is dropped with an error, and $G, having only
  // a call symbol, must not raise another. Turning eps_on_replace off keeps $C readable on the
  // call arc examined at the end.
  ASSERT_TRUE(Build(Config("eps_on_replace: false "
                           "component { name: '$E' fst: 'e' wordlist: 'e_syms' "
                           "  call_output_symbol_on_replace: '[' "
                           "  return_output_symbol_on_replace: ']' } "
                           "component { name: '$F' fst: 'e' wordlist: 'e_syms' "
                           "  call_output_symbol_on_replace: '<' "
                           "  return_output_symbol_on_replace: '>' } "
                           "component { name: '$G' fst: 'e' wordlist: 'e_syms' "
                           "  call_output_symbol_on_replace: '{' }"))
                  .ok());
  int errors = 0;
  for (const auto& entry : log.entries()) {
    if (entry.text.find("We currently support only the first pair of "
                        "decorators, but an extra one has been found:\n") !=
        std::string::npos) {
      ++errors;
      EXPECT_THAT(entry.text, HasSubstr("name: \"$F\""));
    }
  }
  EXPECT_EQ(errors, 1);
  const nlp_fst::SymbolTable* words = WordList();
  ASSERT_NE(words, nullptr);
  // Find gives -1 for an unknown symbol and epsilon is 0, so a key above 0 rules out both.
  const int64_t open = words->Find("["), close = words->Find("]");
  EXPECT_GT(open, 0);
  EXPECT_GT(close, 0);
  // A dropped pair leaves no trace in the word list either.
  EXPECT_EQ(words->Find("<"), nlp_fst::kNoSymbol);
  // hello, then the call into $C: input $C, output "[".
  nlp_fst::ArcIterator<nlp_fst::StdFst> first(*Fst(), Fst()->Start());
  ASSERT_FALSE(first.Done());
  const int hello_next = first.Value().nextstate;
  nlp_fst::ArcIterator<nlp_fst::StdFst> call(*Fst(), hello_next);
  ASSERT_FALSE(call.Done());
  EXPECT_EQ(call.Value().ilabel, words->Find("$C"));
  // The pair was configured on $E, which the topology does not call, yet it marks the call into
  // $C: decorators are not tied to the component that names them.
  EXPECT_EQ(call.Value().olabel, open);
}

TEST_F(HlmTest, WithoutTopologyRelabelTheWordListIsAUnion) {
  // $C is not relabelled: its FST is already in the topology's keys
  // ("hello" 2) and goes in as stored.
  StoreFst("c_topo", Choice({{2, 3.0f}}));
  ASSERT_TRUE(Build("topology { name: 'ROOT' fst: 'topo' wordlist: 'topo_syms' "
                    "relabel: false } "
                    "component { name: '$C' fst: 'c_topo' wordlist: 'topo_syms' "
                    "relabel: false } "
                    "component { name: '$D' fst: 'd' wordlist: 'd_syms' }")
                  .ok());
  const nlp_fst::SymbolTable* words = WordList();
  ASSERT_NE(dynamic_cast<const speech::UnionSymbolTable*>(words), nullptr);
  // topo_syms holds keys 0..4 (added once), then d_syms from 5.
  EXPECT_EQ(words->Find("ROOT"), 4);
  // A key k of d_syms is found at 5 + k, so blue moves from 1 to 6 and red from 2 to 7. The total
  // of 8 is 5 + 3, which counts the second table's epsilon entry too.
  EXPECT_EQ(words->Find("blue"), 6);
  EXPECT_EQ(words->Find("red"), 7);
  EXPECT_EQ(words->NumSymbols(), 8u);
  // $D is relabelled into the union.
  const StdVectorFst topo = Chain({{2, 1.0f}, {1, 0.5f}, {3, 0.25f}});
  // Only $D's labels change, from 1 and 2 to 6 and 7; the topology and $C keep their stored
  // labels. The non-terminals take their topo_syms keys: ROOT 4, $C 1, $D 3.
  const StdVectorFst c = Choice({{2, 3.0f}});
  const StdVectorFst d = Choice({{6, 4.0f}, {7, 1.5f}});
  std::vector<std::pair<int, const nlp_fst::StdFst*>> parts = {
      {4, &topo}, {1, &c}, {3, &d}};
  StdVectorFst eager;
  // The root is ROOT's key 4, and true makes the call arcs epsilon, matching a configuration that
  // leaves eps_on_replace unset.
  nlp_fst::Replace(parts, &eager, 4, true);
  EXPECT_TRUE(nlp_fst::RandEquivalent(*Fst(), eager, 50, nlp_fst::kDelta, 7));
}

TEST_F(HlmTest, FstStaysWhenTheWordListCannotBeStored) {
  // Taking the word list's name beforehand makes the second store fail after the first has gone
  // through.
  session_.StoreResource("hlm.wordlist",
                         std::any(std::shared_ptr<const nlp_fst::SymbolTable>(
                             Table({"x"}))));
  const Res status = Build(Config());
  EXPECT_EQ(status.code(), DUPLICATE_RESOURCE);
  EXPECT_THAT(status.Message(),
              HasSubstr("Duplicate definition for resource 'hlm.wordlist'"));
  // Finding ".fst" is therefore no proof that a build succeeded; the returned status is.
  EXPECT_NE(Fst(), nullptr);
}

TEST_F(HlmTest, ScoresAsTheSessionsRescoringLm) {
  ASSERT_TRUE(Build(Config()).ok());
  // The resource is itself a shared_ptr<Logger>, and the manager keeps resources behind a
  // shared_ptr to const, hence the doubled pointer.
  session_.StoreResource("logger",
                         std::any(std::make_shared<const std::shared_ptr<Logger>>(
                             std::make_shared<Logger>(-1))));
  RescoringParams params;
  params.set_type(RescoringParams::STD_FST_LM);
  params.set_model_ref("hlm.fst");
  std::unique_ptr<speech_decoder::RescoringComponents> components;
  const Res status = RescoringLmFactory::Create(session_, params, WordList(),
                                                true, &components);
  ASSERT_TRUE(status.ok()) << status;
  ASSERT_NE(components, nullptr);
  speech_decoder::RescoringLm* lm = components->rescoring_lm();
  // "hello red blue": the call arcs are epsilon and cost 0.5 and 0.25.
  int32_t history = lm->InitialHistory();
  float total = 0;
  // Labels 4, 6, 5 are hello, red, blue in the merged list. Each step writes the history that the
  // next one starts from, so the order matters. Final costs are not added, which is harmless here
  // because they are all 0.
  for (int label : {4, 6, 5}) {
    speech_decoder::RescoringWeights weights;
    ASSERT_TRUE(lm->Transition(history, label, &weights, &history, 0)) << label;
    ASSERT_EQ(weights.size(), 1u);
    total += weights[0];
  }
  // The eager FST's path cost of the same words.
  const StdVectorFst eager =
      EagerDefault(nlp_fst::REPLACE_LABEL_NEITHER, nlp_fst::REPLACE_LABEL_NEITHER);
  // The word arcs cost nothing, so any cost in the composed FST comes from the eager replacement.
  StdVectorFst words = Chain({{4, 0}, {6, 0}, {5, 0}});
  StdVectorFst path;
  nlp_fst::Compose(words, eager, &path);
  StdVectorFst best;
  nlp_fst::ShortestPath(path, &best);
  std::vector<nlp_fst::TropicalWeight> distance;
  nlp_fst::ShortestDistance(best, &distance);
  // Starts at the tropical zero, which is infinity, so if no path matched the words the comparison
  // below would fail instead of passing by chance.
  float expected = nlp_fst::TropicalWeight::Zero().Value();
  for (int s = 0; s < best.NumStates(); ++s) {
    // The best path has one final state, but its number is not fixed, so all states are searched.
    // Distance from the start plus final cost is the path's cost.
    if (best.Final(s) != nlp_fst::TropicalWeight::Zero()) {
      expected = distance[s].Value() + best.Final(s).Value();
    }
  }
  EXPECT_FLOAT_EQ(total, expected);
  // Worked by hand: hello 1, call to $C 0.5, red 2, call to $D 0.25, blue 4, together 7.75. This
  // guards against the LM and the eager FST sharing the same mistake.
  EXPECT_FLOAT_EQ(total, 1.0f + 0.5f + 2.0f + 0.25f + 4.0f);
}

}  // namespace
}  // namespace vesko
