// The multi-stream score-cache session resources "MultiStreamScoreCache"
// (float costs) and "MultiStreamIntegerScoreCache" (integer costs), built
// from MultiStreamScoreCacheResourceParams over score-cache session
// resources defined before them.
#ifndef SPEECH_VESKO3_COMBINATION_MULTI_STREAM_SCORE_CACHE_RESOURCE_H_
#define SPEECH_VESKO3_COMBINATION_MULTI_STREAM_SCORE_CACHE_RESOURCE_H_

#include <string>

#include "speech/common/status.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/combination/multi_stream_score_cache.h"
#include "speech/vesko3/core/params.pb.h"

namespace vesko {

// The session resource name as a score cache: the shared
// std::shared_ptr<speech::ScoreCacheInterface> the score-cache builders
// store (the manager keeps it alive).
Res GetScoreCacheResource(const ResourceManager& manager, const std::string& name,
                          speech::ScoreCacheInterface** out);

// Makes the cache of params; out is owned by the caller. Negative offsets
// or sizes, a component with fewer states than the first and an empty list
// of components are refused with INITIALIZATION_ERROR.
template <typename P>
Res CreateMultiStreamScoreCache(const Params& params,
                                const ResourceManager& manager,
                                MultiStreamScoreCache<P>** out);

extern template Res CreateMultiStreamScoreCache<FloatScoreCacheParamType>(
    const Params&, const ResourceManager&,
    MultiStreamScoreCache<FloatScoreCacheParamType>**);
extern template Res CreateMultiStreamScoreCache<IntegerScoreCacheParamType>(
    const Params&, const ResourceManager&,
    MultiStreamScoreCache<IntegerScoreCacheParamType>**);

}  // namespace vesko

#endif  // SPEECH_VESKO3_COMBINATION_MULTI_STREAM_SCORE_CACHE_RESOURCE_H_
