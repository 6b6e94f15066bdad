// The generic FST reader finds every FST type the engine relies on: files
// written by OpenFst, and by the engine's own FST types, come back through
// Fst<StdArc>::Read with their type.
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/fst/prewalk/compose-io-test-util.h"
#include "speech/fst/prewalk/compose-replace-compact.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace {

// Each block writes files and appends their type and path to one list; the loop near the end reads
// the whole list back. The types seen must equal the expected table exactly, so a new type needs
// both a file here and an entry there.
TEST(FstTypeRegistryTest, GenericReaderKnowsEveryType) {
  const std::string dir = fst_testing::MakeTempDir("fst_types");
  auto files = fst_testing::WriteTypedFiles(dir);
  ASSERT_FALSE(files.empty());
  // A compose-replace container with part of its expansion stored.
  {
    const auto parts = compose_replace_testing::MakeParts();
    const auto graph = compose_replace_testing::BuildGraph(parts);
    // Expanding a few states before Write puts them in the cache, so the file has some expansion
    // to store.
    compose_replace_testing::ExpandStates(*graph, 4);
    const std::string path = dir + "/compose_replace.fst";
    ASSERT_TRUE(graph->Write(path));
    files.push_back({"compose_replace", path});
  }
  // The same over the compact-const look-ahead form of an unweighted L.
  {
    const auto parts = compose_replace_testing::MakeParts(/*weighted_lexicon=*/false);
    // The compact form is made from the unweighted lexicon; the null check stops the test before
    // the pointer is dereferenced.
    const auto left = compact_testing::CompactConstOf(*parts.left);
    ASSERT_NE(left, nullptr);
    const auto pairs = compose_replace_testing::Pairs(parts);
    using G = nlp_fst::CompactComposeReplaceFst;
    G::AccumulatorPairs accumulators;
    // One accumulator per replacement FST, kept under the same label as its pair.
    for (const auto& [label, fst] : pairs) {
      auto* accumulator = new G::Accumulator(10, 1);
      accumulator->Init(*fst);
      accumulators.emplace_back(label, accumulator);
    }
    G::Options opts;
    // The options and the replace state table below must be given the same root label.
    opts.root = compose_replace_testing::kRootLabel;
    G graph(*left, pairs, opts, new G::Store(nlp_fst::CacheOptions()), new G::StateTable(),
            new G::ReplaceStateTable(pairs, compose_replace_testing::kRootLabel), accumulators);
    compose_replace_testing::ExpandStates(graph, 4);
    const std::string path = dir + "/compose_replace_compact.fst";
    ASSERT_TRUE(graph.Write(path));
    // The name comes from the class, but the expected table spells it out, so a change of the type
    // name fails the final comparison.
    files.push_back({G::TypeName(), path});
  }
  // A compact LM, built by OpenFst's converter from a bigram model.
  {
    const auto lm = speech_decoder::testing::MakeBackoffFst(
        {{{{1, 1.0f, 1}}, 1, 0.5f, 2.0f}, {{{1, 1.5f, 0}, {2, 2.5f, 1}}, -1, 0, 3.0f}});
    // Convert finds the target type by name in the registry and returns null when it cannot make
    // the conversion.
    std::unique_ptr<nlp_fst::StdFst> compact(nlp_fst::Convert(*lm, "compact_lm"));
    ASSERT_NE(compact, nullptr);
    const std::string path = dir + "/compact_lm.fst";
    ASSERT_TRUE(compact->Write(path));
    files.push_back({"compact_lm", path});
  }
  // Stored compositions of the three other second-FST types.
  {
    const auto components = compose_io_testing::MakeComponents();
    // A generic lambda, since the three compositions have different C++ types. File name and
    // recorded type both come from Type(), so only the expected table pins these names.
    const auto add = [&](auto composition) {
      compose_io_testing::ExpandStates(*composition, 4);
      const std::string path = dir + "/" + composition->Type() + ".fst";
      ASSERT_TRUE(composition->Write(path));
      files.push_back({composition->Type(), path});
    };
    add(compose_io_testing::Build<nlp_fst::PrewalkComposeVectorFst>(components));
    add(compose_io_testing::Build<nlp_fst::PrewalkComposeCaFst>(components));
    add(compose_io_testing::Build<nlp_fst::PrewalkComposeCraFst>(components));
  }
  // The table of types; later FST types of the engine join it.
  const std::set<std::string> expected = {
      "vector",           "const", "const8",         "compact_acceptor",
      "olabel_lookahead", "ngram", "compose_replace",
      "compose_replace_unweighted_8bit_ilabel_24bit_compact_const_olabel_lookahead",
      "compact_low_order_1102", "compact_low_order_1124",
      "compact_quantized_8bit_packed_to_ilabel", "compact_relabeled_acceptor",
      "unweighted_8bit_ilabel_24bit_olabel_lookahead",
      "compact_lm",
      "prewalk_compose_vector", "prewalk_compose_const", "prewalk_compose_compact_acceptor",
      "prewalk_compose_compact_relabeled_acceptor"};
  // A set, so several files of one type count once.
  std::set<std::string> seen;
  for (const auto& file : files) {
    SCOPED_TRACE(file.type);
    // Read picks the reader from the type name in the file's header and returns null for a type
    // that is not registered for this arc type.
    std::unique_ptr<nlp_fst::StdFst> fst(nlp_fst::StdFst::Read(file.path));
    ASSERT_NE(fst, nullptr);
    EXPECT_EQ(fst->Type(), file.type);
    // An FST can load and still carry the error bit; passing false reads the stored bit without
    // computing properties.
    EXPECT_EQ(fst->Properties(nlp_fst::kError, false), 0u);
    EXPECT_NE(fst->Start(), nlp_fst::kNoStateId);
    seen.insert(fst->Type());
  }
  // Compared in both directions: an expected type without a file fails, and so does a file whose
  // type is not in the table.
  EXPECT_EQ(seen, expected);
  // Log arcs have the relabeled acceptor too.
  nlp_fst::VectorFst<nlp_fst::LogArc> log_fst;
  log_fst.AddState();
  log_fst.AddState();
  log_fst.SetStart(0);
  // Input label 3 and output label 4 differ, so a form that kept a single label for both would
  // fail the comparison below.
  log_fst.AddArc(0, nlp_fst::LogArc(3, 4, 0.5f, 1));
  log_fst.SetFinal(1, 0.0f);
  // OpenFst keeps a separate registry for each arc type, so the standard-arc files above prove
  // nothing about log arcs.
  std::unique_ptr<nlp_fst::Fst<nlp_fst::LogArc>> log_compact(
      nlp_fst::Convert(log_fst, "compact_relabeled_acceptor"));
  ASSERT_NE(log_compact, nullptr);
  const std::string log_path = dir + "/log_relabeled.fst";
  ASSERT_TRUE(log_compact->Write(log_path));
  std::unique_ptr<nlp_fst::Fst<nlp_fst::LogArc>> log_read(
      nlp_fst::Fst<nlp_fst::LogArc>::Read(log_path));
  ASSERT_NE(log_read, nullptr);
  EXPECT_EQ(log_read->Type(), "compact_relabeled_acceptor");
  // Compared with the FST before conversion, so this covers the conversion as well as the write
  // and the read.
  EXPECT_TRUE(nlp_fst::Equal(*log_read, log_fst));
  // A failed ASSERT returns before this line and leaves the files in place.
  std::filesystem::remove_all(dir);
}

}  // namespace
