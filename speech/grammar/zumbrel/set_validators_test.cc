/*
 * Tests the set, map and contact validators. The contact tests compare the complete collection of
 * spoken forms built for a name, then the canonical forms and scores of single values. The last
 * test covers plain sets and maps, including how the type list is split.
 */
#include "speech/grammar/zumbrel/set_validators.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace speech {
namespace zumbrel {
namespace {

using ::testing::UnorderedElementsAreArray;

// The forms are map keys, so each appears once however often AddContact produced it.
std::vector<std::string> SpokenForms(const ContactsValidatorSet& validator) {
  std::vector<std::string> forms;
  for (const auto& [form, names] : validator.variants()) forms.push_back(form);
  return forms;
}

TEST(ContactsValidatorTest, SpokenForms) {
  struct Case {
    const char* contact;
    const char* key_words;
    std::vector<std::string> forms;
  };
  // Each list is exhaustive: a missing form fails the test, and so does an extra one. "Smith,
  // John" has five forms because the version without the comma is added to the original.
  const Case cases[] = {
      {"John Smith", "", {"John Smith", "John", "Smith", "Smith John"}},
      {"Smith, John", "", {"Smith, John", "Smith John", "Smith", "John", "John Smith"}},
      {"Dr. John Smith",
       "Dr.",
       {"Dr. John Smith", "John Smith", "John", "Smith", "Smith John", "Dr. John", "Dr. Smith"}},
      {"Dr. Smith", "Dr.", {"Dr. Smith", "Smith"}},
      // Without key words the title is an ordinary word.
      {"Dr. Smith", "", {"Dr. Smith", "Dr.", "Smith", "Smith Dr."}},
      {"Madonna", "Dr. Mr.", {"Madonna"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.contact) + " / " + c.key_words);
    KeyWordContainer key_words(c.key_words);
    ContactsValidatorSet validator("CONTACT", {c.contact}, &key_words, true);
    EXPECT_THAT(SpokenForms(validator), UnorderedElementsAreArray(c.forms));
    // With a single contact, every form must lead to that contact's full name and nothing else.
    for (const auto& [form, names] : validator.variants()) {
      EXPECT_THAT(names, ::testing::ElementsAre(c.contact));
    }
    // No key words at all: the container may be absent.
    if (*c.key_words == 0) {
      // The last argument differs too, but it affects only Canonicalize, so the forms must stay
      // the same.
      ContactsValidatorSet without("CONTACT", {c.contact}, nullptr, false);
      EXPECT_THAT(SpokenForms(without), UnorderedElementsAreArray(c.forms));
    }
  }
  KeyWordContainer dr("Dr.");
  ContactsValidatorSet validator("CONTACT", {"Dr. John Smith"}, &dr, false);
  // The title belongs to longer forms such as "Dr. Smith" but is no form by itself.
  EXPECT_EQ(validator.Score("Dr."), 0.0f);
  EXPECT_EQ(validator.types(), std::set<std::string>{"CONTACT"});
}

TEST(ContactsValidatorTest, CanonicalFormsAndScores) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full);
    // Both contacts share the form "John", which makes it ambiguous, while "Smith John" fits only
    // one.
    ContactsValidatorSet validator("CONTACT", {"John Smith", "John Doe"}, nullptr, full);
    // The marker text shows below that a failed Canonicalize does not write to out.
    std::string out = "untouched";
    ASSERT_TRUE(validator.Canonicalize("John", &out));
    EXPECT_EQ(out, full ? "John Doe##John Smith" : "John");
    ASSERT_TRUE(validator.Canonicalize("Smith John", &out));
    EXPECT_EQ(out, full ? "John Smith" : "Smith John");
    out = "untouched";
    EXPECT_FALSE(validator.Canonicalize("Bob", &out));
    EXPECT_EQ(out, "untouched");
    // Byte-wise: case matters.
    EXPECT_FALSE(validator.Canonicalize("john", &out));
    // The score depends on the words spoken, not on the canonical form, so both modes expect the
    // same numbers. Two words score higher than one.
    EXPECT_FLOAT_EQ(validator.Score("John"), 0.98201376f);
    EXPECT_FLOAT_EQ(validator.Score("John Smith"), 0.99966466f);
    EXPECT_EQ(validator.Score("Bob"), 0.0f);
  }
}

TEST(SetAndMapValidatorTest, ScoresAndCanonicalForms) {
  SetBasedValidator set("COLOR,SHADE", {"red", "dark red"});
  EXPECT_EQ(set.types(), (std::set<std::string>{"COLOR", "SHADE"}));
  EXPECT_FLOAT_EQ(set.Score("dark red"), 0.99966466f);
  EXPECT_FLOAT_EQ(set.Score("red"), 0.98201376f);
  EXPECT_EQ(set.Score("blue"), 0.0f);
  EXPECT_EQ(set.Score("Red"), 0.0f);
  std::string out;
  // Canonicalize succeeds even for a value outside the set; the score of 0 above is what rejects
  // "blue".
  EXPECT_TRUE(set.Canonicalize("blue", &out));
  EXPECT_EQ(out, "blue");

  // Empty entries between the commas of the type list are dropped, leaving only NUMBER.
  MapBasedValidator map(",NUMBER,,", {{"one", "1"}});
  EXPECT_EQ(map.types(), std::set<std::string>{"NUMBER"});
  EXPECT_TRUE(map.Canonicalize("one", &out));
  EXPECT_EQ(out, "1");
  EXPECT_TRUE(map.Canonicalize("two", &out));
  EXPECT_EQ(out, "two");
  EXPECT_FLOAT_EQ(map.Score("one"), 0.98201376f);
  EXPECT_EQ(map.Score("two"), 0.0f);
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
