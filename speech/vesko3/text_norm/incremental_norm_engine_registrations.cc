// Registrations that only the speech engine library links.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/text_norm/incremental_norm.h"

namespace vesko {

REGISTER_CLASS(IncrementalNorm);

}  // namespace vesko
