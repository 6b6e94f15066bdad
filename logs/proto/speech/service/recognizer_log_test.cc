// The recognizer log record: defaults, unknown values, oneof and merging.
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "logs/proto/speech/service/recognizer_log.pb.h"
#include "speech/testing/message_test_util.h"

namespace speech {
namespace logs {
namespace {

using speech_testing::Bytes;
using speech_testing::ExpectUnsetValues;
using speech_testing::Hex;

// Counts the message itself plus its nested messages at any depth by calling itself on each nested
// type. A message with nothing nested gives 1, and one that holds two such messages gives 3.
int CountMessages(const google::protobuf::Descriptor* message) {
  int count = 1;
  for (int i = 0; i < message->nested_type_count(); ++i) {
    count += CountMessages(message->nested_type(i));
  }
  return count;
}

TEST(RecognizerLogTest, FileHoldsEveryRecord) {
  const google::protobuf::FileDescriptor* file = RecognizerLog::descriptor()->file();
  int messages = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages += CountMessages(file->message_type(i));
  }
  // The total includes nested messages, so a record lost or added at any level changes it. The
  // enum count on the next line covers only enums declared at file level, not those inside a
  // message.
  EXPECT_EQ(messages, 43);
  EXPECT_EQ(file->enum_type_count(), 2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(RecognizerLog::descriptor()->field_count(), 68);
}

TEST(RecognizerLogTest, FreshRecordDefaults) {
  ExpectUnsetValues(RecognizerLog::default_instance(),
                    {{"name", "UNKNOWN"},
                     {"preferred_name", "UNKNOWN"},
                     {"recognizer_status", "COMPLETE_SUCCESS"},
                     {"audio_encoding", "LINEAR16"},
                     {"preamble_type", "NO_PREAMBLE"}});
  // An unset enum does not have to read as 0. Here the getter returns 999, so a reader that takes
  // 0 to mean unset would misjudge a fresh record; has_name() is what tells unset from set.
  EXPECT_EQ(RecognizerLog().name(), 999);
  ExpectUnsetValues(RecognizerHypothesisLog::default_instance(), {{"is_redacted", "false"}});
  ExpectUnsetValues(RecognizerAlternatesLog::default_instance(), {{"unit", "0"}});
  ExpectUnsetValues(HotwordPreambleLog::default_instance(),
                    {{"always_on_hotword_detector_type", "UNKNOWN"}});
  ExpectUnsetValues(BargeInMetadata::default_instance(), {{"erased_audio_type", "TTS"}});
  EXPECT_EQ(BargeInMetadata().erased_audio_type(), 1);
  ExpectUnsetValues(LatticeRescoringModelLog::default_instance(),
                    {{"model_type", "VOICE_SEARCH"}, {"timed_out", "false"}});
}

// One case: a field's name, its number in the schema, and an enum number that the field's enum
// does not define.
struct UnknownValue {
  const char* field;
  int number;
  int value;
};

class RecognizerLogUnknownValueTest : public ::testing::TestWithParam<UnknownValue> {};

TEST_P(RecognizerLogUnknownValueTest, OmittedEnumNumberIsKeptAsUnknownField) {
  const UnknownValue& c = GetParam();
  // Builds the field by hand as a varint. The key is number << 3 with wire type 0, split into two
  // bytes of seven bits, low part first. For field 46 the key is 368, which gives 0xF0 0x02, and
  // with value 12 the record is F0 02 0C. This form fits only field numbers from 16 to 2047 and
  // values below 128.
  const std::string bytes = Bytes({((c.number << 3) & 0x7F) | 0x80, c.number >> 4, c.value});
  RecognizerLog log;
  // Parsing must succeed: an undefined number in a closed enum goes to the unknown fields and is
  // not a parse error.
  ASSERT_TRUE(log.ParseFromString(bytes));
  const google::protobuf::FieldDescriptor* field =
      RecognizerLog::descriptor()->FindFieldByName(c.field);
  ASSERT_NE(field, nullptr);
  // Ties the case to the schema. With a wrong number the bytes could land in the unknown fields
  // just because no such field exists, and the checks below would pass without testing the enum.
  ASSERT_EQ(field->number(), c.number);
  EXPECT_FALSE(log.GetReflection()->HasField(log, field));
  const google::protobuf::UnknownFieldSet& unknown =
      log.GetReflection()->GetUnknownFields(log);
  // Fatal on failure, because the next checks index into field 0.
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), c.number);
  EXPECT_EQ(unknown.field(0).varint(), static_cast<uint64_t>(c.value));
  // A reader that lacks the value can still pass the record on without loss.
  EXPECT_EQ(Hex(log.SerializeAsString()), Hex(bytes));
}

// The values stay below 128 because the test writes them as a single varint byte.
INSTANTIATE_TEST_SUITE_P(OutsideProducts, RecognizerLogUnknownValueTest,
                         ::testing::Values(UnknownValue{"preamble_type", 46, 12},
                                           UnknownValue{"preamble_type", 46, 16},
                                           UnknownValue{"name", 45, 2},
                                           UnknownValue{"name", 45, 3},
                                           UnknownValue{"name", 45, 4},
                                           UnknownValue{"name", 45, 9},
                                           UnknownValue{"name", 45, 10}));

TEST(RecognizerLogTest, AudioStreamDescriptorTypeIsAOneof) {
  AudioStreamDescriptor desc;
  desc.set_audio_stream_type(ARRAY);
  EXPECT_TRUE(desc.has_audio_stream_type());
  EXPECT_FALSE(desc.has_preamble_type());
  EXPECT_EQ(desc.type_oneof_case(), AudioStreamDescriptor::kAudioStreamType);
  // Setting one member of the oneof clears the other, so the earlier ARRAY value is gone and must
  // not show up in the serialized bytes either.
  desc.set_preamble_type(RecognizerLog::HOTWORD);
  EXPECT_FALSE(desc.has_audio_stream_type());
  EXPECT_EQ(desc.type_oneof_case(), AudioStreamDescriptor::kPreambleType);
  // In the expected bytes, 0x10 0x01 is field 2 with HOTWORD as 1. Each channel index then gets
  // its own 0x18 key, for field 3; a packed list would have one key and a length instead.
  desc.add_channel_index(0);
  desc.add_channel_index(1);
  // channel_index is not packed.
  EXPECT_EQ(Hex(desc.SerializeAsString()), Hex(Bytes({0x10, 0x01, 0x18, 0x00, 0x18, 0x01})));
}

TEST(RecognizerLogTest, MergingSubRecordsKeepsSetValuesAndAppendsLists) {
  RecognizerLog log;
  log.mutable_hotword_preamble()->set_hotword_model("model");
  log.mutable_hotword_preamble()->add_triggered_phrase("ok");
  log.mutable_acoustic_info_log()->add_channel_statistics()->set_channel_num(0);
  log.mutable_recognizer_context()->add_request_context()->set_name("a");

  // These sub-records leave hotword_model unset and hold one list entry each. Merging copies only
  // fields that are set, so "model" must survive, while list entries go after those already there.
  HotwordPreambleLog hotword;
  hotword.set_hotword_score(0.9f);
  hotword.add_triggered_phrase("hey");
  AcousticInfoLog acoustic;
  acoustic.add_channel_statistics()->set_channel_num(1);
  RecognizerContextLog context;
  context.add_request_context()->set_name("b");
  log.mutable_hotword_preamble()->MergeFrom(hotword);
  log.mutable_acoustic_info_log()->MergeFrom(acoustic);
  log.mutable_recognizer_context()->MergeFrom(context);

  EXPECT_EQ(log.hotword_preamble().hotword_model(), "model");
  EXPECT_FLOAT_EQ(log.hotword_preamble().hotword_score(), 0.9f);
  // The size is asserted first because index 1 is read next. Finding "hey" at index 1 shows that
  // merging appends and does not replace.
  ASSERT_EQ(log.hotword_preamble().triggered_phrase_size(), 2);
  EXPECT_EQ(log.hotword_preamble().triggered_phrase(1), "hey");
  ASSERT_EQ(log.acoustic_info_log().channel_statistics_size(), 2);
  EXPECT_EQ(log.acoustic_info_log().channel_statistics(1).channel_num(), 1);
  ASSERT_EQ(log.recognizer_context().request_context_size(), 2);
  EXPECT_EQ(log.recognizer_context().request_context(1).name(), "b");
}

// Pins the wire numbers through exact bytes, since a renumbered field would still compile and pass
// the tests that go by name. A key byte is number << 3 plus the wire type: 0 for a varint, 2 for a
// length-prefixed value.
TEST(RecognizerLogTest, FieldNumbersOfSubRecords) {
  GrammarIdsContextLog grammar_ids;
  // 0x1A is field 3 with a length of 2, and inside it 0x18 0x01 is field 3 set to true.
  grammar_ids.add_grammar_id_log()->set_model_found(true);
  EXPECT_EQ(Hex(grammar_ids.SerializeAsString()), Hex(Bytes({0x1A, 0x02, 0x18, 0x01})));

  RecognizerContextLog context;
  context.set_voice_search_language("en");
  // 0x5A is 11 << 3 plus 2, so the keyboard language is field 11, while 0x0A puts the search
  // language in field 1.
  context.add_enabled_keyboard_language("de");
  EXPECT_EQ(Hex(context.SerializeAsString()),
            Hex(Bytes({0x0A, 0x02, 'e', 'n', 0x5A, 0x02, 'd', 'e'})));

  ContextServerLog server;
  // Nested lengths add up from the inside: focus holds 2 bytes, and its own key and length make
  // the backend log 4 bytes long.
  server.mutable_context_backend_log()->mutable_focus()->set_ok(true);
  EXPECT_EQ(Hex(server.SerializeAsString()),
            Hex(Bytes({0x5A, 0x04, 0x12, 0x02, 0x08, 0x01})));
}

}  // namespace
}  // namespace logs
}  // namespace speech
