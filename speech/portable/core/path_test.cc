/*
 * Checks path joining with a table of inputs, and the directory search with real files and with
 * names that do not exist. The search tests build a small tree under a temporary root that is
 * removed after each test. Two of them start with a stale output string, to show that success
 * replaces it and failure clears it.
 */
#include "speech/portable/core/path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "gtest/gtest.h"

namespace {

TEST(JoinPathTest, JoinsWithOneSlash) {
  struct Case {
    std::string joined;
    const char* expected;
  };
  // Restarting drops what was joined so far: "/a", "b", "/c", "d" first gives "/a/b", which "/c"
  // replaces before "d" is added.
  const Case cases[] = {
      {JoinPath("", "/models", "am.bin"), "/models/am.bin"},
      {JoinPath("/models/", "/am.bin"), "/models/am.bin"},
      {JoinPath("dir", "/x"), "dir/x"},
      {JoinPath("dir/", "x"), "dir/x"},
      {JoinPath("/a", "/b"), "/a/b"},
      {JoinPath("a", "", "b", ""), "a/b"},
      {JoinPath("/", "x"), "/x"},
      {JoinPath("a//", "//b"), "a///b"},
      {JoinPath("", ""), ""},
      {JoinPath(), ""},
      {JoinPath(std::string("a"), std::string_view("b"), "c"), "a/b/c"},
      {JoinPathRestarting("/a", "/b"), "/b"},
      {JoinPathRestarting("/a", "b", "/c", "d"), "/c/d"},
      {JoinPathRestarting("a/", "b"), "a/b"},
      {JoinPathRestarting("", "/x", "y"), "/x/y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.joined, c.expected);
}

// A directory tree under a fresh temporary directory.
class FindFileOnPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "find_file_XXXXXX";
    ASSERT_NE(mkdtemp(&templ[0]), nullptr);
    root_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string MakeDir(const std::string& relative) {
    const std::string path = root_ + "/" + relative;
    std::filesystem::create_directories(path);
    return path;
  }
  std::string MakeFile(const std::string& relative) {
    const std::string path = root_ + "/" + relative;
    // The stream does not create directories, so the parent must exist already (MakeDir first);
    // otherwise no file is written and nothing here reports it.
    std::ofstream(path) << "x";
    return path;
  }

  std::string root_;
};

TEST_F(FindFileOnPathTest, DirectoriesInOrderThenTheNameItself) {
  const std::string a = MakeDir("a");
  const std::string b = MakeDir("b");
  const std::string b_file = MakeFile("b/am.bin");
  std::string path = "stale";
  ASSERT_TRUE(FindFileOnPath("am.bin", {a, b}, &path).ok());
  EXPECT_EQ(path, b_file);

  const std::string a_file = MakeFile("a/am.bin");
  // The same call now stops at a: the file in b is still there, but a is listed first.
  ASSERT_TRUE(FindFileOnPath("am.bin", {a, b}, &path).ok());
  EXPECT_EQ(path, a_file);

  // A directory counts as found; a name that exists is used unchanged.
  MakeDir("b/sub");
  ASSERT_TRUE(FindFileOnPath("sub", {a, b}, &path).ok());
  EXPECT_EQ(path, b + "/sub");
  const std::string elsewhere = MakeFile("elsewhere.bin");
  // The name is absolute but is still tried below a and b first; only when neither join exists is
  // the name itself taken.
  ASSERT_TRUE(FindFileOnPath(elsewhere, {a, b}, &path).ok());
  EXPECT_EQ(path, elsewhere);
  ASSERT_TRUE(FindFileOnPath(elsewhere, {}, &path).ok());
  EXPECT_EQ(path, elsewhere);
}

TEST_F(FindFileOnPathTest, AbsoluteNameWithDirectoryAfterFirstComponent) {
  // root_ is /<head>/<tail>; the name /<head>/x/am.bin is found as
  // /<head>/<directory>/x/am.bin with the directory <tail>/models.
  const std::string::size_type split = root_.find('/', 1);
  ASSERT_NE(split, std::string::npos);
  const std::string head = root_.substr(0, split);
  // With root_ "/tmp/t" this is "t/models", and the name "/tmp/x/am.bin" is found as
  // "/tmp/t/models/x/am.bin".
  const std::string directory = root_.substr(split + 1) + "/models";
  MakeDir("models/x");
  const std::string file = MakeFile("models/x/am.bin");
  const std::string name = head + "/x/am.bin";
  struct stat st;
  // An existing name would be returned as it is, before the search with inserted directories is
  // reached.
  ASSERT_NE(stat(name.c_str(), &st), 0) << name << " exists already";
  std::string path;
  ASSERT_TRUE(FindFileOnPath(name, {"unused", directory}, &path).ok());
  EXPECT_EQ(path, file);
}

TEST_F(FindFileOnPathTest, NotFoundNamesTheDirectories) {
  struct Case {
    std::string name;
    std::list<std::string> directories;
    std::string message;
  };
  // An empty list leaves nothing after "path ". The third name also goes through the
  // inserted-directory step, as "/nonexistent_top/d/am.bin", yet the message quotes the name as
  // given.
  const Case cases[] = {
      {"am.bin", {"/a", "/b"}, "file am.bin not found on path /a:/b"},
      {"am.bin", {}, "file am.bin not found on path "},
      {"/nonexistent_top/am.bin",
       {"d"},
       "file /nonexistent_top/am.bin not found on path d"},
  };
  for (const Case& c : cases) {
    std::string path = "stale";
    const speech::Res res = FindFileOnPath(c.name, c.directories, &path);
    EXPECT_TRUE(res.Is(speech::FILE_NOT_FOUND)) << c.name;
    EXPECT_EQ(std::string(res.Message()), c.message);
    EXPECT_EQ(path, "");
  }
}

}  // namespace
