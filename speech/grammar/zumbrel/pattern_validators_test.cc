/*
 * Checks the pattern validators through tables of spoken values, each with its expected canonical
 * form and score. Check runs every row through both Canonicalize and Score, so a row also pins how
 * the two agree or differ. The last test goes through DefaultValidators instead, to show that the
 * configured words reach the validators.
 */
#include "speech/grammar/zumbrel/pattern_validators.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/validator_manager.h"

namespace speech {
namespace zumbrel {
namespace {

// For phone and digit numbers ok is true even in rejected rows; there only a score of 0 marks the
// rejection.
struct Row {
  const char* value;
  bool ok;
  const char* out;  // when ok
  float score;
};

// The output is compared only for accepted rows, while the score is checked for all of them. The
// trace names the value of a failing row.
void Check(ArgumentValidator& validator, std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    std::string out;
    EXPECT_EQ(validator.Canonicalize(row.value, &out), row.ok);
    if (row.ok) EXPECT_EQ(out, row.out);
    EXPECT_FLOAT_EQ(validator.Score(row.value), row.score);
  }
}

// The refused rows cover a last label of four letters, a missing dot, a missing name before "@",
// words left apart by a blank, a missing "@" and empty input.
TEST(PatternValidatorTest, Email) {
  EmailValidator validator("EMAIL", "dot", "at");
  Check(validator, {
                       {"john dot smith at mail dot com", true, "john.smith@mail.com", 1.0f},
                       {"john at at mail dot com", true, "john@mail.com", 1.0f},
                       {"john_1 at mail dot co dot uk", true, "john_1@mail.co.uk", 1.0f},
                       {"john dot smith at mail dot info", false, "", 0.0f},
                       {"john at mail", false, "", 0.0f},
                       {"at mail dot com", false, "", 0.0f},
                       {"john smith at mail dot com", false, "", 0.0f},
                       {"john dot smith dot com", false, "", 0.0f},
                       {"", false, "", 0.0f},
                   });
  // Several spoken words per sign.
  EmailValidator words("EMAIL", "dot point", "at");
  std::string out;
  // "point" is the second word of the list "dot point", so it must become "." just as "dot" does.
  EXPECT_TRUE(words.Canonicalize("a point b at c dot org", &out));
  EXPECT_EQ(out, "a.b@c.org");
}

// In the accepted rows one unknown word gives 1 / (1 + e^0) + 0.5 = 1.0, and two, as in "my site
// dot org", give 1 / (1 + e) + 0.5 = 0.7689414.
TEST(PatternValidatorTest, Web) {
  URLValidator validator("URL", "dot");
  Check(validator, {
                       {"www dot example dot com", true, "www.example.com", 1.0f},
                       {"example com", true, "example.com", 1.0f},
                       {"example dot com dot au", true, "example.com.au", 1.0f},
                       {"www example com", true, "www.example.com", 1.0f},
                       {"w w w dot example dot com", true, "www.example.com", 1.0f},
                       {"dot com", false, "", 0.0f},
                       {"my site dot org", true, "mysite.org", 0.7689414f},
                       {"a dot b dot c dot com", false, "", 0.0f},
                       {"www dot a dot b dot com", true, "www.a.b.com", 0.7689414f},
                       {"see www example com", false, "", 0.0f},
                       {"example dot info", false, "", 0.0f},
                       {"example", false, "", 0.0f},
                   });
}

TEST(PatternValidatorTest, PhoneAndDigits) {
  PhoneNumberValidator phone("PHONE_NUM");
  // The rows include both ends of the allowed range: 3 digits score 1 / (1 + e^-1.5) = 0.8175745
  // and 14 score 1 / (1 + e^-7) = 0.9990889, while 2 and 15 digits score 0.
  Check(phone, {
                   {"(555) 123-4567", true, "(555) 123-4567", 0.9933072f},
                   {"12", true, "12", 0.0f},
                   {"+1 555 0100", true, "+1 555 0100", 0.9890131f},
                   {"555", true, "555", 0.8175745f},
                   {"12345678901234", true, "12345678901234", 0.9990889f},
                   {"123456789012345", true, "123456789012345", 0.0f},
                   {"555 12a", true, "555 12a", 0.0f},
               });
  NumberValidator digits("DIGIT_NUM");
  // "3 5" scores 0 because it is two words, although Canonicalize passes it on unchanged.
  Check(digits, {
                    {"+3,5", true, "3.5", 1.0f},
                    {"42", true, "42", 1.0f},
                    {"-1.5", true, "-1.5", 1.0f},
                    {"3 5", true, "3 5", 0.0f},
                    {"abc", true, "abc", 0.0f},
                });
}

TEST(PatternValidatorTest, DefaultValidatorsUseTheConfiguredWords) {
  ZumbrelConfig config;
  config.set_language("de-DE");
  ValidatorManagerConfig* manager = config.mutable_validator_manager_config();
  manager->set_dot_in_emails("punkt");
  manager->set_at_in_emails("at klammeraffe");
  manager->set_dot_in_urls("punkt");
  config.mutable_decoder_config();
  DefaultValidators validators;
  // The checks below need initialised validators, so a failure here ends the test.
  ASSERT_TRUE(validators.Init(config).ok());
  std::string out;
  EXPECT_TRUE(validators.Canonicalize("EMAIL:to", "max klammeraffe web punkt de", &out));
  EXPECT_EQ(out, "max@web.de");
  EXPECT_TRUE(validators.Canonicalize("URL", "beispiel punkt de", &out));
  EXPECT_EQ(out, "beispiel.de");
  // "de" is not among the listed domains, so it counts as unknown along with "beispiel": u is 2.
  EXPECT_FLOAT_EQ(validators.Score("URL", "beispiel punkt de"), 0.7689414f);
  // With "punkt" configured, "dot" is an ordinary word. The text joins to "beispieldotde", which
  // has no dot and is refused.
  EXPECT_FALSE(validators.Canonicalize("URL", "beispiel dot de", &out));
  EXPECT_TRUE(validators.Canonicalize("PHONE_NUM", "555 0100", &out));
  EXPECT_EQ(out, "555 0100");
  EXPECT_TRUE(validators.Canonicalize("DIGIT_NUM", "1,5", &out));
  EXPECT_EQ(out, "1.5");
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
