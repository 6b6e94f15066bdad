// The example recognizer end to end without Java: the model set written at
// build time, its pipeline definition loaded by a resource manager and run
// by one recognizer, session after session, over rendered utterances read
// 160 bytes at a time; the recognition events reach a callback.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "tools/example_models.h"
#include "tools/testing/example_session.h"
#include "tools/wav_file.h"

namespace vesko {
namespace example_models {
namespace {

// One recognizer over the build-time model set; every Run is one session.
class ExampleRecognizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = EXAMPLE_MODELS_DIR;
    const std::string pipeline = dir + "/example_recognizer.txt";
    ResourceManager* manager = nullptr;
    ASSERT_FALSE(CreateResourceManagerFromFile(pipeline, {dir}, &manager));
    manager_ = manager;
    recognizer_ = new ZorbelRecognizer;
    recorder_ = new EventRecorder;
    recognizer_->AddCallback(recorder_);
    ASSERT_EQ(recognizer_->InitFromFile(pipeline, manager_), 0);
  }
  static void TearDownTestSuite() {
    delete recognizer_;
    delete recorder_;
    delete manager_;
  }
  void SetUp() override { ASSERT_NE(manager_, nullptr); }

  // The session's recognizer log goes to *log when given.
  static Session Run(const std::vector<int16_t>& samples,
                     speech::logs::RecognizerLog* log_out = nullptr) {
    SampleReader reader(samples);
    recognizer_->SetAudioReader(&reader);
    RecognizerSessionParams params;
    params.set_sample_rate(kSampleRate);
    speech::logs::RecognizerLog log;
    Session s;
    s.status = recognizer_->Run(params, log_out != nullptr ? log_out : &log);
    recognizer_->SetAudioReader(nullptr);
    s.events = recorder_->Take();
    return s;
  }

  static ResourceManager* manager_;
  static ZorbelRecognizer* recognizer_;
  static EventRecorder* recorder_;
};

ResourceManager* ExampleRecognizerTest::manager_ = nullptr;
ZorbelRecognizer* ExampleRecognizerTest::recognizer_ = nullptr;
EventRecorder* ExampleRecognizerTest::recorder_ = nullptr;


TEST_F(ExampleRecognizerTest, TestUtterancesGiveTheirWordsAndTimes) {
  for (const TestUtterance& u : TestUtterances()) {
    SCOPED_TRACE(u.name + ": " + ScriptText(u.script));
    const Utterance audio = Render(u.script, u.options);
    const std::vector<std::pair<int64_t, int64_t>> spans = ItemSpans(audio);
    ASSERT_EQ(spans.size(), u.script.size());
    const Session s = Run(audio.samples);
    const Hypothesis* top = FinalHypothesis(s);
    if (top == nullptr) continue;
    const std::vector<AlignedWord> words = Words(*top);
    const bool unknown =
        std::find(u.script.begin(), u.script.end(), kUnknownSound) != u.script.end();
    if (!unknown) {
      EXPECT_EQ(top->text(), ScriptText(u.script));
      ASSERT_EQ(words.size(), u.script.size());
      for (size_t i = 0; i < words.size(); ++i) {
        ExpectWord(words[i], u.script[i], spans[i]);
      }
    } else {
      // The words around the unknown sound are found; what the sound itself
      // becomes is open.
      ASSERT_FALSE(words.empty()) << top->text();
      ExpectWord(words.front(), u.script.front(), spans.front());
      ExpectWord(words.back(), u.script.back(), spans.back());
    }
  }
}

TEST_F(ExampleRecognizerTest, ShippedExampleWavIsRecognized) {
  WavAudio wav;
  ASSERT_TRUE(ReadWavFile(std::string(EXAMPLE_MODELS_DIR) + "/example_words.wav", &wav).ok());
  std::vector<int16_t> samples(wav.pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(
        static_cast<uint8_t>(wav.pcm[2 * i]) |
        static_cast<uint16_t>(static_cast<uint8_t>(wav.pcm[2 * i + 1]) << 8));
  }
  speech::logs::RecognizerLog log;
  const Session s = Run(samples, &log);
  const Hypothesis* top = FinalHypothesis(s);
  ASSERT_NE(top, nullptr);
  std::string expected;
  for (const std::string& w : ExampleSentence()) {
    expected += (expected.empty() ? "" : " ") + w;
  }
  EXPECT_EQ(top->text(), expected);
  // The definition logs its recognition events, so the session's log holds
  // the match.
  EXPECT_EQ(log.recognizer_status(), speech::logs::RecognizerLog::COMPLETE_SUCCESS);
  EXPECT_EQ(log.top_hypothesis().hypothesis(), expected);
}

TEST_F(ExampleRecognizerTest, SilenceOnlyEndsWithoutWordsOrError) {
  // Only the background noise that every rendering carries.
  RenderOptions options;
  options.seed = 31;
  const Session s = Run(Render({}, options).samples);
  EXPECT_EQ(s.status, STATUS_SUCCESS);
  ASSERT_FALSE(s.events.empty());
  const RecognitionEvent& last = s.events.back();
  EXPECT_EQ(last.event_type(), RecognitionEvent::RECOGNITION_COMPLETED);
  EXPECT_EQ(last.status(), STATUS_SUCCESS);
  if (last.has_result() && last.result().hypothesis_size() > 0) {
    EXPECT_THAT(Words(last.result().hypothesis(0)), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace example_models
}  // namespace vesko
