/*
 * Registers the 16-bit PCM decoder by name for creation through ObjectRegistry.
 */
#include "speech/vesko3/codecs/type_cast_stream_decoder.h"

#include "speech/vesko3/core/registry.h"

namespace vesko {

REGISTER_CLASS_AS(TypeCastStreamDecoder<short>, "Int16TypeCastStreamDecoder");

}  // namespace vesko
