// Grammar-input and error-code messages: the JNI layer's request on the wire,
// the message-set extension, FocusData's declaration order and enum values.
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "speech/common/proto/error_codes.pb.h"
#include "speech/grammar/proto/grammar_semantic_compiler.pb.h"

namespace speech {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::UnknownFieldSet;

// Pins the request at the byte level. `type` is a required field: with only the name set, the
// message still counts as uninitialized.
TEST(GrammarInputTest, RequestOfTheJniLayerCarriesFieldsOneTwoAndFive) {
  GrammarInput input;
  EXPECT_FALSE(input.IsInitialized());
  input.set_grammar_name("GrammarDecoderJNI");
  EXPECT_FALSE(input.IsInitialized());
  input.set_type(GrammarInput::ABNF);
  EXPECT_TRUE(input.IsInitialized());
  input.mutable_abnf_input()->set_grammar("$a = b;");

  // Parsing the bytes as an unknown field set shows the raw field numbers without the schema. A
  // renumbered field fails here, while a round trip through GrammarInput would still pass.
  UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(input.SerializeAsString()));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 5}));
  // The entries follow the field numbers, so index 1 is field 2, the type, and its varint 2 is
  // ABNF. Index 2, read below, is field 5, the nested abnf_input message.
  EXPECT_EQ(fields.field(1).varint(), 2u);

  // Inside abnf_input only the grammar text (field 2) is written.
  UnknownFieldSet abnf;
  ASSERT_TRUE(abnf.ParseFromString(fields.field(2).length_delimited()));
  // This must stop the test on failure, because the next lines index the first entry.
  ASSERT_EQ(abnf.field_count(), 1);
  EXPECT_EQ(abnf.field(0).number(), 2);
  EXPECT_EQ(abnf.field(0).length_delimited(), "$a = b;");
}

// Checks that a grammar input survives a round trip as an extension of a message set. The pointer
// from MutableExtension belongs to the set, so filling it in changes the set itself.
TEST(GrammarInputTest, TravelsInsideAMessageSet) {
  proto2::bridge::MessageSet set;
  GrammarInput* input = set.MutableExtension(GrammarInput::message_set_extension);
  input->set_grammar_name("g");
  input->set_type(GrammarInput::PHRASES);
  input->mutable_phrase_input()->add_phrase("call mom");

  proto2::bridge::MessageSet parsed;
  ASSERT_TRUE(parsed.ParseFromString(set.SerializeAsString()));
  ASSERT_TRUE(parsed.HasExtension(GrammarInput::message_set_extension));
  EXPECT_EQ(parsed.GetExtension(GrammarInput::message_set_extension).phrase_input().phrase(0),
            "call mom");
  // The extension number is the type id that a message set writes beside the payload, so changing
  // it would make stored or sent sets unreadable as grammar inputs.
  EXPECT_EQ(GrammarInput::message_set_extension.number(), 9331447);
}

TEST(GrammarInputTest, FocusDataFieldsInDeclarationOrder) {
  // `field(i)` counts in declaration order, not by number: index 4 is phonetic_fullname, whose
  // number is 18. The table below therefore has to keep the order of the declarations.
  const Descriptor* descriptor = FocusData::descriptor();
  const std::vector<std::pair<std::string, int>> expected = {
      {"fullname", 1},
      {"firstname", 2},
      {"lastname", 3},
      {"additionalname", 4},
      {"phonetic_fullname", 18},
      {"phonetic_firstname", 19},
      {"phonetic_lastname", 20},
      {"phonetic_additionalname", 21},
      {"nickname", 5},
      {"prefix", 6},
      {"suffix", 7},
      {"email", 8},
      {"org", 9},
      {"org_title", 10},
      {"phone_number_present", 22},
      {"vorlo_message_count", 11},
      {"vorlo_recv_count", 12},
      {"vorlo_last_sent_timestamp", 13},
      {"interactions_rank", 14},
      {"normalized_interactions_rank", 15},
      {"phone_outgoing_calls_count", 16},
      {"phone_last_called_timestamp", 17},
  };
  // An assertion rather than an expectation, since the loop indexes `expected` by the descriptor's
  // count and would run past its end if a field were added.
  ASSERT_EQ(descriptor->field_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < descriptor->field_count(); ++i) {
    EXPECT_EQ(descriptor->field(i)->name(), expected[i].first) << i;
    EXPECT_EQ(descriptor->field(i)->number(), expected[i].second) << i;
  }
  EXPECT_TRUE(descriptor->FindFieldByName("email")->is_repeated());
  EXPECT_FALSE(FocusData::default_instance().phone_number_present());

  // The wire follows the field numbers, whatever the declaration order.
  FocusData data;
  // The three setters run in the order 17, 18, 1, and the declarations have these fields in the
  // order 1, 18, 17. The expected wire order 1, 17, 18 matches neither, so only sorting by number
  // passes.
  data.set_phone_last_called_timestamp(7);
  data.set_phonetic_fullname("p");
  data.set_fullname("f");
  UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(data.SerializeAsString()));
  ASSERT_EQ(fields.field_count(), 3);
  EXPECT_EQ(fields.field(0).number(), 1);
  EXPECT_EQ(fields.field(1).number(), 17);
  EXPECT_EQ(fields.field(2).number(), 18);
}

TEST(GrammarInputTest, EnumValues) {
  EXPECT_EQ(GrammarInput::GRXML, 0);
  EXPECT_EQ(GrammarInput::PHRASES, 1);
  EXPECT_EQ(GrammarInput::ABNF, 2);
  EXPECT_EQ(GrammarInput::GRM, 3);
  // Number 1 is unused in PhraseGrammarInput; giving it to a new field would break this check.
  EXPECT_EQ(PhraseGrammarInput::descriptor()->FindFieldByNumber(1), nullptr);

  const EnumDescriptor* codes = ErrorCodes::DontUse_descriptor();
  // Synthesizer codes are not simply recognizer codes plus 100. The two ranges agree up to 306 and
  // 406, but 307 to 309 have no synthesizer counterpart, so a missing session is 310 in one and
  // 407 in the other.
  const std::vector<std::pair<std::string, int>> expected = {
      {"SUCCESS", 0},
      {"RECOGNIZER_CONFIG_ERROR", 300},
      {"RECOGNIZER_METHOD_NOT_ALLOWED", 301},
      {"RECOGNIZER_UNSUPPORTED_PARAMETER", 302},
      {"RECOGNIZER_URI_NOT_FOUND", 303},
      {"RECOGNIZER_METHOD_FAILED", 304},
      {"RECOGNIZER_RESOURCES_EXCEEDED", 305},
      {"RECOGNIZER_ILLEGAL_VALUE_FOR_PARAMETER", 306},
      {"RECOGNIZER_GRAMMAR_LOAD_FAILURE", 307},
      {"RECOGNIZER_GRAMMAR_COMPILE_ERROR", 308},
      {"RECOGNIZER_ALLOCATION_FAILED", 309},
      {"RECOGNIZER_SESSION_NOT_FOUND", 310},
      {"SYNTHESIZER_CONFIG_ERROR", 400},
      {"SYNTHESIZER_METHOD_NOT_ALLOWED", 401},
      {"SYNTHESIZER_UNSUPPORTED_PARAMETER", 402},
      {"SYNTHESIZER_URI_NOT_FOUND", 403},
      {"SYNTHESIZER_METHOD_FAILED", 404},
      {"SYNTHESIZER_RESOURCES_EXCEEDED", 405},
      {"SYNTHESIZER_ILLEGAL_VALUE_FOR_PARAMETER", 406},
      {"SYNTHESIZER_SESSION_NOT_FOUND", 407},
  };
  ASSERT_EQ(codes->value_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < codes->value_count(); ++i) {
    EXPECT_EQ(codes->value(i)->name(), expected[i].first);
    EXPECT_EQ(codes->value(i)->number(), expected[i].second);
  }
  // The message holds no data and serves only as a scope for the enum.
  EXPECT_EQ(ErrorCodes::descriptor()->field_count(), 0);
}

}  // namespace
}  // namespace speech
