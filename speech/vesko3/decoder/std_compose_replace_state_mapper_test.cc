#include "speech/vesko3/decoder/std_compose_replace_state_mapper.h"

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"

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
  ASSERT_GT(table.Size(), 2);
  bool some_nonzero = false;
  for (int32_t s = 0; s < table.Size(); ++s) {
    EXPECT_EQ(mapper.Map(s), table.Tuple(s).StateId1()) << s;
    some_nonzero |= mapper.Map(s) != 0;
  }
  EXPECT_TRUE(some_nonzero);
  // States the table does not hold have no first component.
  EXPECT_EQ(mapper.Map(table.Size()), 0);
  EXPECT_EQ(mapper.Map(-1), 0);
}

TEST(StdComposeReplaceStateMapperTest, OtherFstsAreNotMapped) {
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
