/*
 * Tests the acoustic-model resources end to end, from a ResourceDef in text form through
 * ResourceManager to the loaded model. The fixture writes small model files into a directory of
 * its own, and each test builds a resource named "am" from them. The tests check the errors for
 * bad params and files, the types under which each model can be fetched, and how far a prefetch
 * walks through the file. A polling counter stands in for the interruption callback and makes that
 * walk visible.
 */
#include "speech/vesko3/resource/acoustic_model_resource.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/acoustic_model/testing/small_models.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/resource/acoustic_model_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;
using testing::WriteFile;

class AcousticModelResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests do not share files, and remove_all clears what
    // an earlier run left behind.
    dir_ = ::testing::TempDir() + "/acoustic_model_resource_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Both small models have 3 states, the number that the scorer checks below expect.
    WriteFile(dir_ + "/float.bin", testing::SmallFloatModel(3));
    WriteFile(dir_ + "/quantized.bin", testing::SmallQuantizedModel(3));
  }

  // Builds the resource "am" of classname from params given as text.
  Res Build(const std::string& classname, const std::string& params) {
    ResourceDef def;
    const std::string text =
        "name: 'am' classname: '" + classname + "' params { " + params + " }";
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def));
    return ResourceManager::BuildResource(def, {dir_}, &manager_);
  }
  // The bracketed name is protobuf's text syntax for an extension. The file name is inserted
  // without escaping, so it must not contain a single quote.
  static std::string File(const std::string& name) {
    return "[vesko.AcousticModelParams.id] { filename: '" + name + "' }";
  }

  std::string dir_;
  ResourceManager manager_;
};

TEST_F(AcousticModelResourceTest, ParameterAndFileErrors) {
  struct Case {
    std::string params;
    int32_t code;
    std::string message;
  };
  // The cases follow the order of the loader's checks: no extension, no filename, file not found.
  // For the last one only the file name is expected in the message.
  const Case cases[] = {
      {"", INITIALIZATION_ERROR,
       "Invalid params - does not contain AcousticModelParams"},
      {"[vesko.AcousticModelParams.id] {}", INITIALIZATION_ERROR,
       "Invalid AcousticModelParams - filename not specified"},
      {File("absent.bin"), speech::FILE_NOT_FOUND, "absent.bin"},
  };
  for (const char* classname :
       {"FloatAcousticModel", "HybridIntegerAcousticModel", "IntegerAcousticModel"}) {
    for (const Case& c : cases) {
      Res status = Build(classname, c.params);
      EXPECT_EQ(status.code(), c.code) << classname << " " << c.params;
      EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message));
    }
  }
  // A file of another model type does not load.
  EXPECT_EQ(Build("IntegerAcousticModel", File("float.bin")).code(),
            INITIALIZATION_ERROR);
  // A missing file is forgiven when asked, and then no resource exists.
  ASSERT_TRUE(Build("FloatAcousticModel",
                    File("absent.bin") +
                        " [vesko.ResourceLoadParams.id] { skip_file_not_found: true }")
                  .ok());
  // The failed builds above used the same manager and name, so RESOURCE_NOT_DEFINED also shows
  // that they left nothing behind.
  const FloatModelInterface* model = nullptr;
  EXPECT_EQ(manager_.GetResource("am", &model).code(), RESOURCE_NOT_DEFINED);
}

TEST_F(AcousticModelResourceTest, FloatAndHybridModelsServeFloatConsumers) {
  struct Case {
    std::string classname, file;
    bool as_float, as_integer;
  };
  // The same quantized file loads as a hybrid and as an integer model; the classname alone decides
  // which type consumers can fetch.
  const Case cases[] = {
      {"FloatAcousticModel", "float.bin", true, false},
      {"HybridIntegerAcousticModel", "quantized.bin", true, false},
      {"IntegerAcousticModel", "quantized.bin", false, true},
  };
  for (const Case& c : cases) {
    // A fresh manager for each case, since all of them define a resource named "am".
    ResourceManager manager;
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: 'am' classname: '" + c.classname + "' params { " + File(c.file) + " }",
        &def));
    ASSERT_TRUE(ResourceManager::BuildResource(def, {dir_}, &manager).ok())
        << c.classname;
    const FloatModelInterface* float_model = nullptr;
    const IntegerAcousticModel* integer_model = nullptr;
    Res as_float = manager.GetResource("am", &float_model);
    Res as_integer = manager.GetResource("am", &integer_model);
    EXPECT_EQ(as_float.ok(), c.as_float) << c.classname;
    EXPECT_EQ(as_integer.ok(), c.as_integer) << c.classname;
    // A mismatch rather than RESOURCE_NOT_DEFINED: the resource exists, but under another type.
    if (!c.as_float) EXPECT_EQ(as_float.code(), RESOURCE_TYPE_MISMATCH);
    if (!c.as_integer) EXPECT_EQ(as_integer.code(), RESOURCE_TYPE_MISMATCH);
    if (c.as_float) EXPECT_EQ(float_model->GetScorer()->NumStates(), 3);
    if (c.as_integer) EXPECT_EQ(integer_model->GetScorer()->NumStates(), 3);
  }
}

// Counts the prefetch's polls; interrupts from the given poll on.
class CountingStop : public speech::InterruptedCallback {
 public:
  explicit CountingStop(int interrupt_at) : interrupt_at_(interrupt_at) {}
  // Counts before comparing, so the poll that reports the interruption is included: with
  // interrupt_at 1 the first call returns true and polls ends at 1. The counter is mutable because
  // the interface makes this method const.
  bool IsInterrupted() const override { return ++polls >= interrupt_at_; }
  mutable int polls = 0;

 private:
  int interrupt_at_;
};

TEST_F(AcousticModelResourceTest, PrefetchWalksTheWholeFileUnlessInterrupted) {
  // Large enough for several polls: the walk asks at page offsets that are
  // multiples of 100 bytes.
  const std::string bytes = testing::SmallFloatModel(3000);
  WriteFile(dir_ + "/big.bin", bytes);
  const int64_t page = sysconf(_SC_PAGESIZE);
  // Repeats the walk's own rule. With 4096-byte pages, an offset is a multiple of 100 at every
  // 25th page, so there is one poll per 102400 bytes, starting at offset 0.
  int expected_polls = 0;
  for (int64_t offset = 0; offset < static_cast<int64_t>(bytes.size());
       offset += page) {
    if (offset % 100 == 0) ++expected_polls;
  }
  // With a single expected poll, a walk that stopped right after the first page would pass as
  // well.
  ASSERT_GT(expected_polls, 1);
  ASSERT_TRUE(Build("FloatAcousticModel",
                    File("big.bin") + " [vesko.PrefetchParams.id] { prefetch: true }")
                  .ok());
  std::vector<RegisteredResourcePrefetcher*> prefetchers;
  manager_.ListPrefetchers(&prefetchers);
  ASSERT_EQ(prefetchers.size(), 1u);
  // The limit is far above any poll count this file can produce, so the walk runs to the end.
  CountingStop never(1 << 30);
  prefetchers[0]->Prefetch(&never);
  EXPECT_EQ(never.polls, expected_polls);
  // The same prefetcher is run again, so a prefetch must be repeatable.
  CountingStop at_once(1);
  prefetchers[0]->Prefetch(&at_once);
  EXPECT_EQ(at_once.polls, 1);
  // Without a callback there is nothing to poll; the test only requires that the call returns
  // normally.
  prefetchers[0]->Prefetch(nullptr);
}

TEST_F(AcousticModelResourceTest, QuantizedModelsHaveTheirPrefetchers) {
  // Two managers, because both resources are named "am".
  ResourceManager hybrid, integer;
  for (auto [classname, manager] :
       {std::pair<const char*, ResourceManager*>{"HybridIntegerAcousticModel", &hybrid},
        {"IntegerAcousticModel", &integer}}) {
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        std::string("name: 'am' classname: '") + classname + "' params { " +
            File("quantized.bin") + " [vesko.PrefetchParams.id] { prefetch: true } }",
        &def));
    ASSERT_TRUE(ResourceManager::BuildResource(def, {dir_}, manager).ok());
    std::vector<RegisteredResourcePrefetcher*> prefetchers;
    manager->ListPrefetchers(&prefetchers);
    ASSERT_EQ(prefetchers.size(), 1u) << classname;
    CountingStop never(1 << 30);
    prefetchers[0]->Prefetch(&never);
    // Offset 0 is a multiple of 100, so even the smallest walk polls once.
    EXPECT_EQ(never.polls, 1) << classname;  // one page
  }
}

}  // namespace
}  // namespace vesko
