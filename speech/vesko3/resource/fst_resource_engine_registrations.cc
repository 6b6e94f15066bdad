// Registrations that only the speech engine library links. The classes'
// code is shared with the phone recognizer library, which does not register
// these names.
#include "speech/vesko3/resource/fst_resource.h"

#include "speech/vesko3/core/registry.h"

namespace vesko {

REGISTER_CLASS(StdFstResourceBuilder);
REGISTER_CLASS(StdMMapFstResourceBuilder);
REGISTER_CLASS(StdMMapFstRegisteredResourcePrefetcher);
REGISTER_CLASS(StdAdjustNGramFstResourceBuilder);
REGISTER_CLASS(ShortAdjustNGramFstResourceBuilder);
REGISTER_CLASS(StdConstFstResourceBuilder);
REGISTER_CLASS(StdEmptyFstResourceBuilder);

}  // namespace vesko
