// Linux stand-in for liblog's __android_log_write.
#include "base/android_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace base_logging {
namespace {

std::mutex& HookMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
AndroidLogHook& Hook() {
  static AndroidLogHook* hook = new AndroidLogHook;
  return *hook;
}

char PriorityLetter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

}  // namespace

void SetAndroidLogHook(AndroidLogHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace base_logging

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  using namespace base_logging;
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    if (Hook()) Hook()(prio, tag, text);
  }
  // One entry is one line, "E/tag: text", the same on standard error and in
  // the file. The whole line goes out in one write, so that lines of threads
  // logging at once do not interleave.
  std::string line;
  line.reserve(std::strlen(tag) + std::strlen(text) + 5);
  line.push_back(PriorityLetter(prio));
  line.push_back('/');
  line.append(tag);
  line.append(": ");
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  const char* path = std::getenv("SPEECH_ANDROID_LOG_FILE");
  if (path != nullptr && *path != '\0') {
    if (FILE* f = std::fopen(path, "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  return 1;
}
