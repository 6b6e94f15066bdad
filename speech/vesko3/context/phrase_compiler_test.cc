// The phrase compiler: which phrases are accepted and with which
// pronunciations, the weight normalization, the disambiguation of G, and the
// language of the class FST built through the real lexicon compiler.
#include "speech/vesko3/context/phrase_compiler.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_code.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/context/dynamic_class_phrase_extractor.h"
#include "speech/vesko3/context/testing/table_pron_generator.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using ::testing::HasSubstr;
using ::testing::Not;
using Dict = std::map<std::string, std::vector<std::string>>;

// Label 0 must be epsilon, and the symbols after it take the next free labels in list order, so
// the first one gets 1. The checks on fixed unit labels further down rest on this numbering.
nlp_fst::SymbolTable Table(const std::string& name, const std::vector<std::string>& symbols) {
  nlp_fst::SymbolTable table(name);
  table.AddSymbol("<epsilon>", 0);
  for (const std::string& s : symbols) table.AddSymbol(s);
  return table;
}

TranscribablePhrase Phrase(const std::string& text) {
  TranscribablePhrase phrase;
  // The check does not stop the caller: a malformed text is reported together with the text, and
  // whatever was parsed is still returned.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &phrase)) << text;
  return phrase;
}

// "Kosa Nodi" spoken "kosa" "nodi", with the weight given.
TranscribablePhrase Contact(const std::string& first, const std::string& last, float weight) {
  TranscribablePhrase phrase;
  WrittenPhrase* written = phrase.mutable_written_phrase();
  written->set_weight(weight);
  written->add_written_word(first);
  written->add_written_word(last);
  for (const std::string& word : {first, last}) {
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    // One form with one variant per written word keeps the two counts equal, which acceptance
    // requires. The position is left unset, so a test that wants the list entry named in a warning
    // has to set it.
    phrase.mutable_spoken_phrase()->add_spoken_forms()->add_variant(lower);
  }
  return phrase;
}

// A word enters the result with its first pronunciation, so a dictionary entry that has none looks
// the same here as a missing word. Pronunciations keep their stored order, and a repeat would show
// up as a second element.
Dict Contents(const speech::PronDict& dict) {
  Dict contents;
  for (const auto& [word, entry] : dict) {
    for (const auto& pron : entry.prons) contents[word].push_back(pron.text);
  }
  return contents;
}

// Every output string of fst with its best cost. fst must be acyclic once
// projected on its output and freed of epsilons.
std::map<std::string, float> Outputs(const nlp_fst::StdFst& fst) {
  // Works on a copy, because projection and epsilon removal change the FST in place. Projection
  // drops the input side, epsilon removal closes the arcs that write nothing, and determinization
  // leaves one path per output string, which carries the lowest cost of the paths it replaces.
  // That is why the walk can assign into the map without comparing costs.
  nlp_fst::StdVectorFst out(fst);
  nlp_fst::Project(&out, nlp_fst::ProjectType::OUTPUT);
  nlp_fst::RmEpsilon(&out);
  nlp_fst::StdVectorFst det;
  nlp_fst::Determinize(out, &det);
  std::map<std::string, float> result;
  // The table is borrowed from the argument, so fst needs an output table as soon as a path writes
  // a word.
  const nlp_fst::SymbolTable* symbols = fst.OutputSymbols();
  std::function<void(int, std::vector<std::string>&, float, int)> walk =
      [&](int s, std::vector<std::string>& words, float cost, int depth) {
        // A fatal assertion returns from the current call of the lambda alone, so this ends the
        // descent and the callers unwind. The limit also rules out phrases of 50 words or more,
        // which have to be read in another way.
        ASSERT_LT(depth, 50) << "cyclic output language";
        // In the tropical semiring an infinite final weight marks a state that is not final, so
        // such a prefix is not recorded as an output.
        const float final_cost = det.Final(s).Value();
        if (final_cost != std::numeric_limits<float>::infinity()) {
          result[absl::StrJoin(words, " ")] = cost + final_cost;
        }
        for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(det, s); !it.Done(); it.Next()) {
          // One vector is shared by the whole recursion. The word is pushed before the descent and
          // popped after it, so the next arc starts again from the same prefix.
          words.push_back(symbols->Find(it.Value().olabel));
          walk(it.Value().nextstate, words, cost + it.Value().weight.Value(), depth + 1);
          words.pop_back();
        }
      };
  std::vector<std::string> words;
  // An FST with no states has no start state. It yields an empty map instead of a walk from an
  // invalid state.
  if (det.Start() != nlp_fst::kNoStateId) walk(det.Start(), words, 0.0f, 0);
  return result;
}

// The linear acceptor of the space-separated input symbols.
nlp_fst::StdVectorFst Acceptor(const nlp_fst::SymbolTable& symbols, const std::string& text) {
  nlp_fst::StdVectorFst fst;
  fst.SetStart(fst.AddState());
  // Empty pieces are skipped, so an empty text gives a single state that is both start and final
  // and accepts the empty string.
  for (const std::string& symbol :
       std::vector<std::string>(absl::StrSplit(text, ' ', absl::SkipEmpty()))) {
    const int64_t label = symbols.Find(symbol);
    // An unknown symbol fails the test but still becomes an arc with the label kNoSymbol, since a
    // function that returns a value cannot use a fatal assertion.
    EXPECT_NE(label, nlp_fst::kNoSymbol) << symbol;
    const auto next = fst.AddState();
    // States are numbered from 0 in the order they are added, so next - 1 is the end of the chain
    // built so far.
    fst.AddArc(next - 1, StdArc(label, label, StdArc::Weight::One(), next));
  }
  fst.SetFinal(fst.NumStates() - 1, StdArc::Weight::One());
  // Both sides get the table of the FST to be composed with, because Compose checks that the
  // tables on the matched sides agree.
  fst.SetInputSymbols(&symbols);
  fst.SetOutputSymbols(&symbols);
  return fst;
}

// "k o" becomes "k.monophone o.monophone". Empty pieces are kept here, so two spaces in a row
// would produce a bare ".monophone"; separate phones with one space.
std::string Monophones(const std::string& phones) {
  std::vector<std::string> out;
  for (const std::string& p : std::vector<std::string>(absl::StrSplit(phones, ' '))) {
    out.push_back(p + ".monophone");
  }
  return absl::StrJoin(out, " ");
}

// The compiler keeps pointers to the three tables and the generator. It is declared after them so
// that it is built last and destroyed first; moving it up would hand it members that are not yet
// constructed.
class PhraseCompilerTest : public ::testing::Test {
 protected:
  PhraseCompilerTest()
      : phones_(Table("phones", {"sil", "k", "o", "s", "a", "n", "d", "i", "m", "u", "r"})),
        graphemes_(Table("graphemes", {"a", "b"})),
        words_(Table("words", {"bako", "lesa"})),
        generator_(MakeGenerator()),
        compiler_(generator_.get(), &phones_, &graphemes_, &words_) {}

  // The entries cover the special cases: "mudi" has an empty pronunciation and a repeat that
  // differs only in spacing, "nix" has nothing but empty ones, and "boom" makes the generator
  // return an error. The capitalized "Kosa" serves a phrase without spoken forms, whose written
  // word is looked up as it stands.
  static std::unique_ptr<context_testing::TablePronGenerator> MakeGenerator() {
    return std::make_unique<context_testing::TablePronGenerator>(
        Dict{{"kosa", {"k o s a"}},
             {"nodi", {"n o d i"}},
             {"mudi", {"m u d i", "", "m  u d i"}},
             {"runo", {"r u n o"}},
             {"ru", {"r u"}},
             {"no", {"n o"}},
             {"nix", {"", ""}},
             {"Kosa", {"k o s a"}}},
        std::map<std::string, int32_t>{{"boom", speech::FILE_NOT_FOUND}});
  }

  nlp_fst::SymbolTable phones_;
  nlp_fst::SymbolTable graphemes_;
  nlp_fst::SymbolTable words_;
  std::unique_ptr<context_testing::TablePronGenerator> generator_;
  PhraseCompiler compiler_;
};

TEST(MonophoneSymbolNameTest, MapsPhonesAndLeavesEpsilonEmpty) {
  EXPECT_EQ(MonophoneSymbolName("sil"), "sil.monophone");
  EXPECT_EQ(MonophoneSymbolName(""), "");
  EXPECT_EQ(MonophoneSymbolName("<epsilon>"), "");
}

TEST(FillUnspokenFormsTest, SpeaksWordsAsWrittenWhereNoVariantIsGiven) {
  const TranscribablePhrase phrase = Phrase(
      "written_phrase { written_word: 'A' written_word: 'B' } "
      "spoken_phrase { spoken_forms { variant: 'x' variant: '' } spoken_forms { } }");
  // The first form has an empty variant, which counts as given and stays. The second has no
  // variant at all, so it receives its written word "B".
  SpokenPhrase spoken = phrase.spoken_phrase();
  EXPECT_TRUE(FillUnspokenForms(phrase.written_phrase(), &spoken).ok());
  EXPECT_EQ(spoken.ShortDebugString(),
            "spoken_forms { variant: \"x\" variant: \"\" } spoken_forms { variant: \"B\" }");
  // With no forms at all the phrase is filled, one form per word, and not refused. That is why the
  // mismatch loop below tries 1 and 3 forms but not 0.
  SpokenPhrase none;
  EXPECT_TRUE(FillUnspokenForms(phrase.written_phrase(), &none).ok());
  EXPECT_EQ(none.ShortDebugString(),
            "spoken_forms { variant: \"A\" } spoken_forms { variant: \"B\" }");
  // Fewer or more forms than words: a status, and the forms left as they were.
  for (int forms : {1, 3}) {
    SCOPED_TRACE(forms);
    SpokenPhrase mismatched;
    for (int i = 0; i < forms; ++i) mismatched.add_spoken_forms();
    const Res status = FillUnspokenForms(phrase.written_phrase(), &mismatched);
    EXPECT_EQ(status.code(), INVALID_PARAMETER);
    EXPECT_EQ(std::string(status.Message()),
              "Phrase has 2 written words and " + std::to_string(forms) + " spoken forms.");
    EXPECT_EQ(mismatched.spoken_forms_size(), forms);
    // The first form would have received "A" had filling started before the counts were compared,
    // so this shows that a refusal leaves no partial change.
    EXPECT_EQ(mismatched.spoken_forms(0).variant_size(), 0);
  }
}

struct Stage1Case {
  std::string name;
  std::string phrase;
  bool accepted;
  // What the dictionary holds after stage 1, also for a rejected phrase: tokens handled before the
  // failure keep their pronunciations.
  Dict dict;
  std::string log;        // expected in the WARNING, "" for none
  // Tokens found in the word table cost no call, and neither does a phrase refused for its counts
  // or for being unspoken, because those checks come before any lookup.
  int generator_calls;
  // May be a fragment: "oom" catches both the written "Boom" and the spoken "boom".
  std::string hidden;     // a text the log must not hold
};

TEST_F(PhraseCompilerTest, Stage1AcceptsPronounceablePhrasesOnly) {
  // A phrase counts as unspoken only if none of its words has to be spoken. With "kosa" and an
  // empty second form it is accepted, and the empty form causes no lookup. In the generator error
  // case "kosa" was looked up first, hence two calls and one remaining entry.
  const std::vector<Stage1Case> cases = {
      {"only variant empty", "written_phrase { written_word: 'Kosa' } "
                             "spoken_phrase { spoken_forms { variant: '' } }",
       false, {}, "Phrase can be unspoken.", 0, "Kosa"},
      {"spaces only count as empty", "written_phrase { written_word: 'Kosa' } "
                                     "spoken_phrase { spoken_forms { variant: '  ' } }",
       false, {}, "Phrase can be unspoken.", 0, "Kosa"},
      {"no words", "written_phrase { weight: 2 }", false, {}, "Phrase can be unspoken.", 0, ""},
      {"two words, one unspeakable",
       "written_phrase { written_word: 'Kosa' written_word: 'Nodi' } "
       "spoken_phrase { spoken_forms { variant: 'kosa' } spoken_forms { variant: '' } }",
       true, {{"kosa", {"k.monophone o.monophone s.monophone a.monophone"}}}, "", 1, ""},
      {"no spoken phrase", "written_phrase { written_word: 'Kosa' }", true,
       {{"Kosa", {"k.monophone o.monophone s.monophone a.monophone"}}}, "", 1, ""},
      {"known word, no generator call",
       "written_phrase { written_word: 'Bako' } spoken_phrase { spoken_forms { variant: 'bako' } }",
       true, {{"bako", {"bako"}}}, "", 0, ""},
      {"empty prons dropped, repeats stored once",
       "written_phrase { written_word: 'Mudi' } spoken_phrase { spoken_forms { variant: 'mudi' } }",
       true, {{"mudi", {"m.monophone u.monophone d.monophone i.monophone"}}}, "", 1, ""},
      {"token without pronunciations",
       "written_phrase { written_word: 'Nix' } spoken_phrase { spoken_forms { variant: 'nix' } }",
       false, {}, "No prons found for '<3 bytes>'", 1, "nix"},
      {"generator error",
       "written_phrase { written_word: 'Kosa' written_word: 'Boom' } "
       "spoken_phrase { spoken_forms { variant: 'kosa' } spoken_forms { variant: 'boom' } }",
       false, {{"kosa", {"k.monophone o.monophone s.monophone a.monophone"}}},
       "pronunciation generator error " + speech::ErrorCodeTable::CodeToString(speech::FILE_NOT_FOUND),
       2, "oom"},
      {"more spoken forms than written words",
       "written_phrase { written_word: 'Kosa' } "
       "spoken_phrase { spoken_forms { variant: 'kosa' } spoken_forms { variant: 'nodi' } }",
       false, {}, "Phrase has 1 written words and 2 spoken forms.", 0, ""},
      {"fewer spoken forms than written words",
       "written_phrase { written_word: 'Kosa' written_word: 'Nodi' } "
       "spoken_phrase { spoken_forms { variant: 'kosa' } }",
       false, {}, "Phrase has 2 written words and 1 spoken forms.", 0, ""},
  };
  for (const Stage1Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The generator counts its calls over its lifetime, so each case gets a new one, and a
    // compiler bound to it in place of the fixture's.
    const auto generator = MakeGenerator();
    PhraseCompiler compiler(generator.get(), &phones_, &graphemes_, &words_);
    speech::TestLogCapture log;
    speech::PronDict dict;
    std::vector<TranscribablePhrase> accepted;
    compiler.BuildPronDict({Phrase(c.phrase)}, &dict, &accepted);
    EXPECT_EQ(accepted.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(Contents(dict), c.dict);
    EXPECT_EQ(generator->calls(), c.generator_calls);
    if (c.log.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      // These phrases have no position, so the warning goes straight from "not compiled" to the
      // printed phrase, without naming a list entry.
      EXPECT_THAT(log.Text(), HasSubstr("Phrase not compiled: written_phrase {"));
      // The brace before the reason and the newline after it pin the reason as the last thing on
      // the line, after the printed phrase.
      EXPECT_THAT(log.Text(), HasSubstr("}: " + c.log + "\n"));
    }
    if (!c.hidden.empty()) EXPECT_THAT(log.Text(), Not(HasSubstr(c.hidden)));
    // The unit table: the monophones in phone order, then the known words.
    const nlp_fst::SymbolTable* units = dict.phone_table();
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(units->Name(), "<unspecified>");
    EXPECT_EQ(units->Find(0), "<epsilon>");
    EXPECT_EQ(units->Find(1), "sil.monophone");
    // The fixture has eleven phones, "sil" first and "r" last, so the monophones fill labels 1 to
    // 11 whether or not a phrase uses them.
    EXPECT_EQ(units->Find(11), "r.monophone");
    // A known word joins the unit table when a phrase speaks it, not merely because the word table
    // holds it.
    EXPECT_EQ(units->Find("bako") != nlp_fst::kNoSymbol, c.dict.count("bako") > 0);
  }
}

TEST_F(PhraseCompilerTest, Stage1SpansPhrasesAndKeepsGoingAfterAFailure) {
  speech::PronDict dict;
  std::vector<TranscribablePhrase> accepted;
  compiler_.BuildPronDict({Contact("Kosa", "Nodi", 1), Phrase("written_phrase { }"),
                           Contact("Lesa", "Runo", 1)},
                          &dict, &accepted);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[1].written_phrase().written_word(0), "Lesa");
  // The four are "kosa", "nodi", "lesa" and "runo": one dictionary serves the whole list, and the
  // empty phrase between the two contacts adds nothing to it.
  EXPECT_EQ(Contents(dict).size(), 4u);
}

// A dropped member is named by its place in the class list, never by its
// text: a word without pronunciations, and one too long.
TEST_F(PhraseCompilerTest, DroppedPhraseIsNamedByItsListPosition) {
  // Grows by 5 bytes until it passes the bound of 4096, which gives 4100 bytes. Its tokens can all
  // be pronounced, so length is the one ground for dropping the phrase.
  std::string long_name;
  while (long_name.size() <= PhraseCompiler::kMaxPhraseBytes) long_name += "kosa ";
  const struct {
    std::string dropped;
    std::string reason;
  } cases[] = {
      {"written_phrase { written_word: 'Nix' position: 1 } "
       "spoken_phrase { spoken_forms { variant: 'nix' } }",
       ": written_phrase {"},
      {"written_phrase { written_word: 'Kosa' position: 1 } "
       "spoken_phrase { spoken_forms { variant: '" + long_name + "' } }",
       ": Spoken forms of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TranscribablePhrase first = Contact("Kosa", "Nodi", 1), last = Contact("Lesa", "Runo", 1);
    // Positions count from 0 while the warning counts from 1, so the dropped phrase at position 1
    // is reported as entry 2.
    first.mutable_written_phrase()->set_position(0);
    last.mutable_written_phrase()->set_position(2);
    speech::TestLogCapture log;
    speech::PronDict dict;
    std::vector<TranscribablePhrase> accepted;
    compiler_.BuildPronDict({first, Phrase(c.dropped), last}, &dict, &accepted);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_THAT(log.Text(), HasSubstr("Phrase not compiled (entry 2 of the list)" + c.reason));
    EXPECT_THAT(log.Text(), Not(HasSubstr("Nix")));
    EXPECT_THAT(log.Text(), Not(HasSubstr("kosa")));
  }
}

TEST(PhraseCompilerWeightsTest, ScalesToMeanOneOrFlattens) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // For 1, 1, 2 the mean is 4/3, and dividing by it gives 0.75, 0.75, 1.5. A single weight that is
  // zero, negative, NaN or infinite makes the whole list flat at 1, since no usable mean or
  // logarithm could come from it.
  const std::vector<std::pair<std::vector<float>, std::vector<float>>> cases = {
      {{1, 1, 2}, {0.75f, 0.75f, 1.5f}},
      {{1, 0, 2}, {1, 1, 1}},
      {{1, -3, 2}, {1, 1, 1}},
      {{1, nan, 2}, {1, 1, 1}},
      {{1, inf, 2}, {1, 1, 1}},
      {{4}, {1}},
  };
  for (const auto& [in, expected] : cases) {
    std::vector<TranscribablePhrase> phrases;
    for (float w : in) phrases.emplace_back().mutable_written_phrase()->set_weight(w);
    PhraseCompiler::NormalizeWeights(&phrases);
    std::vector<float> out;
    for (const auto& p : phrases) out.push_back(p.written_phrase().weight());
    // Exact comparison works because the expected values are exact in binary. A NaN left in the
    // output would fail as well, since NaN equals nothing.
    EXPECT_EQ(out, expected) << absl::StrJoin(in, ",");
  }
}

bool HasInputLabelAtLeast(const nlp_fst::StdVectorFst& fst, int64_t label) {
  for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> s(fst); !s.Done(); s.Next()) {
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(fst, s.Value()); !it.Done(); it.Next()) {
      if (it.Value().ilabel >= label) return true;
    }
  }
  return false;
}

TEST(PhraseCompilerGrammarTest, RepeatedVariantsAreDisambiguatedUntilDeterminized) {
  std::vector<TranscribablePhrase> phrases = {Contact("Kosa", "Nodi", 1),
                                              Contact("Kosa", "Nodi", 1)};
  nlp_fst::StdVectorFst grammar;
  PhraseCompiler::BuildGrammar(phrases, &grammar);
  // A set, so that only distinct labels are compared. The base is 2^29 = 536870912, and the labels
  // handed out start one above it.
  std::set<int64_t> disambiguation;
  for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> s(grammar); !s.Done(); s.Next()) {
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(grammar, s.Value()); !it.Done();
         it.Next()) {
      if (it.Value().ilabel >= PhraseCompiler::kDisambiguationBase) {
        disambiguation.insert(it.Value().ilabel);
      }
    }
  }
  // Both words of the second contact repeat: the next two labels.
  EXPECT_EQ(disambiguation, (std::set<int64_t>{536870913, 536870914}));
  // Composition with the lexicon checks for both tables on G, so the grammar builder has to set
  // them.
  ASSERT_NE(grammar.InputSymbols(), nullptr);
  EXPECT_EQ(grammar.InputSymbols()->Name(), "<unspecified>");
  // Written words are numbered in order of first appearance, "Kosa" 1 and "Nodi" 2; the repeated
  // contact adds no new symbols.
  EXPECT_EQ(grammar.OutputSymbols()->Find("Nodi"), 2);

  PhraseCompiler::OptimizeGrammar(&grammar);
  EXPECT_FALSE(HasInputLabelAtLeast(grammar, PhraseCompiler::kDisambiguationBase));
  // Both weights are 1, already a mean of 1, so each path costs -ln 1 = 0. The two equal paths
  // count as the better of the two, not as a sum, which would have given -ln 2.
  EXPECT_EQ(Outputs(grammar), (std::map<std::string, float>{{"Kosa Nodi", 0.0f}}));
}

TEST(PhraseCompilerGrammarTest, LongPhraseKeepsItsPathThroughOptimization) {
  // 1,000 words in one phrase beside a short one that shares its end.
  TranscribablePhrase long_phrase;
  long_phrase.mutable_written_phrase()->set_weight(1);
  std::vector<std::string> spoken;
  std::vector<std::string> written;
  for (int i = 0; i < 1000; ++i) {
    written.push_back("W" + std::to_string(i % 7));
    spoken.push_back("w" + std::to_string(i % 7));
    long_phrase.mutable_written_phrase()->add_written_word(written.back());
    long_phrase.mutable_spoken_phrase()->add_spoken_forms()->add_variant(spoken.back());
  }
  nlp_fst::StdVectorFst grammar;
  PhraseCompiler::BuildGrammar({long_phrase, Contact("W5", "W6", 1)}, &grammar);
  // Taken before the call, because the grammar is optimized in place.
  const int states = grammar.NumStates();
  PhraseCompiler::OptimizeGrammar(&grammar);
  EXPECT_LE(grammar.NumStates(), states);

  // Compose needs one side sorted on the matched labels. The acceptor has at most one arc per
  // state, so it meets this whatever the arc order in the grammar.
  const nlp_fst::StdVectorFst input = Acceptor(*grammar.InputSymbols(), absl::StrJoin(spoken, " "));
  nlp_fst::StdVectorFst composed;
  nlp_fst::Compose(input, grammar, &composed);
  nlp_fst::StdVectorFst best;
  // The result is a single chain of states, so following the first arc of each state reads the
  // whole path. Outputs would stop at its depth limit on 1,000 words.
  nlp_fst::ShortestPath(composed, &best);
  std::vector<std::string> got;
  // If nothing matched there is no start state, the loop does not run, and the comparison below
  // fails on an empty list.
  for (auto s = best.Start(); s != nlp_fst::kNoStateId && best.NumArcs(s) > 0;) {
    nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(best, s);
    if (it.Value().olabel != 0) got.push_back(grammar.OutputSymbols()->Find(it.Value().olabel));
    s = it.Value().nextstate;
  }
  EXPECT_EQ(got, written);
}

// A pronounceable contact of exactly `bytes` bytes: a few "ru" and then
// "kosa", one space between words.
std::string NameOfBytes(size_t bytes) {
  // Aims at bytes + 1, because the last space is removed at the end. Since 3 and 5 share no
  // factor, at most four "ru " make the rest divisible by 5. For 4096 the target is 4097: four "ru
  // " are 12 bytes, 817 "kosa " are 4085, and dropping the space leaves 4096. The subtraction is
  // unsigned, so use sizes of at least 11.
  std::string name;
  while ((bytes + 1 - name.size()) % 5 != 0) name += "ru ";
  while (name.size() < bytes + 1) name += "kosa ";
  name.pop_back();
  return name;
}

// The bound is on the contact as it arrived, its spaces counted, and the
// warning gives that figure; the spoken variants have a bound of their own.
TEST_F(PhraseCompilerTest, OverlongPhraseIsSkippedWithoutQuotingIt) {
  // The extractor's phrase of one contact, without a verbalizer.
  const auto contact = [](const std::string& name) {
    // The phrase comes from the real extractor because the bound applies to the text as it
    // arrived, which the written words cannot show: "kosa" followed by 4,093 spaces still gives a
    // 4-byte word but counts as 4,097 bytes.
    speech::common::RequestContext_DynamicClassContext context;
    context.add_instance()->set_value(name);
    std::vector<TranscribablePhrase> phrases;
    EXPECT_TRUE(DynamicClassPhraseExtractor({}, nullptr, 1, 1).Extract(context, &phrases).ok());
    EXPECT_EQ(phrases.size(), 1u);
    // Checked access, because the expectations above do not stop the lambda when extraction
    // returned nothing.
    return phrases.at(0);
  };
  // Stops at 819 times 5 = 4095 bytes, the largest multiple of 5 within the bound. Appending
  // "kosa" then gives the 4099 bytes named in the warning.
  std::string spoken_name;
  while (spoken_name.size() + 5 <= PhraseCompiler::kMaxPhraseBytes) spoken_name += "kosa ";
  const auto spoken = [](const std::string& variant) {
    return Phrase("written_phrase { written_word: 'Kosa' position: 0 } "
                  "spoken_phrase { spoken_forms { variant: '" + variant + "' } }");
  };
  // Two spoken variants of 2,100 bytes each: 4,201 bytes together.
  std::string half = NameOfBytes(2100);
  TranscribablePhrase two_variants = spoken(half);
  // The second variant joins the same form, so the phrase still has one form for its one word.
  // Either variant alone is within the bound; together they count as 2100 + 2100 plus one byte.
  two_variants.mutable_spoken_phrase()->mutable_spoken_forms(0)->add_variant(half);
  struct Case {
    std::string name;
    TranscribablePhrase phrase;
    std::string warning;  // "" when accepted
  };
  const Case cases[] = {
      {"4096 bytes", contact(NameOfBytes(4096)), ""},
      {"4097 bytes", contact(NameOfBytes(4097)), "Phrase of 4097 bytes is longer than 4096."},
      {"24999 bytes", contact(NameOfBytes(24999)), "Phrase of 24999 bytes is longer than 4096."},
      // Runs of spaces leave the words as they were but count as given.
      {"padded with spaces", contact("kosa" + std::string(4093, ' ')),
       "Phrase of 4097 bytes is longer than 4096."},
      {"spoken variant at the bound", spoken(spoken_name), ""},
      {"spoken variant past the bound", spoken(spoken_name + "kosa"),
       "Spoken forms of 4099 bytes are longer than 4096."},
      {"spoken variants past the bound together", two_variants,
       "Spoken forms of 4201 bytes are longer than 4096."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speech::TestLogCapture log;
    speech::PronDict dict;
    std::vector<TranscribablePhrase> accepted;
    // The short contact behind the tested phrase must be accepted in both outcomes, so a skipped
    // phrase cannot end the loop over the list.
    compiler_.BuildPronDict({c.phrase, Contact("Lesa", "Runo", 1)}, &dict, &accepted);
    EXPECT_EQ(accepted.size(), c.warning.empty() ? 2u : 1u);
    if (c.warning.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_THAT(log.Text(), HasSubstr("Phrase not compiled (entry 1 of the list): " + c.warning));
      EXPECT_THAT(log.Text(), Not(HasSubstr("kosa")));
    }
  }
}

TEST_F(PhraseCompilerTest, NoAcceptedPhraseLeavesTheOutputUntouched) {
  // Captures the warnings for the phrases refused here: one word without a pronunciation, and one
  // phrase with more forms than words.
  speech::TestLogCapture log;
  for (const std::vector<TranscribablePhrase>& phrases :
       {std::vector<TranscribablePhrase>{},
        std::vector<TranscribablePhrase>{Phrase("written_phrase { written_word: 'x' }")},
        std::vector<TranscribablePhrase>{
            Phrase("written_phrase { written_word: 'Kosa' } "
                   "spoken_phrase { spoken_forms { variant: 'kosa' } spoken_forms { } }")}}) {
    nlp_fst::StdVectorFst fst;
    EXPECT_TRUE(compiler_.CompilePhrases(phrases, &fst).ok());
    EXPECT_EQ(fst.NumStates(), 0);
    // ComposeWithLexicon, given a dictionary without pronunciations, adds a start state and empty
    // tables. CompilePhrases therefore has to return before that stage when no phrase was
    // accepted.
    EXPECT_EQ(fst.InputSymbols(), nullptr);
  }
}

TEST_F(PhraseCompilerTest, ClassFstReadsUnitsAndWritesEachPhraseAtItsCost) {
  TranscribablePhrase lesa = Contact("Lesa", "Runo", 2);
  // A variant may hold several tokens for one written word: "Runo" can be spoken as "runo" or as
  // "ru" followed by "nodi", and both readings must write "Runo" once.
  lesa.mutable_spoken_phrase()->mutable_spoken_forms(1)->add_variant("ru nodi");
  const std::vector<TranscribablePhrase> phrases = {
      Contact("Kosa", "Nodi", 1), Contact("Kosa", "Mudi", 3), lesa,
      Contact("Kosa", "Nodi", 1),
      // Rejected after "kosa" and "no" got their pronunciations; "no" is
      // spoken by no accepted phrase, and would reach the lexicon unless
      // removed (the lexicon refuses words outside G's input table).
      Phrase("written_phrase { written_word: 'Kosa' written_word: 'Boom' } "
             "spoken_phrase { spoken_forms { variant: 'kosa no' } "
             "spoken_forms { variant: 'boom' } }")};
  nlp_fst::StdVectorFst fst;
  speech::TestLogCapture log;
  const Res status = compiler_.CompilePhrases(phrases, &fst);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_THAT(log.Text(), Not(HasSubstr("Pron table is missing word")));

  const nlp_fst::SymbolTable* symbols = fst.InputSymbols();
  ASSERT_NE(symbols, nullptr);
  ASSERT_NE(fst.OutputSymbols(), nullptr);
  // The checksum covers labels as well as symbols, so equal values mean that a label stands for
  // the same symbol on both sides.
  EXPECT_EQ(symbols->LabeledCheckSum(), fst.OutputSymbols()->LabeledCheckSum());
  // "Lesa" is a written word and "lesa" a recognizer word used as an input unit. They differ in
  // case and are separate symbols in the merged table.
  for (const char* s : {"Kosa", "Nodi", "Mudi", "Lesa", "Runo", "lesa", "sil.monophone"}) {
    EXPECT_NE(symbols->Find(s), nlp_fst::kNoSymbol) << s;
  }
  EXPECT_EQ(symbols->Find("Boom"), nlp_fst::kNoSymbol);

  // Weights 1, 3, 2, 1 over four phrases become 4/7, 12/7, 8/7, 4/7.
  // Minimization quantizes weights to its delta of 1/1024.
  constexpr float kDelta = 1.0f / 1024;
  // The costs come to about 0.560, -0.539 and -0.134. A phrase with more than the mean weight has
  // a negative cost, so code that reads this FST must not assume costs of zero or more.
  const float kosa_nodi = -std::log(static_cast<float>(1.0 / 7 * 4));
  const float kosa_mudi = -std::log(static_cast<float>(3.0 / 7 * 4));
  const float lesa_runo = -std::log(static_cast<float>(2.0 / 7 * 4));
  const std::map<std::string, float> all = Outputs(fst);
  // Four accepted phrases give three outputs, because the repeated contact writes the same words
  // and the better path stands for both. The size is asserted first so that the lookups below do
  // not throw on a missing key.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NEAR(all.at("Kosa Nodi"), kosa_nodi, kDelta);
  EXPECT_NEAR(all.at("Kosa Mudi"), kosa_mudi, kDelta);
  EXPECT_NEAR(all.at("Lesa Runo"), lesa_runo, kDelta);

  // "lesa" goes in as one unit because the word table knows it, while the other tokens go in as
  // phones. The last two inputs share "r u n o" and part after it. No input holds a silence, so
  // silence must stay optional.
  const struct {
    std::string input;
    std::string output;
    float cost;
  } paths[] = {
      {Monophones("k o s a n o d i"), "Kosa Nodi", kosa_nodi},
      {Monophones("k o s a m u d i"), "Kosa Mudi", kosa_mudi},
      {"lesa " + Monophones("r u n o"), "Lesa Runo", lesa_runo},
      {"lesa " + Monophones("r u n o d i"), "Lesa Runo", lesa_runo},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.input);
    const nlp_fst::StdVectorFst input = Acceptor(*symbols, path.input);
    nlp_fst::StdVectorFst composed;
    nlp_fst::Compose(input, fst, &composed);
    // Outputs looks words up in the output table of the FST it is given, and the merged table
    // serves for that side too.
    composed.SetOutputSymbols(symbols);
    const std::map<std::string, float> out = Outputs(composed);
    // One result per input also shows that no other phrase can be read from the same units.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, path.output);
    EXPECT_NEAR(out.begin()->second, path.cost, kDelta);
  }
}

// Comparing bits is stricter than comparing values: 0.0 and -0.0 differ, and so do neighbouring
// floats that print alike. memcpy is the well-defined way to reach them.
uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A digest of every state's final weight and arcs, in state order, and of
// the table: equal digests mean the same FST, not merely the same language.
uint64_t Digest(const nlp_fst::StdFst& fst) {
  // The table enters through its checksum, so fst must have an input table. The output table is
  // not covered.
  std::string text = absl::StrCat(fst.Start(), ";", fst.InputSymbols()->LabeledCheckSum(), ";");
  // State numbers and arc order go into the text, so an equivalent FST with renumbered states or
  // differently sorted arcs gives another digest.
  for (nlp_fst::StateIterator<nlp_fst::StdFst> s(fst); !s.Done(); s.Next()) {
    absl::StrAppend(&text, "s", s.Value(), " ", Bits(fst.Final(s.Value()).Value()), ":");
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> it(fst, s.Value()); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      absl::StrAppend(&text, " ", arc.ilabel, ",", arc.olabel, ",",
                      Bits(arc.weight.Value()), ",", arc.nextstate);
    }
  }
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // The multiplication wraps modulo 2^64, which is defined for unsigned types and is what the hash
  // relies on.
  for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// A contact list of the size the class FSTs are built for: names of one to
// three words over 16 syllables, repeated names and homophones among them,
// weights of 1 to 7, one word the word table knows. The class FST is pinned
// state by state, so that a faster compile must build the same FST.
TEST(PhraseCompilerPinTest, ContactListGivesThePinnedClassFst) {
  const char* const syllables[] = {"ka", "so", "ni", "du", "me", "ro", "la", "ti",
                                   "pa", "bo", "ke", "sa", "nu", "di", "mo", "ru"};
  Dict prons;
  std::vector<std::string> spoken;
  // Pairs of 16 syllables give 256 words of four phones each, among them "kaso", the word that the
  // word table knows.
  for (const char* a : syllables) {
    for (const char* b : syllables) {
      const std::string word = std::string(a) + b;
      prons[word] = {absl::StrCat(std::string(1, a[0]), " ", std::string(1, a[1]), " ",
                                  std::string(1, b[0]), " ", std::string(1, b[1]))};
      spoken.push_back(word);
    }
  }
  // Must come before the generator is built from this map.
  prons["sodu"].push_back("s o d");  // a second pronunciation
  context_testing::TablePronGenerator generator(prons);
  const nlp_fst::SymbolTable phones =
      Table("phones", {"sil", "k", "a", "s", "o", "n", "i", "d", "u", "m", "e", "r", "l", "t",
                       "p", "b"});
  const nlp_fst::SymbolTable graphemes = Table("graphemes", {});
  const nlp_fst::SymbolTable words = Table("words", {"kaso"});
  const PhraseCompiler compiler(&generator, &phones, &graphemes, &words);

  std::vector<TranscribablePhrase> phrases;
  // A small generator with a fixed seed, because the output of the standard library's
  // distributions may differ between platforms and the pinned digest needs the same list
  // everywhere.
  uint32_t state = 12345;
  auto next = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    // Takes the upper half of the state, since the low bits of such a generator repeat after short
    // cycles. n must be above 0 and no more than 65536 for each value to be reachable.
    return (state >> 16) % n;
  };
  for (int i = 0; i < 600; ++i) {
    TranscribablePhrase phrase;
    WrittenPhrase* written = phrase.mutable_written_phrase();
    written->set_weight(1.0f + static_cast<float>(i % 7));
    // The word count is drawn once, before the words. The number and order of draws fix the list,
    // so one added or moved draw changes every phrase after it, and the digest with them.
    for (int w = 1 + static_cast<int>(next(3)); w > 0; --w) {
      const std::string& word = spoken[next(static_cast<uint32_t>(spoken.size()))];
      std::string capitalized = word;
      capitalized[0] = static_cast<char>(std::toupper(capitalized[0]));
      written->add_written_word(capitalized);
      phrase.mutable_spoken_phrase()->add_spoken_forms()->add_variant(word);
    }
    phrases.push_back(phrase);
    // Happens for i = 0, 50 and so on to 550, twelve times, so 612 phrases are compiled.
    if (i % 50 == 0) phrases.push_back(phrase);  // the same contact twice
  }
  nlp_fst::StdVectorFst fst;
  const Res status = compiler.CompilePhrases(phrases, &fst);
  ASSERT_TRUE(status.ok()) << status;
  // Checked apart from the digest because it says more on failure: with the same count and another
  // digest, the change lies in weights, arcs, numbering or the table.
  EXPECT_EQ(fst.NumStates(), 4553);
  EXPECT_EQ(Digest(fst), 1526954942162041758u);
}

TEST_F(PhraseCompilerTest, ClosureSilenceNeedsSilInThePhoneTable) {
  // Holds the phones of "kosa nodi" but not "sil", so the contact passes stage 1 and the failure
  // comes from the lexicon compiler, which is told to use "sil.monophone" as its closure silence.
  const nlp_fst::SymbolTable no_sil = Table("phones", {"k", "o", "s", "a", "n", "d", "i"});
  PhraseCompiler compiler(generator_.get(), &no_sil, &graphemes_, &words_);
  nlp_fst::StdVectorFst fst;
  const Res status = compiler.CompilePhrases({Contact("Kosa", "Nodi", 1)}, &fst);
  EXPECT_TRUE(status.Is(speech::MISSING_PHONE)) << status;
  EXPECT_THAT(status.Message(), HasSubstr("sil.monophone"));
  // The lexicon compiler runs before anything is written to the output FST, so its error leaves
  // the FST empty.
  EXPECT_EQ(fst.NumStates(), 0);
}

}  // namespace
}  // namespace vesko
