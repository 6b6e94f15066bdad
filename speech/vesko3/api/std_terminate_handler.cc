// Logs why the process terminates through std::terminate, then aborts.
#include <cstdlib>
#include <exception>

#include "base/logging.h"

namespace vesko {
namespace {

// The constructor of a static object installs this handler during static initialisation, so
// nothing has to call it. Rethrowing the current exception is how its type and message are found.
[[noreturn]] void TerminateHandler() {
  std::exception_ptr current = std::current_exception();
  if (current == nullptr) {
    LOG(ERROR) << "std::terminate with empty throw.";
  } else {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      LOG(ERROR) << "std::terminate with exception: " << e.what();
    } catch (...) {
      LOG(ERROR) << "std::terminate with unknown throw type.";
    }
  }
  // A terminate handler must not return to its caller.
  abort();
}

struct InstallTerminateHandler {
  InstallTerminateHandler() { std::set_terminate(&TerminateHandler); }
} install_terminate_handler;

}  // namespace
}  // namespace vesko
