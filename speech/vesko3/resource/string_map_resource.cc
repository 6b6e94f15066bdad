/*
 * Builds a map from the entries of the StringMapParams extension, loading each entry's file in
 * listed order. The first bad entry ends the build, and the registered name "StringMap" ties the
 * factory to definitions.
 */
#include "speech/vesko3/resource/string_map_resource.h"

#include <memory>

#include "base/logging.h"
#include "file/file.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/string_map_params.pb.h"

namespace vesko {

Res CreateStringMapResource(const Params& params, const Dirs& dirs, StringMap** result) {
  CHECK_NOTNULL(result);
  if (!params.HasExtension(StringMapParams::id)) {
    return Res(INITIALIZATION_ERROR, "Invalid params - does not contain StringMapParams");
  }
  const StringMapParams& map_params = params.GetExtension(StringMapParams::id);
  // With a load factor of 1, at least 193 keys fit before a rehash. The unique_ptr frees a
  // half-filled map on the early returns below.
  auto map = std::make_unique<StringMap>(193);
  map->max_load_factor(1.0f);
  for (const StringMapParams::Entry& entry : map_params.entry()) {
    if (map->count(entry.key()) != 0) {
      return Res(INITIALIZATION_ERROR, "Duplicate definition of key '" + entry.key() +
                                           "' in StringMap resource definition");
    }
    std::string path;
    // A relative name is searched for in dirs, and a failed search is returned unchanged.
    RETURN_IF_ERROR(FindFileOnPath(entry.filename(), dirs, &path));
    std::string contents;
    if (!file::GetContents(path, &contents).ok()) {
      return Res(INITIALIZATION_ERROR, "Unable to read contents of '" + path + "'");
    }
    (*map)[entry.key()] = std::move(contents);
  }
  *result = map.release();
  return Res();
}

StringMapResourceBuilder::StringMapResourceBuilder()
    : ResourceBuilderBase("StringMap", IndependentFactory<StringMap>(&CreateStringMapResource)) {}

}  // namespace vesko
