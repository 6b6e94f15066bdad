// Semantic interpretations: defaults and required slot fields.
#include <string>

#include "gtest/gtest.h"
#include "speech/grammar/proto/interpretation.pb.h"
#include "speech/testing/message_test_util.h"

namespace speech {
namespace {

// The same field name has a different default in each message, so code reading a confidence must
// know which message it came from before it can take the value as unset.
TEST(InterpretationTest, UnsetConfidencesReadMinusOneAndOne) {
  speech_testing::ExpectUnsetValues(Slot::default_instance(), {{"confidence", "-1"}});
  speech_testing::ExpectUnsetValues(Interpretation::default_instance(),
                                    {{"confidence", "1"}, {"grammar_id", "\"\""}});
}

TEST(InterpretationTest, SlotNeedsNameValueAndCompleteDecodedWords) {
  Interpretation interpretation;
  Slot* slot = interpretation.add_slot();
  slot->set_name("contact");
  // The check descends into submessages: one incomplete slot makes the whole interpretation
  // incomplete.
  EXPECT_FALSE(interpretation.IsInitialized());
  slot->set_value("mom");
  EXPECT_TRUE(interpretation.IsInitialized());

  DecodedWord* word = slot->add_subslot()->add_decoded_words();
  word->set_text("mom");  // no frames, and the subslot has no name
  Interpretation parsed;
  // The partial serializer skips the required-field check, so the incomplete message reaches the
  // parser, which does check.
  EXPECT_FALSE(parsed.ParseFromString(interpretation.SerializePartialAsString()));
  ASSERT_TRUE(parsed.ParsePartialFromString(interpretation.SerializePartialAsString()));
  EXPECT_EQ(parsed.slot(0).subslot(0).decoded_words(0).text(), "mom");
}

}  // namespace
}  // namespace speech
