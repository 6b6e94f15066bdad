// The "HmmList" resource: an HMM list built from a file of its own.
#ifndef SPEECH_VESKO3_RESOURCE_HMM_LIST_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_HMM_LIST_RESOURCE_H_

#include "speech/vesko3/resource/hmm_list.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// Reads HmmListParams, maps the file it names (resolved against dirs) and
// lays a new list over it.
Res LoadHmmList(const Params& params, const Dirs& dirs, speech::HmmList** out);

class HmmListResourceBuilder
    : public ResourceBuilderBase<speech::HmmList, const speech::HmmList> {
 public:
  HmmListResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_HMM_LIST_RESOURCE_H_
