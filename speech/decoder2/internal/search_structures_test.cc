/*
 * Exercises the containers behind the decoder search with inputs small enough to work out by hand,
 * checking growth points, probe paths, tie order and reuse order exactly, not just contents. The
 * pointer-heap tests share a fixture and a record type whose heap_index the heap writes to show
 * whether a record is queued. The index heap is checked against the pointer heap by feeding both
 * the same costs and comparing the order in which records leave. Within a test, later expectations
 * build on the state earlier lines left, so inserting or reordering a step can change the numbers
 * further down.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/internal/epsilon_heap.h"
#include "speech/decoder2/internal/mem_chunk.h"
#include "speech/decoder2/internal/score_histogram.h"
#include "speech/decoder2/internal/search_buffer.h"
#include "speech/decoder2/internal/state_table.h"

namespace speech_decoder {
namespace {

TEST(ScoreHistogramTest, FloatBucketsAndIgnoredCosts) {
  ScoreHistogram<float> histogram;
  histogram.Init(35.0f, 100);  // buckets of 0.35
  struct Case {
    float cost;
    int bucket;  // -1: ignored
  };
  // The 0.5 added before truncation shifts the edges: bucket 0 takes costs from just above -0.525
  // up to about 0.175, twice the width of the others. At the top, 34.8 gives 99.93 and still lands
  // in the last bucket.
  const std::vector<Case> cases = {
      {0.17f, 0},   // 0.986 truncates to 0
      {0.18f, 1},   // 1.014
      {-0.3f, 0},   // -0.357 truncates toward zero
      {-0.6f, -1},  // -1.21: below the first bucket
      {34.8f, 99},
      {34.9f, -1},  // 100.21: beyond the last bucket
      {1e20f, -1},  // a saturated cost
      {std::numeric_limits<float>::infinity(), -1},
      {std::numeric_limits<float>::quiet_NaN(), -1},
  };
  for (const Case& c : cases) {
    histogram.Clear();
    histogram.Add(c.cost);
    // Comparing the whole count vector also catches a cost that was counted in a wrong bucket, or
    // one that should have been ignored.
    std::vector<int32_t> want(100, 0);
    if (c.bucket >= 0) want[c.bucket] = 1;
    EXPECT_EQ(histogram.counts(), want) << "cost " << c.cost;
  }
}

TEST(ScoreHistogramTest, Threshold) {
  ScoreHistogram<float> histogram;
  histogram.Init(35.0f, 100);
  histogram.Add(0.1f);
  histogram.Add(0.1f);
  histogram.Add(0.4f);
  // The counts are 2 in bucket 0 (0.1 gives 0.79) and 1 in bucket 1 (0.4 gives 1.64). The running
  // count must exceed n, so n = 1 already stops at bucket 0, and n = 2 needs the sum of 3 reached
  // at bucket 1.
  EXPECT_FLOAT_EQ(histogram.Threshold(0), 0.0f);
  EXPECT_FLOAT_EQ(histogram.Threshold(1), 0.0f);
  EXPECT_FLOAT_EQ(histogram.Threshold(2), 0.35f);
  // At and beyond the total count: the whole range.
  EXPECT_FLOAT_EQ(histogram.Threshold(3), 35.0f);
  EXPECT_FLOAT_EQ(histogram.Threshold(1000), 35.0f);

  ScoreHistogram<int32_t> ints;
  ints.Init(1000, 100);  // buckets of 10
  ints.Add(4);   // 0.9
  ints.Add(5);   // 1.0
  ints.Add(10000000);
  EXPECT_EQ(ints.Threshold(0), 0);
  EXPECT_EQ(ints.Threshold(1), 10);
  // The cost of 10000000 was ignored, so just two costs are counted and n = 2 is already at the
  // total.
  EXPECT_EQ(ints.Threshold(2), 1000);
}

TEST(ScoreHistogramDeathTest, BrokenConfiguration) {
  // For int32 99 / 100 truncates to 0, which trips the bucket size check. In the float case the
  // bucket count is checked before the division, so that message comes first.
  EXPECT_DEATH(ScoreHistogram<int32_t>().Init(99, 100),
               "Check failed: bucket_size_ > 0");
  EXPECT_DEATH(ScoreHistogram<float>().Init(35.0f, 0),
               "Check failed: num_buckets > 0");
}

TEST(DenseStateMapTest, DoublesAtEightyPercentFromThirtyTwoBuckets) {
  DenseStateMap<int> map;
  EXPECT_EQ(map.bucket_count(), 32u);
  // The limit for 32 buckets is 0.8 × 32 = 25.6, truncated to 25, so 25 keys fit without growth.
  for (int key = 0; key < 25; ++key) map.FindOrInsert(key) = key;
  EXPECT_EQ(map.bucket_count(), 32u);
  map.FindOrInsert(25) = 25;  // the 26th of 32 would exceed 0.8
  EXPECT_EQ(map.bucket_count(), 64u);
  for (int key = 0; key < 26; ++key) {
    ASSERT_NE(map.Find(key), nullptr);
    EXPECT_EQ(*map.Find(key), key);
  }
}

TEST(DenseStateMapTest, HalvesAfterDeletionsButNeverBelowThirtyTwo) {
  DenseStateMap<int> map;
  for (int key = 0; key < 26; ++key) map.FindOrInsert(key);
  ASSERT_EQ(map.bucket_count(), 64u);
  // The shrink limit for 64 buckets truncates to 20, and the live count must be below it. The
  // insertion of 100 therefore finds 20 live and keeps the size, and it also clears the pending
  // shrink check until the next Erase.
  for (int key = 0; key < 6; ++key) map.Erase(key);  // 20 live: not < 20.48
  map.FindOrInsert(100);
  EXPECT_EQ(map.bucket_count(), 64u);
  map.Erase(100);
  map.Erase(6);  // 19 live
  EXPECT_EQ(map.bucket_count(), 64u);  // shrinking waits for an insertion
  // With 19 live the table halves once and stops at the minimum. The rehash copies live keys
  // alone, which is why the deleted count falls to 0 and the size is 19 + 1.
  map.FindOrInsert(101);
  EXPECT_EQ(map.bucket_count(), 32u);
  EXPECT_EQ(map.size(), 20u);
  EXPECT_EQ(map.num_deleted(), 0u);
  for (int key = 7; key < 26; ++key) map.Erase(key);
  map.FindOrInsert(102);
  EXPECT_EQ(map.bucket_count(), 32u);
  // Keys 101 and 102 remain; the floor of 32 buckets holds however few are live.
  EXPECT_EQ(map.size(), 2u);
}

TEST(DenseStateMapTest, ProbesPastDeletedBuckets) {
  DenseStateMap<int> map;
  // 0, 32 and 64 share bucket 0; 32 probes to 1, 64 to 3.
  map.FindOrInsert(0) = 1;
  map.FindOrInsert(32) = 2;
  map.FindOrInsert(64) = 3;
  // Bucket 0 becomes deleted rather than empty. A search stops at an empty bucket, so emptying it
  // would hide 32 and 64, whose probe paths both start there.
  EXPECT_TRUE(map.Erase(0));
  EXPECT_FALSE(map.Erase(0));
  EXPECT_EQ(map.Find(0), nullptr);
  ASSERT_NE(map.Find(32), nullptr);
  EXPECT_EQ(*map.Find(32), 2);
  ASSERT_NE(map.Find(64), nullptr);
  EXPECT_EQ(*map.Find(64), 3);
  // An existing key behind the deleted bucket is found, not duplicated.
  bool inserted = true;
  // The flag starts as true, so reading false afterwards shows that the map wrote it.
  EXPECT_EQ(map.FindOrInsert(64, &inserted), 3);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(map.size(), 2u);
  // A new key takes the deleted bucket.
  map.FindOrInsert(96, &inserted) = 4;
  EXPECT_TRUE(inserted);
  EXPECT_EQ(map.num_deleted(), 0u);
  // The search for 96 first visits 0, 1, 3 and the empty bucket 6 to prove the key absent; the
  // insertion then starts over and stops at the deleted bucket 0.
  EXPECT_EQ(*map.Find(96), 4);
}

// The record shared by the heap and table tests. The heaps read cost and write heap_index, which
// is -1 while the record is not queued; state is filled in by the table tests themselves.
struct TestRecord {
  float cost = 1e20f;
  int32_t heap_index = -1;
  int32_t state = -1;
};

TEST(StateTableTest, PooledRecords) {
  StateTable<TestRecord> table;
  for (int32_t s = 0; s < 40; ++s) {
    TestRecord*& slot = table.FindOrInsert(s);
    ASSERT_EQ(slot, nullptr);
    // The slot reference stays valid here because NewRecord touches the pool, not the map. The
    // next insertion may rehash the map, as the 26th of these 40 keys does, but the records
    // themselves stay where they are.
    slot = table.NewRecord();
    slot->state = s;
  }
  EXPECT_EQ(table.NumActive(), 40);
  ASSERT_NE(table.Find(7), nullptr);
  EXPECT_EQ(table.Find(7)->state, 7);
  TestRecord* gone = table.Find(7);
  // Both calls are needed: FreeRecord leaves the pointer in the slot, and Erase leaves the record
  // counted as live. NumActive follows the pool, not the map.
  table.FreeRecord(gone);
  table.Erase(7);
  EXPECT_EQ(table.Find(7), nullptr);
  EXPECT_EQ(table.NumActive(), 39);
  // A released record is handed out again.
  EXPECT_EQ(table.NewRecord(), gone);
  // This record is in no slot, so Clear would not reach it and NumActive would stay at 1.
  table.FreeRecord(gone);
  table.Clear();
  EXPECT_EQ(table.NumActive(), 0);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find(3), nullptr);
}

// Direct slots for states below the count, the map beyond it; arc spans
// outlive the records, which Clear returns to the pool.
TEST(StateTableTest, DirectSlotsBesideTheMap) {
  StateTable<TestRecord> table;
  // States 0 to 7 get direct slots, so 7 and 8 lie on either side of the boundary.
  table.UseDirectIndex(8);
  EXPECT_EQ(table.num_direct(), 8u);
  for (const int32_t s : {3, 7, 8, 20}) {
    bool inserted = false;
    TestRecord*& slot = table.FindOrInsert(s, &inserted);
    ASSERT_TRUE(inserted);
    ASSERT_EQ(slot, nullptr);
    slot = table.NewRecord();
    slot->state = s;
    // A direct slot counts as new for as long as it holds null, so false is reported for 3 and 7
    // only because a record was stored just above.
    table.FindOrInsert(s, &inserted);
    EXPECT_FALSE(inserted);
  }
  EXPECT_EQ(table.map().size(), 2u);  // 8 and 20
  EXPECT_EQ(table.size(), 4u);
  for (const int32_t s : {3, 7, 8, 20}) {
    ASSERT_NE(table.Find(s), nullptr);
    EXPECT_EQ(table.Find(s)->state, s);
  }
  EXPECT_EQ(table.Find(4), nullptr);
  // As an unsigned number -1 is far beyond the direct range, so it goes to the map, which finds
  // nothing for a negative key.
  EXPECT_EQ(table.Find(-1), nullptr);
  EXPECT_EQ(table.Span(8), nullptr);
  ASSERT_NE(table.Span(3), nullptr);
  EXPECT_EQ(table.Span(3)->num_arcs, -1);
  table.Span(3)->num_arcs = 5;
  table.FreeRecord(table.Find(3));
  table.Erase(3);
  EXPECT_EQ(table.Find(3), nullptr);
  EXPECT_EQ(table.NumActive(), 3);
  table.Clear();
  EXPECT_EQ(table.NumActive(), 0);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find(7), nullptr);
  EXPECT_EQ(table.Span(3)->num_arcs, 5);
  // Unlike Clear, this replaces the direct array, and the learnt spans go with it.
  table.UseDirectIndex(0);
  EXPECT_EQ(table.Span(3), nullptr);
}

class EpsilonHeapTest : public ::testing::Test {
 protected:
  void SetUp() override { heap_.Init(&words_, 0.5f, true); }

  // Empties the heap and names the records by their place in the vector, 'A' for the first. The
  // queued records must be elements of this same vector, since the letter comes from pointer
  // subtraction, and the vector must not reallocate while they are queued.
  std::vector<char> PopAll(const std::vector<TestRecord>& records) {
    std::vector<char> order;
    while (!heap_.Empty()) {
      const TestRecord* r = heap_.Pop();
      EXPECT_EQ(r->heap_index, -1);
      order.push_back(static_cast<char>('A' + (r - records.data())));
    }
    return order;
  }

  // Declared before heap_, so it is destroyed after the heap that was given its address.
  EpsilonWordSet words_ = {7};
  EpsilonHeap<float, TestRecord> heap_;
};

TEST_F(EpsilonHeapTest, EqualCostsMoveUpButNotDown) {
  std::vector<TestRecord> r(3);
  r[0].cost = 1;
  r[1].cost = 1;
  heap_.PushOrUpdate(&r[0]);
  heap_.PushOrUpdate(&r[1]);  // sifts above its equal parent
  EXPECT_EQ(PopAll(r), (std::vector<char>{'B', 'A'}));

  // PopAll left the heap empty, so these costs can be changed without repositioning anything.
  r[0].cost = 1;
  r[1].cost = 2;
  r[2].cost = 2;
  for (auto& record : r) heap_.PushOrUpdate(&record);
  // After A, the last element C moves to the root and does not sink below
  // its equal child B.
  EXPECT_EQ(PopAll(r), (std::vector<char>{'A', 'C', 'B'}));
}

TEST_F(EpsilonHeapTest, QueuedRecordRepositionedBothWays) {
  std::vector<TestRecord> r(4);
  for (int i = 0; i < 4; ++i) {
    r[i].cost = static_cast<float>(i + 1);
    heap_.PushOrUpdate(&r[i]);
  }
  EXPECT_EQ(heap_.Size(), 4);
  r[3].cost = 0.5f;  // D now cheapest
  // Pushing a record that is already queued moves it instead of adding it again, so the size stays
  // 4. Each changed cost is followed by its own push, leaving one record at a time out of place.
  heap_.PushOrUpdate(&r[3]);
  r[0].cost = 10;  // A now dearest
  heap_.PushOrUpdate(&r[0]);
  EXPECT_EQ(heap_.Size(), 4);
  EXPECT_EQ(PopAll(r), (std::vector<char>{'D', 'B', 'C', 'A'}));
  // Freed handles are reused.
  heap_.PushOrUpdate(&r[2]);
  EXPECT_GE(r[2].heap_index, 0);
  // Four handles were given out before, so a reused one is below 4.
  EXPECT_LT(r[2].heap_index, 4);
  heap_.Clear();
  EXPECT_TRUE(heap_.Empty());
  EXPECT_EQ(r[2].heap_index, -1);
}

TEST_F(EpsilonHeapTest, WordTestAndSettings) {
  // 0 counts as no word although the set holds just 7.
  EXPECT_TRUE(heap_.IsNoWord(0));
  EXPECT_TRUE(heap_.IsNoWord(7));
  EXPECT_FALSE(heap_.IsNoWord(8));
  EXPECT_FLOAT_EQ(heap_.word_penalty(), 0.5f);
  EXPECT_TRUE(heap_.ilabel_sorted());
  EpsilonHeap<int32_t, TestRecord> unset;
  EXPECT_DEATH(unset.Init(nullptr, 0, false),
               "Check failed: epsilon_words != nullptr");
}

TEST(StateSlotsTest, FreedSlotsReusedAndDirectEntriesBesideTheMap) {
  StateSlots slots;
  slots.UseDirectIndex(8);
  EXPECT_EQ(slots.num_direct(), 8u);
  std::vector<int32_t> given;
  for (const int32_t s : {3, 7, 8, 20}) {
    bool inserted = false;
    const int32_t slot = slots.FindOrInsert(s, &inserted);
    ASSERT_TRUE(inserted);
    slots.value(slot) = 100 + s;
    EXPECT_EQ(slots.FindOrInsert(s, &inserted), slot);
    EXPECT_FALSE(inserted);
    given.push_back(slot);
  }
  // Slots are numbered in order of first insertion, for direct and mapped states alike.
  EXPECT_EQ(given, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(slots.map().size(), 2u);  // 8 and 20
  EXPECT_EQ(slots.NumActive(), 4);
  const int32_t states[] = {3, 7, 8, 20};
  for (size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(slots.value(given[i]), 100 + states[i]);
  }
  EXPECT_EQ(slots.Find(4), -1);
  EXPECT_EQ(slots.Find(-1), -1);
  EXPECT_EQ(slots.Span(8), nullptr);
  ASSERT_NE(slots.Span(3), nullptr);
  EXPECT_EQ(slots.Span(3)->num_arcs, -1);
  slots.Span(3)->num_arcs = 5;
  // A released slot is the next one given, to the map's states as well.
  slots.Release(slots.Find(20));
  slots.Release(slots.Find(3));
  EXPECT_EQ(slots.Find(20), -1);
  // The direct entry of state 3 still says slot 0, but that slot no longer names state 3, so the
  // lookup rejects it.
  EXPECT_EQ(slots.Find(3), -1);
  EXPECT_EQ(slots.map().size(), 1u);
  EXPECT_EQ(slots.NumActive(), 2);
  bool inserted = false;
  EXPECT_EQ(slots.FindOrInsert(21, &inserted), 0);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(slots.FindOrInsert(4, &inserted), 3);
  EXPECT_EQ(slots.FindOrInsert(5, &inserted), 4);
  EXPECT_EQ(slots.num_slots(), 5u);
  slots.Clear();
  EXPECT_EQ(slots.NumActive(), 0);
  EXPECT_EQ(slots.num_slots(), 0u);
  // The old direct entries of 4, 5 and 7 now point past the end of the emptied slot array, which
  // also reads as no slot.
  for (const int32_t s : {4, 5, 7, 8, 21}) EXPECT_EQ(slots.Find(s), -1);
  EXPECT_EQ(slots.Span(3)->num_arcs, 5);  // spans outlive the slots
  EXPECT_EQ(slots.FindOrInsert(7, &inserted), 0);
  slots.UseDirectIndex(0);
  EXPECT_EQ(slots.Span(3), nullptr);
  EXPECT_EQ(slots.Find(7), -1);
}

// The index heap pops in the order of the pointer heap over the same costs,
// ties included, while its array grows and moves.
TEST(EpsilonIndexHeapTest, SameOrderAsThePointerHeapWhileTheArrayGrows) {
  EpsilonWordSet words = {7};
  std::vector<TestRecord> by_index;
  EpsilonIndexHeap<float, TestRecord> index_heap(&by_index);
  index_heap.Init(&words, 0.5f, false);
  EXPECT_TRUE(index_heap.IsNoWord(7));
  EXPECT_FALSE(index_heap.ilabel_sorted());
  // Sized once up front, because the pointer heap is handed addresses that must not move; the
  // index heap is handed positions, so its vector may reallocate.
  std::vector<TestRecord> by_pointer(64);
  EpsilonHeap<float, TestRecord> pointer_heap;
  pointer_heap.Init(&words, 0.5f, false);
  const float costs[] = {3, 1, 1, 2, 5, 2, 0, 4};
  std::vector<char> index_order;
  std::vector<char> pointer_order;
  for (int round = 0; round < 8; ++round) {
    const int i = static_cast<int>(by_index.size());
    by_index.emplace_back();  // moves the array now and then
    // One record is added per round, so i equals round and the costs run 3, 0, 5, 1 and then the
    // same again, giving ties to compare.
    by_index.back().cost = costs[(i * 5 + round) % 8];
    by_pointer[i].cost = by_index.back().cost;
    index_heap.PushOrUpdate(i);
    pointer_heap.PushOrUpdate(&by_pointer[i]);
    if (round % 3 == 2) {
      // Reposition an earlier queued record both ways.
      for (int j = 0; j < i; ++j) {
        // Skips records already popped, which a push would queue again. Round 2 lowers A from 3 to
        // -1, and round 5 raises C from 5 to 9.
        if (by_index[j].heap_index < 0) continue;
        const float c = round % 2 == 0 ? -1.0f : 9.0f;
        by_index[j].cost = c;
        by_pointer[j].cost = c;
        index_heap.PushOrUpdate(j);
        pointer_heap.PushOrUpdate(&by_pointer[j]);
        break;
      }
    }
    if (round % 2 == 1) {
      const int32_t popped = index_heap.Pop();
      EXPECT_EQ(by_index[popped].heap_index, -1);
      index_order.push_back(static_cast<char>('A' + popped));
      pointer_order.push_back(
          static_cast<char>('A' + (pointer_heap.Pop() - by_pointer.data())));
    }
  }
  // Odd rounds popped four records; the other four are drained here.
  while (!index_heap.Empty()) {
    index_order.push_back(static_cast<char>('A' + index_heap.Pop()));
    pointer_order.push_back(
        static_cast<char>('A' + (pointer_heap.Pop() - by_pointer.data())));
  }
  EXPECT_TRUE(pointer_heap.Empty());
  EXPECT_EQ(index_order, pointer_order);
  EXPECT_EQ(index_order.size(), 8u);
}

TEST(SearchBufferTest, GrowsByDoublingAndKeepsContent) {
  SearchBuffer buffer;
  buffer.Resize(3);  // smaller than one pointer
  int dummy = 0;
  buffer.AppendState(&dummy);
  // The figures assume 8-byte pointers: the state fills bytes 0 to 7, the arc header 8 to 11 and
  // the terminator 12 to 15.
  EXPECT_EQ(buffer.capacity(), 12u);  // 3 -> 6 -> 12
  buffer.AppendArcHeader(5, 2);
  buffer.AppendTerminator();
  EXPECT_EQ(buffer.size(), 16u);
  EXPECT_EQ(buffer.count(), 1);  // only state pointers count
  EXPECT_EQ(buffer.Load<const void*>(0), &dummy);
  EXPECT_EQ(buffer.Load<int16_t>(8), 5);
  EXPECT_EQ(buffer.Load<int16_t>(10), 2);
  EXPECT_EQ(buffer.Load<int16_t>(12), -1);
  EXPECT_EQ(buffer.Load<int16_t>(14), -1);

  const size_t offset = buffer.AppendRaw(3, 16);
  EXPECT_EQ(offset, 16u);
  buffer.Store<float>(offset + 8, 2.5f);
  EXPECT_EQ(buffer.Load<float>(offset + 8), 2.5f);
  // The terminator had raised the capacity to 24. 48 more bytes after the first 16 need 64, so it
  // doubles to 48 and then 96.
  EXPECT_EQ(buffer.capacity(), 96u);
  buffer.Shrink(48);
  EXPECT_EQ(buffer.size(), 16u);

  SearchBuffer empty;
  empty.Resize(0);
  empty.AppendInt32(9);
  EXPECT_EQ(empty.capacity(), 4u);  // exactly what it needs
  // Swap exchanges sizes, capacities and counts along with the data, so `empty` now owns the
  // 96-byte block.
  empty.Swap(&buffer);
  EXPECT_EQ(buffer.Load<int32_t>(0), 9);
  EXPECT_EQ(buffer.count(), 0);
  EXPECT_EQ(empty.count(), 1);
  EXPECT_EQ(empty.size(), 16u);
  empty.Reset();
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(empty.capacity(), 96u);
}

TEST(MemChunkTest, RecyclesRecordsAndReleasesBlocksOnClear) {
  MemChunk chunk(20, 4);  // rounded to 24 bytes
  EXPECT_EQ(chunk.object_size(), 24);
  std::vector<void*> records;
  // Blocks hold four records, so the fifth opens a second block.
  for (int i = 0; i < 5; ++i) records.push_back(chunk.Alloc());
  EXPECT_EQ(chunk.live(), 5u);
  EXPECT_EQ(chunk.num_blocks(), 2u);
  EXPECT_EQ(static_cast<char*>(records[1]) - static_cast<char*>(records[0]), 24);
  chunk.Free(records[1]);
  chunk.Free(records[3]);
  EXPECT_EQ(chunk.live(), 3u);
  EXPECT_EQ(chunk.Alloc(), records[3]);  // newest free first
  EXPECT_EQ(chunk.Alloc(), records[1]);
  EXPECT_EQ(chunk.num_blocks(), 2u);
  chunk.Clear();
  EXPECT_EQ(chunk.live(), 0u);
  EXPECT_EQ(chunk.num_blocks(), 0u);
  // The pointers in records are dangling after Clear; a new allocation begins with a fresh block.
  chunk.Alloc();
  EXPECT_EQ(chunk.num_blocks(), 1u);
}

}  // namespace
}  // namespace speech_decoder
