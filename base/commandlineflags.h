// Settings of the phone recognizer, kept as Abseil flags. No command line is
// ever parsed in the library, so each keeps its default unless code (or a
// test, with absl::SetFlag) sets it.
#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <absl/flags/declare.h>

#include <string>
#include <string_view>

// Per-module verbose levels, "pattern=level,..." (empty).
ABSL_DECLARE_FLAG(std::string, vmodule);
// Directory for the RNN-T streams' inference logs (empty: none).
ABSL_DECLARE_FLAG(std::string, rnnt_inference_log_dir);
// File the lattice inspector writes lattices to (empty: none).
ABSL_DECLARE_FLAG(std::string, speech_fst_search_debug_write_lattice_path);

// A validator of a string setting. Abseil flags have no validators, so these
// are kept beside them; as no command line is parsed, none is ever called.
using FlagValidateFunction = bool (*)(const char* flag_name, const std::string& value);

// Attaches `validate` to the flag object at `flag` (one of ours). False, with
// a warning, when no flag lives there or another validator is attached.
bool RegisterValidateFunction(const void* flag, FlagValidateFunction validate);

// Makes `flag` known to RegisterValidateFunction under `name`.
void RegisterFlagAddress(const void* flag, const char* name);

// Source file names of flags, shown relative to the source tree: everything
// up to and including the first "speech_engine/" goes, then leading '/'s.
std::string NormalizeFlagFileName(std::string_view file);

#endif  // BASE_COMMANDLINEFLAGS_H_
