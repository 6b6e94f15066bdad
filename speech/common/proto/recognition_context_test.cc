// The request's recognition context: defaults, presence and extensions.
#include <string>

#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "speech/common/proto/recognition_context.pb.h"
#include "speech/testing/message_test_util.h"

namespace speech {
namespace common {
namespace {

using speech_testing::Bytes;
using speech_testing::ExpectUnsetValues;
using speech_testing::Hex;

// An unset field is not written to the wire, so a reader fills in the default compiled into its
// own copy of the message. Changing one of these defaults would change the meaning of requests
// that leave the field out.
TEST(RecognitionContextTest, DefaultsThatReadersRelyOn) {
  ExpectUnsetValues(RequestContext::Phrase::default_instance(),
                    {{"affinity", "1"}, {"boost", "0"}});
  ExpectUnsetValues(RequestContext::DynamicClassInstance::default_instance(),
                    {{"affinity", "1"}});
  ExpectUnsetValues(RequestContext::AbnfGrammarsContext::default_instance(),
                    {{"enumerate_abnf", "true"}});
  ExpectUnsetValues(RequestContext::GrammarFstsContext::default_instance(),
                    {{"type", "TWIDDLER"}});
  // A top contact starts from affinity 0, whereas a phrase or a class instance starts from 1.
  ExpectUnsetValues(RequestContext::TopContact::default_instance(), {{"affinity", "0"}});
  ExpectUnsetValues(RequestContext::default_instance(),
                    {{"type", "PHRASES"}, {"source", "UNKNOWN_CONTEXT_SOURCE"}});
  ExpectUnsetValues(RecognitionContext::default_instance(), {{"has_grxml_grammar", "false"}});
}

TEST(RecognitionContextTest, DynamicClassTypeWithoutItsSubContext) {
  RequestContext context;
  context.set_type(RequestContext::DYNAMIC_CLASS);
  RequestContext parsed;
  ASSERT_TRUE(parsed.ParseFromString(context.SerializeAsString()));
  // Setting the type does not create the matching sub-message. Reading the absent one yields its
  // default instance, so the two checks below need no presence test first.
  EXPECT_FALSE(parsed.has_dynamic_class_context());
  EXPECT_EQ(parsed.dynamic_class_context().class_type(),
            RequestContext::DynamicClassContext::UNKNOWN_DYNAMIC_CLASS);
  EXPECT_EQ(parsed.dynamic_class_context().instance_size(), 0);
}

TEST(RecognitionContextTest, SubContextOfAnotherTypeStaysOnTheWire) {
  RecognitionContext recognition;
  RequestContext* context = recognition.add_request_context();
  context->set_type(RequestContext::TOP_CONTACTS);
  // The type says TOP_CONTACTS, yet phrases are filled in as well. The sub-contexts are
  // independent fields, so setting the second one does not clear the first, and a reader has to go
  // by the type.
  context->mutable_phrases_context()->add_phrase()->set_phrase("pizza");
  context->mutable_top_contacts_context()->add_top_contact()->set_name("Ana");
  RecognitionContext parsed;
  ASSERT_TRUE(parsed.ParseFromString(recognition.SerializeAsString()));
  EXPECT_TRUE(parsed.request_context(0).has_phrases_context());
  EXPECT_EQ(parsed.request_context(0).top_contacts_context().top_contact(0).name(), "Ana");
}

TEST(RecognitionContextTest, ExtensionOfARequestContextRoundTrips) {
  // type GRAMMAR_IDS, then field 128 (no extension linked) holding "e".
  const std::string bytes = Bytes({0x08, 0x03, 0x82, 0x08, 0x01, 'e'});
  // 0x08 is field 1 as a varint, with value 3. The bytes 0x82 0x08 decode to 2 + 8 * 128 = 1026,
  // which is 128 * 8 + 2: field 128, length-delimited. The length 1 and the single byte follow.
  RequestContext context;
  ASSERT_TRUE(context.ParseFromString(bytes));
  EXPECT_EQ(context.type(), RequestContext::GRAMMAR_IDS);
  // With no extension linked, the parser keeps field 128 among the unknown fields, and serializing
  // writes it back after the known type field, which reproduces the input bytes.
  EXPECT_EQ(context.GetReflection()->GetUnknownFields(context).field(0).number(), 128);
  EXPECT_EQ(Hex(context.SerializeAsString()), Hex(bytes));
}

TEST(RecognitionContextTest, NumbersOfTheReorderedFields) {
  RecognitionContext recognition;
  recognition.set_language("en-US");                   // 10
  recognition.add_additional_raw_language("de");       // 23
  recognition.set_original_service_name("s");          // 26
  recognition.set_use_followon_queries_models(true);   // 27
  // Each tag is the field number times 8 plus the wire type, so the bytes pin the numbers. Field
  // 10 gives 82 (0x52), 23 gives 186 (0xBA 0x01), 26 gives 210 (0xD2 0x01), and 27 as a varint
  // gives 216 (0xD8 0x01).
  EXPECT_EQ(Hex(recognition.SerializeAsString()),
            Hex(Bytes({0x52, 0x05, 'e', 'n', '-', 'U', 'S', 0xBA, 0x01, 0x02, 'd', 'e',
                       0xD2, 0x01, 0x01, 's', 0xD8, 0x01, 0x01})));
}

}  // namespace
}  // namespace common
}  // namespace speech
