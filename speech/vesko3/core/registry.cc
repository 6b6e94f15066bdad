#include "speech/vesko3/core/registry.h"

#include "speech/portable/fst/nlp_fst_light.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "base/logging.h"

namespace speech {
namespace registry_internal {

void DuplicateKey(const std::string& key, const char* file, int line) {
  base_logging::SourceFile source(file);
  base_logging::LogMessage(source.c_str(), line, base_logging::FATAL).stream()
      << "Duplicate class registration: " << key;
  abort();  // Not reached: a FATAL message aborts.
}

}  // namespace registry_internal
}  // namespace speech

namespace vesko {
namespace registry_internal {

void RegisterClassOrDie(const char* name, const char* type_text,
                        ObjectRegistry::Factory factory, const char* file,
                        int line) {
  if (ObjectRegistry::Instance::get()->Register(name, std::move(factory))) {
    return;
  }
  const std::string condition =
      std::string("vesko::ObjectRegistry::Instance::get()->RegisterClass<") +
      type_text + ">( \"" + name + "\")";
  base_logging::SourceFile source(file);
  base_logging::FatalLogMessage(source.c_str(), line, condition).stream()
      << "Duplicate class registration: " << name;
}

void UnregisterClass(const char* name) {
  ObjectRegistry::Instance::get()->Unregister(name);
}

}  // namespace registry_internal

namespace {

// OpenFst stops the process on every error by default. The engine wants
// errors back (an FST with the error property, a failed read) so it can
// report them as statuses; this runs at load, before any FST is touched.
struct FstErrorsNotFatal {
  FstErrorsNotFatal() { FLAGS_fst_error_fatal = false; }
};
const FstErrorsNotFatal fst_errors_not_fatal;

}  // namespace
}  // namespace vesko
