/*
 * Replaces texts by their byte counts, finding them through protobuf reflection so that one
 * routine serves every message type. RedactMessage edits in place, passes each string value to
 * RedactedText and calls itself on submessages.
 */
#include "speech/vesko3/context/redacted_text.h"

#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/unknown_field_set.h"

namespace vesko {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string RedactedText(std::string_view text) {
  return "<" + std::to_string(text.size()) + " bytes>";
}

void RedactMessage(Message* message) {
  const Reflection* reflection = message->GetReflection();
  reflection->MutableUnknownFields(message)->Clear();
  std::vector<const FieldDescriptor*> fields;
  // ListFields yields just the fields that are set or non-empty, so the Mutable calls below never
  // bring an absent submessage into being.
  reflection->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    // CPPTYPE_STRING covers bytes fields as well as string fields; numbers, bools and enums are
    // neither kind and keep their values.
    const bool is_string = field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    const bool is_message = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (!is_string && !is_message) continue;
    if (field->is_repeated()) {
      const int size = reflection->FieldSize(*message, field);
      for (int i = 0; i < size; ++i) {
        if (is_string) {
          reflection->SetRepeatedString(
              message, field, i,
              RedactedText(reflection->GetRepeatedString(*message, field, i)));
        } else {
          RedactMessage(reflection->MutableRepeatedMessage(message, field, i));
        }
      }
    } else if (is_string) {
      reflection->SetString(message, field,
                            RedactedText(reflection->GetString(*message, field)));
    } else {
      RedactMessage(reflection->MutableMessage(message, field));
    }
  }
}

}  // namespace vesko
