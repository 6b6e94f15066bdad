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
  speech::MMapHandle* handle = list->mutable_handle();
  if (handle->Open(path).IsError()) {
    LOG(WARNING) << "Failed to mmap file: " << path;
    return Res(INITIALIZATION_ERROR,
               "Failed to read mmap structure from file: " + path);
  }
  // An empty file maps to no bytes; it holds no chunk either.
  alignas(16) static constexpr char kNoBytes[16] = {};
  const char* data = handle->data() != nullptr ? handle->data() : kNoBytes;
  if (!list->Init(data, handle->size())) {
    return Res(INITIALIZATION_ERROR,
               "Failed to read mmap structure from file: " + path);
  }
  *out = list.release();
  return Res();
}

HmmListResourceBuilder::HmmListResourceBuilder()
    : ResourceBuilderBase("HmmList",
                          IndependentFactory<speech::HmmList>(&LoadHmmList)) {}

}  // namespace vesko
