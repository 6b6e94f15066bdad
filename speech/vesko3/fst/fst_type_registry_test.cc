// The generic FST reader finds every FST type the engine relies on: files
// written by OpenFst come back through Fst<StdArc>::Read with their type.
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace {

TEST(FstTypeRegistryTest, GenericReaderKnowsEveryType) {
  const std::string dir = fst_testing::MakeTempDir("fst_types");
  const auto files = fst_testing::WriteTypedFiles(dir);
  ASSERT_FALSE(files.empty());
  // The table of types; later FST types of the engine join it.
  const std::set<std::string> expected = {"vector",           "const",
                                          "const8",           "compact_acceptor",
                                          "olabel_lookahead", "ngram"};
  std::set<std::string> seen;
  for (const auto& file : files) {
    SCOPED_TRACE(file.type);
    std::unique_ptr<nlp_fst::StdFst> fst(nlp_fst::StdFst::Read(file.path));
    ASSERT_NE(fst, nullptr);
    EXPECT_EQ(fst->Type(), file.type);
    EXPECT_EQ(fst->Properties(nlp_fst::kError, false), 0u);
    EXPECT_NE(fst->Start(), nlp_fst::kNoStateId);
    seen.insert(fst->Type());
  }
  EXPECT_EQ(seen, expected);
  std::filesystem::remove_all(dir);
}

}  // namespace
