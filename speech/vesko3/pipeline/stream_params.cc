/*
 * Folds the parameter layers into a single copy, merging each later one over those before it.
 */
#include "speech/vesko3/pipeline/stream_params.h"

namespace vesko {

Params LayerStreamParams(const Params& own, absl::Span<const Params* const> refs,
                         const Params* extra) {
  Params layered(own);
  for (const Params* ref : refs) layered.MergeFrom(*ref);
  if (extra != nullptr) layered.MergeFrom(*extra);
  return layered;
}

}  // namespace vesko
