/*
 * Makes the no-op normalizer available as a resource: the builder's constructor gives its base
 * class a resource name and a factory, and REGISTER_CLASS registers the builder.
 */
#include "speech/vesko3/text_norm/identity_runtime_normalizer.h"

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/text_norm/word_glue_normalizer.h"

namespace vesko {

IdentityRuntimeNormalizerResourceBuilder::IdentityRuntimeNormalizerResourceBuilder()
    : ResourceBuilderBase("IdentityRuntimeNormalizer",
                          IndependentFactory<IdentityRuntimeNormalizer>(
                              &CreateUninitialized<IdentityRuntimeNormalizer>)) {}

REGISTER_CLASS(IdentityRuntimeNormalizerResourceBuilder);

}  // namespace vesko
