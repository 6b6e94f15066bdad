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

TEST_F(FileTest, FailedReadLeavesOutputUnchanged) {
  std::string got = "unchanged";
  EXPECT_FALSE(file::GetContents(Path("missing"), &got).ok());
  EXPECT_EQ(got, "unchanged");
  // A directory opens but cannot be read.
  EXPECT_FALSE(file::GetContents(dir_, &got).ok());
  EXPECT_EQ(got, "unchanged");
  EXPECT_FALSE(file::GetContents(Path("missing"), nullptr).ok());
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
