/*
 * Checks the mapper against the state table of real compose-replace graphs, one built by the
 * shared helper and one over a compact left FST, and against a plain vector FST. Each graph is
 * expanded before its table is compared entry by entry.
 */
#include "speech/vesko3/decoder/std_compose_replace_state_mapper.h"

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-compact.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"

namespace speech_decoder {
namespace {

TEST(StdComposeReplaceStateMapperTest, MapsComposedStatesToTheirLeftState) {
  compose_replace_testing::GraphParts parts = compose_replace_testing::MakeParts();
  std::unique_ptr<compose_replace_testing::Graph> graph =
      compose_replace_testing::BuildGraph(parts);
  compose_replace_testing::ExpandStates(*graph, 20);
  StdComposeReplaceStateMapper mapper(*graph);
  ASSERT_TRUE(mapper.IsValid());
  const auto& table = graph->GetComposeStateTable();
  // Guards the loop below against passing on an empty or nearly empty table.
  ASSERT_GT(table.Size(), 2);
  bool some_nonzero = false;
  for (int32_t s = 0; s < table.Size(); ++s) {
    EXPECT_EQ(mapper.Map(s), table.Tuple(s).StateId1()) << s;
    some_nonzero |= mapper.Map(s) != 0;
  }
  // Map also answers 0 for states it cannot resolve, so a table of zeros alone would not tell a
  // working mapper from a broken one.
  EXPECT_TRUE(some_nonzero);
  // States the table does not hold have no first component.
  EXPECT_EQ(mapper.Map(table.Size()), 0);
  EXPECT_EQ(mapper.Map(-1), 0);
}

TEST(StdComposeReplaceStateMapperTest, CompactLeftGraphsAreMapped) {
  const auto parts = compose_replace_testing::MakeParts(/*weighted_lexicon=*/false);
  const auto left = compact_testing::CompactConstOf(*parts.left);
  ASSERT_NE(left, nullptr);
  using G = nlp_fst::CompactComposeReplaceFst;
  const auto pairs = compose_replace_testing::Pairs(parts);
  G::AccumulatorPairs accumulators;
  // Each replacement FST gets its own accumulator, initialised from that FST and paired with the
  // same label.
  for (const auto& [label, fst] : pairs) {
    auto* accumulator = new G::Accumulator(10, 1);
    accumulator->Init(*fst);
    accumulators.emplace_back(label, accumulator);
  }
  G::Options opts;
  opts.root = compose_replace_testing::kRootLabel;
  G graph(*left, pairs, opts, new G::Store(nlp_fst::CacheOptions()), new G::StateTable(),
          new G::ReplaceStateTable(pairs, compose_replace_testing::kRootLabel), accumulators);
  compose_replace_testing::ExpandStates(graph, 20);
  StdComposeReplaceStateMapper mapper(graph);
  ASSERT_TRUE(mapper.IsValid());
  const auto& table = graph.GetComposeStateTable();
  ASSERT_GT(table.Size(), 2);
  for (int32_t s = 0; s < table.Size(); ++s) {
    EXPECT_EQ(mapper.Map(s), table.Tuple(s).StateId1()) << s;
  }
}

TEST(StdComposeReplaceStateMapperTest, OtherFstsAreNotMapped) {
  // State 1 exists here and is the start, so the 0 from Map(1) comes from the missing table and
  // not from an out-of-range state.
  nlp_fst::StdVectorFst fst;
  fst.AddState();
  fst.AddState();
  fst.SetStart(1);
  StdComposeReplaceStateMapper mapper(fst);
  EXPECT_FALSE(mapper.IsValid());
  EXPECT_EQ(mapper.Map(1), 0);
}

}  // namespace
}  // namespace speech_decoder
