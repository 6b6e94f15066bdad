// The phone recognizer's message variants: the session parameters with the
// intended-query flags, and the other fields and values the phone set adds.
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/sorvex/streams/intended_query_request_info.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_params.pb.h"

namespace vesko {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

TEST(PhoneSessionParamsTest, IntendedQueryFlagsRoundTrip) {
  RecognizerSessionParams params;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "num_nbest: 3 "
      "intended_query_request_info { is_sor_vex_query: true "
      "  is_sor_vex_reopen_eligible: true force_disable_sor_vex_reopen: true }",
      &params));
  const std::string wire = params.SerializeAsString();
  RecognizerSessionParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.SerializeAsString(), wire);
  ASSERT_TRUE(parsed.has_intended_query_request_info());
  const IntendedQueryRequestInfo& info = parsed.intended_query_request_info();
  EXPECT_TRUE(info.is_sor_vex_query());
  EXPECT_FALSE(info.is_semantic_filter_enabled_for_query());
  EXPECT_TRUE(info.is_sor_vex_reopen_eligible());
  EXPECT_FALSE(info.first_user_enabled_sor_vex());
  EXPECT_FALSE(info.force_enable_sor_vex_reopen());
  EXPECT_TRUE(info.force_disable_sor_vex_reopen());

  // Carried inside the Params extension, as the recognizer merges it.
  Params outer;
  *outer.MutableExtension(RecognizerSessionParams::id) = parsed;
  Params outer_parsed;
  ASSERT_TRUE(outer_parsed.ParseFromString(outer.SerializeAsString()));
  EXPECT_TRUE(outer_parsed.GetExtension(RecognizerSessionParams::id)
                  .intended_query_request_info()
                  .force_disable_sor_vex_reopen());
}

TEST(PhoneSessionParamsTest, WithoutTheRecordEveryFlagReadsFalse) {
  RecognizerSessionParams params;
  ASSERT_TRUE(TextFormat::ParseFromString("num_nbest: 2", &params));
  EXPECT_FALSE(params.has_intended_query_request_info());
  const IntendedQueryRequestInfo& info = params.intended_query_request_info();
  EXPECT_EQ(&info, &IntendedQueryRequestInfo::default_instance());
  const Descriptor* d = IntendedQueryRequestInfo::descriptor();
  ASSERT_EQ(d->field_count(), 6);
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_FALSE(info.GetReflection()->GetBool(info, d->field(i))) << d->field(i)->name();
  }
}

// Each variant's fields and values against the lists of the phone build.
TEST(PhoneVariantDescriptorsTest, SessionParamsFieldsAndAudioTypes) {
  const Descriptor* d = RecognizerSessionParams::descriptor();
  EXPECT_EQ(d->file()->name(), "speech/vesko3/api/recognizer_session_params.proto");
  struct Row {
    int number;
    const char* name;
    FieldDescriptor::Type type;
  };
  for (const Row& row : {Row{44, "output_partial_alignments", FieldDescriptor::TYPE_BOOL},
                         Row{46, "output_nonspeech_hypothesis_if_no_results",
                             FieldDescriptor::TYPE_BOOL},
                         Row{47, "intended_query_request_info", FieldDescriptor::TYPE_MESSAGE}}) {
    const FieldDescriptor* field = d->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr) << row.number;
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->type(), row.type);
    EXPECT_FALSE(field->is_repeated());
  }
  EXPECT_EQ(d->FindFieldByNumber(45), nullptr);
  EXPECT_EQ(d->FindFieldByNumber(47)->message_type(), IntendedQueryRequestInfo::descriptor());
  EXPECT_EQ(IntendedQueryRequestInfo::descriptor()->file()->name(),
            "speech/sorvex/streams/intended_query_request_info.proto");

  const EnumDescriptor* audio = RecognizerSessionParams::AudioType_descriptor();
  for (const auto& [name, number] : std::initializer_list<std::pair<const char*, int>>{
           {"WEBM_OPUS", 11}, {"MKV", 12}, {"MP3", 13}, {"OPUS", 14}, {"FLOAT32", 1}}) {
    const auto* value = audio->FindValueByName(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(value->number(), number);
    EXPECT_FALSE(value->options().deprecated()) << name;
  }
}

TEST(PhoneVariantDescriptorsTest, DecoderEndpointerServerHotword) {
  const Descriptor* d = DecoderEndpointerParams::descriptor();
  const FieldDescriptor* server = d->FindFieldByNumber(30);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->name(), "enable_server_hotword");
  EXPECT_EQ(server->type(), FieldDescriptor::TYPE_BOOL);
  EXPECT_FALSE(DecoderEndpointerParams::default_instance().enable_server_hotword());
  EXPECT_TRUE(d->FindFieldByName("use_hotword_normalizer_class")->options().deprecated());
}

}  // namespace
}  // namespace vesko
