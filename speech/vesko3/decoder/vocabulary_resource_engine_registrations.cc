// Registrations that only the speech engine library links. The classes'
// code is shared with the phone recognizer library, which does not register
// these names.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/vocabulary_resource.h"
#include "speech/vesko3/decoder/word_reachability_resource_builder.h"

namespace vesko {

REGISTER_CLASS(VocabularyResourceBuilder);
REGISTER_CLASS(VocabularySessionResourceBuilder);
REGISTER_CLASS(WordReachabilityResourceBuilder);

}  // namespace vesko
