/*
 * Loads a feature transform from a params block: the file name is resolved on the directories, the
 * file is mapped through the transform's own handle, and Init then copies the numbers out of the
 * mapping. Each step returns its own error status, and the output pointer is written only after
 * the last one succeeds, so a failed load leaves the caller's pointer as it was. The prefetcher
 * goes through the same handle later.
 */
#include "speech/vesko3/resource/lintrans_resource.h"

#include <memory>
#include <string>

#include "speech/portable/core/path.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/lintrans_params.pb.h"

namespace vesko {

Res LoadFloatLintrans(const Params& params, const Dirs& dirs,
                      MMapLintrans<float>** out) {
  if (!params.HasExtension(LintransParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain LintransParams");
  }
  const LintransParams& lintrans_params = params.GetExtension(LintransParams::id);
  if (lintrans_params.filename().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid LintransParams - filename not specified");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(lintrans_params.filename(), dirs, &path));
  // The unique_ptr frees the transform on every early return below; release() at the end passes
  // ownership to the caller.
  auto lintrans = std::make_unique<MMapLintrans<float>>();
  RETURN_IF_ERROR(lintrans->mutable_handle()->Open(path));
  const speech::MMapHandle& handle = *lintrans->mutable_handle();
  // An empty file maps to no bytes and holds no chunk.
  if (handle.size() == 0) {
    return Res(INITIALIZATION_ERROR,
               "Lintrans corrupted: " + path + ": the file is empty");
  }
  if (!lintrans->Init(handle.data(), handle.size())) {
    return Res(INITIALIZATION_ERROR, "Lintrans corrupted: " + path);
  }
  *out = lintrans.release();
  return Res();
}

FloatLintransResourceBuilder::FloatLintransResourceBuilder()
    : ResourceBuilderBase("FloatLintrans",
                          IndependentFactory<MMapLintrans<float>>(&LoadFloatLintrans)) {}

void FloatLintransRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  const auto* lintrans = resource<MMapLintrans<float>>();
  // A null lookup makes the prefetch a no-op.
  if (lintrans != nullptr) lintrans->Prefetch(callback);
}

}  // namespace vesko
