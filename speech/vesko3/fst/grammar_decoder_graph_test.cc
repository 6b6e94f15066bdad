/*
 * Checks the path from ABNF grammar text to a decoder graph that reads HMM labels and gives out
 * words. The fixture loads the example models into a ResourceManager with Build, and Init then
 * sets up a graph from that manager; only after that can the graph compile. Graphs are judged by
 * behaviour: Hmms turns unit names into input labels and Outputs lists the word strings a graph
 * gives for them, so state numbering does not matter. ScriptedGenerator stands in for the
 * pronunciation source where a test counts lookups or needs fixed answers. Other tests work on
 * small hand-built FSTs, or compare the ABNF compiler with the external program sphinx_jsgf2fsg.
 */
#include "speech/vesko3/fst/grammar_decoder_graph.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_join.h"
#include "base/testing/temp_dir.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/internal/abnf_compiler.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/testing/params_resource_checks.h"
#include "speech/vesko3/fst/decoder_graph_compiler.h"
#include "speech/vesko3/fst/integerize_weight_mapper.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/fst/testing/grammar_generator.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// runs with this process's environment.
extern char** environ;

namespace vesko {
namespace {

using nlp_fst::StdArc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Must expand to a directory name without a trailing slash being needed, since each use appends
// "/" and a file name. It is also the one search directory given to BuildResource.
const std::string kModels = EXAMPLE_MODELS_DIR;

// Uses EXPECT because the fatal ASSERT macros compile only in functions that return void.
std::string MakeTempDir() {
  const std::string dir = testing_support::MakeTempDir("grammar_graph");
  EXPECT_FALSE(dir.empty());
  return dir;
}

// stat follows symbolic links and accepts any kind of entry, so a directory counts as existing and
// a dangling link does not.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Wraps rule text in the message that both GrammarDecoderGraph and AbnfCompiler take. Every
// grammar gets the same name, so two compiles in one test differ in their text alone.
speech::GrammarInput Abnf(const std::string& text) {
  speech::GrammarInput input;
  input.set_grammar_name("test");
  input.set_type(speech::GrammarInput::ABNF);
  input.mutable_abnf_input()->set_grammar(text);
  return input;
}

// A generator that answers from a table and records what it was asked.
// "<epsilon>" and "$ROOT" fail with UNKNOWN_GRAPHEME, as a generator that
// spells words would; `fail_with` fails every lookup.
class ScriptedGenerator : public PronGeneratorInterface {
 public:
  // The table is fixed here. A word that maps to an empty list would be answered with success and
  // no pronunciations, unlike a word that is not in the table.
  explicit ScriptedGenerator(std::map<std::string, std::vector<std::string>> prons)
      : prons_(std::move(prons)) {}
  // Nothing to read: the tests construct the object themselves and store it ready-made in the
  // manager.
  Res Init(const Params&, const ResourceManager&) override { return Res(); }
  // The word is recorded before any check, so refused and failed lookups show up in `asked` too.
  // The forced failure comes first and hides the table. On every failing return *prons is left as
  // it was.
  Res GetProns(const std::string& word, std::vector<std::string>* prons) const override {
    asked.push_back(word);
    if (fail_with != 0) return Res(fail_with, "scripted failure");
    if (word == "<epsilon>" || word == "$ROOT") return Res(UNKNOWN_GRAPHEME, word);
    auto found = prons_.find(word);
    if (found == prons_.end()) return Res(NO_PRONUNCIATIONS_FOUND, word);
    *prons = found->second;
    return Res();
  }
  // Words in lookup order, with repeats. Mutable because GetProns is const; the tests clear it
  // between compiles to see what one compile asked for.
  mutable std::vector<std::string> asked;
  // Zero means no forced failure; another value is returned as the status code of each lookup.
  int32_t fail_with = 0;

 private:
  std::map<std::string, std::vector<std::string>> prons_;
};

// Each word maps to a list of pronunciations, and each pronunciation is one string of units
// separated by spaces. A word outside this table, such as "zorbelfoo", makes ScriptedGenerator
// answer NO_PRONUNCIATIONS_FOUND.
std::map<std::string, std::vector<std::string>> ExampleProns() {
  return {{"bako", {"ba ko"}}, {"dimu", {"di mu"}}, {"lesa", {"le sa"}}, {"runo", {"ru no"}},
          // Shares its first unit with "bako".
          {"bamu", {"ba mu"}}};
}

// The models of grammar_compiler.txt, with the params resource's extension
// replaced by params_text when given, and a scripted generator "scripted".
class GrammarDecoderGraphTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use hmms_ without
  // checking it. Each test gets a new generator with an empty lookup record.
  void SetUp() override {
    hmms_.reset(nlp_fst::SymbolTable::ReadText(kModels + "/example_hmm_symbols.txt"));
    ASSERT_NE(hmms_, nullptr);
    scripted_ = std::make_shared<ScriptedGenerator>(ExampleProns());
  }

  // Fills a new manager from the pipeline file. A null params_text keeps the extension that the
  // file gives; an empty string is different, as it parses to a message with no field set and
  // replaces the extension with that.
  Res Build(const std::string* params_text = nullptr) {
    PipelineDef def;
    std::string text;
    {
      std::ifstream in(kModels + "/grammar_compiler.txt");
      std::stringstream buffer;
      buffer << in.rdbuf();
      text = buffer.str();
    }
    if (!google::protobuf::TextFormat::ParseFromString(text, &def)) {
      return Res(INVALID_PARAMETER, "grammar_compiler.txt does not parse");
    }
    // The earlier manager is destroyed here, together with its hold on the resources, so a graph
    // initialized from it should not rely on it after another Build.
    manager_ = std::make_unique<ResourceManager>();
    // std::any gives a value back only under its exact type, so the pointer is converted to the
    // const interface type before it is stored; a pointer to ScriptedGenerator would not match a
    // lookup for the interface. Storing it before the loop lets the definitions that follow refer
    // to it.
    manager_->StoreResource(
        "scripted", std::any(std::shared_ptr<const PronGeneratorInterface>(scripted_)));
    // Iterates over copies, so replacing the extension leaves def unchanged. Resources are built
    // in file order, and the first failure ends the build with its status.
    for (ResourceDef resource : def.resource()) {
      if (resource.name() == "grammar_decoder_graph" && params_text != nullptr) {
        GrammarDecoderGraphParams params;
        if (!google::protobuf::TextFormat::ParseFromString(*params_text, &params)) {
          return Res(INVALID_PARAMETER, "params do not parse");
        }
        *resource.mutable_params()->MutableExtension(GrammarDecoderGraphParams::id) = params;
      }
      RETURN_IF_ERROR(ResourceManager::BuildResource(resource, {kModels}, manager_.get()));
    }
    return Res();
  }

  // A graph over the example models, with extra parameter text.
  void Init(GrammarDecoderGraph* graph, const std::string& extra = "",
            const std::string& generator = "prons", const std::string& lexicon = "") {
    // `lexicon` lands inside lexicon_transducer_params and `extra` at the top level, so
    // "determinize_cl: false" belongs in the former and "back_arcs: true" in the latter.
    // `generator` is the name of a stored resource, "prons" or "scripted".
    const std::string params =
        "phonelist_ref: 'phones' hmmsyms_ref: 'hmm_symbols' pron_generator_ref: '" + generator +
        "' c_fst_ref: 'c_fst' lexicon_transducer_params { optional_start_silence: 'sil' "
        "optional_end_silence: true " + lexicon + " } " + extra;
    // A failing ASSERT returns from this helper but not from the test. Callers therefore wrap Init
    // in ASSERT_NO_FATAL_FAILURE, which stops them before they use a graph that was not set up.
    ASSERT_TRUE(Build(&params).ok());
    const Res status = graph->InitFromResources(*manager_);
    ASSERT_TRUE(status.ok()) << status;
  }

  // The HMM labels of space-separated unit names.
  std::vector<int> Hmms(const std::string& units) const {
    // "sil ba ko" gives three labels in that order; doubled spaces add nothing because empty
    // pieces are skipped.
    std::vector<int> labels;
    for (const auto& name : absl::StrSplit(units, ' ', absl::SkipEmpty())) {
      labels.push_back(static_cast<int>(hmms_->Find(std::string(name))));
      // Catches both an unknown name, for which Find gives the negative kNoSymbol, and epsilon,
      // whose label 0 would match without reading any input.
      EXPECT_GT(labels.back(), 0) << name;
    }
    return labels;
  }

  // The table that Hmms uses to look up input labels; it is read from the same model directory as
  // the resources.
  std::unique_ptr<nlp_fst::SymbolTable> hmms_;
  // Shared with the manager, so a test can still read `asked` and set `fail_with` after the graph
  // has taken the generator.
  std::shared_ptr<ScriptedGenerator> scripted_;
  // Null until the first Build. Several graphs can be initialized from one manager, as the Cache
  // test does, and then share the same generator.
  std::unique_ptr<ResourceManager> manager_;
};

// The output strings (labels through `words`, epsilons left out) of every
// path of clg that reads exactly `input`.
std::set<std::string> Outputs(const nlp_fst::StdFst& clg, const nlp_fst::SymbolTable& words,
                              const std::vector<int>& input) {
  // Builds a chain that reads just the input: for {7, 8} it has states 0, 1 and 2 with arcs 7 and
  // 8, and only state 2 is final. Composing it with the graph keeps the graph's paths for that
  // input.
  nlp_fst::StdVectorFst line;
  int s = line.AddState();
  line.SetStart(s);
  for (const int label : input) {
    const int next = line.AddState();
    line.AddArc(s, StdArc(label, label, StdArc::Weight::One(), next));
    s = next;
  }
  line.SetFinal(s, StdArc::Weight::One());
  // A copy, because clg is const and sorting changes the FST. Composition needs the matched side
  // sorted; the chain has at most one arc per state and needs no sorting.
  nlp_fst::StdVectorFst graph(clg);
  nlp_fst::ArcSort(&graph, nlp_fst::ILabelCompare<StdArc>());
  nlp_fst::StdVectorFst composed;
  nlp_fst::Compose(line, graph, &composed);
  std::set<std::string> out;
  // When no path reads the whole input, the composition is empty and has no start state; walking
  // from kNoStateId would index an invalid state.
  if (composed.Start() == nlp_fst::kNoStateId) return out;
  // A std::function rather than a plain lambda, because the walk has to call itself by name.
  std::function<void(int, std::vector<std::string>, int)> walk =
      [&](int state, std::vector<std::string> path, int depth) {
        // Arcs that read no input can form cycles, as the back arcs to the start state do, and the
        // walk would then not end. The bound counts arcs, including those without a word, so a
        // path longer than 200 arcs is cut off.
        if (depth > 200) return;
        // Weight Zero marks a state that is not final. Paths with equal words collapse into one
        // entry of the set.
        if (composed.Final(state) != StdArc::Weight::Zero()) out.insert(absl::StrJoin(path, " "));
        for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> a(composed, state); !a.Done();
             a.Next()) {
          std::vector<std::string> next = path;
          if (a.Value().olabel != 0) next.push_back(words.Find(a.Value().olabel));
          walk(a.Value().nextstate, next, depth + 1);
        }
      };
  walk(composed.Start(), {}, 0);
  return out;
}

// Collects names without their keys, so two tables compare equal even if they number the same
// symbols differently.
std::set<std::string> SymbolsOf(const nlp_fst::SymbolTable& table) {
  std::set<std::string> symbols;
  for (const auto& item : table) symbols.insert(item.Symbol());
  return symbols;
}

// Compiles once, writes both products and then checks the files rather than the objects in memory,
// so the format on disk is covered as well.
TEST_F(GrammarDecoderGraphTest, CompilesWritesAndReadsBack) {
  GrammarDecoderGraph graph;
  ASSERT_NO_FATAL_FAILURE(Init(&graph));
  const Res status = graph.Compile(Abnf("$root = bako (lesa | dimu);"));
  ASSERT_TRUE(status.ok()) << status;

  const std::string dir = MakeTempDir();
  ASSERT_TRUE(graph.WriteClgFst(dir + "/clg.fst", dir + "/clg.syms").ok());
  ASSERT_TRUE(graph.WriteSemanticFst(dir + "/sem.fst", dir + "/sem.syms").ok());

  // Read hands over a raw pointer that is null on failure; the shared_ptr takes ownership before
  // the FST object is built on it.
  std::shared_ptr<nlp_fst::StdMMapFst::Impl> impl(nlp_fst::StdMMapFst::Read(dir + "/clg.fst"));
  ASSERT_NE(impl, nullptr);
  const nlp_fst::StdMMapFst clg(impl);
  std::unique_ptr<speech::MarisaSymbolTable> words(
      speech::MarisaSymbolTable::Read(dir + "/clg.syms"));
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(SymbolsOf(*words), SymbolsOf(*graph.OutputSymbols()));
  // The second argument asks for the property to be computed from the arcs if it is not already
  // known, instead of reporting stored bits alone.
  EXPECT_TRUE(clg.Properties(nlp_fst::kILabelSorted, true));

  // Silence is optional before, between and after the words, so all four unit strings must give
  // the same single word string.
  for (const char* units : {"ba ko le sa", "sil ba ko le sa sil", "ba ko sil le sa",
                            "sil ba ko sil le sa sil"}) {
    EXPECT_THAT(Outputs(clg, *words, Hmms(units)), ElementsAre("bako lesa")) << units;
  }
  EXPECT_THAT(Outputs(clg, *words, Hmms("sil ba ko sil di mu sil")), ElementsAre("bako dimu"));
  // "runo" is not in the grammar, and "bako" alone is just the beginning of a sentence; neither
  // may reach a final state.
  EXPECT_TRUE(Outputs(clg, *words, Hmms("ba ko ru no")).empty());
  EXPECT_TRUE(Outputs(clg, *words, Hmms("ba ko")).empty());

  std::shared_ptr<nlp_fst::StdMMapFst::Impl> sem_impl(
      nlp_fst::StdMMapFst::Read(dir + "/sem.fst"));
  ASSERT_NE(sem_impl, nullptr);
  std::unique_ptr<speech::MarisaSymbolTable> sem_words(
      speech::MarisaSymbolTable::Read(dir + "/sem.syms"));
  ASSERT_NE(sem_words, nullptr);
  // Compares only the state count for the semantic FST, and the names for its symbols.
  EXPECT_EQ(nlp_fst::StdMMapFst(sem_impl).NumStates(), graph.SemanticFst()->NumStates());
  EXPECT_EQ(SymbolsOf(*sem_words), SymbolsOf(*graph.SemanticSymbols()));
}

// $SIGMA's label -4 has no symbol: it stays as it is in the semantic FST
// (and in the semantic graph's composition). No pronunciation carries it, so
// a grammar that is $SIGMA after a word accepts nothing and fails with a
// status, and the other paths of a grammar with $SIGMA among them are
// recognized.
TEST_F(GrammarDecoderGraphTest, SigmaLabelIsLeftAsItIs) {
  // Runs the same checks with the plain word output and with the semantic output.
  for (const char* extra : {"", "semantic_decoder_graph: true"}) {
    SCOPED_TRACE(extra);
    GrammarDecoderGraph graph;
    ASSERT_NO_FATAL_FAILURE(Init(&graph, extra));
    // The failed compile comes first on purpose: the same graph object must still be able to
    // compile the next grammar.
    const Res alone = graph.Compile(Abnf("public $root = bako $SIGMA;"));
    EXPECT_EQ(alone.code(), speech::FST_MISMATCH) << alone;
    const Res status = graph.Compile(Abnf("public $root = bako ($SIGMA | lesa);"));
    ASSERT_TRUE(status.ok()) << status;
    bool sigma = false;
    const nlp_fst::StdVectorFst& sem = *graph.SemanticFst();
    for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> st(sem); !st.Done(); st.Next()) {
      for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> a(sem, st.Value()); !a.Done(); a.Next()) {
        // Both sides of the arc must carry -4; an arc with it on one side alone does not count.
        sigma |= a.Value().ilabel == -4 && a.Value().olabel == -4;
      }
    }
    EXPECT_TRUE(sigma);
    const std::set<std::string> out =
        Outputs(*graph.CLGfst(), *graph.OutputSymbols(), Hmms("sil ba ko sil le sa sil"));
    // One output string is expected, but its exact text is left open by the substring checks so
    // that the same lines serve both parameter settings.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(*out.begin(), HasSubstr("bako"));
    EXPECT_THAT(*out.begin(), HasSubstr("lesa"));
  }
}

// Each block changes one parameter and builds its own graph through Init, so no setting carries
// over from one block to the next.
TEST_F(GrammarDecoderGraphTest, ParameterRows) {
  const std::vector<int> bako_lesa = Hmms("sil ba ko sil le sa sil");
  {
    SCOPED_TRACE("semantic_decoder_graph");
    GrammarDecoderGraph graph;
    ASSERT_NO_FATAL_FAILURE(Init(&graph, "semantic_decoder_graph: true"));
    ASSERT_TRUE(graph.Compile(Abnf("$root = bako {tag} (lesa | dimu);")).ok());
    const std::set<std::string> out = Outputs(*graph.CLGfst(), *graph.OutputSymbols(), bako_lesa);
    ASSERT_EQ(out.size(), 1u);
    // The semantic output: the words with the tag's marks between them.
    EXPECT_THAT(*out.begin(), HasSubstr("bako"));
    EXPECT_THAT(*out.begin(), HasSubstr("lesa"));
    EXPECT_THAT(*out.begin(), HasSubstr("tag"));
    // The input reads "lesa", yet "dimu" must stay in the table, because the other alternative is
    // still part of the graph.
    EXPECT_EQ(SymbolsOf(*graph.OutputSymbols()).count("dimu"), 1u);
  }
  // Baseline for the back arc cases: the symbol count of the same grammar compiled without back
  // arcs.
  size_t plain_symbols = 0;
  {
    GrammarDecoderGraph graph;
    ASSERT_NO_FATAL_FAILURE(Init(&graph, "", "scripted"));
    ASSERT_TRUE(graph.Compile(Abnf("$root = (bako | bamu) (lesa | dimu);")).ok());
    plain_symbols = graph.OutputSymbols()->NumSymbols();
  }
  // One label is new to the word table and the other is already a grammar word. With a baseline of
  // n symbols, "[junk]" must give n + 1 and "lesa" must give n.
  for (const std::string& label : {std::string("[junk]"), std::string("lesa")}) {
    SCOPED_TRACE("back_arcs " + label);
    GrammarDecoderGraph graph;
    ASSERT_NO_FATAL_FAILURE(
        Init(&graph, "back_arcs: true back_arc_label: '" + label + "'", "scripted"));
    // After "ba" the first word is still open: bako or bamu.
    ASSERT_TRUE(graph.Compile(Abnf("$root = (bako | bamu) (lesa | dimu);")).ok());
    const speech::MarisaSymbolTable& words = *graph.OutputSymbols();
    // A new label takes the next key; an existing one is reused.
    EXPECT_EQ(words.NumSymbols(), plain_symbols + (label == "[junk]" ? 1 : 0));
    const int64_t key = words.Find(label);
    // Without this check an absent label would turn the search below into a search for kNoSymbol.
    ASSERT_NE(key, nlp_fst::kNoSymbol);
    const nlp_fst::StdVectorFst& clg = *graph.CLGfst();
    int back_arcs = 0;
    for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> s(clg); !s.Done(); s.Next()) {
      for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> a(clg, s.Value()); !a.Done(); a.Next()) {
        // A back arc reads nothing, puts out the label and returns to the start state; all three
        // must hold, since the graph can have other arcs without input.
        if (a.Value().ilabel == 0 && a.Value().olabel == key &&
            a.Value().nextstate == clg.Start()) {
          ++back_arcs;
        }
      }
    }
    EXPECT_GT(back_arcs, 0);
    // The grammar's own paths stay.
    EXPECT_EQ(Outputs(clg, words, bako_lesa).count("bako lesa"), 1u);
  }
  {
    SCOPED_TRACE("integerize");
    GrammarDecoderGraph graph;
    ASSERT_NO_FATAL_FAILURE(Init(&graph, "integerize: true scale_factor: 4"));
    ASSERT_TRUE(graph.Compile(Abnf("$root = bako (lesa | dimu | runo);")).ok());
    const nlp_fst::StdVectorFst& clg = *graph.CLGfst();
    for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> s(clg); !s.Done(); s.Next()) {
      const float final_weight = clg.Final(s.Value()).Value();
      // States that are not final have an infinite weight, which is no integer but is allowed
      // here.
      EXPECT_TRUE(std::isinf(final_weight) || final_weight == std::floor(final_weight));
      for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> a(clg, s.Value()); !a.Done(); a.Next()) {
        // A number equal to its own floor is an integer; this also holds for negative weights.
        EXPECT_EQ(a.Value().weight.Value(), std::floor(a.Value().weight.Value()));
      }
    }
  }
  {
    SCOPED_TRACE("determinize_cl");
    GrammarDecoderGraph graph;
    // The setting goes through the `lexicon` argument so that it ends up inside the nested
    // message.
    ASSERT_NO_FATAL_FAILURE(Init(&graph, "", "prons", "determinize_cl: false"));
    const speech::LexiconTransducerParams& lexicon = graph.params().lexicon_transducer_params();
    // Init's text sets determinize_cl here but not the next three fields, so their values show
    // what the graph's parameters hold when a caller leaves them out.
    EXPECT_FALSE(lexicon.determinize_cl());
    EXPECT_TRUE(lexicon.label_lookahead());
    EXPECT_TRUE(lexicon.unique_pronunciations());
    EXPECT_EQ(lexicon.closure_silence(), "sil");
    ASSERT_TRUE(graph.Compile(Abnf("$root = bako (lesa | dimu);")).ok());
    EXPECT_THAT(Outputs(*graph.CLGfst(), *graph.OutputSymbols(), bako_lesa),
                ElementsAre("bako lesa"));
  }
  {
    GrammarDecoderGraph graph;
    ASSERT_NO_FATAL_FAILURE(Init(&graph));
    // The counterpart to the case above: left unset, determinize_cl reads as true.
    EXPECT_TRUE(graph.params().lexicon_transducer_params().determinize_cl());
  }
}

// Builds the resource from a definition with the extension in place, then lets a shared helper
// check a definition without it.
TEST(GrammarDecoderGraphParamsResourceTest, StoresACopyOrRefuses) {
  ResourceManager manager;
  ASSERT_TRUE(ResourceManager::BuildResource(
                  testing::ParseResourceDef(
                      "name: 'grammar_decoder_graph' classname: 'GrammarDecoderGraphParams' "
                      "params { [vesko.GrammarDecoderGraphParams.id] { phonelist_ref: 'p' "
                      "back_arcs: true } }"),
                  {}, &manager)
                  .ok());
  // The manager keeps the object; this pointer is valid as long as the manager holds it.
  const GrammarDecoderGraphParams* stored = nullptr;
  ASSERT_TRUE(manager.GetResource("grammar_decoder_graph", &stored).ok());
  EXPECT_EQ(stored->phonelist_ref(), "p");
  EXPECT_TRUE(stored->back_arcs());
  // The definition does not set back_arc_label, so this pins its default. The back arc test passes
  // the same text explicitly.
  EXPECT_EQ(stored->back_arc_label(), "[junk]");
  testing::ExpectRefusesParamsWithoutExtension<GrammarDecoderGraphParams>(
      "grammar_decoder_graph", "GrammarDecoderGraphParams");
}

TEST(IntegerizeWeightMapperTest, RoundsScaledWeights) {
  nlp_fst::StdVectorFst fst;
  fst.AddState();
  fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, StdArc(1, 1, 0.375f, 1));
  fst.AddArc(0, StdArc(2, 2, 0.25f, 1));
  fst.AddArc(0, StdArc(3, 3, -0.375f, 1));
  // An infinite weight has no integer form; the mapper must pass it through, or a state that is
  // not final would become final.
  fst.SetFinal(1, StdArc::Weight::Zero());
  // The start state is final too, so final weights are seen to be scaled and rounded in the same
  // way as arc weights.
  fst.SetFinal(0, 0.375f);
  const float scale = 4;
  nlp_fst::StdVectorFst out;
  nlp_fst::ArcMap(fst, &out, nlp_fst::IntegerizeWeightMapper(&scale));
  ASSERT_EQ(out.NumStates(), 2);
  std::vector<float> weights;
  for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> a(out, 0); !a.Done(); a.Next()) {
    weights.push_back(a.Value().weight.Value());
  }
  EXPECT_THAT(weights, ElementsAre(2.0f, 1.0f, -1.0f));
  EXPECT_EQ(out.Final(0).Value(), 2.0f);
  EXPECT_EQ(out.Final(1), StdArc::Weight::Zero());
}

// Shows which required references are reported, and by which step.
TEST_F(GrammarDecoderGraphTest, InitFailures) {
  const std::string all_but_c =
      "phonelist_ref: 'phones' hmmsyms_ref: 'hmm_symbols' pron_generator_ref: 'prons'";
  const std::string none;
  // Holds pointers to the texts because Build tells "no replacement" (null) apart from a
  // replacement that is empty.
  const struct {
    const std::string* params;
    int32_t code;
    std::string message;
  } cases[] = {
      {&all_but_c, INITIALIZATION_ERROR, "c_fst_ref required"},
      {&none, INITIALIZATION_ERROR, "phonelist_ref required"},
  };
  for (const auto& c : cases) {
    // Building must succeed even with references left out: they are checked when the graph is
    // initialized, not when the params are stored.
    ASSERT_TRUE(Build(c.params).ok());
    GrammarDecoderGraph graph;
    const Res status = graph.InitFromResources(*manager_);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(std::string(status.Message()), c.message);
  }
  // Without the params resource the lookup's status comes back.
  GrammarDecoderGraph graph;
  ResourceManager empty;
  EXPECT_TRUE(graph.InitFromResources(empty).IsError());
}

// A failed compile must leave the graph usable with the products of the last good one, for reading
// as well as for writing.
TEST_F(GrammarDecoderGraphTest, FailingCompileKeepsProducts) {
  GrammarDecoderGraph graph;
  ASSERT_NO_FATAL_FAILURE(Init(&graph));
  ASSERT_TRUE(graph.Compile(Abnf("$root = bako (lesa | dimu);")).ok());
  const nlp_fst::StdVectorFst* clg = graph.CLGfst();
  // The group is not closed, so the grammar parser refuses the text before any graph is built.
  const Res status = graph.Compile(Abnf("$root = bako (lesa"));
  EXPECT_EQ(status.code(), speech::MALFORMED_GRAMMAR_INPUT);
  // Compares addresses: the old object itself stays in place, so pointers that a caller took
  // earlier remain usable.
  EXPECT_EQ(graph.CLGfst(), clg);
  const std::string dir = MakeTempDir();
  EXPECT_TRUE(graph.WriteClgFst(dir + "/clg.fst", dir + "/clg.syms").ok());
  EXPECT_THAT(Outputs(*graph.CLGfst(), *graph.OutputSymbols(), Hmms("ba ko di mu")),
              ElementsAre("bako dimu"));

  // A file that cannot be written leaves the symbol file unwritten.
  const Res failed = graph.WriteClgFst(dir + "/missing/clg.fst", dir + "/never.syms");
  EXPECT_EQ(failed.code(), FILE_WRITE_ERROR);
  EXPECT_EQ(std::string(failed.Message()),
            "failed to write grammar clg fst to file " + dir + "/missing/clg.fst");
  EXPECT_FALSE(FileExists(dir + "/never.syms"));
  // The FST path is writable here and the table path is not, so the message must name the second
  // of the two writes.
  const Res failed_table = graph.WriteSemanticFst(dir + "/sem.fst", dir + "/missing/sem.syms");
  EXPECT_EQ(std::string(failed_table.Message()),
            "failed to write semantic symbol table to file " + dir + "/missing/sem.syms");
}

// Uses the scripted generator so that `asked` tells whether a word came from the cache or from the
// generator. The blocks build on each other: files and cached words from one step are used in
// later ones.
TEST_F(GrammarDecoderGraphTest, Cache) {
  GrammarDecoderGraph graph;
  ASSERT_NO_FATAL_FAILURE(Init(&graph, "", "scripted"));
  const std::string dir = MakeTempDir();
  // An empty directory string changes nothing. Without a cache read before
  // there is nothing to save: that is no success.
  EXPECT_TRUE(graph.ReadCache("").ok());
  EXPECT_TRUE(graph.WriteCache("", false).ok());
  // The directory exists and is writable, so the error can come only from the graph having no
  // cache yet.
  const Res no_cache = graph.WriteCache(dir, false);
  EXPECT_EQ(no_cache.code(), FILE_WRITE_ERROR);
  EXPECT_THAT(std::string(no_cache.Message()), HasSubstr("no pronunciation cache to write to"));
  EXPECT_FALSE(FileExists(dir + "/prons.cache"));

  // A directory without a cache file gives an empty cache that fills up.
  ASSERT_TRUE(graph.ReadCache(dir).ok());
  ASSERT_TRUE(graph.Compile(Abnf("$root = bako (lesa | dimu);")).ok());
  // Each word is asked for once; the order of the lookups is left open.
  EXPECT_THAT(scripted_->asked, UnorderedElementsAre("bako", "dimu", "lesa"));
  scripted_->asked.clear();
  ASSERT_TRUE(graph.Compile(Abnf("$root = bako lesa;")).ok());
  // Both words were cached by the compile before, so the record, cleared just above, stays empty.
  EXPECT_TRUE(scripted_->asked.empty());
  ASSERT_TRUE(graph.WriteCache(dir, false).ok());
  EXPECT_TRUE(FileExists(dir + "/prons.cache"));

  // A second read makes a new cache over the generator itself (the earlier
  // cache is deleted): lookups of words it does not hold reach the generator.
  const std::string other = MakeTempDir();
  ASSERT_TRUE(graph.ReadCache(other).ok());
  ASSERT_TRUE(graph.Compile(Abnf("$root = runo;")).ok());
  // "runo" is the single entry because the record was cleared before the previous compile, which
  // asked for nothing.
  EXPECT_THAT(scripted_->asked, ElementsAre("runo"));

  // An unreadable cache file is an error; the generator stays in use.
  const std::string broken = MakeTempDir();
  {
    // The inner scope closes the stream, so the bytes are on disk before ReadCache opens the file.
    std::ofstream out(broken + "/prons.cache", std::ios::binary);
    out << "\xff\xff\xff not a cache";
  }
  GrammarDecoderGraph third;
  // Takes the same manager as the first graph, so its lookups land in the same `asked` record,
  // although the two graphs have separate caches.
  ASSERT_TRUE(third.InitFromResources(*manager_).ok());
  EXPECT_TRUE(third.ReadCache(broken).IsError());
  // A cache file that is a device never ends: refused, not read.
  const std::string endless = MakeTempDir();
  ASSERT_EQ(symlink("/dev/zero", (endless + "/prons.cache").c_str()), 0);
  EXPECT_EQ(third.ReadCache(endless).code(), FILE_READ_ERROR);
  scripted_->asked.clear();
  // Two cache reads have failed by now. "lesa" must reach the generator, which shows that neither
  // left a half-read cache in between.
  ASSERT_TRUE(third.Compile(Abnf("$root = lesa;")).ok());
  EXPECT_THAT(scripted_->asked, ElementsAre("lesa"));

  // Another graph reads the saved cache and compiles without the generator.
  GrammarDecoderGraph second;
  ASSERT_TRUE(second.InitFromResources(*manager_).ok());
  // The trailing slash is deliberate: a directory name must work with or without one.
  ASSERT_TRUE(second.ReadCache(dir + "/").ok());
  scripted_->asked.clear();
  // Uses words from the first compile in a new order and a new grammar; the cache is by word, so
  // no lookup is needed.
  ASSERT_TRUE(second.Compile(Abnf("$root = dimu bako;")).ok());
  EXPECT_TRUE(scripted_->asked.empty());
}

TEST_F(GrammarDecoderGraphTest, GeneratorIsNotAskedForEpsilonOrRoot) {
  // The scripted generator refuses both, as a spelling generator would; the
  // compile still succeeds.
  GrammarDecoderGraph graph;
  ASSERT_NO_FATAL_FAILURE(Init(&graph, "", "scripted"));
  const Res status = graph.Compile(Abnf("$root = bako (lesa | dimu);"));
  ASSERT_TRUE(status.ok()) << status;
  // ScriptedGenerator records a word before refusing it. An exact match therefore also rules out
  // that a refused lookup was made and its error ignored.
  EXPECT_THAT(scripted_->asked, UnorderedElementsAre("bako", "dimu", "lesa"));
}

// Drives LexiconGraph directly with a hand-made word table, to show which words are asked for and
// what becomes of each kind of answer.
TEST_F(GrammarDecoderGraphTest, LexiconGraphPronunciations) {
  nlp_fst::SymbolTable words("words");
  // Keys are given in order from 0, so "<epsilon>" gets the reserved label 0.
  for (const char* w : {"<epsilon>", "bako", "none", "$ROOT", "lesa"}) words.AddSymbol(w);
  std::unique_ptr<nlp_fst::SymbolTable> phones(
      nlp_fst::SymbolTable::ReadText(kModels + "/example_phones.txt"));
  ASSERT_NE(phones, nullptr);
  std::unique_ptr<nlp_fst::StdFst> context(nlp_fst::StdFst::Read(kModels + "/example_c.fst"));
  ASSERT_NE(context, nullptr);
  speech::LexiconTransducerCompilerOptions options;

  // An empty pronunciation string adds nothing; a word without any is absent.
  ScriptedGenerator generator({{"bako", {"", "ba ko"}}, {"lesa", {"le sa", ""}}});
  LexiconGraph lexicon;
  ASSERT_TRUE(lexicon.Init(words, *phones, *hmms_, &generator, *context, options).ok());
  // Lookups follow the table order and skip "<epsilon>" and "$ROOT". The word "none" gets
  // NO_PRONUNCIATIONS_FOUND, which Init tolerates, unlike the failure further down.
  EXPECT_THAT(generator.asked, ElementsAre("bako", "none", "lesa"));
  EXPECT_EQ(lexicon.prons()->num_words(), 2u);
  // Two strings were returned for "bako" and one of them was empty, so one pronunciation is left.
  EXPECT_EQ(lexicon.prons()->GetProns("bako").size(), 1u);
  EXPECT_EQ(lexicon.prons()->Find("none"), nullptr);
  EXPECT_TRUE(lexicon.Build().ok());
  EXPECT_NE(lexicon.CLfst(), nullptr);

  // A failing generator stops the gathering; its status is Init's.
  generator.fail_with = UNKNOWN_GRAPHEME;
  LexiconGraph failing;
  EXPECT_EQ(failing.Init(words, *phones, *hmms_, &generator, *context, options).code(),
            UNKNOWN_GRAPHEME);
  // The failure hits the first word asked for, so nothing has been gathered.
  EXPECT_EQ(failing.prons()->num_words(), 0u);
}

TEST_F(GrammarDecoderGraphTest, WordsWithoutPronunciationLeaveTheGraph) {
  GrammarDecoderGraph graph;
  ASSERT_NO_FATAL_FAILURE(Init(&graph));
  // Must be created before the compile, as it collects what is logged while it is alive.
  speech::TestLogCapture log;
  const Res status = graph.Compile(Abnf("$root = bako (lesa | zopo | kwix);"));
  ASSERT_TRUE(status.ok()) << status;
  // One warning for the compile names every dropped word, and only those.
  std::vector<std::string> warnings;
  for (const auto& entry : log.entries()) {
    // Entries of other priorities may be present and are not counted.
    if (entry.priority == ANDROID_LOG_WARN) warnings.push_back(entry.text);
  }
  ASSERT_EQ(warnings.size(), 1u) << log.Text();
  EXPECT_THAT(warnings[0], HasSubstr("zopo"));
  EXPECT_THAT(warnings[0], HasSubstr("kwix"));
  EXPECT_THAT(warnings[0], ::testing::Not(HasSubstr("bako")));
  EXPECT_THAT(Outputs(*graph.CLGfst(), *graph.OutputSymbols(), Hmms("ba ko le sa")),
              ElementsAre("bako lesa"));
  const nlp_fst::StdVectorFst& clg = *graph.CLGfst();
  // If the table no longer has the word, Find gives kNoSymbol and the loop checks that no arc
  // carries that value.
  const int64_t zopo = graph.OutputSymbols()->Find("zopo");
  for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> s(clg); !s.Done(); s.Next()) {
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> a(clg, s.Value()); !a.Done(); a.Next()) {
      EXPECT_NE(a.Value().olabel, zopo);
    }
  }
}

// A grammar none of whose sentences can be said compiles to a graph that
// accepts nothing; the compile fails instead of writing it, and the
// products of the earlier compile stay.
TEST_F(GrammarDecoderGraphTest, GraphThatAcceptsNothingFails) {
  GrammarDecoderGraph graph;
  ASSERT_NO_FATAL_FAILURE(Init(&graph));
  ASSERT_TRUE(graph.Compile(Abnf("$root = bako;")).ok());
  const nlp_fst::StdVectorFst* clg = graph.CLGfst();
  // In the second grammar the optional word cannot help, since the required one has no
  // pronunciation. In the third, "bako" can be said but is tied to "kwix", so that alternative
  // fails as well.
  for (const char* grammar : {"$root = zorbelfoo;", "$root = zorbelfoo [kwix];",
                              "$root = zorbelfoo | bako kwix;"}) {
    SCOPED_TRACE(grammar);
    const Res status = graph.Compile(Abnf(grammar));
    EXPECT_EQ(status.code(), NO_PRONUNCIATIONS_FOUND);
    EXPECT_THAT(std::string(status.Message()),
                HasSubstr("the compiled grammar accepts no sentence; grammar words without "
                          "a pronunciation: "));
    EXPECT_THAT(std::string(status.Message()), HasSubstr("zorbelfoo"));
    // The message lists the words that cause the failure, so a word that has a pronunciation must
    // not appear.
    EXPECT_THAT(std::string(status.Message()), ::testing::Not(HasSubstr("bako")));
    EXPECT_EQ(graph.CLGfst(), clg);
  }

  // Every word has a pronunciation, but one of its phones has no path
  // through C.
  std::unique_ptr<nlp_fst::SymbolTable> phones(
      nlp_fst::SymbolTable::ReadText(kModels + "/example_phones.txt"));
  ASSERT_NE(phones, nullptr);
  std::unique_ptr<nlp_fst::StdFst> full_c(nlp_fst::StdFst::Read(kModels + "/example_c.fst"));
  ASSERT_NE(full_c, nullptr);
  // A mutable copy of C, from which the arcs for one phone are taken away.
  nlp_fst::StdVectorFst context(*full_c);
  const int64_t ko = phones->Find("ko");
  ASSERT_GT(ko, 0);
  for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> s(context); !s.Done(); s.Next()) {
    std::vector<StdArc> kept;
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> a(context, s.Value()); !a.Done();
         a.Next()) {
      // Phones are on the output side of C. "bako" is pronounced "ba ko", so without the arcs for
      // "ko" its second phone cannot be matched.
      if (a.Value().olabel != ko) kept.push_back(a.Value());
    }
    // Arcs are filtered by clearing the state and adding the kept ones back in their old order;
    // this happens after the iterator over that state is gone.
    context.DeleteArcs(s.Value());
    for (const StdArc& arc : kept) context.AddArc(s.Value(), arc);
  }
  std::unique_ptr<nlp_fst::StdVectorFst> grammar, semantics;
  speech_grammar::AbnfCompiler abnf;
  bool tags = false;
  ASSERT_TRUE(
      abnf.Compile(Abnf("$root = bako;"), true, false, "", &grammar, &semantics, &tags).ok());
  speech::LexiconTransducerCompilerOptions options;
  // Takes the graph's own lexicon settings, so the direct compiler run differs from graph.Compile
  // in the context transducer and the generator.
  options.params = graph.params().lexicon_transducer_params();
  DecoderGraphCompiler compiler;
  ASSERT_TRUE(compiler
                  .Init(*grammar->OutputSymbols(), *phones, *hmms_, scripted_.get(), context,
                        *grammar, options)
                  .ok());
  // Init succeeds because every word has a pronunciation; the empty result shows only once the
  // parts are composed. Hence the code is FST_MISMATCH, not NO_PRONUNCIATIONS_FOUND as above.
  const Res status = compiler.Build();
  EXPECT_EQ(status.code(), speech::FST_MISMATCH);
  EXPECT_EQ(std::string(status.Message()),
            "the compiled grammar accepts no sentence: no sentence of the grammar has a "
            "pronunciation through the context transducer");
}

// Counts arcs with input label 0 over all states: arcs that a decoder follows without consuming
// input.
int64_t InputEpsilons(const nlp_fst::StdVectorFst& fst) {
  int64_t n = 0;
  for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> s(fst); !s.Done(); s.Next()) {
    n += fst.NumInputEpsilons(s.Value());
  }
  return n;
}

// The rule structure of a grammar (references, alternatives, optional and
// repeated parts, weights) does not reach the CLG as epsilon arcs: the CLG
// is smaller than CL composed with the plain grammar, and it is the same
// weighted transducer.
TEST_F(GrammarDecoderGraphTest, ClgIsTheCompactFormOfTheSameRelation) {
  std::unique_ptr<nlp_fst::SymbolTable> phones(
      nlp_fst::SymbolTable::ReadText(kModels + "/example_phones.txt"));
  ASSERT_NE(phones, nullptr);
  std::unique_ptr<nlp_fst::StdFst> context(nlp_fst::StdFst::Read(kModels + "/example_c.fst"));
  ASSERT_NE(context, nullptr);
  GrammarDecoderGraph graph;
  ASSERT_NO_FATAL_FAILURE(Init(&graph));
  speech::LexiconTransducerCompilerOptions options;
  options.params = graph.params().lexicon_transducer_params();
  // Without the look-ahead composition, whose weight look-ahead rounds
  // pushed costs, the two sides must agree exactly.
  options.params.set_label_lookahead(false);

  std::unique_ptr<nlp_fst::StdVectorFst> grammar, semantics;
  speech_grammar::AbnfCompiler abnf;
  bool tags = false;
  // One grammar with every feature at once: rule references, weighted alternatives, an optional
  // part and a part repeated one or more times.
  ASSERT_TRUE(abnf.Compile(Abnf("$root = $b ($a | runo $b)<1-> [bamu];"
                                "$a = /2/ bako | /1/ dimu | lesa; $b = [lesa] $a;"),
                           true, false, "", &grammar, &semantics, &tags)
                  .ok());
  const nlp_fst::SymbolTable& words = *grammar->OutputSymbols();
  DecoderGraphCompiler compiler;
  ASSERT_TRUE(
      compiler.Init(words, *phones, *hmms_, scripted_.get(), *context, *grammar, options).ok());
  ASSERT_TRUE(compiler.Build().ok());
  const nlp_fst::StdVectorFst& clg = *compiler.CLGfst();

  // The plain recipe: CL o (word map o the grammar's output side).
  LexiconGraph lexicon;
  ASSERT_TRUE(lexicon.Init(words, *phones, *hmms_, scripted_.get(), *context, options).ok());
  ASSERT_TRUE(lexicon.Build().ok());
  nlp_fst::StdVectorFst word_map(*lexicon.WordMapFst());
  // The word map is the left operand of the next composition, so it is sorted by output label, the
  // side that is matched against the grammar's input.
  nlp_fst::ArcSort(&word_map, nlp_fst::OLabelCompare<StdArc>());
  nlp_fst::StdVectorFst g(*grammar);
  // Composition compares the symbol tables of the two sides that meet. Dropping them leaves labels
  // alone to decide the match.
  g.SetInputSymbols(nullptr);
  g.SetOutputSymbols(nullptr);
  // Copies the output labels to the input side, so the grammar becomes an acceptor of its output
  // words.
  nlp_fst::Project(&g, nlp_fst::ProjectType::OUTPUT);
  nlp_fst::ArcSort(&g, nlp_fst::ILabelCompare<StdArc>());
  nlp_fst::StdVectorFst mapped, plain;
  nlp_fst::Compose(word_map, g, &mapped);
  // Sorted again, because the order by input label is not kept by the composition, and the next
  // one matches on this side.
  nlp_fst::ArcSort(&mapped, nlp_fst::ILabelCompare<StdArc>());
  nlp_fst::Compose(*lexicon.CLfst(), mapped, &plain);

  EXPECT_LT(clg.NumStates(), plain.NumStates());
  EXPECT_LT(InputEpsilons(clg), InputEpsilons(plain));
  // Random paths of either side have the same lowest cost on both.
  bool error = false;
  // Samples 300 paths with a fixed seed, so a failure can be repeated. Costs may differ by 1e-4.
  // The error flag separates a comparison that could not be made from one that found a difference.
  EXPECT_TRUE(nlp_fst::RandEquivalent(clg, plain, 300, 1e-4f, /*seed=*/7,
                                      /*max_length=*/80, &error));
  EXPECT_FALSE(error);
  // Follows the rules as $b = "lesa bako", then one repetition "runo $b" with $b = "dimu", then
  // the optional "bamu".
  EXPECT_THAT(Outputs(clg, words, Hmms("le sa ba ko ru no di mu ba mu")),
              ElementsAre("lesa bako runo dimu bamu"));
}

TEST(MakeSemanticDecoderGraphTest, MergesComposesAndPrunes) {
  // CLG: 7 then 8 (words "a" and "b", or "a" and "c") over the word table.
  auto words = std::make_unique<nlp_fst::SymbolTable>("words");
  words->AddSymbol("<epsilon>", 0);
  words->AddSymbol("a", 1);
  words->AddSymbol("b", 2);
  words->AddSymbol("c", 3);
  nlp_fst::StdVectorFst clg;
  for (int i = 0; i < 3; ++i) clg.AddState();
  clg.SetStart(0);
  // Input labels 7, 8 and 9 have no symbols here; the output labels are the keys of the word
  // table, so 7 gives "a", 8 gives "b" and 9 gives "c".
  clg.AddArc(0, StdArc(7, 1, 0.5f, 1));
  clg.AddArc(1, StdArc(8, 2, 0.0f, 2));
  clg.AddArc(1, StdArc(9, 3, 0.0f, 2));
  clg.SetFinal(2, StdArc::Weight::One());
  // Semantics: "a" then "b" (not "c"), then the tag "T"; "U" is never used.
  nlp_fst::SymbolTable sem_symbols("sem");
  sem_symbols.AddSymbol("<epsilon>", 0);
  // The keys differ from the word table on purpose: "a" is 1 there and 2 here. A composition by
  // raw label would pair "b" with "a", so labels must be matched by name.
  sem_symbols.AddSymbol("T", 1);
  sem_symbols.AddSymbol("a", 2);
  sem_symbols.AddSymbol("b", 3);
  sem_symbols.AddSymbol("c", 4);
  sem_symbols.AddSymbol("U", 5);
  nlp_fst::StdVectorFst sem;
  for (int i = 0; i < 4; ++i) sem.AddState();
  sem.SetStart(0);
  sem.AddArc(0, StdArc(2, 2, 0.0f, 1));
  sem.AddArc(1, StdArc(3, 3, 0.0f, 2));
  sem.AddArc(2, StdArc(0, 1, 0.0f, 3));
  sem.SetFinal(3, StdArc::Weight::One());
  // Sorted by input label, the side on which the semantics meet the words of the CLG.
  nlp_fst::ArcSort(&sem, nlp_fst::ILabelCompare<StdArc>());

  // Both the CLG and the table are replaced through their pointers, so the lines below must read
  // `words` anew.
  MakeSemanticDecoderGraph(&clg, &words, sem, sem_symbols);
  EXPECT_THAT(words->Name(), ::testing::EndsWith("_pruned"));
  // "c" goes because its path has no partner in the semantics, and "U" because no arc carries it.
  EXPECT_EQ(SymbolsOf(*words), (std::set<std::string>{"<epsilon>", "a", "b", "T"}));
  // Label 7 gives "a", 8 gives "b", and the semantic arc without input then adds "T".
  EXPECT_THAT(Outputs(clg, *words, {7, 8}), ElementsAre("a b T"));
  EXPECT_TRUE(Outputs(clg, *words, {7, 9}).empty());
}

// The word strings of at most max_words words (output side) that fst
// accepts.
std::set<std::string> Accepted(const nlp_fst::StdFst& fst, const nlp_fst::SymbolTable& words,
                               int max_words) {
  std::set<std::string> out;
  // Keyed by state and words so far. States are finite and the strings are bounded by max_words,
  // so the search ends even when the FST has cycles.
  std::set<std::pair<int, std::string>> seen;
  std::vector<std::tuple<int, std::vector<std::string>>> todo = {{fst.Start(), {}}};
  while (!todo.empty()) {
    // Copies the entry out, since pop_back destroys it.
    auto [state, path] = todo.back();
    todo.pop_back();
    if (!seen.insert({state, absl::StrJoin(path, " ")}).second) continue;
    if (fst.Final(state) != StdArc::Weight::Zero()) out.insert(absl::StrJoin(path, " "));
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> a(fst, state); !a.Done(); a.Next()) {
      std::vector<std::string> next = path;
      if (a.Value().olabel != 0) next.push_back(words.Find(a.Value().olabel));
      // Longer strings are dropped before they are queued. Arcs without a word do not lengthen the
      // string and are still followed at the limit.
      if (static_cast<int>(next.size()) <= max_words) todo.emplace_back(a.Value().nextstate, next);
    }
  }
  return out;
}

// The acceptor of sphinx_jsgf2fsg's FSM text over its symbol table.
bool ReadSphinxFsm(const std::string& fsm, const std::string& symtab, nlp_fst::StdVectorFst* fst,
                   nlp_fst::SymbolTable* words) {
  std::unique_ptr<nlp_fst::SymbolTable> table(nlp_fst::SymbolTable::ReadText(symtab));
  if (table == nullptr) return false;
  *words = *table;
  std::ifstream in(fsm);
  std::string line;
  // Adds states up to the number asked for, as the text may mention them in any order; for state 4
  // in an empty FST it adds five.
  const auto state = [fst](int s) {
    while (fst->NumStates() <= s) fst->AddState();
    return s;
  };
  while (std::getline(in, line)) {
    const std::vector<std::string> t = absl::StrSplit(line, ' ', absl::SkipEmpty());
    // A line with three or more fields is an arc: from, to, word. Further fields, and so any
    // weight, are ignored, since only the accepted strings are compared. A shorter line names a
    // final state.
    if (t.size() >= 3) {
      const int64_t label = words->Find(t[2]);
      if (label == nlp_fst::kNoSymbol) return false;
      // Both calls of state() finish before AddArc runs, so the two states exist by then.
      fst->AddArc(state(std::stoi(t[0])), StdArc(label, label, 0.0f, state(std::stoi(t[1]))));
    } else if (!t.empty()) {
      fst->SetFinal(state(std::stoi(t[0])), StdArc::Weight::One());
    }
  }
  // State 0 is taken as the start. Text without any state gives false, so the caller cannot
  // mistake it for a grammar.
  if (fst->NumStates() > 0) fst->SetStart(0);
  return fst->NumStates() > 0;
}

// Compiles each generated grammar with AbnfCompiler and its JSGF form with sphinx_jsgf2fsg, then
// compares the strings of at most three words. The program has to be on the PATH.
TEST(GrammarGeneratorTest, BothCompilersAcceptTheSameStrings) {
  const std::string dir = MakeTempDir();
  const struct {
    const char* name;
    grammar_testing::GeneratedGrammar grammar;
  } cases[] = {{"tree", grammar_testing::RuleTree(7, 12)},
               {"loop", grammar_testing::WordLoop(3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<nlp_fst::StdVectorFst> g, sem;
    speech_grammar::AbnfCompiler abnf;
    const Res status = abnf.Compile(Abnf(c.grammar.abnf), false, false, "", &g, &sem);
    ASSERT_TRUE(status.ok()) << status;
    const std::set<std::string> ours = Accepted(*g, *g->OutputSymbols(), 3);

    const std::string base = dir + "/" + c.name;
    {
      // The scope closes the file, so all of it is written before the child process reads it.
      std::ofstream out(base + ".jsgf");
      out << c.grammar.jsgf;
    }
    std::vector<std::string> args = {"sphinx_jsgf2fsg", "-jsgf", base + ".jsgf", "-fsm",
                                      base + ".fsm", "-symtab", base + ".sym"};
    // posix_spawnp wants writable char pointers and a null at the end. They point into the strings
    // of `args`, which must stay unchanged until the call is done.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard error, descriptor 2, to /dev/null to keep its messages out of the
    // test log.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0)
        << "sphinx_jsgf2fsg (sphinxbase-utils) not found";
    posix_spawn_file_actions_destroy(&actions);
    int wait_status = 0;
    // The output files are complete only after the child has ended, so this wait must come before
    // they are read.
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    nlp_fst::StdVectorFst peer;
    nlp_fst::SymbolTable peer_words;
    ASSERT_TRUE(ReadSphinxFsm(base + ".fsm", base + ".sym", &peer, &peer_words));
    const std::set<std::string> theirs = Accepted(peer, peer_words, 3);
    // Two empty sets would compare equal, so this makes sure that the comparison has something to
    // compare.
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, theirs);
  }
}

}  // namespace
}  // namespace vesko
