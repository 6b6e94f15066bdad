/*
 * Tests the lintrans resource end to end: a container is written to a file in a per-test
 * directory, built through a ResourceManager, and then queried or expected to fail. The fixture
 * keeps the manager because the transform pointers handed out by Build refer to what that manager
 * stores. Corruption cases start from a consistent description and break one thing, so the status
 * can be tied to that defect. The parameter tests call the loader directly and look at its
 * statuses.
 */
#include "speech/vesko3/resource/lintrans_resource.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/resource/lintrans_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::speech::TestLogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LintransClass;
using testing::LintransContainer;
using testing::LintransDesc;
using testing::WriteFile;

// The worked example: A = ((1, 2), (3, 4), (5, 6)), b = (0.5, 0, -1).
LintransClass Example() {
  // The fields are rows, columns, A row by row, b and the log-determinant.
  return {3, 2, {1, 2, 3, 4, 5, 6}, {0.5f, 0.0f, -1.0f}, 1.5f};
}

// project_dim is 3 whatever the shapes of the classes, such as the 1 x 1 probe below: loading does
// not tie it to the matrices' rows.
LintransDesc Classes(std::vector<LintransClass> classes) {
  LintransDesc desc;
  desc.project_dim = 3;
  desc.classes = std::move(classes);
  return desc;
}

class LintransTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/lintrans_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The temp directory and test name can give the same path again, so leftovers of an earlier
    // run are cleared first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  // Builds a "FloatLintrans" resource from the bytes; on success *out is
  // the stored transform.
  Res Build(const std::string& bytes, const MMapLintrans<float>** out = nullptr,
            const std::string& extra = "") {
    WriteFile(path(), bytes);
    ResourceDef def;
    // extra is spliced inside the params block, so a test can set a further extension beside
    // LintransParams. The bare file name t.bin is found through the {dir_} search list.
    const std::string text =
        "name: 'lt' classname: 'FloatLintrans' params { "
        "[vesko.LintransParams.id] { filename: 't.bin' } " + extra + " }";
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def));
    // A new manager per call lets a test build the name 'lt' repeatedly. It also destroys the
    // previous manager, so a pointer from an earlier Build must not be used after this line.
    manager_ = std::make_unique<ResourceManager>();
    Res status = ResourceManager::BuildResource(def, {dir_}, manager_.get());
    if (!status.IsError() && out != nullptr) {
      EXPECT_FALSE(manager_->GetResource("lt", out).IsError());
    }
    return status;
  }
  std::string path() const { return dir_ + "/t.bin"; }

  std::string dir_;
  std::unique_ptr<ResourceManager> manager_;
};

TEST_F(LintransTest, WorkedExampleWithSeparateMultiplyAndAdd) {
  // A second class whose row is exact only without fusion: x * a rounds to
  // 1 + 2^-11 (the 2^-24 term is a tie to even), which b cancels exactly.
  const float x = 1.0f + std::ldexp(1.0f, -12);
  LintransClass fused_probe{1, 1, {x}, {-(1.0f + std::ldexp(1.0f, -11))}, 0.0f};
  LintransDesc desc = Classes({Example(), fused_probe});
  desc.num_states = 2;
  // The map is swapped rather than the identity, so returning the state itself as the class would
  // fail the checks below.
  desc.regression_class_map = std::vector<int32_t>{1, 0};
  const MMapLintrans<float>* lt = nullptr;
  ASSERT_FALSE(Build(LintransContainer(desc).Serialize(), &lt).IsError());
  ASSERT_EQ(lt->NumRegressionClasses(), 2);
  EXPECT_EQ(lt->ProjectDim(), 3);
  std::vector<float> y;
  lt->Transform(0, {1.0f, 1.0f}, &y);
  // Row by row: 1 + 2 + 0.5 = 3.5, 3 + 4 + 0 = 7 and 5 + 6 - 1 = 10.
  EXPECT_THAT(y, ElementsAre(3.5f, 7.0f, 10.0f));
  lt->Transform(1, {x}, &y);
  ASSERT_EQ(y.size(), 1u);
  // A fused multiply-add would keep the 2^-24 term and leave it here instead of zero, so the
  // comparison has to be exact.
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(lt->RegressionClass(0), 1);
  EXPECT_EQ(lt->RegressionClass(1), 0);
  EXPECT_EQ(lt->LintransLogDeterminant(0), 1.5f);
}

TEST_F(LintransTest, ClassCountsAndMaps) {
  const MMapLintrans<float>* lt = nullptr;
  // R = 0 loads.
  ASSERT_FALSE(Build(LintransContainer(Classes({})).Serialize(), &lt).IsError());
  EXPECT_EQ(lt->NumRegressionClasses(), 0);

  // R = 1: class 0 for every state, with or without a map, whatever the
  // map's entries or num_states_ say; no map chunk leaves the map empty.
  struct SingleClass {
    const char* name;
    int32_t num_states;
    std::optional<std::vector<int32_t>> map;
  };
  // Entries 5 and 7 name no class and the two-entry map is shorter than its 3 states; either would
  // be refused if there were two classes.
  for (const SingleClass& c : std::vector<SingleClass>{
           {"no map, no states", 0, std::nullopt},
           {"map of two", 2, std::vector<int32_t>{5, 7}},
           {"num_states_ without a map", 0x7fffffff, std::nullopt},
           {"map shorter than num_states_", 3, std::vector<int32_t>{0, 0}},
       }) {
    SCOPED_TRACE(c.name);
    LintransDesc desc = Classes({Example()});
    desc.num_states = c.num_states;
    desc.regression_class_map = c.map;
    ASSERT_FALSE(Build(LintransContainer(desc).Serialize(), &lt).IsError());
    EXPECT_EQ(lt->NumStates(), c.num_states);
    EXPECT_EQ(lt->RegressionClass(0), 0);
    // State 1000 lies past num_states in three of the four cases; with one class neither the count
    // nor the map is consulted.
    EXPECT_EQ(lt->RegressionClass(1000), 0);
    EXPECT_EQ(lt->regression_class_map().empty(), !c.map.has_value());
  }

  // A matrix of no rows: an empty y from an empty x.
  ASSERT_FALSE(
      Build(LintransContainer(Classes({{0, 4, {}, {}, 0.0f}})).Serialize(), &lt)
          .IsError());
  // The class is described with 4 columns, yet an empty x is accepted, because the input length of
  // a matrix of no rows is 0. y starts with a value to show that old contents are dropped.
  std::vector<float> y = {1.0f};
  lt->Transform(0, {}, &y);
  EXPECT_THAT(y, IsEmpty());
}

TEST_F(LintransTest, CorruptFilesFail) {
  struct Case {
    const char* name;
    testing::Container container;
    // Whether the log must mention a chunk that failed to initialize. Inconsistent data in
    // well-formed chunks, or a missing chunk, must fail without that message.
    bool chunk_warning;
  };
  // The description is taken by value, so an edit changes only this case's copy.
  auto with = [](LintransDesc desc, auto edit) {
    edit(&desc);
    return LintransContainer(desc);
  };
  testing::Container three_a = LintransContainer(Classes({Example(), Example(), Example()}));
  // A LintransClass carries a matrix and a b together, so lists of different length are made by
  // taking "b_" from a second, two-class container.
  three_a.Set("b_", LintransContainer(Classes({Example(), Example()})).Get("b_"));
  testing::Container no_log_det = LintransContainer(Classes({Example()}));
  no_log_det.Remove("log_determinants_");
  testing::Container few_log_det = LintransContainer(Classes({Example(), Example()}));
  few_log_det.Set("log_determinants_",
                  mirrordata::testing::ArrayPayload<float>({0.0f}));
  testing::Container bad_scalar = LintransContainer(Classes({Example()}));
  // Eight bytes where an int32 scalar takes four.
  bad_scalar.Set("left_win_", std::string(8, '\0'));
  const Case cases[] = {
      {"3 A_, 2 b_", three_a, false},
      {"3 rows, 2 b values", with(Classes({Example()}), [](LintransDesc* s) {
         s->classes[0].b.pop_back();
       }), false},
      {"no log_determinants_", no_log_det, false},
      {"fewer log-determinants than classes", few_log_det, false},
      {"map entry outside the classes",
       with(Classes({Example(), Example()}), [](LintransDesc* s) {
         // The map is as long as num_states, so only its range is at fault: with two classes the
         // valid entries are 0 and 1, and 2 is the first value too high.
         s->num_states = 2;
         s->regression_class_map = std::vector<int32_t>{0, 2};
       }), false},
      {"negative map entry",
       with(Classes({Example(), Example()}), [](LintransDesc* s) {
         s->num_states = 1;
         s->regression_class_map = std::vector<int32_t>{-1};
       }), false},
      {"map shorter than num_states_",
       with(Classes({Example(), Example()}), [](LintransDesc* s) {
         // Both entries are valid classes, but state 2 has none.
         s->num_states = 3;
         s->regression_class_map = std::vector<int32_t>{0, 1};
       }), false},
      {"no map with two classes",
       with(Classes({Example(), Example()}), [](LintransDesc* s) {
         // One state and no map is refused here because two classes need the map to choose between
         // them; a single class loads without one.
         s->num_states = 1;
       }), false},
      {"negative num_states_",
       with(Classes({Example()}), [](LintransDesc* s) { s->num_states = -1; }),
       false},
      {"8-byte scalar", bad_scalar, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogCapture log;
    const Res status = Build(c.container.Serialize());
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    // The whole message is compared: Init's failures give the path and no further reason, unlike
    // the empty-file case.
    EXPECT_EQ(std::string(status.Message()), "Lintrans corrupted: " + path());
    EXPECT_EQ(log.Text().find("Failed to initialize chunk") != std::string::npos,
              c.chunk_warning)
        << log.Text();
  }
}

TEST_F(LintransTest, ParameterAndMappingErrors) {
  Params params;
  MMapLintrans<float>* lt = nullptr;
  Res status = LoadFloatLintrans(params, {dir_}, &lt);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(), "Invalid params - does not contain LintransParams");
  // This creates the extension with no fields set, so the load gets past the HasExtension check
  // and stops at the empty filename.
  params.MutableExtension(LintransParams::id);
  EXPECT_STREQ(LoadFloatLintrans(params, {dir_}, &lt).Message(),
               "Invalid LintransParams - filename not specified");
  params.MutableExtension(LintransParams::id)->set_filename("absent.bin");
  // The lookup's own status comes through unchanged.
  EXPECT_EQ(LoadFloatLintrans(params, {dir_}, &lt).code(), speech::FILE_NOT_FOUND);
  // An unmappable file gives the mapping's own status.
  std::filesystem::create_directories(dir_ + "/dir.bin");
  // A directory is found on the path, so the failure comes from mapping it and not from the
  // lookup.
  params.MutableExtension(LintransParams::id)->set_filename("dir.bin");
  status = LoadFloatLintrans(params, {dir_}, &lt);
  EXPECT_EQ(status.code(), speech::MMAP_READ_ERROR);
  EXPECT_THAT(status.Message(), ::testing::Not(HasSubstr("Lintrans corrupted")));
  EXPECT_THAT(status.Message(), HasSubstr("dir.bin: a directory, not a regular file"));
  // Still null after every failure so far: the loader writes its output only on success.
  EXPECT_EQ(lt, nullptr);
  // An empty file has no chunk to read.
  std::ofstream(dir_ + "/empty.bin").close();
  params.MutableExtension(LintransParams::id)->set_filename("empty.bin");
  status = LoadFloatLintrans(params, {dir_}, &lt);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(status.Message()),
            "Lintrans corrupted: " + dir_ + "/empty.bin: the file is empty");
  EXPECT_EQ(lt, nullptr);
}

TEST_F(LintransTest, PrefetchTouchesTheFile) {
  const MMapLintrans<float>* lt = nullptr;
  // PrefetchParams in the same params block is what asks for a prefetcher, and exactly one is
  // expected for the single resource.
  ASSERT_FALSE(Build(LintransContainer(Classes({Example()})).Serialize(), &lt,
                     "[vesko.PrefetchParams.id] { prefetch: true }")
                   .IsError());
  std::vector<RegisteredResourcePrefetcher*> prefetchers;
  manager_->ListPrefetchers(&prefetchers);
  ASSERT_EQ(prefetchers.size(), 1u);
  // Nothing is checked afterwards; the test passes if the call returns normally.
  prefetchers[0]->Prefetch(nullptr);
}

}  // namespace
}  // namespace vesko
