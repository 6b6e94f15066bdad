// Alternates, their request limits and the augmentation source.
#include <string>

#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "speech/service/proto/alternates.pb.h"
#include "speech/service/proto/augmentation_source.pb.h"
#include "speech/testing/message_test_util.h"

namespace speech {
namespace common {
namespace {

using speech_testing::Bytes;
using speech_testing::Hex;

TEST(AlternatesTest, Defaults) {
  speech_testing::ExpectUnsetValues(AlternateParams::default_instance(),
                                    {{"max_span_length", "0"},
                                     {"unit", "0"},
                                     {"max_total_span_length", "0"}});
  speech_testing::ExpectUnsetValues(RecognitionClientAlternates::default_instance(),
                                    {{"unit", "0"}});
  // The unset unit above reads 0, so leaving the field out is not the same as asking for
  // UTF8_BYTES.
  EXPECT_EQ(AlternateParams::UTF8_BYTES, 1);
}

TEST(AlternatesTest, RequiredFieldsOfClientAlternates) {
  RecognitionClientAlternates alternates;
  AlternateSpan* span = alternates.add_span();
  span->set_start(0);
  span->set_length(2);
  span->add_alternates()->set_text("cold");
  EXPECT_FALSE(alternates.IsInitialized());  // max_span_length missing
  alternates.set_max_span_length(2);
  EXPECT_TRUE(alternates.IsInitialized());

  span->add_alternates();  // an alternate without text
  RecognitionClientAlternates parsed;
  // The partial serializer skips the check for required fields, so the bytes get written and it is
  // the parser that refuses them: a required field missing in a nested message fails the whole
  // parse.
  EXPECT_FALSE(parsed.ParseFromString(alternates.SerializePartialAsString()));
}

TEST(AlternatesTest, RecognitionAlternatesNestsGroups) {
  RecognitionAlternates alternates;
  RecognitionAlternates::Slot* slot = alternates.add_slot();
  slot->set_first_word(1);
  slot->set_phrase_length(2);
  RecognitionAlternates::Slot::Alternate* alternate = slot->add_alternate();
  alternate->set_text("x");
  alternate->set_confidence(1);
  slot->set_original_phrase_confidence(0);
  // Each tag byte is the field number times 8 plus the wire type: 0x23 is 4 * 8 + 3, a group
  // start, and 0x35 is 6 * 8 + 5, a four-byte value stored low byte first. The final confidence of
  // 0 is still written, because the field was set explicitly.
  const std::string expected = Bytes({
      0x0B,                          // start group 1
      0x10, 0x01,                    // first_word 1
      0x18, 0x02,                    // phrase_length 2
      0x23,                          // start group 4
      0x2A, 0x01, 'x',               // text
      0x35, 0x00, 0x00, 0x80, 0x3F,  // confidence 1
      0x24,                          // end group 4
      0x3D, 0x00, 0x00, 0x00, 0x00,  // original_phrase_confidence 0
      0x0C,                          // end group 1
  });
  EXPECT_EQ(Hex(alternates.SerializeAsString()), Hex(expected));
  RecognitionAlternates parsed;
  ASSERT_TRUE(parsed.ParseFromString(expected));
  EXPECT_EQ(parsed.slot(0).alternate(0).text(), "x");
}

TEST(AugmentationSourceTest, FiftyEightValuesWith49DeclaredAfter29) {
  const google::protobuf::EnumDescriptor* source =
      speech::service::augmentation::AugmentationSource_descriptor();
  // This has to be an ASSERT: the loop below reads value(i) up to position 57, and a shorter enum
  // would be indexed out of range.
  ASSERT_EQ(source->value_count(), 58);
  EXPECT_EQ(source->value(0)->name(), "UNKNOWN_AUGMENTATION_SOURCE");
  EXPECT_EQ(source->value(0)->number(), 0);
  // Declaration order: 0 to 29, then 49, then 30 to 48, then 50 to 57.
  for (int i = 0; i < 58; ++i) {
    // Position 30 holds 49; positions 31 to 49 lag by one, so 31 holds 30 and 49 holds 48; from 50
    // on position and number agree again.
    const int expected = i <= 29 ? i : i == 30 ? 49 : i <= 49 ? i - 1 : i;
    EXPECT_EQ(source->value(i)->number(), expected) << "position " << i;
  }
  EXPECT_EQ(source->FindValueByNumber(49)->name(), "AUGMENTATION_SOURCE_49");
}

}  // namespace
}  // namespace common
}  // namespace speech
