// The phone recognizer's verbose diagnostics of the chunk container and of
// page prefetching, shown only when enabled for their source files.
#include <filesystem>
#include <fstream>
#include <string>

#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/aligned_alloc.h"
#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/writer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs a container over two chunks, a lookup of a missing name and a
// prefetch of a file; the captured text.
std::string Diagnostics() {
  std::string bytes;
  mirrordata::AppendChunk("ab", "xyz", &bytes);
  mirrordata::AppendChunk("name", std::string(20, 'q'), &bytes);
  speech::TestLogCapture capture;
  // 16-byte aligned, as the container requires.
  auto* buffer = static_cast<char*>(AlignedAlloc(16, bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buffer);
  DataMap map;
  EXPECT_TRUE(map.Init(buffer, bytes.size()));
  EXPECT_FALSE(map.Find("missing", nullptr, nullptr));

  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("phone_verbose_test_" + std::to_string(::getpid()))).string();
  std::ofstream(path, std::ios::binary) << std::string(10000, '\1');
  speech::MMapHandle handle;
  EXPECT_TRUE(handle.Open(path).ok());
  handle.Prefetch(nullptr);
  std::filesystem::remove(path);
  AlignedFree(buffer);
  return capture.Text();
}

TEST(PhoneVerboseTest, ShownOnlyWhenEnabledForTheSourceFile) {
  EXPECT_THAT(Diagnostics(), Not(HasSubstr("DataMap")));
  const int data_map = SetModuleVerboseLevel("data_map", 1);
  const int mmap_handle = SetModuleVerboseLevel("mmap_handle", 1);
  const std::string text = Diagnostics();
  SetModuleVerboseLevel("data_map", data_map);
  SetModuleVerboseLevel("mmap_handle", mmap_handle);
  // "ab": its name and NUL (3 bytes), 1 byte of padding, the 4-byte size
  // and 8 bytes of padding to 16.
  EXPECT_THAT(text, HasSubstr("DataMap chunk 0 \"ab\": metadata 16 bytes, realigned by 9"));
  EXPECT_THAT(text, HasSubstr("DataMap chunk 1 \"name\""));
  EXPECT_THAT(text, HasSubstr("DataMap element \"missing\" not found"));
  // 10000 bytes of 1 touch three 4096-byte pages.
  EXPECT_THAT(text, HasSubstr("touched 3 pages in "));
  EXPECT_THAT(text, HasSubstr(" ms acc=3"));
}

}  // namespace
