/*
 * Builds a MaxEntRuntime from the files named in the params and passes that function to the
 * resource builder as its factory. The factory finds and parses the model file, does the same for
 * the normaliser file if one is named, and hands the results to Init. A step that fails ends the
 * build with its status.
 */
#include "speech/vesko3/classifier/maxent_runtime_resource.h"

#include <memory>
#include <string>

#include "base/logging.h"
#include "speech/decoder/confidence/feature_normalizer.pb.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/classifier/maxent_runtime_resource.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// One file_format governs the model and the normaliser file.
Res ReadMessage(const std::string& path, bool binary, google::protobuf::Message* message) {
  CHECK_NOTNULL(message);
  return binary ? ReadBinaryProto(path, message) : ReadTextProto(path, message);
}

Res MaxEntRuntimeFromParams(const Params& params, const Dirs& dirs, MaxEntRuntime** out) {
  if (!params.HasExtension(MaxEntRuntimeParams::id)) {
    return Res(INITIALIZATION_ERROR, "Invalid params - does not contain MaxEntRuntimeParams");
  }
  const MaxEntRuntimeParams& maxent = params.GetExtension(MaxEntRuntimeParams::id);
  if (maxent.filename().empty()) {
    return Res(INITIALIZATION_ERROR, "Invalid MaxEntRuntimeParams - filename not specified");
  }
  // Any format other than BINARY_PROTO is read as text.
  const bool binary = maxent.file_format() == MaxEntRuntimeParams::BINARY_PROTO;
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(maxent.filename(), dirs, &path));
  MaxEntRuntimeProto model;
  RETURN_IF_ERROR(ReadMessage(path, binary, &model));

  // Held by a unique_ptr until the end, so an early return frees the runtime and leaves *out
  // untouched; on success release() hands ownership to the caller.
  auto runtime = std::make_unique<MaxEntRuntime>();
  if (!maxent.feature_normalizer_filename().empty()) {
    std::string normalizer_path;
    RETURN_IF_ERROR(FindFileOnPath(maxent.feature_normalizer_filename(), dirs, &normalizer_path));
    speech::FeatureNormalizerParams normalizer;
    RETURN_IF_ERROR(ReadMessage(normalizer_path, binary, &normalizer));
    // Init copies the normaliser, so the address of this local is enough.
    RETURN_IF_ERROR(runtime->Init(model, &normalizer));
  } else {
    RETURN_IF_ERROR(runtime->Init(model, nullptr));
  }
  *out = runtime.release();
  return Res();
}

}  // namespace

MaxEntRuntimeResourceBuilder::MaxEntRuntimeResourceBuilder()
    : ResourceBuilderBase("MaxEntRuntime",
                          IndependentFactory<MaxEntRuntime>(&MaxEntRuntimeFromParams)) {}

}  // namespace vesko
