#include "speech/portable/fst/decoder_graph/lexicon_transducer.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/decoder_graph/min_lexicon_transducer.h"
#include "speech/portable/fst/decoder_graph/pron_dict.h"

namespace speech {
namespace {

using Arc = nlp_fst::StdArc;
using Weight = Arc::Weight;

nlp_fst::SymbolTable Table(const std::string& name, const std::vector<std::string>& symbols) {
  nlp_fst::SymbolTable table(name);
  table.AddSymbol("<epsilon>");
  for (const std::string& s : symbols) table.AddSymbol(s);
  return table;
}

const nlp_fst::SymbolTable& Words() {
  static const auto* const kWords = new nlp_fst::SymbolTable(
      Table("words", {"X", "Y", "Z", "U", "V", "W", "x", "y", "z", "a.m", "b.m", "c.m",
                      "sil.m"}));
  return *kWords;
}
const nlp_fst::SymbolTable& Phones() {
  static const auto* const kPhones =
      new nlp_fst::SymbolTable(Table("phones", {"a", "b", "c", "sil"}));
  return *kPhones;
}
constexpr int kSil = 4;

std::string LabelText(const nlp_fst::SymbolTable& table, int64_t label) {
  if (label == 0) return "-";
  const std::string text = table.Find(label);
  return text.empty() ? absl::StrCat(label) : text;
}

// "s[F[/w]]: in:out[/w]->next ..." for one state.
std::string DumpState(const nlp_fst::StdVectorFst& fst, int s,
                      const nlp_fst::SymbolTable& words, const nlp_fst::SymbolTable& phones) {
  std::string line = absl::StrCat(s);
  if (fst.Final(s) != Weight::Zero()) {
    absl::StrAppend(&line, "F");
    if (fst.Final(s) != Weight::One()) absl::StrAppend(&line, "/", fst.Final(s).Value());
  }
  absl::StrAppend(&line, ":");
  for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(fst, s); !it.Done(); it.Next()) {
    const Arc& arc = it.Value();
    absl::StrAppend(&line, " ", LabelText(phones, arc.ilabel), ":",
                    LabelText(words, arc.olabel));
    if (arc.weight != Weight::One()) absl::StrAppend(&line, "/", arc.weight.Value());
    absl::StrAppend(&line, "->", arc.nextstate);
  }
  return line;
}

std::string Dump(const nlp_fst::StdVectorFst& fst, const nlp_fst::SymbolTable& words,
                 const nlp_fst::SymbolTable& phones) {
  std::vector<std::string> lines;
  for (int s = 0; s < fst.NumStates(); ++s) lines.push_back(DumpState(fst, s, words, phones));
  return absl::StrCat("start ", fst.Start(), " | ", absl::StrJoin(lines, " | "));
}

std::string Dump(const LexiconTransducer& builder) {
  return Dump(builder.fst(), builder.word_symbols(), builder.phone_symbols());
}

// Exposes the FST before Initialize.
class PeekMinLexicon : public MinLexiconTransducer {
 public:
  using MinLexiconTransducer::MinLexiconTransducer;
  const nlp_fst::StdVectorFst& raw() const { return lexicon_fst_; }
};

struct Pron {
  std::string word;
  std::string phones;
  float weight = 0;
};

void AddAll(LexiconTransducer* builder, const std::vector<Pron>& prons) {
  for (const Pron& p : prons) {
    const std::vector<std::string> phones = absl::StrSplit(p.phones, ' ', absl::SkipEmpty());
    ASSERT_TRUE(builder->AddPronunciation(p.word, phones, Weight(p.weight)).ok()) << p.word;
  }
}

LexiconTransducerOptions Options(bool disambiguation, bool weighted = false) {
  LexiconTransducerOptions options;
  options.use_disambiguation = disambiguation;
  options.weighted_pronunciations = weighted;
  return options;
}

TEST(LexiconTransducerTest, PlainStructure) {
  struct Case {
    std::string name;
    LexiconTransducerOptions options;
    float penalty;
    std::vector<Pron> prons;
    std::function<void(LexiconTransducer*)> steps;  // after Initialize
    std::string dump;
  };
  const auto none = [](LexiconTransducer*) {};
  const std::vector<Case> cases = {
      {"empty", Options(true), 0, {}, none, "start 1 | 0F: | 1:"},
      {"independent_chains", Options(false), 0, {{"X", "a b"}, {"X", "a b c"}, {"X", "c"}},
       none, "start 1 | 0F: | 1: a:X->2 a:X->3 c:X->0 | 2: b:-->0 | 3: b:-->4 | 4: c:-->0"},
      {"composed_word", Options(false), 0, {{"x|y|z", "a b"}}, none,
       "start 1 | 0F: | 1: a:x->2 | 2: b:y->3 | 3: -:z->0"},
      {"composed_word_disambiguated", Options(true), 0, {{"x|y|z", "a b"}}, none,
       "start 1 | 0F: | 1: a:x->2 | 2: b:y->3 | 3: ___1:z->0"},
      {"weighted_drop_bound", Options(false, true), 0,
       {{"X", "a", 69.0f}, {"Y", "b", 69.1f}, {"Z", "c", INFINITY}}, none,
       "start 1 | 0F: | 1: a:X/69->0"},
      {"unweighted_paths_carry_only_the_penalty", Options(false), 2.5f,
       {{"X", "a", 69.0f}, {"Y", "b", 69.1f}, {"Z", "c", INFINITY}}, none,
       "start 1 | 0F: | 1: a:X/2.5->0 b:Y/2.5->0 c:Z/2.5->0"},
      {"penalty_plus_cost", Options(false, true), 2.5f, {{"X", "a b", 1.0f}}, none,
       "start 1 | 0F: | 1: a:X/3.5->2 | 2: b:-->0"},
      {"epsilon_closure", Options(false), 0, {{"X", "a"}, {"Y", "b c"}},
       [](LexiconTransducer* b) { ASSERT_TRUE(b->BuildClosure(nullptr, 0, false, true).ok()); },
       "start 1 | 0F: -:-->1 | 1: a:X->0 b:Y->2 | 2: c:-->0"},
      {"silence_and_epsilon_closure", Options(false), 0, {{"X", "a"}},
       [](LexiconTransducer* b) {
         ASSERT_TRUE(b->BuildClosure(nullptr, kSil, false, true).ok());
       },
       "start 1 | 0F: -:-->1 sil:-->1 | 1: a:X->0"},
      {"no_closure_arcs_end_silence", Options(false), 0, {{"X", "a"}},
       [](LexiconTransducer* b) { ASSERT_TRUE(b->BuildClosure(nullptr, 0, true, false).ok()); },
       "start 1 | 0F: | 1F: a:X->0"},
      {"start_silence_keeps_final_weight", Options(false), 0, {{"X", "a"}, {"Y", "b c"}},
       [](LexiconTransducer* b) {
         ASSERT_TRUE(b->BuildClosure(nullptr, 0, true, false).ok());
         b->AddOptionalStartSilence(kSil, false);
       },
       "start 3 | 0F: | 1F: a:X->0 b:Y->2 | 2: c:-->0 | 3F: sil:-->1 -:-->1"},
      {"start_silence_copies_start_arcs", Options(false), 0, {{"X", "a"}, {"Y", "b c"}},
       [](LexiconTransducer* b) { b->AddOptionalStartSilence(kSil, true); },
       "start 3 | 0F: | 1: a:X->0 b:Y->2 | 2: c:-->0 | 3: sil:-->1 a:X->0 b:Y->2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LexiconTransducer builder(c.options, Words(), Phones(), c.penalty);
    AddAll(&builder, c.prons);
    builder.Initialize();
    c.steps(&builder);
    EXPECT_EQ(Dump(builder), c.dump);
  }
}

TEST(LexiconTransducerTest, MinimalStructure) {
  struct Case {
    std::string name;
    LexiconTransducerOptions options;
    bool epsilon_free;
    std::vector<Pron> prons;
    std::string raw;  // before Initialize; empty: not checked
    std::function<void(MinLexiconTransducer*)> steps;  // after Initialize
    std::string dump;
    bool needs_epsilon_removal;
  };
  const auto none = [](MinLexiconTransducer*) {};
  const auto silence_closure = [](MinLexiconTransducer* b) {
    ASSERT_TRUE(b->BuildClosure(nullptr, kSil, false, true).ok());
  };
  const std::vector<Pron> silence_words = {{"W", "sil a"}, {"V", "sil b"}, {"U", "c"}};
  const std::vector<Case> cases = {
      {"empty", Options(true), false, {}, "", none, "start 1 | 0F: | 1:", false},
      {"shared_prefix_merged_tails", Options(false), false, {{"X", "a b"}, {"Y", "a c"}},
       "start 1 | 0F: | 1: a:-->2 | 2: b:X->3 c:Y->4 | 3: -:-->0 | 4: -:-->0", none,
       "start 1 | 0F: | 1: a:-->2 | 2: b:X->0 c:Y->0", false},
      {"shared_prefix_epsilon_free", Options(false), true, {{"X", "a b"}, {"Y", "a c"}},
       "start 1 | 0F: | 1: a:-->2 | 2: b:X->0 c:Y->0", none,
       "start 1 | 0F: | 1: a:-->2 | 2: b:X->0 c:Y->0", false},
      {"prefix_pronunciation", Options(false), false, {{"X", "a"}, {"Y", "a b"}}, "", none,
       "start 1 | 0F: | 1: a:-->2 | 2: -:X->0 b:Y->3 | 3: -:-->0", true},
      {"homophones_end_in_epsilon_arcs", Options(false), false, {{"X", "a b"}, {"Y", "a b"}},
       "", none, "start 1 | 0F: | 1: a:-->2 | 2: b:-->3 | 3: -:X->0 -:Y->0", true},
      {"homophones_epsilon_free", Options(false), true, {{"X", "a b"}, {"Y", "a b"}}, "",
       none, "start 1 | 0F: | 1: a:-->2 | 2: b:X->0 b:Y->0", false},
      {"suffixes_shared_behind_words", Options(false), false,
       {{"X", "a b c"}, {"Y", "b b c"}, {"Z", "c c"}}, "", none,
       "start 1 | 0F: | 1: a:X->2 b:Y->2 c:Z->3 | 2: b:-->3 | 3: c:-->0", false},
      {"weight_moves_with_the_word", Options(false, true), false,
       {{"X", "a b", 1.5f}, {"Y", "a c", 2.0f}}, "", none,
       "start 1 | 0F: | 1: a:-->2 | 2: b:X/1.5->0 c:Y/2->0", false},
      {"composed_word", Options(false), false, {{"x|y", "a b"}},
       "start 1 | 0F: | 1: a:536870912->2 | 2: b:-->3 | 3: -:-->0", none,
       "start 1 | 0F: | 1: a:x->3 | 2: b:-->0 | 3: -:y->2", false},
      {"silence_closure_inward_start_arc", Options(false), true, silence_words, "",
       silence_closure,
       "start 1 | 0F: sil:-->3 c:U->0 | 1: sil:-->2 c:U->0 | 2: a:W->0 b:V->0 | "
       "3: sil:-->2 c:U->0 a:W->0 b:V->0",
       false},
      {"silence_closure_end_silence", Options(false), true, {{"U", "c"}, {"W", "sil"}}, "",
       [](MinLexiconTransducer* b) {
         ASSERT_TRUE(b->BuildClosure(nullptr, kSil, true, true).ok());
       },
       "start 1 | 0F: sil:-->2 c:U->0 | 1: c:U->0 sil:W->0 | 2F: c:U->0 sil:W->0", false},
      {"monophones", Options(false), true, silence_words, "",
       [](MinLexiconTransducer* b) {
         ASSERT_TRUE(b->BuildClosure(nullptr, kSil, false, true).ok());
         const LexiconTransducer::MonophoneMap monophones = {
             {1, Words().Find("a.m")}, {2, Words().Find("b.m")},
             {3, Words().Find("c.m")}, {kSil, Words().Find("sil.m")}};
         ASSERT_TRUE(b->AddMonophones(monophones).ok());
       },
       "start 1 | 0F: sil:-->3 c:U->0 a:a.m->4 b:b.m->4 c:c.m->4 | "
       "1: sil:-->2 c:U->0 a:a.m->4 b:b.m->4 c:c.m->4 | 2: a:W->0 b:V->0 -:sil.m->4 | "
       "3: sil:-->2 c:U->0 a:W->0 b:V->0 -:sil.m->4 a:a.m->4 b:b.m->4 c:c.m->4 | "
       "4F: sil:-->2 c:U->0 a:a.m->4 b:b.m->4 c:c.m->4",
       false},
      {"epsilon_closure_needs_removal", Options(false), true, {{"X", "a"}}, "",
       [](MinLexiconTransducer* b) {
         ASSERT_TRUE(b->BuildClosure(nullptr, 0, false, true).ok());
       },
       "start 1 | 0F: -:-->1 | 1: a:X->0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeekMinLexicon builder(c.options, Words(), Phones(), c.epsilon_free, 2.5f);
    AddAll(&builder, c.prons);
    if (!c.raw.empty()) {
      EXPECT_EQ(Dump(builder.raw(), builder.word_symbols(), builder.phone_symbols()), c.raw);
    }
    builder.Initialize();
    c.steps(&builder);
    EXPECT_EQ(Dump(builder), c.dump);
    EXPECT_EQ(builder.needs_epsilon_removal(), c.needs_epsilon_removal);
  }
}

TEST(LexiconTransducerTest, ErrorStatuses) {
  // The engine makes OpenFst errors non-fatal at load; so does this test.
  FLAGS_fst_error_fatal = false;
  LexiconTransducer plain(Options(true), Words(), Phones(), 0);
  plain.Initialize();
  Status status = plain.AddMonophones({{1, 10}});
  EXPECT_EQ(status.code(), FST_MISMATCH);
  EXPECT_STREQ(status.Message(),
               "AddMonophone() method only implemented for MinLexiconTransducer subclass.");

  MinLexiconTransducer early(Options(true), Words(), Phones(), false, 0);
  AddAll(&early, {{"X", "a"}});
  early.Initialize();
  status = early.AddMonophones({{1, 10}});
  EXPECT_EQ(status.code(), FST_MISMATCH);
  EXPECT_STREQ(status.Message(),
               "AddMonophones needs to be called after BuildClosure(nullptr, closure_symbol).");

  // Two start arcs with the silence label: refused, and L stays as it was.
  MinLexiconTransducer two_silences(Options(false), Words(), Phones(), true, 0);
  AddAll(&two_silences, {{"X", "sil"}, {"Y", "sil"}, {"Z", "a"}});
  two_silences.Initialize();
  const std::string before = Dump(two_silences);
  status = two_silences.BuildClosure(nullptr, kSil, false, true);
  EXPECT_EQ(status.code(), FST_MISMATCH);
  EXPECT_STREQ(status.Message(),
               "cannot build silence closure with non-deterministic silence arcs.");
  EXPECT_EQ(Dump(two_silences), before);

  // A pronunciation without phones, and homophones that functional
  // determinization cannot take without disambiguation symbols.
  LexiconTransducer homophones(Options(false), Words(), Phones(), 0);
  EXPECT_EQ(homophones.AddPronunciation("X", {}, Weight::One()).code(),
            PRONTABLE_SYNTAX_ERROR);
  AddAll(&homophones, {{"X", "a b"}, {"Y", "a b"}});
  homophones.Initialize();
  EXPECT_EQ(homophones.Determinize(false, false).code(), FST_MISMATCH);

  // The labeler's failure, and nothing added for it.
  MinLexiconTransducer missing(Options(true), Words(), Phones(), false, 0);
  EXPECT_EQ(missing.AddPronunciation("nope", {"a"}, Weight::One()).code(), MISSING_WORD);
  EXPECT_EQ(missing.AddPronunciation("X", {"zz"}, Weight::One()).code(), MISSING_PHONE);
  missing.Initialize();
  EXPECT_EQ(missing.fst().NumArcs(missing.fst().Start()), 0u);
}

// ---- The language of L, against the dictionary.

struct Entry {
  std::vector<std::string> words;   // output words (the parts of a composed word)
  std::vector<std::string> phones;
  float cost;
};

// Phone sequence -> word sequence -> lowest cost.
using Language = std::map<std::string, std::map<std::string, float>>;

void AddSequence(Language* language, const std::vector<const Entry*>& seq,
                 bool with_silence) {
  std::vector<std::string> phones, words;
  float cost = 0;
  for (size_t i = 0; i < seq.size(); ++i) {
    if (i > 0 && with_silence) phones.push_back("sil");
    phones.insert(phones.end(), seq[i]->phones.begin(), seq[i]->phones.end());
    words.insert(words.end(), seq[i]->words.begin(), seq[i]->words.end());
    cost += seq[i]->cost;
  }
  auto& costs = (*language)[absl::StrJoin(phones, " ")];
  const std::string key = absl::StrJoin(words, " ");
  auto found = costs.find(key);
  if (found == costs.end() || cost < found->second) costs[key] = cost;
}

// Sequences of one and two words, with an optional silence between words.
Language ExpectedLanguage(const std::vector<Entry>& entries, bool silence) {
  Language language;
  for (const Entry& a : entries) {
    AddSequence(&language, {&a}, false);
    for (const Entry& b : entries) {
      AddSequence(&language, {&a, &b}, false);
      if (silence) AddSequence(&language, {&a, &b}, true);
    }
  }
  return language;
}

// Does (phones, words) split into dictionary entries, with at most one
// silence between two of them?
bool InLanguage(const std::vector<Entry>& entries, const std::vector<std::string>& phones,
                const std::vector<std::string>& words, bool silence, size_t p, size_t w) {
  for (const Entry& e : entries) {
    if (p + e.phones.size() > phones.size() || w + e.words.size() > words.size()) continue;
    if (!std::equal(e.phones.begin(), e.phones.end(), phones.begin() + p)) continue;
    if (!std::equal(e.words.begin(), e.words.end(), words.begin() + w)) continue;
    const size_t np = p + e.phones.size(), nw = w + e.words.size();
    if (np == phones.size() && nw == words.size()) return true;
    if (InLanguage(entries, phones, words, silence, np, nw)) return true;
    if (silence && np < phones.size() && phones[np] == "sil" &&
        InLanguage(entries, phones, words, silence, np + 1, nw)) {
      return true;
    }
  }
  return false;
}

// Every (word sequence, cost) L gives the phone sequence; disambiguation
// symbols (labels from disambig_base) read as epsilon.
std::map<std::string, float> Outputs(const nlp_fst::StdVectorFst& lexicon,
                                     const std::vector<std::string>& phones,
                                     const nlp_fst::SymbolTable& phone_table,
                                     const nlp_fst::SymbolTable& word_table) {
  nlp_fst::StdVectorFst input;
  input.SetStart(input.AddState());
  for (const std::string& p : phones) {
    const int s = input.NumStates() - 1;
    input.AddState();
    const int64_t label = phone_table.Find(p);
    EXPECT_NE(label, nlp_fst::kNoSymbol) << p;
    input.AddArc(s, Arc(label, label, Weight::One(), s + 1));
  }
  input.SetFinal(input.NumStates() - 1, Weight::One());
  nlp_fst::StdVectorFst composed;
  nlp_fst::Compose(input, lexicon, &composed);
  std::map<std::string, float> outputs;
  std::vector<std::string> words;
  std::function<void(int, float, int)> walk = [&](int s, float cost, int depth) {
    if (depth > 64) return;
    if (composed.Final(s) != Weight::Zero()) {
      const std::string key = absl::StrJoin(words, " ");
      const float total = cost + composed.Final(s).Value();
      auto found = outputs.find(key);
      if (found == outputs.end() || total < found->second) outputs[key] = total;
    }
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(composed, s); !it.Done(); it.Next()) {
      const Arc& arc = it.Value();
      if (arc.olabel != 0) words.push_back(word_table.Find(arc.olabel));
      walk(arc.nextstate, cost + arc.weight.Value(), depth + 1);
      if (arc.olabel != 0) words.pop_back();
    }
  };
  if (composed.Start() != nlp_fst::kNoStateId) walk(composed.Start(), 0, 0);
  return outputs;
}

TEST(LexiconTransducerTest, LanguageMatchesDictionary) {
  const nlp_fst::SymbolTable words = Table("words", {"red", "read", "re", "new", "york"});
  const nlp_fst::SymbolTable phones =
      Table("phones", {"r", "eh", "d", "iy", "n", "uw", "y", "ao", "k", "sil"});
  const int sil = static_cast<int>(phones.Find("sil"));
  PronDict dict;
  ASSERT_TRUE(dict.AddPronWeighted("red", "r eh d", 0).ok());
  ASSERT_TRUE(dict.AddPronWeighted("read", "r eh d", 0.5f).ok());  // homophone
  ASSERT_TRUE(dict.AddPronWeighted("read", "r iy d", 1.0f).ok());
  ASSERT_TRUE(dict.AddPronWeighted("re", "r eh", 0.25f).ok());  // a prefix
  ASSERT_TRUE(dict.AddPronUnweighted("new|york", "n uw y ao k").ok());
  const std::vector<Entry> entries = {
      {{"red"}, {"r", "eh", "d"}, 0},    {{"read"}, {"r", "eh", "d"}, 0.5f},
      {{"read"}, {"r", "iy", "d"}, 1.0f}, {{"re"}, {"r", "eh"}, 0.25f},
      {{"new", "york"}, {"n", "uw", "y", "ao", "k"}, 0}};

  enum Builder { kPlain, kMinimal, kMinimalEpsilonFree };
  struct Row {
    std::string name;
    Builder builder;
    bool disambiguation;
    bool silence;  // closure silence, else the epsilon closure
    std::function<void(LexiconTransducer*, int closure_label)> steps;
  };
  const auto determinize_then_closure = [](LexiconTransducer* b, int label) {
    ASSERT_TRUE(b->Determinize(true, true).ok());
    ASSERT_TRUE(b->BuildClosure(nullptr, label, false, true).ok());
    b->RemoveEpsilons();
  };
  const auto closure_then_determinize = [](LexiconTransducer* b, int label) {
    ASSERT_TRUE(b->BuildClosure(nullptr, label, false, true).ok());
    b->RemoveEpsilons();
    ASSERT_TRUE(b->Determinize(false, false).ok());
  };
  const auto closure = [](LexiconTransducer* b, int label) {
    ASSERT_TRUE(b->BuildClosure(nullptr, label, false, true).ok());
    b->RemoveEpsilons();
  };
  const auto closure_then_push = [](LexiconTransducer* b, int label) {
    ASSERT_TRUE(b->BuildClosure(nullptr, label, false, true).ok());
    b->RemoveEpsilons();
    b->PushWordLabelsToEnd();
  };
  const std::vector<Row> rows = {
      {"plain_determinize_encoded_then_closure", kPlain, true, false,
       determinize_then_closure},
      {"plain_determinize_encoded_then_silence_closure", kPlain, true, true,
       determinize_then_closure},
      {"plain_closure_then_determinize", kPlain, true, false, closure_then_determinize},
      {"plain_silence_closure_then_determinize", kPlain, true, true,
       closure_then_determinize},
      {"minimal", kMinimal, true, false, closure},
      {"minimal_silence_closure", kMinimal, true, true, closure},
      {"minimal_without_disambiguation", kMinimal, false, false, closure},
      {"minimal_without_disambiguation_silence", kMinimal, false, true, closure},
      {"minimal_epsilon_free", kMinimalEpsilonFree, true, false, closure},
      {"minimal_epsilon_free_silence_closure", kMinimalEpsilonFree, true, true, closure},
      {"minimal_epsilon_free_pushed", kMinimalEpsilonFree, true, true, closure_then_push},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LexiconTransducerOptions options = Options(row.disambiguation, true);
    std::unique_ptr<LexiconTransducer> builder;
    if (row.builder == kPlain) {
      builder = std::make_unique<LexiconTransducer>(options, words, phones, 0);
    } else {
      builder = std::make_unique<MinLexiconTransducer>(options, words, phones,
                                                       row.builder == kMinimalEpsilonFree, 0);
    }
    ASSERT_TRUE(builder->AddDictionary(dict).ok());
    builder->Initialize();
    row.steps(builder.get(), row.silence ? sil : 0);

    // Disambiguation symbols become epsilon, as the compiler maps them.
    nlp_fst::StdVectorFst lexicon = builder->fst();
    const int64_t disambig_base = phones.AvailableKey();
    for (int s = 0; s < lexicon.NumStates(); ++s) {
      for (nlp_fst::MutableArcIterator<nlp_fst::StdVectorFst> it(&lexicon, s); !it.Done();
           it.Next()) {
        Arc arc = it.Value();
        if (arc.ilabel >= disambig_base) {
          arc.ilabel = 0;
          it.SetValue(arc);
        }
      }
    }
    nlp_fst::ArcSort(&lexicon, nlp_fst::ILabelCompare<Arc>());
    const nlp_fst::SymbolTable& out_words = builder->word_symbols();

    const Language expected = ExpectedLanguage(entries, row.silence);
    for (const auto& [phone_text, word_costs] : expected) {
      SCOPED_TRACE(phone_text);
      const std::map<std::string, float> got =
          Outputs(lexicon, absl::StrSplit(phone_text, ' '), builder->phone_symbols(), out_words);
      ASSERT_EQ(got.size(), word_costs.size());
      for (const auto& [word_text, cost] : word_costs) {
        auto found = got.find(word_text);
        ASSERT_NE(found, got.end()) << word_text;
        EXPECT_NEAR(found->second, cost, 2e-3) << word_text;
      }
    }

    // Random paths of L spell nothing outside the dictionary's language.
    std::mt19937 random(7);
    int complete = 0;
    for (int walk = 0; walk < 300; ++walk) {
      std::vector<std::string> path_phones, path_words;
      int s = lexicon.Start();
      for (int step = 0; step < 40; ++step) {
        const size_t n = lexicon.NumArcs(s);
        const bool can_stop = lexicon.Final(s) != Weight::Zero();
        const size_t choice = random() % (n + (can_stop ? 1 : 0));
        if (choice == n) {
          ++complete;
          if (!path_words.empty() || !path_phones.empty()) {
            EXPECT_TRUE(InLanguage(entries, path_phones, path_words, row.silence, 0, 0))
                << absl::StrJoin(path_phones, " ") << " / " << absl::StrJoin(path_words, " ");
          }
          break;
        }
        nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(lexicon, s);
        it.Seek(choice);
        const Arc& arc = it.Value();
        if (arc.ilabel != 0) path_phones.push_back(builder->phone_symbols().Find(arc.ilabel));
        if (arc.olabel != 0) path_words.push_back(out_words.Find(arc.olabel));
        s = arc.nextstate;
      }
    }
    EXPECT_GT(complete, 50);
  }
}

}  // namespace
}  // namespace speech
