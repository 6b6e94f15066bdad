/*
 * Each constructor hands its base the resource class name and a factory wrapped around a
 * proto-loading function, and the macros at the end put the builders in the class registry.
 */
#include "speech/vesko3/resource/fst_search_parameter.h"

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/proto_resource.h"

FstSearchParameterResourceBuilder::FstSearchParameterResourceBuilder()
    : ResourceBuilderBase("FstSearchParameter",
                          vesko::IndependentFactory<speech::FstSearchParameter>(
                              &vesko::ProtoResourceFromParams<speech::FstSearchParameter>)) {}

FstSearchParamsResourceBuilder::FstSearchParamsResourceBuilder()
    : ResourceBuilderBase(
          "FstSearchParams",
          vesko::IndependentFactory<speech_decoder::FstSearchParams>(
              &vesko::ProtoResourceFromParams<speech_decoder::FstSearchParams>)) {}

// Uses the same class name as the shared builder above; base class and factory are what differ, so
// the name alone does not tell which builder applies.
FstSearchParamsSessionResourceBuilder::FstSearchParamsSessionResourceBuilder()
    : SessionResourceBuilderBase(
          "FstSearchParams",
          vesko::SessionFactory<speech_decoder::FstSearchParams>(
              &vesko::ProtoSessionResourceFromParams<speech_decoder::FstSearchParams>)) {}

REGISTER_CLASS(FstSearchParameterResourceBuilder);
REGISTER_CLASS(FstSearchParamsResourceBuilder);
REGISTER_CLASS(FstSearchParamsSessionResourceBuilder);
