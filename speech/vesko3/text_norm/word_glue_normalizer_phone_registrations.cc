// Registrations that only the phone recognizer library links.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/text_norm/word_glue_normalizer.h"

namespace vesko {

REGISTER_CLASS(WordGlueNormalizerResourceBuilder);

}  // namespace vesko
