// Registers the eight blocks of error codes at load, in block order.
#include "speech/common/error_code.h"
#include "speech/common/error_codes_def.h"

namespace speech {
namespace {

// The # operator turns the row's tokens into strings, so BAD_URL registers as "speech", "BAD_URL",
// -2. The semicolon is part of the macro because rows have no separator.
#define SPEECH_REGISTER_ERROR_CODE(space, name, code, desc) \
  RegisterErrorCode(#space, #name, code, desc);

struct ErrorCodeRegistration {
  ErrorCodeRegistration() {
    SPEECH_ERROR_BLOCK_1(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_2(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_3(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_4(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_5(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_6(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_7(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_8(SPEECH_REGISTER_ERROR_CODE)
  }
};

// Constructing this object at load does the registering; nothing needs to refer to it by name.
const ErrorCodeRegistration registration;

#undef SPEECH_REGISTER_ERROR_CODE

}  // namespace
}  // namespace speech
