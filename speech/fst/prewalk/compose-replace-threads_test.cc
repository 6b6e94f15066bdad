// Sessions on many threads update one read composition at once, each with
// class FSTs of its own, and expand their graphs side by side over the
// stored part they share.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/fst/prewalk/side-by-side-test-util.h"

namespace compose_replace_testing {
namespace {

using nlp_fst::StdVectorFst;
using nlp_fst::prewalk_test::RunSideBySide;

constexpr int kThreads = 8;

TEST(ComposeReplaceThreadsTest, SessionsUpdateOneReadGraphAtOnce) {
  const GraphParts parts = MakeParts();
  std::string image;
  {
    std::unique_ptr<Graph> graph = BuildGraph(parts);
    ExpandStates(*graph, 3);
    image = Image(*graph);
  }
  // The read composition is only ever updated, never expanded itself.
  const std::unique_ptr<Graph> shared = ReadImage(image);
  ASSERT_NE(shared, nullptr);
  const auto num_stored = shared->GetComposeStateTable().Size();
  ASSERT_GT(num_stored, 1);

  // Class FSTs of each session (words differ by thread), made up front, and
  // the eager composition each session's graph must equal.
  std::vector<StdVectorFst> class_a, class_b;
  std::vector<StdVectorFst> references;
  for (int t = 0; t < kThreads; ++t) {
    const Label word = 1 + t % kNumWords;
    class_a.push_back(WordsFst({{word}, {word, 7}}, 0.1f * (t + 1)));
    class_b.push_back(WordsFst({{kNumWords + 1 - word}}, 0.2f));
  }
  for (int t = 0; t < kThreads; ++t) {
    PrepareRightFst(*parts.left, &class_a[t]);
    PrepareRightFst(*parts.left, &class_b[t]);
    const FstPairs pairs = {{kRootLabel, &parts.root},
                            {kClassA, &class_a[t]},
                            {kClassB, &class_b[t]}};
    references.push_back(EagerReference(*parts.left, pairs));
  }

  std::vector<std::unique_ptr<StdVectorFst>> results(kThreads);
  std::vector<int> ids_seen(kThreads, 0);
  RunSideBySide(kThreads, [&](int t) {
    std::unique_ptr<Graph> session(shared->Update(
        {{kClassA, &class_a[t]}, {kClassB, &class_b[t]}}, true));
    results[t] = std::make_unique<StdVectorFst>(*session);
    // Every stored tuple keeps its stored id in the session's graph.
    Graph::StateTable own(session->GetComposeStateTable());
    for (Graph::StateTable::StateId s = 0; s < num_stored; ++s) {
      if (own.FindState(shared->GetComposeStateTable().Tuple(s)) == s) {
        ++ids_seen[t];
      }
    }
  });

  EXPECT_EQ(Image(*shared), image);
  EXPECT_EQ(shared->GetComposeStateTable().Size(), num_stored);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ids_seen[t], num_stored);
    ASSERT_NE(results[t], nullptr);
    EXPECT_TRUE(nlp_fst::RandEquivalent(*results[t], references[t],
                                        /*num_paths=*/100, nlp_fst::kDelta,
                                        /*seed=*/7, /*max_length=*/30));
  }
}

}  // namespace
}  // namespace compose_replace_testing
