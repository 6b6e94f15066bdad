// Grammar compilation, ours against a peer, on two synthetic grammars that one
// generator writes in ABNF and in JSGF (speech/vesko3/fst/testing):
//   tree: 1,000 rules, all reachable from the root, over 2,000 words;
//   loop: one rule (w0 | ... | w9999)+ over 10,000 words.
// The lexicon is synthetic (3 to 6 phones out of 40) with a one-state
// identity C.
//   ours, in process: AbnfCompiler::Compile (G and S); the whole
//     GrammarDecoderGraph::Compile plus WriteClgFst (the written CLG);
//   peer, as processes (no shell): sphinx_jsgf2fsg -fsm -symtab for G; then
//     fstcompile of L and of G, fstarcsort of L and fstcompose of the two
//     for the graph (the peer's total is G plus that chain; L's text is
//     written beforehand, untimed).
// Then the compiled CLG, and beside it the plain CL o (word map o G) without
// the grammar side's epsilon removal, determinization and minimization, are
// decoded by the FST decoder over 3-state HMMs for their phone labels and
// 10 s of fixed-seed pass-through frame costs; each graph's size (states,
// input-epsilon arcs), decode time and hypothesis are printed.
// Each figure is the median wall clock of 5 runs. A plain program, one run:
// build it in a Release tree.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "bench/run_child.h"
#include "bench/word_loop.h"
#include "google/protobuf/text_format.h"
#include "speech/decoder/score_cache/pass_through_score_cache.h"
#include "speech/grammar/internal/abnf_compiler.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/fst_decoder.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/fst/decoder_graph_compiler.h"
#include "speech/vesko3/fst/grammar_decoder_graph.h"
#include "speech/vesko3/fst/pron_generator_interface.h"
#include "speech/vesko3/fst/testing/grammar_generator.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlp_fst::StdArc;
namespace gt = vesko::grammar_testing;

// The count excludes "sil" and epsilon, so the highest phone label is kNumPhones + 1 = 41. The
// tables, HMMs and frame dimension below all derive from it.
constexpr int kNumPhones = 40;
// An odd count, so Median returns a time that was really measured: the third smallest of five.
constexpr int kRuns = 5;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Takes the vector by value, so sorting leaves the caller's run order alone. v must not be empty;
// an even size gives the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Serves one fixed pronunciation per word out of a map. The lookup is const and changes nothing,
// so one instance can serve every graph built from the same manager.
class MapGenerator : public vesko::PronGeneratorInterface {
 public:
  explicit MapGenerator(std::map<std::string, std::string> prons) : prons_(std::move(prons)) {}
  vesko::Res Init(const vesko::Params&, const vesko::ResourceManager&) override {
    return vesko::Res();
  }
  vesko::Res GetProns(const std::string& word, std::vector<std::string>* prons) const override {
    auto found = prons_.find(word);
    // An unknown word is reported as an error that carries the word, and prons is left as it was.
    if (found == prons_.end()) return vesko::Res(vesko::NO_PRONUNCIATIONS_FOUND, word);
    prons->push_back(found->second);
    return vesko::Res();
  }

 private:
  std::map<std::string, std::string> prons_;
};

// The models of our side, in a resource manager.
std::unique_ptr<vesko::ResourceManager> Models(const std::map<std::string, std::string>& prons) {
  auto manager = std::make_unique<vesko::ResourceManager>();
  auto phones = std::make_shared<nlp_fst::SymbolTable>("phones");
  // AddSymbol hands out labels in order from 0, so the order here is fixed: epsilon must get 0,
  // "sil" 1 and the phones 2 to 41. WriteLexiconText's +2 and the HMM numbering rely on the same
  // layout.
  phones->AddSymbol("<epsilon>");
  phones->AddSymbol("sil");
  for (const std::string& p : gt::PhoneNames(kNumPhones)) phones->AddSymbol(p);
  auto c = std::make_shared<nlp_fst::StdVectorFst>();
  // The first state added is state 0, which is why the final weight and the arcs below can name 0
  // directly.
  c->SetStart(c->AddState());
  c->SetFinal(0, StdArc::Weight::One());
  for (const auto& item : *phones) {
    // Label 0 is skipped because an epsilon self-loop would be a cycle that consumes nothing.
    // Every other label, "sil" included, maps to itself at no cost.
    if (item.Label() != 0) c->AddArc(0, StdArc(item.Label(), item.Label(), 0.0f, 0));
  }
  auto params = std::make_shared<vesko::GrammarDecoderGraphParams>();
  // These references are the keys under which the objects are stored below, so both must change
  // together. Phones and HMM symbols share one table because C maps each label to itself.
  params->set_phonelist_ref("phones");
  params->set_hmmsyms_ref("phones");
  params->set_pron_generator_ref("prons");
  params->set_c_fst_ref("c");
  // std::any remembers the exact type put into it, so each pointer is first converted to a
  // shared_ptr to the const interface type. Storing the concrete type would make it a different
  // resource type to a reader.
  manager->StoreResource("phones",
                         std::any(std::shared_ptr<const nlp_fst::SymbolTable>(phones)));
  manager->StoreResource("c", std::any(std::shared_ptr<const nlp_fst::StdFst>(c)));
  manager->StoreResource("prons", std::any(std::shared_ptr<const vesko::PronGeneratorInterface>(
                                      std::make_shared<MapGenerator>(prons))));
  manager->StoreResource(
      "grammar_decoder_graph",
      std::any(std::shared_ptr<const vesko::GrammarDecoderGraphParams>(params)));
  return manager;
}

// L as OpenFst text: a word loop over state 0, phone labels p+2 (as in our
// phone table), word labels from the peer's symbol table.
bool WriteLexiconText(const std::string& path, const std::map<std::string, std::string>& prons,
                      const std::string& symtab) {
  std::map<std::string, int> labels;
  // Reads pairs of symbol and number until extraction fails. If the file cannot be opened the map
  // stays empty, and the lexicon then has only its final state.
  std::ifstream in(symtab);
  std::string symbol;
  int label;
  while (in >> symbol >> label) labels[symbol] = label;
  std::string text;
  int next_state = 1;
  for (const auto& [word, pron] : prons) {
    auto found = labels.find(word);
    // A word without a label in the peer's table cannot match any arc of the peer's G, so it gets
    // no path.
    if (found == labels.end()) continue;
    std::vector<std::string> phones = absl::StrSplit(pron, ' ');
    int from = 0;
    for (size_t i = 0; i < phones.size(); ++i) {
      // The last phone returns to state 0, which closes the loop; the others open a fresh state.
      // With next_state at 1, a word labelled 12 whose phones are numbered 3, 4 and 7 gives the
      // arcs "0 1 5 12", "1 2 6 0" and "2 0 9 0".
      const int to = i + 1 == phones.size() ? 0 : next_state++;
      const int phone = std::stoi(phones[i].substr(1)) + 2;
      // The word label sits on the first arc and the rest output epsilon (0), so each pass through
      // the loop emits the word once. A one-phone word becomes a self-loop on state 0.
      absl::StrAppend(&text, from, " ", to, " ", phone, " ", i == 0 ? found->second : 0, "\n");
      from = to;
    }
  }
  // In OpenFst text a line with a lone state marks it final. State 0 is also the start, being the
  // source state of the first arc line.
  absl::StrAppend(&text, "0\n");
  return WriteFile(path, text);
}

// A decoded graph: its size, the median decode time, the hypothesis.
struct Decoded {
  int64_t states = 0, epsilon_arcs = 0;
  double ms = 0;
  std::string hypothesis;
};

// Results for one grammar. The peer fields mean something only while peer_ok is true; on failure
// they keep their zeros. Parts of our side that did not complete keep their defaults as well.
struct Figures {
  double g_ms = 0, clg_ms = 0, peer_g_ms = 0, peer_total_ms = 0;
  int64_t clg_states = 0, clg_arcs = 0, peer_states = 0;
  Decoded compiled, plain;
  bool peer_ok = true;
};

constexpr int kDecodeFrames = 1000;  // 10 s
// Phone labels run from 1 ("sil") to kNumPhones + 1; HMM p reads the
// acoustic states 3p .. 3p + 2.
constexpr int kHmmStates = 3 * (kNumPhones + 2);

// The generator is seeded with a constant, so each call yields the same costs and both graphs are
// decoded against identical input.
std::vector<std::shared_ptr<const vesko::Frame>> DecodeFrames() {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> cost(0.0f, 10.0f);
  std::vector<std::shared_ptr<const vesko::Frame>> frames;
  for (int t = 0; t < kDecodeFrames; ++t) {
    auto frame = std::make_shared<vesko::Frame>();
    frame->index = t;
    // Timestamps are in nanoseconds: 1,000 frames 10,000,000 apart make 10 s.
    frame->timestamp = static_cast<int64_t>(t) * 10000000;
    // The dimension has to cover the highest HMM: label 41 reads states 123 to 125, and 3 * 42 =
    // 126.
    frame->SetDimension(kHmmStates);
    for (float& v : frame->channels[0]) v = cost(random);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Decodes the frames over clg (output labels over words); the wall clock
// of the frames and the final result in ms, or a negative value.
double Decode(const nlp_fst::StdVectorFst& clg, const nlp_fst::SymbolTable& words,
              const std::vector<std::shared_ptr<const vesko::Frame>>& frames,
              std::string* text) {
  // Each call builds its own resources and decoder, so no search state carries over between runs.
  // The manager is declared before the decoder and is therefore destroyed after it.
  vesko::ResourceManager manager;
  std::shared_ptr<speech::ScoreCacheInterface> cache =
      std::make_shared<speech::PassThroughScoreCache>(1.0f);
  manager.StoreResource("score_cache", std::any(cache));
  manager.StoreResource("graph", std::any(std::shared_ptr<const nlp_fst::StdFst>(
                                     std::make_shared<nlp_fst::StdVectorFst>(clg))));
  // The argument is the highest phone label, 41, not the number of phones.
  manager.StoreResource("hmms", std::any(std::shared_ptr<const speech::HmmList>(
                                    std::make_shared<bench::PhoneHmms>(kNumPhones + 1))));
  // A plain table with the same keys (a read-only table cannot be copied).
  auto table = std::make_shared<nlp_fst::SymbolTable>("words");
  // The label is passed explicitly. Letting the table assign its own could renumber the words, and
  // the graph's output labels would then read as different ones.
  for (const auto& item : words) table->AddSymbol(item.Symbol(), item.Label());
  manager.StoreResource("words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(table)));
  vesko::DecoderParams params;
  // The names in quotes are the keys stored above. The bracketed part is an extension of
  // DecoderParams that holds the FST decoder's own settings.
  google::protobuf::TextFormat::ParseFromString(
      "score_cache_ref: 'score_cache' symbol_table_ref: 'words' "
      "[vesko.FstDecoderParams.id] { decoder_fst_ref: 'graph' hmm_list_ref: 'hmms' "
      "search_params { } }",
      &params);
  vesko::FstDecoder decoder;
  if (decoder.Init(&manager, params).IsError()) return -1;
  decoder.Reset();
  // The clock starts after Init and Reset, so copying the graph and setting up the decoder are not
  // counted.
  const auto start = Clock::now();
  for (const auto& frame : frames) {
    if (decoder.AddFrame(frame).IsError()) return -1;
  }
  // FinishSearch runs only if DecodeAll succeeded. On an error return *text is left untouched.
  if (decoder.DecodeAll().IsError() || decoder.FinishSearch().IsError()) return -1;
  std::unique_ptr<vesko::DecoderResult> result =
      decoder.GetResult(true, decoder.RecognitionResultUsesLattice());
  vesko::RecognitionResult recognition;
  decoder.MakeRecognitionResult(result.get(), &recognition);
  // Read after the recognition result is built, so extracting the hypothesis is part of the time.
  const double ms = Ms(start);
  *text = recognition.hypothesis_size() > 0 ? recognition.hypothesis(0).text() : "";
  return ms;
}

// Takes the size from the graph, then decodes the same frames kRuns times. Each successful run
// overwrites the hypothesis, so the last one is kept.
Decoded DecodeMedian(const nlp_fst::StdVectorFst& clg, const nlp_fst::SymbolTable& words) {
  Decoded d;
  d.states = clg.NumStates();
  for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> it(clg); !it.Done(); it.Next()) {
    d.epsilon_arcs += clg.NumInputEpsilons(it.Value());
  }
  const auto frames = DecodeFrames();
  std::vector<double> times;
  for (int r = 0; r < kRuns; ++r) times.push_back(Decode(clg, words, frames, &d.hypothesis));
  // Failed runs are negative and sort first, so the median turns negative once three of the five
  // have failed.
  d.ms = Median(times);
  return d;
}

// CL o (word map o G's output side), composed as they come, over G's words.
std::unique_ptr<nlp_fst::StdVectorFst> PlainClg(const vesko::ResourceManager& manager,
                                                const speech::GrammarInput& input,
                                                std::unique_ptr<nlp_fst::SymbolTable>* words) {
  // Uses the same compiler arguments as the timed run in Measure, so both graphs start from the
  // same grammar.
  std::unique_ptr<nlp_fst::StdVectorFst> g, s;
  speech_grammar::AbnfCompiler abnf;
  if (abnf.Compile(input, true, false, "", &g, &s).IsError()) return nullptr;
  // The copy must be taken before g's symbol tables are cleared below; the caller needs it to turn
  // output labels back into words.
  words->reset(g->OutputSymbols()->Copy());
  vesko::GrammarDecoderGraph graph;
  // This graph is never compiled. It is initialized only to obtain the lexicon parameters that the
  // full compilation reads from the same resources.
  if (graph.InitFromResources(manager).IsError()) return nullptr;
  const nlp_fst::SymbolTable* phones = nullptr;
  const nlp_fst::StdFst* c = nullptr;
  const vesko::PronGeneratorInterface* prons = nullptr;
  if (manager.GetResource("phones", &phones).IsError() ||
      manager.GetResource("c", &c).IsError() || manager.GetResource("prons", &prons).IsError()) {
    return nullptr;
  }
  speech::LexiconTransducerCompilerOptions options;
  options.params = graph.params().lexicon_transducer_params();
  vesko::LexiconGraph lexicon;
  // The phone table is passed twice, matching Models, where phones and HMM symbols refer to the
  // same table.
  if (lexicon.Init(**words, *phones, *phones, prons, *c, options).IsError() ||
      lexicon.Build().IsError()) {
    return nullptr;
  }
  nlp_fst::StdVectorFst word_map(*lexicon.WordMapFst());
  // Composition matches the left side's output labels with the right side's input labels, so the
  // word map is sorted by output. It is a copy because sorting modifies it.
  nlp_fst::ArcSort(&word_map, nlp_fst::OLabelCompare<StdArc>());
  // Compose checks that the symbol tables on the matched sides agree; with none attached, the
  // labels are matched by number alone.
  g->SetInputSymbols(nullptr);
  g->SetOutputSymbols(nullptr);
  // Copies the output labels onto the input side, so G becomes an acceptor over its output words.
  // This has to come before the input sort, since it changes the labels being sorted.
  nlp_fst::Project(g.get(), nlp_fst::ProjectType::OUTPUT);
  nlp_fst::ArcSort(g.get(), nlp_fst::ILabelCompare<StdArc>());
  nlp_fst::StdVectorFst mapped;
  nlp_fst::Compose(word_map, *g, &mapped);
  // Composition gives no useful arc order, so the result is sorted again before it becomes the
  // right side of the next one.
  nlp_fst::ArcSort(&mapped, nlp_fst::ILabelCompare<StdArc>());
  auto clg = std::make_unique<nlp_fst::StdVectorFst>();
  nlp_fst::Compose(*lexicon.CLfst(), mapped, clg.get());
  // Leaves the epsilon arcs, label 0, first in each state.
  nlp_fst::ArcSort(clg.get(), nlp_fst::ILabelCompare<StdArc>());
  return clg;
}

Figures Measure(const std::string& name, const gt::GeneratedGrammar& grammar,
                const std::string& dir) {
  Figures f;
  // One set of pronunciations feeds both our resources and the peer's lexicon text, so the two
  // sides build from the same data.
  const std::map<std::string, std::string> prons =
      gt::SyntheticProns(grammar.words, kNumPhones);
  speech::GrammarInput input;
  input.set_grammar_name(name);
  input.set_type(speech::GrammarInput::ABNF);
  input.mutable_abnf_input()->set_grammar(grammar.abnf);

  std::vector<double> times;
  for (int r = 0; r < kRuns; ++r) {
    std::unique_ptr<nlp_fst::StdVectorFst> g, s;
    speech_grammar::AbnfCompiler compiler;
    const auto start = Clock::now();
    const vesko::Res status = compiler.Compile(input, true, false, "", &g, &s);
    // The time is stored before the status is examined, so there are always kRuns entries for the
    // median.
    times.push_back(Ms(start));
    if (status.IsError()) std::fprintf(stderr, "%s: ABNF compile failed\n", name.c_str());
  }
  f.g_ms = Median(times);

  const auto manager = Models(prons);
  times.clear();
  for (int r = 0; r < kRuns; ++r) {
    vesko::GrammarDecoderGraph graph;
    if (graph.InitFromResources(*manager).IsError()) {
      std::fprintf(stderr, "%s: init failed\n", name.c_str());
      // Leaving early can leave times empty, which is why the median below is guarded.
      break;
    }
    const auto start = Clock::now();
    const vesko::Res compiled = graph.Compile(input);
    // A failed compilation skips the write and passes its own error on, so one check afterwards
    // covers both steps.
    const vesko::Res written = compiled.IsError()
                                   ? compiled
                                   : graph.WriteClgFst(dir + "/" + name + "_clg.fst",
                                                       dir + "/" + name + "_clg.syms");
    times.push_back(Ms(start));
    if (written.IsError()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), written.ToString().c_str());
      break;
    }
    f.clg_states = graph.CLGfst()->NumStates();
    // Reset on every run, because the loop below adds to it; otherwise five runs would report five
    // times the arcs.
    f.clg_arcs = 0;
    for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> it(*graph.CLGfst()); !it.Done();
         it.Next()) {
      f.clg_arcs += graph.CLGfst()->NumArcs(it.Value());
    }
    // Decoding happens once, on the last run and after its time was taken. If an earlier run broke
    // out of the loop, f.compiled keeps its zeros and empty hypothesis.
    if (r + 1 == kRuns) f.compiled = DecodeMedian(*graph.CLGfst(), *graph.OutputSymbols());
  }
  f.clg_ms = times.empty() ? 0 : Median(times);
  std::unique_ptr<nlp_fst::SymbolTable> plain_words;
  const std::unique_ptr<nlp_fst::StdVectorFst> plain = PlainClg(*manager, input, &plain_words);
  if (plain != nullptr) {
    f.plain = DecodeMedian(*plain, *plain_words);
  } else {
    std::fprintf(stderr, "%s: the plain CLG failed\n", name.c_str());
  }

  const std::string base = dir + "/" + name;
  const std::string jsgf = base + ".jsgf", fsm = base + ".fsm", sym = base + ".sym";
  WriteFile(jsgf, grammar.jsgf);
  const std::vector<std::string> g_command = {"sphinx_jsgf2fsg", "-jsgf", jsgf, "-fsm", fsm,
                                              "-symtab", sym};
  // An untimed first run, needed because it writes the symbol table that WriteLexiconText reads
  // next. It also shows early whether the peer can run; if not, our own figures are still
  // returned.
  if (!bench::RunChild(g_command)) {
    f.peer_ok = false;
    return f;
  }
  WriteLexiconText(base + "_l.txt", prons, sym);
  // The order matters, as each command reads files written by earlier ones. L's text already holds
  // numeric labels and needs no table, while G's words are mapped through sym. L is sorted by
  // output label because that is the side fstcompose matches against G.
  const std::vector<std::vector<std::string>> chain = {
      {"fstcompile", base + "_l.txt", base + "_l.fst"},
      {"fstcompile", "--acceptor", "--isymbols=" + sym, "--keep_isymbols=false", fsm,
       base + "_g.fst"},
      {"fstarcsort", "--sort_type=olabel", base + "_l.fst", base + "_ls.fst"},
      {"fstcompose", base + "_ls.fst", base + "_g.fst", base + "_lg.fst"},
  };
  std::vector<double> g_times, total_times;
  for (int r = 0; r < kRuns && f.peer_ok; ++r) {
    // One start time serves both figures: the first reading covers G alone, the second G plus the
    // whole chain.
    const auto start = Clock::now();
    f.peer_ok &= bench::RunChild(g_command);
    g_times.push_back(Ms(start));
    // The &= does not short-circuit, so the remaining commands still run after a failure. The
    // outer loop then stops before another run.
    for (const auto& command : chain) f.peer_ok &= bench::RunChild(command);
    total_times.push_back(Ms(start));
  }
  if (!f.peer_ok) return f;
  f.peer_g_ms = Median(g_times);
  f.peer_total_ms = Median(total_times);
  // Read gives null if the file cannot be loaded, and peer_states then stays 0. CountStates walks
  // the graph because the generic Fst interface has no state count of its own.
  std::unique_ptr<nlp_fst::StdFst> lg(nlp_fst::StdFst::Read(base + "_lg.fst"));
  if (lg != nullptr) f.peer_states = nlp_fst::CountStates(*lg);
  return f;
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so this must be a writable array, and dir points into it.
  char pattern[] = "/tmp/grammar_compile_bench_XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return 1;
  const std::vector<std::pair<std::string, gt::GeneratedGrammar>> grammars = {
      {"tree", gt::RuleTree(1000, 2000)}, {"loop", gt::WordLoop(10000)}};
  std::printf("grammar   G ms (ours / sphinx_jsgf2fsg)   CLG written ms (ours / peer chain)"
              "   CLG states, arcs   peer LG states\n");
  bool all_met = true;
  for (const auto& [name, grammar] : grammars) {
    const Figures f = Measure(name, grammar, dir);
    // The pairs hold references to f's members, which avoids copying the hypotheses; f outlives
    // the loop.
    for (const auto& [what, d] : {std::pair<const char*, const Decoded&>("compiled", f.compiled),
                                  std::pair<const char*, const Decoded&>("plain", f.plain)}) {
      // Prints the hypothesis's full length but at most its first 50 characters.
      std::printf("%-8s  %-8s CLG %lld states, %lld input-epsilon arcs; decode of %d frames "
                  "%.1f ms; hypothesis (%zu characters) \"%.50s\"\n",
                  name.c_str(), what, static_cast<long long>(d.states),
                  static_cast<long long>(d.epsilon_arcs), kDecodeFrames, d.ms,
                  d.hypothesis.size(), d.hypothesis.c_str());
    }
    // A compiled time of 120 ms against a plain one of 200 ms prints 0.600. If the plain decode
    // has no positive time the ratio prints as 0.000, avoiding a division by zero.
    std::printf("%-8s  decode time compiled / plain: %.3f; same hypothesis: %s\n", name.c_str(),
                f.plain.ms > 0 ? f.compiled.ms / f.plain.ms : 0.0,
                f.compiled.hypothesis == f.plain.hypothesis ? "yes" : "NO");
    // A peer failure counts as a missed target, but our two times are still printed and the next
    // grammar is still measured.
    if (!f.peer_ok) {
      std::printf("%-8s  %8.1f / peer failed          %8.1f / peer failed\n", name.c_str(),
                  f.g_ms, f.clg_ms);
      all_met = false;
      continue;
    }
    // Both comparisons must hold for the same grammar, and a tie counts as met. One miss keeps
    // all_met false for the rest of the program.
    const bool met = f.g_ms <= f.peer_g_ms && f.clg_ms <= f.peer_total_ms;
    all_met &= met;
    std::printf("%-8s  %8.1f / %8.1f                %8.1f / %8.1f             %lld, %lld   %lld  %s\n",
                name.c_str(), f.g_ms, f.peer_g_ms, f.clg_ms, f.peer_total_ms,
                static_cast<long long>(f.clg_states), static_cast<long long>(f.clg_arcs),
                static_cast<long long>(f.peer_states), met ? "met" : "NOT met");
  }
  std::printf("target (G within sphinx_jsgf2fsg, written CLG within the peer chain): %s\n",
              all_met ? "met" : "NOT met");
  // The exit status does not reflect the target: a miss is only printed, and 1 is returned only
  // when the temporary directory cannot be created.
  return 0;
}
