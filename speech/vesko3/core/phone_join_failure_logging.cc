// The phone recognizer logs a failed thread join at ERROR.
#include <string>

#include "base/logging.h"
#include "speech/vesko3/core/thread.h"

namespace vesko {
namespace {

void LogJoinFailure(const std::string& text) {
  LOG(ERROR) << "Thread join failed: " << text;
}

[[maybe_unused]] const bool kInstalled = (SetJoinFailureReporter(&LogJoinFailure), true);

}  // namespace
}  // namespace vesko
