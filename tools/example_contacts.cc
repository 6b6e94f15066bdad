/*
 * Generates the files of an example recognizer that accepts contact names after the word "bako":
 * the decoding graph, symbol tables, dictionary, pipeline definitions and test audio.
 * WriteContactsModels drives it all, and the helpers above it supply the pieces. They share one
 * numbering taken from the order of ExampleInventory(): word w has label w + 1 in the lexicon, the
 * root graph and both word tables, so these must change together. The pipeline texts refer to the
 * written files by name. Files are recorded in the report as they are written, and the first error
 * ends the run.
 */
#include "tools/example_contacts.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "file/file.h"
#include "speech/common/error_codes.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/portable/fst/nlp_fst.h"
#include "tools/wav_file.h"

namespace vesko {
namespace example_models {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using Label = StdArc::Label;

// Graph cost of entering a word, as in the word-loop graph; "bako $CONTACT"
// costs one word, so a contact is cheaper than the same units as words.
constexpr float kWordCost = 1.0f;
// The same spelling stands in the replace_pair of kSessionResources, and the two have to agree.
constexpr char kNonTerminal[] = "$CONTACT";

Res WriteFile(const std::string& path, const std::string& bytes, GeneratorReport* report) {
  // Replaced whole, as the library writes its products: a recognizer may
  // have the earlier file mapped.
  if (!file::ReplaceContents(path, bytes).ok()) return Res(FILE_WRITE_ERROR, "cannot write " + path);
  report->files.emplace_back(path, static_cast<int64_t>(bytes.size()));
  return Res();
}

Res Written(bool ok, const std::string& path, GeneratorReport* report) {
  // For files that another writer has produced, with ok as that writer's result. The error_code
  // overload reports a missing file without throwing, and size is used only after both checks have
  // passed.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (!ok || error) return Res(FILE_WRITE_ERROR, "cannot write " + path);
  report->files.emplace_back(path, static_cast<int64_t>(size));
  return Res();
}

// Verbal words: <epsilon>, the vocabulary words (their word-table keys),
// then one monophone word per unit other than silence.
Label MonophoneLabel(int32_t unit) {
  // Words take the labels 1 to words.size(), so with 10 words unit 1 gets label 11. Unit 0 would
  // fall on the last word's label, which is why callers start at unit 1.
  return static_cast<Label>(ExampleInventory().words.size()) + unit;
}

nlp_fst::SymbolTable VerbalWords() {
  const Inventory& inv = ExampleInventory();
  nlp_fst::SymbolTable table("verbal_words");
  table.AddSymbol("<epsilon>", 0);
  for (size_t w = 0; w < inv.words.size(); ++w) {
    table.AddSymbol(inv.words[w].name, static_cast<int64_t>(w) + 1);
  }
  for (size_t u = 1; u < inv.units.size(); ++u) {
    table.AddSymbol(inv.units[u].name + ".monophone", MonophoneLabel(static_cast<int32_t>(u)));
  }
  return table;
}

// Main words: <epsilon>, the vocabulary words, then the non-terminal.
Label NonTerminalLabel() { return static_cast<Label>(ExampleInventory().words.size()) + 1; }

nlp_fst::SymbolTable MainWords() {
  const Inventory& inv = ExampleInventory();
  nlp_fst::SymbolTable table("main_words");
  table.AddSymbol("<epsilon>", 0);
  for (size_t w = 0; w < inv.words.size(); ++w) {
    table.AddSymbol(inv.words[w].name, static_cast<int64_t>(w) + 1);
  }
  // This number equals MonophoneLabel(1). The two do not clash because they belong to different
  // tables, verbal words on the root's input side and main words on its output side.
  table.AddSymbol(kNonTerminal, NonTerminalLabel());
  return table;
}

// HMM labels in, verbal words out: optional silence between words, each
// word with its label on its first arc, and each unit alone as its
// monophone word.
StdVectorFst Lexicon() {
  const Inventory& inv = ExampleInventory();
  StdVectorFst l;
  const int loop = l.AddState();
  l.SetStart(loop);
  l.SetFinal(loop, StdArc::Weight::One());
  l.AddArc(loop, StdArc(HmmOfUnit(kSilenceUnit), 0, StdArc::Weight::One(), loop));
  for (size_t w = 0; w < inv.words.size(); ++w) {
    const std::vector<int32_t>& units = inv.words[w].units;
    int from = loop;
    // A word's arcs leave the loop state and come back to it, so a word of three units adds two
    // new states. Its label sits on the first arc and the remaining arcs output 0, which makes the
    // word appear once.
    for (size_t i = 0; i < units.size(); ++i) {
      const int to = i + 1 == units.size() ? loop : l.AddState();
      l.AddArc(from, StdArc(HmmOfUnit(units[i]), i == 0 ? static_cast<Label>(w) + 1 : 0,
                            StdArc::Weight::One(), to));
      from = to;
    }
  }
  for (size_t u = 1; u < inv.units.size(); ++u) {
    const int32_t unit = static_cast<int32_t>(u);
    l.AddArc(loop, StdArc(HmmOfUnit(unit), MonophoneLabel(unit), StdArc::Weight::One(), loop));
  }
  // Done after the last arc is added. The output side is the one that is matched against the root
  // and class FSTs.
  nlp_fst::ArcSort(&l, nlp_fst::OLabelCompare<StdArc>());
  return l;
}

// The word loop plus "bako $CONTACT", verbal words in, main words out.
StdVectorFst Root() {
  const Inventory& inv = ExampleInventory();
  StdVectorFst g;
  const int loop = g.AddState();
  const int after_bako = g.AddState();
  g.SetStart(loop);
  g.SetFinal(loop, StdArc::Weight::One());
  for (size_t w = 0; w < inv.words.size(); ++w) {
    const Label label = static_cast<Label>(w) + 1;
    g.AddArc(loop, StdArc(label, label, kWordCost, loop));
  }
  const Label bako = WordIndex("bako") + 1;
  // "bako" now has two arcs out of the loop. The one above returns to the loop, so ordinary words
  // may follow; this one leads to a state that is not final and whose sole exit is the
  // non-terminal. "bako" plus a contact costs 1 in this graph, where three separate words cost 3.
  g.AddArc(loop, StdArc(bako, bako, kWordCost, after_bako));
  g.AddArc(after_bako, StdArc(0, NonTerminalLabel(), StdArc::Weight::One(), loop));
  return g;
}

}  // namespace

std::vector<std::string> ContactSoundNames() { return {"kosa", "nodi", "mudi", "saba"}; }

// Splits a word from left to right, taking the first unit in inventory order whose name fits at
// the current position, without going back on a choice. With units "ko" and "sa", "kosa" would be
// cut at 0 and 2. If some part fits no unit, the result is empty and not a partial list. Silence,
// unit 0, is left out.
std::vector<int32_t> UnitsOfSpelling(const std::string& word) {
  const Inventory& inv = ExampleInventory();
  std::vector<int32_t> units;
  size_t at = 0;
  while (at < word.size()) {
    int32_t found = -1;
    for (size_t u = 1; u < inv.units.size(); ++u) {
      if (word.compare(at, inv.units[u].name.size(), inv.units[u].name) == 0) {
        found = static_cast<int32_t>(u);
        break;
      }
    }
    if (found < 0) return {};
    units.push_back(found);
    at += inv.units[found].name.size();
  }
  return units;
}

Utterance RenderSpelled(const std::vector<std::string>& words, const RenderOptions& options) {
  std::vector<std::vector<int32_t>> items;
  // A word that cannot be spelled becomes an empty item here, with no error raised.
  for (const std::string& word : words) items.push_back(UnitsOfSpelling(word));
  Utterance u;
  AppendUnitRendering(items, options, 0, &u);
  return u;
}

// The last field is the seed that WriteContactsModels passes to the renderer. The names in the
// second utterance are not among ContactSoundNames().
std::vector<ContactsUtterance> ContactsUtterances() {
  return {{"bako_kosa_nodi.wav", {"bako", "kosa", "nodi"}, 31},
          {"bako_lesa_runo.wav", {"bako", "lesa", "runo"}, 32}};
}

namespace {

// Used by both pipelines. The file names must match those that WriteContactsModels puts into its
// output directory.
constexpr char kAcousticResources[] = R"(resource {
  name: "acoustic_model" classname: "FloatAcousticModel"
  params { [vesko.AcousticModelParams.id] { filename: "example_am.bin" } }
}
resource {
  name: "hmm_list" classname: "HmmList"
  params { [vesko.HmmListParams.id] { binary_filename: "example_hmm_list.bin" } }
}
resource {
  name: "hmm_symbols" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "example_hmm_symbols.txt" } }
}
resource {
  name: "clg" classname: "StdFst"
  params { [vesko.FstParams.id] { filename: "contacts_graph.fst" } }
}
resource {
  name: "unique_prons" classname: "StdFst"
  params { [vesko.FstParams.id] { filename: "unique_prons.fst" } }
}
resource {
  name: "verbal_words" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "verbal_words.txt" } }
}
resource {
  name: "main_words" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "main_words.txt" } }
}
resource {
  name: "phones" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "contacts_phones.txt" } }
}
resource {
  name: "prons" classname: "PronGenerator"
  params { [vesko.PronGeneratorParams.id] { dictionary_filename: "contacts_dict.txt" } }
}
resource { name: "contacts_normalizer" classname: "AsciiPhraseCleaner" }
resource {
  name: "context_model" classname: "ContactsModel"
  params {
    [vesko.ContactsModelParams.id] {
      pron_generator_ref: "prons" phonelist_ref: "phones"
      contacts_normalizer_ref: "contacts_normalizer"
    }
  }
}
)";

// Part of the session pipeline alone. The two aliases are the names that replace_pair in
// kSessionResources looks up, each with a null type to fall back on.
constexpr char kContextResource[] = R"(session_resource {
  name: "contacts" classname: "Context"
  params {
    [vesko.ContextParams.id] {
      context_model_ref: "context_model"
      backoff_alias { alias: "contacts.contacts_fst" null_type: NULL_FST }
      backoff_alias { alias: "contacts.contacts_wordlist" null_type: NULL_WORDLIST }
    }
  }
}
)";

constexpr char kSessionResources[] = R"(session_resource {
  name: "score_cache" classname: "GmmScoreCache"
  params {
    [vesko.GmmScoreCacheResourceParams.id] {
      gauss_model_ref: "acoustic_model" lm_weight: 10
    }
  }
}
session_resource {
  name: "graph" classname: "DynamicDecoderGraph"
  params {
    [vesko.DynamicDecoderGraphParams.id] {
      clg_replace_resource: "clg"
      symbols_resource: "main_words"
      verbal_symbols_resource: "verbal_words"
      unique_prons_fst_resource: "unique_prons"
      replace_pair {
        non_terminal: "$CONTACT"
        fst_resource: "contacts.contacts_fst"
        symbols_resource: "contacts.contacts_wordlist"
      }
    }
  }
}
)";

// Takes its input from "mfcc", which FrontendPipelineText() has to define, and its graph and words
// from the "graph" session resource.
constexpr char kDecoder[] = R"(stream {
  name: "decoder" classname: "Decoder"
  params {
    [vesko.DecoderParams.id] {
      score_cache_ref: "score_cache"
      symbol_table_ref: "graph.wordlist"
      [vesko.FstDecoderParams.id] {
        decoder_fst_ref: "graph.fst"
        hmm_list_ref: "hmm_list"
        hmm_symbols_ref: "hmm_symbols"
        word_label_position: WORD_INITIAL
        search_params { local_beam: 25 }
      }
    }
  }
}
stream { name: "event_log" classname: "RecognitionEventStream" }
stream { name: "recognition_events" classname: "RecognitionEventFilterStream" }
connect { from: "mfcc" to: "decoder" }
connect { from: "decoder" to: "event_log" }
connect { from: "event_log" to: "recognition_events" }
)";

constexpr char kHeader[] = R"(# The contacts example recognizer: synthetic sound "words" and
# names (not speech), made by make_example_models. Each session compiles its contact
# names (a TOP_CONTACTS or CONTACT_NAME context) with the contacts model and
# splices them into the shared compose-replace graph at "$CONTACT", which
# follows "bako"; the decoder searches the session's graph "graph.fst" and
# reads its words from "graph.wordlist".
)";

}  // namespace

std::string ContactsRecognizerPipelineText() {
  return absl::StrCat(kHeader, kAcousticResources, kContextResource, kSessionResources,
                      FrontendPipelineText(), kDecoder);
}

std::string ContactsOfflinePipelineText() {
  // Two plain resources take the place of the "Context" under the same names, so kSessionResources
  // works unchanged in both pipelines. The raw strings break off inside the quotes of filename,
  // where the constant is inserted.
  return absl::StrCat(
      kHeader,
      "# This definition has no \"Context\": the class FST and word list were\n"
      "# compiled before and are read from ",
      kOfflineFstFile, " and ", kOfflineSymsFile, ".\n", kAcousticResources,
      R"(resource {
  name: "contacts.contacts_fst" classname: "StdMMapFst"
  params { [vesko.FstParams.id] { filename: ")",
      kOfflineFstFile, R"(" } }
}
resource {
  name: "contacts.contacts_wordlist" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: ")",
      kOfflineSymsFile, R"(" binary: true } }
}
)",
      kSessionResources, FrontendPipelineText(), kDecoder);
}

// With an empty acoustic_dir the acoustic files are generated, otherwise copied from there. The
// directory dir is not created here, and files written before an error stay in place.
Res WriteContactsModels(const std::string& dir, GeneratorReport* report,
                        const std::string& acoustic_dir) {
  const Inventory& inv = ExampleInventory();
  auto path = [&dir](const std::string& name) { return dir + "/" + name; };
  if (acoustic_dir.empty()) {
    RETURN_IF_ERROR(WriteAcousticModelFiles(dir, report));
  } else {
    for (const char* file : {"example_am.bin", "example_hmm_list.bin", "example_hmm_symbols.txt"}) {
      std::error_code error;
      // Overwriting lets a second run succeed. Copying a file onto itself is still an error, so
      // acoustic_dir must not be dir.
      std::filesystem::copy_file(acoustic_dir + "/" + file, path(file),
                                 std::filesystem::copy_options::overwrite_existing, error);
      RETURN_IF_ERROR(Written(!error, path(file), report));
    }
  }

  // The graph: L with its look-ahead data, the root and an empty class FST
  // (one state, no arcs), their input labels relabelled against L.
  compose_replace_testing::GraphParts parts;
  parts.left = std::make_unique<nlp_fst::StdOLabelLookAheadFst>(Lexicon());
  parts.root = Root();
  // The state is not made final, so this class accepts nothing, and the "$CONTACT" branch has no
  // complete path until real contacts are put in its place.
  StdVectorFst empty_class;
  empty_class.SetStart(empty_class.AddState());
  parts.classes.emplace_back(NonTerminalLabel(), std::move(empty_class));
  // Comes after L is wrapped and before the graph is built: the look-ahead FST numbers its output
  // labels anew, and the root and class inputs must follow to meet the same words.
  compose_replace_testing::PrepareRightFst(*parts.left, &parts.root);
  for (auto& [label, fst] : parts.classes) {
    compose_replace_testing::PrepareRightFst(*parts.left, &fst);
  }
  const std::unique_ptr<compose_replace_testing::Graph> graph =
      compose_replace_testing::BuildGraph(parts);
  const std::string graph_path = path("contacts_graph.fst");
  RETURN_IF_ERROR(Written(graph->Write(graph_path), graph_path, report));

  const nlp_fst::SymbolTable verbal = VerbalWords();
  StdVectorFst unique_prons;
  unique_prons.SetStart(unique_prons.AddState());
  unique_prons.SetFinal(0, StdArc::Weight::One());
  // Starts at 1 to leave out <epsilon>, which was added first. The result is one state with a loop
  // for each verbal word, monophones included.
  for (size_t pos = 1; pos < verbal.NumSymbols(); ++pos) {
    const Label label = static_cast<Label>(verbal.GetNthKey(pos));
    unique_prons.AddArc(0, StdArc(label, label, StdArc::Weight::One(), 0));
  }
  // The final true selects the input side: inputs move to L's look-ahead numbering while outputs
  // keep the labels of verbal_words.txt. The sort then orders the arcs by those outputs.
  nlp_fst::LabelLookAheadRelabeler<StdArc>::Relabel(&unique_prons, *parts.left, true);
  nlp_fst::ArcSort(&unique_prons, nlp_fst::OLabelCompare<StdArc>());
  const std::string prons_path = path("unique_prons.fst");
  RETURN_IF_ERROR(Written(unique_prons.Write(prons_path), prons_path, report));

  const std::string verbal_path = path("verbal_words.txt");
  RETURN_IF_ERROR(Written(verbal.WriteText(verbal_path), verbal_path, report));
  const std::string main_path = path("main_words.txt");
  RETURN_IF_ERROR(Written(MainWords().WriteText(main_path), main_path, report));

  nlp_fst::SymbolTable phones("contacts_phones");
  phones.AddSymbol("<epsilon>", 0);
  // Phones are numbered by their HMM labels, the same ones that Lexicon() reads, so contact
  // pronunciations fit the graph. Silence is included here.
  for (size_t u = 0; u < inv.units.size(); ++u) {
    phones.AddSymbol(inv.units[u].name, HmmOfUnit(static_cast<int32_t>(u)));
  }
  const std::string phones_path = path("contacts_phones.txt");
  RETURN_IF_ERROR(Written(phones.WriteText(phones_path), phones_path, report));

  std::string dictionary;
  // Lists the ordered pairs of units other than silence, a unit with itself included, so 4 such
  // units would give 16 lines. A line holds the joined name followed by its two units, which
  // covers names of exactly two units.
  for (size_t a = 1; a < inv.units.size(); ++a) {
    for (size_t b = 1; b < inv.units.size(); ++b) {
      absl::StrAppend(&dictionary, inv.units[a].name, inv.units[b].name, " ",
                      inv.units[a].name, " ", inv.units[b].name, "\n");
    }
  }
  RETURN_IF_ERROR(WriteFile(path("contacts_dict.txt"), dictionary, report));
  RETURN_IF_ERROR(WriteFile(path("example_contacts_recognizer.txt"),
                            ContactsRecognizerPipelineText(), report));
  RETURN_IF_ERROR(WriteFile(path("example_contacts_offline.txt"),
                            ContactsOfflinePipelineText(), report));
  for (const ContactsUtterance& u : ContactsUtterances()) {
    RenderOptions options;
    options.seed = u.seed;
    const Utterance audio = RenderSpelled(u.words, options);
    RETURN_IF_ERROR(
        WriteFile(path(u.file), MakeWav(audio.samples, 1, kSampleRate), report));
  }
  return Res();
}

}  // namespace example_models
}  // namespace vesko
