// Deep copies of one read stored composition, each expanded on its own
// thread over the shared stored part.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-io-test-util.h"
#include "speech/fst/prewalk/side-by-side-test-util.h"

namespace nlp_fst {
namespace {

constexpr int kThreads = 8;

// Serializes one part so that its bytes can be compared before and after the threads run.
template <class T>
std::string PartImage(const T& part) {
  std::ostringstream strm;
  part.Write(strm);
  return strm.str();
}

// Stores a partly expanded composition, reads it back and lets every thread expand a deep copy in
// full. The copies must agree with each other and with a fresh composition, and leave the parts of
// `read` unchanged.
template <class F>
void ExpandCopiesOnThreads() {
  const auto parts = compose_io_testing::MakeComponents(12, 40, 4, 3);
  const auto built = compose_io_testing::Build<F>(parts);
  compose_io_testing::ExpandStates(*built, 30);
  std::istringstream strm(compose_io_testing::Image(*built));
  std::unique_ptr<F> read(F::Read(strm, FstReadOptions("image")));
  ASSERT_NE(read, nullptr);
  // Copying into a VectorFst expands everything, here from new tables, so the reference owes
  // nothing to the stored part.
  const VectorFst<StdArc> reference(*compose_io_testing::Build<F>(parts));
  const std::string store_image = PartImage(read->GetCacheStore());
  const std::string table_image = PartImage(read->GetStateTable());
  const auto num_stored = read->GetStateTable().Size();
  ASSERT_GT(num_stored, 30);

  std::vector<std::unique_ptr<F>> copies;
  // All copies are made on this thread before any expansion starts, since deep copying freezes the
  // shared parts.
  for (int t = 0; t < kThreads; ++t) copies.emplace_back(read->Copy(true));
  std::vector<std::unique_ptr<VectorFst<StdArc>>> results(kThreads);
  std::vector<int> ids_kept(kThreads, 0);
  // Each thread writes only element t of `results` and `ids_kept`, so no lock is needed.
  prewalk_test::RunSideBySide(kThreads, [&](int t) {
    const F& fst = *copies[t];
    results[t] = std::make_unique<VectorFst<StdArc>>(fst);
    // Every stored tuple keeps its stored id in each copy.
    for (StdArc::StateId s = 0; s < num_stored; ++s) {
      if (fst.GetStateTable().Tuple(s) == read->GetStateTable().Tuple(s)) ++ids_kept[t];
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ids_kept[t], num_stored) << t;
    // Equal also compares state numbering, while RandEquivalent compares weights along random
    // paths, so the reference may number its states differently.
    EXPECT_TRUE(Equal(*results[t], *results[0])) << t;
    EXPECT_TRUE(RandEquivalent(*results[t], reference, 50, 1e-2, 7, 30)) << t;
  }
  EXPECT_EQ(PartImage(read->GetCacheStore()), store_image);
  EXPECT_EQ(PartImage(read->GetStateTable()), table_image);
}

TEST(ComposeIoThreadsTest, DeepCopiesExpandOverOneStoredPart) {
  ExpandCopiesOnThreads<PrewalkComposeConstFst>();
  ExpandCopiesOnThreads<PrewalkComposeCraFst>();
}

}  // namespace
}  // namespace nlp_fst
