/*
 * Checks the string helpers against known answers: decimal writers around changes of digit count
 * and at the type limits, slicing and searching at and past the end of a piece, concatenation, and
 * a 32-bit hash. The writer and hash tests loop over tables and print the failing value or bytes,
 * while the piece test compares returned pointers with the start of one literal. The tests share
 * no state.
 */
#include "camtrack/base/strings.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace camtrack {
namespace {

TEST(CamtrackDecimalTest, WritersAtDigitBoundaries) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {9, "9"},
      {99, "99"},
      {100, "100"},
      {999999999, "999999999"},
      {1000000000, "1000000000"},
      {1000000007, "1000000007"},
      {4294967295u, "4294967295"},
      {18446744073709551615ull, "18446744073709551615"},
  };
  for (const auto& [value, text] : cases) {
    char buf[32];
    // The filler exposes a missing terminator: a writer that left out its '\0' would leave an 'x'
    // after the digits and fail the string comparison.
    std::memset(buf, 'x', sizeof(buf));
    char* end = UInt64ToDecimal(value, buf);
    EXPECT_STREQ(buf, text) << value;
    EXPECT_EQ(end, buf + std::strlen(text)) << value;
    EXPECT_EQ(*end, '\0');
    // The cast would cut a larger value, so the last row, 18446744073709551615, goes through the
    // 64-bit writer alone.
    if (value <= UINT32_MAX) {
      std::memset(buf, 'x', sizeof(buf));
      end = UInt32ToDecimal(static_cast<uint32_t>(value), buf);
      EXPECT_STREQ(buf, text) << value;
      EXPECT_EQ(end, buf + std::strlen(text)) << value;
    }
  }
}

TEST(CamtrackStringPieceTest, ClampsAndFinds) {
  const StringPiece null_piece(static_cast<const char*>(nullptr));
  EXPECT_EQ(null_piece.size(), 0u);
  const StringPiece s("a,bc,");
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.substr(2), StringPiece("bc,"));
  // Two characters remain from position 3, so a count of 100 yields just those; a start of 9, past
  // the size of 5, yields an empty piece.
  EXPECT_EQ(s.substr(3, 100), StringPiece("c,"));
  EXPECT_EQ(s.substr(9, 2).size(), 0u);
  EXPECT_EQ(s.find(','), 1u);
  EXPECT_EQ(s.find(',', 2), 4u);
  EXPECT_EQ(s.find(',', 5), StringPiece::npos);
  EXPECT_EQ(s.find('z'), StringPiece::npos);

  // Splitting "a,bc," by ',' finds delimiters at 1 and 4, then the end.
  StringPiece d = CharDelimiterFind(',', s, 0);
  EXPECT_EQ(d.data() - s.data(), 1);
  EXPECT_EQ(d.size(), 1u);
  d = CharDelimiterFind(',', s, 2);
  EXPECT_EQ(d.data() - s.data(), 4);
  d = CharDelimiterFind(',', s, 5);
  EXPECT_EQ(d.data() - s.data(), 5);
  EXPECT_TRUE(d.empty());
}

TEST(CamtrackConcatTest, PiecesInOrder) {
  EXPECT_EQ(ConcatPieces("ab", "", "c"), "abc");
  EXPECT_EQ(ConcatPieces(std::string("x"), StringPiece()), "x");
  EXPECT_EQ(ConcatPieces({"1", "22", "333", "4444"}), "1223334444");
}

TEST(CamtrackHashTest, ValuesFromTheFormula) {
  // Empty input: the seed. One byte 'a' with the string seed: the block value
  // is c × 0x10001 XOR 0x61 × 0x10033, then one mix.
  struct Case {
    std::string bytes;
    uint32_t seed;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", kStringHashSeed, kStringHashSeed},
      {"", 0, 0},
      {"a", kStringHashSeed, 0x8e0866a1u},
      {std::string("\x01", 1), 0, 0x39352551u},
      {"hello, world!", kStringHashSeed, 0xd561294bu},  // 12 bytes, then 1
      {"abcdefghijklmnopqrstuvwxyz", 7, 0x105d3491u},   // 12, 12, then 2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashBytes32(c.bytes.data(), c.bytes.size(), c.seed), c.hash)
        << c.bytes;
  }
}

}  // namespace
}  // namespace camtrack
