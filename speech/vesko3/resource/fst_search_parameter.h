// Shares the FST search parameters among streams as named resources: the
// older speech.FstSearchParameter ("FstSearchParameter") and
// speech_decoder.FstSearchParams ("FstSearchParams"), the latter also per
// session, where the session's parameters are merged over the definition's.
#ifndef SPEECH_VESKO3_RESOURCE_FST_SEARCH_PARAMETER_H_
#define SPEECH_VESKO3_RESOURCE_FST_SEARCH_PARAMETER_H_

#include "speech/decoder/lib/fst_search_parameter.pb.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

class FstSearchParameterResourceBuilder
    : public vesko::ResourceBuilderBase<speech::FstSearchParameter,
                                        const speech::FstSearchParameter> {
 public:
  FstSearchParameterResourceBuilder();
};

class FstSearchParamsResourceBuilder
    : public vesko::ResourceBuilderBase<speech_decoder::FstSearchParams,
                                        const speech_decoder::FstSearchParams> {
 public:
  FstSearchParamsResourceBuilder();
};

class FstSearchParamsSessionResourceBuilder
    : public vesko::SessionResourceBuilderBase<speech_decoder::FstSearchParams,
                                               const speech_decoder::FstSearchParams> {
 public:
  FstSearchParamsSessionResourceBuilder();
};

#endif  // SPEECH_VESKO3_RESOURCE_FST_SEARCH_PARAMETER_H_
