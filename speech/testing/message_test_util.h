// Helpers for the tests of message definitions.
#ifndef SPEECH_TESTING_MESSAGE_TEST_UTIL_H_
#define SPEECH_TESTING_MESSAGE_TEST_UTIL_H_

#include <initializer_list>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace speech_testing {

// The bytes of a list of octets, for byte-exact expectations.
inline std::string Bytes(std::initializer_list<int> octets) {
  std::string out;
  for (int octet : octets) out.push_back(static_cast<char>(octet));
  return out;
}

// Hex form of bytes, so that a mismatch is readable.
inline std::string Hex(absl::string_view bytes) {
  return absl::BytesToHexString(bytes);
}

// One unset field and the value it must read, in text format ("8000",
// "true", "LINEAR16", "\"\"").
struct UnsetValue {
  const char* field;
  const char* value;
};

// Expects every listed field of `message` to be unset and to read its value.
inline void ExpectUnsetValues(const google::protobuf::Message& message,
                              std::initializer_list<UnsetValue> values) {
  const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
  for (const UnsetValue& expected : values) {
    SCOPED_TRACE(descriptor->full_name() + "." + expected.field);
    const google::protobuf::FieldDescriptor* field =
        descriptor->FindFieldByName(expected.field);
    ASSERT_NE(field, nullptr) << "no such field";
    ASSERT_FALSE(field->is_repeated());
    EXPECT_FALSE(message.GetReflection()->HasField(message, field));
    std::string value;
    google::protobuf::TextFormat::PrintFieldValueToString(message, field, -1,
                                                          &value);
    EXPECT_EQ(value, expected.value);
  }
}

}  // namespace speech_testing

#endif  // SPEECH_TESTING_MESSAGE_TEST_UTIL_H_
