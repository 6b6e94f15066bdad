// The recognizer's meeting points with its embedder: the audio reader and
// event callback interfaces, the raw-audio input stream and the five event
// output streams.
#ifndef SPEECH_VESKO3_API_RECOGNIZER_STREAMS_H_
#define SPEECH_VESKO3_API_RECOGNIZER_STREAMS_H_

#include <memory>
#include <string>

#include "base/mutex.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class BaseRecognizer;

class AudioReader {
 public:
  virtual ~AudioReader() = default;
  // Places at most count bytes in buffer; 0 means the audio has ended and a
  // negative value that the source failed.
  virtual int Read(char* buffer, int count) = 0;
};

// Calls of different handlers may come at the same time from different
// pipeline threads; calls of one handler are sequential.
class RecognizerCallback {
 public:
  virtual ~RecognizerCallback() = default;
  virtual void handleAudioEvent(const AudioEvent& event) {}
  virtual void handleAudioLevelEvent(const AudioLevelEvent& event) = 0;
  virtual void handleHotwordEvent(const HotwordEvent& event) = 0;
  virtual void handleEndpointerEvent(const EndpointerEvent& event) = 0;
  virtual void handleRecognitionEvent(const RecognitionEvent& event) = 0;
};

// Pulls raw audio, 160 bytes at most per read, from the recognizer's reader.
class RecognizerInputStream : public InputStream {
 public:
  static constexpr int kChunkBytes = 160;
  explicit RecognizerInputStream(BaseRecognizer* recognizer);
  Res Read(ObjectPtr* out) override;

 private:
  BaseRecognizer* recognizer_;
  std::unique_ptr<char[]> buffer_;
};

// Hands every event of one kind to the recognizer's callbacks, in
// registration order, under the stream's own mutex.
template <typename Event>
class EventOutputStream : public OutputStream {
 public:
  using Handler = void (RecognizerCallback::*)(const Event&);
  EventOutputStream(BaseRecognizer* recognizer, Handler handler,
                    const char* warning)
      : recognizer_(recognizer), handler_(handler), warning_(warning) {}
  Res Write(ObjectPtr object) override;

 private:
  BaseRecognizer* recognizer_;
  Handler handler_;
  const char* warning_;
  Mutex mu_;
};

class RecognitionEventOutputStream : public EventOutputStream<RecognitionEvent> {
 public:
  explicit RecognitionEventOutputStream(BaseRecognizer* r)
      : EventOutputStream(r, &RecognizerCallback::handleRecognitionEvent,
                          "Expected RecognizerEvent, got ") {}
};
class EndpointerEventOutputStream : public EventOutputStream<EndpointerEvent> {
 public:
  explicit EndpointerEventOutputStream(BaseRecognizer* r)
      : EventOutputStream(r, &RecognizerCallback::handleEndpointerEvent,
                          "Expected EndpointerEvent, got ") {}
};
class AudioEventOutputStream : public EventOutputStream<AudioEvent> {
 public:
  explicit AudioEventOutputStream(BaseRecognizer* r)
      : EventOutputStream(r, &RecognizerCallback::handleAudioEvent,
                          "Expected AudioEvent, got ") {}
};
class AudioLevelEventOutputStream : public EventOutputStream<AudioLevelEvent> {
 public:
  explicit AudioLevelEventOutputStream(BaseRecognizer* r)
      : EventOutputStream(r, &RecognizerCallback::handleAudioLevelEvent,
                          "Expected AudioLevelEvent, got ") {}
};
class HotwordEventOutputStream : public EventOutputStream<HotwordEvent> {
 public:
  explicit HotwordEventOutputStream(BaseRecognizer* r)
      : EventOutputStream(r, &RecognizerCallback::handleHotwordEvent,
                          "Expected HotwordEvent, got ") {}
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_API_RECOGNIZER_STREAMS_H_
