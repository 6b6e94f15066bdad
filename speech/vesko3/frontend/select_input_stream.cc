/*
 * Pulls one object per Read from its input and reduces a joined vector to the element at index_,
 * which Init sets. Signals and upstream errors go through unchanged, and nothing is buffered
 * between calls.
 */
#include "speech/vesko3/frontend/select_input_stream.h"

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/select_params.pb.h"

namespace vesko {

Res SelectInputStream::Init(const Params& params) {
  // index_ is written only after the check, so a refused Init leaves the earlier index in force.
  const int32_t index = params.GetExtension(SelectParams::id).index();
  if (index < 0) return Res(INITIALIZATION_ERROR, "index must be >=0");
  index_ = index;
  return Res();
}

Res SelectInputStream::Read(ObjectPtr* out) {
  if (input() == nullptr) {
    return Res(INITIALIZATION_ERROR, name() + ": not connected");
  }
  ObjectPtr object;
  Res res = input()->Read(&object);
  if (res.IsError()) return res;
  if (dynamic_cast<const Signal*>(object.get()) != nullptr) {
    *out = std::move(object);
    return Res();
  }
  const auto* joined = dynamic_cast<const ObjectVector*>(object.get());
  if (joined == nullptr) {
    return Res(UNEXPECTED_INPUT, "Expected ConstObjectVector or Signal");
  }
  // The cast relies on Init refusing negative values. Index 2 with a vector of 2 elements fails
  // here.
  if (static_cast<size_t>(index_) >= joined->values.size()) {
    return Res(UNEXPECTED_INPUT, absl::StrCat("index=", index_, " vector size=",
                                              joined->values.size()));
  }
  *out = joined->values[index_];
  return Res();
}

}  // namespace vesko
