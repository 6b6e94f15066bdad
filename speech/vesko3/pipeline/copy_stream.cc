/*
 * Implements a read that delegates to the connected input and a write that appends under a lock,
 * and registers both classes so that they can be created by name.
 */
#include "speech/vesko3/pipeline/copy_stream.h"

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res CopyStream::Read(ObjectPtr* out) {
  if (input() == nullptr) {
    LOG(ERROR) << "CopyStream '" << name() << "' not connected";
    return Res(INITIALIZATION_ERROR, "");
  }
  return input()->Read(out);
}

Res VectorOutputStream::Write(ObjectPtr object) {
  // The lock covers writers only: items() returns the shared pointer without taking it.
  MutexLock lock(&mu_);
  items_->values.push_back(std::move(object));
  return Res();
}

REGISTER_CLASS(CopyStream);
REGISTER_CLASS(VectorOutputStream);

}  // namespace vesko
