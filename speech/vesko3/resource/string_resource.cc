/*
 * Makes a string from an inline value or from a file found through dirs, and hands the caller a
 * heap object to own. The builder exposes this under the name "String".
 */
#include "speech/vesko3/resource/string_resource.h"

#include <memory>

#include "base/logging.h"
#include "file/file.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/string_params.pb.h"

namespace vesko {

Res CreateStringResource(const Params& params, const Dirs& dirs, std::string** result) {
  CHECK_NOTNULL(result);
  // An absent extension reads as a message with neither field set.
  const StringResourceParams& string_params = params.GetExtension(StringResourceParams::id);
  // Equal flags mean both fields are set or neither is, so one comparison rejects both cases. Past
  // this point, no value means there is a filename.
  if (string_params.has_filename() == string_params.has_value()) {
    return Res(INITIALIZATION_ERROR,
               "StringResourceParams must specify exactly one of filename or value");
  }
  if (string_params.has_value()) {
    *result = new std::string(string_params.value());
    return Res();
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(string_params.filename(), dirs, &path));
  // Owned locally until the read succeeds, so a failed read frees the buffer.
  auto contents = std::make_unique<std::string>();
  if (!file::GetContents(path, contents.get()).ok()) {
    return Res(INITIALIZATION_ERROR, "Unable to read contents of '" + path + "'");
  }
  *result = contents.release();
  return Res();
}

StringResourceBuilder::StringResourceBuilder()
    : ResourceBuilderBase("String", IndependentFactory<std::string>(&CreateStringResource)) {}

}  // namespace vesko
