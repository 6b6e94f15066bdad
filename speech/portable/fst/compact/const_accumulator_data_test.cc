// The read-only accumulator table: its block, round trips, damaged blocks and
// sums equal to those over the table the accumulator computes itself.
#include "speech/portable/fst/compact/const_accumulator_data.h"

#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace {

using nlp_fst::FastLogAccumulator;
using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

// State 0 has `arcs` arcs, state 1 has 3.
StdVectorFst FanFst(int arcs) {
  StdVectorFst fst;
  fst.AddState();
  fst.AddState();
  fst.SetStart(0);
  fst.SetFinal(1, 0.0);
  for (int i = 0; i < arcs; ++i) {
    // Labels count up from 1 and the costs cycle through seven values from 0.05 to 0.65, so a sum
    // depends on which arcs fall in its range.
    fst.AddArc(0, StdArc(i + 1, i + 1, 0.1f * (i % 7) + 0.05f, 1));
  }
  for (int i = 0; i < 3; ++i) fst.AddArc(1, StdArc(1, 1, 1.0f, 0));
  return fst;
}

std::string WriteBlock(const ConstFastLogAccumulatorData& data, bool align,
                       const std::string& prefix = "") {
  std::ostringstream strm;
  // The prefix moves the block away from offset 0, which changes how much padding an aligned block
  // needs.
  strm << prefix;
  nlp_fst::FstWriteOptions opts("test");
  opts.align = align;
  EXPECT_TRUE(data.Write(strm, opts));
  return strm.str();
}

std::unique_ptr<ConstFastLogAccumulatorData> ReadBlock(
    const std::string& bytes, size_t skip = 0) {
  std::istringstream strm(bytes);
  // Seeks past the prefix instead of cutting it off, because the reader works out the padding from
  // the stream position. "blk" is the source name expected in error messages.
  strm.seekg(skip);
  return std::unique_ptr<ConstFastLogAccumulatorData>(
      ConstFastLogAccumulatorData::Read(strm, nlp_fst::FstReadOptions("blk")));
}

TEST(ConstFastLogAccumulatorDataTest, NoStateAtTheArcLimitGivesA21ByteBlock) {
  // The arc limit is 20, while the two states have 5 and 3 arcs, so no weights are stored and the
  // block is just five int32 values and the flag byte.
  FastLogAccumulator<StdArc> accumulator(20, 10);
  accumulator.Init(FanFst(5));
  const ConstFastLogAccumulatorData data(*accumulator.GetData());
  const std::string bytes = WriteBlock(data, false);
  EXPECT_EQ(bytes.size(), 21u);
  auto read = ReadBlock(bytes);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->NumWeights(), 0);
  EXPECT_EQ(read->NumPositions(), 0);
  EXPECT_EQ(read->WeightPosition(0), -1);
  EXPECT_EQ(read->WeightPosition(1), -1);
  EXPECT_FALSE(read->IsMutable());
}

TEST(ConstFastLogAccumulatorDataTest, RoundTripsAlignedAndUnaligned) {
  // With a limit of 4, state 0 with its 9 arcs gets a run of weights and state 1 with 3 arcs does
  // not.
  FastLogAccumulator<StdArc> accumulator(4, 2);
  accumulator.Init(FanFst(9));
  const auto& mutable_data = *accumulator.GetData();
  const ConstFastLogAccumulatorData data(mutable_data);
  for (const bool align : {false, true}) {
    for (const std::string prefix : {"", "abc"}) {
      SCOPED_TRACE(align);
      const std::string bytes = WriteBlock(data, align, prefix);
      if (align) {
        // What precedes the payload must be a multiple of 16. The header ends at byte 21 without a
        // prefix and at 24 with "abc", and both are padded to 32.
        EXPECT_EQ((bytes.size() - data.NumWeights() * 8 -
                   data.NumPositions() * 4) % 16, 0u);
      } else {
        EXPECT_EQ(bytes.size(), prefix.size() + 21 + 8 * data.NumWeights() +
                                    4 * data.NumPositions());
      }
      auto read = ReadBlock(bytes, prefix.size());
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->ArcLimit(), 4);
      EXPECT_EQ(read->ArcPeriod(), 2);
      ASSERT_EQ(read->NumWeights(), mutable_data.NumWeights());
      ASSERT_EQ(read->NumPositions(), mutable_data.NumPositions());
      for (int i = 0; i < read->NumWeights(); ++i) {
        EXPECT_EQ(read->Weights()[i], mutable_data.Weights()[i]);
      }
      EXPECT_EQ(read->WeightPosition(0), 0);
      EXPECT_EQ(read->WeightPosition(1), -1);  // 3 arcs: below the limit
      EXPECT_EQ(read->WeightPosition(7), -1);  // beyond the positions
      // Writing the loaded table again must reproduce the input, padding included.
      EXPECT_EQ(WriteBlock(*read, align, prefix), bytes);
    }
  }
}

// Builds a block header value by value.
std::string Header(int32_t version, int32_t weights, int32_t positions,
                   int32_t period = 2) {
  std::ostringstream strm;
  // The values go out in block order with a fixed arc limit of 4. The zero byte after them is the
  // align flag, and no payload follows.
  for (const int32_t v : {version, 4, period, weights, positions}) {
    nlp_fst::WriteType(strm, v);
  }
  nlp_fst::WriteType(strm, static_cast<uint8_t>(0));
  return strm.str();
}

TEST(ConstFastLogAccumulatorDataTest, DamagedBlocksFailWithTheirMessage) {
  FastLogAccumulator<StdArc> accumulator(4, 2);
  accumulator.Init(FanFst(9));
  const std::string good =
      WriteBlock(ConstFastLogAccumulatorData(*accumulator.GetData()), false);
  // The three-byte cut still gets past the version check on a little-endian machine: the bytes 1,
  // 0, 0 land in a variable that was 0, which gives 1, and the failed stream is noticed later. The
  // cut at 12 loses the counts, the one at 21 the whole payload, and the last one a single byte.
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {Header(2, 0, 0), "invalid file version: 2 blk"},
      {Header(1, -1, 0), "read failed: blk"},
      {Header(1, 0, -4), "read failed: blk"},
      {Header(1, 0, 0, /*period=*/0), "read failed: blk"},
      // 2^29 weights: 4 GiB in 64 bits, 0 in 32.
      {Header(1, 1 << 29, 0), "read failed: blk"},
      {Header(1, 0x7fffffff, 0x7fffffff), "read failed: blk"},
      {good.substr(0, 3), "read failed: blk"},
      {good.substr(0, 12), "read failed: blk"},
      {good.substr(0, 21), "read failed: blk"},
      {good.substr(0, good.size() - 1), "read failed: blk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Created anew for each case, so the text holds only that case's message.
    TestLogCapture log;
    EXPECT_EQ(ReadBlock(c.bytes), nullptr);
    EXPECT_NE(log.Text().find("ConstFastLogAccumulatorData::Read: " +
                              c.message),
              std::string::npos)
        << log.Text();
  }
}

TEST(ConstFastLogAccumulatorDataDeathTest, SetDataStops) {
  FastLogAccumulator<StdArc> accumulator;
  accumulator.Init(FanFst(3));
  ConstFastLogAccumulatorData data(*accumulator.GetData());
  std::vector<double> weights;
  std::vector<int> positions;
  // The call runs in a child process, so the test itself survives the fatal log and can match its
  // message.
  EXPECT_DEATH(data.SetData(&weights, &positions), "SetData is not supported");
}

TEST(ConstFastLogAccumulatorDataTest, RangeSumsEqualTheMutableTables) {
  const StdVectorFst fst = FanFst(57);
  // State 0 has 57 arcs against a limit of 10, so its sums can use the stored weights, one for
  // every 3 arcs.
  FastLogAccumulator<StdArc> computed(10, 3);
  computed.Init(fst);
  const std::string bytes = WriteBlock(
      ConstFastLogAccumulatorData(*computed.GetData()), true);
  // Shared ownership, because the accumulator built from the table keeps using it.
  std::shared_ptr<nlp_fst::FastLogAccumulatorData> read(ReadBlock(bytes));
  ASSERT_NE(read, nullptr);
  FastLogAccumulator<StdArc> loaded(read);
  loaded.Init(fst);  // A constant table is left as it is.
  EXPECT_EQ(loaded.GetData()->NumWeights(), computed.GetData()->NumWeights());
  // The fixed seed gives the same ranges on every run.
  std::mt19937 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = fst.NumArcs(0);
    // Taking the remainder by n + 1 allows 0 to 57, so empty ranges and the full range can both
    // occur.
    int begin = random() % (n + 1), end = random() % (n + 1);
    if (begin > end) std::swap(begin, end);
    // SetState selects the run of weights that Sum uses, so it has to come first.
    computed.SetState(0);
    loaded.SetState(0);
    nlp_fst::ArcIterator<StdVectorFst> a1(fst, 0), a2(fst, 0);
    // Exact equality is expected because the loaded doubles are bit-for-bit copies. Each sum has
    // its own iterator, since summing moves it.
    EXPECT_EQ(
        computed.Sum(StdArc::Weight::Zero(), &a1, begin, end).Value(),
        loaded.Sum(StdArc::Weight::Zero(), &a2, begin, end).Value())
        << begin << " " << end;
  }
}

}  // namespace
}  // namespace speech
