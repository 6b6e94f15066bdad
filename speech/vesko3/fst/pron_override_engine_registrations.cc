// Registrations that only the speech engine library links.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/fst/pron_override.h"

namespace vesko {

REGISTER_CLASS(PronOverrideSessionResourceBuilder);

}  // namespace vesko
