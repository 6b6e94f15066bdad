// Recognition events, results and the run result on the wire.
#include <string>

#include "google/protobuf/unknown_field_set.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "logs/proto/speech/service/recognizer_log.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "speech/testing/message_test_util.h"
#include "speech/vesko3/api/native_recognizer.pb.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/loggable.pb.h"

namespace vesko {
namespace {

using google::protobuf::util::MessageDifferencer;
using speech_testing::Bytes;
using speech_testing::ExpectUnsetValues;
using speech_testing::Hex;

// A tag byte is the field number times 8 plus the wire type: 0x08 is field 1 as a varint and 0x10
// is field 2, so the four bytes read event_type 1, status 4. The test thus pins the numbers of
// both enum values along with those of the fields; renumbering any of them changes what stored
// messages mean.
TEST(RecognitionEventTest, CompletedEventWithStatusIsFourBytes) {
  RecognitionEvent event;
  event.set_event_type(RecognitionEvent::RECOGNITION_COMPLETED);
  event.set_status(STATUS_CANCELED);
  EXPECT_EQ(Hex(event.SerializeAsString()), Hex(Bytes({0x08, 0x01, 0x10, 0x04})));

  // A value equal to the default is still written once set.
  RecognitionEvent result_event;
  result_event.set_event_type(RecognitionEvent::RECOGNITION_RESULT);
  EXPECT_EQ(Hex(result_event.SerializeAsString()), Hex(Bytes({0x08, 0x00})));
}

// The type id travels as data inside the group, as a varint with the low seven bits first: 0x96
// 0xFA 0xE5 0x34 is 22 + 122 * 128 + 101 * 16384 + 52 * 2097152 = 110722326. The message follows
// as two bytes of field 3 (0x1A).
TEST(RecognitionResultTest, InAMessageSetIsAnItemWithItsTypeId) {
  proto2::bridge::MessageSet set;
  set.MutableExtension(RecognitionResult::message_set_extension)->set_start_time_usec(5);
  // Start group 1, type id 110722326, message {start_time_usec: 5}, end group.
  EXPECT_EQ(Hex(set.SerializeAsString()),
            Hex(Bytes({0x0B, 0x10, 0x96, 0xFA, 0xE5, 0x34, 0x1A, 0x02, 0x08, 0x05, 0x0C})));

  proto2::bridge::MessageSet parsed;
  ASSERT_TRUE(parsed.ParseFromString(set.SerializeAsString()));
  EXPECT_EQ(parsed.GetExtension(RecognitionResult::message_set_extension).start_time_usec(),
            5);
}

// An unset field sends nothing, so its value comes from the reader's own .proto. Changing a
// default there changes the meaning of messages that leave the field out: a hypothesis without
// accept reads as true here.
TEST(RecognizerMessagesTest, DefaultsThatCallersRead) {
  ExpectUnsetValues(Hypothesis::default_instance(),
                    {{"accept", "true"},
                     {"confidence", "0"},
                     {"augmentation_source", "UNKNOWN_AUGMENTATION_SOURCE"},
                     {"speech_end_time_usec", "0"},
                     {"total_cost", "0"}});
  ExpectUnsetValues(EndpointerEvent::default_instance(),
                    {{"event_type", "START_OF_SPEECH"},
                     {"end_of_utterance_type", "ACOUSTIC_SILENCE"}});
  // The default is number 1, not 0, so a caller cannot compare with 0 to find out whether the
  // field was set; has_end_of_utterance_type() tells.
  EXPECT_EQ(EndpointerEvent().end_of_utterance_type(), 1);
  ExpectUnsetValues(RecognitionEvent::default_instance(),
                    {{"event_type", "RECOGNITION_RESULT"}, {"status", "STATUS_SUCCESS"}});
  ExpectUnsetValues(PartialResult::default_instance(),
                    {{"hotword_fired", "false"},
                     {"hotword_confidence", "0"},
                     {"start_time_usec", "0"}});
  ExpectUnsetValues(HotwordEvent::default_instance(), {{"event_type", "START_OF_HOTWORD"}});
}

TEST(RecognizerMessagesTest, EndOfUtteranceTypeZeroIsAnUnknownValue) {
  // EpType has no value 0: a producer that writes it keeps it, as an unknown
  // field, and the field reads as unset.
  const std::string bytes = Bytes({0x20, 0x00});
  EndpointerEvent event;
  // 0x20 is field 4 as a varint. The parse succeeds although the value is not in the enum, so the
  // return value gives no hint of it.
  ASSERT_TRUE(event.ParseFromString(bytes));
  EXPECT_FALSE(event.has_end_of_utterance_type());
  EXPECT_EQ(event.end_of_utterance_type(), EndpointerEvent::ACOUSTIC_SILENCE);
  const google::protobuf::UnknownFieldSet& unknown =
      event.GetReflection()->GetUnknownFields(event);
  // An assertion that stops the test, because field(0) below needs an element to exist.
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 4);
  EXPECT_EQ(Hex(event.SerializeAsString()), Hex(bytes));
}

TEST(RecognizerMessagesTest, FieldNumbersOfTheSmallEvents) {
  HotwordEvent hotword;
  hotword.set_time_usec(1);
  // 0x18 is field 3 as a varint.
  EXPECT_EQ(Hex(hotword.SerializeAsString()), Hex(Bytes({0x18, 0x01})));

  // Posteriors are not packed: one tag per value.
  AudioLevelEvent level;
  level.add_posteriors(0.5f);
  level.add_posteriors(1.0f);
  // 0x1D is field 3 as four little-endian bytes: 0.5f is 0x3F000000 and 1.0f is 0x3F800000. The
  // packed form would also take ten bytes (tag, length, eight bytes of floats), so comparing sizes
  // would not tell the two apart.
  EXPECT_EQ(Hex(level.SerializeAsString()),
            Hex(Bytes({0x1D, 0x00, 0x00, 0x00, 0x3F, 0x1D, 0x00, 0x00, 0x80, 0x3F})));

  DecoderEvent decoder;
  decoder.set_frames_processed(1);
  decoder.set_last_segment_frames(2);
  // Tags 0x28 and 0x40 are fields 5 and 8, written in the order of their numbers.
  EXPECT_EQ(Hex(decoder.SerializeAsString()), Hex(Bytes({0x28, 0x01, 0x40, 0x02})));
}

TEST(RecognizerMessagesTest, EventsRoundTripAsLoggedItems) {
  RecognitionEvent event;
  event.set_event_type(RecognitionEvent::RECOGNITION_RESULT);
  Hypothesis* hypothesis = event.mutable_result()->add_hypothesis();
  hypothesis->set_text("call home");
  hypothesis->set_confidence(0.75f);
  event.mutable_partial_result()->add_part()->set_stability(0.5);

  Loggable loggable;
  *loggable.MutableExtension(RecognitionEvent::log_id) = event;
  // A second extension in the same Loggable: each has its own field number, so one item can carry
  // both and setting this one leaves the event alone.
  loggable.MutableExtension(EndpointerEvent::log_id)->set_time_usec(10);

  Loggable parsed;
  ASSERT_TRUE(parsed.ParseFromString(loggable.SerializeAsString()));
  // Equals also compares which fields are set, so a default filled in on the way would fail here.
  EXPECT_TRUE(MessageDifferencer::Equals(parsed.GetExtension(RecognitionEvent::log_id), event));
  EXPECT_EQ(parsed.GetExtension(EndpointerEvent::log_id).time_usec(), 10);
}

TEST(RecognizerMessagesTest, MissingRequiredFieldOfAnAlignmentFailsTheEvent) {
  RecognitionEvent event;
  AlignmentProto* align = event.mutable_result()->add_hypothesis()->mutable_word_align();
  align->set_total_cost(1);
  align->set_am_cost(1);
  // Setting a field to 0 still makes it present, so lm_cost does not count as missing.
  align->set_lm_cost(0);  // frame_duration is missing
  EXPECT_FALSE(event.IsInitialized());
  // The partial form skips the check for required fields, which is the way to get bytes of an
  // incomplete message to parse.
  const std::string bytes = event.SerializePartialAsString();

  RecognitionEvent parsed;
  // The check goes down through result, hypothesis and word_align, so one gap deep inside fails
  // the parse of the whole event.
  EXPECT_FALSE(parsed.ParseFromString(bytes));
  RecognitionEvent partial;
  ASSERT_TRUE(partial.ParsePartialFromString(bytes));
  EXPECT_EQ(partial.result().hypothesis(0).word_align().am_cost(), 1);
}

TEST(NativeRecognitionResultTest, CarriesStatusAndSessionLog) {
  NativeRecognitionResult result;
  result.set_status(STATUS_RECOGNITION_ERROR);
  result.mutable_recognizer_info()->set_utterance_id("u1");
  const std::string bytes = result.SerializeAsString();
  // Status 2, then field 2 (0x12) with four bytes: tag 0x0A, length 2 and the two characters of
  // the id.
  EXPECT_EQ(Hex(bytes), Hex(Bytes({0x08, 0x02, 0x12, 0x04, 0x0A, 0x02, 'u', '1'})));

  NativeRecognitionResult parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.status(), STATUS_RECOGNITION_ERROR);
  EXPECT_EQ(parsed.recognizer_info().utterance_id(), "u1");
}

}  // namespace
}  // namespace vesko
