/*
 * The fixture writes a transform to a file, builds it as a resource named "lt" and runs scripted
 * objects through a stream that looks it up. Load has to come before Run, because Run expects the
 * stream's Init to find that resource. Expected channels are computed with the same resource's
 * Transform, so the tests check how the stream selects classes, orders channels and fills frame
 * fields, not the arithmetic of the transform.
 */
#include "speech/vesko3/frontend/lintrans_stream.h"

#include <any>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/resource/lintrans_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LintransClass;
using testing::LintransContainer;
using testing::LintransDesc;
using testing_util::Describe;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ScriptedStream;
using testing_util::Start;

// A class of rows x cols with distinct entries and log-determinant ld.
LintransClass Class(int32_t rows, int32_t cols, float seed, float ld) {
  LintransClass c{rows, cols, {}, {}, ld};
  for (int32_t i = 0; i < rows * cols; ++i) {
    // The factor runs from -11/8 to 11/8 and repeats after 23 entries: for seed 1, entry 0 is
    // -1.375 and entry 1 is (37 % 23 - 11) / 8 = 0.375. Eighths are exact in binary floating
    // point.
    c.a.push_back(seed * static_cast<float>((i * 37) % 23 - 11) / 8.0f);
  }
  for (int32_t i = 0; i < rows; ++i) c.b.push_back(seed + 0.25f * i);
  return c;
}

// Each test gets its own directory and its own resource manager. The manager is a member so that
// it outlives the streams and the raw transform pointers that tests take from it.
class LintransStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the t.bin files of different tests apart, and removing the directory
    // drops whatever an earlier run left there.
    dir_ = ::testing::TempDir() + "/lintrans_stream_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  // Writes the transform and builds it as resource "lt"; returns it.
  const MMapLintrans<float>* Load(const LintransDesc& desc) {
    // The file must exist before BuildResource runs; the definition names it relative to dir_,
    // which is passed as the search directory.
    testing::WriteFile(dir_ + "/t.bin", LintransContainer(desc).Serialize());
    ResourceDef def;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: 'lt' classname: 'FloatLintrans' params { "
        "[vesko.LintransParams.id] { filename: 't.bin' } }",
        &def));
    EXPECT_TRUE(ResourceManager::BuildResource(def, {dir_}, &manager_).ok());
    const MMapLintrans<float>* lt = nullptr;
    EXPECT_TRUE(manager_.GetResource("lt", &lt).ok());
    return lt;
  }

  Res Init(LintransStream* stream, const char* params_text) {
    Params params;
    // A null text leaves the extension absent, while an empty text creates it with no field set.
    // Init reports these two cases with different messages.
    if (params_text != nullptr) {
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
          params_text, params.MutableExtension(LintransStreamParams::id)));
    }
    stream->set_name("lt_stream");
    stream->SetResourceManager(&manager_);
    return stream->Init(params);
  }

  // Reads every output of a stream over input; *end gets the final status.
  std::vector<ObjectPtr> Run(const std::vector<ObjectPtr>& input,
                             Res* end = nullptr) {
    auto stream = std::make_shared<LintransStream>();
    EXPECT_TRUE(Init(stream.get(), "lintrans_model: 'lt'").ok());
    EXPECT_TRUE(stream->Connect(std::make_shared<ScriptedStream>(input)).ok());
    std::vector<ObjectPtr> out;
    ObjectPtr object;
    Res res;
    while ((res = stream->Read(&object)).ok()) out.push_back(object);
    // The loop stops at the first Read that is not ok, so this is the status that ended the
    // stream, be it the end of the input or an error.
    if (end != nullptr) *end = res;
    return out;
  }

  std::string dir_;
  ResourceManager manager_;
};

// Steps of 0.5 from -3 are exact floats; 39 values end at 16.
std::vector<float> Ramp(int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = 0.5f * i - 3.0f;
  return x;
}

// Having 40 rows but 39 columns makes a mix-up of input and output size visible.
TEST_F(LintransStreamTest, OneClassOfFortyByThirtyNine) {
  LintransDesc desc;
  desc.project_dim = 40;
  desc.classes = {Class(40, 39, 1.0f, -2.5f)};
  const MMapLintrans<float>* lt = Load(desc);
  ASSERT_NE(lt, nullptr);
  const std::vector<float> x = Ramp(39);
  const std::vector<ObjectPtr> out = Run({MakeFrame(7, "a", x)});
  ASSERT_EQ(out.size(), 1u);
  const auto* frame = dynamic_cast<const Frame*>(out[0].get());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->index, 7);
  EXPECT_EQ(frame->timestamp, 7000);
  EXPECT_EQ(TagOf(out[0]), "");  // a new, untagged frame
  EXPECT_EQ(frame->num_channels, 1);
  EXPECT_EQ(frame->dimension, 40);
  ASSERT_EQ(frame->channels.size(), 1u);
  std::vector<float> y;
  // The same function on the same data must give bit-identical results, so the vectors are
  // compared without a tolerance.
  lt->Transform(0, x, &y);
  EXPECT_EQ(frame->channels[0], y);
  EXPECT_EQ(y.size(), 40u);
  EXPECT_THAT(frame->channel_scalars, ElementsAre(-2.5f));
}

TEST_F(LintransStreamTest, ChannelsInClassOrder) {
  LintransDesc desc;
  desc.project_dim = 3;
  desc.num_states = 4;
  // The map lists the classes in reverse, so channels ordered by state instead of by class number
  // would not match.
  desc.regression_class_map = std::vector<int32_t>{3, 2, 1, 0};
  for (int rc = 0; rc < 4; ++rc) {
    // Seed and log-determinant both depend on rc, which makes a swapped channel or scalar show up.
    desc.classes.push_back(Class(3, 5, 1.0f + rc, 0.5f * rc));
  }
  const MMapLintrans<float>* lt = Load(desc);
  ASSERT_NE(lt, nullptr);
  const std::vector<float> x = Ramp(5);
  const std::vector<ObjectPtr> out = Run({MakeFrame(0, "", x)});
  ASSERT_EQ(out.size(), 1u);
  const auto& frame = dynamic_cast<const Frame&>(*out[0]);
  ASSERT_EQ(frame.channels.size(), 4u);
  for (int rc = 0; rc < 4; ++rc) {
    std::vector<float> y;
    lt->Transform(rc, x, &y);
    EXPECT_EQ(frame.channels[rc], y) << rc;
  }
  EXPECT_THAT(frame.channel_scalars, ElementsAre(0.0f, 0.5f, 1.0f, 1.5f));
}

// A transform without classes still yields one output frame per input frame. The 5 input values
// are accepted because no class has a column count to compare them with.
TEST_F(LintransStreamTest, NoClassGivesNoChannel) {
  LintransDesc desc;
  desc.project_dim = 3;
  ASSERT_NE(Load(desc), nullptr);
  const std::vector<ObjectPtr> out = Run({MakeFrame(0, "", Ramp(5))});
  ASSERT_EQ(out.size(), 1u);
  const auto& frame = dynamic_cast<const Frame&>(*out[0]);
  EXPECT_THAT(frame.channels, IsEmpty());
  EXPECT_THAT(frame.channel_scalars, IsEmpty());
}

TEST_F(LintransStreamTest, SignalsKeepTheirPlace) {
  // An identity transform leaves the values as they are, so each label shows directly which input
  // frame it came from.
  ASSERT_NE(Load(testing::IdentityLintrans(2)), nullptr);
  const std::vector<ObjectPtr> out =
      Run({Start(), MakeFrame(0, "", {1, 2}), std::make_shared<FlushSignal>(),
           MakeFrame(1, "", {3, 4}), End(), Start(), End()});
  std::vector<std::string> labels;
  for (const ObjectPtr& o : out) labels.push_back(Describe(o));
  // A frame's label is its index and its values, and signals show as single letters. The second,
  // empty utterance checks that its signals pass without a frame between them.
  EXPECT_THAT(labels, ElementsAre("S", "0=1,2", "F", "1=3,4", "E", "S", "E"));
}

TEST_F(LintransStreamTest, FrameOfAnotherSizeFailsTheRead) {
  LintransDesc desc;
  desc.project_dim = 3;
  desc.classes = {Class(3, 4, 1.0f, 0.0f)};
  ASSERT_NE(Load(desc), nullptr);
  Res end;
  const std::vector<ObjectPtr> out =
      Run({Start(), MakeFrame(0, "", Ramp(5))}, &end);
  // Only the start signal is read; the frame with 5 values for 4 columns produces no object.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(end.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_STREQ(end.Message(), "lt_stream: Frame of 5 values for class 0 of 4 columns.");
}

TEST_F(LintransStreamTest, InitFailures) {
  {
    speech::TestLogCapture log;
    LintransStream stream;
    EXPECT_EQ(Init(&stream, nullptr).code(), INITIALIZATION_ERROR);
    EXPECT_THAT(log.Text(),
                HasSubstr("lt_stream: Lintrans requires LintransStreamParams."));
    log.Clear();
    EXPECT_EQ(Init(&stream, "").code(), INITIALIZATION_ERROR);
    EXPECT_THAT(log.Text(),
                HasSubstr("lt_stream: Lintrans requires valid model resource."));
  }
  // No such resource, and a resource of another type.
  LintransStream stream;
  // Load has not run in this test yet, so the manager knows no "lt".
  EXPECT_TRUE(Init(&stream, "lintrans_model: 'lt'").IsError());
  // The name exists this time, but it holds an int, so asking for it as a transform must fail.
  manager_.StoreResource("number", std::any(std::make_shared<const int>(3)));
  EXPECT_TRUE(Init(&stream, "lintrans_model: 'number'").IsError());

  // Classes whose rows differ from project_dim.
  LintransDesc desc;
  desc.project_dim = 3;
  // Class 0 has the right number of rows and class 1 does not, which shows that the check goes
  // beyond the first class and reports the right number.
  desc.classes = {Class(3, 2, 1.0f, 0.0f), Class(2, 2, 1.0f, 0.0f)};
  ASSERT_NE(Load(desc), nullptr);
  Res res = Init(&stream, "lintrans_model: 'lt'");
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(),
               "lt_stream: Class 1 of transform lt has 2 rows instead of "
               "project_dim 3.");
}

TEST(LintransStreamDeathTest, NeedsAResourceManager) {
  Params params;
  // The model name is needed to get past the earlier parameter checks; otherwise Init would return
  // an error before it reaches the manager check.
  params.MutableExtension(LintransStreamParams::id)->set_lintrans_model("lt");
  LintransStream stream;
  EXPECT_DEATH(stream.Init(params), "'rm' Must be non NULL");
}

TEST(LintransStreamRegistrationTest, Registered) {
  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("LintransStream"));
  EXPECT_NE(dynamic_cast<LintransStream*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
