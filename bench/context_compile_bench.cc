// Compiling a session's contact list into its class FST.
//
// Inputs: 1,000 and 10,000 synthetic contacts of one to three words, each
// word two syllables of a 50-syllable inventory, written capitalized; the
// dictionary generator over a text dictionary of every two-syllable word,
// which the bench writes; the ASCII phrase cleaner as contacts normalizer.
//
// Timed, median and p90 over the runs:
//   - ContactsModel::CompileToResourceManager into a new session manager;
//   - the same work split by stage: extraction (context and phrases),
//     dictionary, G (weights and grammar; determinization and minimization),
//     lexicon compile, compositions (word map o G, CL o that, one table),
//     reweighting (alpha 1, beta 2), storing;
//   - the peer: the same FST work with OpenFst alone, on the same
//     pronunciations, as a class-grammar recipe of the command-line tools
//     would do it: L the closure of the pronunciation paths, G the union of
//     the phrase paths, both determinized (labels encoded) and minimized,
//     then composed, connected and sorted.
// And the session set-up of the contacts example recognizer
// (tools/example_contacts.h, written into a temporary directory): its
// "Context" and "DynamicDecoderGraph" session resources built into a new
// session manager for a session whose context holds 1,000 contacts of one
// to three names of two example units each (target: under 40 ms median).
//
// Usage: context_compile_bench [runs]   (run it on one core: taskset -c 0)
// context_compile_class_fst_bench is the same program without the session
// set-up rows, linked from the context components alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer_compiler.h"
#include "google/protobuf/text_format.h"
#ifndef CONTEXT_COMPILE_CLASS_FST_ONLY
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#endif
#include "speech/vesko3/context/ascii_phrase_cleaner.h"
#include "speech/vesko3/context/contacts_model.h"
#include "speech/vesko3/fst/pron_generator.h"
#include "speech/vesko3/fst/pron_generator_params.pb.h"
#ifndef CONTEXT_COMPILE_CLASS_FST_ONLY
#include "tools/example_contacts.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using speech::common::RecognitionContext;
using speech::common::RequestContext_DynamicClassContext;

// Ten consonants and five vowels give 50 syllables, so Words() returns 50 * 50 = 2,500 entries.
// The letters double as phone names: Words() writes them into the pronunciations and MakeSetup
// adds them to the phone table, so a letter added here reaches both.
const char* const kConsonants[] = {"k", "s", "n", "d", "m", "r", "l", "t", "p", "b"};
const char* const kVowels[] = {"a", "o", "i", "u", "e"};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Samples of one measured quantity in milliseconds, one entry per run, in run order.
struct Times {
  std::vector<double> ms;
  double Quantile(double q) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // Takes the sample at index floor(q * size) of the sorted copy, without interpolation. With 21
    // runs the median is index 10, the true middle, and p90 is index 18 (0.9 * 21 = 18.9). With 7
    // runs p90 is index 6, the slowest run. The min keeps q = 1 on the last sample.
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
  }
};

// Every two-syllable word: ("kosa", "k o s a").
std::vector<std::pair<std::string, std::string>> Words() {
  std::vector<std::pair<std::string, std::string>> words;
  for (const char* c1 : kConsonants) {
    for (const char* v1 : kVowels) {
      for (const char* c2 : kConsonants) {
        for (const char* v2 : kVowels) {
          words.emplace_back(std::string(c1) + v1 + c2 + v2,
                             std::string(c1) + " " + v1 + " " + c2 + " " + v2);
        }
      }
    }
  }
  return words;
}

// Builds a recognition context with a single TOP_CONTACTS request of n names. The generator is
// seeded with n, so repeated calls with one size draw the same list and the timings of different
// runs compare like with like. Words are drawn with replacement, so a name can occur more than
// once.
RecognitionContext Contacts(int n, const std::vector<std::pair<std::string, std::string>>& words) {
  std::mt19937 random(n);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(1, 3);
  RecognitionContext context;
  auto* request = context.add_request_context();
  request->set_type(speech::common::RequestContext::TOP_CONTACTS);
  for (int i = 0; i < n; ++i) {
    std::string name;
    for (int w = length(random); w > 0; --w) {
      std::string word = words[pick(random)].first;
      // Only the first letter changes, "kosa" to "Kosa", so the written name differs from the
      // lowercase spelling in the dictionary. The arithmetic relies on the word starting with a
      // lowercase ASCII letter, which holds for the entries of Words().
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      name += (name.empty() ? "" : " ") + word;
    }
    auto* contact = request->mutable_top_contacts_context()->add_top_contact();
    contact->set_name(name);
    // Affinities cycle through 1 to 7 by position: contact 0 gets 1, contact 6 gets 7 and contact
    // 7 gets 1 again.
    contact->set_affinity(1.0f + static_cast<float>(i % 7));
  }
  return context;
}

// The cleaner as the contacts model's verbalizer uses it.
class Verbalizer : public vesko::TextTransformer {
 public:
  explicit Verbalizer(const vesko::RuntimeNormalizer* normalizer) : normalizer_(normalizer) {}
  // Appends exactly one alternative, the normalized text with weight 1, and ignores the integer
  // argument. If the normalizer fails, its status is returned before the append, so the results
  // stay as they were.
  speech::Status Transform(const std::string& text, int,
                           std::vector<std::pair<std::string, float>>* results) const override {
    vesko::NormalizedText record;
    record.set_text(text);
    RETURN_IF_ERROR(normalizer_->Normalize(&record));
    results->emplace_back(record.text(), 1.0f);
    return speech::Status();
  }

 private:
  // Not owned; in Stages it points at the cleaner inside Setup, which outlives the verbalizer.
  const vesko::RuntimeNormalizer* normalizer_;
};

// The long-lived objects that the runs share. The model is built from raw pointers to the
// generator, the phone table and the cleaner, so it is declared last: members are destroyed in
// reverse order, and the model goes before what it points to. The phone table and cleaner are held
// by value, so a Setup must stay at one address once the model exists; MakeSetup therefore returns
// it on the heap.
struct Setup {
  std::unique_ptr<vesko::PronGenerator> generator;
  nlp_fst::SymbolTable phones{"phones"};
  nlp_fst::SymbolTable empty{"<unspecified>"};
  vesko::AsciiPhraseCleaner cleaner;
  std::unique_ptr<vesko::ContactsModel> model;
};

// Writes the dictionary, loads it into the generator and wires up the contacts model. The
// directory must already exist. A dictionary that does not load ends the program, since no later
// measurement could run.
std::unique_ptr<Setup> MakeSetup(const std::string& dir) {
  auto setup = std::make_unique<Setup>();
  std::ofstream dict(dir + "/contacts.dict");
  for (const auto& [word, phones] : Words()) dict << word << " " << phones << "\n";
  // Closing flushes the stream; the generator reads the same file by name in Init below and could
  // otherwise see a truncated dictionary.
  dict.close();
  vesko::Params params;
  params.MutableExtension(vesko::PronGeneratorParams::id)
      ->set_dictionary_filename(dir + "/contacts.dict");
  setup->generator = std::make_unique<vesko::PronGenerator>();
  vesko::ResourceManager none;
  const speech::Status status = setup->generator->Init(params, none);
  if (!status.ok()) {
    std::fprintf(stderr, "generator: %s\n", status.ToString().c_str());
    std::exit(1);
  }
  // Added first so that it gets label 0, which OpenFst reserves for epsilon. The following symbols
  // are numbered in order of insertion: sil is 1, the consonants are 2 to 11 and the vowels 12 to
  // 16.
  setup->phones.AddSymbol("<epsilon>");
  setup->phones.AddSymbol("sil");
  for (const char* c : kConsonants) setup->phones.AddSymbol(c);
  for (const char* v : kVowels) setup->phones.AddSymbol(v);
  vesko::DynamicClassParams class_params;
  class_params.set_class_type(RequestContext_DynamicClassContext::CONTACT_NAME);
  // Run and Stages spell out these two names behind the prefix "ctx.", so a change here has to be
  // made there as well.
  class_params.set_output_fst_resource_name("contacts_fst");
  class_params.set_output_syms_resource_name("contacts_wordlist");
  setup->model = std::make_unique<vesko::ContactsModel>(setup->generator.get(), &setup->phones,
                                                        &setup->cleaner, class_params);
  return setup;
}

// The peer recipe on the dictionary's pronunciations and the accepted
// phrases' spoken tokens.
void Peer(const speech::PronDict& dict, const std::vector<vesko::TranscribablePhrase>& phrases) {
  nlp_fst::SymbolTable units(*dict.phone_table());
  nlp_fst::SymbolTable tokens("tokens");
  // Takes label 0, so that no real token is numbered as epsilon; the same holds for the written
  // table below.
  tokens.AddSymbol("<epsilon>");
  nlp_fst::SymbolTable written("written");
  written.AddSymbol("<epsilon>");
  // L: phones to tokens, the word on the first arc.
  StdVectorFst lexicon;
  const auto start = lexicon.AddState();
  lexicon.SetStart(start);
  lexicon.SetFinal(start, StdArc::Weight::One());
  for (const auto& [word, entry] : dict) {
    const auto word_label = tokens.AddSymbol(word);
    for (const auto& pron : entry.prons) {
      auto state = start;
      std::vector<std::string> phones = absl::StrSplit(pron.text, ' ');
      for (size_t i = 0; i < phones.size(); ++i) {
        // The last phone leads back to the start state, which gives the closure without epsilon
        // arcs. "k o s a" adds three states and four arcs: k with the word label, then o, s and a
        // with output 0, the last one returning to the start.
        const auto next = i + 1 == phones.size() ? start : lexicon.AddState();
        lexicon.AddArc(state, StdArc(units.Find(phones[i]), i == 0 ? word_label : 0,
                                     StdArc::Weight::One(), next));
        state = next;
      }
    }
  }
  // G: the union of the phrase paths, tokens to written words.
  StdVectorFst grammar;
  const auto g_start = grammar.AddState();
  const auto g_final = grammar.AddState();
  grammar.SetStart(g_start);
  grammar.SetFinal(g_final, StdArc::Weight::One());
  for (const auto& phrase : phrases) {
    const auto& w = phrase.written_phrase();
    vesko::SpokenPhrase spoken = phrase.spoken_phrase();
    // Fills in the spoken forms on a local copy, leaving the caller's phrase untouched. A phrase
    // for which this fails is left out of the peer's grammar.
    if (!vesko::FillUnspokenForms(w, &spoken).ok()) continue;
    auto state = g_start;
    for (int i = 0; i < w.written_word_size(); ++i) {
      const auto next = i + 1 == w.written_word_size() ? g_final : grammar.AddState();
      const auto out = written.AddSymbol(w.written_word(i));
      // Token labels come from the lexicon loop above, so L has to be built before G. Only the
      // first spoken variant of a word is used. The phrase weight sits on the last arc as a
      // negative log: a weight of 0.5 costs about 0.69, and the earlier arcs cost 0.
      grammar.AddArc(state, StdArc(tokens.Find(spoken.spoken_forms(i).variant(0)), out,
                                   i + 1 == w.written_word_size() ? -std::log(w.weight()) : 0.0f,
                                   next));
      state = next;
    }
  }
  // Encoding fuses the input and output label of an arc into one, so determinization sees an
  // acceptor and does not fail on equal inputs with different outputs. Minimize needs the
  // deterministic result, and Decode must come last to restore the label pairs. Arcs with the same
  // input but different outputs stay separate.
  for (StdVectorFst* fst : {&lexicon, &grammar}) {
    nlp_fst::EncodeMapper<StdArc> encoder(nlp_fst::kEncodeLabels);
    nlp_fst::Encode(fst, &encoder);
    StdVectorFst determinized;
    nlp_fst::Determinize(*fst, &determinized);
    nlp_fst::Minimize(&determinized);
    nlp_fst::Decode(&determinized, encoder);
    *fst = determinized;
  }
  // Compose matches the lexicon's outputs against the grammar's inputs and needs one of those
  // sides sorted. Decoding leaves no guaranteed order, so the sort comes after the loop.
  nlp_fst::ArcSort(&lexicon, nlp_fst::OLabelCompare<StdArc>());
  StdVectorFst composed;
  nlp_fst::Compose(lexicon, grammar, &composed);
  nlp_fst::Connect(&composed);
  nlp_fst::ArcSort(&composed, nlp_fst::ILabelCompare<StdArc>());
}

// The names below are indexed by the argument of lap() in Stages, 0 to 7. A stage added or moved
// there needs the same change here, and in the sum over stages 2 to 5 in Run.
constexpr int kStages = 8;
const char* const kStageNames[kStages] = {
    "extraction", "dictionary",   "G (weights, build)", "G (determinize, minimize)",
    "lexicon",    "compositions", "reweighting",        "storing"};

// One compile, stage by stage, as the contacts model runs it.
void Stages(const Setup& setup, const RecognitionContext& context, double* ms,
            double* peer_ms) {
  const vesko::DynamicClassModel& inner = setup.model->inner_model();
  Verbalizer verbalizer(&setup.cleaner);
  const vesko::DynamicClassPhraseExtractor extractor({}, &verbalizer, 1, 1);
  const vesko::PhraseCompiler compiler(setup.generator.get(), &setup.phones, &setup.empty,
                                       &setup.empty);
  // The clock starts after the extractor and the phrase compiler are constructed, so their
  // construction is charged to no stage.
  auto t = Clock::now();
  // Ends one stage and starts the next at the same instant, so whatever stands between two laps
  // counts towards the later one, including local declarations.
  auto lap = [&](int stage) {
    const auto now = Clock::now();
    ms[stage] = Ms(now - t);
    t = now;
  };
  RequestContext_DynamicClassContext class_context;
  (void)inner.ExtractClassContext(context.request_context(),
                                  RequestContext_DynamicClassContext::CONTACT_NAME,
                                  &class_context);
  std::vector<vesko::TranscribablePhrase> phrases;
  (void)extractor.Extract(class_context, &phrases);
  lap(0);
  speech::PronDict dict;
  // Filled together with the dictionary. The grammar stages and the peer both work from this list
  // rather than from the extracted phrases.
  std::vector<vesko::TranscribablePhrase> accepted;
  compiler.BuildPronDict(phrases, &dict, &accepted);
  lap(1);
  // Has to precede BuildGrammar, which reads the phrases' weights. It works on the accepted list
  // in place, so Peer later starts from the same weights.
  vesko::PhraseCompiler::NormalizeWeights(&accepted);
  StdVectorFst grammar;
  vesko::PhraseCompiler::BuildGrammar(accepted, &grammar);
  lap(2);
  vesko::PhraseCompiler::OptimizeGrammar(&grammar);
  lap(3);
  speech::LexiconTransducerCompilerOptions options;
  auto& p = options.params;
  p.set_closure_silence("sil.monophone");
  p.set_composed_word_delimiter("");
  p.set_determinize_cl(true);
  p.set_label_lookahead(true);
  p.set_unique_pronunciations(true);
  p.set_compact_lexicon(true);
  p.set_use_disambiguation(false);
  // The word list is the grammar's input symbol table, so the grammar has to be built before the
  // lexicon. The dictionary is passed by pointer and stays alive until the function ends.
  speech::LexiconTransducerCompiler lexicon(*grammar.InputSymbols(), *dict.phone_table(), &dict,
                                            nullptr, options);
  (void)lexicon.Init();
  (void)lexicon.Compile();
  lap(4);
  StdVectorFst words;
  nlp_fst::Compose(*lexicon.WordMapFst(), grammar, &words);
  // The next composition matches the outputs of CL against the inputs of this FST, so it is sorted
  // by input label first; a composition result has no guaranteed arc order.
  nlp_fst::ArcSort(&words, nlp_fst::ILabelCompare<StdArc>());
  auto fst = std::make_unique<StdVectorFst>();
  nlp_fst::Compose(*lexicon.CLfst(), words, fst.get());
  // One table serves both sides of the class FST. The copy keeps the labels of the written words;
  // the phones are then added and numbered after them, with a symbol present in both tables kept
  // once. Phone labels therefore change, which is why the FST is relabelled below.
  std::unique_ptr<nlp_fst::SymbolTable> merged(grammar.OutputSymbols()->Copy());
  merged->AddTable(*dict.phone_table());
  // Maps both sides by symbol from the old tables to the merged one. The false arguments leave the
  // new tables unattached, so the two calls below attach them.
  nlp_fst::Relabel(fst.get(), dict.phone_table(), merged.get(), "", false,
                   grammar.OutputSymbols(), merged.get(), "", false);
  fst->SetInputSymbols(merged.get());
  fst->SetOutputSymbols(merged.get());
  // Must follow Relabel, since the new phone numbers can change the order of the input labels.
  nlp_fst::ArcSort(fst.get(), nlp_fst::ILabelCompare<StdArc>());
  lap(5);
  vesko::ReweightClassFst(fst.get(), 1.0f, 2.0f);
  lap(6);
  // Local to this function and separate from the manager in Run, so the same resource names can be
  // stored again here.
  vesko::ResourceManager session;
  // Ownership moves to a pointer of the base type that the resource is registered under; fst is
  // null from here on, and merged likewise after its move below.
  std::unique_ptr<nlp_fst::StdFst> stored(std::move(fst));
  (void)vesko::AddResourceToManager<nlp_fst::StdFst, const nlp_fst::StdFst>("ctx.contacts_fst",
                                                                          &stored, &session);
  std::unique_ptr<nlp_fst::SymbolTable> table(std::move(merged));
  (void)vesko::AddResourceToManager<nlp_fst::SymbolTable, const nlp_fst::SymbolTable>(
      "ctx.contacts_wordlist", &table, &session);
  lap(7);
  // The peer gets the finished dictionary and accepted phrases, so its time excludes extraction
  // and pronunciation look-up. The time does include freeing its FSTs, as they are local to Peer.
  const auto peer_start = Clock::now();
  Peer(dict, accepted);
  *peer_ms = Ms(Clock::now() - peer_start);
}

// Measures one contact list size. A run times the complete compile, then repeats the work stage by
// stage, so the stage figures come from a second pass and their medians need not add up to the
// total.
void Run(const Setup& setup, int contacts, int runs) {
  const RecognitionContext context = Contacts(contacts, Words());
  Times total;
  Times stages[kStages];
  Times ours;
  Times peer;
  size_t states = 0;
  for (int r = 0; r < runs; ++r) {
    // A new manager per run, so the class resources are stored into an empty one; it is destroyed
    // outside the timed span.
    vesko::ResourceManager session;
    const auto start = Clock::now();
    const speech::Status status = setup.model->CompileToResourceManager("ctx", context, &session);
    total.ms.push_back(Ms(Clock::now() - start));
    if (!status.ok()) {
      std::fprintf(stderr, "compile: %s\n", status.ToString().c_str());
      std::exit(1);
    }
    const nlp_fst::StdFst* fst = nullptr;
    (void)session.GetResource("ctx.contacts_fst", &fst);
    states = nlp_fst::CountStates(*fst);
    double ms[kStages];
    double peer_ms = 0;
    Stages(setup, context, ms, &peer_ms);
    for (int s = 0; s < kStages; ++s) stages[s].ms.push_back(ms[s]);
    // G, lexicon and compositions, the part the peer also does. Adding within a run and taking the
    // median afterwards differs from adding medians: stages of 1, 2, 9 and 9, 1, 2 ms give sums
    // 10, 3, 11 with median 10, while their medians add up to 4.
    ours.ms.push_back(ms[2] + ms[3] + ms[4] + ms[5]);
    peer.ms.push_back(peer_ms);
  }
  std::printf("%d contacts (%zu class FST states), %d runs\n", contacts, states, runs);
  std::printf("  CompileToResourceManager   median %8.2f ms  p90 %8.2f ms\n",
              total.Quantile(0.5), total.Quantile(0.9));
  for (int s = 0; s < kStages; ++s) {
    std::printf("    %-24s median %8.2f ms  p90 %8.2f ms\n", kStageNames[s],
                stages[s].Quantile(0.5), stages[s].Quantile(0.9));
  }
  std::printf("  our FST stages (G+lexicon+compositions) median %8.2f ms\n", ours.Quantile(0.5));
  std::printf("  OpenFst peer recipe                     median %8.2f ms  p90 %8.2f ms\n",
              peer.Quantile(0.5), peer.Quantile(0.9));
  // A ratio of the two medians; below 1 means the stages here are faster than the peer.
  std::printf("  ours / peer %.2f\n", ours.Quantile(0.5) / peer.Quantile(0.5));
}

#ifndef CONTEXT_COMPILE_CLASS_FST_ONLY
// 1,000 contacts over the example units: one to three capitalized names of
// two units each.
RecognitionContext ExampleContacts(int n) {
  const auto& units = vesko::example_models::ExampleInventory().units;
  std::mt19937 random(n);
  // Starts at 1, so the first unit of the inventory is never drawn; the inventory must hold at
  // least two units.
  std::uniform_int_distribution<size_t> unit(1, units.size() - 1);
  std::uniform_int_distribution<int> length(1, 3);
  RecognitionContext context;
  auto* request = context.add_request_context();
  request->set_type(speech::common::RequestContext::TOP_CONTACTS);
  for (int i = 0; i < n; ++i) {
    std::string name;
    for (int w = length(random); w > 0; --w) {
      std::string word = units[unit(random)].name + units[unit(random)].name;
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      name += (name.empty() ? "" : " ") + word;
    }
    request->mutable_top_contacts_context()->add_top_contact()->set_name(name);
  }
  return context;
}

// The contacts example's session set-up: "Context" then "DynamicDecoderGraph"
// into a new session manager under the shared one.
void SessionSetup(const std::string& dir, int contacts, int runs) {
  // Writes the example's models, loads its shared resources once, then times only the session
  // resources. A failure at one of the checked steps ends the program.
  vesko::example_models::GeneratorReport report;
  const vesko::Res written = vesko::example_models::WriteContactsModels(dir, &report);
  if (!written.ok()) {
    std::fprintf(stderr, "contacts example: %s\n", written.ToString().c_str());
    std::exit(1);
  }
  const std::string pipeline = dir + "/example_contacts_recognizer.txt";
  vesko::ResourceManager* raw = nullptr;
  if (vesko::CreateResourceManagerFromFile(pipeline, {dir}, &raw)) {
    std::fprintf(stderr, "contacts example: the resources do not load\n");
    std::exit(1);
  }
  // Sessions refer to this manager as their parent through a raw pointer, so it is declared
  // outside the loop and outlives them.
  const std::unique_ptr<vesko::ResourceManager> shared(raw);
  vesko::PipelineDef def;
  google::protobuf::TextFormat::ParseFromString(
      vesko::example_models::ContactsRecognizerPipelineText(), &def);
  // Keeps the order of the pipeline definition, which is also the build order below, where the
  // resources go into the same session manager one after the other.
  std::vector<vesko::ResourceDef> session_defs;
  for (const vesko::ResourceDef& r : def.session_resource()) {
    if (r.classname() == "Context" || r.classname() == "DynamicDecoderGraph") {
      session_defs.push_back(r);
    }
  }
  // Filled once before the loop, so generating the contacts is not part of the measured set-up.
  vesko::Params params;
  *params.MutableExtension(vesko::RecognizerSessionParams::id)->mutable_recognition_context() =
      ExampleContacts(contacts);
  Times total;
  std::vector<Times> each(session_defs.size());
  for (int r = 0; r < runs; ++r) {
    vesko::ResourceManager session;
    session.set_parent(shared.get());
    const auto start = Clock::now();
    // The first resource is timed from the same instant as the total, so the per-resource times of
    // a run add up to nearly its total.
    auto t = start;
    for (size_t i = 0; i < session_defs.size(); ++i) {
      const vesko::Res status =
          vesko::ResourceManager::BuildSessionResource(session_defs[i], params, &session);
      if (!status.ok()) {
        std::fprintf(stderr, "session set-up: %s\n", status.ToString().c_str());
        std::exit(1);
      }
      const auto now = Clock::now();
      each[i].ms.push_back(Ms(now - t));
      t = now;
    }
    total.ms.push_back(Ms(Clock::now() - start));
  }
  std::printf("contacts example session set-up (Context + DynamicDecoderGraph), %d contacts, "
              "%d runs\n", contacts, runs);
  std::printf("  session set-up             median %8.2f ms  p90 %8.2f ms  (target < 40 ms)\n",
              total.Quantile(0.5), total.Quantile(0.9));
  for (size_t i = 0; i < session_defs.size(); ++i) {
    std::printf("    %-24s median %8.2f ms  p90 %8.2f ms\n",
                session_defs[i].classname().c_str(), each[i].Quantile(0.5),
                each[i].Quantile(0.9));
  }
}

#endif  // CONTEXT_COMPILE_CLASS_FST_ONLY

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  const std::string dir =
      (std::filesystem::temp_directory_path() / "context_compile_bench").string();
  // Accepts a directory that already exists, such as one left by a run that ended through
  // std::exit, which skips the removal at the end; the dictionary file is then overwritten.
  std::filesystem::create_directories(dir);
  const std::unique_ptr<Setup> setup = MakeSetup(dir);
  Run(*setup, 1000, runs);
  // The larger list gets a third of the runs but at least three: 21 gives 7, and 6 gives 3 rather
  // than 2.
  Run(*setup, 10000, std::max(3, runs / 3));
#ifndef CONTEXT_COMPILE_CLASS_FST_ONLY
  std::filesystem::create_directories(dir + "/contacts_example");
  SessionSetup(dir + "/contacts_example", 1000, runs);
#endif
  std::filesystem::remove_all(dir);
  return 0;
}
