#include "file/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "file_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(FileTest, RoundTripKeepsEveryByte) {
  const std::string data("a\0b\r\n\xff", 6);
  ASSERT_TRUE(file::SetContents(Path("f"), data, file::Defaults()).ok());
  std::string got;
  ASSERT_TRUE(file::GetContents(Path("f"), &got, file::Defaults()).ok());
  EXPECT_EQ(got, data);

  // Larger than one read chunk.
  const std::string big(200000, 'x');
  ASSERT_TRUE(file::SetContents(Path("big"), big).ok());
  ASSERT_TRUE(file::GetContents(Path("big"), &got).ok());
  EXPECT_EQ(got, big);
}

TEST_F(FileTest, EmptyContentsCreateAndTruncate) {
  std::string got = "previous";
  ASSERT_TRUE(file::SetContents(Path("e"), "").ok());
  ASSERT_TRUE(file::GetContents(Path("e"), &got).ok());
  EXPECT_EQ(got, "");

  ASSERT_TRUE(file::SetContents(Path("t"), "long contents").ok());
  ASSERT_TRUE(file::SetContents(Path("t"), "").ok());
  got = "previous";
  ASSERT_TRUE(file::GetContents(Path("t"), &got).ok());
  EXPECT_EQ(got, "");
}

TEST_F(FileTest, ReadsOnlyRegularFiles) {
  ASSERT_TRUE(file::SetContents(Path("empty"), "").ok());
  ASSERT_TRUE(file::SetContents(Path("f"), "abc").ok());
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", Path("zero_link").c_str()), 0);
  ASSERT_EQ(symlink(Path("f").c_str(), Path("f_link").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
    const char* contents;  // after the read; "unchanged" when it fails
  };
  // A FIFO with no writer or a device that never ends would block or exhaust
  // memory if it were read.
  const Case cases[] = {
      {Path("empty"), true, ""},          {Path("f"), true, "abc"},
      {Path("f_link"), true, "abc"},      {Path("missing"), false, "unchanged"},
      {dir_, false, "unchanged"},         {Path("fifo"), false, "unchanged"},
      {"/dev/zero", false, "unchanged"},  {Path("zero_link"), false, "unchanged"},
  };
  for (const Case& c : cases) {
    std::string got = "unchanged";
    EXPECT_EQ(file::GetContents(c.path, &got).ok(), c.ok) << c.path;
    EXPECT_EQ(got, c.contents) << c.path;
    EXPECT_EQ(file::IsRegularFile(c.path).ok(), c.ok) << c.path;
  }
  EXPECT_FALSE(file::GetContents(Path("f"), nullptr).ok());
}

TEST_F(FileTest, BoundedReadRefusesALargerFile) {
  ASSERT_TRUE(file::SetContents(Path("f"), "abcd").ok());
  std::string got = "unchanged";
  EXPECT_FALSE(file::GetContentsAtMost(Path("f"), 3, &got).ok());
  EXPECT_EQ(got, "unchanged");
  ASSERT_TRUE(file::GetContentsAtMost(Path("f"), 4, &got).ok());
  EXPECT_EQ(got, "abcd");
}

TEST_F(FileTest, FailedWrites) {
  EXPECT_FALSE(file::SetContents(Path("no/such/dir/f"), "x").ok());
  EXPECT_FALSE(file::SetContents(dir_, "x").ok());
  // A write error that only shows when the buffered data is flushed at close
  // must not be reported as success.
  if (file::Exists("/dev/full").ok()) {
    EXPECT_FALSE(file::SetContents("/dev/full", "x").ok());
  }
}

// A reader that mapped the old file keeps its bytes, also when the new file
// is shorter (an in-place rewrite would change them, or leave the mapping
// past the file's end); a failed replace leaves the file and no temporary.
TEST_F(FileTest, ReplaceKeepsAMappedOldFileAndFailsWithoutTrace) {
  const std::string old_bytes(3 * 4096, 'o');
  ASSERT_TRUE(file::SetContents(Path("f"), old_bytes).ok());
  const int fd = open(Path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, old_bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(mapped, MAP_FAILED);

  ASSERT_TRUE(file::ReplaceContents(Path("f"), "new").ok());
  std::string read;
  ASSERT_TRUE(file::GetContents(Path("f"), &read).ok());
  EXPECT_EQ(read, "new");
  EXPECT_EQ(std::string(static_cast<const char*>(mapped), old_bytes.size()), old_bytes);
  munmap(mapped, old_bytes.size());

  // A link: the file it names is replaced, the link stays.
  std::filesystem::create_symlink(Path("f"), Path("link"));
  ASSERT_TRUE(file::ReplaceContents(Path("link"), "linked").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link")));
  ASSERT_TRUE(file::GetContents(Path("f"), &read).ok());
  EXPECT_EQ(read, "linked");

  // Anything but a regular file is refused and left as it is.
  ASSERT_TRUE(std::filesystem::create_directory(Path("dir")));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(file::ReplaceContents(Path("dir"), "x").ok());
  EXPECT_FALSE(file::ReplaceContents(Path("fifo"), "x").ok());
  EXPECT_TRUE(std::filesystem::is_fifo(Path("fifo")));
  EXPECT_FALSE(file::ReplaceContents(Path("no/such/dir/f"), "x").ok());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "f", "fifo", "link"}));
}

TEST_F(FileTest, ExistsAndIsDirectory) {
  ASSERT_TRUE(file::SetContents(Path("f"), "x").ok());
  EXPECT_TRUE(file::Exists(Path("f")).ok());
  EXPECT_TRUE(file::Exists(dir_).ok());
  EXPECT_FALSE(file::Exists(Path("missing")).ok());
  EXPECT_TRUE(file::IsDirectory(dir_).ok());
  EXPECT_FALSE(file::IsDirectory(Path("f")).ok());
  EXPECT_FALSE(file::IsDirectory(Path("missing")).ok());
}

TEST(FilePathTest, SplitsAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  };
  const Case cases[] = {
      {"a/b/c", "c", "a/b"}, {"/x", "x", ""}, {"x", "x", ""},
      {"a/b/", "", "a/b"},   {"", "", ""},    {"/", "", ""},
      {"a//b", "b", "a/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file::Basename(c.path), c.base) << c.path;
    EXPECT_EQ(file::Dirname(c.path), c.dir) << c.path;
  }
}

}  // namespace
