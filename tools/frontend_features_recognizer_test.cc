// frontend_features gives the frames a recognizer's decoder sees: the tool
// runs the front end of a recognizer pipeline (the example recognizer's, and
// one with online normalisation, frame stacking and a linear transform
// written by our own writer), and the same streams inside the example
// recognizer, with a frame eavesdropper before the decoder, record the
// frames of a session over the same WAV file. A definition with a decoder
// fails in the tool, naming the stream.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "tools/example_models.h"
#include "tools/wav_file.h"

extern char** environ;

namespace vesko {
namespace {

using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs the tool with args from the directory cwd; its standard error goes to
// *err. The exit status.
int RunTool(const std::vector<std::string>& args, const std::string& cwd,
            std::string* err) {
  const std::string err_path = cwd + "/tool_stderr.txt";
  std::vector<std::string> all = {FRONTEND_FEATURES_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  *err = ReadFile(err_path);
  return WEXITSTATUS(status);
}

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

float LeFloat(const std::string& b, size_t at) {
  const uint32_t bits = Le32(b, at);
  float v;
  std::memcpy(&v, &bits, sizeof(v));
  return v;
}

// The frames of the tool's binary output ("FEAT", version, then index,
// time, count and values per frame).
std::vector<std::vector<float>> ToolFrames(const std::string& b) {
  std::vector<std::vector<float>> frames;
  EXPECT_EQ(b.substr(0, 4), "FEAT");
  size_t at = 8;
  while (at + 16 <= b.size()) {
    const uint32_t n = Le32(b, at + 12);
    at += 16;
    std::vector<float> values;
    for (uint32_t i = 0; i < n && at + 4 <= b.size(); ++i, at += 4) {
      values.push_back(LeFloat(b, at));
    }
    frames.push_back(std::move(values));
  }
  EXPECT_EQ(at, b.size());
  return frames;
}

// The frames of an eavesdropper's binary file (count, dimension, values).
std::vector<std::vector<float>> EavesdroppedFrames(const std::string& b) {
  std::vector<std::vector<float>> frames;
  if (b.size() < 8) {
    ADD_FAILURE() << "no eavesdropper file";
    return frames;
  }
  const uint32_t n = Le32(b, 0), d = Le32(b, 4);
  EXPECT_EQ(b.size(), 8 + 4 * static_cast<size_t>(n) * d);
  size_t at = 8;
  for (uint32_t j = 0; j < n && at + 4 * d <= b.size(); ++j) {
    std::vector<float> values;
    for (uint32_t i = 0; i < d; ++i, at += 4) values.push_back(LeFloat(b, at));
    frames.push_back(std::move(values));
  }
  return frames;
}

class SampleReader : public AudioReader {
 public:
  explicit SampleReader(std::string bytes) : bytes_(std::move(bytes)) {}
  int Read(char* buffer, int count) override {
    const size_t n = std::min<size_t>(static_cast<size_t>(count), bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

class NoEvents : public RecognizerCallback {
 public:
  void handleRecognitionEvent(const RecognitionEvent&) override {}
  void handleEndpointerEvent(const EndpointerEvent&) override {}
  void handleAudioLevelEvent(const AudioLevelEvent&) override {}
  void handleHotwordEvent(const HotwordEvent&) override {}
};

// After the example front end's "mfcc": online normalisation, a window of
// three frames, and a transform from the 39 stacked values back to 13 (the
// centre frame plus a quarter of the difference of its neighbours, and an
// offset), read from "stack.lintrans" beside the definition.
constexpr char kNormStackTransform[] = R"(
resource {
  name: "stack_transform" classname: "FloatLintrans"
  params { [vesko.LintransParams.id] { filename: "stack.lintrans" } }
}
stream {
  name: "online_norm" classname: "OnlineNorm"
  params { [vesko.OnlineNormParams.id] { input_size: 13 } }
}
stream {
  name: "stacker" classname: "FrameStacker"
  params {
    [vesko.FrameStackerParams.id] { left_context: 1 right_context: 1 input_size: 13 }
  }
}
stream {
  name: "transform" classname: "LintransStream"
  params { [vesko.LintransStreamParams.id] { lintrans_model: "stack_transform" } }
}
connect { from: "mfcc" to: "online_norm" }
connect { from: "online_norm" to: "stacker" }
connect { from: "stacker" to: "transform" }
)";

testing::LintransDesc StackTransform() {
  testing::LintransDesc desc;
  desc.base_dim = 13;
  desc.left_win = desc.right_win = 1;
  desc.source_dim = 39;
  desc.project_dim = 13;
  testing::LintransClass c{13, 39, std::vector<float>(13 * 39, 0.0f), {}, 0.0f};
  for (int i = 0; i < 13; ++i) {
    c.a[i * 39 + i] = -0.25f;
    c.a[i * 39 + 13 + i] = 1.0f;
    c.a[i * 39 + 26 + i] = 0.25f;
    c.b.push_back(0.125f * i);
  }
  desc.classes.push_back(c);
  return desc;
}

class FrontendFeaturesRecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/frontend_features_recognizer_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/elsewhere");
    testing::WriteFile(dir_ + "/stack.lintrans",
                       testing::LintransContainer(StackTransform()).Serialize());
    wav_ = std::string(EXAMPLE_MODELS_DIR) + "/example_words.wav";
  }

  // The frames the tool writes for the definition (written beside the
  // transform, run from another directory so that relative names must
  // resolve against the definition's folder).
  std::vector<std::vector<float>> Tool(const std::string& definition,
                                       const std::string& extra_flag = "") {
    const std::string path = dir_ + "/frontend.txt";
    WriteText(path, definition);
    std::vector<std::string> args = {"--pipeline=" + path, "--format=binary",
                                     "--output=" + dir_ + "/features.bin"};
    if (!extra_flag.empty()) args.push_back(extra_flag);
    args.push_back(wav_);
    std::string err;
    EXPECT_EQ(RunTool(args, dir_ + "/elsewhere", &err), 0) << err;
    return ToolFrames(ReadFile(dir_ + "/features.bin"));
  }

  // The frames the example recognizer's decoder sees when the definition's
  // streams (ending in `last`) feed it, recorded by an eavesdropper.
  std::vector<std::vector<float>> Recognizer(const std::string& streams,
                                             const std::string& last) {
    const std::string eavesdropped = dir_ + "/eavesdropped.bin";
    std::string pipeline = absl::StrReplaceAll(
        example_models::RecognizerPipelineText(),
        {{R"(connect { from: "mfcc" to: "decoder" })",
          absl::StrCat(streams, R"(
stream {
  name: "eavesdropper" classname: "FrameEavesdropperStream"
  params { [vesko.FrameEavesdropperParams.id] { filename: ")",
                       eavesdropped, R"(" } }
}
connect { from: ")", last, R"(" to: "eavesdropper" }
connect { from: "eavesdropper" to: "decoder" }
)")}});
    const std::string path = dir_ + "/recognizer.txt";
    WriteText(path, pipeline);
    ResourceManager* manager = nullptr;
    EXPECT_FALSE(CreateResourceManagerFromFile(path, {dir_, EXAMPLE_MODELS_DIR}, &manager));
    std::unique_ptr<ResourceManager> owned(manager);
    {
      ZorbelRecognizer recognizer;
      NoEvents events;
      recognizer.AddCallback(&events);
      EXPECT_EQ(recognizer.InitFromFile(path, manager), 0);
      WavAudio audio;
      EXPECT_TRUE(ReadWavFile(wav_, &audio).ok());
      SampleReader reader(audio.pcm);
      recognizer.SetAudioReader(&reader);
      RecognizerSessionParams params;
      params.set_sample_rate(static_cast<float>(audio.sample_rate));
      speech::logs::RecognizerLog log;
      EXPECT_EQ(recognizer.Run(params, &log), STATUS_SUCCESS);
      recognizer.SetAudioReader(nullptr);
    }
    return EavesdroppedFrames(ReadFile(eavesdropped));
  }

  std::string dir_;
  std::string wav_;
};

TEST_F(FrontendFeaturesRecognizerTest, ToolGivesTheFramesTheDecoderSees) {
  // The example recognizer's own front end.
  const std::vector<std::vector<float>> mfcc =
      Tool(example_models::FrontendPipelineText());
  ASSERT_GT(mfcc.size(), 100u);
  EXPECT_EQ(mfcc[0].size(), 13u);
  EXPECT_EQ(mfcc, Recognizer("", "mfcc"));

  // Normalised, stacked and transformed.
  const std::string chain = kNormStackTransform;
  const std::vector<std::vector<float>> transformed =
      Tool(example_models::FrontendPipelineText() + chain);
  ASSERT_FALSE(transformed.empty());
  EXPECT_EQ(transformed[0].size(), 13u);
  EXPECT_NE(transformed, mfcc);
  EXPECT_EQ(transformed, Recognizer(chain, "transform"));

  // Any stream of the definition can be written, here the stacked frames.
  const std::vector<std::vector<float>> stacked =
      Tool(example_models::FrontendPipelineText() + chain, "--output_stream=stacker");
  ASSERT_EQ(stacked.size(), transformed.size());
  EXPECT_EQ(stacked[0].size(), 39u);
}

TEST_F(FrontendFeaturesRecognizerTest, ADecoderIsNamedAsTheStreamTheToolCannotRun) {
  std::string err;
  EXPECT_EQ(RunTool({"--pipeline=" + std::string(EXAMPLE_MODELS_DIR) +
                         "/example_recognizer.txt",
                     "--output=" + dir_ + "/features.txt", wav_},
                    dir_, &err),
            1);
  EXPECT_THAT(err, HasSubstr("stream 'decoder' cannot run here: its class 'Decoder' is "
                             "not a front-end stream of the engine"));
}

}  // namespace
}  // namespace vesko
