// Two sessions built at once from the same parameters over one shared graph,
// each then expanding its own graph on its own thread.
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/vesko3/fst/dynamic_decoder_graph.h"
#include "speech/vesko3/fst/testing/dynamic_decoder_graph_fixture.h"

namespace vesko {
namespace {

using dynamic_graph_testing::GraphFixture;

// BuildSession and the expansion run concurrently while both sessions have the same parent, so the
// threads overlap in their use of the shared resources. Each thread writes only the array slots of
// its own index.
TEST(DynamicDecoderGraphThreadsTest, TwoSessionsAtOnce) {
  GraphFixture fixture;
  ASSERT_TRUE(fixture.ok()) << fixture.status().Message();
  const Params params = GraphFixture::GraphParams(
      "replace_pair { non_terminal: '$A' fst_resource: 'class_a' "
      "symbols_resource: 'class_a_syms' } annotation_symbols_ref: 'annotation'");
  // Made before any thread starts; both lambdas only read it.
  const nlp_fst::StdVectorFst reference = fixture.SessionReference();
  constexpr int kSessions = 2;
  ResourceManager sessions[kSessions];
  Res status[kSessions];
  bool equivalent[kSessions] = {false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    sessions[i].set_parent(fixture.mutable_shared());
    // i is captured by value because the loop changes it while the thread runs; the arrays, params
    // and reference are captured by reference and outlive the join.
    threads.emplace_back([&, i] {
      status[i] = GraphFixture::BuildSession(params, &sessions[i]);
      const nlp_fst::StdFst* graph = nullptr;
      if (status[i].ok()) status[i] = sessions[i].GetResource("g.fst", &graph);
      // Returning here leaves equivalent[i] false, so a failed session trips both expectations
      // below.
      if (!status[i].ok()) return;
      compose_replace_testing::ExpandStates(*graph, 1000);
      // The seed is 3 for session 0 and 4 for session 1, so the two draw different random paths.
      equivalent[i] = nlp_fst::RandEquivalent(*graph, reference, 50,
                                              nlp_fst::kDelta, 3 + i, 30);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(status[i].ok()) << status[i].Message();
    EXPECT_TRUE(equivalent[i]) << i;
  }
  // Checked after the join: two sessions expanding over the shared graph must have left it
  // unchanged.
  EXPECT_TRUE(nlp_fst::RandEquivalent(fixture.Clg(), fixture.FileReference(), 50,
                                      nlp_fst::kDelta, 5, 30));
}

}  // namespace
}  // namespace vesko
