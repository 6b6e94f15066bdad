// vesko::FilterTagsStream: passes only the objects whose tag is configured.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_FILTER_TAGS_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_BASE_FILTER_TAGS_STREAM_H_

#include <set>
#include <string>

#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class FilterTagsStream : public TransitStream {
 public:
  // INITIALIZATION_ERROR without FilterTagsParams.
  Res Init(const Params& params) override;
  // The next object with a kept tag; input failures are returned unchanged.
  Res Read(ObjectPtr* out) override;

 private:
  std::set<std::string> keep_tags_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_FILTER_TAGS_STREAM_H_
