#include "speech/vesko3/twiddler/ngram_twiddler_builder.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/twiddler/ngram_twiddler_builder_utils.h"
#include "speech/vesko3/twiddler/testing/describe_fst.h"

namespace vesko {
namespace {

using testing::DescribeFst;

struct TestNgram {
  std::vector<int64_t> words;
  float score;
};

NgramTwiddlerNgramSet MakeSet(const std::vector<TestNgram>& ngrams) {
  NgramTwiddlerNgramSet set;
  for (const TestNgram& n : ngrams) {
    NgramTwiddlerNgram* ngram = set.add_ngram();
    for (int64_t w : n.words) ngram->add_word(w);
    ngram->set_score(n.score);
  }
  return set;
}

constexpr int64_t kA = 5, kB = 6, kC = 7;

TEST(NgramTwiddlerBuilderTest, BuildTable) {
  struct Case {
    const char* name;
    std::vector<TestNgram> ngrams;
    std::string want;  // the FST, or the error message
  };
  const std::vector<Case> cases = {
      {"empty set", {}, "start=0 | 0: F0"},
      {"n-grams without words", {{{}, -1}, {{}, -2}}, "start=0 | 0: F0"},
      {"unigram", {{{kA}, -2}}, "start=0 | 0: 5/-2>0 F0"},
      // The state after A keeps its B arc and backs off to the start.
      {"A and A B",
       {{{kA, kB}, -1}, {{kA}, -2}},
       "start=0 | 0: 5/-2>1 F0 | 1: 0/0>0 6/-1>0"},
      // The state after A B only backed off and is gone.
      {"A B alone", {{{kA, kB}, -1}}, "start=0 | 0: 5/0>1 F0 | 1: 0/0>0 6/-1>0"},
      // B after A inherits -1 from B; C after A B keeps -3.
      {"B and A B C",
       {{{kB}, -1}, {{kA, kB, kC}, -3}},
       "start=0 | 0: 5/0>1 6/-1>0 F0 | 1: 0/0>0 6/-1>2 | 2: 0/0>0 7/-3>0"},
      {"word ids cut to 32 bits",
       {{{(int64_t{1} << 32) + kA}, -2}},
       "start=0 | 0: 5/-2>0 F0"},
      // Sorting puts the smaller score first; the message shows the larger.
      {"duplicate words",
       {{{1, kA}, -1}, {{1, kA}, -2}},
       "ngram (<UNK>  : -1.000000) did not require any new states to be "
       "created."},
      {"zero score", {{{kA, 1}, 0}},
       "ngram ( <UNK> ) has a score of 0.0. non-zero score required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NgramTwiddlerBuilder builder;
    const Res status = builder.AddNgramSet(MakeSet(c.ngrams));
    if (status.IsError()) {
      EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
      EXPECT_EQ(status.Message(), c.want);
      EXPECT_EQ(builder.const_twiddler(), nullptr);
      continue;
    }
    ASSERT_NE(builder.const_twiddler(), nullptr);
    EXPECT_EQ(DescribeFst(*builder.const_twiddler()), c.want);
  }
}

TEST(NgramTwiddlerBuilderTest, DefaultSymbols) {
  NgramTwiddlerBuilder builder;
  EXPECT_EQ(builder.symbols().Name(), "<unspecified>");
  EXPECT_EQ(builder.symbols().Find("<epsilon>"), 0);
  EXPECT_EQ(builder.symbols().Find("<UNK>"), 1);
}

TEST(NgramTwiddlerBuilderTest, FailedBuildKeepsPreviousTwiddler) {
  NgramTwiddlerBuilder builder;
  ASSERT_TRUE(builder.AddNgramSet(MakeSet({{{kA}, -2}})).ok());
  const std::string before = DescribeFst(*builder.const_twiddler());
  EXPECT_TRUE(builder.AddNgramSet(MakeSet({{{kA}, -3}})).IsError());
  EXPECT_EQ(DescribeFst(*builder.const_twiddler()), before);
}

TEST(NgramTwiddlerBuilderTest, BackoffBeforeRemovingBackoffOnlyStates) {
  // B (-1) and A B C (-3): the state after A B backs off to the state after
  // B while the latter still exists.
  nlp_fst::StdVectorFst fst;
  fst.SetStart(fst.AddState());
  fst.SetFinal(0, 0);
  nlp_fst::SymbolTable symbols("t");
  ASSERT_TRUE(AddNgramsToTwiddlerFst({{{5, 6, 7}, -3}, {{6}, -1}}, symbols,
                                     &fst)
                  .ok());
  AddTwiddlerBackoffArcs(&fst);
  EXPECT_EQ(DescribeFst(fst),
            "start=0 | 0: 5/0>1 6/-1>4 F0 | 1: 6/-1>2 0/0>0 | 2: 7/-3>3 0/0>4"
            " | 3: 0/0>0 | 4: 0/0>0");
}

TEST(NgramTwiddlerBuilderTest, SentenceBoundaries) {
  nlp_fst::SymbolTable symbols("words");
  symbols.AddSymbol("<epsilon>");
  symbols.AddSymbol("<S>");   // 1
  symbols.AddSymbol("</S>");  // 2
  symbols.AddSymbol("a");     // 3
  NgramTwiddlerBuilder builder(&symbols, "<UNK>");
  EXPECT_EQ(builder.symbols().Find("<UNK>"), 4);
  EXPECT_EQ(symbols.Find("<UNK>"), nlp_fst::kNoSymbol);  // caller's table
  ASSERT_TRUE(builder.AddNgramSet(MakeSet({{{1, 3}, -1}, {{3, 2}, -2}})).ok());
  // A new start state reaches the state after <S> by epsilon and by <S>;
  // </S> leads back to it.
  EXPECT_EQ(DescribeFst(*builder.const_twiddler()),
            "start=3 | 0: 1/0>1 3/0>2 F0 | 1: 0/0>0 3/-1>2 | 2: 0/0>0 2/-2>3"
            " | 3: 0/0>1 1/0>1");
}

TEST(NgramTwiddlerBuilderTest, SentenceBoundariesNeedSortedFst) {
  nlp_fst::SymbolTable symbols("words");
  symbols.AddSymbol("<epsilon>");
  symbols.AddSymbol("<S>");
  nlp_fst::StdVectorFst fst;
  fst.SetStart(fst.AddState());
  fst.AddArc(0, nlp_fst::StdArc(3, 3, 0, 0));
  fst.AddArc(0, nlp_fst::StdArc(1, 1, 0, 0));
  const Res status = AddTwiddlerSentenceBoundaries(&fst, symbols, 0);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(), "Twiddler Fst not properly sorted!");
}

// Pairs (intersection key, word label): b = 1 and a = 2 in the
// intersection table become a = 1 and b = 2.
class SwapVocabulary : public speech_decoder::Vocabulary {
 public:
  SwapVocabulary() : Vocabulary(0) { label_pairs_ = {{1, 2}, {2, 1}}; }
};

TEST(BuildNgramTwiddlerFstTest, Table) {
  nlp_fst::StdVectorFst existing;
  existing.SetStart(existing.AddState());
  existing.SetFinal(0, 0);
  existing.AddArc(0, nlp_fst::StdArc(2, 2, -1, 0));
  existing.AddArc(0, nlp_fst::StdArc(1, 1, -2, 0));
  nlp_fst::StdVectorFst broken(existing);
  broken.SetProperties(nlp_fst::kError, nlp_fst::kError);
  nlp_fst::SymbolTable words("w");
  words.AddSymbol("<epsilon>");
  const speech_decoder::Vocabulary plain(words, 0);
  const SwapVocabulary swap;
  const NgramTwiddlerNgramSet ngrams = MakeSet({{{1}, -3}, {{2}, -4}});
  struct Case {
    const char* name;
    const speech_decoder::Vocabulary* vocabulary;
    const nlp_fst::StdFst* twiddler;
    std::string want;  // the FST, or the error message
  };
  const std::vector<Case> cases = {
      {"n-grams", nullptr, nullptr, "start=0 | 0: 1/-3>0 2/-4>0 F0"},
      {"n-grams relabelled", &swap, nullptr, "start=0 | 0: 1/-4>0 2/-3>0 F0"},
      // A vocabulary without pairs still sorts the copy.
      {"twiddler with plain vocabulary", &plain, &existing,
       "start=0 | 0: 1/-2>0 2/-1>0 F0"},
      {"twiddler relabelled", &swap, &existing, "start=0 | 0: 1/-1>0 2/-2>0 F0"},
      {"twiddler without vocabulary", nullptr, &existing,
       "Calling BuildNgramTwiddlerFst with an already created Twiddler and no "
       "vocabulary will lead to an unnecessary copy."},
      {"relabelling error", &swap, &broken,
       "Relabelling the twiddler FST failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlp_fst::StdVectorFst out;
    out.AddState();  // a mark: untouched output keeps it
    const Res status = BuildNgramTwiddlerFst(ngrams, c.vocabulary, c.twiddler,
                                             &out);
    if (status.IsError()) {
      EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
      EXPECT_EQ(status.Message(), c.want);
      continue;
    }
    EXPECT_EQ(DescribeFst(out), c.want);
  }
}

TEST(BuildNgramTwiddlerFstTest, RejectedNgramsLeaveOutputUntouched) {
  nlp_fst::StdVectorFst out;
  out.AddState();
  EXPECT_TRUE(
      BuildNgramTwiddlerFst(MakeSet({{{1}, 0}}), nullptr, nullptr, &out)
          .IsError());
  EXPECT_EQ(out.NumStates(), 1);
  EXPECT_EQ(out.Start(), nlp_fst::kNoStateId);
}

}  // namespace
}  // namespace vesko
