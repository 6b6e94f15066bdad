/*
 * Tests the label set on its own and as a "LabelSet" resource. The first tests feed bytes straight
 * to Parse and query membership, the count and the storage size. The fixture tests write files
 * into a directory of their own and build through the resource manager, checking both the shared
 * result and the error reported by each failing step.
 */
#include "speech/vesko3/resource/label_set.h"

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "file/file.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using speech::LabelSet;

// Encodes labels in the file format Parse reads, four bytes each with the lowest first: 7 becomes
// 07 00 00 00.
std::string Labels(const std::vector<uint32_t>& labels) {
  std::string bytes;
  for (uint32_t v : labels) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<char>((v >> shift) & 0xff));
    }
  }
  return bytes;
}

TEST(LabelSetTest, ParseAndContains) {
  struct Case {
    std::string name;
    std::vector<uint32_t> labels;
    uint64_t bit_count;
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
  };
  // The absent labels sit next to the present ones, where an off-by-one would show. In "word
  // edges", 63 is the last bit of word 0 and 64 the first of word 1, while 65 and 127 fall in that
  // allocated word but past bit_limit_. In "both stores", 5 sets a bit and the two others are
  // hashed.
  const Case cases[] = {
      {"empty", {}, 0, {}, {0, 1, 4294967295u}},
      {"7, 3, 7", {7, 3, 7}, 8, {3, 7}, {0, 4, 6, 8, 64, 4294967295u}},
      {"word edges", {63, 64, 0}, 65, {0, 63, 64}, {1, 62, 65, 127}},
      {"largest label", {4294967295u}, uint64_t{1} << 32, {4294967295u},
       {0, 4294967294u, LabelSet::kMaxBitLabel}},
      {"both stores", {5, LabelSet::kMaxBitLabel, 4000000000u}, 4000000001u,
       {5, LabelSet::kMaxBitLabel, 4000000000u},
       {4, 6, LabelSet::kMaxBitLabel - 1, LabelSet::kMaxBitLabel + 1, 3999999999u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabelSet set;
    ASSERT_TRUE(set.Parse(Labels(c.labels)));
    EXPECT_EQ(set.bit_count(), c.bit_count);
    for (uint32_t label : c.in) EXPECT_TRUE(set.Contains(label)) << label;
    for (uint32_t label : c.out) EXPECT_FALSE(set.Contains(label)) << label;
    // The storage follows the labels below the bit limit, not the largest.
    EXPECT_LT(set.StorageBytes(), 1024u);
  }
}

TEST(LabelSetTest, LengthNotAMultipleOfFourFails) {
  LabelSet set;
  // Six bytes hold one whole label and a half. The length is checked before anything is read, so
  // not even the whole label is added.
  EXPECT_FALSE(set.Parse(std::string(6, '\x01')));
  EXPECT_EQ(set.bit_count(), 0u);
  EXPECT_FALSE(set.Contains(0));
}

class LabelSetResourceTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("label_set_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted run may have left, so that 'absent' really is absent.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The only search directory, so file names in the parameters resolve against this test's files
    // alone.
    dirs_ = {dir_.string()};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Res Build(const std::string& name, const std::string& params) {
    ResourceDef def;
    // The caller supplies the whole params block, which lets a test leave it out altogether.
    CHECK(google::protobuf::TextFormat::ParseFromString(
        "name: '" + name + "' classname: 'LabelSet' " + params, &def));
    return ResourceManager::BuildResource(def, dirs_, &manager_);
  }
  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(file::SetContents(path, contents).ok());
    return path;
  }

  std::filesystem::path dir_;
  std::list<std::string> dirs_;
  ResourceManager manager_;
};

TEST_F(LabelSetResourceTest, BuildsASharedSet) {
  Write("labels", Labels({7, 3, 7}));
  // A file of no bytes is a valid, empty set, unlike an HMM list file, which needs its chunks.
  Write("empty", "");
  ASSERT_FALSE(Build("l", "params { [vesko.LabelSetParams.id] { filename: 'labels' } }")
                   .IsError());
  ASSERT_FALSE(Build("e", "params { [vesko.LabelSetParams.id] { filename: 'empty' } }")
                   .IsError());
  const LabelSet* set = nullptr;
  ASSERT_FALSE(manager_.GetResource<LabelSet>("l", &set).IsError());
  EXPECT_TRUE(set->Contains(3));
  EXPECT_FALSE(set->Contains(4));
  ASSERT_FALSE(manager_.GetResource<LabelSet>("e", &set).IsError());
  EXPECT_EQ(set->bit_count(), 0u);
}

TEST_F(LabelSetResourceTest, Failures) {
  const std::string six = Write("six", std::string(6, '\0'));
  // A directory is found by the path lookup but has no contents to read, so it fails one step
  // later than 'absent' does.
  std::filesystem::create_directories(dir_ / "sub");
  const std::string sub = (dir_ / "sub").string();
  struct Case {
    std::string params;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"", INITIALIZATION_ERROR, "Invalid params - does not contain LabelSetParams"},
      {"params { [vesko.LabelSetParams.id] { } }", INITIALIZATION_ERROR,
       "Invalid LabelSetParams - filename not specified"},
      {"params { [vesko.LabelSetParams.id] { filename: 'six' } }", INITIALIZATION_ERROR,
       "Could not read LabelSet from file: " + six},
      {"params { [vesko.LabelSetParams.id] { filename: 'sub' } }", INITIALIZATION_ERROR,
       "Could not get file contents for LabelSet file: " + sub},
      {"params { [vesko.LabelSetParams.id] { filename: 'absent' } }",
       speech::FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Res res = Build("x", c.params);
    EXPECT_EQ(res.code(), c.code) << res.ToString();
    // An empty message means that only the code is compared for that case.
    if (!c.message.empty()) EXPECT_EQ(std::string(res.Message()), c.message);
    const LabelSet* set = nullptr;
    // A failed build must leave nothing under the name, which also lets the next case use "x"
    // again.
    EXPECT_TRUE(manager_.GetResource<LabelSet>("x", &set).IsError());
  }
}

}  // namespace
}  // namespace vesko
