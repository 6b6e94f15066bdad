// Asynchronous audio decoders: a decoder reports decoded audio and failures
// through callables instead of return values, and is created for an audio
// type by CreateAsyncAudioDecoder.
#ifndef SPEECH_VESKO3_CODECS_ASYNC_AUDIO_DECODER_H_
#define SPEECH_VESKO3_CODECS_ASYNC_AUDIO_DECODER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/vesko3/codecs/stream_decoder.h"
#include "speech/vesko3/core/object.h"

namespace vesko {

class AsyncAudioDecoder {
 public:
  using OutputCallback = std::function<void(const ChannelList&)>;
  using ErrorCallback = std::function<void(const Res&)>;

  virtual ~AsyncAudioDecoder() = default;

  virtual void SetOutputCallback(OutputCallback callback) = 0;
  virtual void SetErrorCallback(ErrorCallback callback) = 0;
  // Prepares the decoder once its callables are set. The phone recognizer
  // calls it right after creating a decoder and drops a decoder that fails;
  // the speech engine never calls it.
  virtual Res Init() { return Res::OK(); }
  virtual void Decode(const uint8_t* data, int size) = 0;
  // Delivers what the decoder still holds.
  virtual void Finish() = 0;
};

// Runs a StreamDecoder synchronously: every Decode and Finish hands its
// output, possibly empty, to the output callable at once.
class StreamAsyncAudioDecoder : public AsyncAudioDecoder {
 public:
  explicit StreamAsyncAudioDecoder(std::unique_ptr<StreamDecoder> decoder)
      : decoder_(std::move(decoder)) {}

  void SetOutputCallback(OutputCallback callback) override {
    output_callback_ = std::move(callback);
  }
  // Stored only: a stream decoder reports no failures.
  void SetErrorCallback(ErrorCallback callback) override {
    error_callback_ = std::move(callback);
  }
  void Decode(const uint8_t* data, int size) override;
  void Finish() override;

 private:
  std::unique_ptr<StreamDecoder> decoder_;
  OutputCallback output_callback_;
  ErrorCallback error_callback_;
};

// An optional factory, looked up by class name before the built-in codecs.
class AsyncAudioDecoderCreator : public Object {
 public:
  virtual Res Create(int audio_type, int channel_count,
                     std::unique_ptr<AsyncAudioDecoder>* decoder) = 0;
};

// The registry name of the stream decoder for an audio type (a
// RecognizerSessionParams::AudioType value); "UnknownDecoder" for a type
// without one.
std::string StreamDecoderClassName(int audio_type);

// Creates the decoder for audio_type with channel_count channels into
// *decoder (replacing what it held). The creators registered as
// "TestAsyncAudioDecoderCreator" and "CustomSandboxAsyncAudioDecoderCreator"
// (in the phone recognizer "CombinedSandboxAsyncAudioDecoderCreator" between
// them) are tried first; then the stream decoder of the audio type is
// created by name. UNREGISTERED_CLASS for a codec that is not built in,
// INITIALIZATION_ERROR when it cannot produce channel_count channels (in the
// phone recognizer also for an audio type it has no decoder for).
Res CreateAsyncAudioDecoder(int audio_type, int channel_count,
                            std::unique_ptr<AsyncAudioDecoder>* decoder);

}  // namespace vesko

#endif  // SPEECH_VESKO3_CODECS_ASYNC_AUDIO_DECODER_H_
