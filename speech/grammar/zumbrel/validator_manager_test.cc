/*
 * Tests both managers through their public methods: which types are registered, how tags and word
 * limits affect scores, and when replaced validators are destroyed. Configurations are built in
 * memory by Config and AddGrammar, with grammars passed as bytes except where loading from a file
 * is the point. Types are registered under real names, and Registered reports which of a fixed
 * list a manager knows.
 */
#include "speech/grammar/zumbrel/validator_manager.h"

#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"
#include "speech/grammar/zumbrel/testing/validator_grammars.h"

namespace speech {
namespace zumbrel {
namespace {

// The base that the tests extend: it has the words for dots and at signs, but no grammars and no
// resource path.
ZumbrelConfig Config() {
  ZumbrelConfig config;
  config.set_language("en-US");
  ValidatorManagerConfig* manager = config.mutable_validator_manager_config();
  manager->set_dot_in_emails("dot");
  manager->set_at_in_emails("at");
  manager->set_dot_in_urls("dot");
  config.mutable_decoder_config();
  return config;
}

// Empty data or an empty filename leaves that field unset, so a test chooses between bytes and a
// file by which argument it fills.
void AddGrammar(ZumbrelConfig* config, const std::string& name, const std::string& data,
                const std::string& filename = "") {
  ZumbrelResource* resource = config->mutable_validator_manager_config()->add_grammar();
  resource->set_name(name);
  if (!filename.empty()) resource->set_filename(filename);
  if (!data.empty()) resource->set_data(data);
}

// Scores a fixed value and counts the live instances.
class CountingValidator : public ArgumentValidator {
 public:
  CountingValidator(const char* types, float score, int* live)
      : ArgumentValidator(types), score_(score), live_(live) {
    // The counter belongs to the test and must outlive the validator, whose destructor writes to
    // it.
    ++*live_;
  }
  ~CountingValidator() override { --*live_; }
  float Score(const std::string& value) override { return score_; }

 private:
  const float score_;
  int* const live_;
};

// Registered reports types in this order, and ElementsAre compares in order, so expectations must
// follow it. A type not listed here, such as COLOR, is never reported.
const char* const kKnownTypes[] = {"URL",  "EMAIL", "PHONE_NUM", "DIGIT_NUM", "GRM",
                                   "FILLER", "IE",  "TIME",      "LEVEL",     "NUM",
                                   "MONEY", "DURATION", "CONTACT"};

std::vector<std::string> Registered(ValidatorManager& manager) {
  std::vector<std::string> types;
  for (const char* type : kKnownTypes) {
    if (manager.HasValidator(type)) types.push_back(type);
  }
  return types;
}

TEST(ValidatorManagerTest, BuiltInKindsWithoutGrammars) {
  ZumbrelConfig config = Config();
  config.set_ins_err_score(0.25f);
  DefaultValidators validators;
  ASSERT_TRUE(validators.Init(config).ok());
  EXPECT_THAT(Registered(validators), ::testing::ElementsAre("URL", "EMAIL", "PHONE_NUM",
                                                             "DIGIT_NUM", "GRM", "FILLER", "IE"));
  // HasValidator takes a bare type name; a full tag is not parsed and so is not found.
  EXPECT_FALSE(validators.HasValidator("GRM(1):x"));

  struct Case {
    const char* tag;
    std::string value;
    float score;
    bool ok;
    const char* canonical;
  };
  // A false ok marks a tag that does not parse, for which Canonicalize must leave out alone. In
  // the other rows, a score of 0 does not stop the canonical form.
  const Case cases[] = {
      {"GRM", "five N_:5", 1.0f, true, "5"},
      {"GRM:g", "five ", 1.0f, true, "five"},
      {"GRM", "ten N_:10  ", 1.0f, true, "10"},
      {"FILLER", "uh", 0.39f, true, "uh"},
      {"IE", "oops", 0.25f, true, "oops"},
      // An empty value scores 0 through the manager, whatever the kind.
      {"FILLER", "", 0.0f, true, ""},
      {"IE", "", 0.0f, true, ""},
      {"UNKNOWN", "", 0.0f, true, ""},
      // A type without validator: 0.5, the value unchanged.
      {"UNKNOWN:x", "any thing", 0.5f, true, "any thing"},
      {"URL", "example dot com", 1.0f, true, "example.com"},
      {"DIGIT_NUM", "+3,5", 1.0f, true, "3.5"},
      // The word limit: more words score 0; canonical forms ignore it.
      {"FILLER(2):f", "uh um er", 0.0f, true, "uh um er"},
      {"FILLER(2):f", "uh um", 0.39f, true, "uh um"},
      {"FILLER(0)", "uh", 0.0f, true, "uh"},
      // Malformed tags: the span is dropped.
      {"FILLER(2:f", "uh", 0.0f, false, ""},
      {"FILLER(x)", "uh", 0.0f, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.value);
    EXPECT_FLOAT_EQ(validators.Score(c.tag, c.value), c.score);
    // The preset text shows whether a failing call wrote to out.
    std::string out = "untouched";
    EXPECT_EQ(validators.Canonicalize(c.tag, c.value, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.canonical : "untouched");
  }
  // Asked directly, the constant kinds score the empty value too.
  EXPECT_FLOAT_EQ(ConstScoreValidator("FILLER", 0.39f).Score(""), 0.39f);
  EXPECT_FLOAT_EQ(EmbeddedGrmValidator("GRM").Score(""), 1.0f);
}

TEST(ValidatorManagerTest, ReplacementKeepsValidatorsWhileNamed) {
  int live = 0;
  {
    UserValidators validators;
    ASSERT_TRUE(validators.AddValidator(new CountingValidator("COLOR,SHADE", 0.1f, &live)).ok());
    // COLOR moves to the second validator, but the first lives on through SHADE, so two are alive.
    ASSERT_TRUE(validators.AddValidator(new CountingValidator("COLOR", 0.2f, &live)).ok());
    EXPECT_EQ(live, 2);
    EXPECT_FLOAT_EQ(validators.Score("COLOR", "x"), 0.2f);
    EXPECT_FLOAT_EQ(validators.Score("SHADE", "x"), 0.1f);
    // This takes the first validator's last name. One is destroyed and one added, so the count
    // stays at 2.
    ASSERT_TRUE(validators.AddValidator(new CountingValidator("SHADE", 0.3f, &live)).ok());
    EXPECT_EQ(live, 2);
    EXPECT_FLOAT_EQ(validators.Score("SHADE", "x"), 0.3f);
    // Taking both names at once destroys the two remaining validators and leaves only the new one.
    ASSERT_TRUE(validators.AddValidator(new CountingValidator("COLOR,SHADE", 0.4f, &live)).ok());
    EXPECT_EQ(live, 1);
  }
  // Destroying the manager releases the last validator.
  EXPECT_EQ(live, 0);
}

TEST(ValidatorManagerTest, GrammarResources) {
  const std::string dir = testing::MakeTempDir();
  ZumbrelConfig config = Config();
  config.mutable_validator_manager_config()->set_resource_path(dir);
  // LEVEL from a file, the others from bytes.
  {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Init reads it.
    std::ofstream(dir + "/level_grammar.far", std::ios::binary)
        << testing::PhraseGrammarFar("LEVEL", testing::LevelPhrases());
  }
  AddGrammar(&config, "LEVEL", "", "level_grammar");
  AddGrammar(&config, "NUM", testing::PhraseGrammarFar("NUM", testing::NumberPhrases()));
  AddGrammar(&config, "MONEY", testing::PhraseGrammarFar("MONEY", testing::MoneyPhrases()));
  AddGrammar(&config, "DURATION",
             testing::PhraseGrammarFar("DURATION", testing::DurationPhrases()));
  // The star makes the hour unambiguous, so "noon" gives 12:00:00 whatever the clock says when the
  // test runs.
  AddGrammar(&config, "TIME", testing::PhraseGrammarFar("TIME", {{"noon", "h:12* m:00"}}));
  // Two resources of one name: the second stays.
  AddGrammar(&config, "COLOR", testing::PhraseGrammarFar("COLOR", {{"red", "first"}}));
  AddGrammar(&config, "COLOR", testing::PhraseGrammarFar("COLOR", {{"red", "second"}}));
  // A resource named like a built-in kind is replaced by it.
  AddGrammar(&config, "GRM", testing::PhraseGrammarFar("GRM", {{"five N_:5", "grammar"}}));
  DefaultValidators validators;
  Status status = validators.Init(config);
  ASSERT_TRUE(status.ok()) << status;

  struct Case {
    const char* tag;
    const char* value;
    const char* canonical;
  };
  // COLOR has no class of its own, so its canonical form is the grammar's output as written. GRM
  // gives "5" rather than "grammar" because the built-in validator was registered last. "twenty
  // five" just fits the limit of NUM(2).
  const Case cases[] = {
      {"LEVEL:volume", "forty percent", "40"},   {"NUM(2):n", "twenty five", "25"},
      {"MONEY:price", "five hundred dollars", "500:USD"},
      {"DURATION", "an hour and a half", "5400.00"},
      {"TIME", "noon", "12:00:00"},              {"COLOR", "red", "second"},
      {"GRM", "five N_:5", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string out;
    EXPECT_TRUE(validators.Canonicalize(c.tag, c.value, &out));
    EXPECT_EQ(out, c.canonical);
    EXPECT_GT(validators.Score(c.tag, c.value), 0.9f);
  }
  // The same two words exceed a limit of 1, and the manager returns 0 without asking the
  // validator.
  EXPECT_EQ(validators.Score("NUM(1):n", "twenty five"), 0.0f);
}

TEST(ValidatorManagerTest, AFailingGrammarStopsInit) {
  ZumbrelConfig config = Config();
  config.mutable_validator_manager_config()->set_resource_path("/nonexistent");
  // NUM carries its own bytes, so the missing directory does not matter to it. LEVEL has only a
  // filename and fails to load.
  AddGrammar(&config, "NUM", testing::PhraseGrammarFar("NUM", testing::NumberPhrases()));
  AddGrammar(&config, "LEVEL", "", "level");
  AddGrammar(&config, "MONEY", testing::PhraseGrammarFar("MONEY", testing::MoneyPhrases()));
  DefaultValidators validators;
  Status status = validators.Init(config);
  EXPECT_EQ(status.code(), GENERIC_GRAMMAR_SEMANTIC_ERROR);
  EXPECT_EQ(std::string(status.Message()), "Unable to load far file: /nonexistent/level.far");
  // NUM was registered before the failure and stays. MONEY comes after it, and so do the built-in
  // kinds, so none of them is present.
  EXPECT_THAT(Registered(validators), ::testing::ElementsAre("NUM"));
}

TEST(ValidatorManagerTest, UserValidators) {
  ZumbrelConfig config = Config();
  config.set_canonicalize_to_full_contacts(true);
  config.mutable_validator_manager_config()->set_contact_key_words("Dr. Mr.");
  UserValidators validators;
  // Before Init: no key words, short canonical forms.
  ASSERT_TRUE(validators.SetContacts({"Dr. John Smith"}).ok());
  std::string out;
  // Without key words "Dr." counts as an ordinary part of the contact's name and is accepted.
  EXPECT_TRUE(validators.Canonicalize("CONTACT", "Dr.", &out));
  EXPECT_TRUE(validators.Canonicalize("CONTACT:who", "Smith", &out));
  EXPECT_EQ(out, "Smith");

  ASSERT_TRUE(validators.Init(config).ok());
  // Calling SetContacts again replaces the first CONTACT validator with one that uses the key
  // words and flag from Init.
  ASSERT_TRUE(validators.SetContacts({"Dr. John Smith", "John Doe"}).ok());
  // "Dr." is now a key word and is not enough on its own to name a contact.
  EXPECT_FALSE(validators.Canonicalize("CONTACT", "Dr.", &out));
  EXPECT_TRUE(validators.Canonicalize("CONTACT:who", "John", &out));
  // With full contacts switched on, a name shared by two contacts gives both full forms, joined by
  // "##".
  EXPECT_EQ(out, "Dr. John Smith##John Doe");
  // "John Smith" has two words: over a limit of 1 it scores 0, while a limit of 2 lets the contact
  // validator score it.
  EXPECT_FLOAT_EQ(validators.Score("CONTACT(1):who", "John Smith"), 0.0f);
  EXPECT_FLOAT_EQ(validators.Score("CONTACT(2):who", "John Smith"), 0.99966466f);

  // One call registers the set under both names, so SHADE and COLOR below answer from the same
  // values.
  ASSERT_TRUE(validators.AddUserValidator("COLOR,SHADE", {"red", "dark red"}).ok());
  ASSERT_TRUE(validators.AddMapBasedValidator("NUMBER", {{"one", "1"}}).ok());
  EXPECT_FLOAT_EQ(validators.Score("SHADE", "dark red"), 0.99966466f);
  EXPECT_EQ(validators.Score("COLOR", "blue"), 0.0f);
  EXPECT_TRUE(validators.Canonicalize("NUMBER:n", "one", &out));
  EXPECT_EQ(out, "1");
  EXPECT_TRUE(validators.HasValidator("CONTACT"));
  // The user manager has no built-in kinds; it knows only what was added to it.
  EXPECT_FALSE(validators.HasValidator("GRM"));
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
