// Path joining and the search of a resource file on a list of directories.
#ifndef SPEECH_PORTABLE_CORE_PATH_H_
#define SPEECH_PORTABLE_CORE_PATH_H_

#include <initializer_list>
#include <list>
#include <string>
#include <string_view>

#include "speech/common/status.h"

namespace internal_path {
// Joins the components; with restart, an absolute component replaces what
// was joined before it.
std::string JoinPathImpl(bool restart,
                         std::initializer_list<std::string_view> components);
}  // namespace internal_path

// Joins path components with exactly one "/" between neighbours. Empty
// components are skipped; an absolute component does not restart the path:
// JoinPath("", "/models", "am.bin") is "/models/am.bin",
// JoinPath("/models/", "/am.bin") is "/models/am.bin" and
// JoinPath("/a", "/b") is "/a/b".
template <typename... Components>
std::string JoinPath(const Components&... components) {
  return internal_path::JoinPathImpl(false, {std::string_view(components)...});
}

// As JoinPath, except that an absolute component replaces everything joined
// before it: JoinPathRestarting("/a", "/b") is "/b".
template <typename... Components>
std::string JoinPathRestarting(const Components&... components) {
  return internal_path::JoinPathImpl(true, {std::string_view(components)...});
}

// Resolves the resource file name against the directories, in this order:
// the first directory D in which JoinPath("", D, name) exists; name itself
// when it exists; for an absolute name "/head/rest", the first directory D
// for which JoinPath("/head", D, "rest") exists. Anything that exists counts,
// directories included. On success *path holds the result; otherwise *path
// is empty and the status is speech::FILE_NOT_FOUND with
// "file <name> not found on path <directories joined with ':'>".
speech::Res FindFileOnPath(const std::string& name,
                           const std::list<std::string>& directories,
                           std::string* path);

#endif  // SPEECH_PORTABLE_CORE_PATH_H_
