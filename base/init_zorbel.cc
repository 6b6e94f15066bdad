// Module initializers that the command-line start-up would need, and the
// handler of pure virtual calls.
#include "base/init_zorbel.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "base/logging.h"
#include "base/zorbelinit.h"

namespace {

constexpr char kPureVirtualReference[] =
    " During construction and destruction an object has the dynamic type of "
    "the class whose constructor or destructor runs, so a virtual call reaches "
    "that class's own method, which is pure here.";

// The library never parses a command line, so neither state is ever set and
// neither initializer below is ever run.
bool doing_command_line_flags_parsing = false;
bool after_command_line_flags_parsing = false;

void CommandLineFlagsParsing() {
  if (!doing_command_line_flags_parsing) {
    base_logging::LogMessageFatal("base/init_zorbel", 692,
                                  "doing_command_line_flags_parsing")
            .stream()
        << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): "
           "InitZorbel does it for you.";
  }
}

void CommandLineFlagsParsed() {
  if (!after_command_line_flags_parsing) {
    base_logging::LogMessageFatal("base/init_zorbel", 703,
                                  "after_command_line_flags_parsing")
            .stream()
        << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): "
           "InitZorbel does it for you.";
  }
}

ModuleInitializer command_line_flags_parsing("module", "command_line_flags_parsing",
                                             CommandLineFlagsParsing);
ModuleInitializer command_line_flags_parsed("module", "command_line_flags_parsed",
                                            CommandLineFlagsParsed);

}  // namespace

namespace zorbel_internal {

void ReportPureVirtualCall(const char* class_name) {
  if (class_name != nullptr && *class_name != '\0') {
    base_logging::LogMessageFatal("base/init_zorbel", 1425).stream()
        << "Pure virtual method called: a pure virtual method on class "
        << class_name << " was invoked in a constructor or destructor."
        << kPureVirtualReference;
  }
  base_logging::LogMessageFatal("base/init_zorbel", 1429).stream()
      << "Pure virtual method called: a pure virtual method was invoked in a "
         "constructor or destructor."
      << kPureVirtualReference;
}

}  // namespace zorbel_internal

void PureVirtualCalled(const void* object) {
  // typeid of a null object would throw; nothing can catch it here.
  if (object == nullptr) std::terminate();
  // The type information sits just before the address points of the vtable.
  const void* vtable = *static_cast<const void* const*>(object);
  const std::type_info* type = static_cast<const std::type_info* const*>(vtable)[-1];
  const char* name = type != nullptr ? type->name() : nullptr;
  if (name == nullptr || *name == '\0') zorbel_internal::ReportPureVirtualCall(nullptr);
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string class_name = name;
  if (status == 0 && demangled != nullptr) {
    class_name.assign(demangled, std::min<size_t>(std::strlen(demangled), 127));
  }
  std::free(demangled);
  zorbel_internal::ReportPureVirtualCall(class_name.c_str());
}

// The library's own handler; the run-time library calls it without the
// object, so the report names no class. <cxxabi.h> declares it with default
// visibility; the library's export map keeps it local.
extern "C" void __cxa_pure_virtual() {
  zorbel_internal::ReportPureVirtualCall(nullptr);
}
