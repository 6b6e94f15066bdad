/*
 * Joins two inputs by reading the second to its end before passing on the first. Connect fills the
 * two slots in call order, and Read returns an error until both are set. Once drained_ is true,
 * later reads go straight to the first input.
 */
#include "speech/vesko3/pipeline/delay_stream.h"

#include <utility>

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res DelayStream::Connect(std::shared_ptr<InputStream> input) {
  // A null input leaves its slot empty, so the next call fills the same slot.
  if (first_ == nullptr) {
    first_ = std::move(input);
  } else if (second_ == nullptr) {
    second_ = std::move(input);
  } else {
    return Res(STREAM_NOT_CONNECTABLE,
               "Can't connect more than 2 streams to DelayStream");
  }
  return Res::OK();
}

Res DelayStream::Read(ObjectPtr* out) {
  if (first_ == nullptr || second_ == nullptr) {
    return Res(INITIALIZATION_ERROR,
               "Exactly two streams must be connected to DelayStream");
  }
  while (!drained_) {
    ObjectPtr dropped;
    Res status = second_->Read(&dropped);
    if (status.Is(END_OF_STREAM)) {
      drained_ = true;
    } else if (status.IsError()) {
      return status;
    }
  }
  return first_->Read(out);
}

REGISTER_CLASS(DelayStream);

}  // namespace vesko
