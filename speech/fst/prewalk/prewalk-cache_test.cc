/*
 * Tests a bounded binary reader and a cache store that keeps its states in two parts: a shared
 * part, which is read from and written to a byte image, and private states held by one store.
 * Copying a store freezes the shared part, after which new or still incomplete states are built
 * privately in whichever store expands them. The tests assemble images field by field and compare
 * them with the bytes written back, so the layout is pinned here. A state reaches the image only
 * if it is in the shared part and has both its final weight and its arcs.
 */
#include "speech/fst/prewalk/prewalk-cache.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/prewalk-test-util.h"
#include "speech/portable/core/test_log_capture.h"

namespace nlp_fst {
namespace prewalk_test {
namespace {

// Matched as a substring of the captured log, so rewording the store's message breaks the failure
// tests below.
constexpr char kStoreError[] = "PrewalkSharedCacheStore::Read: read failed";

// Gives null when Store::Read rejects the image, which the failure tests rely on; otherwise the
// caller owns the store.
std::unique_ptr<Store> ReadStore(const std::string& image) {
  std::istringstream strm(image);
  return std::unique_ptr<Store>(Store::Read(strm));
}

// Sets state s of `store` complete with the given final weight and arcs.
void AddState(Store* store, int s, float final_weight,
              const std::vector<Arc>& arcs) {
  // GetMutableState decides where the state lives: in the shared part before any copy, in this
  // store alone afterwards. Both flags must be set at the end, because a state lacking either one
  // is not complete and stays out of the image.
  State* state = store->GetMutableState(s);
  state->SetFinal(Weight(final_weight));
  for (const Arc& arc : arcs) state->PushArc(arc);
  store->SetArcs(state);
  state->SetFlags(kCacheFinal | kCacheArcs, kCacheFinal | kCacheArcs);
}

// Image of a store with states 1 (two arcs) and 3 (no arcs) of 5 slots.
std::string TwoStateImage() {
  // Layout: collection flag, collection limit, slot count, then one record per state, then an end
  // marker equal to the slot count. A record is the state id, final weight, arc count and the arcs
  // (input label, output label, weight, next state). Here the ids 1 and 3 lie below the count of
  // 5, and the closing 5 ends the list.
  return Bytes()
      .Add<uint8>(1)
      .Add<int64>(1048576)
      .Add<int32>(5)
      .Add<int32>(1).Add<float>(0.5f).Add<int64>(2)
      .Add<int32>(0).Add<int32>(7).Add<float>(1.0f).Add<int32>(3)
      .Add<int32>(4).Add<int32>(0).Add<float>(2.0f).Add<int32>(1)
      .Add<int32>(3).Add<float>(Weight::Zero().Value()).Add<int64>(0)
      .Add<int32>(5)
      .str();
}

TEST(PrewalkBufferedReaderTest, NeverTakesMoreThanItsLimit) {
  struct Case {
    int64 limit;
    int values;  // 4-byte values it can give
  };
  // Identical bytes make every 4-byte value 0x01010101 whatever the byte order.
  const std::string data(10000, '\x01');
  // A value is given only if all 4 of its bytes fit: a limit of 6 gives one and 4100 gives 1025.
  // With a limit of 20000 the 10000 bytes of data run out first, after 2500 values.
  for (const Case& c : std::vector<Case>{{0, 0}, {6, 1}, {4100, 1025},
                                         {8192, 2048}, {20000, 2500}}) {
    std::istringstream strm(data);
    PrewalkBufferedReader reader(&strm, c.limit);
    int values = 0;
    int32 value = 0;
    while (reader.Read(&value)) {
      EXPECT_EQ(value, 0x01010101);
      ++values;
    }
    EXPECT_EQ(values, c.values) << "limit " << c.limit;
    EXPECT_TRUE(reader.failed());
    EXPECT_LE(reader.taken(), c.limit);
    // Running out of data puts the stream in a failed state, in which tellg() returns -1. The
    // position also covers leftover bytes: with a limit of 6 it is 6, although only one 4-byte
    // value came out.
    strm.clear();
    EXPECT_EQ(static_cast<int64>(strm.tellg()),
              std::min<int64>(c.limit, data.size()));
  }
}

TEST(PrewalkBufferedReaderTest, MixesBytesAndWordsAndKeepsOutputOnFailure) {
  const std::string data = Bytes().Add<int8>(-3).Add<int32>(77).Add<int8>(9).str();
  std::istringstream strm(data);
  // The limit equals the data, 1 + 4 + 1 = 6 bytes without padding, so the fourth read finds
  // nothing left.
  PrewalkBufferedReader reader(&strm, 6);
  int8 b = 0;
  int32 w = 0;
  ASSERT_TRUE(reader.Read(&b));
  ASSERT_TRUE(reader.Read(&w));
  EXPECT_EQ(b, -3);
  EXPECT_EQ(w, 77);
  ASSERT_TRUE(reader.Read(&b));
  EXPECT_EQ(b, 9);
  // Differs from the 77 read earlier, so a failed read that wrote to its output would show.
  w = 5;
  EXPECT_FALSE(reader.Read(&w));
  EXPECT_EQ(w, 5);
}

TEST(PrewalkCacheStoreTest, EmptyStoreImage) {
  Store store(CacheOptions(true, 1048576));
  // With no states the end marker directly follows the slot count, and both are 0.
  const std::string expected = Bytes()
                                   .Add<uint8>(1)
                                   .Add<int64>(1048576)
                                   .Add<int32>(0)
                                   .Add<int32>(0)
                                   .str();
  EXPECT_EQ(Image(store), expected);
  std::unique_ptr<Store> read = ReadStore(expected);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->CountStates(), 0);
  EXPECT_TRUE(read->GetGc());
  EXPECT_EQ(read->GetGcLimit(), 1048576);
  EXPECT_EQ(Image(*read), expected);
}

TEST(PrewalkCacheStoreTest, ReadsStatesAndWritesThemBackUnchanged) {
  const std::string image = TwoStateImage();
  std::unique_ptr<Store> store = ReadStore(image);
  ASSERT_NE(store, nullptr);
  // Counts the states present, not the 5 slots. An empty slot (0) and an id past the slots (7)
  // both give null.
  EXPECT_EQ(store->CountStates(), 2);
  EXPECT_EQ(store->GetState(0), nullptr);
  EXPECT_EQ(store->GetState(7), nullptr);
  const State* one = store->GetState(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Final(), Weight(0.5f));
  ASSERT_EQ(one->NumArcs(), 2u);
  EXPECT_EQ(one->GetArc(0).olabel, 7);
  EXPECT_EQ(one->GetArc(1).nextstate, 1);
  // Epsilon counts are not in the image; they follow from the arcs read. Arc 0 has input label 0
  // and arc 1 has output label 0, hence one of each.
  EXPECT_EQ(one->NumInputEpsilons(), 1u);
  EXPECT_EQ(one->NumOutputEpsilons(), 1u);
  EXPECT_TRUE(one->IsComplete());
  // A state stored without arcs has known, empty arcs.
  const State* three = store->GetState(3);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->NumArcs(), 0u);
  EXPECT_TRUE(three->Flags() & kCacheArcs);
  EXPECT_EQ(Image(*store), image);

  std::vector<int> ids;
  // Iteration goes in rising id order and skips the empty slots 0, 2 and 4.
  for (store->Reset(); !store->Done(); store->Next()) {
    ids.push_back(store->Value());
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 3}));
}

TEST(PrewalkCacheStoreTest, ExpansionGoesToTheSharedPartUntilTheFirstCopy) {
  std::unique_ptr<Store> store = ReadStore(TwoStateImage());
  ASSERT_NE(store, nullptr);
  // Before any copy, new states are shared and written out.
  AddState(store.get(), 6, 1.0f, {Arc(2, 2, 0.5f, 1)});
  const std::string grown = Image(*store);
  EXPECT_NE(grown, TwoStateImage());
  std::unique_ptr<Store> reread = ReadStore(grown);
  ASSERT_NE(reread, nullptr);
  ASSERT_NE(reread->GetState(6), nullptr);
  EXPECT_EQ(reread->GetState(6)->NumArcs(), 1u);

  // After a copy neither the copy nor the source adds to the shared part.
  Store copy(*store);
  // Making the copy freezes the part held by the source as well, so the source's own later states
  // also become private.
  EXPECT_TRUE(store->shared()->Frozen());
  EXPECT_EQ(copy.shared(), store->shared());
  AddState(&copy, 9, 0.0f, {});
  AddState(store.get(), 8, 0.0f, {});
  EXPECT_EQ(Image(*store), grown);
  EXPECT_EQ(Image(copy), grown);
  EXPECT_NE(copy.GetState(9), nullptr);
  EXPECT_EQ(store->GetState(9), nullptr);
  // Shared states 1, 3 and 6 plus the private 9; state 8 is private to the source and not counted
  // here.
  EXPECT_EQ(copy.CountStates(), 4);
  // Stored states are the same objects in every copy.
  EXPECT_EQ(copy.GetState(1), store->GetState(1));
  // A complete shared state is handed out as it is, even through the mutable getter, so a caller
  // must not change it: every store sharing it would see the change.
  EXPECT_EQ(copy.GetMutableState(1), store->GetState(1));

  // An assigned store shares in the same way.
  Store assigned{CacheOptions()};
  // Assignment shares the frozen part but duplicates private states, so state 9 exists in both
  // stores as separate objects.
  assigned = copy;
  EXPECT_EQ(assigned.shared(), store->shared());
  EXPECT_NE(assigned.GetState(9), nullptr);
  EXPECT_NE(assigned.GetState(9), copy.GetState(9));
}

TEST(PrewalkCacheStoreTest, CopyOnExpandOfAStateWithOnlyItsFinalWeight) {
  Store source{CacheOptions()};
  AddState(&source, 0, 0.0f, {Arc(1, 1, 0.0f, 2)});
  State* partial = source.GetMutableState(2);
  partial->SetFinal(Weight(3.0f));
  partial->SetFlags(kCacheFinal, kCacheFinal);
  const std::string before = Image(source);

  Store copy(source);
  // State 2 still lacks its arcs, so the frozen part cannot be completed in place. The copy gets a
  // private state that starts with the final weight and flag already known.
  State* expanded = copy.GetMutableState(2);
  ASSERT_NE(expanded, source.GetState(2));
  EXPECT_FALSE(expanded->IsShared());
  EXPECT_EQ(expanded->Final(), Weight(3.0f));
  EXPECT_EQ(expanded->Flags() & kCacheFinal, kCacheFinal);
  expanded->PushArc(Arc(0, 5, 1.0f, 0));
  copy.SetArcs(expanded);
  expanded->SetFlags(kCacheArcs, kCacheArcs);
  // The copy is made once and answers for the state from then on.
  EXPECT_EQ(copy.GetMutableState(2), expanded);
  EXPECT_EQ(copy.GetState(2), expanded);
  EXPECT_EQ(copy.GetState(2)->NumInputEpsilons(), 1u);
  // State 2 now exists both as a shared and as a private object, but counting and iteration treat
  // it as one.
  EXPECT_EQ(copy.CountStates(), 2);
  std::vector<int> ids;
  for (copy.Reset(); !copy.Done(); copy.Next()) ids.push_back(copy.Value());
  EXPECT_EQ(ids, (std::vector<int>{0, 2}));

  // The shared state is untouched and is still not written (not complete).
  EXPECT_EQ(source.GetState(2)->NumArcs(), 0u);
  EXPECT_FALSE(source.GetState(2)->IsComplete());
  EXPECT_EQ(Image(source), before);
  EXPECT_EQ(Image(copy), before);
  // A copy of the copy keeps the private state; a second copy of the source
  // starts again from the shared one.
  Store copy_of_copy(copy);
  EXPECT_EQ(copy_of_copy.GetState(2)->NumArcs(), 1u);
  Store second(source);
  EXPECT_EQ(second.GetState(2), source.GetState(2));
}

// Shared states can be seen by several stores, so they keep no count: the increment has no effect
// and the counter pointer is null, which OpenFst's arc iterators accept. Private states count
// normally.
TEST(PrewalkCacheStateTest, SharedStatesIgnoreReferenceCounts) {
  Store store{CacheOptions()};
  State* shared = store.GetMutableState(0);
  EXPECT_TRUE(shared->IsShared());
  shared->IncrRefCount();
  EXPECT_EQ(shared->RefCount(), 0);
  EXPECT_EQ(shared->MutableRefCount(), nullptr);
  Store copy(store);
  State* own = copy.GetMutableState(1);
  EXPECT_FALSE(own->IsShared());
  own->IncrRefCount();
  EXPECT_EQ(own->RefCount(), 1);
  ASSERT_NE(own->MutableRefCount(), nullptr);
  own->DecrRefCount();
  EXPECT_EQ(own->RefCount(), 0);
}

TEST(PrewalkCacheStoreTest, ClearKeepsAFrozenSharedPart) {
  std::unique_ptr<Store> store = ReadStore(TwoStateImage());
  ASSERT_NE(store, nullptr);
  Store copy(*store);
  AddState(&copy, 4, 0.0f, {});
  // Drops private state 4 only; the frozen states 1 and 3 remain because the source store still
  // uses them.
  copy.Clear();
  EXPECT_EQ(copy.CountStates(), 2);
  EXPECT_EQ(copy.GetState(4), nullptr);
  EXPECT_EQ(Image(copy), TwoStateImage());

  // This store was never copied, so its shared part is not frozen and Clear empties it too.
  std::unique_ptr<Store> open = ReadStore(TwoStateImage());
  open->Clear();
  EXPECT_EQ(open->CountStates(), 0);
}

TEST(PrewalkCacheStoreTest, EveryCutImageFails) {
  const std::string image = TwoStateImage();
  // Covers each proper prefix, from no bytes at all to an image lacking just the last byte of its
  // end marker. A new log capture per cut makes each failure log its own error.
  for (size_t cut = 0; cut < image.size(); ++cut) {
    speech::TestLogCapture log;
    EXPECT_EQ(ReadStore(image.substr(0, cut)), nullptr) << "cut at " << cut;
    EXPECT_NE(log.Text().find(kStoreError), std::string::npos)
        << "cut at " << cut;
  }
}

TEST(PrewalkCacheStoreTest, HostileSizesFail) {
  auto header = [] { return Bytes().Add<uint8>(0).Add<int64>(0); };
  // With 2 slots the valid ids are 0 and 1, and 2 is the end marker, so -1 and 3 must be rejected.
  // An arc count of 2^60 at 16 bytes an arc comes to 2^64 bytes, which wraps to 0 in 64 bits. The
  // last image ends where a state id or the end marker is due.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"negative slot count", header().Add<int32>(-1).Add<int32>(-1).str()},
      {"negative slot index",
       header().Add<int32>(2).Add<int32>(-1).Add<float>(0).Add<int64>(0)
           .Add<int32>(2).str()},
      {"slot index above the count",
       header().Add<int32>(2).Add<int32>(3).Add<float>(0).Add<int64>(0)
           .Add<int32>(2).str()},
      {"negative arc count",
       header().Add<int32>(2).Add<int32>(1).Add<float>(0).Add<int64>(-1)
           .Add<int32>(2).str()},
      {"arc count beyond the data",
       header().Add<int32>(2).Add<int32>(1).Add<float>(0)
           .Add<int64>(int64{1} << 60).Add<int32>(2).str()},
      {"slot count without states", header().Add<int32>(0x7fffffff).str()},
  };
  for (const auto& [name, image] : cases) {
    speech::TestLogCapture log;
    EXPECT_EQ(ReadStore(image), nullptr) << name;
    EXPECT_NE(log.Text().find(kStoreError), std::string::npos) << name;
  }
  // A huge slot count with few states is not allocated up front.
  const std::string sparse = header()
                                 .Add<int32>(0x7fffffff)
                                 .Add<int32>(2).Add<float>(0).Add<int64>(0)
                                 .Add<int32>(0x7fffffff)
                                 .str();
  std::unique_ptr<Store> store = ReadStore(sparse);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->CountStates(), 1);
  // The slot count is written back as it was read, not derived from the highest state id, which is
  // 2 here.
  EXPECT_EQ(Image(*store), sparse);
}

}  // namespace
}  // namespace prewalk_test
}  // namespace nlp_fst
