// The registry of module initializers: type -> (name -> registration).
#include "base/zorbelinit.h"

#include <absl/synchronization/mutex.h>

#include <map>

#include "base/logging.h"

namespace {

// The pointer shows who owns the name; the flag shows that a registration has completed.
struct InitializerData {
  ModuleInitializer* initializer_obj = nullptr;
  bool initializer_obj_constructed = false;
};

struct TypeData {
  std::map<std::string, InitializerData> initializers;
  bool some_have_run = false;
};

struct Registry {
  absl::Mutex mu;
  std::map<std::string, TypeData> types;
};

Registry& GetRegistry() {
  // Created on first use because initializers may be globals in other source files, whose
  // construction order is not fixed. It is never deleted, so it stays usable during exit.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

ModuleInitializer::ModuleInitializer(const char* type, const char* name,
                                     Function function)
    : type_(type), name_(name), function_(function) {
  // Comes after the members are set, since registration reads the type and name. The registry
  // keeps the pointer, so the object must live as long as lookups may use it.
  RegisterModuleInitializer(this);
}

void RegisterModuleInitializer(ModuleInitializer* init) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  TypeData& type = registry.types[init->type()];
  // Being late is logged but does not stop the registration below.
  if (type.some_have_run) {
    base_logging::LogMessage("base/zorbelinit", 178, base_logging::ERROR).stream()
        << "Registering initializer '" << init->name()
        << "' too late: some initializers of type '" << init->type()
        << "' have executed";
  }
  // A new name gets an empty entry here, so a null object means the name is free.
  InitializerData* idata = &type.initializers[init->name()];
  if (idata->initializer_obj == nullptr) {
    idata->initializer_obj = init;
  } else if (std::string* failure = base_logging::Check_EQImpl(
                 idata->initializer_obj, init, "idata->initializer_obj == init")) {
    base_logging::LogMessageFatal("base/zorbelinit", 186, *failure).stream()
        << "There is more than one initializer with name '" << init->name() << "'";
  }
  // Catches the same object registered twice: its pointer equals the stored one, so the comparison
  // above passes and only the flag tells.
  if (idata->initializer_obj_constructed) {
    base_logging::LogMessageFatal("base/zorbelinit", 317,
                                  "!idata->initializer_obj_constructed")
            .stream()
        << ": Multiple occurrences of initializer '" << init->name() << "'";
  }
  idata->initializer_obj_constructed = true;
}

namespace zorbel_internal {

void MarkInitializersRunForTesting(const std::string& type) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  registry.types[type].some_have_run = true;
}

bool HasInitializer(const std::string& type, const std::string& name) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  // Uses find, as indexing would add an empty type for a mere question.
  auto it = registry.types.find(type);
  return it != registry.types.end() && it->second.initializers.count(name) > 0;
}

}  // namespace zorbel_internal
