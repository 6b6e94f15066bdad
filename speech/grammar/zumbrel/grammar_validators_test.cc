/*
 * Exercises the validators against small phrase grammars built in memory, so that the expected
 * output and score of a spoken value can be listed in tables. Loaded builds the archive and
 * initializes a validator from it; Check then runs each row through Canonicalize and Score
 * separately, because a value may fail one and still do well in the other. Loading itself,
 * including its order of sources and its errors, is tested on validators constructed directly.
 */
#include "speech/grammar/zumbrel/grammar_validators.h"

#include <fstream>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"
#include "speech/grammar/zumbrel/testing/validator_grammars.h"

namespace speech {
namespace zumbrel {
namespace {

using ::testing::HasSubstr;

// The file name is left empty, so the rule can come from the bytes alone. EXPECT is used because
// ASSERT cannot return from a function with a result; after a failed load the test goes on with a
// validator that has no grammar.
template <class V>
std::unique_ptr<V> Loaded(const std::string& name, const testing::PhraseTable& phrases) {
  auto validator = std::make_unique<V>(name, "", testing::PhraseGrammarFar(name, phrases), name);
  Status status = validator->Init();
  EXPECT_TRUE(status.ok()) << status;
  return validator;
}

// For a rejected value, an empty out means that the caller's string must keep its old content, and
// "<cleared>" that it must have been emptied.
struct Row {
  const char* value;
  bool ok;
  const char* out;
  float score;
};

void Check(ArgumentValidator& validator, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // Filled beforehand, since an empty string could not tell an untouched output from a cleared
    // one.
    std::string out = "untouched";
    EXPECT_EQ(validator.Canonicalize(row.value, &out), row.ok);
    // A rejected value leaves out untouched, except where the row says
    // "<cleared>".
    const std::string expected = row.ok ? row.out : *row.out ? "" : "untouched";
    EXPECT_EQ(out, std::string(row.out) == "<cleared>" ? "" : expected);
    // Checked for rejected rows as well, where the score need not be zero.
    EXPECT_FLOAT_EQ(validator.Score(row.value), row.score);
  }
}

TEST(GrammarValidatorTest, GenericKind) {
  auto validator = Loaded<GrammarBasedValidator>(
      "COLOR", {{"red", "r"}, {"dark red", "dr"}, {" ", "space"}});
  // The scores agree with 1 / (1 + e^(-4n)) for n words: 0.5 for the blank, which has none, about
  // 0.982 for one word and 0.99966 for two.
  Check(*validator, {
                        {"red", true, "r", 0.98201376f},
                        {"Dark Red", true, "dr", 0.99966466f},
                        {" ", true, "space", 0.5f},
                        {"blue", false, "", 0.0f},
                    });
}

TEST(GrammarValidatorTest, LoadsBytesBeforeTheFile) {
  const std::string bytes = testing::PhraseGrammarFar("COLOR", {{"red", "r"}});
  // The path does not exist, so a successful Init shows that the file was never needed.
  GrammarBasedValidator from_bytes("COLOR", "/nonexistent/color.far", bytes, "COLOR");
  ASSERT_TRUE(from_bytes.Init().ok());
  EXPECT_EQ(from_bytes.far_data(), "");
  EXPECT_GT(from_bytes.Score("red"), 0.9f);

  const std::string path = testing::MakeTempDir() + "/color.far";
  {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  GrammarBasedValidator from_file("COLOR", path, "", "COLOR");
  ASSERT_TRUE(from_file.Init().ok());
  EXPECT_GT(from_file.Score("red"), 0.9f);

  struct Case {
    std::string path, data, rule, message;
  };
  // The last row pairs a good file with bad bytes: Init reports the bytes and does not fall back
  // to the file.
  const Case failures[] = {
      {path, "", "SHADE", "Unable to find rule in far: SHADE"},
      {path + ".missing", "", "COLOR", "Unable to load far file: " + path + ".missing"},
      {path, "junk", "COLOR", "Unable to load far data from string"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.message);
    GrammarBasedValidator validator("COLOR", c.path, c.data, c.rule);
    Status status = validator.Init();
    EXPECT_EQ(status.code(), GENERIC_GRAMMAR_SEMANTIC_ERROR);
    EXPECT_EQ(std::string(status.Message()), c.message);
    // Without a grammar nothing is accepted.
    std::string out;
    EXPECT_FALSE(validator.Canonicalize("red", &out));
    EXPECT_EQ(validator.Score("red"), 0.0f);
  }
}

TEST(GrammarValidatorTest, Level) {
  auto validator = Loaded<LevelValidator>("LEVEL", testing::LevelPhrases());
  // The output and the score part ways here: "high" and "101" are returned as they are but score
  // 0, one for not being a number and the other for exceeding 100. "percent" is accepted with an
  // empty output, which cannot be scored as a level either.
  Check(*validator, {
                        {"forty percent", true, "40", 1.0f},
                        {"forty", true, "40", 1.0f},
                        {"percent", true, "", 0.0f},
                        {"nothing", false, "", 0.0f},
                        {"high", true, "high", 0.0f},
                        {"zero", true, "0", 1.0f},
                        {"hundred", true, "100", 1.0f},
                        {"too much", true, "101", 0.0f},
                        // Scaled in 64 bits: no overflow of 2147483647 * 100.
                        {"lots percent", true, "2147483647", 0.0f},
                        {"way too much percent", true, "", 0.0f},
                        {"unknown", false, "", 0.0f},
                    });
}

TEST(GrammarValidatorTest, Numbers) {
  auto validator = Loaded<NumbersGrammarValidator>("NUM", testing::NumberPhrases());
  // Numerals come back unchanged with a score of 1, commas and signs included. "none" is accepted
  // by the grammar with an empty output, so Canonicalize fails and clears the string while the
  // word-count score stays.
  Check(*validator, {
                        {"3,5", true, "3,5", 1.0f},
                        {"-12", true, "-12", 1.0f},
                        {"five", true, "5", 0.98201376f},
                        {"twenty five", true, "25", 0.99966466f},
                        {"none", false, "<cleared>", 0.98201376f},
                        {"1.2.3", false, "", 0.0f},
                    });
}

TEST(GrammarValidatorTest, Money) {
  auto validator = Loaded<MoneyValidator>("MONEY", testing::MoneyPhrases());
  ::testing::internal::CaptureStderr();
  // Failed sums keep their scores because MoneyValidator inherits Score, which ignores the
  // amounts; "nothing" scores 0 because the grammar itself rejects it.
  Check(*validator, {
                        {"five hundred dollars", true, "500:USD", 0.99999386f},
                        {"five hundred and twenty five dollars", true, "525:USD", 1.0f},
                        {"three", true, "3:", 0.98201376f},
                        {"two currencies", false, "", 0.99966466f},
                        {"no multiplier", false, "", 0.99966466f},
                        {"empty multiplier", false, "", 0.99966466f},
                        {"too many parts", false, "", 0.99999386f},
                        // Products and totals outside 64 bits fail.
                        {"a fortune", false, "", 0.99966466f},
                        {"two fortunes", false, "", 0.99966466f},
                        {"a debt", false, "", 0.99966466f},
                        {"big multiplier", false, "", 0.99966466f},
                        {"nothing", false, "", 0.0f},
                    });
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The newline in the pattern marks the end of the token, so the longer message for 5:1:USD:x
  // cannot satisfy this check.
  EXPECT_THAT(log, HasSubstr("We didn't get money amount in correct format: 5\n"));
  EXPECT_THAT(log, HasSubstr("We didn't get money amount in correct format: 5:1:USD:x\n"));
}

TEST(GrammarValidatorTest, Duration) {
  auto validator = Loaded<DurationValidator>("DURATION", testing::DurationPhrases());
  ::testing::internal::CaptureStderr();
  // An hour and a half is 3600 + 1800 = 5400 seconds. The reverse order fails because the units
  // must shrink from one pair to the next, and "seconds twice" fails because an equal unit is
  // refused too.
  Check(*validator, {
                        {"an hour and a half", true, "5400.00", 1.0f},
                        {"half an hour and an hour", false, "", 1.0f},
                        {"two and a half minutes", true, "150.00", 1.0f},
                        {"a thousand seconds", true, "1000.00", 0.99999386f},
                        {"nothing", false, "", 0.98201376f},
                        {"odd", false, "", 0.98201376f},
                        {"seconds twice", false, "", 0.99966466f},
                    });
  const std::string log = ::testing::internal::GetCapturedStderr();
  // An output without any pieces takes the same warning path as an odd number of them; the message
  // quotes the spoken value, not the grammar's output.
  EXPECT_THAT(log, HasSubstr("We didn't get multiples of two parts from the duration grammar, "
                             "don't know what to do yet: nothing\n"));
  EXPECT_THAT(log, HasSubstr("don't know what to do yet: odd\n"));
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
