#include "speech/vesko3/core/enum_values.h"

#include "base/logging.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/unknown_field_set.h"

namespace vesko {

bool EnumValueArrivedUnknown(const google::protobuf::Message& message,
                             int field_number, int64_t* value) {
  const google::protobuf::FieldDescriptor* field =
      message.GetDescriptor()->FindFieldByNumber(field_number);
  CHECK(field != nullptr &&
        field->type() == google::protobuf::FieldDescriptor::TYPE_ENUM)
      << message.GetDescriptor()->full_name() << " has no enum field "
      << field_number;
  const google::protobuf::UnknownFieldSet& unknown =
      message.GetReflection()->GetUnknownFields(message);
  bool found = false;
  for (int i = 0; i < unknown.field_count(); ++i) {
    // A varint (an element, for a repeated field), or a length-delimited
    // value where a number belongs.
    const google::protobuf::UnknownField& entry = unknown.field(i);
    if (entry.number() != field_number) continue;
    if (entry.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      found = true;
      if (value != nullptr) {
        // Enum numbers are int32 on the wire, negative ones sign-extended.
        *value = static_cast<int32_t>(entry.varint());
      }
    } else if (entry.type() ==
               google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      found = true;
      if (value != nullptr) *value = -1;
    }
  }
  return found;
}

}  // namespace vesko
