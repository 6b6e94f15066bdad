// Test support for sessions of the example recognizers: audio fed from
// samples in memory, the recognition events a session delivers, and the
// checks of a session's final hypothesis against the rendered words.
#ifndef TOOLS_TESTING_EXAMPLE_SESSION_H_
#define TOOLS_TESTING_EXAMPLE_SESSION_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/recognizer_streams.h"
#include "tools/example_models.h"

namespace vesko {
namespace example_models {

// 16-bit samples read as little-endian PCM bytes.
class SampleReader : public AudioReader {
 public:
  explicit SampleReader(const std::vector<int16_t>& samples) {
    bytes_.resize(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      const uint16_t v = static_cast<uint16_t>(samples[i]);
      bytes_[2 * i] = static_cast<char>(v & 0xff);
      bytes_[2 * i + 1] = static_cast<char>(v >> 8);
    }
  }
  int Read(char* buffer, int count) override {
    const int n = static_cast<int>(
        std::min<size_t>(static_cast<size_t>(count), bytes_.size() - pos_));
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<char> bytes_;
  size_t pos_ = 0;
};

class EventRecorder : public RecognizerCallback {
 public:
  void handleRecognitionEvent(const RecognitionEvent& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }
  void handleEndpointerEvent(const EndpointerEvent&) override {}
  void handleAudioLevelEvent(const AudioLevelEvent&) override {}
  void handleHotwordEvent(const HotwordEvent&) override {}

  std::vector<RecognitionEvent> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<RecognitionEvent> out;
    out.swap(events_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<RecognitionEvent> events_;
};

// What a session returned: Run's status and the events delivered.
struct Session {
  int status = -1;
  std::vector<RecognitionEvent> events;
};

// How far an aligned word may start from its rendered start.
constexpr double kStartToleranceSeconds = 0.1;

// The session's final hypothesis, after checking that the session ended as
// every session must: status SUCCESS and exactly one RECOGNITION_COMPLETED
// event, last, with STATUS_SUCCESS and a result.
inline const Hypothesis* FinalHypothesis(const Session& s) {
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

inline std::vector<AlignedWord> Words(const Hypothesis& h) {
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
inline void ExpectWord(const AlignedWord& got, int32_t word,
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

}  // namespace example_models
}  // namespace vesko

#endif  // TOOLS_TESTING_EXAMPLE_SESSION_H_
