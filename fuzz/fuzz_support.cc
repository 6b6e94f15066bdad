/*
 * Gives fuzzers a check that aborts and a scratch directory for readers that take a file path. The
 * first TempDir call creates the directory and registers its removal at exit.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fuzz {

void Require(bool condition) {
  if (!condition) std::abort();
}

namespace {

void RemoveTempDir() {
  std::error_code error;
  std::filesystem::remove_all(TempDir(), error);
}

}  // namespace

const std::string& TempDir() {
  static const std::string* dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "speech_fuzz_XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr);
    // Never deleted, so the exit handler can still read the path.
    auto* path = new std::string(pattern);
    std::atexit(&RemoveTempDir);
    return path;
  }();
  return *dir;
}

std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = TempDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffered bytes, so the check below also catches a write error that shows
  // only then.
  out.close();
  Require(static_cast<bool>(out));
  return path;
}

}  // namespace fuzz
