// Factories that turn one message type into a resource: from its extension
// of the definition's Params, or from a file named by vesko.ProtoParams.
#ifndef SPEECH_VESKO3_RESOURCE_PROTO_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_PROTO_RESOURCE_H_

#include <memory>
#include <string>

#include "base/logging.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/resource/proto_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// For a message T that extends vesko.Params as T::id.
template <typename T>
Res ProtoResourceFromParams(const Params& params, const Dirs& /*dirs*/, T** out) {
  if (!params.HasExtension(T::id)) {
    LOG(ERROR) << "Invalid paramter: "
               << "does not contain proto specific extension";
    return Res(INITIALIZATION_ERROR, "");
  }
  *out = new T(params.GetExtension(T::id));
  return Res();
}

template <typename T>
Res ProtoSessionResourceFromParams(const Params& params,
                                   const ResourceManager& /*manager*/, T** out) {
  return ProtoResourceFromParams<T>(params, Dirs(), out);
}

// For any message T, read from ProtoParams.filename on dirs.
template <typename T>
Res ProtoResourceFromFile(const Params& params, const Dirs& dirs, T** out) {
  if (!params.HasExtension(ProtoParams::id)) {
    LOG(ERROR) << "Invalid paramter -- does not contain ProtoParams";
    return Res(INITIALIZATION_ERROR,
               "params do not contain vesko.ProtoParams, which names the file");
  }
  const ProtoParams& proto_params = params.GetExtension(ProtoParams::id);
  if (proto_params.filename().empty()) {
    LOG(ERROR) << "Invalid ProtoParams - filename not specified";
    return Res(INITIALIZATION_ERROR, "vesko.ProtoParams has no filename");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(proto_params.filename(), dirs, &path));
  auto message = std::make_unique<T>();
  Res status = proto_params.binary() ? ReadBinaryProto(path, message.get())
                                     : ReadTextProto(path, message.get());
  if (status.code() != 0) return status;
  *out = message.release();
  return Res();
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_PROTO_RESOURCE_H_
