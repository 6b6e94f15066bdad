/*
 * Checks UnicodeText from outside: when it borrows or owns bytes, how it repairs invalid input,
 * what it logs, and how its iterators move. The fixture replaces the process-wide warning clock
 * with one the tests advance by hand, so the 600-second limit is exercised without waiting. Log
 * output is captured from stderr and compared along with the resulting text.
 */
#include "util/utf8/internal/unicodetext.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Seconds reported by FakeClock. It is a global because the clock hook is a plain function pointer
// and cannot carry state.
double g_now = 0;
double FakeClock() { return g_now; }

class UnicodeTextTest : public testing::Test {
 protected:
  void SetUp() override {
    old_clock_ = UnicodeText::SetWarningClockForTesting(&FakeClock);
    // The limit outlives each test, so without this reset a warning logged by an earlier test
    // could silence the one expected here.
    UnicodeText::ResetWarningLimitForTesting();
    g_now = 1000;
  }
  // Puts the previous clock back, since the hook is shared by the whole process.
  void TearDown() override { UnicodeText::SetWarningClockForTesting(old_clock_); }

  // Views the bytes and returns what was logged on stderr.
  static std::string ViewLogged(UnicodeText* text, const std::string& bytes) {
    testing::internal::CaptureStderr();
    // Valid bytes are only pointed at, so the string passed in must outlive the text; a temporary
    // would leave it dangling.
    text->ViewUtf8(bytes.data(), bytes.size());
    return testing::internal::GetCapturedStderr();
  }

  UnicodeText::ClockFunction old_clock_ = nullptr;
};

std::vector<char32_t> CodePoints(const UnicodeText& text) {
  return std::vector<char32_t>(text.begin(), text.end());
}

TEST_F(UnicodeTextTest, ValidViewKeepsTheCallersBytes) {
  const std::string bytes = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  UnicodeText text;
  EXPECT_EQ(ViewLogged(&text, bytes), "");
  EXPECT_EQ(text.utf8_data(), bytes.data());
  EXPECT_FALSE(text.owns_data());
  EXPECT_THAT(CodePoints(text),
              testing::ElementsAre('h', 0xE9, 'l', 'l', 'o', ' ', 0x1F600));
  // The first change copies the bytes.
  text.AppendCodePoint('!');
  EXPECT_TRUE(text.owns_data());
  EXPECT_NE(text.utf8_data(), bytes.data());
  EXPECT_EQ(text.ToUTF8String(), bytes + "!");
}

TEST_F(UnicodeTextTest, RepairsAStrayByteWithOneSpaceAndRateLimitsTheWarning) {
  // The literal is split because c and d are hex digits and would otherwise be read as part of the
  // escape.
  const std::string bytes = "ab\xFF" "cd";
  UnicodeText text;
  EXPECT_THAT(ViewLogged(&text, bytes), HasSubstr("UTF-8 buffer is not interchange-valid."));
  EXPECT_EQ(text.ToUTF8String(), "ab cd");
  EXPECT_TRUE(text.owns_data());

  // The first warning at 1000 set the deadline to 1600, so 1599 is still silent, though the repair
  // happens all the same.
  g_now += 599;
  UnicodeText again;
  EXPECT_THAT(ViewLogged(&again, bytes), Not(HasSubstr("interchange-valid")));
  EXPECT_EQ(again.ToUTF8String(), "ab cd");

  // Now 1601, past the deadline, so the warning is logged again.
  g_now += 2;
  UnicodeText later;
  EXPECT_THAT(ViewLogged(&later, bytes), HasSubstr("UTF-8 buffer is not interchange-valid."));
}

TEST_F(UnicodeTextTest, RepairNeverGrowsTheText) {
  const struct {
    std::string in, out;
  } kCases[] = {
      // A truncated tail: a space per byte that cannot start a character.
      {"a\xE2\x82", "a  "},
      {"a\xF0\x9F\x98", "a   "},
      // A whole rejected character is one space.
      {"x\xED\xA0\x80y", "x y"},
      {"x\xEF\xBF\xBEy", "x y"},
      {std::string("x\x01y", 3), "x y"},
      {"\xC0\xAF", "  "},
  };
  for (const auto& c : kCases) {
    UnicodeText text;
    // The returned log is ignored; the call just keeps the warning out of the test output.
    ViewLogged(&text, c.in);
    EXPECT_EQ(text.ToUTF8String(), c.out);
    EXPECT_LE(text.utf8_length(), static_cast<int>(c.in.size()));
  }
}

TEST_F(UnicodeTextTest, AppendCodePointReplacesWhatCannotBeInterchanged) {
  const struct {
    char32_t code_point;
    std::string bytes, logged;
  } kCases[] = {
      {'a', "a", ""},
      {0x20AC, "\xE2\x82\xAC", ""},
      {0x1F600, "\xF0\x9F\x98\x80", ""},
      {0xD800, " ", "Illegal Unicode value: 0xd800"},
      {0x110000, " ", "Illegal Unicode value: 0x110000"},
      {0xFFFE, " ", "Unicode value 0xfffe is not valid for interchange"},
  };
  for (const auto& c : kCases) {
    UnicodeText text;
    testing::internal::CaptureStderr();
    text.AppendCodePoint(c.code_point);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.ToUTF8String(), c.bytes);
    if (c.logged.empty()) {
      // Requires that nothing at all was logged, as a substring match on an empty string would
      // accept anything.
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged, HasSubstr(c.logged));
    }
  }
}

TEST_F(UnicodeTextTest, IteratesBothWays) {
  // The characters start at byte offsets 0, 1, 3 and 6 and take 1, 2, 3 and 4 bytes, so stepping
  // back from the end must land on 6 and then 3.
  const std::string bytes = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  UnicodeText text;
  text.ViewUtf8(bytes.data(), bytes.size());
  auto it = text.end();
  --it;
  EXPECT_EQ(it.utf8_data(), bytes.data() + 6);  // the 4-byte lead
  EXPECT_EQ(*it, 0x1F600u);
  --it;
  EXPECT_EQ(*it, 0x20ACu);
  EXPECT_EQ(UnicodeText::SubstringBytes(it, text.end()), bytes.substr(3));
  EXPECT_EQ(UnicodeText::SubstringBytes(it, it), "");
  EXPECT_EQ(UnicodeText::SubstringBytes(text.begin(), text.begin()), "");
}

TEST_F(UnicodeTextTest, SubstringOfReversedIteratorsIsFatal) {
  const std::string bytes = "abc";
  UnicodeText text;
  text.ViewUtf8(bytes.data(), bytes.size());
  EXPECT_DEATH(UnicodeText::SubstringBytes(text.end(), text.begin()),
               "Check failed: first <= last  Incompatible iterators");
}

TEST_F(UnicodeTextTest, CopiesOwnTheirBytes) {
  UnicodeText text;
  text.AppendCodePoint('x').AppendCodePoint(0xE9);
  UnicodeText copy = text;
  // Appending after the copy shows that the two texts do not share storage.
  text.AppendCodePoint('y');
  EXPECT_EQ(copy.ToUTF8String(), "x\xC3\xA9");
  EXPECT_EQ(text.ToUTF8String(), "x\xC3\xA9y");
  text.clear();
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.begin(), text.end());
}

}  // namespace
