// Sessions on many threads update one read composition at once, each with
// class FSTs of its own, and expand their graphs side by side over the
// stored part they share; for both instances (const and compact left FST).
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-compact.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/fst/prewalk/side-by-side-test-util.h"
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"

namespace compose_replace_testing {
namespace {

using nlp_fst::StdVectorFst;
using nlp_fst::prewalk_test::RunSideBySide;

constexpr int kThreads = 8;

// The parts and graph of each instance; the compact left FST packs only an
// unweighted lexicon.
template <class G>
struct Instance;

template <>
struct Instance<Graph> {
  GraphParts parts = MakeParts();
  std::unique_ptr<Graph> Build() const { return BuildGraph(parts); }
};

template <>
struct Instance<nlp_fst::CompactComposeReplaceFst> {
  using G = nlp_fst::CompactComposeReplaceFst;
  GraphParts parts = MakeParts(/*weighted_lexicon=*/false);
  std::unique_ptr<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst> left =
      compact_testing::CompactConstOf(*parts.left);
  std::unique_ptr<G> Build() const {
    const FstPairs pairs = Pairs(parts);
    G::AccumulatorPairs accumulators;
    for (const auto& [label, fst] : pairs) {
      auto* accumulator =
          label == kRootLabel ? new G::Accumulator(20, 10) : new G::Accumulator(10, 1);
      accumulator->Init(*fst);
      accumulators.emplace_back(label, accumulator);
    }
    G::Options opts;
    opts.root = kRootLabel;
    return std::make_unique<G>(*left, pairs, opts, new G::Store(nlp_fst::CacheOptions()),
                               new G::StateTable(), new G::ReplaceStateTable(pairs, kRootLabel),
                               accumulators);
  }
};

template <class G>
std::string ImageOf(const G& graph) {
  std::ostringstream strm;
  graph.Write(strm, nlp_fst::FstWriteOptions());
  return strm.str();
}

template <class G>
class ComposeReplaceThreadsTest : public ::testing::Test {};
using Instances = ::testing::Types<Graph, nlp_fst::CompactComposeReplaceFst>;
TYPED_TEST_SUITE(ComposeReplaceThreadsTest, Instances);

TYPED_TEST(ComposeReplaceThreadsTest, SessionsUpdateOneReadGraphAtOnce) {
  using G = TypeParam;
  const Instance<G> instance;
  const GraphParts& parts = instance.parts;
  std::string image;
  {
    std::unique_ptr<G> graph = instance.Build();
    ExpandStates(*graph, 3);
    image = ImageOf(*graph);
  }
  // The read composition is only ever updated, never expanded itself.
  std::istringstream strm(image);
  const std::unique_ptr<G> shared(G::Read(strm, nlp_fst::FstReadOptions()));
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
    std::unique_ptr<G> session(shared->Update(
        {{kClassA, &class_a[t]}, {kClassB, &class_b[t]}}, true));
    results[t] = std::make_unique<StdVectorFst>(*session);
    // Every stored tuple keeps its stored id in the session's graph.
    typename G::StateTable own(session->GetComposeStateTable());
    for (typename G::StateTable::StateId s = 0; s < num_stored; ++s) {
      if (own.FindState(shared->GetComposeStateTable().Tuple(s)) == s) {
        ++ids_seen[t];
      }
    }
  });

  EXPECT_TRUE(ImageOf(*shared) == image);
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
