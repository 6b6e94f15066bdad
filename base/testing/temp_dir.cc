#include "base/testing/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace testing_support {
namespace {

struct Made {
  std::mutex mu;
  pid_t owner = 0;
  std::vector<std::string> dirs;
};

// Never destroyed: the exit handler runs after static destructors may have.
Made& Registry() {
  static Made* made = new Made;
  return *made;
}

void RemoveMadeDirs() {
  Made& made = Registry();
  std::lock_guard<std::mutex> lock(made.mu);
  if (made.owner != getpid()) return;
  for (const std::string& dir : made.dirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  made.dirs.clear();
}

}  // namespace

std::string MakeTempDir(const std::string& prefix) {
  const char* root = std::getenv("TEST_TMPDIR");
  if (root == nullptr || *root == '\0') root = std::getenv("TMPDIR");
  std::string pattern =
      std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/" + prefix + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  Made& made = Registry();
  std::lock_guard<std::mutex> lock(made.mu);
  if (made.owner != getpid()) {
    // First directory of this process (or of a forked child): only the
    // child's own directories are its to remove.
    const bool first = made.owner == 0;
    made.owner = getpid();
    made.dirs.clear();
    if (first) std::atexit(RemoveMadeDirs);
  }
  made.dirs.push_back(pattern);
  return pattern;
}

}  // namespace testing_support
