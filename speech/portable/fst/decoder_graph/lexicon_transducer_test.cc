/*
 * Checks the plain and the minimal lexicon builders, from exact arc layouts up to the word
 * sequences they accept. The structural tests add pronunciations, call Initialize, then apply
 * closure, silence or monophone steps, and compare a text dump of the FST, so state numbers and
 * arc order count too. The other tests check the status of refused calls, compare whole lexicons
 * with a list of expected entries, and compare the word label push with OpenFst's own. Shared
 * symbol tables give the fixed label ids that the dumps and monophone maps rely on.
 */
#include "speech/portable/fst/decoder_graph/lexicon_transducer.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/decoder_graph/min_lexicon_transducer.h"
#include "speech/portable/fst/decoder_graph/pron_dict.h"
#include "speech/portable/fst/decoder_graph/testing/lexicon_language.h"

namespace speech {
namespace {

using Arc = nlp_fst::StdArc;
using Weight = Arc::Weight;

// Keys follow insertion order from 0, so <epsilon> gets 0, the label OpenFst reserves for epsilon,
// and the symbols get 1, 2, 3 and so on.
nlp_fst::SymbolTable Table(const std::string& name, const std::vector<std::string>& symbols) {
  nlp_fst::SymbolTable table(name);
  table.AddSymbol("<epsilon>");
  for (const std::string& s : symbols) table.AddSymbol(s);
  return table;
}

// Order matters: X is 1 and a.m is 10, and ErrorStatuses uses the bare number 10 for a.m. Add new
// words at the end.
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
// The key of "sil" in Phones(): a, b and c take 1 to 3. It must follow any change to that list.
constexpr int kSil = 4;

// Epsilon prints as "-". A label the table does not know prints as its number, which is how the
// placeholder of a composed word shows up as 536870912 in a dump taken before Initialize.
std::string LabelText(const nlp_fst::SymbolTable& table, int64_t label) {
  if (label == 0) return "-";
  const std::string text = table.Find(label);
  return text.empty() ? absl::StrCat(label) : text;
}

// "s[F[/w]]: in:out[/w]->next ..." for one state.
std::string DumpState(const nlp_fst::StdVectorFst& fst, int s,
                      const nlp_fst::SymbolTable& words, const nlp_fst::SymbolTable& phones) {
  std::string line = absl::StrCat(s);
  // Zero, infinity in the tropical semiring, marks a state that is not final. One, a cost of 0, is
  // left out of the text for final states and arcs alike, so a number in a dump means a real cost.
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

// States are listed by id and arcs in stored order. Two equivalent FSTs with other numbering give
// different text, so the expected strings also fix the order in which the builders create states.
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
  // A cost of 0 equals Weight::One(), so a Pron without a weight adds nothing to its path.
  float weight = 0;
};

// Must run before Initialize. A failing ASSERT leaves only this helper, not the calling test, so
// the caller goes on with the pronunciations added so far.
void AddAll(LexiconTransducer* builder, const std::vector<Pron>& prons) {
  for (const Pron& p : prons) {
    // SkipEmpty drops empty pieces, so extra spaces do not turn into empty phone names.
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

// Fixes the layout of the plain builder, which gives each pronunciation its own chain from start
// state 1 to final state 0. Nothing is shared: X "a b" and X "a b c" both leave the start with
// their own a arc, to states 2 and 3.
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
  // In the weighted rows a cost of 69 is kept, while 69.1 and infinity make the pronunciation
  // disappear. Unweighted, the same three all stay and cost just the penalty of 2.5. With both,
  // penalty and cost add up on the word arc: 2.5 + 1 = 3.5. A composed word with more words than
  // phones gets an extra arc, x|y|z over "a b" ending in z on epsilon, or on ___1 with
  // disambiguation.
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
         // The plain builder adds the silence arc next to the epsilon arc, so silence between
         // words stays optional.
         ASSERT_TRUE(b->BuildClosure(nullptr, kSil, false, true).ok());
       },
       "start 1 | 0F: -:-->1 sil:-->1 | 1: a:X->0"},
      {"no_closure_arcs_end_silence", Options(false), 0, {{"X", "a"}},
       [](LexiconTransducer* b) { ASSERT_TRUE(b->BuildClosure(nullptr, 0, true, false).ok()); },
       "start 1 | 0F: | 1F: a:X->0"},
      {"start_silence_keeps_final_weight", Options(false), 0, {{"X", "a"}, {"Y", "b c"}},
       [](LexiconTransducer* b) {
         // With label 0 and no epsilon closure, the end silence flag adds no arcs and just makes
         // start state 1 final. The new start state has to take that over, hence 3F in the dump.
         ASSERT_TRUE(b->BuildClosure(nullptr, 0, true, false).ok());
         // With false the new start state reaches the old one by silence or by an epsilon arc.
         // With true, as in the next row, the old start's arcs are copied instead and no epsilon
         // arises.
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
    // The steps run after Initialize because closure and start silence work on the finished L.
    c.steps(&builder);
    EXPECT_EQ(Dump(builder), c.dump);
  }
}

// Fixes the layout of the minimal builder: shared prefixes, shared suffixes, the place of the word
// label and whether epsilon removal is still due. Where a raw dump is given, the prefix tree is
// checked before Initialize too, which separates insertion errors from merging errors.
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
  // W and V share the sil prefix, so the start state has a single sil arc without a word, and both
  // words sit behind it. The silence closure and the monophones each treat such an arc specially.
  const std::vector<Pron> silence_words = {{"W", "sil a"}, {"V", "sil b"}, {"U", "c"}};
  // In shared_prefix_merged_tails, X first sits on the a arc. Adding Y "a c" moves X to the b arc,
  // and Initialize folds states 3 and 4 into the final state. In prefix_pronunciation the final
  // state is entered from two places, so the epsilon arc behind Y stays and removal remains due.
  // In suffixes_shared_behind_words, Y jumps into X's chain at state 2 and Z at state 3.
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
         // The silence state 2 becomes final, so an utterance may end in silence. The arc sil:W is
         // copied to state 2 but not to state 0, which would otherwise have two sil arcs.
         ASSERT_TRUE(b->BuildClosure(nullptr, kSil, true, true).ok());
       },
       "start 1 | 0F: sil:-->2 c:U->0 | 1: c:U->0 sil:W->0 | 2F: c:U->0 sil:W->0", false},
      {"monophones", Options(false), true, silence_words, "",
       [](MinLexiconTransducer* b) {
         ASSERT_TRUE(b->BuildClosure(nullptr, kSil, false, true).ok());
         const LexiconTransducer::MonophoneMap monophones = {
             {1, Words().Find("a.m")}, {2, Words().Find("b.m")},
             {3, Words().Find("c.m")}, {kSil, Words().Find("sil.m")}};
         // The start's sil arc has no word, so sil.m goes on an epsilon arc behind it, at states 2
         // and 3. The c arc already carries U, so c gets a parallel c:c.m arc, just as a and b do.
         ASSERT_TRUE(b->AddMonophones(monophones).ok());
       },
       "start 1 | 0F: sil:-->3 c:U->0 a:a.m->4 b:b.m->4 c:c.m->4 | "
       "1: sil:-->2 c:U->0 a:a.m->4 b:b.m->4 c:c.m->4 | 2: a:W->0 b:V->0 -:sil.m->4 | "
       "3: sil:-->2 c:U->0 a:W->0 b:V->0 -:sil.m->4 a:a.m->4 b:b.m->4 c:c.m->4 | "
       "4F: sil:-->2 c:U->0 a:a.m->4 b:b.m->4 c:c.m->4",
       false},
      {"epsilon_closure_needs_removal", Options(false), true, {{"X", "a"}}, "",
       [](MinLexiconTransducer* b) {
         // Label 0 leaves no silence to build the closure from, so the general epsilon closure is
         // used and removal becomes due, even for an epsilon-free builder.
         ASSERT_TRUE(b->BuildClosure(nullptr, 0, false, true).ok());
       },
       "start 1 | 0F: -:-->1 | 1: a:X->0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A penalty of 2.5 is passed for every case, yet no expected dump contains it: in this builder
    // the word arcs carry the pronunciation cost alone, as in b:X/1.5.
    PeekMinLexicon builder(c.options, Words(), Phones(), c.epsilon_free, 2.5f);
    AddAll(&builder, c.prons);
    if (!c.raw.empty()) {
      EXPECT_EQ(Dump(builder.raw(), builder.word_symbols(), builder.phone_symbols()), c.raw);
    }
    builder.Initialize();
    c.steps(&builder);
    EXPECT_EQ(Dump(builder), c.dump);
    // This flag decides whether RemoveEpsilons does any work, so a wrong value would leave
    // epsilons in L or waste a pass.
    EXPECT_EQ(builder.needs_epsilon_removal(), c.needs_epsilon_removal);
  }
}

// Each block provokes one failure and checks its code, and where the text matters to callers also
// the exact message. The builders are separate, so no failure affects a later block.
TEST(LexiconTransducerTest, ErrorStatuses) {
  // The engine makes OpenFst errors non-fatal at load; so does this test.
  FLAGS_fst_error_fatal = false;
  LexiconTransducer plain(Options(true), Words(), Phones(), 0);
  plain.Initialize();
  // The map pairs phone a (1) with word a.m (10). The entry itself is valid, so the refusal comes
  // from the plain builder.
  Status status = plain.AddMonophones({{1, 10}});
  EXPECT_EQ(status.code(), FST_MISMATCH);
  EXPECT_STREQ(status.Message(),
               "AddMonophone() method only implemented for MinLexiconTransducer subclass.");

  MinLexiconTransducer early(Options(true), Words(), Phones(), false, 0);
  AddAll(&early, {{"X", "a"}});
  early.Initialize();
  // Initialize has run but no closure, so no silence label has been recorded yet.
  status = early.AddMonophones({{1, 10}});
  EXPECT_EQ(status.code(), FST_MISMATCH);
  EXPECT_STREQ(status.Message(),
               "AddMonophones needs to be called after BuildClosure(nullptr, closure_symbol).");

  // Two start arcs with the silence label: refused, and L stays as it was.
  MinLexiconTransducer two_silences(Options(false), Words(), Phones(), true, 0);
  // With the epsilon-free builder a last phone always gets its own arc, so X and Y leave the start
  // on two sil arcs. Without that setting they would share one and the closure would be accepted.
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
  // Both words read the same phones. Without disambiguation symbols one input has two outputs, so
  // L is not functional.
  AddAll(&homophones, {{"X", "a b"}, {"Y", "a b"}});
  homophones.Initialize();
  EXPECT_EQ(homophones.Determinize(false, false).code(), FST_MISMATCH);

  // A word whose key lies in the composed-word range: the minimal builder
  // refuses it, the plain builder takes it.
  nlp_fst::SymbolTable sparse = Words();
  // The base is 536870912, so the key is 536870915, the number expected in the message below.
  sparse.AddSymbol("far", MinLexiconTransducer::kComposedWordLabelBase + 3);
  MinLexiconTransducer minimal_far(Options(true), sparse, Phones(), false, 0);
  status = minimal_far.AddPronunciation("far", {"a"}, Weight::One());
  EXPECT_EQ(status.code(), FST_MISMATCH);
  EXPECT_STREQ(status.Message(),
               "word label 536870915 of 'far' is not below the composed-word label base "
               "536870912");
  // The plain builder has no composed-word labels, so a key that high collides with nothing.
  LexiconTransducer plain_far(Options(true), sparse, Phones(), 0);
  EXPECT_TRUE(plain_far.AddPronunciation("far", {"a"}, Weight::One()).ok());

  // The labeler's failure, and nothing added for it.
  MinLexiconTransducer missing(Options(true), Words(), Phones(), false, 0);
  EXPECT_EQ(missing.AddPronunciation("nope", {"a"}, Weight::One()).code(), MISSING_WORD);
  EXPECT_EQ(missing.AddPronunciation("X", {"zz"}, Weight::One()).code(), MISSING_PHONE);
  // With no pronunciation accepted, Initialize keeps the empty two-state L, so the start state
  // still exists and can be asked for its arcs.
  missing.Initialize();
  EXPECT_EQ(missing.fst().NumArcs(missing.fst().Start()), 0u);
}

// Compares what L accepts, not how it is laid out, so builders and step orders with different
// state graphs are all held to the same dictionary.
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
  // Has to mirror dict entry by entry, costs included. The composed "new|york" appears here as its
  // two words, since L must output them one after the other.
  const std::vector<testing::LexiconEntry> entries = {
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
  // Determinizes while L is still acyclic, and adds the loop back to the start afterwards.
  const auto determinize_then_closure = [](LexiconTransducer* b, int label) {
    ASSERT_TRUE(b->Determinize(true, true).ok());
    ASSERT_TRUE(b->BuildClosure(nullptr, label, false, true).ok());
    b->RemoveEpsilons();
  };
  // Epsilons go before determinization because OpenFst treats them there as ordinary symbols, and
  // the result would not be deterministic in the real phones.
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
    ASSERT_TRUE(b->PushWordLabelsToEnd().ok());
  };
  // The rows without disambiguation use the minimal builder and no determinization. The plain rows
  // all determinize, and there the homophones red and read would fail without the extra symbols.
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
    // Weighted, because the costs in entries are part of the comparison.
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

    // Disambiguation symbols read as epsilon, as the compiler maps them.
    const nlp_fst::SymbolTable& out_words = builder->word_symbols();
    testing::SilenceShape shape;
    shape.between_words = row.silence;
    // The limit comes from the original table, whose keys run from 0 to 10, so it is 11. Labels
    // from there on are the disambiguation symbols that the builder added to its own table. Asking
    // the builder's table instead would place the limit behind them.
    const std::vector<std::string> problems = testing::CheckLexiconLanguage(
        builder->fst(), builder->phone_symbols(), phones.AvailableKey(),
        [&out_words](int label) { return out_words.Find(label); }, entries, shape);
    EXPECT_TRUE(problems.empty()) << absl::StrJoin(problems, "\n");
  }
}

// The word label push gives OpenFst's label push, state for state. A single
// composed word whose parts the push carries around the closure and the
// monophone loops multiplies the states with every further part; past the
// bound the push is refused and L stays as it was.
TEST(LexiconTransducerTest, WordLabelPush) {
  // Keeps OpenFst errors from ending the process, so that the refused row can return a status.
  FLAGS_fst_error_fatal = false;
  std::vector<std::string> symbols = {"X", "Y", "Z", "a.m", "b.m", "c.m", "sil.m"};
  std::vector<std::string> parts;
  for (int i = 0; i < 12; ++i) parts.push_back(absl::StrCat("w", i));
  symbols.insert(symbols.end(), parts.begin(), parts.end());
  const nlp_fst::SymbolTable words = Table("words", symbols);
  const LexiconTransducer::MonophoneMap monophones = {
      {1, static_cast<int>(words.Find("a.m"))}, {2, static_cast<int>(words.Find("b.m"))},
      {3, static_cast<int>(words.Find("c.m"))}, {kSil, static_cast<int>(words.Find("sil.m"))}};
  const std::vector<Pron> three_words = {{"X", "a b"}, {"Y", "a c"}, {"Z", "b"}};
  // Four parts are few enough for the push with monophones. All twelve are accepted only without
  // them, so the rows show that the monophone loops, not the part count alone, lead to the
  // refusal.
  const std::string four_parts = absl::StrJoin(parts.begin(), parts.begin() + 4, "|");
  const std::string twelve_parts = absl::StrJoin(parts, "|");
  struct Row {
    std::string name;
    bool minimal;
    std::vector<Pron> prons;
    bool monophones;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"plain", false, three_words, false, false},
      {"minimal_monophones", true, three_words, true, false},
      {"four_parts_monophones", true, {{four_parts, "a"}}, true, false},
      {"twelve_parts", true, {{twelve_parts, "a"}}, false, false},
      {"twelve_parts_monophones", true, {{twelve_parts, "a"}}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<LexiconTransducer> builder;
    if (row.minimal) {
      builder = std::make_unique<MinLexiconTransducer>(Options(true), words, Phones(), false, 0);
    } else {
      builder = std::make_unique<LexiconTransducer>(Options(true), words, Phones(), 0);
    }
    AddAll(builder.get(), row.prons);
    builder->Initialize();
    // Closure, epsilon removal, monophones: AddMonophones needs the silence label that
    // BuildClosure records, and the push then works on the complete L.
    ASSERT_TRUE(builder->BuildClosure(nullptr, kSil, false, true).ok());
    builder->RemoveEpsilons();
    if (row.monophones) ASSERT_TRUE(builder->AddMonophones(monophones).ok());
    // Taken before the push, since it serves both as the input of the reference push and as the
    // proof that a refused push changed nothing.
    const nlp_fst::StdVectorFst before = builder->fst();
    const Status status = builder->PushWordLabelsToEnd();
    if (row.refused) {
      EXPECT_EQ(status.code(), FST_MISMATCH);
      EXPECT_TRUE(absl::StartsWith(status.Message(), "word label push refused")) << status;
      // Equal compares state by state and arc by arc, so even a renumbered L would fail.
      EXPECT_TRUE(nlp_fst::Equal(builder->fst(), before));
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    nlp_fst::StdVectorFst expected;
    // Pushing labels toward the final states delays each word until the paths that share it end,
    // the same direction as PushWordLabelsToEnd.
    nlp_fst::Push<Arc, nlp_fst::REWEIGHT_TO_FINAL>(before, &expected, nlp_fst::kPushLabels,
                                                   1.0f / 1024);
    EXPECT_TRUE(nlp_fst::Equal(builder->fst(), expected))
        << Dump(builder->fst(), words, builder->phone_symbols()) << "\n"
        << Dump(expected, words, builder->phone_symbols());
    // Guards the row itself: if four parts no longer more than doubled the states, it would stop
    // exercising the growth.
    if (row.name == "four_parts_monophones") {
      EXPECT_GT(expected.NumStates(), 2 * before.NumStates());  // the push grows L
    }
  }
}

}  // namespace
}  // namespace speech
