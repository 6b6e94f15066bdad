// Redacted forms: every text of a message, at any depth, hidden; its
// structure kept.
#include "speech/vesko3/context/redacted_text.h"

#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/proto/recognition_context.pb.h"

namespace vesko {
namespace {

using speech::common::RecognitionContext;

TEST(RedactedTextTest, CountsBytes) {
  EXPECT_EQ(RedactedText(""), "<0 bytes>");
  // The last letter takes two bytes in UTF-8, so three letters count as 4: the size is in bytes,
  // not characters.
  EXPECT_EQ(RedactedText("Zo\xc3\xab"), "<4 bytes>");
  // The explicit length builds a string of three NULs, which shows that counting doesn't stop at a
  // terminator.
  EXPECT_EQ(RedactedText(std::string(3, '\0')), "<3 bytes>");
}

// The input puts text in each shape the walk has to handle: singular and repeated fields, nested
// messages, an escaped byte string and an unknown field.
TEST(RedactedTextTest, CopyHidesEveryTextAndKeepsTheRest) {
  RecognitionContext context;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(application_name: "com.example.mail"
         single_line: true
         input_type: 33
         additional_raw_language: "xx-private"
         additional_raw_language: ""
         request_context {
           type: TOP_CONTACTS
           top_contacts_context { top_contact { name: "Alice Zebrowska" affinity: 0.5 } }
         }
         request_context {
           type: DYNAMIC_CLASS
           dynamic_class_context {
             class_type: CONTACT_NAME
             instance { value: "Bob" affinity: 2
               contextual_pronunciation {
                 word_contextual_pron { word: "Bob" pronunciation: "b aa b" }
               }
             }
             instance_fst: "\001\002secret"
           }
         })",
      &context));
  // An unknown field could carry text as well.
  context.mutable_request_context(0)->GetReflection()->MutableUnknownFields(
      context.mutable_request_context(0))->AddLengthDelimited(999, "hidden name");

  const RecognitionContext copy = RedactedCopy(context);
  // The debug text prints unknown fields too, so one that survived redaction would show up in the
  // search below.
  const std::string text = copy.Utf8DebugString();
  // Some entries are only part of a value, so a value that was merely shortened or partly masked
  // would be caught as well.
  for (const char* secret : {"com.example.mail", "xx-private", "Alice", "Bob", "b aa b",
                             "secret", "hidden name"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  EXPECT_EQ(copy.application_name(), "<16 bytes>");
  // Repeated elements are replaced at their own index, so the empty second element is still there
  // and reads as zero bytes.
  EXPECT_EQ(copy.additional_raw_language(1), "<0 bytes>");
  // Five letters, a space and nine letters make 15.
  EXPECT_EQ(copy.request_context(0).top_contacts_context().top_contact(0).name(),
            "<15 bytes>");
  const auto& classes = copy.request_context(1).dynamic_class_context();
  // Each octal escape is one byte, so 2 + 6 letters give 8.
  EXPECT_EQ(classes.instance_fst(), "<8 bytes>");
  // This text lies several messages deep, so it is reached only if the recursion passes through
  // both singular and repeated submessages.
  EXPECT_EQ(classes.instance(0).contextual_pronunciation().word_contextual_pron(0)
                .pronunciation(0),
            "<6 bytes>");
  // Types, counts, numbers and affinities stay.
  EXPECT_TRUE(copy.single_line());
  EXPECT_EQ(copy.input_type(), 33);
  EXPECT_EQ(copy.request_context_size(), 2);
  EXPECT_EQ(copy.request_context(0).type(), speech::common::RequestContext::TOP_CONTACTS);
  EXPECT_EQ(classes.class_type(),
            speech::common::RequestContext::DynamicClassContext::CONTACT_NAME);
  EXPECT_FLOAT_EQ(classes.instance(0).affinity(), 2.0f);
  EXPECT_NE(text.find("affinity: 0.5"), std::string::npos);
  // Absent fields stay absent; the original is untouched.
  EXPECT_FALSE(copy.has_field_name());
  EXPECT_EQ(context.application_name(), "com.example.mail");
}

}  // namespace
}  // namespace vesko
