// The byte and symbol label utilities.
#include "speech/portable/g2p/label_util.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

TEST(ByteLabelUtilTest, BytesRoundTrip) {
  ByteLabelUtil util;
  // The explicit length keeps the zero byte and the t after it; construction from the literal
  // alone would end at the zero.
  const std::string word("ca\xC3\xA9\0t", 6);
  // Starts with a stale label to show that the result replaces it.
  std::vector<int32_t> labels = {99};
  ASSERT_TRUE(util.StringToLabels(word, &labels));
  EXPECT_EQ(labels, (std::vector<int32_t>{'c', 'a', 0xC3, 0xA9, 0, 't'}));
  std::string back = "old text";
  ASSERT_TRUE(util.LabelsToString(labels, &back));
  EXPECT_EQ(back, word);
}

TEST(ByteLabelUtilTest, LabelsOutsideAByteFail) {
  ByteLabelUtil util;
  // The nearest values outside the byte range, one at each end.
  for (const int32_t bad : {256, -1}) {
    SCOPED_TRACE(bad);
    TestLogCapture log;
    std::string text;
    EXPECT_FALSE(util.LabelsToString({'a', bad, 'b'}, &text));
    // The text is sized to three bytes before the loop, which stops at index 1. The last two bytes
    // therefore stay zero and 'b' is never written.
    EXPECT_EQ(text, std::string("a\0\0", 3));
    EXPECT_NE(log.Text().find("Invalid byte label: " + std::to_string(bad)),
              std::string::npos);
  }
}

class SymbolLabelUtilTest : public ::testing::Test {
 protected:
  SymbolLabelUtilTest() : symbols_("phones"), util_(&symbols_, " ") {
    // Symbols added without a key take the next available one, so these four get 0, 1, 2 and 3,
    // the labels the tests expect.
    symbols_.AddSymbol("<eps>");
    symbols_.AddSymbol("k");
    symbols_.AddSymbol("ae");
    symbols_.AddSymbol("t");
    // An explicit key beyond 32 bits, for the range check in StringToLabels.
    symbols_.AddSymbol("wide", int64_t{1} << 40);
  }
  // Declared before util_, which keeps its address, so the table is built first and destroyed
  // last.
  nlp_fst::SymbolTable symbols_;
  SymbolLabelUtil util_;
};

TEST_F(SymbolLabelUtilTest, TextToLabels) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<int32_t> labels;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"k ae t", true, {1, 2, 3}, ""},
      {"   ", true, {}, ""},
      {"", true, {}, ""},
      {" k  t ", true, {1, 3}, ""},
      {"k x t", false, {}, "Unknown symbol: x"},
      {"wide", false, {}, "Magnitude of symbol label too large: 1099511627776"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TestLogCapture log;
    // Longer than any expected result, so a conversion that failed to shrink the vector would show
    // up.
    std::vector<int32_t> labels = {7, 7, 7, 7};
    ASSERT_EQ(util_.StringToLabels(c.text, &labels), c.ok);
    // Labels are compared on success only, because a failed conversion can leave earlier results
    // and stale values.
    if (c.ok) EXPECT_EQ(labels, c.labels);
    EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
  }
}

TEST_F(SymbolLabelUtilTest, LabelsToText) {
  std::string text = "old";
  ASSERT_TRUE(util_.LabelsToString({1, 2, 3}, &text));
  EXPECT_EQ(text, "k ae t");
  // text still holds "k ae t" here, so this also checks that it is cleared.
  ASSERT_TRUE(util_.LabelsToString({}, &text));
  EXPECT_EQ(text, "");
  TestLogCapture log;
  EXPECT_FALSE(util_.LabelsToString({1, 9, 3}, &text));
  EXPECT_EQ(text, "k ");
  EXPECT_NE(log.Text().find("Unknown symbol label: 9"), std::string::npos);
}

TEST(SymbolLabelUtilNoTableTest, FailsWithoutReadingATable) {
  SymbolLabelUtil util(nullptr, " ");
  TestLogCapture log;
  std::vector<int32_t> labels;
  std::string text;
  EXPECT_FALSE(util.StringToLabels("k", &labels));
  EXPECT_FALSE(util.LabelsToString({1}, &text));
  // With no labels there is nothing to look up, so the missing table does not matter.
  EXPECT_TRUE(util.LabelsToString({}, &text));
}

}  // namespace
}  // namespace speech
