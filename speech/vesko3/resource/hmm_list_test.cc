/*
 * Checks that a serialized container becomes an "HmmList" resource, and that bad files, parameters
 * and paths fail with the expected code or message. The fixture writes the bytes into a directory
 * of its own and builds through the resource manager, so parameter reading, path lookup, mapping
 * and Init are exercised together. One test calls LoadHmmList directly, which lets it look at the
 * out pointer after a failure.
 */
#include "speech/vesko3/resource/hmm_list_resource.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/resource/hmm_list_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::speech::TestLogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::HmmListContainer;
using testing::WriteFile;

// Copies the labels out of an entry, which is a pointer and a count, so that the matchers can
// compare them as a container.
std::vector<int32_t> Labels(const speech::HmmEntry& entry) {
  return std::vector<int32_t>(entry.states, entry.states + entry.num_states);
}

class HmmListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/hmm_list_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Leftovers of an earlier run go first; a stale file could otherwise satisfy a lookup that a
    // test expects to fail.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  // Writes the bytes as "list.bin" and builds an "HmmList" resource from it.
  Res Build(const std::string& bytes, const std::string& extra_params = "") {
    WriteFile(dir_ + "/list.bin", bytes);
    ResourceDef def;
    // The tests later ask manager_ for the name 'hmms'. The extra text lands inside the same
    // params block, so it can add a second extension beside HmmListParams.
    const std::string text =
        "name: 'hmms' classname: 'HmmList' params { "
        "[vesko.HmmListParams.id] { binary_filename: 'list.bin' } " +
        extra_params + " }";
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def));
    return ResourceManager::BuildResource(def, {dir_}, &manager_);
  }

  std::string dir_;
  ResourceManager manager_;
};

TEST_F(HmmListTest, LaysEntriesOverTheLabels) {
  // The two-HMM example, plus an HMM of no states before a last one.
  ASSERT_FALSE(
      Build(HmmListContainer({{10, 11, 12}, {40}, {}, {7, 8}}).Serialize())
          .IsError());
  const speech::HmmList* list = nullptr;
  ASSERT_FALSE(manager_.GetResource("hmms", &list).IsError());
  // Stops the test on a wrong count, because GetHmm indexes without a range check.
  ASSERT_EQ(list->NumHmms(), 4);
  EXPECT_THAT(Labels(list->GetHmm(0)), ElementsAre(10, 11, 12));
  EXPECT_THAT(Labels(list->GetHmm(1)), ElementsAre(40));
  EXPECT_EQ(list->GetHmm(2).num_states, 0);
  // HMM 2 adds nothing to the offset, so it and HMM 3 both start after 3 + 1 = 4 labels.
  EXPECT_EQ(list->GetHmm(2).states, list->GetHmm(3).states);
  EXPECT_THAT(Labels(list->GetHmm(3)), ElementsAre(7, 8));
}

TEST_F(HmmListTest, EmptyListIsValid) {
  // Both arrays are present but empty: the sizes sum to 0, which equals the number of labels, so
  // Init succeeds.
  ASSERT_FALSE(Build(HmmListContainer({}).Serialize()).IsError());
  const speech::HmmList* list = nullptr;
  ASSERT_FALSE(manager_.GetResource("hmms", &list).IsError());
  EXPECT_EQ(list->NumHmms(), 0);
}

TEST_F(HmmListTest, CorruptFilesFailTheBuild) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string warning;  // empty: no corrupt-data warning
  };
  testing::Container no_states = HmmListContainer({{1}});
  no_states.Remove("states_");
  // Passing sizes and labels separately makes containers whose two arrays disagree.
  const Case cases[] = {
      {"sum 5, 4 labels", HmmListContainer({3, 2}, {1, 2, 3, 4}).Serialize(),
       "Corrupt HmmList data: expecting 5 states for 2 hmms but found 4 "
       "instead."},
      {"sum 5, 6 labels",
       HmmListContainer({3, 2}, {1, 2, 3, 4, 5, 6}).Serialize(),
       "Corrupt HmmList data: expecting 5 states for 2 hmms but found 6 "
       "instead."},
      {"no states_", no_states.Serialize(), ""},
      // -1 and 3 sum to the 2 labels, but the second entry would reach
      // before them.
      {"negative size", HmmListContainer({3, -1}, {1, 2}).Serialize(),
       "Corrupt HmmList data: hmm 1 has -1 states."},
      {"not a container", std::string("\x05\0\0\0", 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one case's warning from counting for the next.
    TestLogCapture log;
    const Res status = Build(c.bytes);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    // The message ends at the path whichever check in Init failed; the particular cause is left to
    // the log.
    EXPECT_EQ(std::string(status.Message()),
              "Failed to read mmap structure from file: " + dir_ + "/list.bin");
    // A missing chunk or an unreadable container is refused before the sizes are looked at, so
    // neither corrupt-data warning of Init can appear.
    if (c.warning.empty()) {
      EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("Corrupt HmmList")));
    } else {
      EXPECT_THAT(log.Text(), HasSubstr(c.warning));
    }
  }
}

TEST_F(HmmListTest, ParameterAndPathErrors) {
  Params params;
  speech::HmmList* list = nullptr;
  Res status = LoadHmmList(params, {dir_}, &list);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(), "Invalid params - does not contain HmmListParams");

  params.MutableExtension(HmmListParams::id);
  status = LoadHmmList(params, {dir_}, &list);
  EXPECT_STREQ(status.Message(),
               "Invalid HmmListParams - binary_filename not specified");

  params.MutableExtension(HmmListParams::id)->set_binary_filename("absent.bin");
  status = LoadHmmList(params, {dir_}, &list);
  // The error of the path lookup is passed on by the loader, hence a code other than
  // INITIALIZATION_ERROR.
  EXPECT_EQ(status.code(), speech::FILE_NOT_FOUND);

  // A directory exists but cannot be mapped.
  std::filesystem::create_directories(dir_ + "/sub.bin");
  params.MutableExtension(HmmListParams::id)->set_binary_filename("sub.bin");
  TestLogCapture log;
  status = LoadHmmList(params, {dir_}, &list);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(status.Message()),
            "Failed to read mmap structure from file: " + dir_ + "/sub.bin: Can't open: " +
                dir_ + "/sub.bin: a directory, not a regular file");
  EXPECT_THAT(log.Text(), HasSubstr("Failed to mmap file: " + dir_ + "/sub.bin"));
  // The loader writes the out pointer on success only, so it still holds the null it started with.
  EXPECT_EQ(list, nullptr);

  std::ofstream(dir_ + "/empty.bin").close();
  params.MutableExtension(HmmListParams::id)->set_binary_filename("empty.bin");
  status = LoadHmmList(params, {dir_}, &list);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(status.Message()), "Failed to read mmap structure from file: " +
                                               dir_ + "/empty.bin: the file is empty");
  EXPECT_EQ(list, nullptr);
}

// The file is valid, so the failure comes from the prefetch request: it makes the build look for a
// prefetcher class named after "HmmList", and none is registered.
TEST_F(HmmListTest, PrefetchHasNoPrefetcherClass) {
  const Res status =
      Build(HmmListContainer({{1}}).Serialize(),
            "[vesko.PrefetchParams.id] { prefetch: true }");
  EXPECT_EQ(status.code(), UNREGISTERED_CLASS);
  EXPECT_THAT(status.Message(),
              HasSubstr("Attempt to instantiate unregistered class "
                        "'HmmListRegisteredResourcePrefetcher'"));
}

}  // namespace
}  // namespace vesko
