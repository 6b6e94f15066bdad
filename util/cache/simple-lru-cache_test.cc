#include "util/cache/simple-lru-cache.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using Key = std::vector<int32_t>;

// Values are ids; the deleter records every id it frees, in order.
struct RecordingDeleter {
  std::vector<int>* freed;
  void operator()(int* value) const {
    freed->push_back(*value);
    delete value;
  }
};

using Cache = SimpleLRUCacheWithDeleter<Key, int, RecordingDeleter, speech::LabelSequenceHasher>;

// One step of a script: Insert(key, new value id) and Release(key, the
// handle of value id) on one-unit entries, or Lookup(key), which expects
// value id (-1: absent) and keeps the handle for a later Release.
struct Step {
  char op;  // 'I', 'R' or 'L'.
  int32_t key;
  int value;
};

struct CacheCase {
  const char* name;
  int64_t capacity;
  std::vector<Step> script;
  std::vector<int32_t> kept;  // Keys in the table afterwards.
  std::vector<int> freed;     // Value ids freed during the script, in order.
  int64_t total_units;
  int64_t pinned_units;
  size_t deferred;
};

class CacheScriptTest : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheScriptTest, Runs) {
  const CacheCase& c = GetParam();
  std::vector<int> freed;
  Cache cache(c.capacity, RecordingDeleter{&freed});
  std::map<int, int*> handles;  // Value id -> the value handed out.
  for (const Step& step : c.script) {
    const Key key = {step.key};
    if (step.op == 'I') {
      handles[step.value] = cache.Insert(key, new int(step.value), 1);
    } else if (step.op == 'R') {
      ASSERT_TRUE(handles.count(step.value)) << step.value;
      cache.Release(key, handles[step.value]);
    } else {
      int* found = cache.Lookup(key);
      ASSERT_EQ(found == nullptr ? -1 : *found, step.value) << "lookup of " << step.key;
      if (found != nullptr) handles[step.value] = found;
    }
  }
  EXPECT_EQ(freed, c.freed);
  EXPECT_EQ(cache.TotalUnits(), c.total_units);
  EXPECT_EQ(cache.PinnedUnits(), c.pinned_units);
  EXPECT_EQ(cache.DeferredEntries(), c.deferred);
  EXPECT_EQ(cache.Entries(), c.kept.size());
  // Peeking pins each kept entry once more; give the pins back so Clear
  // does not see them.
  for (int32_t k : c.kept) {
    int* value = cache.Lookup({k});
    ASSERT_NE(value, nullptr) << "key " << k;
    cache.Release({k}, value);
  }
  cache.Clear();
  EXPECT_EQ(freed.size(), c.freed.size() + c.kept.size());
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CacheScriptTest,
    ::testing::Values(
        // Capacity 2, three released inserts: the two most recent stay.
        CacheCase{"KeepsTheTwoMostRecent", 2,
                  {{'I', 1, 10}, {'R', 1, 10}, {'I', 2, 20}, {'R', 2, 20}, {'I', 3, 30},
                   {'R', 3, 30}, {'L', 1, -1}},
                  {2, 3}, {10}, 2, 0, 0},
        // A lookup pins an entry and takes it off the list: the next
        // eviction passes it by and takes the older of the others.
        CacheCase{"PinnedEntryIsNotEvicted", 2,
                  {{'I', 1, 10}, {'R', 1, 10}, {'I', 2, 20}, {'R', 2, 20}, {'L', 1, 10},
                   {'I', 3, 30}, {'R', 3, 30}, {'R', 1, 10}},
                  {1, 3}, {20}, 2, 0, 0},
        // Released over capacity (the others pinned): removed at once; the
        // last release, back within capacity, keeps its entry.
        CacheCase{"ReleaseOverCapacityRemoves", 1,
                  {{'I', 1, 10}, {'I', 2, 20}, {'I', 3, 30}, {'R', 1, 10}, {'R', 2, 20},
                   {'R', 3, 30}},
                  {3}, {10, 20}, 1, 0, 0},
        // A second pin keeps the entry pinned through the first release.
        CacheCase{"EveryPinNeedsARelease", 1,
                  {{'I', 1, 10}, {'L', 1, 10}, {'I', 2, 20}, {'R', 2, 20}, {'R', 1, 10},
                   {'L', 1, 10}, {'R', 1, 10}, {'R', 1, 10}},
                  {1}, {20}, 1, 0, 0},
        // Replacing a pinned key defers the old entry; lookups see the new
        // value, and releasing the old handle frees the old value.
        CacheCase{"ReplacedPinnedEntryIsDeferred", 5,
                  {{'I', 1, 10}, {'I', 1, 11}, {'L', 1, 11}, {'R', 1, 10}, {'R', 1, 11},
                   {'R', 1, 11}},
                  {1}, {10}, 1, 0, 0},
        // Replacing an unpinned key frees the old value at once.
        CacheCase{"ReplacedIdleEntryIsFreed", 5,
                  {{'I', 1, 10}, {'R', 1, 10}, {'I', 1, 11}, {'R', 1, 11}},
                  {1}, {10}, 1, 0, 0}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return info.param.name; });

TEST(CacheTest, DeferredEntryStaysUntilItsLastRelease) {
  std::vector<int> freed;
  Cache cache(5, RecordingDeleter{&freed});
  int* old_value = cache.Insert({1}, new int(10), 1);
  int* new_value = cache.Insert({1}, new int(11), 1);
  EXPECT_THAT(cache.DebugString(), ::testing::HasSubstr("is_deferred: 1"));
  cache.Release({1}, new_value);
  EXPECT_TRUE(freed.empty());
  cache.Release({1}, old_value);
  EXPECT_EQ(freed, (std::vector<int>{10}));
  cache.Clear();
  EXPECT_EQ(freed, (std::vector<int>{10, 11}));
}

TEST(CacheDeathTest, MisuseIsFatal) {
  std::vector<int> freed;
  auto cache = std::make_unique<Cache>(2, RecordingDeleter{&freed});
  int* value = cache->Insert({1}, new int(10), 1);
  EXPECT_DEATH(cache->Clear(), "e->pin == 0");
  EXPECT_DEATH(cache->Release({2}, value), "Tried to release an element not in the cache");
  int other = 0;
  EXPECT_DEATH(cache->Release({1}, &other), "e->value == value");
  cache->Release({1}, value);
  EXPECT_DEATH(cache->Release({1}, value), "e->pin > 0");
  int* deferred = cache->Lookup({1});
  cache->Release({1}, cache->Insert({1}, new int(11), 1));
  EXPECT_DEATH(cache->Clear(), "Not all entries have been released.");
  EXPECT_DEATH(cache.reset(), "Need to call Clear\\(\\) before destructing");
  cache->Release({1}, deferred);
  cache->Clear();
}

TEST(LabelSequenceHasherTest, DependsOnEveryLabelAndItsPlace) {
  const speech::LabelSequenceHasher hash;
  EXPECT_EQ(hash({}), 314159265u);
  EXPECT_NE(hash({1, 2}), hash({2, 1}));
  EXPECT_NE(hash({0}), hash({}));
  EXPECT_NE(hash({0}), hash({0, 0}));
  EXPECT_LE(hash({7, 8, 9}), 0xffffffffu);
}

}  // namespace
