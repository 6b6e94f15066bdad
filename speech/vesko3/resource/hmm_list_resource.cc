/*
 * Builds an HMM list from the file named in its parameters. The loader checks the parameters,
 * resolves the name against the directories, maps the file and lays the list over the mapping. The
 * builder passes that loader to its base class under the name "HmmList".
 */
#include "speech/vesko3/resource/hmm_list_resource.h"

#include <memory>
#include <string>

#include "base/logging.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/hmm_list_params.pb.h"

namespace vesko {

Res LoadHmmList(const Params& params, const Dirs& dirs, speech::HmmList** out) {
  if (!params.HasExtension(HmmListParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain HmmListParams");
  }
  const HmmListParams& list_params = params.GetExtension(HmmListParams::id);
  if (list_params.binary_filename().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid HmmListParams - binary_filename not specified");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(list_params.binary_filename(), dirs, &path));
  auto list = std::make_unique<MMapHmmList>();
  // The mapping belongs to the list whose entries point into it, so both share one lifetime and an
  // early return destroys them together.
  speech::MMapHandle* handle = list->mutable_handle();
  const Res opened = handle->Open(path);
  if (opened.IsError()) {
    LOG(WARNING) << "Failed to mmap file: " << path;
    return Res(INITIALIZATION_ERROR, "Failed to read mmap structure from file: " +
                                         path + ": " + opened.Message());
  }
  // An empty file maps to no bytes and holds no chunk.
  if (handle->size() == 0) {
    return Res(INITIALIZATION_ERROR, "Failed to read mmap structure from file: " +
                                         path + ": the file is empty");
  }
  if (!list->Init(handle->data(), handle->size())) {
    return Res(INITIALIZATION_ERROR,
               "Failed to read mmap structure from file: " + path);
  }
  *out = list.release();
  // The caller now owns the list. The out pointer is written on success only, so after an error it
  // keeps its earlier value.
  return Res();
}

HmmListResourceBuilder::HmmListResourceBuilder()
    : ResourceBuilderBase("HmmList",
                          IndependentFactory<speech::HmmList>(&LoadHmmList)) {}

}  // namespace vesko
