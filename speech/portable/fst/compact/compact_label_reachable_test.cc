// The compact reachability block: its sets and membership, its file form,
// the operations it does not offer and damaged blocks.
#include "speech/portable/fst/compact/compact_label_reachable.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"

namespace speech {
namespace {

using Data = CompactLabelReachableData;

class CompactLabelReachableTest : public ::testing::Test {
 protected:
  // The test of unsupported operations provokes FST errors on purpose; with this flag off they are
  // logged and the process runs on.
  CompactLabelReachableTest() { FLAGS_fst_error_fatal = false; }
};

// Copies a view into pairs, which can be compared with == and printed on failure, as Interval
// defines no comparison.
std::vector<std::pair<int32_t, int32_t>> Intervals(const Data::LabelIntervalSet& set) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const auto& interval : set) out.emplace_back(interval.begin, interval.end);
  return out;
}

TEST_F(CompactLabelReachableTest, EntriesAndMembership) {
  // State 0: [3, 5) in its entry. State 1: two intervals 16 bytes on, the 10
  // in the upper bits of word0 is read by nothing. State 2: no intervals.
  const std::vector<uint32_t> words = {3, 5,                        // entry 0
                                       2 + 10 * 256, 0x80000002u,   // entry 1
                                       0, 0x80000000u,              // entry 2
                                       7, 9, 12, 20};               // state 1's
  // The ten words make 40 bytes. Entry 1 at byte 8 plus two units of 8 leads to byte 24, where 7,
  // 9, 12, 20 begin.
  const auto data = Data::FromBlock(false, 7, 0, words);
  const Data::LabelIntervalSet one = data->GetIntervalSet(0);
  EXPECT_EQ(one.Size(), 1);
  EXPECT_EQ(Intervals(one), (std::vector<std::pair<int32_t, int32_t>>{{3, 5}}));
  const Data::LabelIntervalSet two = data->GetIntervalSet(1);
  EXPECT_EQ(two.Size(), 2);
  EXPECT_EQ(Intervals(two), (std::vector<std::pair<int32_t, int32_t>>{{7, 9}, {12, 20}}));
  // Entry 2 has its top bit set with distance 0 and count 0, so it points at itself and yields an
  // empty set, not the interval [0, 0).
  EXPECT_EQ(data->GetIntervalSet(2).Size(), 0);
  const struct {
    int state;
    int32_t label;
    bool member;
  } cases[] = {
      {0, 3, true},  {0, 4, true},   {0, 5, false},  {0, 2, false},
      {1, 6, false}, {1, 7, true},   {1, 9, false},  {1, 10, false},
      {1, 12, true}, {1, 19, true},  {1, 20, false}, {2, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data->GetIntervalSet(c.state).Member(c.label), c.member)
        << "state " << c.state << " label " << c.label;
  }
  EXPECT_FALSE(data->ReachInput());
  EXPECT_EQ(data->FinalLabel(), 7);
  // A default object has size 0 and a null block pointer; the bounds check has to answer before
  // that pointer is read.
  const Data empty;
  EXPECT_FALSE(empty.ReachInput());
  EXPECT_EQ(empty.FinalLabel(), -1);
  EXPECT_EQ(empty.GetIntervalSet(0).Size(), 0);
}

TEST_F(CompactLabelReachableTest, MembershipAgreesWithOpenFst) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(11);
  std::vector<nlp_fst::IntervalSet<int32_t>> sets;
  for (int s = 0; s < 200; ++s) {
    nlp_fst::IntervalSet<int32_t> set;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) {
      const int32_t begin = std::uniform_int_distribution<int32_t>(0, 300)(rng);
      const int32_t length = std::uniform_int_distribution<int32_t>(1, 20)(rng);
      set.MutableIntervals()->push_back({begin, begin + length});
    }
    // Normalize sorts the intervals and merges overlapping ones, which gives the order that the
    // binary search in Member depends on.
    set.Normalize();
    sets.push_back(set);
  }
  const auto data = Data::FromBlock(true, 0, 0, compact_testing::BlockWords(sets));
  for (size_t s = 0; s < sets.size(); ++s) {
    ASSERT_EQ(data->GetIntervalSet(s).Size(), sets[s].Size()) << s;
    // Begins go up to 300 and lengths up to 20, so no interval ends past 320; the range from -2 to
    // 329 tests labels on both sides of each set.
    for (int32_t label = -2; label < 330; ++label) {
      ASSERT_EQ(data->GetIntervalSet(s).Member(label), sets[s].Member(label))
          << "state " << s << " label " << label;
    }
  }
}

TEST_F(CompactLabelReachableTest, WriteAndReadBack) {
  // State 0 is [3, 5) in its entry; state 1 at byte 8 has distance 1, so its two intervals start
  // at byte 16 of 32.
  const std::vector<uint32_t> words = {3, 5, 2, 0x80000001u, 7, 9, 12, 20};
  const auto data = Data::FromBlock(true, 4, 42, words);
  for (const bool align : {false, true}) {
    SCOPED_TRACE(align);
    // The process id keeps test runs that share a temporary directory from overwriting each
    // other's file.
    const std::string path =
        ::testing::TempDir() + "/reachable." + std::to_string(getpid());
    nlp_fst::FstWriteOptions wopts(path);
    wopts.align = align;
    {
      // The enclosing scope closes the file, so the whole block is written out before it is opened
      // for reading.
      std::ofstream out(path, std::ios::binary);
      out.write("x", 1);  // the block sits inside a larger file
      ASSERT_TRUE(data->Write(out, wopts));
    }
    for (const auto mode : {nlp_fst::FstReadOptions::READ, nlp_fst::FstReadOptions::MAP}) {
      std::ifstream in(path, std::ios::binary);
      // Skips the leading byte. Padding depends on the position in the file: the 14-byte header
      // ends at 15 here, so the aligned form has one zero byte before the data.
      in.seekg(1);
      // The path is given as the source because mapping opens the file by name instead of going
      // through the stream.
      nlp_fst::FstReadOptions ropts(path);
      ropts.mode = mode;
      std::unique_ptr<Data> read(Data::Read(in, ropts));
      ASSERT_NE(read, nullptr);
      EXPECT_TRUE(read->ReachInput());
      EXPECT_EQ(read->FinalLabel(), 4);
      EXPECT_EQ(read->count(), 42);
      EXPECT_EQ(read->size(), 32);
      EXPECT_EQ(Intervals(read->GetIntervalSet(1)), Intervals(data->GetIntervalSet(1)));
      // Writing both objects with the same options compares the header fields and the block bytes
      // in one step.
      std::ostringstream again;
      ASSERT_TRUE(read->Write(again, nlp_fst::FstWriteOptions()));
      std::ostringstream first;
      ASSERT_TRUE(data->Write(first, nlp_fst::FstWriteOptions()));
      EXPECT_EQ(again.str(), first.str());
    }
    std::remove(path.c_str());
  }
}

TEST_F(CompactLabelReachableTest, UnsupportedOperationsAreFstErrors) {
  auto data = Data::FromBlock(false, 1, 0, {3, 5});
  TestLogCapture log;
  EXPECT_EQ(data->MutableIntervalSets(), nullptr);
  EXPECT_EQ(data->Label2Index(), nullptr);
  data->SetFinalLabel(3);
  // The setter only reports an error, so the label given to FromBlock must still be there.
  EXPECT_EQ(data->FinalLabel(), 1);
  Data::LabelIntervalSet set = data->GetIntervalSet(0);
  EXPECT_EQ(set.MutableIntervals(), nullptr);
  set.SetCount(3);
  for (const char* text :
       {"MutableIntervalSets not implemented", "ConstLabelReachableData: no relabeling data",
        "SetFinalLabel not implemented", "MutableIntervals not provided.",
        "SetCount not provided."}) {
    EXPECT_NE(log.Text().find(text), std::string::npos) << text;
  }
}

// Builds the file form by hand, with the size passed apart from the words, so that the two can
// disagree; FromBlock derives the size and cannot make such a block.
std::string Block(uint8_t reach_input, int32_t final_label, int32_t size,
                  const std::vector<uint32_t>& words) {
  std::string out;
  const auto put = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  const int32_t count = 0;
  // With the flag at 0 the words follow the 14-byte header directly, without padding.
  const uint8_t align = 0;
  put(&reach_input, 1);
  put(&final_label, 4);
  put(&size, 4);
  put(&count, 4);
  put(&align, 1);
  put(words.data(), words.size() * 4);
  return out;
}

// Damaged blocks are refused at read, or their damaged states answer as
// having no labels; nothing is read outside the block.
TEST_F(CompactLabelReachableTest, DamagedBlocks) {
  const struct {
    const char* name;
    std::string image;
  } refused[] = {
      {"negative size", Block(0, 1, -8, {3, 5})},
      {"size past the stream", Block(0, 1, 1 << 30, {3, 5})},
      {"cut header", Block(0, 1, 8, {3, 5}).substr(0, 9)},
  };
  // The cut image keeps 9 bytes, which end just after the size field, so reading the count fails.
  // The oversized one claims 2^30 bytes where 8 remain.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    TestLogCapture log;
    std::istringstream strm(c.image);
    EXPECT_EQ(Data::Read(strm, nlp_fst::FstReadOptions("block")), nullptr);
    EXPECT_NE(log.Text().find("CompactLabelReachableData::Read: Read failed: block"),
              std::string::npos)
        << log.Text();
  }
  // Entries: 0 intervals far past the block, 1 a count running past it, 2
  // a good one; state 3 has no entry.
  const std::vector<uint32_t> words = {1, 0x80001000u, 200, 0x80000002u, 3, 5, 7, 9};
  // The size matches the eight words, so Read accepts the block; its bad entries come to light
  // only when their states are asked for.
  std::istringstream strm(Block(0, 1, 32, words));
  std::unique_ptr<Data> read(Data::Read(strm, nlp_fst::FstReadOptions("block")));
  ASSERT_NE(read, nullptr);
  // The distance 0x1000 is 4096 units, or byte 32768 of a 32-byte block.
  EXPECT_EQ(read->GetIntervalSet(0).Size(), 0);
  // The intervals would start at byte 24, inside the block, but 200 of them need 1600 bytes.
  EXPECT_EQ(read->GetIntervalSet(1).Size(), 0);
  EXPECT_TRUE(read->GetIntervalSet(2).Member(4));
  EXPECT_EQ(read->GetIntervalSet(3).Size(), 1);  // the words 7, 9 read as an entry
  // State 4 would start at byte 32, just past the last offset allowed, 24.
  EXPECT_EQ(read->GetIntervalSet(4).Size(), 0);
  EXPECT_EQ(read->GetIntervalSet(-1).Size(), 0);
  // The offset 8 * 2^30 is 2^33, which in 32-bit arithmetic would wrap to 0 and pick entry 0.
  EXPECT_FALSE(read->GetIntervalSet(1 << 30).Member(1));
}

}  // namespace
}  // namespace speech
