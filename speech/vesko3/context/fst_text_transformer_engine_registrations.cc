// Registrations of the FST text transformer, which only the speech engine
// library links.
#include "speech/vesko3/context/fst_text_transformer.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

REGISTER_CLASS(FstTextTransformerResourceBuilder);
REGISTER_CLASS(FstTextTransformerRegisteredResourcePrefetcher);

}  // namespace vesko
