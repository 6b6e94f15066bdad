// Test support for sessions of the example recognizers: audio fed from
// samples in memory, and the recognition events a session delivers.
#ifndef TOOLS_TESTING_EXAMPLE_SESSION_H_
#define TOOLS_TESTING_EXAMPLE_SESSION_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/recognizer_streams.h"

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

}  // namespace example_models
}  // namespace vesko

#endif  // TOOLS_TESTING_EXAMPLE_SESSION_H_
