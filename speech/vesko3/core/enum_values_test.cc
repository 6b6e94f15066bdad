#include "speech/vesko3/core/enum_values.h"

#include <string>

#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"

namespace vesko {
namespace {

using google::protobuf::FieldDescriptorProto;

// Wire bytes of a varint field.
std::string Varint(int number, int value) {
  return std::string{static_cast<char>(number << 3), static_cast<char>(value)};
}

TEST(EnumValueArrivedUnknownTest, NumbersOutsideTheEnumerationAreFound) {
  // type (5) and label (4) are enum fields; number (3) is not.
  const int kType = FieldDescriptorProto::kTypeFieldNumber;
  const int kLabel = FieldDescriptorProto::kLabelFieldNumber;
  struct Case {
    std::string bytes;
    bool type_unknown;
    bool label_unknown;
  } cases[] = {
      {"", false, false},
      {Varint(kType, FieldDescriptorProto::TYPE_INT32), false, false},
      // 99 is no field type: the field stays unset and reads as its default.
      {Varint(kType, 99), true, false},
      {Varint(kType, 99) + Varint(kLabel, 1), true, false},
      {Varint(kLabel, 7), false, true},
  };
  for (const Case& c : cases) {
    FieldDescriptorProto field;
    ASSERT_TRUE(field.ParseFromString(c.bytes));
    EXPECT_EQ(EnumValueArrivedUnknown(field, kType), c.type_unknown);
    EXPECT_EQ(EnumValueArrivedUnknown(field, kLabel), c.label_unknown);
    if (c.type_unknown) EXPECT_FALSE(field.has_type());
  }
  // The number itself, the last one when several arrived.
  FieldDescriptorProto twice;
  ASSERT_TRUE(twice.ParseFromString(Varint(kType, 99) + Varint(kType, 42)));
  int64_t value = 0;
  EXPECT_TRUE(EnumValueArrivedUnknown(twice, kType, &value));
  EXPECT_EQ(value, 42);
  // A negative number (ten varint bytes on the wire).
  FieldDescriptorProto negative;
  ASSERT_TRUE(negative.ParseFromString(std::string{
      "\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11}));
  EXPECT_TRUE(EnumValueArrivedUnknown(negative, kType, &value));
  EXPECT_EQ(value, -1);
  // A copy keeps the unknown number.
  FieldDescriptorProto parsed, copy;
  ASSERT_TRUE(parsed.ParseFromString(Varint(kType, 99)));
  copy = parsed;
  EXPECT_TRUE(EnumValueArrivedUnknown(copy, kType));
}

TEST(EnumValueArrivedUnknownDeathTest, FieldsThatAreNoEnumsStopTheProcess) {
  FieldDescriptorProto field;
  EXPECT_DEATH(EnumValueArrivedUnknown(field, 3),
               "google.protobuf.FieldDescriptorProto has no enum field 3");
  EXPECT_DEATH(EnumValueArrivedUnknown(field, 1000), "has no enum field 1000");
}

}  // namespace
}  // namespace vesko
