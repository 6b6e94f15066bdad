// Session parameters and the parameters of the two endpointing streams.
#include <string>

#include "google/protobuf/text_format.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "speech/testing/message_test_util.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_params.pb.h"
#include "speech/vesko3/frontend/endpointer_event_params.pb.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;
using speech_testing::Bytes;
using speech_testing::ExpectUnsetValues;
using speech_testing::Hex;

// The preamble has defaults of its own: with neither rate set, sample_rate reads 8000 but
// preamble_sample_rate reads 0, so the one does not follow the other.
TEST(RecognizerSessionParamsTest, EmptySessionDescribesTheDefaultAudioAndOutputs) {
  ExpectUnsetValues(RecognizerSessionParams::default_instance(),
                    {{"type", "LINEAR16"},
                     {"sample_rate", "8000"},
                     {"channel_count", "1"},
                     {"mask_offensive_words", "true"},
                     {"enable_partial_results", "true"},
                     {"enable_second_pass_rescoring", "true"},
                     {"enable_alternates", "false"},
                     {"num_nbest", "0"},
                     {"reset_interval_ms", "0"},
                     {"preamble_type", "LINEAR16"},
                     {"preamble_sample_rate", "0"},
                     {"preamble_channel_count", "1"},
                     {"vt_warp_factor", "1"},
                     {"predicted_recognition_probability_threshold", "1"},
                     {"hotword_start_time_ms", "0"},
                     {"decode_and_drop_preamble_audio", "false"},
                     {"force_transcript", "\"\""}});
}

// Both sentence end costs default to 4.2. An override that raises just min_sentence_end_cost, say
// to 5, leaves the minimum above the maximum, so the two need to be set together.
TEST(RecognizerSessionParamsTest, EndpointerParameterDefaults) {
  ExpectUnsetValues(DecoderEndpointerParams::default_instance(),
                    {{"max_frame_time_ms", "0"},
                     {"min_silence_ms", "10000"},
                     {"min_suffix_silence_ms", "800"},
                     {"max_suffix_silence_ms", "2000"},
                     {"min_sentence_end_cost", "4.2"},
                     {"max_sentence_end_cost", "4.2"},
                     {"min_frames_below_energy_threshold", "200"},
                     {"use_last_phone_duration", "false"},
                     {"min_decoder_latency_ms", "1000"},
                     {"enable_decoder_endpointing", "true"},
                     {"enable_acoustic_endpointing", "true"},
                     {"min_vad_silence_ms", "100"},
                     {"acoustic_min_suffix_silence_ms", "800"},
                     {"close_the_stream_delay_ms", "0"},
                     {"force_decoder_latency_ms", "0"},
                     {"decoder_silence_offset_ms", "1200"},
                     {"min_decoded_time_ms", "2000"},
                     {"min_decoded_time_after_preamble_end_ms", "800"},
                     {"early_hotword_reject_ms", "0"},
                     {"enable_early_hotword_reject", "false"},
                     {"hotword_wait_time_ms", "0"},
                     {"use_new_hotword_detector_for_extension", "false"}});
  // The same name has another default here: min_suffix_silence_ms is 0 in these parameters and 800
  // in the decoder endpointer's.
  ExpectUnsetValues(EndpointerEventParams::default_instance(),
                    {{"min_suffix_silence_ms", "0"}, {"pass_through_frames", "false"}});
}

TEST(RecognizerSessionParamsTest, DeprecatedFloat32IsAccepted) {
  RecognizerSessionParams from_binary;
  ASSERT_TRUE(from_binary.ParseFromString(Bytes({0x08, 0x01})));
  // Compared by number and name: the enumerator itself is deprecated.
  EXPECT_TRUE(from_binary.has_type());
  EXPECT_EQ(from_binary.type(), 1);
  // AudioType_Name gives an empty string for a number the enum lacks, so this fails if the
  // enumerator is removed.
  EXPECT_EQ(RecognizerSessionParams::AudioType_Name(from_binary.type()), "FLOAT32");

  RecognizerSessionParams from_text;
  // Text format looks the value up by name. Without the enumerator this parse would fail outright,
  // whereas the binary form would still parse and move the number to the unknown fields.
  ASSERT_TRUE(TextFormat::ParseFromString("preamble_type: FLOAT32", &from_text));
  EXPECT_EQ(from_text.preamble_type(), 1);
}

TEST(RecognizerSessionParamsTest, UnknownAudioTypeIsKeptAsUnknownField) {
  // Audio type 11 is not a value of this library's enum.
  const std::string bytes = Bytes({0x08, 0x0B});
  RecognizerSessionParams params;
  ASSERT_TRUE(params.ParseFromString(bytes));
  EXPECT_FALSE(params.has_type());
  // An unknown type looks just like an unset one through has_type() and type(): both read as
  // LINEAR16. The unknown field set is what tells them apart.
  EXPECT_EQ(params.type(), RecognizerSessionParams::LINEAR16);
  const google::protobuf::UnknownFieldSet& unknown =
      params.GetReflection()->GetUnknownFields(params);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 11u);
  EXPECT_EQ(Hex(params.SerializeAsString()), Hex(bytes));
}

TEST(RecognizerSessionParamsTest, PhoneFieldsAreNotOfThisLibrary) {
  const google::protobuf::Descriptor* d = RecognizerSessionParams::descriptor();
  for (int number : {44, 46, 47}) {
    // Giving one of these numbers to a new field here would make the phone's bytes parse as that
    // field, or fail to fit its type, instead of being carried along.
    EXPECT_EQ(d->FindFieldByNumber(number), nullptr) << number;
  }
  // The phone build's intended-query record (field 47, one flag set) is kept
  // as an unknown field and written back unchanged.
  const std::string bytes = Bytes({0x30, 0x02, 0xFA, 0x02, 0x02, 0x08, 0x01});
  RecognizerSessionParams params;
  // 0x30 is field 6, num_nbest, with value 2. 0xFA 0x02 is 122 + 2 * 128 = 378 = 47 * 8 + 2, so
  // field 47 with a length, here two bytes.
  ASSERT_TRUE(params.ParseFromString(bytes));
  EXPECT_EQ(params.num_nbest(), 2);
  const google::protobuf::UnknownFieldSet& unknown =
      params.GetReflection()->GetUnknownFields(params);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 47);
  // Unknown fields are written after the known ones. The bytes match exactly because field 47
  // already came last in the input.
  EXPECT_EQ(Hex(params.SerializeAsString()), Hex(bytes));
}

TEST(RecognizerSessionParamsTest, TravelsInParamsUnderItsExtension) {
  Params params;
  // The bracketed name is the extension's full name, package and enclosing message included, so
  // renaming any part of it breaks text configurations that use it.
  ASSERT_TRUE(TextFormat::ParseFromString(
      "[vesko.RecognizerSessionParams.id] { sample_rate: 16000 preamble_word: \"ok\" }",
      &params));
  // Field 21619945 holding sample_rate (field 2, float 16000) and the word.
  EXPECT_EQ(Hex(params.SerializeAsString()),
            Hex(Bytes({0xCA, 0xCE, 0xBC, 0x52, 0x0A, 0x15, 0x00, 0x00, 0x7A, 0x46,
                       0xA2, 0x02, 0x02, 'o', 'k'})));
  EXPECT_EQ(params.GetExtension(RecognizerSessionParams::id).sample_rate(), 16000);
}

TEST(RecognizerSessionParamsTest, DecoderEndpointerOverrideChangesOnlyTheSetValues) {
  DecoderEndpointerParams configured;
  configured.set_min_silence_ms(5000);
  configured.set_min_suffix_silence_ms(300);
  configured.add_mode_to_wait_time()->set_name("game");

  RecognizerSessionParams session;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "decoder_endpointer_params { min_suffix_silence_ms: 500 }", &session));
  ASSERT_TRUE(session.has_decoder_endpointer_params());
  // MergeFrom copies the singular fields that are set in the session and leaves the others alone:
  // 300 becomes 500 while 5000 stays. Repeated fields are appended, not replaced, so a
  // mode_to_wait_time entry in the session would have made the size 2.
  configured.MergeFrom(session.decoder_endpointer_params());

  EXPECT_EQ(configured.min_suffix_silence_ms(), 500);
  EXPECT_EQ(configured.min_silence_ms(), 5000);
  EXPECT_EQ(configured.mode_to_wait_time_size(), 1);
  // Merging does not write the session's defaults into the result: a value set on neither side
  // stays unset and still reads as 2000.
  EXPECT_FALSE(configured.has_max_suffix_silence_ms());
}

TEST(RecognizerSessionParamsTest, EmptyEndpointerEventOverrideIsPresent) {
  // Field 31 with no bytes: present and empty, so copying it over the
  // configured parameters resets them to the defaults.
  RecognizerSessionParams session;
  // 0xFA 0x01 is 250 = 31 * 8 + 2, followed by length 0. A submessage of no bytes still counts as
  // present, which sets it apart from a session that has no override.
  ASSERT_TRUE(session.ParseFromString(Bytes({0xFA, 0x01, 0x00})));
  ASSERT_TRUE(session.has_endpointer_event_params());

  EndpointerEventParams configured;
  configured.set_pass_through_frames(true);
  // Assignment replaces the whole message. MergeFrom with the same empty override would change
  // nothing and leave pass_through_frames true.
  configured = session.endpointer_event_params();
  // The field is cleared, not set to false, so a later merge from this message would not carry it
  // over.
  EXPECT_FALSE(configured.has_pass_through_frames());
  EXPECT_FALSE(configured.pass_through_frames());
}

}  // namespace
}  // namespace vesko
