// Every registered error code as a named constant in its space's namespace:
// vesko::END_OF_STREAM, speech::FILE_NOT_FOUND, speech_decoder::..., ...
#ifndef SPEECH_COMMON_ERROR_CODES_H_
#define SPEECH_COMMON_ERROR_CODES_H_

#include <cstdint>

#include "speech/common/error_codes_def.h"

// Opens and closes the namespace for every row, since one block may mix spaces, as block 4 does
// with speech and speech_tts.
#define SPEECH_DECLARE_ERROR_CODE(space, name, code, desc) \
  namespace space {                                        \
  inline constexpr int32_t name = code;                    \
  }

// Expands all the rows, so a constant exists even where the linked library does not register its
// code.
SPEECH_ERROR_BLOCK_1(SPEECH_DECLARE_ERROR_CODE)
SPEECH_ERROR_BLOCK_2(SPEECH_DECLARE_ERROR_CODE)
SPEECH_ERROR_BLOCK_3(SPEECH_DECLARE_ERROR_CODE)
SPEECH_ERROR_BLOCK_4(SPEECH_DECLARE_ERROR_CODE)
SPEECH_ERROR_BLOCK_5(SPEECH_DECLARE_ERROR_CODE)
SPEECH_ERROR_BLOCK_6(SPEECH_DECLARE_ERROR_CODE)
SPEECH_ERROR_BLOCK_7(SPEECH_DECLARE_ERROR_CODE)
SPEECH_ERROR_BLOCK_8(SPEECH_DECLARE_ERROR_CODE)
SPEECH_PHONE_ERROR_ROWS(SPEECH_DECLARE_ERROR_CODE)

#undef SPEECH_DECLARE_ERROR_CODE

namespace speech {
// Not a block row, because RegisterErrorCode accepts only negative codes.
inline constexpr int32_t SUCCESS = 0;
}  // namespace speech

#endif  // SPEECH_COMMON_ERROR_CODES_H_
