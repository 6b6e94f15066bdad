/*
 * Drives MMapHandle against real files, which the fixture writes into a temporary directory made
 * for each test and removed afterwards. The tests take a handle through opening, reopening,
 * failing, swapping and prefetching, and compare what is_open, data and size report after each
 * step. CountingStop serves as the stop callback and records how often it was asked. The fatal
 * case needs no file, so it runs outside the fixture.
 */
#include "speech/portable/core/mmap_handle.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/interrupted_callback.h"

namespace speech {
namespace {


// Files in a fresh directory of their own.
class MMapHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "mmap_handle_XXXXXX";
    // mkdtemp replaces the six X's in place, hence the writable buffer; dir_ is set afterwards so
    // that it holds the final name.
    ASSERT_NE(mkdtemp(&templ[0]), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
    return path;
  }

  std::string dir_;
};

// Counts its queries and answers true from the n-th on (never when n is 0).
class CountingStop : public InterruptedCallback {
 public:
  explicit CountingStop(int stop_at) : stop_at_(stop_at) {}
  bool IsInterrupted() const override {
    ++asked_;
    return stop_at_ > 0 && asked_ >= stop_at_;
  }
  int asked() const { return asked_; }

 private:
  const int stop_at_;
  mutable int asked_ = 0;
};

TEST_F(MMapHandleTest, MapsWholeFileAligned) {
  std::string bytes(10000, '\0');
  // The values wrap modulo 256 and, 7 being odd, repeat only every 256 bytes (index 37 gives 259,
  // stored as 3), so bytes shifted by a smaller distance would not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string path = Write("model.bin", bytes);

  MMapHandle handle;
  EXPECT_FALSE(handle.is_open());
  EXPECT_EQ(handle.data(), nullptr);
  ASSERT_TRUE(handle.Open(path).ok());
  EXPECT_TRUE(handle.is_open());
  ASSERT_EQ(handle.size(), bytes.size());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(handle.data()) % 16, 0u);
  EXPECT_EQ(std::string(handle.data(), handle.size()), bytes);

  // A second Open releases the first mapping and maps the new file.
  const std::string other = Write("other.bin", "abc");
  ASSERT_TRUE(handle.Open(other).ok());
  EXPECT_EQ(std::string(handle.data(), handle.size()), "abc");

  handle.Close();
  EXPECT_FALSE(handle.is_open());
  EXPECT_EQ(handle.size(), 0u);
}

TEST_F(MMapHandleTest, OpenFailuresLeaveHandleEmptyAndNameTheCause) {
  const std::string good = Write("good.bin", "data");
  const std::string fifo = dir_ + "/fifo";
  // Nobody writes to this FIFO, so opening it for reading would block; the case passes only
  // because Open checks the file type first.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string unreadable = Write("unreadable.bin", "data");
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  const bool can_read_anything = access(unreadable.c_str(), R_OK) == 0;  // root
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ + "/missing.bin", "not found"},
      {dir_, "a directory, not a regular file"},
      {fifo, "a FIFO, not a regular file"},
      {"/dev/zero", "a character device, not a regular file"},
      {unreadable, "not readable"},
  };
  for (const auto& [path, cause] : cases) {
    if (path == unreadable && can_read_anything) continue;
    MMapHandle handle;
    // Starting from a mapped file shows that a failed Open drops the earlier mapping too; a fresh
    // handle would be empty anyway.
    ASSERT_TRUE(handle.Open(good).ok());
    const Res res = handle.Open(path);
    EXPECT_TRUE(res.Is(MMAP_READ_ERROR)) << path;
    EXPECT_EQ(std::string(res.Message()), "Can't open: " + path + ": " + cause);
    EXPECT_FALSE(handle.is_open());
    EXPECT_EQ(handle.data(), nullptr);
    EXPECT_EQ(handle.size(), 0u);
  }
}

TEST_F(MMapHandleTest, EmptyFileOpensQuietlyWithNothingToPrefetch) {
  MMapHandle handle;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handle.Open(Write("empty.bin", "")).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(handle.is_open());
  EXPECT_EQ(handle.size(), 0u);
  // Opened but empty differs from never opened: with a mapping object and size 0 the answer is 0,
  // without the object the call is fatal.
  EXPECT_EQ(handle.Prefetch(nullptr), 0u);
}

TEST_F(MMapHandleTest, SwapExchangesMappings) {
  MMapHandle a, b;
  ASSERT_TRUE(a.Open(Write("a.bin", "aaaa")).ok());
  a.Swap(&b);
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(a.size(), 0u);
  ASSERT_TRUE(b.is_open());
  EXPECT_EQ(std::string(b.data(), b.size()), "aaaa");
  ASSERT_TRUE(a.Open(Write("b.bin", "bb")).ok());
  a.Swap(&b);
  EXPECT_EQ(std::string(a.data(), a.size()), "aaaa");
  EXPECT_EQ(std::string(b.data(), b.size()), "bb");
}

TEST_F(MMapHandleTest, PrefetchSumsOneBytePerPageAndPollsStop) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const int pages = 60;
  // With 4096-byte pages this is 245750 bytes; page 59 still starts inside them, at 241664, so all
  // 60 pages are touched and the sum is 180.
  std::string bytes(page * pages - 10, '\0');  // The last page is partial.
  for (int p = 0; p < pages; ++p) bytes[p * page] = 3;
  bytes[1] = 100;  // Not the first byte of a page: never read.
  MMapHandle handle;
  ASSERT_TRUE(handle.Open(Write("pages.bin", bytes)).ok());

  EXPECT_EQ(handle.Prefetch(nullptr), 3u * pages);

  // Asked at the touched offsets that are multiples of 100.
  int polls = 0;
  // Repeats Prefetch's own polling condition so that the count holds for other page sizes; with
  // 4096-byte pages it hits pages 0, 25 and 50, giving 3.
  for (uint64_t offset = 0; offset < bytes.size(); offset += page) {
    if (offset % 100 == 0) ++polls;
  }
  CountingStop never(0);
  EXPECT_EQ(handle.Prefetch(&never), 3u * pages);
  EXPECT_EQ(never.asked(), polls);

  // Stopping at the first poll leaves only the first page read.
  CountingStop at_once(1);
  // The byte is added before the callback is asked, so a stop at offset 0 still returns the 3 of
  // page 0.
  EXPECT_EQ(handle.Prefetch(&at_once), 3u);
  EXPECT_EQ(at_once.asked(), 1);
}

TEST(MMapHandleDeathTest, PrefetchWithoutMappingIsFatal) {
  MMapHandle handle;
  // The 71 is where the fatal call stands in mmap_handle.cc, so adding or removing lines above
  // that call changes the expected text. The parentheses are escaped because the pattern is a
  // regular expression.
  EXPECT_DEATH(handle.Prefetch(nullptr),
               "mmap_handle:71 Check failed: mapped_file_->data\\(\\) != "
               "nullptr ");
}

}  // namespace
}  // namespace speech
