// The compose-replace FST against the eager composition, its file image,
// the old file versions, Update and its fatal preconditions.
#include "speech/fst/prewalk/compose-replace.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/fst/prewalk/prewalk-test-util.h"
#include "speech/portable/core/test_log_capture.h"

namespace compose_replace_testing {
namespace {

using nlp_fst::ComposeReplaceData;
using nlp_fst::StdVectorFst;

constexpr int kPaths = 100;

// Compares weights along 100 randomly drawn paths of at most 30 arcs each. The fixed seed makes a
// failure repeatable. A true result is a sample and not a proof, so a difference on rare or longer
// paths can go unnoticed.
bool Equivalent(const nlp_fst::StdFst& lazy, const StdVectorFst& eager) {
  return nlp_fst::RandEquivalent(lazy, eager, kPaths, nlp_fst::kDelta,
                                 /*seed=*/7, /*max_length=*/30);
}

// The class FSTs a session supplies in place of the file's.
struct SessionClasses {
  // Both classes are prepared against the same left FST that the graph is composed with. The
  // session FSTs must be matched to that left FST and no other, so build this from the parts the
  // graph under test came from.
  explicit SessionClasses(const GraphParts& parts)
      : a(WordsFst({{7}, {1, 1}}, 0.4f)), b(WordsFst({{6, 6}}, 0.1f)) {
    PrepareRightFst(*parts.left, &a);
    PrepareRightFst(*parts.left, &b);
  }
  // The pairs point into this object, which therefore has to outlive their use. The root is left
  // out because Update refuses a pair with the root label and expects exactly one pair per class.
  FstPairs Pairs() const { return {{kClassA, &a}, {kClassB, &b}}; }
  StdVectorFst a, b;
};

// Puts the root in front of the class pairs. The eager reference is built from the complete list,
// whereas Update takes the classes alone, so the same session pairs can serve both. The root
// pointer refers to parts, which must stay alive.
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
  // An empty reference would make the comparisons below hold for a graph that accepts nothing.
  ASSERT_GT(file_reference.NumStates(), 0);
  // Covers an image with no expansion, one with a few states and one with the whole expansion.
  // Each round builds a new graph, so states cached in one round can't leak into the next.
  for (const int stored : {0, 3, 1000}) {
    SCOPED_TRACE(stored);
    std::unique_ptr<Graph> graph = BuildGraph(parts);
    EXPECT_EQ(graph->Type(), "compose_replace");
    ExpandStates(*graph, stored);
    std::unique_ptr<Graph> read = ReadImage(Image(*graph));
    ASSERT_NE(read, nullptr);
    // The graph in memory and the one read back must behave alike, so each check runs on both.
    for (const Graph* g : {graph.get(), read.get()}) {
      // The stored part is used as it is: a stored expansion that reached
      // into the file's class FSTs keeps them (1000 stores everything).
      std::unique_ptr<Graph> updated(g->Update(session.Pairs(), true));
      if (stored < 1000) {
        EXPECT_TRUE(Equivalent(*updated, session_reference));
      }
      // A null pair keeps the FST the graph already has for that label. With both classes null the
      // result must accept what the file's own graph accepts, whatever amount of expansion was
      // stored.
      std::unique_ptr<Graph> kept(
          g->Update({{kClassA, nullptr}, {kClassB, nullptr}}, true));
      EXPECT_TRUE(Equivalent(*kept, file_reference));
    }
    // Runs after the updates made from this graph, so it also shows that supplying session classes
    // to a new graph left the FSTs of the source as they were.
    EXPECT_TRUE(Equivalent(*read, file_reference));
    std::unique_ptr<Graph> copy(read->Copy(true));
    EXPECT_TRUE(Equivalent(*copy, file_reference));
  }
}

TEST(ComposeReplaceFstTest, ReadBackKeepsTypeLabelsOptionsAndStoredStates) {
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 6);
  // Taken before the checks below touch the graph, so that the final comparison is against the
  // bytes that were actually read.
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
  // The cache image holds only states whose final weight and arcs are both known, and skips the
  // rest. The counts can agree only if the six-state expansion left no half-finished state in the
  // cache.
  EXPECT_EQ(read->GetCacheStore().CountStates(),
            graph->GetCacheStore().CountStates());
  EXPECT_EQ(read->GetComposeStateTable().Size(),
            graph->GetComposeStateTable().Size());
  // State ids are positions in this table, and cached arcs name their targets by id. Equal sizes
  // are not enough: the same id must stand for the same left state in both graphs.
  for (Label s = 0; s < graph->GetComposeStateTable().Size(); ++s) {
    EXPECT_EQ(read->GetComposeStateTable().Tuple(s).StateId1(),
              graph->GetComposeStateTable().Tuple(s).StateId1());
  }
  EXPECT_EQ(read->Start(), graph->Start());
  // Comparing the bytes of a second write covers what the field checks above leave out, such as
  // arc order, weights and the stored replace states.
  EXPECT_EQ(Image(*read), image);
}

TEST(ComposeReplaceFstTest, UpdateAndExpansionLeaveTheStoredPartAlone) {
  const GraphParts parts = MakeParts();
  const SessionClasses session(parts);
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 4);
  std::unique_ptr<Graph> shared = ReadImage(Image(*graph));
  ASSERT_NE(shared, nullptr);
  // The reference is the image of the very graph that is updated, written before Update runs.
  const std::string before = Image(*shared);
  std::unique_ptr<Graph> updated(shared->Update(session.Pairs(), true));
  ExpandStates(*updated, 1000);
  // A cache store writes only its shared part. If the session graph's expansion had gone there
  // instead of into private states, the second image would be longer than the first.
  EXPECT_EQ(Image(*shared), before);
  // Stored ids are the same in the session graph.
  EXPECT_EQ(updated->Start(), shared->Start());
  // Without this strict growth the unchanged image above would prove nothing, since an expansion
  // that added no state could not disturb the stored part either.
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
  // A stored part that reached into the class FSTs still refers to their
  // states: the placeholders have those states, and accept nothing.
  {
    // Uses its own graph, because the outer one must stay unexpanded for the v1 and v2 checks and
    // for the partial and stray updates below.
    std::unique_ptr<Graph> expanded = BuildGraph(parts);
    ExpandStates(*expanded, 6);
    std::unique_ptr<Graph> read = ReadImage(OldImage(*expanded, 1));
    ASSERT_NE(read, nullptr);
    // Getting past the six stored states shows that the expansion continues from them through the
    // placeholder classes. A placeholder lacking a state that a stored tuple names would be read
    // out of its range here.
    EXPECT_GT(ExpandStates(*read, 1000).states, 6);
    std::unique_ptr<Graph> kept(
        read->Update({{kClassA, nullptr}, {kClassB, nullptr}}, true));
    // No result is compared; the full expansion only has to finish with the placeholders still in
    // place after Update.
    ExpandStates(*kept, 1000);
  }
  // One start state without a final weight or arcs, so no path through it succeeds. This is the
  // eager counterpart of the class that a version 1 file is given on reading.
  StdVectorFst placeholder;
  placeholder.SetStart(placeholder.AddState());
  const StdVectorFst no_class = EagerReference(
      *parts.left, WithRoot(parts, {{kClassA, &placeholder},
                                    {kClassB, &placeholder}}));
  EXPECT_TRUE(Equivalent(*v1, no_class));
  // Nothing was expanded before this image was written, so no stored state refers into class A and
  // the placeholder needs only its start state.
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
  // Two pairs satisfy the count for three non-terminals less the root. Label 999 matches none of
  // them, so class A is replaced, class B keeps the file's FST, and session.b has no effect.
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
    // Copies the header unchanged, so the image still announces a compose_replace graph and is
    // refused only when the reader reaches the component after it.
    nlp_fst::FstHeader hdr;
    std::istringstream strm(image);
    ASSERT_TRUE(hdr.Read(strm, ""));
    hdr.Write(wrong, "");
    nlp_fst::StdConstFst(parts.root).Write(wrong, nlp_fst::FstWriteOptions());
    graph->GetRootFst().Write(wrong, nlp_fst::FstWriteOptions());
  }
  EXPECT_EQ(ReadImage(wrong.str()), nullptr);
  // The cuts fall inside the header, at a third and at half of the image, and 40 bytes before its
  // end. The last one leaves nearly everything readable, so a reader that ignored a short tail
  // would show up there.
  for (const size_t cut : {size_t{10}, image.size() / 3, image.size() / 2,
                           image.size() - 40}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ReadImage(image.substr(0, cut)), nullptr);
  }
}

// Each component image is checked against the bytes left before OpenFst's
// readers see it (they allocate what the counts say), and its arcs must stay
// inside it.
TEST(ComposeReplaceFstTest, DamagedComponentsFailNamingThem) {
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 3);
  for (const DamagedImage& damaged : DamagedComponentImages(*graph)) {
    SCOPED_TRACE(damaged.name);
    // A new capture for each image, so a message logged for an earlier one can't satisfy the check
    // below.
    speech::TestLogCapture log;
    EXPECT_EQ(ReadImage(damaged.image), nullptr);
    EXPECT_NE(log.Text().find(damaged.component), std::string::npos) << log.Text();
  }
}

// A graph image cut into the parts its stored tables are spliced from.
struct ImageParts {
  // Finds the label list by measuring what precedes it: the header's length is the stream position
  // after reading it, and the left and root FSTs are written again on their own for their sizes.
  // The three tables follow the labels in the order cache store, composed states, replace states.
  // Any change to the container's layout has to be repeated here and in Join.
  explicit ImageParts(const Graph& graph) {
    const std::string image = Image(graph);
    std::ostringstream fsts;
    graph.GetLeftFst().Write(fsts, nlp_fst::FstWriteOptions());
    graph.GetRootFst().Write(fsts, nlp_fst::FstWriteOptions());
    nlp_fst::FstHeader hdr;
    std::istringstream strm(image);
    hdr.Read(strm, "");
    const size_t labels_begin =
        static_cast<size_t>(strm.tellg()) + fsts.str().size();
    store = nlp_fst::prewalk_test::Image(graph.GetCacheStore());
    compose = nlp_fst::prewalk_test::Image(graph.GetComposeStateTable());
    replace = nlp_fst::prewalk_test::Image(graph.GetReplaceStateTable());
    // An int32 root label, an int64 count and one int32 per non-terminal. For the root and two
    // classes that is 4 + 8 + 12 = 24 bytes.
    const size_t labels_size = 4 + 8 + 4 * graph.NonTerminals().size();
    head = image.substr(0, labels_begin);
    labels = image.substr(labels_begin, labels_size);
    tail = image.substr(labels_begin + labels_size + store.size() +
                        compose.size() + replace.size());
  }
  std::string Join() const {
    return head + labels + store + compose + replace + tail;
  }
  std::string head, labels, store, compose, replace, tail;
};

TEST(ComposeReplaceFstTest, StoredPartsOutsideTheGraphFail) {
  using nlp_fst::prewalk_test::Bytes;
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 3);
  const ImageParts good(*graph);
  // The parts must load when joined unchanged. Otherwise the failures below could come from a
  // wrong cut and not from the part that was replaced.
  ASSERT_NE(ReadImage(good.Join()), nullptr);
  const int32_t root_states = parts.root.NumStates();
  // Image parts (see prewalk-cache.h, prewalk-state-table.h).
  const auto store = [](int32_t nextstate) {
    return Bytes().Add<uint8_t>(0).Add<int64_t>(1).Add<int32_t>(1)
        .Add<int32_t>(0).Add<float>(0.0f).Add<int64_t>(1)
        .Add<int32_t>(1).Add<int32_t>(1).Add<float>(0.0f).Add<int32_t>(nextstate)
        .Add<int32_t>(1).str();
  };
  // A table of one composed state made from a state of the left FST and a state of the replace
  // table, so each side can be pushed out of range separately.
  const auto compose = [](int32_t left, int32_t right) {
    return Bytes().Add<int64_t>(1).Add<int32_t>(left).Add<int32_t>(right)
        .Add<int8_t>(0).Add<float>(0.0f).Add<int32_t>(-1).Add<int32_t>(1).str();
  };
  // A table of one replace state, then the call stacks, then the root's FST id 1 and its state
  // count. The stacks are passed in as bytes so that a case can damage them while the rest stays
  // well formed.
  const auto replace = [](int64_t prefix, int32_t fst_id, int32_t state,
                          const std::string& prefixes, int32_t root_states) {
    return Bytes().Add<int64_t>(1).Add<int64_t>(prefix).Add<int32_t>(fst_id)
               .Add<int32_t>(state).Add<int32_t>(1).str() +
           prefixes + Bytes().Add<int32_t>(1).Add<int32_t>(root_states).str();
  };
  const std::string root_prefix =
      Bytes().Add<int64_t>(1).Add<int64_t>(0).Add<int64_t>(1).str();
  const std::string two_empty_prefixes = Bytes().Add<int64_t>(2)
      .Add<int64_t>(0).Add<int64_t>(1).Add<int64_t>(0).Add<int64_t>(2).str();
  // The second stack holds one call that returns to state 99 of FST 1, the root, which has fewer
  // states than that.
  const std::string bad_call = Bytes().Add<int64_t>(2)
      .Add<int64_t>(0).Add<int64_t>(1)
      .Add<int64_t>(1).Add<int32_t>(1).Add<int32_t>(99).Add<int64_t>(2).str();
  // Each case swaps one part, chosen by member pointer, and names the message expected. In the
  // slot count case, slot 0x7ffffe00 is below the claimed count 0x7fffff00, so comparing with the
  // count alone would let it pass; the bound of the bytes left plus 2^20 rejects it.
  const struct {
    const char* name;
    std::string ImageParts::*part;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"label named twice", &ImageParts::labels,
       Bytes().Add<int32_t>(kRootLabel).Add<int64_t>(3).Add<int32_t>(kRootLabel)
           .Add<int32_t>(kClassA).Add<int32_t>(kClassA).str(),
       "read failed"},
      {"cached arc past the composed states", &ImageParts::store, store(100000),
       "stored cached arc out of range"},
      // Found by fuzzing: the slot vector was sized for this id (16 GB).
      {"cache slot count past the stream", &ImageParts::store,
       Bytes().Add<uint8_t>(0).Add<int64_t>(1).Add<int32_t>(0x7fffff00)
           .Add<int32_t>(0x7ffffe00).Add<float>(0.0f).Add<int64_t>(0)
           .Add<int32_t>(0x7fffff00).str(),
       "PrewalkSharedCacheStore::Read: read failed"},
      {"left state past the left FST", &ImageParts::compose, compose(500, 0),
       "stored composed state out of range"},
      {"replace state past the replace table", &ImageParts::compose,
       compose(0, 1000), "stored composed state out of range"},
      {"root state count", &ImageParts::replace,
       replace(1, 2, 0, root_prefix, root_states + 1),
       "stored root FST out of range"},
      {"root FST id", &ImageParts::replace,
       Bytes().Add<int64_t>(0).str() + root_prefix +
           Bytes().Add<int32_t>(9).Add<int32_t>(root_states).str(),
       "stored root FST out of range"},
      {"FST id", &ImageParts::replace, replace(0, 4, 0, root_prefix, root_states),
       "stored replace state out of range"},
      {"class state", &ImageParts::replace,
       replace(0, 2, 50, root_prefix, root_states),
       "stored replace state out of range"},
      {"prefix id", &ImageParts::replace, replace(3, 2, 0, root_prefix, root_states),
       "stored replace state out of range"},
      {"second empty call stack", &ImageParts::replace,
       replace(1, 2, 0, two_empty_prefixes, root_states),
       "stored call stack out of range"},
      {"return state", &ImageParts::replace, replace(1, 2, 0, bad_call, root_states),
       "stored call stack out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageParts damaged = good;
    damaged.*c.part = c.bytes;
    // The composed and cached states keep to the tables they are spliced
    // with.
    if (c.part != &ImageParts::store) {
      // With a slot count of 0, the closing 0 is read as the terminator at once, giving a valid
      // cache without states.
      damaged.store = Bytes().Add<uint8_t>(0).Add<int64_t>(1).Add<int32_t>(0)
                          .Add<int32_t>(0).str();
    }
    speech::TestLogCapture log;
    EXPECT_EQ(ReadImage(damaged.Join()), nullptr);
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
  }
}

// The label list fixes the FST ids of the classes; the replace table names
// the root's. A list rotated against the table must not shift the ids.
TEST(ComposeReplaceFstTest, RootIdOfTheListAndTheTableAgree) {
  using nlp_fst::prewalk_test::Bytes;
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 1000);
  const ImageParts good(*graph);
  ASSERT_NE(ReadImage(good.Join()), nullptr);
  // Same layout as the label part of an image: the root label, the count 3, then the labels in the
  // given order.
  const auto list = [](Label a, Label b, Label c) {
    return Bytes().Add<int32_t>(kRootLabel).Add<int64_t>(3).Add<int32_t>(a)
        .Add<int32_t>(b).Add<int32_t>(c).str();
  };
  // FST ids are positions in the list counted from 1. The root moves from 1 to 3 in the first list
  // and to 2 in the second, while the spliced replace table still says 1. Both lists hold three
  // distinct labels, so only the comparison with the table can refuse them.
  for (const std::string& labels : {list(kClassA, kClassB, kRootLabel),
                                    list(kClassB, kRootLabel, kClassA)}) {
    ImageParts rotated = good;
    rotated.labels = labels;
    speech::TestLogCapture log;
    EXPECT_EQ(ReadImage(rotated.Join()), nullptr);
    EXPECT_NE(log.Text().find("root FST id 1"), std::string::npos) << log.Text();
  }
}

// A session class FST must hold every state of its class that the stored
// replace states refer to.
TEST(ComposeReplaceFstTest, UpdateRefusesAClassFstShorterThanTheStoredStates) {
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 1000);
  std::unique_ptr<Graph> read = ReadImage(Image(*graph));
  ASSERT_NE(read, nullptr);
  // Class A has FST id 2 (the root is 1).
  const std::vector<int64_t> bounds =
      nlp_fst::StoredStateBounds(read->GetReplaceStateTable(), 3);
  ASSERT_GE(bounds[2], 4) << "the expansion reaches state 3 of class A";
  StdVectorFst one_state;
  one_state.SetStart(one_state.AddState());
  one_state.SetFinal(0, 0.0f);
  for (const Graph* g : {graph.get(), read.get()}) {
    speech::TestLogCapture log;
    std::unique_ptr<Graph> short_class(
        g->Update({{kClassA, &one_state}, {kClassB, nullptr}}, true));
    // A class FST that is too short yields null and a logged message, unlike the preconditions in
    // the death test below, which end the process.
    EXPECT_EQ(short_class, nullptr);
    EXPECT_NE(log.Text().find("class FST of label 101"), std::string::npos)
        << log.Text();
    // As many states as are stored is enough.
    StdVectorFst enough = one_state;
    // One state exists already, so a bound of 4 adds 3 and makes 4. The added states have no arcs:
    // Update looks at the number of states, not at what they accept.
    enough.AddStates(bounds[2] - 1);
    std::unique_ptr<Graph> updated(
        g->Update({{kClassA, &enough}, {kClassB, nullptr}}, true));
    EXPECT_NE(updated, nullptr);
  }
}

TEST(ComposeReplaceFstTest, ReadsThroughTheGenericReader) {
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  ExpandStates(*graph, 3);
  std::istringstream strm(Image(*graph));
  // Reads through the base class, which selects the reader by the type name in the header. This
  // works only while compose_replace is registered under that name.
  std::unique_ptr<nlp_fst::StdFst> read(
      nlp_fst::StdFst::Read(strm, nlp_fst::FstReadOptions()));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Type(), "compose_replace");
  EXPECT_TRUE(Equivalent(*read, EagerReference(*parts.left, Pairs(parts))));
}

TEST(ComposeReplaceFstDeathTest, FatalPreconditions) {
  const GraphParts parts = MakeParts();
  std::unique_ptr<Graph> graph = BuildGraph(parts);
  // Two pairs are the right number for this graph, so the count check can't be what ends the
  // process. EXPECT_DEATH runs its statement in a child process, which leaves the graph usable for
  // the next check.
  EXPECT_DEATH(graph->Update({{kRootLabel, &parts.root}, {kClassA, nullptr}},
                             true),
               "must not contain the root label when updating");
  // One pair against the two expected, 3 non-terminals less the root. Even a class that keeps its
  // FST must be named, with a null pointer.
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
  // A replace table made for another order of the pairs names another root.
  const auto build_with_rotated_table = [&] {
    Graph::Options opts;
    opts.root = kRootLabel;
    const FstPairs pairs = Pairs(parts);
    // Swapping the first two pairs changes the root's position in the list the table is made from,
    // while the graph itself gets the unswapped list.
    const FstPairs rotated = {pairs[1], pairs[0], pairs[2]};
    Graph::AccumulatorPairs accumulators;
    // Every pair gets an initialised accumulator, so the mismatched table is the only thing wrong
    // with this construction.
    for (const auto& [label, fst] : pairs) {
      auto* accumulator = new Graph::Accumulator(10, 1);
      accumulator->Init(*fst);
      accumulators.emplace_back(label, accumulator);
    }
    Graph g(*parts.left, pairs, opts, new Graph::Store(nlp_fst::CacheOptions()),
            new Graph::StateTable(),
            new Graph::ReplaceStateTable(rotated, kRootLabel), accumulators);
  };
  EXPECT_DEATH(build_with_rotated_table(),
               "root FST id must be the root pair's position");
  // Several pointers are null here, but the expected message names the cache store, so that check
  // has to come before the others.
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
  // The type can be read but not converted to: a single FST does not supply the left FST, root and
  // classes that a graph is made of.
  EXPECT_DEATH(nlp_fst::Convert(parts.root, "compose_replace"),
               "ComposeIoFst::Write: No constructor from Fst<> method for "
               "compose_replace Fst type");
}

}  // namespace
}  // namespace compose_replace_testing
