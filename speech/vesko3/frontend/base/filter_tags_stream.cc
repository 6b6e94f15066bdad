/*
 * Reads from its input and lets through only objects whose tag is in the configured set.
 */
#include "speech/vesko3/frontend/base/filter_tags_stream.h"

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/filter_tags_stream.pb.h"
#include "speech/vesko3/frontend/base/tag_stream_util.h"

namespace vesko {

Res FilterTagsStream::Init(const Params& params) {
  if (!params.HasExtension(FilterTagsParams::id)) {
    return Res(INITIALIZATION_ERROR, name() + ": Missing FilterTagsParams.");
  }
  for (const std::string& tag : params.GetExtension(FilterTagsParams::id).keep_tag()) {
    // Repeated tags collapse in the set; with no tags at all, nothing passes.
    keep_tags_.insert(tag);
  }
  return Res();
}

Res FilterTagsStream::Read(ObjectPtr* out) {
  RETURN_IF_ERROR(CheckConnected(*this, input()));
  while (true) {
    RETURN_IF_ERROR(input()->Read(out));
    // The tag alone decides, whatever the object's type; the loop ends on a kept tag or an input
    // failure.
    if (keep_tags_.count(TagOf(*out)) > 0) return Res();
  }
}

REGISTER_CLASS(FilterTagsStream);

}  // namespace vesko
