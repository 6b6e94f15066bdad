// "StringMap" resources: keys mapped to the whole contents of files, as
// listed by the vesko.StringMapParams extension of the definition.
#ifndef SPEECH_VESKO3_RESOURCE_STRING_MAP_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_STRING_MAP_RESOURCE_H_

#include <string>
#include <unordered_map>

#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// Key to file contents; keys compare byte for byte.
using StringMap = std::unordered_map<std::string, std::string>;

// Fails with INITIALIZATION_ERROR on a missing extension, a duplicate key
// (tested before the key's file is looked up) or an unreadable file, and
// with the file search's FILE_NOT_FOUND; *out is set only on success.
Res CreateStringMapResource(const Params& params, const Dirs& dirs, StringMap** out);

class StringMapResourceBuilder : public ResourceBuilderBase<StringMap, const StringMap> {
 public:
  StringMapResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_STRING_MAP_RESOURCE_H_
