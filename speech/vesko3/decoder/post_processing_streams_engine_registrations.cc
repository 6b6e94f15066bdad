// Registrations that only the speech engine library links.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/semantic_transducer.h"
#include "speech/vesko3/decoder/stability_binner_stream.h"

namespace vesko {

REGISTER_CLASS(StabilityBinnerStream);
REGISTER_CLASS(SemanticTransducer);

}  // namespace vesko
