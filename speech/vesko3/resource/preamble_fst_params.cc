/*
 * Takes PreambleFstParams straight from the definition's parameters, without reading a file. The
 * shared and the session builder end in the same extraction code, so a definition lacking the
 * extension fails alike in both.
 */
#include "speech/vesko3/resource/preamble_fst_params.h"

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/proto_resource.h"

namespace vesko {

PreambleFstParamsResourceBuilder::PreambleFstParamsResourceBuilder()
    : ResourceBuilderBase("PreambleFstParams",
                          IndependentFactory<PreambleFstParams>(
                              &ProtoResourceFromParams<PreambleFstParams>)) {}

PreambleFstParamsSessionResourceBuilder::PreambleFstParamsSessionResourceBuilder()
    : SessionResourceBuilderBase("PreambleFstParams",
                                 SessionFactory<PreambleFstParams>(
                                     &ProtoSessionResourceFromParams<PreambleFstParams>)) {}

}  // namespace vesko
