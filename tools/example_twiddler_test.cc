// The example recognizer with an "NgramTwiddler" session resource named by
// the decoder's rescoring parameters: the final result tells whether the
// twiddler changed the costs of the lattice (rescoring_modified_lattice),
// true for a twiddler that boosts a word of the utterance and false for one
// over a word the utterance does not hold.
#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "tools/example_models.h"

namespace vesko {
namespace example_models {
namespace {

// The example pipeline whose decoder keeps a rescored token-set lattice and
// rescores with a twiddler that favours the word of index word.
std::string TwiddlerPipelineText(int32_t word) {
  std::string text = absl::StrReplaceAll(
      RecognizerPipelineText(),
      {{"search_params { local_beam: 25 }",
        "search_params { local_beam: 25 response: WORD_TOKEN_LATTICE }\n"
        "        rescoring_params { type: TWIDDLER_LM model_ref: \"twiddler\" }"},
       {"score_cache_ref: \"score_cache\"",
        "score_cache_ref: \"score_cache\" output_word_lattice: true"}});
  absl::StrAppend(&text,
                  "session_resource {\n  name: \"twiddler\" classname: "
                  "\"NgramTwiddler\"\n  params { [vesko.NgramTwiddlerParams.id] "
                  "{ twiddler_ngrams { ngram { word: ",
                  word + 1, " score: -5 } } } }\n}\n");
  return text;
}

class Reader : public AudioReader {
 public:
  explicit Reader(const std::vector<int16_t>& samples) {
    for (const int16_t sample : samples) {
      const uint16_t v = static_cast<uint16_t>(sample);
      bytes_.push_back(static_cast<char>(v & 0xff));
      bytes_.push_back(static_cast<char>(v >> 8));
    }
  }
  int Read(char* buffer, int size) override {
    const int n = std::min<int>(size, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

class LastResult : public RecognizerCallback {
 public:
  void handleRecognitionEvent(const RecognitionEvent& event) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (event.event_type() == RecognitionEvent::RECOGNITION_COMPLETED) {
      last_ = event;
    }
  }
  void handleEndpointerEvent(const EndpointerEvent&) override {}
  void handleAudioLevelEvent(const AudioLevelEvent&) override {}
  void handleHotwordEvent(const HotwordEvent&) override {}
  RecognitionEvent last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  RecognitionEvent last_;
};

// Runs the utterance's audio through a recognizer over the pipeline and
// returns its final recognition event.
RecognitionEvent Recognize(const std::string& pipeline_text,
                           const std::vector<int16_t>& samples) {
  PipelineDef def;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(pipeline_text, &def));
  ResourceManager* raw = nullptr;
  EXPECT_FALSE(CreateResourceManagerFromDef(def, {EXAMPLE_MODELS_DIR}, &raw));
  std::unique_ptr<ResourceManager> manager(raw);
  if (manager == nullptr) return RecognitionEvent();
  LastResult callback;
  ZorbelRecognizer recognizer;
  recognizer.AddCallback(&callback);
  EXPECT_EQ(recognizer.Init(def, manager.get()), 0);
  Reader reader(samples);
  recognizer.SetAudioReader(&reader);
  RecognizerSessionParams params;
  params.set_sample_rate(kSampleRate);
  speech::logs::RecognizerLog log;
  EXPECT_EQ(recognizer.Run(params, &log), STATUS_SUCCESS);
  recognizer.SetAudioReader(nullptr);
  return callback.last();
}

TEST(ExampleTwiddlerTest, ResultTellsWhetherTheTwiddlerChangedTheLattice) {
  const std::vector<TestUtterance> utterances = TestUtterances();
  ASSERT_FALSE(utterances.empty());
  const TestUtterance& u = utterances.front();
  const Utterance audio = Render(u.script, u.options);
  int32_t absent = 0;
  while (std::find(u.script.begin(), u.script.end(), absent) != u.script.end()) {
    ++absent;
  }
  ASSERT_LT(absent, static_cast<int32_t>(ExampleInventory().words.size()));
  struct Case {
    const char* name;
    int32_t word;
    bool modified;
  };
  for (const Case& c : {Case{"a word of the utterance", u.script.front(), true},
                        Case{"a word the utterance lacks", absent, false}}) {
    SCOPED_TRACE(c.name);
    const RecognitionEvent event = Recognize(TwiddlerPipelineText(c.word),
                                             audio.samples);
    ASSERT_TRUE(event.has_result());
    ASSERT_GT(event.result().hypothesis_size(), 0);
    EXPECT_EQ(event.result().hypothesis(0).text(), ScriptText(u.script));
    ASSERT_TRUE(event.result().has_rescoring_modified_lattice());
    EXPECT_EQ(event.result().rescoring_modified_lattice(), c.modified);
  }
}

}  // namespace
}  // namespace example_models
}  // namespace vesko
