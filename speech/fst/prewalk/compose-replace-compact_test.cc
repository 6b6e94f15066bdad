// The compact-left compose-replace FST over the same right-hand FSTs as the
// const-left one: equal to the eager composition, after Update and after
// Write and Read, with its stored part left alone.
#include "speech/fst/prewalk/compose-replace-compact.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"

namespace compose_replace_testing {
namespace {

using nlp_fst::CompactComposeReplaceFst;
using nlp_fst::StdVectorFst;
using CompactLeft = speech::StdUnweightedPackedLabelsCompactConstLookAheadFst;

// A true result means that 100 sampled paths of bounded length weigh the same in both FSTs within
// kDelta; it is a sample, not a proof. The fixed seed makes a failure repeat.
bool Equivalent(const nlp_fst::StdFst& lazy, const StdVectorFst& eager) {
  return nlp_fst::RandEquivalent(lazy, eager, 100, nlp_fst::kDelta, /*seed=*/7,
                                 /*max_length=*/30);
}

std::unique_ptr<CompactComposeReplaceFst> BuildCompact(const CompactLeft& left,
                                                       const GraphParts& parts) {
  using G = CompactComposeReplaceFst;
  const FstPairs pairs = Pairs(parts);
  G::AccumulatorPairs accumulators;
  // Each accumulator is initialized on the FST of its own label before the graph takes the list,
  // because its sums belong to that FST's arcs.
  for (const auto& [label, fst] : pairs) {
    auto* accumulator =
        label == kRootLabel ? new G::Accumulator(20, 10) : new G::Accumulator(10, 1);
    accumulator->Init(*fst);
    accumulators.emplace_back(label, accumulator);
  }
  G::Options opts;
  opts.root = kRootLabel;
  return std::make_unique<G>(left, pairs, opts, new G::Store(nlp_fst::CacheOptions()),
                             new G::StateTable(), new G::ReplaceStateTable(pairs, kRootLabel),
                             accumulators);
}

// The bytes as Write produces them with default options, header included. Equal images before and
// after a walk show that the stored part did not change.
std::string ImageOf(const nlp_fst::StdFst& fst) {
  std::ostringstream strm;
  fst.Write(strm, nlp_fst::FstWriteOptions());
  return strm.str();
}

TEST(CompactComposeReplaceFstTest, EqualsTheEagerCompositionAndTheConstLeftGraph) {
  // With this flag off, OpenFst logs its errors instead of ending the process, so a failure
  // reaches the checks below.
  FLAGS_fst_error_fatal = false;
  const GraphParts parts = MakeParts(/*weighted_lexicon=*/false);
  std::unique_ptr<CompactLeft> left = compact_testing::CompactConstOf(*parts.left);
  ASSERT_NE(left, nullptr);
  StdVectorFst session_a(WordsFst({{7}, {1, 1}}, 0.4f));
  PrepareRightFst(*parts.left, &session_a);
  // A null FST in an update keeps the graph's own class: the session reference below still pairs
  // kClassB with parts.classes[1].second, while kClassA takes the new words.
  const FstPairs session = {{kClassA, &session_a}, {kClassB, nullptr}};
  const StdVectorFst file_reference = EagerReference(*parts.left, Pairs(parts));
  const StdVectorFst session_reference = EagerReference(
      *parts.left, {{kRootLabel, &parts.root}, {kClassA, &session_a},
                    {kClassB, &parts.classes[1].second}});
  for (const int stored : {0, 3, 1000}) {
    SCOPED_TRACE(stored);
    std::unique_ptr<CompactComposeReplaceFst> graph = BuildCompact(*left, parts);
    EXPECT_EQ(graph->Type(),
              "compose_replace_unweighted_8bit_ilabel_24bit_compact_const_olabel_lookahead");
    ExpandStates(*graph, stored);
    const std::string image = ImageOf(*graph);
    std::istringstream strm(image);
    // The generic reader picks the concrete reader by the type name in the header, so this works
    // only while the compact type is registered.
    std::unique_ptr<nlp_fst::StdFst> generic(nlp_fst::StdFst::Read(strm, nlp_fst::FstReadOptions()));
    ASSERT_NE(generic, nullptr);
    ASSERT_EQ(generic->Type(), graph->Type());
    // The cast is unchecked and rests on the type comparison just before it.
    const auto& read = static_cast<const CompactComposeReplaceFst&>(*generic);
    EXPECT_TRUE(ImageOf(read) == image);
    // The const-left graph stores as many states for the same walk.
    std::unique_ptr<Graph> const_left = BuildGraph(parts);
    ExpandStates(*const_left, stored);
    EXPECT_EQ(read.GetComposeStateTable().Size(), const_left->GetComposeStateTable().Size());
    // The graph built in memory and the one read back from its image must take an update alike.
    for (const CompactComposeReplaceFst* g :
         {static_cast<const CompactComposeReplaceFst*>(graph.get()), &read}) {
      std::unique_ptr<CompactComposeReplaceFst> updated(g->Update(session, true));
      ASSERT_NE(updated, nullptr);
      // A stored expansion that reached into the file's classes keeps them.
      if (stored < 1000) EXPECT_TRUE(Equivalent(*updated, session_reference));
      // Expanding the session graph leaves the shared stored part alone.
      const std::string before = ImageOf(*g);
      ExpandStates(*updated, 1000);
      EXPECT_TRUE(ImageOf(*g) == before);
    }
    // These walks expand the two graphs themselves, so they come after the image comparisons. They
    // also show that the updates left the file's own classes in force here.
    EXPECT_TRUE(Equivalent(read, file_reference));
    EXPECT_TRUE(Equivalent(*graph, file_reference));
  }
}

TEST(CompactComposeReplaceFstTest, DamagedCompactLeftFails) {
  FLAGS_fst_error_fatal = false;
  const GraphParts parts = MakeParts(/*weighted_lexicon=*/false);
  std::unique_ptr<CompactLeft> left = compact_testing::CompactConstOf(*parts.left);
  ASSERT_NE(left, nullptr);
  std::unique_ptr<CompactComposeReplaceFst> graph = BuildCompact(*left, parts);
  ExpandStates(*graph, 3);
  const std::string image = ImageOf(*graph);
  const std::string left_image = ImageOf(*left);
  // The search relies on the graph embedding its left FST byte for byte as that FST writes itself
  // alone.
  const size_t at = image.find(left_image);
  ASSERT_NE(at, std::string::npos);
  // The output block is the left image's last part: its size field, its
  // count and its align flag come just before its interval block.
  const auto& block = *left->GetAddOn()->Second();
  // Counted back from the end of the left image. With the left image at 200, 1000 bytes long and a
  // block of 100, size_at is 1091: size at 1091, count at 1095, flag at 1099, block from 1100.
  const size_t size_at = at + left_image.size() - block.size() - 1 - 4 - 4;
  // One size is negative and the other asks for 1073741824 bytes; the rest of the image stays as
  // written.
  for (const int32_t size : {-8, 1 << 30}) {
    SCOPED_TRACE(size);
    std::string damaged = image;
    std::memcpy(&damaged[size_at], &size, 4);
    speech::TestLogCapture log;
    std::istringstream strm(damaged);
    std::unique_ptr<CompactComposeReplaceFst> read(
        CompactComposeReplaceFst::Read(strm, nlp_fst::FstReadOptions()));
    EXPECT_TRUE(read == nullptr);
    // A null result alone could come from a failure in any section, so the message ties it to the
    // left FST.
    EXPECT_NE(log.Text().find("damaged left FST"), std::string::npos) << log.Text();
  }
}

}  // namespace
}  // namespace compose_replace_testing
