#include "speech/vesko3/lstm/rnnt_stream.h"

#include <any>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <typeinfo>
#include <vector>

#include "absl/flags/flag.h"
#include "base/commandlineflags.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;
using testing::FakeInferenceRunner;

constexpr int64_t kMs = 1000000;  // nanoseconds

// One input of a script: a frame at a time (ms) or a signal.
struct Step {
  enum Kind { kFrame, kUtteranceEnd, kSegmentFlush, kFlush } kind;
  int64_t time_ms = 0;
  std::vector<float> values = {};
};
Step F(int64_t time_ms, std::vector<float> values = {1, 2}) {
  return {Step::kFrame, time_ms, std::move(values)};
}
const Step kEnd{Step::kUtteranceEnd};
const Step kSegmentFlush{Step::kSegmentFlush};
const Step kFlush{Step::kFlush};

class RnntEncoderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/rnnt_encoder_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_ + "/logs");
    // Two inputs, three outputs: the inputs and their sum.
    auto fake = NeuralNetworkResource::ForRunnerFactory([this]() {
      runner_ = new FakeInferenceRunner(2, 3);
      runner_->set_step([](const std::vector<float>& in, const std::vector<float>&,
                           const std::vector<uint8_t>&, std::vector<float>* out) {
        *out = {in[0], in[1], in[0] + in[1]};
      });
      return runner_;
    });
    manager_.StoreResource("fake", std::any(std::shared_ptr<const NeuralNetworkResource>(
                                       std::move(fake))));
    // A kefo network whose outputs are its two inputs (runs with logging).
    ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/identity.kefo",
                                        kefo::testing::Write(*lstm_testing::IdentityNetwork(2))));
    for (const char* name : {"identity", "../x/y"}) {
      ResourceDef def;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
          std::string("name: '") + name +
              "' classname: 'NeuralNetworkResource' params { "
              "[vesko.NeuralNetworkResourceParams.id] { filename: 'identity.kefo' } }",
          &def));
      ASSERT_TRUE(ResourceManager::BuildResource(def, {dir_}, &manager_).ok());
    }
    AddMeanStdDev("norm", {1, 1}, {2, 2});
    AddMeanStdDev("short", {1, 1}, {2});
  }
  void TearDown() override {
    absl::SetFlag(&FLAGS_rnnt_inference_log_dir, "");
    std::filesystem::remove_all(dir_);
  }
  void AddMeanStdDev(const std::string& name, const std::vector<float>& mean,
                     const std::vector<float>& std_dev) {
    auto* table = new lstm::MeanStdDev();
    for (float v : mean) table->add_mean(v);
    for (float v : std_dev) table->add_std_dev(v);
    manager_.StoreResource(name, std::any(std::shared_ptr<const lstm::MeanStdDev>(table)));
  }

  std::string dir_;
  ResourceManager manager_;
  FakeInferenceRunner* runner_ = nullptr;  // owned by the stream's encoder
};

// What leaves the stream: 'F' a frame, 'U' an utterance end, 'S' a flush.
std::string Kinds(const OutputQueue& queue) {
  std::string kinds;
  for (const ObjectPtr& o : queue) {
    if (dynamic_cast<const Frame*>(o.get()) != nullptr) {
      kinds += 'F';
    } else if (dynamic_cast<const UtteranceEndSignal*>(o.get()) != nullptr) {
      kinds += 'U';
    } else {
      kinds += 'S';
    }
  }
  return kinds;
}

TEST_F(RnntEncoderStreamTest, Scripts) {
  struct Row {
    std::string name;
    std::string params;  // "-": no extension
    std::string log_dir;  // relative to the test directory; "" for no log
    std::vector<Step> steps;
    int init_code;
    std::string init_error;
    int step_code;  // of the last step
    std::string outputs;
    // Fake runner only: resets after each signal.
    std::vector<int> resets;
    // Values of the output frames (empty: not checked).
    std::vector<std::vector<float>> values;
  };
  const std::string fake = "encoder_network_ref: 'fake' ";
  const std::vector<Row> rows = {
      {"end before any frame: no padding, still a reset",
       fake + "eos_frame_repetition: 3", "", {kEnd}, 0, "", 0, "U", {1}, {}},
      {"flush without end of segment: no padding, no reset",
       fake + "eos_frame_repetition: 2", "", {F(10), kFlush, kSegmentFlush}, 0, "", 0, "FSFFS",
       {0, 1}, {}},
      // Padding is not normalised: 1.5 reaches the encoder as it is.
      {"three padding frames",
       fake + "input_mean_std_dev_ref: 'norm' eos_frame_repetition: 3 eos_frame_value: 1.5",
       "", {F(10, {3, 5}), kEnd}, 0, "", 0, "FFFFU", {1},
       {{1, 2, 3}, {1.5, 1.5, 3}, {1.5, 1.5, 3}, {1.5, 1.5, 3}}},
      {"reset period", fake + "reset_period_ms: 5000", "",
       {F(3000), kEnd, F(6000), kEnd, F(10999), kEnd, F(11000), kEnd}, 0, "", 0, "FUFUFUFU",
       {0, 1, 1, 2}, {}},
      {"no reset", fake + "reset_state: false", "", {F(3000), kEnd}, 0, "", 0, "FU", {0}, {}},
      {"no normalisation table", fake, "", {F(10, {3, 5})}, 0, "", 0, "F", {}, {{3, 5, 8}}},
      {"no params", "-", "", {}, INITIALIZATION_ERROR,
       "Must specify parameters of type RnntEncoderStreamParams", 0, "", {}, {}},
      {"short normalisation table", fake + "input_mean_std_dev_ref: 'short'", "", {},
       INITIALIZATION_ERROR,
       "MeanStdDev resource 'short' has 2 means and 1 standard deviations; the encoder needs "
       "one of each for its 2 inputs",
       0, "", {}, {}},
      {"undefined encoder", "encoder_network_ref: 'absent'", "", {}, RESOURCE_NOT_DEFINED, "", 0,
       "", {}, {}},
      {"wrong frame width", fake, "", {F(10, {1, 2, 3})}, 0, "", STREAM_INVALID_FRAME_DIMENSION,
       "", {}, {}},
      // A log that cannot be written holds the signal back.
      {"write error", "encoder_network_ref: 'identity'", "missing/dir", {F(10), kEnd}, 0, "",
       FILE_WRITE_ERROR, "F", {}, {{1, 2}}},
      {"log of a ref with slashes", "encoder_network_ref: '../x/y'", "logs",
       {F(10), kSegmentFlush, F(20), kEnd}, 0, "", 0, "FSFU", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    absl::SetFlag(&FLAGS_rnnt_inference_log_dir,
                  row.log_dir.empty() ? "" : dir_ + "/" + row.log_dir);
    runner_ = nullptr;
    RnntEncoderStream stream;
    stream.SetResourceManager(&manager_);
    stream.set_name("encoder");
    const Res init =
        stream.Init(row.params == "-"
                        ? Params()
                        : testing_util::ParamsWith<RnntEncoderStreamParams>(row.params));
    EXPECT_EQ(init.code(), row.init_code) << init;
    if (init.IsError()) {
      EXPECT_THAT(init.Message(), HasSubstr(row.init_error));
      continue;
    }
    OutputQueue queue;
    Res last;
    std::vector<int> resets;
    int index = 0;
    for (const Step& step : row.steps) {
      if (step.kind == Step::kFrame) {
        auto frame = std::make_shared<TaggedObject<Frame>>("tag");
        frame->timestamp = step.time_ms * kMs;
        frame->index = index++;
        frame->channels[0] = step.values;
        last = stream.ProcessData(frame, &queue);
      } else {
        SignalPtr signal;
        if (step.kind == Step::kUtteranceEnd) signal = std::make_shared<UtteranceEndSignal>();
        if (step.kind == Step::kSegmentFlush) signal = std::make_shared<FlushSignal>(true);
        if (step.kind == Step::kFlush) signal = std::make_shared<FlushSignal>(false);
        last = stream.ProcessSignal(signal, &queue);
        if (runner_ != nullptr) resets.push_back(runner_->counters().resets);
      }
    }
    EXPECT_EQ(last.code(), row.step_code) << last;
    EXPECT_EQ(Kinds(queue), row.outputs);
    if (runner_ != nullptr) EXPECT_EQ(resets, row.resets);
    std::vector<std::vector<float>> values;
    int64_t last_time = -1;
    int last_index = -1;
    for (const ObjectPtr& o : queue) {
      const auto* frame = dynamic_cast<const Frame*>(o.get());
      if (frame == nullptr) continue;
      // Plain frames: the input's tag is not copied.
      EXPECT_EQ(typeid(*frame), typeid(Frame));
      EXPECT_EQ(frame->Dimension(), static_cast<int>(frame->GetFrame().size()));
      // Padding carries the last frame's time and index.
      EXPECT_GE(frame->timestamp, last_time);
      EXPECT_GE(frame->index, last_index);
      last_time = frame->timestamp;
      last_index = frame->index;
      values.push_back(frame->GetFrame());
    }
    if (!row.values.empty()) EXPECT_EQ(values, row.values);
    if (row.name == "three padding frames") {
      for (const ObjectPtr& o : queue) {
        if (const auto* frame = dynamic_cast<const Frame*>(o.get())) {
          EXPECT_EQ(frame->timestamp, 10 * kMs);
          EXPECT_EQ(frame->index, 0);
        }
      }
    }
    if (row.log_dir == "logs") {
      // One file per utterance end, named after the ref with its slashes
      // turned into '_', inside the directory.
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/logs")) {
        names.push_back(entry.path().filename().string());
      }
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.\._x_y_log_[0-9]+\.proto)")))
          << names[0];
      EXPECT_GT(std::filesystem::file_size(dir_ + "/logs/" + names[0]), 0u);
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
    }
  }
}

TEST(RnntEncoderStreamLogPathTest, SlashesAndNulsOfTheRefBecomeUnderscores) {
  EXPECT_EQ(RnntEncoderStream::LogFilePath("/d", "enc", 12), "/d/enc_log_12.proto");
  EXPECT_EQ(RnntEncoderStream::LogFilePath("/d", std::string("a/\0b", 4), 3),
            "/d/a__b_log_3.proto");
  EXPECT_EQ(RnntEncoderStream::LogFilePath("/d", "/../../etc", 5), "/d/_.._.._etc_log_5.proto");
}

}  // namespace
}  // namespace vesko
