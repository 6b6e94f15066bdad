// Per-module verbose levels of the phone recognizer. A VLOG site resolves its
// level once per change of the pattern list (base_logging::VLogSite) from the
// newest pattern that matches its module: the source file's base name up to
// its first '.', without a trailing "-inl".
#ifndef BASE_VLOG_IS_ON_H_
#define BASE_VLOG_IS_ON_H_

#include <string>
#include <string_view>

// Sets the level of `pattern` and returns the previous one. A pattern with a
// '/' matches the path up to the module name, others the module name alone;
// '*' and '?' are globs. A glob entry that already matches `pattern`
// supplies the previous level and is left unchanged, and nothing is added.
int SetModuleVerboseLevel(const std::string& pattern, int level);

// Applies "pattern=level,pattern=level,..."; items whose level is not a
// number are skipped. Always returns true.
bool ApplyVmoduleSetting(const std::string& text);

// '?' matches any one character, '*' any run (also empty).
bool GlobMatch(std::string_view pattern, std::string_view text);

#endif  // BASE_VLOG_IS_ON_H_
