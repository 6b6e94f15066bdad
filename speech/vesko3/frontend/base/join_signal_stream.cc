#include "speech/vesko3/frontend/base/join_signal_stream.h"

#include <utility>

#include "base/logging.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {

Res JoinSignalStream::Read(ObjectPtr* out) {
  ObjectPtr object;
  RETURN_IF_ERROR(JoinInputStream::Read(&object));
  const auto& in = inputs();
  if (in.empty()) {
    *out = std::move(object);
    return Res();
  }
  auto joined = std::static_pointer_cast<const Joined>(object);
  auto signal = std::dynamic_pointer_cast<const Signal>(joined->values[0]);
  for (size_t i = 1; i < in.size(); ++i) {
    const auto* maybe_signal =
        dynamic_cast<const Signal*>(joined->values[i].get());
    if (signal != nullptr) {
      CHECK(maybe_signal != NULL)
          << "The first input (0)" << " aka " << in[0]->name()
          << " to this stream emitted a Signal, " << *signal << " but input "
          << i << " aka " << in[i]->name()
          << " emitted a non-Signal at the same time.";
      CHECK_EQ(*signal, *maybe_signal)
          << "The first input (0)" << " aka " << in[0]->name()
          << " to this stream emitted a Signal, " << *signal << " but input "
          << i << " aka " << in[i]->name() << " emitted a different Signal "
          << *maybe_signal << " at the same time.";
    } else if (maybe_signal != nullptr) {
      CHECK_EQ(i, 0) << "Preceding inputs to this stream emitted non-Signals "
                        "at this "
                     << "timestep, but input " << i << " emitted a Signal: "
                     << *maybe_signal;
    }
  }
  if (signal != nullptr) {
    *out = std::move(signal);
  } else {
    *out = std::move(joined);
  }
  return Res();
}

REGISTER_CLASS(JoinSignalStream);

}  // namespace vesko
