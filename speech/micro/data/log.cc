/*
 * Formats each message once, passes the text to the hook if one is set, then logs it.
 */
#include "speech/micro/data/log.h"

#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>

#include "base/stringprintf.h"

namespace speech_data {
namespace {

// Allocated once and not deleted, so it stays usable while static objects are destroyed.
std::mutex& HookMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
LogErrorHook& Hook() {
  static LogErrorHook* hook = new LogErrorHook;
  return *hook;
}

}  // namespace

void SetLogErrorHook(LogErrorHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

void LogErrorAt(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  base::StringAppendV(&text, format, args);
  va_end(args);
  {
    // The hook runs under this non-recursive mutex, so it must not call LogErrorAt or
    // SetLogErrorHook itself.
    std::lock_guard<std::mutex> lock(HookMutex());
    if (Hook()) Hook()(text);
  }
  base_logging::LogMessage(file, line, base_logging::ERROR).stream() << text;
}

}  // namespace speech_data
