#include "file/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
