// The layered parameters of a stream.
#ifndef SPEECH_VESKO3_PIPELINE_STREAM_PARAMS_H_
#define SPEECH_VESKO3_PIPELINE_STREAM_PARAMS_H_

#include "absl/types/span.h"
#include "speech/vesko3/core/params.pb.h"

namespace vesko {

// Returns the parameters a stream is initialised with: a copy of `own` (its
// StreamDef's `params`), then every entry of `refs` (the Params resources
// named by `params_ref`, already looked up, in the definition's order) merged
// in turn, then `extra` (the parameters handed to the build, for a session
// the one carrying RecognizerSessionParams) merged last. `extra` may be null;
// the entries of `refs` may not.
//
// Merging is the message merge: a singular field or extension set in the
// later layer replaces the earlier one, repeated fields append, and
// sub-messages (extensions included) merge field by field. So the session
// overrides the shared parameter resources, which override the definition.
Params LayerStreamParams(const Params& own, absl::Span<const Params* const> refs,
                         const Params* extra);

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_STREAM_PARAMS_H_
