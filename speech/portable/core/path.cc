/*
 * Joins path components and resolves a resource name by probing candidate paths in a fixed order.
 * Each joined candidate is tested with Exists, and the first hit ends the search, so the order of
 * the directories decides between duplicates. Failure is reported through the returned status,
 * with *path left empty.
 */
#include "speech/portable/core/path.h"

#include <unistd.h>

#include "absl/strings/str_join.h"
#include "base/logging.h"
#include "base/stringprintf.h"

namespace internal_path {

std::string JoinPathImpl(bool restart,
                         std::initializer_list<std::string_view> components) {
  std::string result;
  bool started = false;
  for (std::string_view component : components) {
    if (component.empty()) continue;
    const bool absolute = component.front() == '/';
    if (!started || (restart && absolute)) {
      result.assign(component.data(), component.size());
      started = true;
      continue;
    }
    // result is not empty here, since started is set only with a non-empty component, so back() is
    // valid.
    const bool ends_with_slash = result.back() == '/';
    if (ends_with_slash && absolute) {
      // Drops one slash, not all repeated ones: "a//" and "//b" give "a///b".
      result.append(component.data() + 1, component.size() - 1);
    } else if (!ends_with_slash && !absolute) {
      result.push_back('/');
      result.append(component.data(), component.size());
    } else {
      result.append(component.data(), component.size());
    }
  }
  return result;
}

}  // namespace internal_path

namespace {

// F_OK asks only whether the path resolves, so a hit may still be unreadable.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

speech::Res FindFileOnPath(const std::string& name,
                           const std::list<std::string>& directories,
                           std::string* path) {
  CHECK(path != nullptr);
  // path must not point to name or to one of the directories, which would be erased here before
  // use.
  path->clear();
  for (const std::string& dir : directories) {
    std::string candidate = JoinPath("", dir, name);
    if (Exists(candidate)) {
      *path = std::move(candidate);
      return speech::Res::OK();
    }
  }
  if (Exists(name)) {
    *path = name;
    return speech::Res::OK();
  }
  // An absolute name is also looked for with each directory inserted after
  // its first component.
  const std::string::size_type split = name.size() >= 2 && name[0] == '/'
                                           ? name.find('/', 1)
                                           : std::string::npos;
  // "/data/x/am.bin" splits into "/data" and "x/am.bin"; "/am.bin" has no second slash and skips
  // this step.
  if (split != std::string::npos) {
    const std::string head = name.substr(0, split);
    const std::string rest = name.substr(split + 1);
    for (const std::string& dir : directories) {
      std::string candidate = JoinPath(head, dir, rest);
      if (Exists(candidate)) {
        *path = std::move(candidate);
        return speech::Res::OK();
      }
    }
  }
  const std::string joined = absl::StrJoin(directories, ":");
  return speech::Res(speech::FILE_NOT_FOUND,
                     base::StringPrintf("file %s not found on path %s",
                                        name.c_str(), joined.c_str()));
}
