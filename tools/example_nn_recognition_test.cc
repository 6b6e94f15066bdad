// The example words recognized with the neural acoustic models: the model
// set written at build time, each neural recognizer definition loaded by a
// resource manager and run by one recognizer over the rendered test
// utterances, read 160 bytes at a time.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "tools/example_models.h"
#include "tools/testing/example_session.h"

namespace vesko {
namespace example_models {
namespace {

constexpr double kStartToleranceSeconds = 0.1;


struct Session {
  int status = -1;
  std::vector<RecognitionEvent> events;
};

// The session's final hypothesis, after checking that the session ended as
// every session must: status SUCCESS and exactly one RECOGNITION_COMPLETED
// event, last, with STATUS_SUCCESS and a result.
const Hypothesis* FinalHypothesis(const Session& s) {
  EXPECT_EQ(s.status, STATUS_SUCCESS);
  const auto completed = std::count_if(
      s.events.begin(), s.events.end(), [](const RecognitionEvent& e) {
        return e.event_type() == RecognitionEvent::RECOGNITION_COMPLETED;
      });
  EXPECT_EQ(completed, 1);
  if (s.events.empty()) return nullptr;
  const RecognitionEvent& last = s.events.back();
  EXPECT_EQ(last.event_type(), RecognitionEvent::RECOGNITION_COMPLETED);
  EXPECT_EQ(last.status(), STATUS_SUCCESS);
  if (!last.has_result() || last.result().hypothesis_size() == 0) {
    ADD_FAILURE() << "the final event has no hypothesis";
    return nullptr;
  }
  const Hypothesis& top = last.result().hypothesis(0);
  EXPECT_TRUE(top.word_align().IsInitialized())
      << top.word_align().InitializationErrorString();
  EXPECT_FLOAT_EQ(top.word_align().frame_duration(), 0.01f);
  return &top;
}

struct AlignedWord {
  std::string word;
  int64_t label;
  double start, end;  // seconds
};

std::vector<AlignedWord> Words(const Hypothesis& h) {
  std::vector<AlignedWord> words;
  const double frame = h.word_align().frame_duration();
  for (const AlignmentProto::Segment& s : h.word_align().segment()) {
    if (s.olabel() == 0) continue;
    words.push_back({s.olabel_str(), s.olabel(), s.start() * frame, s.end() * frame});
  }
  return words;
}

// An aligned word matches its rendering: the same word and label, a start
// near the rendered start, and the rendered centre inside the aligned span.
void ExpectWord(const AlignedWord& got, int32_t word,
                const std::pair<int64_t, int64_t>& span) {
  const double start = static_cast<double>(span.first) / kSampleRate;
  const double end = static_cast<double>(span.second) / kSampleRate;
  const double centre = (start + end) / 2;
  EXPECT_EQ(got.word, ExampleInventory().words[word].name);
  EXPECT_EQ(got.label, word + 1);
  EXPECT_NEAR(got.start, start, kStartToleranceSeconds) << got.word;
  EXPECT_LE(got.start, centre) << got.word;
  EXPECT_GE(got.end, centre) << got.word;
}

// The recognizer definitions over the neural acoustic models.
const char* const kDefinitions[] = {"example_dnn_recognizer.txt",
                                    "example_dnn_u8_recognizer.txt",
                                    "example_dnn_precompute_recognizer.txt"};

// Every (definition, utterance): the word sequences are recognized exactly,
// clean and with noise; the unknown sound leaves the words around it found.
TEST(ExampleNnRecognitionTest, TestUtterancesGiveTheirWordsAndTimes) {
  const std::string dir = EXAMPLE_MODELS_DIR;
  for (const char* definition : kDefinitions) {
    SCOPED_TRACE(definition);
    const std::string pipeline = dir + "/" + definition;
    ResourceManager* raw_manager = nullptr;
    ASSERT_FALSE(CreateResourceManagerFromFile(pipeline, {dir}, &raw_manager));
    std::unique_ptr<ResourceManager> manager(raw_manager);
    EventRecorder recorder;
    {
      ZorbelRecognizer recognizer;
      recognizer.AddCallback(&recorder);
      ASSERT_EQ(recognizer.InitFromFile(pipeline, manager.get()), 0);
      for (const TestUtterance& u : TestUtterances()) {
        SCOPED_TRACE(u.name + ": " + ScriptText(u.script));
        const Utterance audio = Render(u.script, u.options);
        const std::vector<std::pair<int64_t, int64_t>> spans = ItemSpans(audio);
        ASSERT_EQ(spans.size(), u.script.size());
        SampleReader reader(audio.samples);
        recognizer.SetAudioReader(&reader);
        RecognizerSessionParams params;
        params.set_sample_rate(kSampleRate);
        speech::logs::RecognizerLog log;
        Session s;
        s.status = recognizer.Run(params, &log);
        recognizer.SetAudioReader(nullptr);
        s.events = recorder.Take();
        const Hypothesis* top = FinalHypothesis(s);
        if (top == nullptr) continue;
        const std::vector<AlignedWord> words = Words(*top);
        const bool unknown = std::find(u.script.begin(), u.script.end(),
                                       kUnknownSound) != u.script.end();
        if (!unknown) {
          EXPECT_EQ(top->text(), ScriptText(u.script));
          ASSERT_EQ(words.size(), u.script.size());
          for (size_t i = 0; i < words.size(); ++i) {
            ExpectWord(words[i], u.script[i], spans[i]);
          }
        } else {
          ASSERT_FALSE(words.empty()) << top->text();
          ExpectWord(words.front(), u.script.front(), spans.front());
          ExpectWord(words.back(), u.script.back(), spans.back());
        }
      }
    }
  }
}

}  // namespace
}  // namespace example_models
}  // namespace vesko
