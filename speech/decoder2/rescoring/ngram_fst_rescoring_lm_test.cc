/*
 * Runs the LM on small hand-built back-off models, where each expected cost is the sum of the
 * back-off costs on the path and the final arc or sentence-end cost. RunSteps drives most scoring
 * tests from tables of transitions. RecordingMatcher sits beneath the cache and logs the SetState
 * calls that get through, which makes cache hits visible as missing entries.
 */
#include "speech/decoder2/rescoring/ngram_fst_rescoring_lm.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/portable/fst/cached_matcher.h"

namespace speech_decoder {
namespace {

using ::testing::ElementsAre;
using testing::BackoffState;
using testing::MakeBackoffFst;

constexpr float kInf = std::numeric_limits<float>::infinity();
// kMissing has no arc in the model, and kEnd has none either, so a sentence can end only through
// final costs.
constexpr int kA = 1, kB = 2, kC = 3, kEnd = 4, kUnk = 5, kMissing = 9;
// These are state ids and must match the row order in TestFst.
constexpr int kStart = 0, kUnigram = 1, kHistA = 2, kHistB = 3;

// <s> (0) --eps/0.5--> unigram (1); A history (2) --eps/0.75--> 1;
// B history (3) --eps/0.1--> 1. Final costs: 1 has 1.5, 3 has 0.2.
std::unique_ptr<nlp_fst::StdVectorFst> TestFst() {
  // Each row holds the word arcs, the back-off state, its cost and the final cost. The unigram row
  // has -1 because its chain ends there.
  return MakeBackoffFst({
      {{{kA, 1.0f, kHistA}}, kUnigram, 0.5f},
      {{{kA, 2.0f, kHistA}, {kB, 3.0f, kHistB}, {kC, 4.0f, kUnigram},
        {kUnk, 6.0f, kUnigram}},
       -1, 0, 1.5f},
      {{{kB, 0.25f, kHistB}}, kUnigram, 0.75f},
      {{}, kUnigram, 0.1f, 0.2f},
  });
}

RescoringLmParams Params(int lm_cache, int sentence_end = -1,
                         bool augment = false) {
  RescoringLmParams params;
  params.set_lm_cache(lm_cache);
  // A negative value leaves the field unset, so Init keeps its own default of -1.
  if (sentence_end >= 0) params.set_sentence_end_label(sentence_end);
  params.set_augment_search(augment);
  return params;
}

// A matcher that records the states its SetState is called with; copies
// share the record.
class RecordingMatcher : public nlp_fst::MatcherBase<nlp_fst::StdArc> {
 public:
  using Base = nlp_fst::MatcherBase<nlp_fst::StdArc>;
  // Takes ownership of inner; the log is shared with whoever reads it.
  RecordingMatcher(Base* inner, std::shared_ptr<std::vector<int>> log)
      : inner_(inner), log_(std::move(log)) {}
  RecordingMatcher* Copy(bool safe) const override {
    // The copy gets its own inner matcher, so the two can stand on different states.
    return new RecordingMatcher(inner_->Copy(safe), log_);
  }
  nlp_fst::MatchType Type(bool test) const override {
    return inner_->Type(test);
  }
  void SetState(StateId s) override {
    log_->push_back(s);
    inner_->SetState(s);
  }
  bool Find(Label l) override { return inner_->Find(l); }
  bool Done() const override { return inner_->Done(); }
  const Arc& Value() const override { return inner_->Value(); }
  void Next() override { inner_->Next(); }
  const nlp_fst::Fst<Arc>& GetFst() const override { return inner_->GetFst(); }
  uint64 Properties(uint64 p) const override { return inner_->Properties(p); }

 private:
  std::unique_ptr<Base> inner_;
  std::shared_ptr<std::vector<int>> log_;
};

class RecordingLm : public NgramFstRescoringLm {
 public:
  using NgramFstRescoringLm::NgramFstRescoringLm;
  // CreateMatcher is called from Init, not from the base constructor, so this member is already
  // built when it is used.
  std::shared_ptr<std::vector<int>> log = std::make_shared<std::vector<int>>();

 protected:
  std::unique_ptr<Matcher> CreateMatcher() const override {
    // Init adds any cache around this matcher, so the log shows only what the cache passes down.
    return std::make_unique<RecordingMatcher>(
        NgramFstRescoringLm::CreateMatcher().release(), log);
  }
};

// One expected transition: the inputs, then the result, the single weight and the next history.
struct Step {
  int history;
  int label;
  bool found;
  float cost;
  int next;
};

void RunSteps(RescoringLm* lm, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    RescoringWeights w;
    // A marker no model here uses as a state; failing steps expect it back, which proves next was
    // not written.
    int32_t next = -7;
    // The base cost is an arbitrary large number, so it would show up in the result if this LM
    // used it.
    EXPECT_EQ(lm->Transition(s.history, s.label, &w, &next, 123.0f), s.found)
        << s.history << " " << s.label;
    // Stops here on a wrong count, because w[0] is read next.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_FLOAT_EQ(w[0], s.cost) << s.history << " " << s.label;
    EXPECT_EQ(next, s.next) << s.history << " " << s.label;
  }
}

TEST(NgramFstRescoringLmTest, TransitionsFollowBackoff) {
  const auto fst = TestFst();
  // Sizes 0 and 1 run without a cache, 2 and 16 with one; the results must be the same.
  for (int lm_cache : {0, 1, 2, 16}) {
    SCOPED_TRACE(lm_cache);
    NgramFstRescoringLm lm(fst.get());
    ASSERT_TRUE(lm.SetModelName(Params(lm_cache, kEnd)).ok());
    EXPECT_TRUE(lm.IsValid());
    EXPECT_EQ(lm.InitialHistory(), kStart);
    EXPECT_EQ(lm.FallbackHistory(), kUnigram);
    EXPECT_EQ(lm.NumLms(), 1);
    // For B from the start, state 0 has no B arc, so 0.5 is paid to reach the unigram state, whose
    // B arc adds 3.0 and leads to the B history.
    RunSteps(&lm, {
                      {kStart, kA, true, 1.0f, kHistA},
                      {kStart, kB, true, 0.5f + 3.0f, kHistB},
                      {kHistA, kB, true, 0.25f, kHistB},
                      {kHistA, kC, true, 0.75f + 4.0f, kUnigram},
                      {kHistA, kMissing, false, kNoWeight, -7},
                      // Sentence end through back-off, then to the start.
                      {kHistA, kEnd, true, 0.75f + 1.5f, kStart},
                      {kHistB, kEnd, true, 0.2f, kStart},
                      {kStart, kEnd, true, 0.5f + 1.5f, kStart},
                  });
  }
}

TEST(NgramFstRescoringLmTest, WithoutSentenceEndLabelFinalsAreNotUsed) {
  const auto fst = TestFst();
  NgramFstRescoringLm lm(fst.get());
  ASSERT_TRUE(lm.SetModelName(Params(0)).ok());
  EXPECT_EQ(lm.sentence_end_label(), -1);
  // State 3 has a final cost of 0.2, but with no end label set kEnd is an ordinary word, and
  // neither state 3 nor the unigram state has an arc for it.
  RunSteps(&lm, {{kHistB, kEnd, false, kNoWeight, -7}});
}

TEST(NgramFstRescoringLmTest, UnknownWordsUseTheVocabulary) {
  const auto fst = TestFst();
  nlp_fst::SymbolTable words;
  for (int l : {kA, kB, kC, kUnk}) words.AddSymbol("w" + std::to_string(l), l);
  const Vocabulary vocabulary(words, kUnk);
  {
    // The end label is unknown to the vocabulary but still ends the sentence.
    NgramFstRescoringLm lm(fst.get());
    lm.SetVocabulary(&vocabulary);
    ASSERT_TRUE(lm.SetModelName(Params(0, kEnd)).ok());
    // Label 9 maps to kUnk, so the cost is 0.75 for the back-off plus 6.0 for the kUnk arc.
    RunSteps(&lm, {{kHistA, kMissing, true, 0.75f + 6.0f, kUnigram},
                   {kHistB, kEnd, true, 0.2f, kStart}});
  }
  {
    // A word mapped to the end label is looked up as a word.
    NgramFstRescoringLm lm(fst.get());
    lm.SetVocabulary(&vocabulary);
    ASSERT_TRUE(lm.SetModelName(Params(0, kUnk)).ok());
    // The end label is 5 here. Raw label 9 becomes 5 only after mapping and takes the word path at
    // 0.1 + 6.0, while raw label 5 ends the sentence at 0.2.
    RunSteps(&lm, {{kHistB, kMissing, true, 0.1f + 6.0f, kUnigram},
                   {kHistB, kUnk, true, 0.2f, kStart}});
  }
}

TEST(NgramFstRescoringLmTest, InitErrorsAndValidity) {
  {
    NgramFstRescoringLm lm(nullptr);
    const speech::Status s = lm.SetModelName(Params(0));
    EXPECT_TRUE(s.Is(INITIALIZATION_ERROR));
    EXPECT_STREQ(s.Message(), "rescoring LM fst is NULL");
    EXPECT_FALSE(lm.IsValid());
    EXPECT_DEATH(lm.InitialHistory(), "Check failed: fst_ != NULL");
  }
  {
    // The chain runs 0, 1, 2 and back to 1, so the loop does not include the start state.
    const auto loop = MakeBackoffFst({{{{kA, 1.0f, 1}}, 1, 0.5f},
                                      {{{kB, 1.0f, 1}}, 2, 0.5f},
                                      {{}, 1, 0.5f}});
    NgramFstRescoringLm lm(loop.get());
    const speech::Status s = lm.SetModelName(Params(0));
    EXPECT_TRUE(s.Is(INITIALIZATION_ERROR));
    EXPECT_STREQ(s.Message(),
                 "cannot determinize unigram state of rescoring LM fst");
  }
  {
    // Not sorted by input label: the sorted matcher cannot match.
    nlp_fst::StdVectorFst unsorted;
    unsorted.AddState();
    unsorted.SetStart(0);
    unsorted.AddArc(0, nlp_fst::StdArc(2, 2, 1.0f, 0));
    unsorted.AddArc(0, nlp_fst::StdArc(1, 1, 1.0f, 0));
    NgramFstRescoringLm lm(&unsorted);
    const speech::Status s = lm.SetModelName(Params(0));
    EXPECT_TRUE(s.Is(INITIALIZATION_ERROR));
    EXPECT_STREQ(s.Message(), "cannot match on input labels of rescoring LM fst");
  }
  {
    // A single state without arcs is its own unigram state, so Init succeeds with 0 although the
    // model is not valid.
    const auto no_arcs = MakeBackoffFst(std::vector<BackoffState>(1));
    NgramFstRescoringLm lm(no_arcs.get());
    EXPECT_TRUE(lm.SetModelName(Params(0)).ok());
    EXPECT_FALSE(lm.IsValid());
    EXPECT_EQ(lm.FallbackHistory(), 0);
  }
  {
    // No states at all, so there is no start and the unigram state is never set.
    nlp_fst::StdVectorFst empty;
    NgramFstRescoringLm lm(&empty);
    EXPECT_TRUE(lm.SetModelName(Params(0)).ok());
    EXPECT_FALSE(lm.IsValid());
    EXPECT_EQ(lm.unigram_state(), -1);
  }
}

TEST(NgramFstRescoringLmTest, EpsilonArcsAreFoundWithoutTheImplicitLoop) {
  // State 0 has no back-off arc. If kNoLabel matched the implicit loop, Init would return to the
  // same state and report a cycle for such a model.
  const auto fst = MakeBackoffFst({{{{kA, 1.0f, 0}}}});
  nlp_fst::SortedMatcher<nlp_fst::StdFst> matcher(fst.get(),
                                                  nlp_fst::MATCH_INPUT);
  matcher.SetState(0);
  EXPECT_FALSE(matcher.Find(nlp_fst::kNoLabel));
  EXPECT_TRUE(matcher.Find(0));  // the implicit loop
}

TEST(NgramFstRescoringLmTest, CollectNextLabelsWalksTheBackoffChain) {
  const auto fst = TestFst();
  NgramFstRescoringLm plain(fst.get());
  ASSERT_TRUE(plain.SetModelName(Params(0)).ok());
  std::vector<int32_t> labels;
  plain.CollectNextLabels(kHistA, &labels);
  EXPECT_TRUE(labels.empty());
  EXPECT_FALSE(plain.AugmentsSearch());

  NgramFstRescoringLm lm(fst.get());
  ASSERT_TRUE(lm.SetModelName(Params(2, -1, true)).ok());
  EXPECT_TRUE(lm.AugmentsSearch());
  lm.CollectNextLabels(kHistA, &labels);
  // The first kB comes from the A history; the other four are the unigram arcs in order, with kB
  // repeated and the epsilon arc left out.
  EXPECT_THAT(labels, ElementsAre(kB, kA, kB, kC, kUnk));
}

TEST(CachedMatcherTest, KeepsRecentStatesPositioned) {
  const auto fst = MakeBackoffFst({{{{kA, 1.0f, 1}}}, {{{kB, 2.0f, 2}}},
                                   {{{kC, 3.0f, 0}}}});
  auto log = std::make_shared<std::vector<int>>();
  nlp_fst::CachedMatcher<nlp_fst::MatcherBase<nlp_fst::StdArc>> matcher(
      new RecordingMatcher(
          new nlp_fst::SortedMatcher<nlp_fst::StdFst>(fst.get(),
                                                      nlp_fst::MATCH_INPUT),
          log),
      2);
  // Indexed by state: state s has one arc, with labels[s], to the next state modulo 3.
  const int labels[] = {kA, kB, kC};
  // With room for two, the second visit to 0 is a hit and makes 1 the oldest entry. State 2 then
  // evicts 1, so the last visit has to set 1 again.
  for (int s : {0, 1, 0, 2, 1}) {
    matcher.SetState(s);
    ASSERT_TRUE(matcher.Find(labels[s])) << s;
    EXPECT_EQ(matcher.Value().nextstate, (s + 1) % 3);
  }
  EXPECT_THAT(*log, ElementsAre(0, 1, 2, 1));
  EXPECT_EQ(matcher.Type(true), nlp_fst::MATCH_INPUT);

  std::unique_ptr<nlp_fst::MatcherBase<nlp_fst::StdArc>> copy(matcher.Copy());
  log->clear();
  copy->SetState(1);  // cache contents are not copied
  EXPECT_THAT(*log, ElementsAre(1));
}

TEST(NgramFstRescoringLmTest, CacheSavesUnderlyingSetStates) {
  const auto fst = TestFst();
  std::vector<size_t> calls;
  for (int lm_cache : {1, 2}) {
    RecordingLm lm(fst.get());
    ASSERT_TRUE(lm.SetModelName(Params(lm_cache)).ok());
    // Drops the calls made by Init, so only the four steps are counted.
    lm.log->clear();
    // No step backs off, so each one needs exactly one state: 0, 2, 0, 2. With two entries, state
    // 2 displaces the unigram state left by Init, and both then stay cached.
    RunSteps(&lm, {{kStart, kA, true, 1.0f, kHistA},
                   {kHistA, kB, true, 0.25f, kHistB},
                   {kStart, kA, true, 1.0f, kHistA},
                   {kHistA, kB, true, 0.25f, kHistB}});
    calls.push_back(lm.log->size());
  }
  EXPECT_EQ(calls[0], 4u);  // lm_cache 1: no cache
  // Init left the start state cached; the A history is set once.
  EXPECT_EQ(calls[1], 1u);
}

}  // namespace
}  // namespace speech_decoder
