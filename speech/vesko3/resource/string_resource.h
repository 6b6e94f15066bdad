// "String" resources: a string given inline or read whole from a file, as
// the vesko.StringResourceParams extension of the definition says.
#ifndef SPEECH_VESKO3_RESOURCE_STRING_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_STRING_RESOURCE_H_

#include <string>

#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// Exactly one of value and filename must be present (an empty value counts);
// file contents are taken byte for byte. *out is set only on success.
Res CreateStringResource(const Params& params, const Dirs& dirs, std::string** out);

class StringResourceBuilder : public ResourceBuilderBase<std::string, const std::string> {
 public:
  StringResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_STRING_RESOURCE_H_
