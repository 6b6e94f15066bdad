// Named module initializers, registered at start-up by type and name. Nothing
// in the phone recognizer runs them; registration alone checks that names
// are unique.
#ifndef BASE_ZORBELINIT_H_
#define BASE_ZORBELINIT_H_

#include <string>

class ModuleInitializer {
 public:
  using Function = void (*)();

  // Registers itself; a second initializer of the same type and name is fatal.
  ModuleInitializer(const char* type, const char* name, Function function);
  ModuleInitializer(const ModuleInitializer&) = delete;
  ModuleInitializer& operator=(const ModuleInitializer&) = delete;

  const std::string& type() const { return type_; }
  const std::string& name() const { return name_; }
  Function function() const { return function_; }

 private:
  std::string type_;
  std::string name_;
  Function function_;
};

// Puts `init` into the registry (its constructor does this). Registering the
// same object twice is fatal, so is another object under a taken name; a
// type whose initializers have run takes it with an ERROR.
void RegisterModuleInitializer(ModuleInitializer* init);

namespace zorbel_internal {
// Marks the initializers of `type` as run (tests only: nothing runs them).
void MarkInitializersRunForTesting(const std::string& type);
// True when `type` has an initializer `name`.
bool HasInitializer(const std::string& type, const std::string& name);
}  // namespace zorbel_internal

#endif  // BASE_ZORBELINIT_H_
