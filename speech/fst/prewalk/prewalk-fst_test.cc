// The prewalk stores and tables under OpenFst's own lazy composition and
// replace FSTs.
#include <memory>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/prewalk-test-util.h"

namespace nlp_fst {
namespace prewalk_test {
namespace {

// Random paths compared per RandEquivalent call. Agreement on them is evidence rather than proof,
// so the state counts checked beside it add to the test.
constexpr int kPaths = 50;

// The stream is needed only while T::Read runs. Callers that pass the result on use release(),
// since the FSTs take raw pointers.
template <class T>
std::unique_ptr<T> ReadFrom(const std::string& image) {
  std::istringstream strm(image);
  return std::unique_ptr<T>(T::Read(strm));
}

Store* MakeStore() { return new Store(CacheOptions()); }

const Store& StoreOf(const PrewalkCompose& fst) { return fst.store(); }

TEST(PrewalkComposeTest, ExpandedBeforeAndAfterACopyMatchesOpenFst) {
  const VectorFst<Arc> left = LeftFst(), right = RightFst();
  const ComposeFst<Arc> reference(left, right);
  // Varies how much is expanded before the copy, from nothing to a limit of 100, so the split
  // between shared and private states falls in different places.
  for (const int before : {0, 1, 3, 100}) {
    std::unique_ptr<PrewalkCompose> fst =
        MakeCompose(left, right, MakeStore(), new ComposeTable());
    ExpandSome(*fst, before);
    const std::string store_image = Image(StoreOf(*fst));
    const std::string table_image =
        Image(fst->table());
    // In OpenFst a safe copy gets its own implementation instead of sharing the source's. That
    // copies the store and the state table, which freezes their shared parts; the images above
    // must therefore be taken first.
    PrewalkCompose copy(*fst, /*safe=*/true);
    EXPECT_TRUE(RandEquivalent(copy, reference, kPaths)) << before;
    EXPECT_TRUE(RandEquivalent(*fst, reference, kPaths)) << before;
    // Counting visits every state, so the copy is fully expanded by the time the images are
    // compared.
    EXPECT_EQ(CountStates(copy), CountStates(reference));
    // Expanding the copy (and the source) leaves the shared images alone.
    EXPECT_EQ(Image(StoreOf(*fst)), store_image) << before;
    EXPECT_EQ(Image(StoreOf(copy)), store_image) << before;
    EXPECT_EQ(Image(fst->table()), table_image);
  }
}

TEST(PrewalkComposeTest, CompositionOverAReadImageMatchesOpenFst) {
  const VectorFst<Arc> left = LeftFst(), right = RightFst();
  const ComposeFst<Arc> reference(left, right);
  std::unique_ptr<PrewalkCompose> walked =
      MakeCompose(left, right, MakeStore(), new ComposeTable());
  ExpandSome(*walked, 4);
  // A state whose final weight alone is known is stored as absent.
  const auto start = walked->Start();
  // The start state must have at least one arc, because Value() is read without testing Done().
  ArcIterator<Fst<Arc>> aiter(*walked, start);
  const auto partial = aiter.Value().nextstate;
  walked->Final(partial);
  const std::string store_image = Image(StoreOf(*walked));
  const std::string table_image = Image(walked->table());

  // The store and table images must come from the same walk: the state ids in the stored arcs have
  // meaning only through the table that assigned them. The restored table also gives the start
  // state its old id.
  std::unique_ptr<PrewalkCompose> loaded =
      MakeCompose(left, right, ReadFrom<Store>(store_image).release(),
                  ReadFrom<ComposeTable>(table_image).release());
  EXPECT_EQ(loaded->Start(), start);
  EXPECT_TRUE(RandEquivalent(*loaded, reference, kPaths));
  // Expanded before any copy, the loaded composition extends the stored part.
  EXPECT_NE(Image(StoreOf(*loaded)), store_image);

  // Reads both images again, because the expansion above has already extended the parts held by
  // the first loaded composition.
  std::unique_ptr<PrewalkCompose> shared =
      MakeCompose(left, right, ReadFrom<Store>(store_image).release(),
                  ReadFrom<ComposeTable>(table_image).release());
  PrewalkCompose session(*shared, /*safe=*/true);
  EXPECT_TRUE(RandEquivalent(session, reference, kPaths));
  EXPECT_EQ(Image(StoreOf(*shared)), store_image);
  EXPECT_EQ(Image(shared->table()), table_image);
}

TEST(PrewalkComposeTest, CopyOnExpandOfAStateWithOnlyItsFinalWeight) {
  const VectorFst<Arc> left = LeftFst(), right = RightFst();
  const ComposeFst<Arc> reference(left, right);
  std::unique_ptr<PrewalkCompose> fst =
      MakeCompose(left, right, MakeStore(), new ComposeTable());
  const auto start = fst->Start();
  fst->Final(start);  // Final weight known, arcs not.
  // Points into the part that is about to be shared, so the checks after the copy can tell whether
  // this very object was changed.
  const State* shared_state = StoreOf(*fst).GetState(start);
  ASSERT_NE(shared_state, nullptr);
  ASSERT_FALSE(shared_state->Flags() & kCacheArcs);

  PrewalkCompose copy(*fst, /*safe=*/true);
  // The same id is used on both FSTs below, which is valid only if they number the start state
  // alike.
  ASSERT_EQ(reference.Start(), start);
  // Asking for the arc count expands the state in the copy. As the shared state has no arcs yet,
  // the result goes into a private one, whose address differs.
  EXPECT_EQ(copy.NumArcs(start), reference.NumArcs(start));
  EXPECT_EQ(copy.Final(start), reference.Final(start));
  EXPECT_NE(StoreOf(copy).GetState(start), shared_state);
  EXPECT_FALSE(shared_state->Flags() & kCacheArcs);
  EXPECT_EQ(shared_state->NumArcs(), 0u);
  EXPECT_TRUE(RandEquivalent(copy, reference, kPaths));
}

// A root FST that calls a class FST (label 100) twice, and the class FST.
VectorFst<Arc> ReplaceRoot() {
  // Label 100 on the output side marks a call. The calls return to different states, 2 and 1, so
  // the class is entered with two return points: 4 root states plus 2 x 3 class states make 10 in
  // the replaced FST. The second call leads back to state 1, which makes it cyclic.
  VectorFst<Arc> fst;
  for (int i = 0; i < 4; ++i) fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, Arc(1, 1, 0.5, 1));
  fst.AddArc(1, Arc(0, 100, 0.25, 2));
  fst.AddArc(2, Arc(2, 2, 0.5, 3));
  fst.AddArc(2, Arc(0, 100, 1.0, 1));
  fst.SetFinal(3, 0.5);
  return fst;
}

VectorFst<Arc> ReplaceClass() {
  // Accepts "3 5" or "4", both ending in state 2, so each call has a branch to expand.
  VectorFst<Arc> fst;
  for (int i = 0; i < 3; ++i) fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, Arc(3, 3, 0.5, 1));
  fst.AddArc(0, Arc(4, 4, 0.75, 2));
  fst.AddArc(1, Arc(5, 5, 0.0, 2));
  fst.SetFinal(2, 0.125);
  return fst;
}

TEST(PrewalkReplaceTest, ExpandedBeforeAndAfterACopyMatchesOpenFst) {
  const VectorFst<Arc> root = ReplaceRoot(), leaf = ReplaceClass();
  // Label 0 names the root and is the root label given in the options below; 100 must match the
  // label on the calling arcs.
  const std::vector<std::pair<Arc::Label, const Fst<Arc>*>> pairs = {
      {0, &root}, {100, &leaf}};
  const ReplaceFst<Arc> reference(pairs, 0);
  for (const int before : {0, 2, 100}) {
    PrewalkReplace fst(pairs,
                       ReplaceFstOptions<Arc, ReplaceTable>(CacheOptions(), 0));
    ExpandSome(fst, before);
    const std::string image = Image(fst.GetStateTable());
    PrewalkReplace copy(fst, /*safe=*/true);
    EXPECT_TRUE(RandEquivalent(copy, reference, kPaths)) << before;
    EXPECT_TRUE(RandEquivalent(fst, reference, kPaths)) << before;
    EXPECT_EQ(CountStates(copy), CountStates(reference));
    EXPECT_EQ(Image(fst.GetStateTable()), image) << before;
    // Root states at the top level are not in the tuple table.
    EXPECT_LT(fst.GetStateTable().tuples().Size(), CountStates(reference));
  }
  // A replace FST over a table read back numbers its states the same way.
  PrewalkReplace walked(pairs,
                        ReplaceFstOptions<Arc, ReplaceTable>(CacheOptions(), 0));
  // The limit of 100 is above the 10 states there are, so the table holds every tuple before its
  // image is taken.
  ExpandSome(walked, 100);
  const std::string image = Image(walked.GetStateTable());
  ReplaceFstOptions<Arc, ReplaceTable> opts(CacheOptions(), 0);
  // The replace FST takes ownership of this table, so these options must not be used to build a
  // second one. Left unset, the FST would create an empty table.
  opts.state_table = ReadFrom<ReplaceTable>(image).release();
  PrewalkReplace loaded(pairs, opts);
  PrewalkReplace session(loaded, /*safe=*/true);
  EXPECT_TRUE(RandEquivalent(session, reference, kPaths));
  // Equal compares state by state, so unlike RandEquivalent it fails if the numbering differs.
  // Only the table was restored, not the cached states; the session recomputes its arcs and must
  // find the old ids in the table.
  EXPECT_TRUE(Equal(VectorFst<Arc>(session), VectorFst<Arc>(walked)));
  EXPECT_EQ(Image(loaded.GetStateTable()), image);
}

}  // namespace
}  // namespace prewalk_test
}  // namespace nlp_fst
