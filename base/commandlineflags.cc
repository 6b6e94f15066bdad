// Flag helpers of the phone recognizer: its settings, the validator table and
// the usage configuration.
#include "base/commandlineflags.h"

#include <absl/flags/flag.h>
#include <absl/flags/usage_config.h>
#include <absl/synchronization/mutex.h>

#include <map>

#include "base/logging.h"
#include "base/vlog_is_on.h"
#include "base/zorbelinit.h"

ABSL_FLAG(std::string, vmodule, "",
          "Per-module verbose levels: comma-separated pattern=level items.");
ABSL_FLAG(std::string, rnnt_inference_log_dir, "",
          "Directory for inference logs of the RNN-T streams; empty for none.");
ABSL_FLAG(std::string, speech_fst_search_debug_write_lattice_path, "",
          "File the lattice inspector writes search lattices to; empty for none.");
// Command lines that still set this flag are accepted, and the value is ignored.
ABSL_RETIRED_FLAG(bool, tracer_debug_refcounts, false, "retired");

namespace {

constexpr char kSourceTreeMarker[] = "speech_engine/";

// The name is kept as a pointer, so its text must outlive the table; the string literals used here
// do. A null validate means that no validator is registered.
struct FlagEntry {
  const char* name;
  FlagValidateFunction validate = nullptr;
};

// Entries are keyed by the address of the flag object, not by its name; mu guards the map.
struct FlagTable {
  absl::Mutex mu;
  std::map<const void*, FlagEntry> flags;
};

FlagTable& Flags() {
  // Created on first use and never freed, so it is ready for static initializers in whatever order
  // they run, and still there during exit.
  static FlagTable* table = new FlagTable;
  return *table;
}

bool ValidateVmodule(const char* /*flag_name*/, const std::string& value) {
  return ApplyVmoduleSetting(value);
}

void InitializeLogging() { ApplyVmoduleSetting(absl::GetFlag(FLAGS_vmodule)); }

// Start-up, in order: the usage configuration, then the vmodule setting with
// its validator and the "logging" initializer that would apply it.
struct InstallFlags {
  InstallFlags() {
    absl::FlagsUsageConfig config;
    config.normalize_filename = [](absl::string_view file) {
      return NormalizeFlagFileName(std::string_view(file.data(), file.size()));
    };
    absl::SetFlagsUsageConfig(config);
    // A flag's address has to be registered before its validator, because RegisterValidateFunction
    // refuses an address it does not find.
    RegisterFlagAddress(&FLAGS_vmodule, "vmodule");
    RegisterFlagAddress(&FLAGS_rnnt_inference_log_dir, "rnnt_inference_log_dir");
    RegisterFlagAddress(&FLAGS_speech_fst_search_debug_write_lattice_path,
                        "speech_fst_search_debug_write_lattice_path");
    RegisterValidateFunction(&FLAGS_vmodule, ValidateVmodule);
  }
};
// Objects in one source file are initialized in the order of their definitions, so this runs after
// the flags above and before logging_initializer.
InstallFlags install_flags;
ModuleInitializer logging_initializer("module", "logging", InitializeLogging);

}  // namespace

void RegisterFlagAddress(const void* flag, const char* name) {
  FlagTable& table = Flags();
  absl::MutexLock lock(&table.mu);
  // emplace keeps an existing entry, so registering an address again changes neither its name nor
  // its validator.
  table.flags.emplace(flag, FlagEntry{name});
}

bool RegisterValidateFunction(const void* flag, FlagValidateFunction validate) {
  FlagTable& table = Flags();
  absl::MutexLock lock(&table.mu);
  auto it = table.flags.find(flag);
  if (it == table.flags.end()) {
    base_logging::LogMessage("base/commandlineflags", 943, base_logging::WARNING).stream()
        << "Ignoring RegisterValidateFunction() for flag pointer " << flag
        << ": no flag found at that address";
    return false;
  }
  FlagEntry& entry = it->second;
  // Only a different function over an existing one is refused. Registering the same one again
  // succeeds, and null removes it, so a replacement takes a call with null first.
  if (entry.validate != nullptr && validate != nullptr && entry.validate != validate) {
    base_logging::LogMessage("base/commandlineflags", 951, base_logging::WARNING).stream()
        << "Ignoring RegisterValidateFunction() for flag '" << entry.name
        << "': validate-fn already registered";
    return false;
  }
  entry.validate = validate;
  return true;
}

std::string NormalizeFlagFileName(std::string_view file) {
  const size_t marker = file.find(kSourceTreeMarker);
  if (marker != std::string_view::npos) {
    // sizeof counts the terminating zero, hence the - 1. The name "/a/speech_engine//base/x.cc"
    // becomes "/base/x.cc" here and "base/x.cc" once leading slashes are dropped; a name without
    // the marker loses only its leading slashes.
    file.remove_prefix(marker + sizeof(kSourceTreeMarker) - 1);
  }
  const size_t start = file.find_first_not_of('/');
  // Nothing is left when the name is empty, consists of slashes or ends with the marker.
  if (start == std::string_view::npos) return "";
  return std::string(file.substr(start));
}
