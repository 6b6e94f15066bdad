// Many compositions share one stored expansion, each on its own thread.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/prewalk-test-util.h"
#include "speech/fst/prewalk/side-by-side-test-util.h"

namespace nlp_fst {
namespace prewalk_test {
namespace {

constexpr int kThreads = 8;

// Parses a T out of a serialized image; T::Read hands back a raw pointer, which the unique_ptr
// owns from here on. Callers assert that the result is not null before they use it.
template <class T>
std::unique_ptr<T> ReadFrom(const std::string& image) {
  std::istringstream strm(image);
  return std::unique_ptr<T>(T::Read(strm));
}

TEST(PrewalkThreadsTest, CopiesFreezeAndExpandOverOneSharedPart) {
  const VectorFst<Arc> left = LeftFst(), right = RightFst();
  const VectorFst<Arc> reference(ComposeFst<Arc>(left, right));
  std::string store_image, table_image;
  {
    // MakeCompose gives the store and table to the composition, so both die with this block; what
    // follows can rely only on the two images.
    std::unique_ptr<PrewalkCompose> walked =
        MakeCompose(left, right, new Store(CacheOptions()), new ComposeTable());
    ExpandSome(*walked, 5);
    store_image = Image(walked->store());
    table_image = Image(walked->table());
  }
  const std::unique_ptr<Store> store = ReadFrom<Store>(store_image);
  const std::unique_ptr<ComposeTable> table =
      ReadFrom<ComposeTable>(table_image);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(table, nullptr);
  const auto num_stored = table->Size();
  // With a single stored tuple the id check in the threads would cover little more than the start
  // state.
  ASSERT_GT(num_stored, 1);
  ASSERT_GT(store->CountStates(), 1);

  std::vector<std::unique_ptr<VectorFst<Arc>>> results(kThreads);
  std::vector<int> ids_seen(kThreads, 0);
  RunSideBySide(kThreads, [&](int t) {
    // Copying freezes the shared parts, on every thread at once.
    std::unique_ptr<PrewalkCompose> fst = MakeCompose(
        left, right, new Store(*store), new ComposeTable(*table));
    // Copying into a VectorFst visits every state, so it also expands whatever the stored part
    // lacks.
    auto expanded = std::make_unique<VectorFst<Arc>>(*fst);
    // Every stored tuple keeps its stored id in this copy.
    ComposeTable own(fst->table());
    for (ComposeTable::StateId s = 0; s < num_stored; ++s) {
      // The count reaches num_stored only if each lookup returns the id that the stored table gave
      // the tuple. A thread writes just its own slots of ids_seen and results, so no lock is
      // needed.
      if (own.FindState(table->Tuple(s)) == s) ++ids_seen[t];
    }
    results[t] = std::move(expanded);
  });

  // The same bytes as before the run show that the threads' expansions went into their own copies.
  EXPECT_EQ(Image(*store), store_image);
  EXPECT_EQ(Image(*table), table_image);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ids_seen[t], num_stored) << t;
    ASSERT_NE(results[t], nullptr);
    // Equal compares states by number and arcs in order, so a copy must also number its states as
    // the plain composition does.
    EXPECT_TRUE(Equal(*results[t], reference)) << t;
  }
}

// The shared part of a composition frozen in memory, with a state whose final
// weight alone is known: each session copy completes it on its own.
TEST(PrewalkThreadsTest, SessionCopiesCompleteAPartlyExpandedStateApart) {
  const VectorFst<Arc> left = LeftFst(), right = RightFst();
  const VectorFst<Arc> reference(ComposeFst<Arc>(left, right));
  std::unique_ptr<PrewalkCompose> graph =
      MakeCompose(left, right, new Store(CacheOptions()), new ComposeTable());
  ExpandSome(*graph, 3);
  ArcIterator<Fst<Arc>> aiter(*graph, graph->Start());
  // A successor of the start state that the three-state walk did not get to receives its final
  // weight here but no arcs.
  for (; !aiter.Done(); aiter.Next()) graph->Final(aiter.Value().nextstate);
  const std::string store_image = Image(graph->store());
  const SharedStore& shared = *graph->store().shared();
  int partial = 0;
  for (int s = 0; s < shared.VectorSize(); ++s) {
    // An id may have no stored state, so the pointer is tested before IsComplete is called.
    if (shared.GetState(s) && !shared.GetState(s)->IsComplete()) ++partial;
  }
  // Without a partly expanded state the rest of the test would pass without trying the case it is
  // meant for.
  ASSERT_GT(partial, 0);

  std::vector<std::unique_ptr<VectorFst<Arc>>> results(kThreads);
  RunSideBySide(kThreads, [&](int t) {
    // A safe copy can be used on its own thread alongside the other copies of the same graph.
    PrewalkCompose session(*graph, /*safe=*/true);
    results[t] = std::make_unique<VectorFst<Arc>>(session);
  });
  EXPECT_EQ(Image(graph->store()), store_image);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(Equal(*results[t], reference)) << t;
  }
}

}  // namespace
}  // namespace prewalk_test
}  // namespace nlp_fst
