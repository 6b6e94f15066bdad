// vesko::IdentityRuntimeNormalizer: a normalizer resource without effect.
// Registered as "IdentityRuntimeNormalizerResourceBuilder".
#ifndef SPEECH_VESKO3_TEXT_NORM_IDENTITY_RUNTIME_NORMALIZER_H_
#define SPEECH_VESKO3_TEXT_NORM_IDENTITY_RUNTIME_NORMALIZER_H_

#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {

class IdentityRuntimeNormalizer : public RuntimeNormalizer {
 public:
  // OK, and the message is left untouched.
  Res Normalize(NormalizedText* /*text*/) const override { return Res(); }
};

class IdentityRuntimeNormalizerResourceBuilder
    : public ResourceBuilderBase<IdentityRuntimeNormalizer, const RuntimeNormalizer> {
 public:
  IdentityRuntimeNormalizerResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_IDENTITY_RUNTIME_NORMALIZER_H_
