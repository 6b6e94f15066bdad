// Registrations that only the speech engine library links. The classes'
// code is shared with the phone recognizer library, which does not register
// these names.
#include "speech/vesko3/confidence/confidence.h"

#include "speech/vesko3/core/registry.h"

namespace vesko {

REGISTER_CLASS(Confidence);

}  // namespace vesko
