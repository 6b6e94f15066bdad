/*
 * Joins several inputs step by step. Read has JoinInputStream gather one object per input, then
 * holds every entry against entry 0: either none is a signal and the whole vector goes out, or all
 * are equal signals and one goes out for all. Any other mix returns UNEXPECTED_INPUT naming the
 * two inputs that disagree.
 */
#include "speech/vesko3/frontend/base/join_signal_stream.h"

#include <sstream>
#include <utility>

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {

Res JoinSignalStream::Read(ObjectPtr* out) {
  ObjectPtr object;
  RETURN_IF_ERROR(JoinInputStream::Read(&object));
  const auto& in = inputs();
  // Without inputs there is no entry 0 to compare, so what the base returned is passed on as it
  // is.
  if (in.empty()) {
    *out = std::move(object);
    return Res();
  }
  // The cast is unchecked: it relies on the base returning a Joined with one value per input. A
  // null signal below means that input 0 delivered data.
  auto joined = std::static_pointer_cast<const Joined>(object);
  auto signal = std::dynamic_pointer_cast<const Signal>(joined->values[0]);
  for (size_t i = 1; i < in.size(); ++i) {
    const auto* maybe_signal =
        dynamic_cast<const Signal*>(joined->values[i].get());
    // Inputs that disagree on whether (or which) signal comes now cannot be
    // joined: the definition feeds this stream branches of different
    // utterance structure.
    std::ostringstream mismatch;
    if (signal != nullptr && maybe_signal == nullptr) {
      mismatch << "input 0 ('" << in[0]->name() << "') emitted the signal " << *signal
               << " but input " << i << " ('" << in[i]->name()
               << "') emitted a non-signal at the same time";
    } else if (signal != nullptr && !(*signal == *maybe_signal)) {
      mismatch << "input 0 ('" << in[0]->name() << "') emitted the signal " << *signal
               << " but input " << i << " ('" << in[i]->name() << "') emitted the signal "
               << *maybe_signal << " at the same time";
    } else if (signal == nullptr && maybe_signal != nullptr) {
      mismatch << "input 0 ('" << in[0]->name() << "') emitted a non-signal but input " << i
               << " ('" << in[i]->name() << "') emitted the signal " << *maybe_signal
               << " at the same time";
    }
    // The write position is above 0 only when one of the branches wrote a message, so the first
    // disagreeing input ends the read.
    if (mismatch.tellp() > 0) {
      return Res(UNEXPECTED_INPUT, "Stream '" + name() + "': " + mismatch.str());
    }
  }
  if (signal != nullptr) {
    *out = std::move(signal);
  } else {
    *out = std::move(joined);
  }
  // With a single input the loop never runs, and a signal still leaves unwrapped.
  return Res();
}

REGISTER_CLASS(JoinSignalStream);

}  // namespace vesko
