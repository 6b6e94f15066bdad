/*
 * Compiles small dictionaries into L and CL and checks what the results accept, so a test does not
 * depend on how many states the builder makes or how it numbers them. The helpers hold one fixed
 * vocabulary. FillDictionary and Entries state the same words twice, once as compiler input and
 * once as the expected language, so they must change together. Each test runs Init, then Compile,
 * then the accessors, and declares the dictionary and context ahead of the compilers that borrow
 * them. The look-ahead tests compose with a small grammar instead, because relabeled word labels
 * cannot be compared directly with the caller's.
 */
#include "speech/portable/fst/decoder_graph/lexicon_transducer_compiler.h"

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/decoder_graph/testing/lexicon_language.h"

namespace speech {
namespace {

using Arc = nlp_fst::StdArc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Phones and Words both walk this list, so its order fixes the labels: the entry at index i
// becomes phone label i + 1, after epsilon at 0. That makes "t" 1 and "sil" 13. No dictionary word
// uses "sil"; it is there for the silence options and as a monophone.
const std::vector<std::string>& PhoneNames() {
  // A heap object behind a static pointer is built once, on first use, and is never destroyed, so
  // no destructor runs at program exit.
  static const auto* const kNames = new std::vector<std::string>{
      "t", "uw", "n", "y", "ao", "k", "r", "eh", "d", "iy", "dh", "ah", "sil"};
  return *kNames;
}

// Labels run from 0 for epsilon to 14 for "*", so AvailableKey() is 15. The first disambiguation
// symbol a compiler adds to its own copy of the table therefore lands on 15, and this table stays
// unchanged.
nlp_fst::SymbolTable Phones() {
  nlp_fst::SymbolTable phones("phones");
  phones.AddSymbol("<epsilon>");
  for (const std::string& p : PhoneNames()) phones.AddSymbol(p);
  phones.AddSymbol("*");  // needs no monophone word
  return phones;
}

// The words, and a monophone word for every phone but skip_monophone.
nlp_fst::SymbolTable Words(const std::string& skip_monophone = "") {
  // Epsilon takes 0 and the six words take 1 to 6, with "two" at 1 and "the" at 6; the monophone
  // words follow from 7. "new" and "york" are entered separately, because the parts of the
  // composed "new|york" are what appear as output labels. A skipped monophone leaves no gap; the
  // later ones move down by one.
  nlp_fst::SymbolTable words("words");
  words.AddSymbol("<epsilon>");
  for (const char* w : {"two", "too", "new", "york", "read", "the"}) words.AddSymbol(w);
  for (const std::string& p : PhoneNames()) {
    if (p != skip_monophone) words.AddSymbol(p + ".monophone");
  }
  return words;
}

// Five words: homophones, a composed word, two pronunciations, a weight.
void FillDictionary(PronDict* dict) {
  // An ASSERT in a helper returns only from the helper, so after a failure here the calling test
  // still runs on with a partly filled dictionary.
  ASSERT_TRUE(dict->AddPronUnweighted("two", "t uw").ok());
  ASSERT_TRUE(dict->AddPronUnweighted("too", "t uw").ok());
  ASSERT_TRUE(dict->AddPronUnweighted("new|york", "n uw y ao k").ok());
  ASSERT_TRUE(dict->AddPronUnweighted("read", "r eh d").ok());
  ASSERT_TRUE(dict->AddPronUnweighted("read", "r iy d").ok());
  ASSERT_TRUE(dict->AddPronWeighted("the", "dh ah", 0.7f).ok());
}

// The expected language as (words, phones, cost) entries. The 0.7 of "the" counts only when the
// compiler was told to use weights; otherwise its cost is 0, although the dictionary still holds
// the weight. The composed word is expected as two output words over five phones. With monophones,
// each of the thirteen phones is also a word of its own at no cost.
std::vector<testing::LexiconEntry> Entries(bool weighted, bool monophones) {
  std::vector<testing::LexiconEntry> entries = {
      {{"two"}, {"t", "uw"}, 0},
      {{"too"}, {"t", "uw"}, 0},
      {{"new", "york"}, {"n", "uw", "y", "ao", "k"}, 0},
      {{"read"}, {"r", "eh", "d"}, 0},
      {{"read"}, {"r", "iy", "d"}, 0},
      {{"the"}, {"dh", "ah"}, weighted ? 0.7f : 0.0f}};
  if (monophones) {
    for (const std::string& p : PhoneNames()) entries.push_back({{p + ".monophone"}, {p}, 0});
  }
  return entries;
}

// A one-state context transducer: p:p for every phone but missing.
nlp_fst::StdVectorFst IdentityContext(const std::string& missing = "") {
  // A phone left out has no arc in C, so a pronunciation that contains it finds no path in C o L
  // and its word disappears. Leaving out "dh" loses just "the"; leaving out "t" loses both "two"
  // and "too". The default empty string equals no phone name, so nothing is skipped.
  const nlp_fst::SymbolTable phones = Phones();
  nlp_fst::StdVectorFst c;
  c.SetStart(c.AddState());
  c.SetFinal(0, Arc::Weight::One());
  for (const std::string& p : PhoneNames()) {
    if (p == missing) continue;
    const auto label = phones.Find(p);
    c.AddArc(0, Arc(label, label, Arc::Weight::One(), 0));
  }
  return c;
}

// Parses text-format parameters, so a test row names just the fields it changes and the rest keep
// their defaults. The check is an EXPECT because a fatal ASSERT cannot be used in a function that
// returns a value; the text is printed on failure, since a mistyped field name would otherwise be
// hard to trace.
LexiconTransducerCompilerOptions Options(const std::string& params_text) {
  LexiconTransducerCompilerOptions options;
  EXPECT_TRUE(
      google::protobuf::TextFormat::ParseFromString(params_text, &options.params))
      << params_text;
  return options;
}

// "in:out" for every word-map arc, sorted; texts from the compiler's table
// for the input and from out_words for the output.
std::vector<std::string> WordMapPairs(LexiconTransducerCompiler* compiler,
                                      const nlp_fst::SymbolTable& out_words) {
  std::vector<std::string> pairs;
  const nlp_fst::StdVectorFst& map = *compiler->WordMapFst();
  // A map without a start state has no arcs to iterate, and counts as an empty list of pairs.
  if (map.Start() == nlp_fst::kNoStateId) return pairs;
  int last = 0;
  for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(map, map.Start()); !it.Done();
       it.Next()) {
    // The order is checked on the arcs as they stand, before the pairs are sorted by text below.
    // Equal labels are allowed, since two pronunciation-specific words can map to one word, as
    // "read" and "read___1" both do.
    EXPECT_GE(it.Value().olabel, last) << "word map not sorted by output label";
    last = it.Value().olabel;
    pairs.push_back(compiler->WordSymbols()->Find(it.Value().ilabel) + ":" +
                    out_words.Find(it.Value().olabel));
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// The word text of an output label, through the word map.
testing::WordText WordTextFn(LexiconTransducerCompiler* compiler) {
  // The map is captured by value but the symbol table by pointer into the compiler, so the
  // returned function must not outlive the compiler. A label without an arc in the word map stands
  // for itself. Hence "read___1" reads as "read", while with an empty map each label gives its own
  // text.
  std::map<int, int> map;
  const nlp_fst::StdVectorFst& wm = *compiler->WordMapFst();
  if (wm.Start() != nlp_fst::kNoStateId) {
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(wm, wm.Start()); !it.Done();
         it.Next()) {
      map[it.Value().ilabel] = it.Value().olabel;
    }
  }
  const nlp_fst::SymbolTable* words = compiler->WordSymbols();
  return [map, words](int label) {
    auto found = map.find(label);
    return words->Find(found == map.end() ? label : found->second);
  };
}

TEST(LexiconTransducerCompilerTest, OptionSets) {
  std::vector<std::string> monophone_pairs;
  for (const std::string& p : PhoneNames()) {
    monophone_pairs.push_back(p + ".monophone:" + p + ".monophone");
  }
  // WordMapPairs returns its pairs sorted by text and the rows are compared with ==, so the
  // expected list needs the same order.
  std::sort(monophone_pairs.begin(), monophone_pairs.end());
  // Only "t uw" is shared by two dictionary words, "two" and "too", and two numbered symbols are
  // expected in total. The word-synchronous row expects one symbol for each dictionary word
  // instead; "read" has one there in spite of its two pronunciations.
  const std::vector<std::string> numbered = {"___1", "___2"};

  struct Row {
    std::string name;
    std::string params;
    bool context;
    testing::SilenceShape silence;
    bool weighted_costs;
    bool monophones;
    std::vector<std::string> disambiguation;  // phone symbols from the base up
    std::vector<std::string> word_map;        // sorted pairs
  };
  testing::SilenceShape none;
  testing::SilenceShape between;
  between.between_words = true;
  testing::SilenceShape between_end = between;
  between_end.at_end = true;
  testing::SilenceShape start;
  start.at_start = true;
  // The default of compact_lexicon is on, so determinize_cl alone selects the minimal builder.
  // Where a row has a "_minimal" twin, both carry the same expectations: the two builders may
  // differ in states, not in language, symbols or word map. With unique_pronunciations the second
  // "read" becomes "read___1" and maps back to "read", while "new" and "york" get no pair.
  const std::vector<Row> rows = {
      {"defaults", "", false, none, false, false, numbered, {}},
      {"determinize_cl_alone_minimal", "determinize_cl: true", false, none, false, false,
       numbered, {}},
      {"compact_lexicon_off", "compact_lexicon: false", false, none, false, false, numbered,
       {}},
      {"plain_late_determinization", "compact_lexicon: false determinize_cl: true", false,
       none, false, false, numbered, {}},
      {"epsilon_free_l", "determinize_cl: true epsilon_free_l: true", false, none, false,
       false, numbered, {}},
      {"unique_pronunciations", "unique_pronunciations: true", false, none, false, false,
       numbered, {"read:read", "read___1:read", "the:the", "too:too", "two:two"}},
      {"unique_pronunciations_minimal", "unique_pronunciations: true determinize_cl: true",
       false, none, false, false, numbered,
       {"read:read", "read___1:read", "the:the", "too:too", "two:two"}},
      {"word_sync_disambiguation", "word_sync_disambiguation: true", false, none, false,
       false, {"___new|york", "___read", "___the", "___too", "___two"}, {}},
      {"no_disambiguation_minimal", "use_disambiguation: false determinize_cl: true", false,
       none, false, false, {}, {}},
      {"weighted", "weighted_pronunciations: true", false, none, true, false, numbered, {}},
      {"weighted_minimal", "weighted_pronunciations: true determinize_cl: true", false, none,
       true, false, numbered, {}},
      {"closure_silence", "closure_silence: 'sil'", false, between, false, false, numbered,
       {}},
      {"closure_silence_end", "closure_silence: 'sil' optional_end_silence: true", false,
       between_end, false, false, numbered, {}},
      {"closure_silence_minimal", "closure_silence: 'sil' determinize_cl: true", false,
       between, false, false, numbered, {}},
      {"closure_silence_end_minimal",
       "closure_silence: 'sil' optional_end_silence: true determinize_cl: true", false,
       between_end, false, false, numbered, {}},
      {"optional_start_silence", "optional_start_silence: 'sil'", false, start, false, false,
       numbered, {}},
      {"optional_start_silence_minimal",
       "optional_start_silence: 'sil' determinize_cl: true", false, start, false, false,
       numbered, {}},
      {"monophones", "add_monophones: true determinize_cl: true", false, none, false, true,
       numbered, monophone_pairs},
      {"push_word_labels", "push_word_labels_to_end: true determinize_cl: true", false, none,
       false, false, numbered, {}},
      {"ilabel_sort", "ilabel_sort: true", false, none, false, false, numbered, {}},
      {"identity_context", "verify_cl: true", true, none, false, false, numbered, {}},
      {"identity_context_minimal", "verify_cl: true determinize_cl: true", true, none,
       false, false, numbered, {}},
  };
  const nlp_fst::SymbolTable phones = Phones();
  const nlp_fst::SymbolTable words = Words();
  const nlp_fst::StdVectorFst context = IdentityContext();
  PronDict dict;
  FillDictionary(&dict);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LexiconTransducerCompiler compiler(words, phones, &dict,
                                       row.context ? &context : nullptr, Options(row.params));
    EXPECT_EQ(compiler.CLfst(), nullptr);
    ASSERT_TRUE(compiler.Init().ok());
    const Status status = compiler.Compile();
    ASSERT_TRUE(status.ok()) << status;
    ASSERT_NE(compiler.CLfst(), nullptr);
    const nlp_fst::StdFst& cl = *compiler.CLfst();
    // No row asks for the look-ahead form, so the result must be a plain vector FST.
    EXPECT_EQ(cl.Type(), "vector");

    // The disambiguation symbols stay in the phone table, not on L.
    const int64_t base = phones.AvailableKey();
    std::vector<std::string> names;
    // Whatever lies at or above the caller's first free key was added by the compiler. With
    // use_disambiguation off the range is empty and so is the expected list.
    for (int64_t k = base; k < compiler.PhoneSymbols()->AvailableKey(); ++k) {
      names.push_back(compiler.PhoneSymbols()->Find(k));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, row.disambiguation);
    for (nlp_fst::StateIterator<nlp_fst::StdFst> s(cl); !s.Done(); s.Next()) {
      for (nlp_fst::ArcIterator<nlp_fst::StdFst> a(cl, s.Value()); !a.Done(); a.Next()) {
        EXPECT_LT(a.Value().ilabel, base);
      }
    }
    if (row.context || row.params.find("ilabel_sort") != std::string::npos) {
      EXPECT_TRUE(row.context || cl.Properties(nlp_fst::kILabelSorted, true));
    }

    EXPECT_EQ(WordMapPairs(&compiler, *compiler.WordSymbols()), row.word_map);
    // The word text function folds pronunciation-specific words back to their plain word, so one
    // set of entries serves rows with and without a word map. Each problem comes back as text, and
    // all are printed together.
    const std::vector<std::string> problems = testing::CheckLexiconLanguage(
        cl, *compiler.PhoneSymbols(), std::numeric_limits<int>::max(), WordTextFn(&compiler),
        Entries(row.weighted_costs, row.monophones), row.silence);
    EXPECT_TRUE(problems.empty()) << absl::StrJoin(problems, "\n");
  }
}

TEST(LexiconTransducerCompilerTest, InitRefusals) {
  struct Case {
    std::string params;
    bool optional_silence;
    std::string message;
  };
  const std::string eps = "invalid LexiconTransducerCompilerOptions: epsilon_free_l requires "
                          "compact_lexicon and determinize_cl";
  const std::string closure = "invalid LexiconTransducerCompilerOptions: closure_silence and "
                              "optional_silence require build_closure";
  // The first two rows each lack one of the two settings epsilon_free_l needs. The closure rows
  // reach the same message by either silence source, the parameter or the borrowed FST. The
  // monophone rows fail first for the plain builder, then for the minimal builder without a
  // closure.
  const std::vector<Case> cases = {
      {"epsilon_free_l: true", false, eps},
      {"epsilon_free_l: true compact_lexicon: false determinize_cl: true", false, eps},
      {"build_closure: false closure_silence: 'sil'", false, closure},
      {"build_closure: false", true, closure},
      {"add_monophones: true", false,
       "AddMonophone() method only implemented for MinLexiconTransducer subclass."},
      {"add_monophones: true determinize_cl: true build_closure: false", false,
       "AddMonophones needs to be called after BuildClosure(nullptr, closure_symbol)."},
  };
  PronDict dict;
  FillDictionary(&dict);
  // One final state and no arcs make the smallest valid FST to point at. It is borrowed, so it is
  // declared outside the loop that builds the compilers.
  nlp_fst::StdVectorFst silence;
  silence.SetStart(silence.AddState());
  silence.SetFinal(0, Arc::Weight::One());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    LexiconTransducerCompilerOptions options = Options(c.params);
    if (c.optional_silence) options.optional_silence = &silence;
    // Passing temporaries is fine for the two symbol tables, which the compiler keeps as its own
    // members by value; the dictionary and the options' FSTs are held as pointers.
    LexiconTransducerCompiler compiler(Words(), Phones(), &dict, nullptr, options);
    const Status status = compiler.Init();
    EXPECT_EQ(status.code(), FST_MISMATCH);
    EXPECT_EQ(status.Message(), c.message);
  }
}

TEST(LexiconTransducerCompilerTest, CompileFailures) {
  struct Case {
    std::string params;
    std::string skip_monophone;
    int32_t code;
    std::string message;
  };
  // These options pass Init, as the assertion in the loop requires; the symbol names are found
  // missing in Compile, which reports the name that failed.
  const std::vector<Case> cases = {
      {"closure_silence: 'zz'", "", MISSING_PHONE, "Unknown symbol for closure_silence = zz"},
      {"optional_start_silence: 'zz'", "", MISSING_PHONE,
       "Unknown symbol for optional_start_silence = zz"},
      {"add_monophones: true determinize_cl: true", "ah", FST_MISMATCH,
       "Monophone 'ah.monophone' for phone 'ah' missing from symbol table."},
  };
  PronDict dict;
  FillDictionary(&dict);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    LexiconTransducerCompiler compiler(Words(c.skip_monophone), Phones(), &dict, nullptr,
                                       Options(c.params));
    ASSERT_TRUE(compiler.Init().ok());
    const Status status = compiler.Compile();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.Message(), c.message);
  }

  // A dictionary word without a symbol: the labeler's status, passed on.
  ASSERT_TRUE(dict.AddPronUnweighted("unknown", "t").ok());
  // The extra word was added after the loop, so that the cases above ran on a dictionary whose
  // words are all in the table.
  LexiconTransducerCompiler compiler(Words(), Phones(), &dict, nullptr, Options(""));
  ASSERT_TRUE(compiler.Init().ok());
  EXPECT_EQ(compiler.Compile().code(), MISSING_WORD);

  // One word of twelve parts with monophones: pushing its labels around the
  // closure would multiply L's states without end; refused.
  PronDict one_word;
  nlp_fst::SymbolTable words = Words();
  std::vector<std::string> parts;
  // The parts w0 to w11 go into the word table so that Compile does not stop at a missing word
  // before it reaches the label push. Together they form one dictionary word with the single phone
  // "t": twelve output labels on one input.
  for (int i = 0; i < 12; ++i) {
    parts.push_back(absl::StrCat("w", i));
    words.AddSymbol(parts.back());
  }
  ASSERT_TRUE(one_word.AddPronUnweighted(absl::StrJoin(parts, "|"), "t").ok());
  LexiconTransducerCompiler pushed(
      words, Phones(), &one_word, nullptr,
      Options("determinize_cl: true add_monophones: true push_word_labels_to_end: true"));
  ASSERT_TRUE(pushed.Init().ok());
  const Status status = pushed.Compile();
  EXPECT_EQ(status.code(), FST_MISMATCH);
  EXPECT_THAT(status.Message(), HasSubstr("word label push refused"));
}

TEST(LexiconTransducerCompilerTest, VerifyCl) {
  PronDict dict;
  FillDictionary(&dict);
  // Without "dh", "the" cannot survive the composition.
  const nlp_fst::StdVectorFst context = IdentityContext("dh");
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify);
    // A fresh capture for each pass keeps the errors logged with verification on out of the count
    // for the pass with it off.
    TestLogCapture log;
    LexiconTransducerCompiler compiler(Words(), Phones(), &dict, &context,
                                       Options(verify ? "verify_cl: true" : ""));
    ASSERT_TRUE(compiler.Init().ok());
    const Status status = compiler.Compile();
    std::vector<std::string> errors;
    for (const auto& e : log.entries()) {
      if (e.priority == ANDROID_LOG_ERROR) errors.push_back(e.text);
    }
    if (verify) {
      EXPECT_EQ(status.code(), FST_MISMATCH);
      EXPECT_EQ(status.Message(), std::string("CL contains fewer words than L"));
      // This must be an ASSERT, because the two entries are indexed next. The count inside the
      // first message is 1, as "the" is the only word with "dh"; the second message names it.
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_THAT(errors[0], HasSubstr("Word inventory in CL transducer is smaller than word "
                                       "inventory in L vocabulary. There are 1 missing "
                                       "symbols: "));
      EXPECT_THAT(errors[1], HasSubstr("the"));
    } else {
      // Without verify_cl the loss is silent: Compile succeeds and logs no error, though CL has no
      // path for "the".
      EXPECT_TRUE(status.ok());
      EXPECT_TRUE(errors.empty());
    }
  }

}

TEST(LexiconTransducerCompilerTest, EmptyDictionary) {
  // No words in L, none lost in CL, whatever steps run on the empty L.
  PronDict empty;
  const nlp_fst::StdVectorFst context = IdentityContext();
  for (const char* params :
       {"", "determinize_cl: true", "compact_lexicon: false determinize_cl: true",
        "optional_start_silence: 'sil'", "determinize_cl: true optional_start_silence: 'sil'",
        "closure_silence: 'sil' determinize_cl: true add_monophones: true",
        "add_monophones: true determinize_cl: true", "push_word_labels_to_end: true",
        "label_lookahead: true", "build_closure: false epsilon_remove_lexicon: false",
        "closure_silence: 'sil' optional_end_silence: true",
        "closure_silence: 'sil' optional_end_silence: true optional_start_silence: 'sil'"}) {
    SCOPED_TRACE(params);
    for (const bool with_context : {false, true}) {
      LexiconTransducerCompiler compiler(Words(), Phones(), &empty,
                                         with_context ? &context : nullptr,
                                         Options(absl::StrCat(params, " verify_cl: true")));
      ASSERT_TRUE(compiler.Init().ok());
      ASSERT_TRUE(compiler.Compile().ok());
      ASSERT_NE(compiler.CLfst(), nullptr);
      const nlp_fst::StdFst& cl = *compiler.CLfst();
      for (nlp_fst::StateIterator<nlp_fst::StdFst> s(cl); !s.Done(); s.Next()) {
        for (nlp_fst::ArcIterator<nlp_fst::StdFst> a(cl, s.Value()); !a.Done(); a.Next()) {
          // Label 0 is epsilon. With monophones on, their words are the only real output an empty
          // dictionary may produce. The text is looked up in the compiler's own table, which also
          // fits the look-ahead row with its relabeled words.
          const std::string word = compiler.WordSymbols()->Find(a.Value().olabel);
          EXPECT_TRUE(a.Value().olabel == 0 || absl::EndsWith(word, ".monophone")) << word;
        }
      }
    }
  }
}

// (phones, words) of every path, words through the word map into G's labels.
std::set<std::string> Strings(const nlp_fst::StdFst& fst, const nlp_fst::SymbolTable& phones,
                              const nlp_fst::SymbolTable& words) {
  std::set<std::string> strings;
  std::vector<std::string> in, out;
  // Walks depth first, with "in" and "out" as stacks shared by all levels: each arc pushes its
  // labels before the recursion and pops them after it. The depth counts arcs, epsilon arcs
  // included, and the limit ends the walk on a cycle; a path of more than 40 arcs is left out.
  // Weights are ignored, and paths that differ only in epsilons fall together in the set.
  std::function<void(int, int)> walk = [&](int s, int depth) {
    if (depth > 40) return;
    if (fst.Final(s) != Arc::Weight::Zero()) {
      strings.insert(absl::StrJoin(in, " ") + " / " + absl::StrJoin(out, " "));
    }
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> it(fst, s); !it.Done(); it.Next()) {
      const Arc& arc = it.Value();
      if (arc.ilabel != 0) in.push_back(phones.Find(arc.ilabel));
      if (arc.olabel != 0) out.push_back(words.Find(arc.olabel));
      walk(arc.nextstate, depth + 1);
      if (arc.ilabel != 0) in.pop_back();
      if (arc.olabel != 0) out.pop_back();
    }
  };
  if (fst.Start() != nlp_fst::kNoStateId) walk(fst.Start(), 0);
  return strings;
}

std::set<std::string> ThroughGrammar(LexiconTransducerCompiler* compiler,
                                     const nlp_fst::StdVectorFst& grammar,
                                     const nlp_fst::SymbolTable& words) {
  // The copy turns either form of CL, vector or look-ahead, into a mutable vector FST that can be
  // sorted. Compose needs a sorted side to match on, and the word map is sorted by output, not
  // input, so CL is sorted by output label. The callers set unique_pronunciations because a word
  // map without arcs would let no word through.
  nlp_fst::StdVectorFst cl(*compiler->CLfst());
  nlp_fst::ArcSort(&cl, nlp_fst::OLabelCompare<Arc>());
  nlp_fst::StdVectorFst cl_map, clg;
  nlp_fst::Compose(cl, *compiler->WordMapFst(), &cl_map);
  nlp_fst::ArcSort(&cl_map, nlp_fst::OLabelCompare<Arc>());
  nlp_fst::Compose(cl_map, grammar, &clg);
  return Strings(clg, *compiler->PhoneSymbols(), words);
}

// G: "two read" or "the too", over the caller's word labels.
nlp_fst::StdVectorFst TwoSentenceGrammar(const nlp_fst::SymbolTable& words) {
  // State 0 branches to 1 on "two" and to 2 on "the"; "read" and "too" both lead to the final
  // state 3. Each homophone fits in only one place, so "t uw" at the start can only be "two" and
  // after "the" only "too". The 0.5 does not show in the results, which hold labels only.
  nlp_fst::StdVectorFst grammar;
  for (int i = 0; i < 4; ++i) grammar.AddState();
  grammar.SetStart(0);
  const auto w = [&words](const char* text) { return words.Find(text); };
  grammar.AddArc(0, Arc(w("two"), w("two"), 0.5f, 1));
  grammar.AddArc(1, Arc(w("read"), w("read"), 0.0f, 3));
  grammar.AddArc(0, Arc(w("the"), w("the"), 0.0f, 2));
  grammar.AddArc(2, Arc(w("too"), w("too"), 0.0f, 3));
  grammar.SetFinal(3, Arc::Weight::One());
  nlp_fst::ArcSort(&grammar, nlp_fst::ILabelCompare<Arc>());
  return grammar;
}

TEST(LexiconTransducerCompilerTest, LookAhead) {
  PronDict dict;
  FillDictionary(&dict);
  const nlp_fst::StdVectorFst context = IdentityContext();
  const nlp_fst::SymbolTable words = Words();
  const nlp_fst::StdVectorFst grammar = TwoSentenceGrammar(words);

  const std::string params = "unique_pronunciations: true";
  LexiconTransducerCompiler plain(words, Phones(), &dict, &context, Options(params));
  ASSERT_TRUE(plain.Init().ok());
  ASSERT_TRUE(plain.Compile().ok());
  // The look-ahead compiler renumbers its words, so its own table can name only the input side of
  // its word map. This table, which keeps the caller's numbers, names the output side, where the
  // grammar's labels stand.
  const nlp_fst::SymbolTable plain_words = *plain.WordSymbols();

  LexiconTransducerCompiler lookahead(words, Phones(), &dict, &context,
                                      Options(params + " label_lookahead: true"));
  ASSERT_TRUE(lookahead.Init().ok());
  ASSERT_TRUE(lookahead.Compile().ok());
  EXPECT_EQ(lookahead.CLfst()->Type(), "olabel_lookahead");
  EXPECT_EQ(lookahead.WordSymbols()->Name(), "relabeled_words");

  // The relabeled table names the same words; the word map follows it.
  std::set<std::string> texts;
  for (const auto& it : *lookahead.WordSymbols()) {
    texts.insert(it.Symbol());
  }
  EXPECT_THAT(texts, ::testing::IsSupersetOf({"<epsilon>", "two", "too", "new", "york",
                                              "read", "read___1", "the"}));
  EXPECT_EQ(texts.count("t.monophone"), 0u);  // no pair names it
  EXPECT_EQ(WordMapPairs(&lookahead, plain_words),
            (std::vector<std::string>{"read:read", "read___1:read", "the:the", "too:too",
                                      "two:two"}));

  // The plain result is pinned to literal strings first, so the comparison with the look-ahead
  // form cannot pass by both being empty. There are three strings for two sentences because "read"
  // has two pronunciations.
  const std::set<std::string> expected = ThroughGrammar(&plain, grammar, words);
  EXPECT_THAT(expected, ElementsAre("dh ah t uw / the too", "t uw r eh d / two read",
                                    "t uw r iy d / two read"));
  EXPECT_EQ(ThroughGrammar(&lookahead, grammar, words), expected);
}

// A C without "t" loses "two" and "too" in CL, and with them both
// sentences. Their old word labels are then new labels of other words in
// the look-ahead form; the word map must not send those words'
// pronunciations to "two" or "too" (it once sent "r eh d" to "too").
TEST(LexiconTransducerCompilerTest, LookAheadWithALostWord) {
  PronDict dict;
  FillDictionary(&dict);
  const nlp_fst::SymbolTable words = Words();
  const nlp_fst::StdVectorFst grammar = TwoSentenceGrammar(words);
  const std::set<std::string> all = {"dh ah t uw / the too", "t uw r eh d / two read",
                                     "t uw r iy d / two read"};
  const std::set<std::string> none;
  struct Case {
    std::string missing_phone;
    bool lookahead;
    bool verify;
  };
  // Each row is missing phone, look-ahead, verify. The first two lose nothing and must give all
  // three strings, which shows that the empty results further down come from the lost phone and
  // not from the set-up.
  for (const Case& c : std::vector<Case>{{"", false, false},
                                         {"", true, true},
                                         {"t", false, false},
                                         {"t", true, false},
                                         {"t", false, true},
                                         {"t", true, true}}) {
    SCOPED_TRACE(absl::StrCat("missing '", c.missing_phone, "' lookahead ", c.lookahead,
                              " verify ", c.verify));
    const nlp_fst::StdVectorFst context = IdentityContext(c.missing_phone);
    std::string params = "unique_pronunciations: true";
    if (c.lookahead) params += " label_lookahead: true";
    if (c.verify) params += " verify_cl: true";
    TestLogCapture log;
    LexiconTransducerCompiler compiler(words, Phones(), &dict, &context, Options(params));
    ASSERT_TRUE(compiler.Init().ok());
    const Status status = compiler.Compile();
    // A lost word with verification on ends in an error status, so there is no result to compare
    // and the case stops here.
    if (c.verify && !c.missing_phone.empty()) {
      EXPECT_EQ(status.code(), FST_MISMATCH);
      EXPECT_EQ(status.Message(), std::string("CL contains fewer words than L"));
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    // Without "t" the right answer is the empty set: "two read" needs "two" and "the too" needs
    // "too". Any string here would mean that another word's pronunciation had passed under one of
    // those labels.
    EXPECT_EQ(ThroughGrammar(&compiler, grammar, words),
              c.missing_phone.empty() ? all : none);
  }
}

}  // namespace
}  // namespace speech
