// Registers the error codes of the phone recognizer library at load: the
// shared speech rows (block 4 without the speech-synthesis configuration
// rows, and block 6), the file-access rows, the decoder rows and the engine
// rows with INVARIANT_VIOLATED. Blocks 1, 3 and 5 belong to the speech
// engine library alone.
#include "speech/common/error_code.h"
#include "speech/common/error_codes_def.h"

namespace speech {
namespace {

#define SPEECH_REGISTER_ERROR_CODE(space, name, code, desc) \
  RegisterErrorCode(#space, #name, code, desc);

// The synthesizer rows, -400 to -405, are not in this library.
#define SPEECH_REGISTER_UNLESS_SYNTHESIZER(space, name, code, desc) \
  if (!((code) <= -400 && (code) >= -405)) RegisterErrorCode(#space, #name, code, desc);

struct PhoneErrorCodeRegistration {
  PhoneErrorCodeRegistration() {
    SPEECH_ERROR_BLOCK_4(SPEECH_REGISTER_UNLESS_SYNTHESIZER)
    SPEECH_ERROR_BLOCK_6(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_8(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_2(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_ERROR_BLOCK_7(SPEECH_REGISTER_ERROR_CODE)
    SPEECH_PHONE_ERROR_ROWS(SPEECH_REGISTER_ERROR_CODE)
  }
};

const PhoneErrorCodeRegistration registration;

#undef SPEECH_REGISTER_UNLESS_SYNTHESIZER
#undef SPEECH_REGISTER_ERROR_CODE

}  // namespace
}  // namespace speech
