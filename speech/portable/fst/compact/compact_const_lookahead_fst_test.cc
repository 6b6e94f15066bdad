// The compact-const look-ahead FST against OpenFst's output look-ahead FST
// it was converted from, and its matchers without a block of their side.
#include "speech/portable/fst/compact/compact_const_lookahead_fst.h"

#include <memory>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"

namespace speech {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

class CompactConstLookAheadTest : public ::testing::Test {
 protected:
  // With this flag off an FST error is logged instead of ending the process, so a test can go on
  // to check the log and the error property.
  CompactConstLookAheadTest() { FLAGS_fst_error_fatal = false; }
};

// Phones 2w - 1, 2w spell word w, for w = 1 … 6, around one loop state.
StdVectorFst Lexicon() {
  StdVectorFst lexicon;
  const auto loop = lexicon.AddState();
  lexicon.SetStart(loop);
  lexicon.SetFinal(loop, StdArc::Weight::One());
  for (int word = 1; word <= 6; ++word) {
    const auto mid = lexicon.AddState();
    // The word is emitted on its first phone: word 3 reads phone 5 and outputs 3, then reads phone
    // 6.
    lexicon.AddArc(loop, StdArc(2 * word - 1, word, StdArc::Weight::One(), mid));
    // The output here is epsilon (0), so the labels reachable from mid are those found past this
    // arc, at the loop state.
    lexicon.AddArc(mid, StdArc(2 * word, 0, StdArc::Weight::One(), loop));
  }
  return lexicon;
}

// Words 1 2, 3, or 5 5 5, weighted.
StdVectorFst Grammar() {
  StdVectorFst g;
  for (int i = 0; i < 5; ++i) g.AddState();
  g.SetStart(0);
  // The path costs differ, so a lost or doubled weight shows: 1 2 costs 0.75, 3 costs 1 and 5 5 5
  // costs 0.375.
  g.AddArc(0, StdArc(1, 1, 0.5f, 1));
  g.AddArc(1, StdArc(2, 2, 0.25f, 4));
  g.AddArc(0, StdArc(3, 3, 1.0f, 4));
  g.AddArc(0, StdArc(5, 5, 0.125f, 2));
  g.AddArc(2, StdArc(5, 5, 0.125f, 3));
  g.AddArc(3, StdArc(5, 5, 0.125f, 4));
  g.SetFinal(4, 0.0f);
  return g;
}

TEST_F(CompactConstLookAheadTest, MatchesOpenFstsLookAheadFst) {
  // Building this FST computes the reachability sets and renumbers the output labels so that the
  // sets become intervals. Both the compact copy and the grammar below have to use these new
  // numbers.
  const nlp_fst::StdOLabelLookAheadFst lookahead(Lexicon());
  std::unique_ptr<StdUnweightedPackedLabelsCompactConstLookAheadFst> compact =
      compact_testing::CompactConstOf(lookahead);
  ASSERT_NE(compact, nullptr);
  EXPECT_EQ(compact->Type(), "unweighted_8bit_ilabel_24bit_compact_const_olabel_lookahead");
  EXPECT_EQ(compact->GetFst().Type(), "compact_unweighted_i8 bit_o24bit");
  EXPECT_TRUE(nlp_fst::Equal(*compact, lookahead));

  // The round trip through a stream gives a second FST, and the loop below puts both the converted
  // and the reread one through the same checks.
  std::ostringstream out;
  ASSERT_TRUE(compact->Write(out, nlp_fst::FstWriteOptions()));
  std::istringstream in(out.str());
  std::unique_ptr<StdUnweightedPackedLabelsCompactConstLookAheadFst> read(
      StdUnweightedPackedLabelsCompactConstLookAheadFst::Read(in, nlp_fst::FstReadOptions()));
  ASSERT_NE(read, nullptr);

  for (const auto* fst : {compact.get(), read.get()}) {
    std::unique_ptr<nlp_fst::MatcherBase<StdArc>> theirs(
        lookahead.InitMatcher(nlp_fst::MATCH_OUTPUT));
    std::unique_ptr<nlp_fst::MatcherBase<StdArc>> ours(fst->InitMatcher(nlp_fst::MATCH_OUTPUT));
    EXPECT_EQ(ours->Flags(), theirs->Flags());
    EXPECT_EQ(ours->Flags() & nlp_fst::kLookAheadFlags, 1760u);
    // LookAheadLabel is not part of MatcherBase, so each matcher is cast to the concrete type that
    // its FST creates.
    auto* our_lookahead = static_cast<StdCompactConstLookAheadMatcher*>(ours.get());
    auto* their_lookahead =
        static_cast<nlp_fst::StdOLabelLookAheadFst::FstMatcher*>(theirs.get());
    for (int s = 0; s < lookahead.NumStates(); ++s) {
      // SetState comes first because it selects the state whose interval set the following
      // look-aheads consult.
      our_lookahead->SetState(s);
      their_lookahead->SetState(s);
      // The lexicon has six words, so labels up to 19 include ones that no state reaches, and
      // refusals are compared as well as passes.
      for (int label = 0; label < 20; ++label) {
        EXPECT_EQ(our_lookahead->LookAheadLabel(label), their_lookahead->LookAheadLabel(label))
            << "state " << s << " label " << label;
      }
    }
  }

  // Look-ahead composition with a grammar relabeled against the FST.
  StdVectorFst grammar = Grammar();
  // The label map comes from the OpenFst FST, since the compact block carries none. The last
  // argument selects the grammar's input side, which meets the lexicon's outputs.
  nlp_fst::LabelLookAheadRelabeler<StdArc>::Relabel(&grammar, lookahead, true);
  // Renumbering can break the label order of the arcs, and matching on the grammar's input side
  // needs them sorted.
  nlp_fst::ArcSort(&grammar, nlp_fst::ILabelCompare<StdArc>());
  const StdVectorFst expected(nlp_fst::ComposeFst<StdArc>(lookahead, grammar));
  // Two empty results would count as equivalent, so this keeps the comparison below from passing
  // on nothing.
  ASSERT_GT(expected.NumStates(), 0);
  const StdVectorFst composed(nlp_fst::ComposeFst<StdArc>(*read, grammar));
  // Look-ahead may lay out states and weights differently, so the results are compared by the
  // weights of 100 random paths rather than state by state.
  EXPECT_TRUE(nlp_fst::RandEquivalent(composed, expected, 100, nlp_fst::kDelta, /*seed=*/3,
                                      /*max_length=*/20));
  // The same paths as the eager composition of the plain FSTs.
  StdVectorFst plain(lookahead.GetFst());
  // The plain copy keeps the renumbered labels but has no look-ahead matcher, so its arcs must be
  // sorted by output label for Compose to match them against the grammar.
  nlp_fst::ArcSort(&plain, nlp_fst::OLabelCompare<StdArc>());
  StdVectorFst eager;
  nlp_fst::Compose(plain, grammar, &eager);
  EXPECT_TRUE(nlp_fst::RandEquivalent(composed, eager, 100, nlp_fst::kDelta, /*seed=*/5,
                                      /*max_length=*/20));
}

TEST_F(CompactConstLookAheadTest, NoBlockOfTheSideMeansNoLookAhead) {
  const nlp_fst::StdOLabelLookAheadFst lookahead(Lexicon());
  const StdUnweightedPackedLabelsCompactFst packed(lookahead.GetFst());
  const nlp_fst::SortedMatcher<StdUnweightedPackedLabelsCompactFst> sorted(
      packed, nlp_fst::MATCH_OUTPUT);
  // This block says it serves the input side but is placed second in the pair, the slot used for
  // output matching.
  const std::shared_ptr<CompactLabelReachableData> input_side =
      CompactLabelReachableData::Empty(/*reach_input=*/true);
  const struct {
    const char* name;
    std::shared_ptr<CompactReachablePair> pair;
  } cases[] = {
      {"no add-on blocks", std::make_shared<CompactReachablePair>(nullptr, nullptr)},
      {"an input-side block for output matching",
       std::make_shared<CompactReachablePair>(nullptr, input_side)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture starts before the FST and its matcher are built, so a message logged during
    // either would be caught.
    TestLogCapture log;
    const StdUnweightedPackedLabelsCompactConstLookAheadFst fst(packed, c.pair);
    std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_OUTPUT));
    // Equality with the plain sorted matcher shows that no look-ahead flag is offered.
    EXPECT_EQ(matcher->Flags(), sorted.Flags());
    auto* lookahead_matcher = static_cast<StdCompactConstLookAheadMatcher*>(matcher.get());
    lookahead_matcher->SetState(0);
    for (int label = 0; label < 20; ++label) EXPECT_TRUE(lookahead_matcher->LookAheadLabel(label));
    // For a null block the matcher substitutes an empty one of the other side; otherwise the base
    // would try to compute reachability and log this message.
    EXPECT_EQ(log.Text().find("cannot be computed"), std::string::npos) << log.Text();
    // The argument 0 brings in no properties, so an error bit here could only come from the
    // matcher itself.
    EXPECT_FALSE(matcher->Properties(0) & nlp_fst::kError);
  }
}

}  // namespace
}  // namespace speech
