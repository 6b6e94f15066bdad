// Registrations that only the speech engine library links.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/hlm_resource_builder.h"

namespace vesko {

REGISTER_CLASS(HlmSessionResourceBuilder);

}  // namespace vesko
