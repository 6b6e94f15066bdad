// vesko::DebugNormalizer marks its output with a configured prefix, in the
// text and as an extra leading word (frames 0 to 1), so a configuration can
// show which normalization path produced a result.
// vesko::IdentityRuntimeNormalizer (identity_runtime_normalizer.h) changes
// nothing. Registered as "DebugNormalizerResourceBuilder".
#ifndef SPEECH_VESKO3_TEXT_NORM_DEBUG_NORMALIZER_H_
#define SPEECH_VESKO3_TEXT_NORM_DEBUG_NORMALIZER_H_

#include <list>
#include <string>

#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/text_norm/debug_normalizer_params.pb.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {

class DebugNormalizer : public RuntimeNormalizer {
 public:
  // Requires the DebugNormalizerParams extension; the path is not read.
  Res Init(const Params& params, const std::list<std::string>& search_path) override;
  // Always OK.
  Res Normalize(NormalizedText* text) const override;

 private:
  DebugNormalizerParams params_;
};

class DebugNormalizerResourceBuilder
    : public ResourceBuilderBase<DebugNormalizer, const RuntimeNormalizer> {
 public:
  DebugNormalizerResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_DEBUG_NORMALIZER_H_
