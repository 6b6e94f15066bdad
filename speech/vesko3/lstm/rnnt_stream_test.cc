/*
 * Tests drive the encoder and decoder streams with scripted input and compare what comes out with
 * tables of expected texts, values and status codes. The encoder tests call ProcessData and
 * ProcessSignal on a queue, while the decoder tests put a stream behind a scripted upstream and
 * pull with Read until it returns an error status. Fake runners with outputs that can be worked
 * out by hand stand behind most network names; small kefo files serve the runs with inference
 * logging. Resources and the log flag must be in place before Init, which looks up the one and
 * picks its runner by the other. The flag is process-wide, so the tests that set it also clear it.
 */
#include "speech/vesko3/lstm/rnnt_stream.h"

#include <algorithm>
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
#include "speech/micro/data/input_stream.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/s2p/speech_semantic_parsing.pb.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;
using testing::FakeInferenceRunner;

// Scripts give times in milliseconds and frame timestamps are nanoseconds. The factor is 64-bit
// because the products leave the 32-bit range quickly: 3000 ms is already 3,000,000,000.
constexpr int64_t kMs = 1000000;  // nanoseconds

// One input of a script: a frame at a time (ms) or a signal.
struct Step {
  // The two flush kinds differ in the flag handed to FlushSignal: kSegmentFlush passes true (end
  // of segment), kFlush false.
  enum Kind { kFrame, kUtteranceEnd, kSegmentFlush, kFlush } kind;
  int64_t time_ms = 0;
  std::vector<float> values = {};
};
// The default values are two wide, as the fake and identity encoders expect; a test of another
// width passes its own vector.
Step F(int64_t time_ms, std::vector<float> values = {1, 2}) {
  return {Step::kFrame, time_ms, std::move(values)};
}
// Signals leave time_ms and values at their defaults, since the script loop reads those two for
// frames alone.
const Step kEnd{Step::kUtteranceEnd};
const Step kSegmentFlush{Step::kSegmentFlush};
const Step kFlush{Step::kFlush};

// Holds the networks and normalisation tables that the encoder rows name by reference. The
// resources outlive each stream under test, because the manager belongs to the fixture and the
// streams are locals of the test body.
class RnntEncoderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories apart when several test processes
    // share one temporary directory, so TearDown can delete the whole tree.
    dir_ = ::testing::TempDir() + "/rnnt_encoder_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Creates the parent as well. Only "logs" exists below it, which is what lets the
    // "missing/dir" row run into a write error.
    std::filesystem::create_directories(dir_ + "/logs");
    // Two inputs, three outputs: the inputs and their sum.
    auto fake = NeuralNetworkResource::ForRunnerFactory([this]() {
      // The factory hands the runner over and keeps a raw pointer for reading the counters. The
      // pointer is replaced whenever a stream makes its encoder and is dangling once that stream
      // is destroyed.
      runner_ = new FakeInferenceRunner(2, 3);
      // The third output mixes both inputs, so a swapped or unnormalised value shows up: {3, 5}
      // gives {3, 5, 8} as it is and {1, 2, 3} after subtracting mean 1 and dividing by deviation
      // 2.
      runner_->set_step([](const std::vector<float>& in, const std::vector<float>&,
                           const std::vector<uint8_t>&, std::vector<float>* out) {
        *out = {in[0], in[1], in[0] + in[1]};
      });
      return runner_;
    });
    // std::any remembers the exact type it holds, so the pointer is converted to a shared_ptr to
    // const before it is wrapped. An any_cast to that type would fail on a pointer to the
    // non-const class.
    manager_.StoreResource("fake", std::any(std::shared_ptr<const NeuralNetworkResource>(
                                       std::move(fake))));
    // A network the engine refuses: the resource makes no runner.
    manager_.StoreResource(
        "refused", std::any(std::shared_ptr<const NeuralNetworkResource>(
                       NeuralNetworkResource::ForRunnerFactory(
                           []() -> kefo::InferenceRunner* { return nullptr; }))));
    // A kefo network whose outputs are its two inputs (runs with logging).
    ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/identity.kefo",
                                        kefo::testing::Write(*lstm_testing::IdentityNetwork(2))));
    // Three resources share one network file, which therefore has to be written before this loop.
    // "../x/y" exists for its slashes, which must not steer the log out of its directory, and
    // "npu" differs from "identity" in its model type alone.
    for (const char* name : {"identity", "../x/y", "npu"}) {
      ResourceDef def;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
          std::string("name: '") + name +
              "' classname: 'NeuralNetworkResource' params { "
              "[vesko.NeuralNetworkResourceParams.id] { filename: 'identity.kefo' " +
              (std::string(name) == "npu" ? "model_type: VELTRA_NPU" : "") + " } }",
          &def));
      // The build succeeds even for "npu"; the refusal is expected later, from the Init of the
      // stream that names it.
      ASSERT_TRUE(ResourceManager::BuildResource(def, {dir_}, &manager_).ok());
    }
    // With "norm" an input x becomes (x - 1) / 2. "short" has one deviation for two means, and
    // "zero" has a deviation that cannot be divided by; both must be refused in Init, before a
    // frame arrives.
    AddMeanStdDev("norm", {1, 1}, {2, 2});
    AddMeanStdDev("short", {1, 1}, {2});
    AddMeanStdDev("zero", {1, 1}, {2, 0});
  }
  // The flag outlives the fixture, so it is cleared here; otherwise a later test would ask for
  // logging runners and write into a directory that is gone.
  void TearDown() override {
    absl::SetFlag(&FLAGS_rnnt_inference_log_dir, "");
    std::filesystem::remove_all(dir_);
  }
  // The two lists are filled independently and may differ in length, which the "short" table
  // relies on. The shared_ptr made in the last statement takes ownership of the table.
  void AddMeanStdDev(const std::string& name, const std::vector<float>& mean,
                     const std::vector<float>& std_dev) {
    auto* table = new lstm::MeanStdDev();
    for (float v : mean) table->add_mean(v);
    for (float v : std_dev) table->add_std_dev(v);
    manager_.StoreResource(name, std::any(std::shared_ptr<const lstm::MeanStdDev>(table)));
  }

  std::string dir_;
  ResourceManager manager_;
  // Stays null in rows whose encoder is not the "fake" resource; those rows skip the reset checks.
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
      // Catch-all branch: both kinds of flush come out as 'S', and so would an object of some
      // other class.
      kinds += 'S';
    }
  }
  return kinds;
}

// Runs each row's script on a fresh stream and checks the status of Init, the status of the last
// step, the kinds of output in order and, where given, the reset counts and frame values. A new
// behaviour of the encoder is best covered by a new row.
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
  // The "reset period" row traces the 5000 ms limit from a last reset at 0. At 3000 the count
  // stays 0. At 6000 the limit is passed, the count becomes 1 and the clock restarts there. At
  // 10999 only 4999 ms have gone by, so it stays 1, and at 11000 exactly 5000 ms give the second
  // reset. Hence {0, 1, 1, 2}; the limit itself counts as reached.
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
      {"most padding frames", fake + "eos_frame_repetition: 1000", "", {F(10), kEnd}, 0, "", 0,
       "F" + std::string(1000, 'F') + "U", {1}, {}},
      {"more padding frames than a call may queue", fake + "eos_frame_repetition: 2147483647",
       "", {}, INITIALIZATION_ERROR,
       "stream 'encoder': eos_frame_repetition=2147483647 must be <= 1000", 0, "", {}, {}},
      {"no params", "-", "", {}, INITIALIZATION_ERROR,
       "Must specify parameters of type RnntEncoderStreamParams", 0, "", {}, {}},
      {"short normalisation table", fake + "input_mean_std_dev_ref: 'short'", "", {},
       INITIALIZATION_ERROR,
       "MeanStdDev resource 'short' has 2 means and 1 standard deviations; the encoder needs "
       "one of each for its 2 inputs",
       0, "", {}, {}},
      {"zero deviation", fake + "input_mean_std_dev_ref: 'zero'", "", {}, INITIALIZATION_ERROR,
       "MeanStdDev resource 'zero': std_dev(1) is 0; every std_dev must be > 0", 0, "", {}, {}},
      {"accelerator model", "encoder_network_ref: 'npu'", "", {}, INITIALIZATION_ERROR,
       "Network resource 'npu' names the accelerator model", 0, "", {}, {}},
      {"network the engine refuses", "encoder_network_ref: 'refused'", "", {},
       INITIALIZATION_ERROR, "Network resource 'refused' makes no inference runner", 0, "", {},
       {}},
      {"undefined encoder", "encoder_network_ref: 'absent'", "", {}, RESOURCE_NOT_DEFINED, "", 0,
       "", {}, {}},
      // With logging: the same refusal, and a network without a
      // configuration to log is named.
      {"logged network the engine refuses", "encoder_network_ref: 'refused'", "logs", {},
       INITIALIZATION_ERROR, "Network resource 'refused' makes no inference runner", 0, "", {},
       {}},
      {"logged network without a configuration", fake, "logs", {}, INITIALIZATION_ERROR,
       "Network resource 'fake' holds no network configuration to run with inference logging",
       0, "", {}, {}},
      {"wrong frame width", fake, "", {F(10, {1, 2, 3})}, 0, "", STREAM_INVALID_FRAME_DIMENSION,
       "", {}, {}},
      // A log that cannot be written holds the signal back.
      {"write error", "encoder_network_ref: 'identity'", "missing/dir", {F(10), kEnd}, 0, "",
       FILE_WRITE_ERROR, "F", {}, {{1, 2}}},
      {"log of a ref with slashes", "encoder_network_ref: '../x/y'", "logs",
       {F(10), kSegmentFlush, F(20), kEnd}, 0, "", 0, "FSFU", {}, {}},
  };
  // Rows share the fixture's manager and log directory but not a stream, so recurrent state and
  // reset times start afresh. A row that writes logs adds to what earlier rows left in the
  // directory.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before Init because Init depends on it: with a log directory the "fake" network is
    // refused for want of a configuration, and without one the same network is accepted.
    absl::SetFlag(&FLAGS_rnnt_inference_log_dir,
                  row.log_dir.empty() ? "" : dir_ + "/" + row.log_dir);
    // The runner of the previous row was destroyed with its stream. Without this line a row on
    // "identity" or "../x/y" would read counters through the dangling pointer.
    runner_ = nullptr;
    RnntEncoderStream stream;
    stream.SetResourceManager(&manager_);
    stream.set_name("encoder");
    // "-" stands for parameters without the stream's extension, which is a different case from an
    // extension that is present but empty.
    const Res init =
        stream.Init(row.params == "-"
                        ? Params()
                        : testing_util::ParamsWith<RnntEncoderStreamParams>(row.params));
    EXPECT_EQ(init.code(), row.init_code) << init;
    if (init.IsError()) {
      // An empty init_error matches every message, so "undefined encoder" checks the code alone.
      EXPECT_THAT(init.Message(), HasSubstr(row.init_error));
      continue;
    }
    OutputQueue queue;
    Res last;
    std::vector<int> resets;
    // Counts frames and skips signals, so the first frame of a script has index 0 whatever
    // precedes it.
    int index = 0;
    for (const Step& step : row.steps) {
      if (step.kind == Step::kFrame) {
        // The input carries a tag on purpose: the type check on the outputs would prove nothing if
        // the inputs were plain frames.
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
        // The counter is cumulative, so the list gives running totals after each signal, and a
        // reset caused by a plain flush would show as a step in it.
        if (runner_ != nullptr) resets.push_back(runner_->counters().resets);
      }
    }
    // Only the last step's status is kept. An error in an earlier step shows up through the
    // outputs it failed to produce. A script without steps leaves the default status.
    EXPECT_EQ(last.code(), row.step_code) << last;
    EXPECT_EQ(Kinds(queue), row.outputs);
    if (runner_ != nullptr) EXPECT_EQ(resets, row.resets);
    std::vector<std::vector<float>> values;
    // Start below the smallest time and index in the scripts, so that a first frame with index 0
    // passes. The comparisons allow equality because padding repeats both values.
    int64_t last_time = -1;
    int last_index = -1;
    for (const ObjectPtr& o : queue) {
      const auto* frame = dynamic_cast<const Frame*>(o.get());
      if (frame == nullptr) continue;
      // Plain frames: the input's tag is not copied.
      EXPECT_EQ(typeid(*frame), typeid(Frame));
      // Dimension() and the stored vector must agree, whether a network has two outputs or three.
      EXPECT_EQ(frame->Dimension(), static_cast<int>(frame->GetFrame().size()));
      // Padding carries the last frame's time and index.
      EXPECT_GE(frame->timestamp, last_time);
      EXPECT_GE(frame->index, last_index);
      last_time = frame->timestamp;
      last_index = frame->index;
      values.push_back(frame->GetFrame());
    }
    if (!row.values.empty()) EXPECT_EQ(values, row.values);
    // The general loop accepts a standstill or a rise. This row pins the exact values: the encoded
    // frame and its three padding frames carry 10 ms and index 0.
    if (row.name == "three padding frames") {
      for (const ObjectPtr& o : queue) {
        if (const auto* frame = dynamic_cast<const Frame*>(o.get())) {
          EXPECT_EQ(frame->timestamp, 10 * kMs);
          EXPECT_EQ(frame->index, 0);
        }
      }
    }
    // Of the rows that use "logs", one gets past Init, so the directory holds the output of that
    // row alone.
    if (row.log_dir == "logs") {
      // One file per utterance end, named after the ref with its slashes
      // turned into '_', inside the directory.
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/logs")) {
        names.push_back(entry.path().filename().string());
      }
      // The script has two segment ends, a flush and an utterance end, yet one file is expected:
      // the flush writes no log.
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.\._x_y_log_[0-9]+\.proto)")))
          << names[0];
      EXPECT_GT(std::filesystem::file_size(dir_ + "/logs/" + names[0]), 0u);
      // Had the slashes been kept, the path "logs/../x/y_log_..." would lead to "x" beside the log
      // directory.
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
    }
  }
}

TEST(RnntEncoderStreamLogPathTest, SlashesAndNulsOfTheRefBecomeUnderscores) {
  EXPECT_EQ(RnntEncoderStream::LogFilePath("/d", "enc", 12), "/d/enc_log_12.proto");
  // The explicit length 4 keeps the NUL and the 'b'; a string built from the bare literal would
  // stop at "a/". Slash and NUL are replaced one for one, which gives the two underscores of
  // "a__b".
  EXPECT_EQ(RnntEncoderStream::LogFilePath("/d", std::string("a/\0b", 4), 3),
            "/d/a__b_log_3.proto");
  // Dots are kept. Without slashes "_.._.._etc" is one ordinary file name and climbs nowhere, and
  // the leading slash is replaced too.
  EXPECT_EQ(RnntEncoderStream::LogFilePath("/d", "/../../etc", 5), "/d/_.._.._etc_log_5.proto");
}

// Decoder streams. Labels: 0 blank, 1 the start label, 2 to 5 pieces. The
// encoder frame is a one-hot of the label it sounds like (all zeros: silence);
// the prediction network passes the one-hot of the previous label on, and the
// joint gives the frame's label 0.9 unless it was just emitted, else blank
// 0.9996; every other label costs 9.2, more than the pruning threshold.
constexpr int kLabels = 6;

// Label 0 sets no component, so OneHot(0) is the zero vector and not a one at index 0. Labels must
// stay below kLabels, as the index is not checked.
std::vector<float> OneHot(int label) {
  std::vector<float> v(kLabels, 0);
  if (label > 0) v[label] = 1;
  return v;
}

// Reads a label back from a one-hot vector. The vector must not be empty. Ties go to the lower
// index, and when no component is positive the answer is 0, so OneHot and ArgMax are inverse for
// labels 0 to 5.
int ArgMax(const std::vector<float>& v) {
  int best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = static_cast<int>(i);
  }
  return v[best] > 0 ? best : 0;
}

// A symbol's position becomes its label. A nullptr entry skips its number without shifting the
// later ones, which is how the "gaps" table comes to lack label 3.
std::shared_ptr<const nlp_fst::SymbolTable> Table(std::vector<const char*> symbols) {
  auto table = std::make_shared<nlp_fst::SymbolTable>();
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i] != nullptr) table->AddSymbol(symbols[i], static_cast<int64_t>(i));
  }
  return table;
}

// Provides networks that run, that fail when run and that Init must refuse, together with the
// symbol tables for the three kinds of text test. The decoder rows pick them by name.
class RnntDecoderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id alone is enough here: tests of one process run one after another, and
    // TearDown removes the directory before the next SetUp makes it again.
    dir_ = ::testing::TempDir() + "/rnnt_decoder_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    auto prediction = NeuralNetworkResource::ForRunnerFactory([]() {
      auto* runner = new FakeInferenceRunner(kLabels, kLabels);
      // Copying the input to the output gives the joint the previous label as a one-hot, so no
      // recurrent state is needed to follow what was just emitted.
      runner->set_step([](const std::vector<float>& in, const std::vector<float>&,
                          const std::vector<uint8_t>&, std::vector<float>* out) { *out = in; });
      return runner;
    });
    auto joint = NeuralNetworkResource::ForRunnerFactory([]() {
      auto* runner = new FakeInferenceRunner(kLabels, kLabels, 0);
      runner->AddAuxInput("joint", kLabels);
      // The frame arrives as the main input and the prediction network's output as the auxiliary
      // one. With label 2 heard after the start label, label 2 gets 0.9, blank 0.0996 and the four
      // others 0.0001 each, which adds up to 1.
      runner->set_step([](const std::vector<float>& in, const std::vector<float>& aux,
                          const std::vector<uint8_t>&, std::vector<float>* out) {
        const int heard = ArgMax(in);
        const int previous = ArgMax(aux);
        out->assign(kLabels, std::log(1e-4f));
        // The comparison with the previous label ends the work on a frame: once label 2 is out,
        // the same frame favours blank and the search can move on. It also means that two
        // successive frames of one label emit it once.
        if (heard != 0 && heard != previous) {
          (*out)[heard] = std::log(0.9f);
          (*out)[0] = std::log(0.0996f);
        } else {
          (*out)[0] = std::log(0.9996f);
        }
      });
      return runner;
    });
    // Networks the runtime loads but will not run.
    auto failing_prediction = NeuralNetworkResource::ForRunnerFactory([]() {
      // The shape is right, so Init accepts the runner and the failure comes with the first frame.
      auto* runner = new FakeInferenceRunner(kLabels, kLabels);
      runner->set_failing_runs(true);
      return runner;
    });
    auto failing_joint = NeuralNetworkResource::ForRunnerFactory([]() {
      auto* runner = new FakeInferenceRunner(kLabels, kLabels, 0);
      // The auxiliary input has to be there even though this runner fails: a joint without it is
      // refused by Init, and the test would not reach a run.
      runner->AddAuxInput("joint", kLabels);
      runner->set_failing_runs(true);
      return runner;
    });
    manager_.StoreResource("failing_prediction",
                           std::any(std::shared_ptr<const NeuralNetworkResource>(
                               std::move(failing_prediction))));
    manager_.StoreResource("failing_joint", std::any(std::shared_ptr<const NeuralNetworkResource>(
                                                std::move(failing_joint))));
    // A joint that emits one label more than the prediction network takes.
    auto wide_joint = NeuralNetworkResource::ForRunnerFactory([]() {
      // No step function is set, because Init is expected to reject the 7 outputs against the 6
      // inputs before anything runs.
      auto* runner = new FakeInferenceRunner(kLabels, kLabels + 1, 0);
      runner->AddAuxInput("joint", kLabels);
      return runner;
    });
    manager_.StoreResource("wide_joint", std::any(std::shared_ptr<const NeuralNetworkResource>(
                                             std::move(wide_joint))));
    manager_.StoreResource("prediction", std::any(std::shared_ptr<const NeuralNetworkResource>(
                                             std::move(prediction))));
    manager_.StoreResource("joint", std::any(std::shared_ptr<const NeuralNetworkResource>(
                                        std::move(joint))));
    // A network the engine refuses: the resource makes no runner.
    manager_.StoreResource(
        "refused", std::any(std::shared_ptr<const NeuralNetworkResource>(
                       NeuralNetworkResource::ForRunnerFactory(
                           []() -> kefo::InferenceRunner* { return nullptr; }))));
    // In "graphemes" the U+2581 mark opens a new word, so labels 2, 3, 4 read "he", "hello",
    // "hello world". In "words" label 4 is the marker that the semantic conversion looks for, and
    // label 5 its value.
    manager_.StoreResource(
        "graphemes", std::any(Table({"<b>", "<s>", "\u2581he", "llo", "\u2581world", "<space>"})));
    manager_.StoreResource("words", std::any(Table({"<b>", "<s>", "turn", "on", "<V>", "home"})));
    manager_.StoreResource("gaps", std::any(Table({"<b>", "<s>", "a", nullptr, "b", "c"})));
    // One byte is no network, yet the resource build below must succeed: the model type is what
    // Init objects to.
    ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/npu.bin", "x"));
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: 'npu' classname: 'NeuralNetworkResource' params { "
        "[vesko.NeuralNetworkResourceParams.id] { filename: 'npu.bin' model_type: VELTRA_NPU } }",
        &def));
    ASSERT_TRUE(ResourceManager::BuildResource(def, {dir_}, &manager_).ok());
  }
  // Leaves the log flag alone; InferenceLogs, which sets it in this fixture, clears it in its last
  // statement.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  ResourceManager manager_;
};

// The trailing space matters, since further text-format fields are appended directly.
const char kNetworks[] = "decoder_network_ref: 'prediction' joint_network_ref: 'joint' ";
// The networks, the start label 1 and further search options.
std::string Base(const std::string& search_options = "") {
  // sos_id 1 matches the "<s>" of the symbol tables. Extra options go inside the same
  // search_options block, and fields outside it are appended by the caller.
  return std::string(kNetworks) + "search_options { sos_id: 1 " + search_options + " } ";
}

// Builds one encoder frame for each entry, 0 standing for silence. The elements are ObjectPtr so
// that a test can mix signals into the same list.
std::vector<ObjectPtr> Frames(const std::vector<int>& heard) {
  std::vector<ObjectPtr> objects;
  for (size_t i = 0; i < heard.size(); ++i) {
    objects.push_back(testing_util::MakeFrame(static_cast<int>(i), "", OneHot(heard[i])));
  }
  return objects;
}

// Partial events as "P'<best text>'" ("P-" without hypotheses), final ones
// as "C'<best text>'@<end usec>" ("C-@..." without hypotheses), signals as
// the test helper names them.
std::string DescribeEvent(const ObjectPtr& object) {
  const auto* m = dynamic_cast<const MessageObject<RecognitionEvent>*>(object.get());
  // Anything that is not a recognition event, a null pointer included, goes to the helper. A
  // signal leaking out of the decoder would therefore appear in the outputs and break the
  // comparison.
  if (m == nullptr) return testing_util::Describe(object);
  const RecognitionEvent& e = m->message();
  if (e.event_type() == RecognitionEvent::RECOGNITION_RESULT) {
    // These checks run for every partial event of every test that uses RunStream, so the rows need
    // not repeat them: a start time is set, the end time is 0, and the single part repeats the
    // best hypothesis.
    EXPECT_TRUE(e.partial_result().has_start_time_usec());
    EXPECT_EQ(e.partial_result().end_time_usec(), 0);
    EXPECT_EQ(e.partial_result().part_size(), 1);
    for (const Hypothesis& h : e.partial_result().hypothesis()) {
      EXPECT_FALSE(h.HasExtension(speech::s2p::UtteranceSemanticInfo::utterance_semantic_info_ext));
    }
    if (e.partial_result().hypothesis_size() == 0) return "P-";
    EXPECT_EQ(e.partial_result().part(0).text(), e.partial_result().hypothesis(0).text());
    return absl::StrCat("P'", e.partial_result().part(0).text(), "'");
  }
  // An event type other than RECOGNITION_RESULT is read as final. The end time is the frame count
  // times the frame length: five frames of 30 ms print as "@150000".
  EXPECT_EQ(e.result().start_time_usec(), 0);
  if (e.result().hypothesis_size() == 0) return absl::StrCat("C-@", e.result().end_time_usec());
  return absl::StrCat("C'", e.result().hypothesis(0).text(), "'@", e.result().end_time_usec());
}

// What one run leaves behind. init is the status of Init, and the rest stays empty if that failed;
// end is the status of the last Read, and events holds copies of the messages, which outlive the
// stream.
struct StreamRun {
  Res init;
  std::vector<std::string> outputs;
  Res end;
  std::vector<RecognitionEvent> events;
};

// Runs a decoder stream of class S over the input and reads until the first error. upstream_end is
// the status the scripted source is given for its end, and reads caps the loop; a run that uses up
// the cap returns with end still OK, which a caller notices by its code.
template <class S>
StreamRun RunStream(ResourceManager* manager, const std::string& params, std::vector<ObjectPtr> input,
              Res upstream_end = Res(END_OF_STREAM), int reads = 100) {
  StreamRun run;
  auto stream = std::make_shared<S>();
  stream->SetResourceManager(manager);
  stream->set_name("recognition_events");
  run.init = stream->Init(params == "-" ? Params()
                                        : testing_util::ParamsWith<RnntDecoderStreamParams>(params));
  // A stream that failed to initialise is neither connected nor read here;
  // StreamWhoseInitFailedRefusesToRead covers that path.
  if (run.init.IsError()) return run;
  EXPECT_TRUE(stream
                  ->Connect(std::make_shared<testing_util::ScriptedStream>(std::move(input),
                                                                           upstream_end))
                  .ok());
  for (int i = 0; i < reads; ++i) {
    ObjectPtr object;
    run.end = stream->Read(&object);
    if (run.end.IsError()) break;
    run.outputs.push_back(DescribeEvent(object));
    // An object that is no event is still listed in outputs but has no entry in events, so the two
    // can differ in length.
    if (auto* m = dynamic_cast<const MessageObject<RecognitionEvent>*>(object.get())) {
      run.events.push_back(m->message());
    }
  }
  return run;
}

TEST(RnntLabelTextTest, Cases) {
  struct Case {
    std::vector<const char*> symbols;  // label i is symbols[i]
    bool grapheme;
    bool punctuation;
    std::vector<std::string> texts;  // of the prefixes of length 1, 2, ...
  };
  // Words are joined with spaces first and spoken punctuation is cut from the joined text, leaving
  // the spaces around it: "hello comma world" becomes "hello  world" with two. The cut ignores
  // word borders, so "periodic" leaves "ic", and "question" stays until "mark" completes the
  // phrase. In grapheme mode special symbols such as "<s>" add nothing, while the word model keeps
  // them.
  const Case cases[] = {
      {{"\u2581he", "llo", "\u2581world"}, true, false, {"he", "hello", "hello world"}},
      {{"<s>", "h", "i", "<space>", "y", "o", "u"}, true, false,
       {"", "h", "hi", "hi ", "hi y", "hi yo", "hi you"}},
      {{"<s>", "turn", "on"}, false, false, {"<s>", "<s> turn", "<s> turn on"}},
      {{"hello", "comma", "world", "period"}, false, true,
       {"hello", "hello ", "hello  world", "hello  world "}},
      {{"periodic"}, false, true, {"ic"}},
      {{"<sos>", "</s>", "<unk>", "<noise>", "<text_only>", "x"}, true, false,
       {"", "", "", "", "", "x"}},
      {{"question", "mark", "exclamation", "point"}, false, true,
       {"question", "", " exclamation", " "}},
  };
  for (const Case& c : cases) {
    const auto table = Table(c.symbols);
    std::vector<int32_t> labels;
    // The list grows by one label per round, so each prefix is decoded as the stream would do it
    // after each new label.
    for (size_t n = 0; n < c.symbols.size(); ++n) {
      labels.push_back(static_cast<int32_t>(n));
      std::string text, error;
      ASSERT_TRUE(RnntDecoderStream::LabelText(labels, *table, c.grapheme, c.punctuation, &text,
                                               &error));
      EXPECT_EQ(text, c.texts[n]) << c.symbols[n];
    }
  }
  std::string text, error;
  // Label 0 has a symbol and 7 has none, so a good start must not hide the failure further on.
  EXPECT_FALSE(RnntDecoderStream::LabelText({0, 7}, *Table({"a"}), false, false, &text, &error));
  EXPECT_EQ(error, "Cannot map index: 7 in symbol table.");
}

// Checks the event sequence and the closing status for good input, and the code and message for
// configurations and inputs that must be refused.
TEST_F(RnntDecoderStreamTest, Scripts) {
  struct Row {
    std::string name;
    std::string params;  // "-": no extension
    std::vector<ObjectPtr> input;
    Res upstream_end;
    int init_code;
    std::string init_error;
    std::vector<std::string> outputs;
    // Code of the Read that ended the run. Rows that fail in Init put 0 here, and it is not looked
    // at.
    int end_code;
    std::string end_error;
  };
  const std::string graphemes = Base() + "symbol_table_ref: 'graphemes' ";
  const std::string words = Base() + "symbol_table_ref: 'words' ";
  // Five frames between a start and an end signal. The silent frame between labels 2 and 3 still
  // yields a partial event, so the row expects five partials and a final one, and no trace of the
  // signals.
  std::vector<ObjectPtr> with_signals = {testing_util::Start()};
  for (const ObjectPtr& frame : Frames({2, 0, 3, 4, 0})) with_signals.push_back(frame);
  with_signals.push_back(testing_util::End());
  const Res eos(END_OF_STREAM);
  // In "an empty beam" blank costs -ln 0.9996, about 0.0004, which is above the limit of 0.0001,
  // and the other labels are too dear, so no hypothesis is left: "P-", then "C-" with the end time
  // still counted. In "frame rate" two frames of 10 ms end at 20000 instead of 60000. A cancelled
  // upstream passes its status through and produces no final event.
  const std::vector<Row> rows = {
      // The best text grows piece by piece; signals are read past (the
      // recognizer's event output takes events alone) and do not reset the
      // search; every read after the final event ends the stream.
      {"grapheme pieces", graphemes + "is_grapheme_model: true", with_signals, eos, 0, "",
       {"P'he'", "P'he'", "P'hello'", "P'hello world'", "P'hello world'",
        "C'hello world'@150000"},
       END_OF_STREAM, ""},
      {"word model", words, Frames({2, 3}), eos, 0, "",
       {"P'<s> turn'", "P'<s> turn on'", "C'<s> turn on'@60000"},
       END_OF_STREAM, ""},
      {"end before any frame", graphemes + "is_grapheme_model: true", {}, eos, 0, "", {"C''@0"},
       END_OF_STREAM, ""},
      {"an empty beam",
       Base("max_blank_cost: 0.0001") + "symbol_table_ref: 'graphemes'", Frames({0}), eos,
       0, "", {"P-", "C-@30000"}, END_OF_STREAM, ""},
      {"frame rate", graphemes + "output_frame_rate_msec: 10", Frames({0, 0}), eos, 0, "",
       {"P'<s>'", "P'<s>'", "C'<s>'@20000"}, END_OF_STREAM, ""},
      {"cancelled upstream", graphemes, Frames({0}), Res(STREAM_CANCELED), 0, "",
       {"P'<s>'"}, STREAM_CANCELED, ""},
      {"no params", "-", {}, eos, INITIALIZATION_ERROR,
       "Must specify parameters of type RnntDecoderStreamParams", {}, 0, ""},
      {"no start label", std::string(kNetworks) + "symbol_table_ref: 'words'", {}, eos, INITIALIZATION_ERROR,
       "search_options.sos_id is -1", {}, 0, ""},
      {"start label beyond the network", std::string(kNetworks) + "search_options { sos_id: 6 } symbol_table_ref: 'words'", {}, eos,
       INITIALIZATION_ERROR, "search_options.sos_id is 6; it must be a label of the prediction "
       "network, 0 to 5", {}, 0, ""},
      {"temperature 0", Base("posterior_smoothing_temperature: 0") + "symbol_table_ref: 'words'", {}, eos,
       INITIALIZATION_ERROR, "search_options.posterior_smoothing_temperature", {}, 0, ""},
      {"temperature NaN", Base("posterior_smoothing_temperature: nan") + "symbol_table_ref: 'words'", {},
       eos, INITIALIZATION_ERROR, "search_options.posterior_smoothing_temperature", {}, 0, ""},
      {"accelerator model", "decoder_network_ref: 'npu' joint_network_ref: 'joint' "
       "symbol_table_ref: 'words' search_options { sos_id: 1 }", {}, eos, INITIALIZATION_ERROR,
       "Network resource 'npu' names the accelerator model", {}, 0, ""},
      {"temperature within float precision of 0",
       Base("posterior_smoothing_temperature: 1e-8") + "symbol_table_ref: 'words'", {}, eos,
       INITIALIZATION_ERROR, "search_options.posterior_smoothing_temperature", {}, 0, ""},
      {"joint network without the prediction input", "decoder_network_ref: 'prediction' "
       "joint_network_ref: 'prediction' symbol_table_ref: 'words' search_options { sos_id: 1 }",
       {}, eos, INITIALIZATION_ERROR,
       "The joint network 'prediction' has no auxiliary input of layer 'joint'", {}, 0, ""},
      {"joint network the engine refuses", "decoder_network_ref: 'prediction' "
       "joint_network_ref: 'refused' symbol_table_ref: 'words' search_options { sos_id: 1 }", {},
       eos, INITIALIZATION_ERROR, "Network resource 'refused' makes no inference runner", {}, 0,
       ""},
      {"joint labels the prediction network cannot take",
       "decoder_network_ref: 'prediction' joint_network_ref: 'wide_joint' "
       "symbol_table_ref: 'words' search_options { sos_id: 1 }", {}, eos, INITIALIZATION_ERROR,
       "The joint network 'wide_joint' emits 7 labels and the prediction network 'prediction' "
       "takes 6", {}, 0, ""},
      {"undefined table", Base() + "symbol_table_ref: 'absent'", {}, eos,
       RESOURCE_NOT_DEFINED, "", {}, 0, ""},
      {"wrong frame width", words, {testing_util::MakeFrame(0, "", {1, 2})}, eos, 0, "", {},
       STREAM_INVALID_FRAME_DIMENSION, "Frame Vector dimension must be 6 and is 2"},
      {"neither frame nor signal", words, {std::make_shared<String>("x")}, eos, 0, "", {},
       UNEXPECTED_INPUT, "takes frames and signals"},
      {"a label without a symbol", Base() + "symbol_table_ref: 'gaps'",
       Frames({3}), eos, 0, "", {}, GENERIC_STREAM_FAILURE,
       "Cannot map index: 3 in symbol table."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StreamRun run =
        RunStream<RnntDecoderStream>(&manager_, row.params, row.input, row.upstream_end);
    EXPECT_EQ(run.init.code(), row.init_code) << run.init;
    if (run.init.IsError()) {
      EXPECT_THAT(run.init.Message(), HasSubstr(row.init_error));
      // Nothing was read after a failed Init, so the remaining columns have nothing to be compared
      // with.
      continue;
    }
    EXPECT_EQ(run.outputs, row.outputs);
    EXPECT_EQ(run.end.code(), row.end_code) << run.end;
    EXPECT_THAT(run.end.Message(), HasSubstr(row.end_error));
  }
}

// A network that loads but will not run ends the utterance with an error
// that names it, logged once; the process goes on.
TEST_F(RnntDecoderStreamTest, NetworkThatFailsToRunEndsTheUtterance) {
  // The error text is spelled out in full because it must tell the two networks apart: both names
  // appear in both messages, and the opening words say which one failed.
  const struct {
    const char* prediction;
    const char* joint;
    std::string error;
  } cases[] = {
      {"failing_prediction", "joint",
       "recognition_events: the prediction network failed to run on frame 0 (prediction "
       "network 'failing_prediction', joint network 'joint')"},
      {"prediction", "failing_joint",
       "recognition_events: the joint network failed to run on frame 0 (prediction network "
       "'prediction', joint network 'failing_joint')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Created inside the loop, before the run, so that the count of one error belongs to this case
    // and not to the one before.
    speech::TestLogCapture log;
    const StreamRun run = RunStream<RnntDecoderStream>(
        &manager_,
        absl::StrCat("decoder_network_ref: '", c.prediction, "' joint_network_ref: '", c.joint,
                     "' search_options { sos_id: 1 } symbol_table_ref: 'words'"),
        Frames({2, 3}));
    ASSERT_TRUE(run.init.ok()) << run.init;
    // The failure comes on frame 0, before a partial event could be made, and no final event
    // follows it.
    EXPECT_TRUE(run.outputs.empty());
    EXPECT_EQ(run.end.code(), GENERIC_STREAM_FAILURE);
    EXPECT_EQ(std::string(run.end.Message()), c.error);
    int errors = 0;
    // The comparison yields 0 or 1, so the sum counts the entries at error priority or above and
    // leaves warnings and chatter out.
    for (const auto& entry : log.entries()) errors += entry.priority >= ANDROID_LOG_ERROR;
    EXPECT_EQ(errors, 1) << log.Text();
    EXPECT_THAT(log.Text(), HasSubstr(c.error));
  }
}

TEST_F(RnntDecoderStreamTest, StreamWhoseInitFailedRefusesToRead) {
  // Uses the derived stream because its Init can fail after the base Init has already built a
  // working search. Without the derived class withdrawing that, Read would go on and deliver plain
  // events.
  RnntSemanticInfoDecoderStream stream;
  stream.SetResourceManager(&manager_);
  // The base Init succeeds; the semantic parameters are missing.
  ASSERT_EQ(stream.Init(testing_util::ParamsWith<RnntDecoderStreamParams>(
                            Base() + "symbol_table_ref: 'words'"))
                .code(),
            INITIALIZATION_ERROR);
  // Connecting is still allowed, and a frame is waiting, so the refusal comes from Read itself and
  // not from a lack of input.
  ASSERT_TRUE(stream.Connect(std::make_shared<testing_util::ScriptedStream>(Frames({0}))).ok());
  ObjectPtr object;
  EXPECT_EQ(stream.Read(&object).code(), GENERIC_STREAM_FAILURE);
}

// The values are costs, negative logarithms, so the better hypothesis has the lower number
// although the field is called confidence.
TEST_F(RnntDecoderStreamTest, ConfidencesAndCostsAreBeamCosts) {
  const StreamRun run = RunStream<RnntDecoderStream>(
      &manager_, Base() + "symbol_table_ref: 'words'", Frames({2}));
  ASSERT_EQ(run.events.size(), 2u);
  const PartialResult& partial = run.events[0].partial_result();
  ASSERT_EQ(partial.hypothesis_size(), 2);
  // The best path emits label 2 and then blank on the same frame: 0.1054 + 0.0004, about 0.1058.
  EXPECT_NEAR(partial.hypothesis(0).confidence(), -std::log(0.9) - std::log(0.9996), 1e-4);
  // The second path takes blank at once, at -ln 0.0996, about 2.3066. The other labels at about
  // 9.2 are pruned, which is why there are two hypotheses.
  EXPECT_NEAR(partial.hypothesis(1).confidence(), -std::log(0.0996), 1e-4);
  const RecognitionResult& result = run.events[1].result();
  ASSERT_EQ(result.hypothesis_size(), 2);
  // No frame comes between the partial and the final event, so the cost must carry over unchanged
  // into total_cost.
  EXPECT_FLOAT_EQ(result.hypothesis(0).total_cost(), partial.hypothesis(0).confidence());
  EXPECT_EQ(run.events[1].status(), STATUS_SUCCESS);
  EXPECT_EQ(run.events[1].event_type(), RecognitionEvent::RECOGNITION_COMPLETED);
}

// A hundred frames of 30 ms make 3 s, or 3,000,000 microseconds. The run needs 101 events and one
// closing read, more than the default cap of 100, hence the 200.
TEST_F(RnntDecoderStreamTest, HundredFramesAtThirtyMilliseconds) {
  const StreamRun run = RunStream<RnntDecoderStream>(
      &manager_, Base() + "symbol_table_ref: 'words'",
      Frames(std::vector<int>(100, 0)), Res(END_OF_STREAM), 200);
  ASSERT_EQ(run.events.size(), 101u);
  EXPECT_EQ(run.events.back().result().end_time_usec(), 3000000);
}

TEST_F(RnntDecoderStreamTest, SemanticStream) {
  const std::string words = Base() + "symbol_table_ref: 'words' ";
  // The text stops with two braces open. The rows close them with "} }", and one slips a further
  // field in before that. Labels from 4 on count as semantic, so "<V>" and "home" leave the
  // transcript and "turn on" remains.
  const std::string conversion =
      "[vesko.RnntSemanticInfoDecoderStreamParams.id] { label_ids_to_semantic_info_params { "
      "semantic_class_start_id: 4 vertical_sym: '<V>' add_space_between_labels: true "
      "special_syms_to_ignore: '<s>' ";
  struct Row {
    std::string name;
    std::string params;
    int init_code;
    std::string init_error;
    std::string final_event;
    std::string semantic_info;  // of the best hypothesis, text format
  };
  const Row rows[] = {
      {"no semantic params", words, INITIALIZATION_ERROR,
       "Must specify parameters of type RnntSemanticInfoDecoderStreamParams", "", ""},
      {"no conversion", words + "[vesko.RnntSemanticInfoDecoderStreamParams.id] {}", 0, "",
       "C'<s> turn on <V> home'@120000", ""},
      {"conversion", words + conversion + "} }", 0, "",
       "C'turn on'@120000",
       "semantic_info { vertical { label: \"<V>\" value: \"home\" } }"},
      {"unknown intent symbol", words + conversion + "intent_sym: '<I>' } }",
       INITIALIZATION_ERROR,
       "label_ids_to_semantic_info_params.intent_sym '<I>' is not in the symbol table", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StreamRun run =
        RunStream<RnntSemanticInfoDecoderStream>(&manager_, row.params, Frames({2, 3, 4, 5}));
    EXPECT_EQ(run.init.code(), row.init_code) << run.init;
    if (run.init.IsError()) {
      EXPECT_THAT(run.init.Message(), HasSubstr(row.init_error));
      continue;
    }
    // Four partial events and the final one.
    ASSERT_EQ(run.outputs.size(), 5u);
    // Partial events are the plain ones (DescribeEvent checks: no extension).
    EXPECT_EQ(run.outputs[3], "P'<s> turn on <V> home'");
    EXPECT_EQ(run.outputs[4], row.final_event);
    const Hypothesis& best = run.events.back().result().hypothesis(0);
    std::string info;
    // Without the extension info stays empty, which is what the row "no conversion" expects.
    if (best.HasExtension(speech::s2p::UtteranceSemanticInfo::utterance_semantic_info_ext)) {
      google::protobuf::TextFormat::Printer printer;
      // Puts the message on one line to match the table. This format can leave a space at the end,
      // which the loop below trims.
      printer.SetSingleLineMode(true);
      printer.PrintToString(
          best.GetExtension(speech::s2p::UtteranceSemanticInfo::utterance_semantic_info_ext),
          &info);
      while (!info.empty() && info.back() == ' ') info.pop_back();
    }
    EXPECT_EQ(info, row.semantic_info);
  }
}

// A joint network of one layer "joint" with an auxiliary input, which
// always makes blank the only label cheap enough to take.
std::unique_ptr<kefo::NeuralNetworkConfig> BlankJointNetwork(int n) {
  // The sizes are set before Populate and the arrays are indexed after it. The struct is handed to
  // WrapLayer further down and is not freed here.
  auto* a = new kefo::DnnWithAuxInputLayerConfig();
  a->n_outputs = n;
  a->n_auxiliary = n;
  a->version = 2;
  a->weight_type = kefo::TYPE_FLOAT;
  a->base_dnn.n_inputs = n;
  a->base_dnn.n_outputs = n;
  a->base_dnn.weight_type = kefo::TYPE_FLOAT;
  a->base_dnn.n_input_connections = 1;
  kefo::testing::Populate(*kefo::DnnWithAuxInputLayerConfig::Layout(), a, 3);
  a->base_dnn.activation = kefo::LINEAR;
  a->base_dnn.version = 2;
  a->base_dnn.input_connection_ids[0] = 0;
  // With both weight matrices zero neither the frame nor the previous label has an influence, and
  // the output equals the biases.
  kefo::testing::FillMatrix(&a->base_dnn.weight_matrices[0], kefo::TYPE_FLOAT,
                            std::vector<float>(n * n, 0.0f), 0);
  kefo::testing::FillMatrix(a->auxiliary_weight_matrix, kefo::TYPE_FLOAT,
                            std::vector<float>(n * n, 0.0f), 1);
  // Blank gets 0 and the other labels -10, so they stay 10 dearer than blank on every frame and
  // the hypothesis never grows beyond the start label.
  for (int i = 0; i < n; ++i) a->base_dnn.biases[i] = i == 0 ? 0.0f : -10.0f;
  std::unique_ptr<kefo::LayerConfig> layers[1] = {lstm_testing::WrapLayer(
      a, kefo::kDnnWithAuxInput, 0, kefo::kInputLayer | kefo::kOutputLayer, -1)};
  // The decoder finds the auxiliary input by the layer name "joint"; under another name its Init
  // would refuse the network.
  static const char kName[] = "joint";
  // sizeof counts the terminating NUL, so the length is 6 for five letters, and the copy below
  // includes it.
  layers[0]->name_length = sizeof(kName);
  layers[0]->name = static_cast<uint8_t*>(speech_data::AllocateArray(sizeof(kName)));
  std::copy(kName, kName + sizeof(kName), layers[0]->name);
  auto net = kefo::testing::MakeNetwork(layers, 1);
  // The fields are 16 bits wide, so n must not exceed 32767; the test uses 6.
  net->n_inputs = static_cast<int16_t>(n);
  net->n_outputs = static_cast<int16_t>(n);
  return net;
}

// With rnnt_inference_log_dir set the streams run logging runners of the
// networks' configurations and write both logs on every read after the
// final event, named after the refs with their slashes turned into '_'.
TEST_F(RnntDecoderStreamTest, InferenceLogs) {
  // Runner factories hold no configuration to log, so this test needs real network files, written
  // before BuildResource reads them.
  ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/prediction.kefo",
                                      kefo::testing::Write(*lstm_testing::IdentityNetwork(kLabels))));
  ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/joint.kefo",
                                      kefo::testing::Write(*BlankJointNetwork(kLabels))));
  for (const auto& [name, file] : {std::pair<const char*, const char*>{"nets/p", "prediction.kefo"},
                                   {"nets/j", "joint.kefo"}}) {
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        absl::StrCat("name: '", name,
                     "' classname: 'NeuralNetworkResource' params { "
                     "[vesko.NeuralNetworkResourceParams.id] { filename: '",
                     file, "' } }"),
        &def));
    ASSERT_TRUE(ResourceManager::BuildResource(def, {dir_}, &manager_).ok());
  }
  const std::string params =
      "decoder_network_ref: 'nets/p' joint_network_ref: 'nets/j' symbol_table_ref: 'words' "
      "search_options { sos_id: 1 }";
  std::filesystem::create_directories(dir_ + "/logs");
  absl::SetFlag(&FLAGS_rnnt_inference_log_dir, dir_ + "/logs");
  // Frame 2 would emit "turn" with the fake joint, but this one favours blank regardless, so the
  // text stays "<s>". Two frames end at 60000, and the fourth read is the one that ends the stream
  // and writes the logs.
  const StreamRun run = RunStream<RnntDecoderStream>(&manager_, params, Frames({2, 0}),
                                                     Res(END_OF_STREAM), 4);
  EXPECT_EQ(run.outputs, (std::vector<std::string>{"P'<s>'", "P'<s>'", "C'<s>'@60000", }));
  EXPECT_EQ(run.end.code(), END_OF_STREAM) << run.end;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/logs")) {
    names.push_back(entry.path().filename().string());
    EXPECT_GT(std::filesystem::file_size(entry.path()), 0u) << names.back();
  }
  // Directory iteration has no fixed order; sorting puts "nets_j" before "nets_p" for the checks
  // by position.
  std::sort(names.begin(), names.end());
  // The run stops at its first END_OF_STREAM, so each network has been written once. Further reads
  // would add files with later time stamps.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(nets_j_log_[0-9]+\.proto)"))) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(nets_p_log_[0-9]+\.proto)"))) << names[1];

  // Networks that give no logging runner fail Init as without logging, or
  // name the resource that holds no configuration to log.
  const struct {
    const char* params;
    const char* error;
  } refused[] = {
      {"decoder_network_ref: 'nets/p' joint_network_ref: 'refused'",
       "Network resource 'refused' makes no inference runner"},
      {"decoder_network_ref: 'npu' joint_network_ref: 'nets/j'",
       "Network resource 'npu' names the accelerator model"},
      {"decoder_network_ref: 'prediction' joint_network_ref: 'joint'",
       "Network resource 'prediction' holds no network configuration to run with inference "
       "logging"},
      {"decoder_network_ref: 'nets/p' joint_network_ref: 'nets/p'",
       "The joint network 'nets/p' has no auxiliary input of layer 'joint'"},
  };
  // The flag still names the log directory, so these Inits take the logging path. The last row
  // uses the prediction network as the joint, which has a configuration but no auxiliary input, so
  // that check must hold for logging runners as well.
  for (const auto& row : refused) {
    SCOPED_TRACE(row.params);
    const StreamRun run = RunStream<RnntDecoderStream>(
        &manager_,
        absl::StrCat(row.params, " symbol_table_ref: 'words' search_options { sos_id: 1 }"),
        Frames({0}));
    EXPECT_EQ(run.init.code(), INITIALIZATION_ERROR) << run.init;
    EXPECT_THAT(run.init.Message(), HasSubstr(row.error));
  }

  // A log that cannot be written is the read's error.
  absl::SetFlag(&FLAGS_rnnt_inference_log_dir, dir_ + "/missing");
  // Init and both events succeed although the directory is missing, because nothing is written
  // before the final event has been handed out.
  const StreamRun failed = RunStream<RnntDecoderStream>(&manager_, params, Frames({0}));
  EXPECT_EQ(failed.outputs, (std::vector<std::string>{"P'<s>'", "C'<s>'@30000"}));
  // The write error takes the place of END_OF_STREAM, so a caller that waits for that code alone
  // would miss the end of the stream.
  EXPECT_EQ(failed.end.code(), FILE_WRITE_ERROR) << failed.end;
  absl::SetFlag(&FLAGS_rnnt_inference_log_dir, "");
}

}  // namespace
}  // namespace vesko
