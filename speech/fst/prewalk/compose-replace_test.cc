// The compose-replace FST against the eager composition, its file image,
// the old file versions, Update and its fatal preconditions.
#include "speech/fst/prewalk/compose-replace.h"

#include <memory>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"

namespace compose_replace_testing {
namespace {

using nlp_fst::ComposeReplaceData;
using nlp_fst::StdVectorFst;

constexpr int kPaths = 100;

bool Equivalent(const nlp_fst::StdFst& lazy, const StdVectorFst& eager) {
  return nlp_fst::RandEquivalent(lazy, eager, kPaths, nlp_fst::kDelta,
                                 /*seed=*/7, /*max_length=*/30);
}

// The class FSTs a session supplies in place of the file's.
struct SessionClasses {
  explicit SessionClasses(const GraphParts& parts)
      : a(WordsFst({{7}, {1, 1}}, 0.4f)), b(WordsFst({{6, 6}}, 0.1f)) {
    PrepareRightFst(*parts.left, &a);
    PrepareRightFst(*parts.left, &b);
  }
  FstPairs Pairs() const { return {{kClassA, &a}, {kClassB, &b}}; }
  StdVectorFst a, b;
};

FstPairs WithRoot(const GraphParts& parts, const FstPairs& classes) {
  FstPairs pairs = {{kRootLabel, &parts.root}};
  pairs.insert(pairs.end(), classes.begin(), classes.end());
  return pairs;
}

TEST(ComposeReplaceFstTest, UpdatedGraphsEqualTheEagerComposition) {
  const GraphParts parts = MakeParts();
  const SessionClasses session(parts);
  const StdVectorFst file_reference = EagerReference(*parts.left, Pairs(parts));
  const StdVectorFst session_reference =
      EagerReference(*parts.left, WithRoot(parts, session.Pairs()));
  ASSERT_GT(file_reference.NumStates(), 0);
  for (const int stored : {0, 3, 1000}) {
    SCOPED_TRACE(stored);
    std::unique_ptr<Graph> graph = BuildGraph(parts);
    EXPECT_EQ(graph->Type(), "compose_replace");
    ExpandStates(*graph, stored);
    std::unique_ptr<Graph> read = ReadImage(Image(*graph));
    ASSERT_NE(read, nullptr);
    for (const Graph* g : {graph.get(), read.get()}) {
      // The stored part is used as it is: a stored expansion that reached
      // into the file's class FSTs keeps them (1000 stores everything).
      std::unique_ptr<Graph> updated(g->Update(session.Pairs(), true));
      if (stored < 1000) {
        EXPECT_TRUE(Equivalent(*updated, session_reference));
      }
      std::unique_ptr<Graph> kept(
          g->Update({{kClassA, nullptr}, {kClassB, nullptr}}, true));
      EXPECT_TRUE(Equivalent(*kept, file_reference));
    }
    EXPECT_TRUE(Equivalent(*read, file_reference));
    std::unique_ptr<Graph> copy(read->Copy(true));
    EXPECT_TRUE(Equivalent(*copy, file_reference));
  }
}

TEST(ComposeReplaceFstTest, ReadBackKeepsTypeLabelsOptionsAndStoredStates) {
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 6);
  const std::string image = Image(*graph);
  std::unique_ptr<Graph> read = ReadImage(image);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Type(), graph->Type());
  EXPECT_EQ(read->Root(), kRootLabel);
  EXPECT_EQ(read->NonTerminals(),
            (std::vector<Label>{kRootLabel, kClassA, kClassB}));
  const Graph::Options& opts = read->GetReplaceOptions();
  EXPECT_EQ(opts.root, kRootLabel);
  EXPECT_EQ(opts.call_label_type, nlp_fst::REPLACE_LABEL_INPUT);
  EXPECT_EQ(opts.return_label_type, nlp_fst::REPLACE_LABEL_NEITHER);
  EXPECT_EQ(opts.call_output_label, nlp_fst::kNoLabel);
  EXPECT_EQ(opts.return_label, 0);
  EXPECT_EQ(read->GetCacheStore().CountStates(),
            graph->GetCacheStore().CountStates());
  EXPECT_EQ(read->GetComposeStateTable().Size(),
            graph->GetComposeStateTable().Size());
  for (Label s = 0; s < graph->GetComposeStateTable().Size(); ++s) {
    EXPECT_EQ(read->GetComposeStateTable().Tuple(s).StateId1(),
              graph->GetComposeStateTable().Tuple(s).StateId1());
  }
  EXPECT_EQ(read->Start(), graph->Start());
  EXPECT_EQ(Image(*read), image);
}

TEST(ComposeReplaceFstTest, UpdateAndExpansionLeaveTheStoredPartAlone) {
  const GraphParts parts = MakeParts();
  const SessionClasses session(parts);
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 4);
  std::unique_ptr<Graph> shared = ReadImage(Image(*graph));
  ASSERT_NE(shared, nullptr);
  const std::string before = Image(*shared);
  std::unique_ptr<Graph> updated(shared->Update(session.Pairs(), true));
  ExpandStates(*updated, 1000);
  EXPECT_EQ(Image(*shared), before);
  // Stored ids are the same in the session graph.
  EXPECT_EQ(updated->Start(), shared->Start());
  EXPECT_GT(updated->GetComposeStateTable().Size(),
            shared->GetComposeStateTable().Size());
}

TEST(ComposeReplaceFstTest, OldVersionsAndNullPairs) {
  const GraphParts parts = MakeParts();
  const SessionClasses session(parts);
  // Nothing stored: stored arcs carry weights pushed through the file's
  // class FSTs.
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  const StdVectorFst file_reference = EagerReference(*parts.left, Pairs(parts));

  // Version 2 stores the class FSTs; version 1 does not, and every class is
  // a placeholder that accepts nothing until Update supplies an FST.
  std::unique_ptr<Graph> v2 = ReadImage(OldImage(*graph, 2));
  ASSERT_NE(v2, nullptr);
  EXPECT_TRUE(Equivalent(*v2, file_reference));
  std::unique_ptr<Graph> v1 = ReadImage(OldImage(*graph, 1));
  ASSERT_NE(v1, nullptr);
  StdVectorFst placeholder;
  placeholder.SetStart(placeholder.AddState());
  const StdVectorFst no_class = EagerReference(
      *parts.left, WithRoot(parts, {{kClassA, &placeholder},
                                    {kClassB, &placeholder}}));
  EXPECT_TRUE(Equivalent(*v1, no_class));
  EXPECT_EQ(nlp_fst::CountStates(v1->GetReplaceFst().GetFst(kClassA)), 1);
  // A: supplied; B: a null pair keeps the placeholder.
  std::unique_ptr<Graph> partial(
      v1->Update({{kClassB, nullptr}, {kClassA, &session.a}}, true));
  EXPECT_EQ(nlp_fst::CountStates(partial->GetReplaceFst().GetFst(kClassA)),
            session.a.NumStates());
  EXPECT_EQ(nlp_fst::CountStates(partial->GetReplaceFst().GetFst(kClassB)), 1);
  // Only the count is compared: a pair for a label that is no non-terminal
  // stands in for the missing one, which keeps its FST.
  std::unique_ptr<Graph> stray(
      graph->Update({{kClassA, &session.a}, {999, &session.b}}, true));
  EXPECT_TRUE(Equivalent(
      *stray, EagerReference(*parts.left,
                             WithRoot(parts, {{kClassA, &session.a},
                                              {kClassB, &parts.classes[1].second}}))));
}

TEST(ComposeReplaceFstTest, DamagedFilesFail) {
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 3);
  const std::string image = Image(*graph);
  // A left FST of another type: the root FST's image in its place.
  std::ostringstream wrong;
  {
    nlp_fst::FstHeader hdr;
    std::istringstream strm(image);
    ASSERT_TRUE(hdr.Read(strm, ""));
    hdr.Write(wrong, "");
    nlp_fst::StdConstFst(parts.root).Write(wrong, nlp_fst::FstWriteOptions());
    graph->GetRootFst().Write(wrong, nlp_fst::FstWriteOptions());
  }
  EXPECT_EQ(ReadImage(wrong.str()), nullptr);
  for (const size_t cut : {size_t{10}, image.size() / 3, image.size() / 2,
                           image.size() - 40}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ReadImage(image.substr(0, cut)), nullptr);
  }
}

TEST(ComposeReplaceFstTest, ReadsThroughTheGenericReader) {
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 3);
  std::istringstream strm(Image(*graph));
  std::unique_ptr<nlp_fst::StdFst> read(
      nlp_fst::StdFst::Read(strm, nlp_fst::FstReadOptions()));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Type(), "compose_replace");
  EXPECT_TRUE(Equivalent(*read, EagerReference(*parts.left, Pairs(parts))));
}

TEST(ComposeReplaceFstDeathTest, FatalPreconditions) {
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  EXPECT_DEATH(graph->Update({{kRootLabel, &parts.root}, {kClassA, nullptr}},
                             true),
               "must not contain the root label when updating");
  EXPECT_DEATH(graph->Update({{kClassA, nullptr}}, true),
               "non_terminals_.size\\(\\) - 1 == fsts2.size\\(\\)");
  const auto build_without_root = [&] {
    Graph::Options opts;
    opts.root = kRootLabel;
    const FstPairs pairs = {{kClassA, &parts.classes[0].second}};
    Graph g(*parts.left, pairs, opts, new Graph::Store(nlp_fst::CacheOptions()),
            new Graph::StateTable(),
            new Graph::ReplaceStateTable(pairs, kRootLabel),
            Graph::AccumulatorPairs());
  };
  EXPECT_DEATH(build_without_root(),
      "'GetMatchFst2\\(fsts2, root_\\)' Must be non NULL");
  const auto create_without_store = [&] {
    ComposeReplaceData data;
    Graph::Store* store = nullptr;
    Graph::StateTable* table = new Graph::StateTable();
    Graph::ReplaceStateTable* rtable = nullptr;
    Graph::Accumulator* accumulator = nullptr;
    Graph::Create(data, *parts.left, parts.root, store, table, rtable,
                  accumulator);
  };
  EXPECT_DEATH(create_without_store(),
      "Check failed: compose_cache_store != nullptr");
  EXPECT_DEATH(nlp_fst::Convert(parts.root, "compose_replace"),
               "ComposeIoFst::Write: No constructor from Fst<> method for "
               "compose_replace Fst type");
}

}  // namespace
}  // namespace compose_replace_testing
