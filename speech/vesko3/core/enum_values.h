// Enum values that arrived unknown.
//
// Wire-format parsing of a proto2 message keeps an enum number that the
// enumeration does not have among the message's unknown fields and leaves
// the field unset, so that it reads as its default. A reader whose enum field
// chooses a computation asks this helper so that such a number is refused
// instead of running as the default.
#ifndef SPEECH_VESKO3_CORE_ENUM_VALUES_H_
#define SPEECH_VESKO3_CORE_ENUM_VALUES_H_

#include <cstdint>

#include "google/protobuf/message.h"

namespace vesko {

// True when the message holds, among its unknown fields, a value of its enum
// field `field_number` (singular or repeated); *value, when given, is then
// the last such number (-1 for one that is not a varint). A number that is
// not an enum field of the message is a programming error and stops the
// process.
bool EnumValueArrivedUnknown(const google::protobuf::Message& message,
                             int field_number, int64_t* value = nullptr);

}  // namespace vesko

#endif  // SPEECH_VESKO3_CORE_ENUM_VALUES_H_
