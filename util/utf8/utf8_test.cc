/*
 * Checks the decoder, the interchange-valid span and the yes-or-no test against one shared table,
 * then the encoder against a list of its own. Each table row feeds the same bytes to all three
 * reading functions, so decoding and validity are compared on identical input. The rows keep the
 * two ideas apart: a character may decode cleanly and still end the valid span.
 */
#include "util/utf8/utf8.h"

#include <string>

#include "gtest/gtest.h"

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  char32_t code_point;  // of the first character
  int length;           // its decoded length
  size_t span;          // interchange-valid prefix of the whole input
};

class Utf8ClassTest : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ClassTest, DecodeSpanAndValidity) {
  const Utf8Case& c = GetParam();
  const Utf8Char ch = Utf8DecodeChar(c.bytes.data(), c.bytes.size());
  EXPECT_EQ(ch.code_point, c.code_point);
  EXPECT_EQ(ch.length, c.length);
  EXPECT_EQ(Utf8InterchangeValidSpan(c.bytes.data(), c.bytes.size()), c.span);
  // The whole range is valid exactly when the span reaches its end, so empty input (span 0 of 0
  // bytes) counts as valid.
  EXPECT_EQ(Utf8IsInterchangeValid(c.bytes.data(), c.bytes.size()),
            c.span == c.bytes.size());
}

// Length tells the U+FFFD results apart: 3 for a real one, 1 for a malformed byte, 0 for a cut
// sequence. The NUL row needs the explicit length, since a plain literal would give an empty
// string. Names become test name suffixes and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Classes, Utf8ClassTest,
    testing::Values(
        Utf8Case{"Ascii", "ab", 'a', 1, 2},
        Utf8Case{"TwoBytes", "\xC3\xA9x", 0xE9, 2, 3},
        Utf8Case{"ThreeBytes", "\xE2\x82\xAC", 0x20AC, 3, 3},
        Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", 0x1F600, 4, 4},
        Utf8Case{"Replacement", "\xEF\xBF\xBD", 0xFFFD, 3, 3},
        Utf8Case{"Overlong2", "\xC0\xAF", 0xFFFD, 1, 0},
        Utf8Case{"Overlong3", "\xE0\x80\xAF", 0xFFFD, 1, 0},
        Utf8Case{"Overlong4", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, 0},
        Utf8Case{"AbovePlane16", "\xF4\x90\x80\x80", 0xFFFD, 1, 0},
        Utf8Case{"Surrogate", "a\xED\xA0\x80", 'a', 1, 1},
        Utf8Case{"SurrogateAlone", "\xED\xA0\x80", 0xD800, 3, 0},
        Utf8Case{"NoncharacterFdd0", "\xEF\xB7\x90", 0xFDD0, 3, 0},
        Utf8Case{"NoncharacterFffe", "\xEF\xBF\xBE", 0xFFFE, 3, 0},
        Utf8Case{"NoncharacterPlane16", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, 0},
        Utf8Case{"ControlC0", std::string("a\x01", 2), 'a', 1, 1},
        Utf8Case{"ControlNul", std::string("\0", 1), 0, 1, 0},
        Utf8Case{"ControlC1", "\xC2\x85", 0x85, 2, 0},
        Utf8Case{"Delete", "\x7F", 0x7F, 1, 0},
        Utf8Case{"TabLfCr", "\t\n\r", '\t', 1, 3},
        Utf8Case{"Truncated", "\xE2\x82", 0xFFFD, 0, 0},
        Utf8Case{"Empty", "", 0xFFFD, 0, 0},
        Utf8Case{"BadContinuation", "\xE2\x28\xA1", 0xFFFD, 1, 0},
        Utf8Case{"StrayContinuation", "\x80", 0xFFFD, 1, 0},
        Utf8Case{"InvalidLead", "\xFF", 0xFFFD, 1, 0}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

TEST(Utf8EncodeCharTest, EncodesEachLengthAndReplacesOutOfRange) {
  const struct {
    char32_t code_point;
    std::string bytes;
  } kCases[] = {
      {'A', "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    // The encoder adds no terminator, so the string is built from the returned length.
    char out[4];
    const int n = Utf8EncodeChar(c.code_point, out);
    EXPECT_EQ(std::string(out, n), c.bytes) << std::hex << c.code_point;
  }
}

}  // namespace
