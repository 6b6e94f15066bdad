/*
 * Checks the bit coders against hand-written bit strings, exact padding bytes, truncated input and
 * a long mixed round trip. Writers are flushed before their bytes go to a reader, and the expected
 * strings list bits in write order, which is lowest bit first within each byte. The table is
 * compared with the direct coder, since WriteGammaSmall must give the same bits as WriteGamma.
 */
#include "util/coding/bitcoding.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The bits a writer holds after flushing, in write order, as '0'/'1'.
std::string BitsOf(GammaBitWriter* writer) {
  // BitLength counts the padding once flushed, so the length is read first and the padding stays
  // out of the string.
  const int length = static_cast<int>(writer->BitLength());
  writer->FlushToByte(false);
  std::string bits;
  for (int i = 0; i < length; ++i) {
    bits += (writer->buffer().data()[i / 8] >> (i % 8)) & 1 ? '1' : '0';
  }
  return bits;
}

TEST(BitCodingTest, GammaCodesBitByBit) {
  const struct {
    uint64_t value;
    std::string bits;
  } kCases[] = {
      {1, "0"},
      {2, "100"},
      {3, "101"},
      {255, "111111101111111"},
      {128, "111111100000000"},
  };
  for (const auto& c : kCases) {
    GammaBitWriter plain;
    plain.WriteGamma(c.value);
    EXPECT_EQ(BitsOf(&plain), c.bits) << c.value;
    GammaBitWriter small;
    small.WriteGammaSmall(c.value);
    EXPECT_EQ(BitsOf(&small), c.bits) << c.value;
  }
}

TEST(BitCodingTest, TableHoldsEveryCodeWithItsLength) {
  for (int v = 1; v <= 255; ++v) {
    GammaBitWriter writer;
    writer.WriteGamma(v);
    const uint32_t entry = bitcoding_internal::GammaTableEntry(v);
    EXPECT_EQ(entry >> 24, writer.BitLength()) << v;
  }
  // 255 has b = 7: seven ones fill bits 0 to 6, the closing zero is bit 7, and the seven suffix
  // ones start at bit 8, 15 bits in all.
  EXPECT_EQ(bitcoding_internal::GammaTableEntry(255), 0x7fu | 0x7fu << 8 | 15u << 24);
}

TEST(BitCodingTest, UnaryRunCrossesAWordBoundary) {
  GammaBitWriter writer;
  writer.WriteUnary(70);
  // One full word of ones went to the buffer; 6 bits are pending.
  EXPECT_EQ(writer.buffer().length(), 8u);
  EXPECT_EQ(writer.BitLength(), 70u);
  EXPECT_EQ(BitsOf(&writer), std::string(69, '1') + "0");
  const CodingBuffer& out = writer.buffer();
  GammaBitReader reader(out.data(), out.length());
  uint64_t n = 0;
  ASSERT_TRUE(reader.ReadUnary(&n));
  EXPECT_EQ(n, 70u);
}

TEST(BitCodingTest, ReaderStopsAtTheEndOfInput) {
  GammaBitWriter writer;
  writer.WriteGamma(255);  // 8 unary bits, then 7 suffix bits.
  writer.FlushToByte(true);
  ASSERT_EQ(writer.buffer().length(), 2u);
  uint64_t v = 0;
  // The input ends inside the suffix bits.
  GammaBitReader cut(writer.buffer().data(), 1);
  // The first byte, 0x7f, holds the complete unary part, so ReadUnary succeeds and ReadBits is
  // what fails.
  EXPECT_FALSE(cut.GetGamma(&v));
  GammaBitReader whole(writer.buffer().data(), 2);
  ASSERT_TRUE(whole.GetGamma(&v));
  EXPECT_EQ(v, 255u);
  // Only the one-bit padding is left: a run without its end.
  EXPECT_FALSE(whole.GetGamma(&v));
  // A run of ones without an end.
  const uint8_t ones[3] = {0xff, 0xff, 0xff};
  GammaBitReader run(ones, sizeof(ones));
  EXPECT_FALSE(run.ReadUnary(&v));
  // Nothing at all.
  GammaBitReader empty(nullptr, 0);
  EXPECT_FALSE(empty.GetGamma(&v));
}

TEST(BitCodingTest, FlushPadsOnlyToTheNextByte) {
  GammaBitWriter aligned;
  aligned.WriteBits(0x5a, 8);
  aligned.FlushToByte(true);
  EXPECT_EQ(aligned.BitLength(), 8u);
  ASSERT_EQ(aligned.buffer().length(), 1u);
  EXPECT_EQ(aligned.buffer().data()[0], 0x5a);
  // Already on a byte boundary, so the pad is 0 and a repeated flush adds nothing.
  aligned.FlushToByte(true);
  EXPECT_EQ(aligned.BitLength(), 8u);

  GammaBitWriter filled;
  filled.WriteBits(0x1, 3);
  filled.FlushToByte(true);
  ASSERT_EQ(filled.buffer().length(), 1u);
  // The three written bits are 001 and the five padding ones add 0xf8, giving 0xf9.
  EXPECT_EQ(filled.buffer().data()[0], 0xf9);
  GammaBitWriter zeroed;
  zeroed.WriteBits(0x1, 3);
  zeroed.FlushToByte(false);
  EXPECT_EQ(zeroed.buffer().data()[0], 0x01);
}

TEST(BitCodingTest, RandomValuesRoundTrip) {
  // The fixed seed gives the same values on each run.
  std::mt19937_64 random(17);
  std::uniform_int_distribution<uint64_t> wide(1, uint64_t{1} << 32);
  // 255 and 256 sit on either side of the table's limit; 2^32 takes 65 bits, more than one
  // accumulator word.
  std::vector<uint64_t> values = {1, 255, 256, uint64_t{1} << 32, (uint64_t{1} << 32) - 1};
  for (int i = 0; i < 5000; ++i) values.push_back(wide(random));
  // Small values too, through the table.
  for (int i = 0; i < 500; ++i) values.push_back(1 + random() % 300);
  GammaBitWriter writer;
  for (uint64_t v : values) writer.WriteGammaSmall(v);
  writer.FlushToByte(true);
  GammaBitReader reader(writer.buffer().data(), writer.buffer().length());
  for (uint64_t expected : values) {
    uint64_t v = 0;
    ASSERT_TRUE(reader.GetGamma(&v));
    ASSERT_EQ(v, expected);
  }
}

}  // namespace
