// The recognizer's meeting points with its embedder: the audio reader and
// event callback interfaces, the gate its calls into the embedder pass, the
// raw-audio input stream and the five event output streams.
#ifndef SPEECH_VESKO3_API_RECOGNIZER_STREAMS_H_
#define SPEECH_VESKO3_API_RECOGNIZER_STREAMS_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "absl/time/time.h"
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
  // True for a reader that calls CallGate::EnterCurrentCall() itself, just
  // before the embedder's code runs, and returns kCanceled when that fails
  // or the cancel overtakes it later on its way; otherwise the call enters
  // as Read is called. Whatever a read brings back once its session has been
  // cancelled is dropped.
  virtual bool EntersCallGate() const { return false; }
  static constexpr int kCanceled = std::numeric_limits<int>::min();
};

// Calls of different handlers may come at the same time from different
// pipeline threads; calls of one handler are sequential.
class RecognizerCallback {
 public:
  virtual ~RecognizerCallback() = default;
  // As AudioReader::EntersCallGate: a handler that enters the gate itself
  // drops its event when that fails.
  virtual bool EntersCallGate() const { return false; }
  virtual void handleAudioEvent(const AudioEvent& event) {}
  virtual void handleAudioLevelEvent(const AudioLevelEvent& event) = 0;
  virtual void handleHotwordEvent(const HotwordEvent& event) = 0;
  virtual void handleEndpointerEvent(const EndpointerEvent& event) = 0;
  virtual void handleRecognitionEvent(const RecognitionEvent& event) = 0;
};

// Admits a session's calls into the embedder (audio reads and event
// handlers) until the session is cancelled. Once Close has returned, no call
// begins until the next Open. The Wait it gives returns once the calls that
// were already in the embedder's own code on other threads have finished, or
// after kCallWait at most: that code may wait for anything, also for the
// thread that cancels (a lock it holds, or the end of the cancel itself).
// A call that is still running when the wait ends is the embedder's to
// finish; what it brings back is dropped (see RecognizerInputStream).
//
// A call is admitted first and enters the embedder's own code after that: a
// binding (JNI) does work of its own in between, and a call that meets a
// closed gate there goes no further, so a cancel never waits for it.
class CallGate : public std::enable_shared_from_this<CallGate> {
 public:
  // One call into the embedder, for its scope; it goes on only when
  // admitted().
  class Call {
   public:
    explicit Call(CallGate* gate);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool admitted() const { return gate_ != nullptr; }
    // The embedder's code begins now: false, and the call goes no further,
    // once the gate has closed.
    bool Enter();

   private:
    friend class CallGate;
    CallGate* gate_ = nullptr;  // null when not admitted
    Call* outer_ = nullptr;  // this thread's enclosing admitted call
    bool entered_ = false;
  };

  // Enter() of this thread's innermost admitted call; true when there is
  // none.
  static bool EnterCurrentCall();

  // How long a cancel waits for the calls in the embedder's code.
  static constexpr absl::Duration kCallWait = absl::Milliseconds(100);

  // What a cancel waits for; empty when there is nothing to wait for. It
  // keeps the gate alive, so it may be awaited after the recognizer is gone.
  class Wait {
   public:
    Wait() = default;
    // Returns once the closed session's calls in the embedder's code on
    // other threads have finished, or after kCallWait; at once when empty.
    void Await();
    bool empty() const { return gate_ == nullptr; }

   private:
    friend class CallGate;
    Wait(std::shared_ptr<CallGate> gate, uint64_t session, int own)
        : gate_(std::move(gate)), session_(session), own_(own) {}
    std::shared_ptr<CallGate> gate_;
    uint64_t session_ = 0;
    int own_ = 0;  // the closing thread's own calls, which it does not wait for
  };

  // Opens the gate for a new session.
  void Open();
  // Closes the gate. The Wait is for the calls in the embedder's code on
  // other threads (a cancel from inside one of the gate's calls does not
  // wait for its own). The gate must be owned by a shared_ptr.
  Wait Close();
  bool closed() const;

 private:
  // This thread's calls of this gate that are in the embedder's code.
  int EnteredCallsOnThisThread() const;

  mutable Mutex mu_;
  CondVar idle_;
  bool closed_ = false;
  uint64_t session_ = 0;  // counts Opens
  int calls_ = 0;  // admitted calls under way
  int calls_on_their_way_ = 0;  // those of them not entered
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
// registration order, under the stream's own mutex; after a cancel, drops
// them.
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
