// Turns encoded audio bytes (String objects, possibly tagged) into float
// sample vectors on the 16-bit PCM scale.
//
// A private polling thread, started by the first Read, reads the one input,
// decodes every chunk with a decoder of its tag and queues decoded vectors,
// forwarded signals and failures; Read takes objects from that queue. The
// codec is chosen from the RecognizerSessionParams of the stream's Params.
// A failure reaches the reader after the objects queued before it and then
// sticks: every later Read returns it.
//
// Threads: Read, Close and Cancel come from the pipeline thread; the polling
// thread alone uses the decoders and the frame counts. mutex_ guards the
// queue, the status and the stop flag.
#ifndef SPEECH_VESKO3_CODECS_AUDIO_DECODER_STREAM_H_
#define SPEECH_VESKO3_CODECS_AUDIO_DECODER_STREAM_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "speech/vesko3/codecs/async_audio_decoder.h"
#include "speech/vesko3/core/thread.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class String;

// A failure queued behind the data that came before it.
class DecodingError : public Object {
 public:
  explicit DecodingError(Res status) : status(std::move(status)) {}
  Res status;
};

class AudioDecoderStream : public TransitStream {
 public:
  AudioDecoderStream();
  // Joins a polling thread that still runs.
  ~AudioDecoderStream() override;

  // Takes the audio format from the RecognizerSessionParams extension
  // (INITIALIZATION_ERROR without it, or with fewer than one channel or a
  // sample rate that is not positive) and AudioDecoderStreamParams.
  Res Init(const Params& params) override;
  // The next decoded vector or forwarded signal; STREAM_CANCELED after
  // Cancel; the input's failure (END_OF_STREAM too) after all output.
  Res Read(ObjectPtr* out) override;
  // Joins the polling thread, then closes the input.
  Res Close() override;
  // Makes every Read from now on return STREAM_CANCELED. The input is not
  // canceled: the polling thread stops after its current input read.
  Res Cancel() override;

 private:
  class PollingThread : public Thread {
   public:
    explicit PollingThread(AudioDecoderStream* stream) : stream_(stream) {}
    Res Run() override;

   private:
    AudioDecoderStream* stream_;
  };

  static bool ReadyToRead(AudioDecoderStream* stream);

  void PollInput();
  void EnqueueObject(ObjectPtr object);
  void EnqueueError(const Res& status);
  Res FinishDecoders();
  Res DecodeAudioData(const String& data, const std::string& tag);
  Res AddDecoderForTag(const std::string& tag);
  void OnDecodedAudio(const std::string& tag, const ChannelList& channels);
  void OutputInterleaved(const ChannelList& channels);
  void OutputTaggedChannels(const std::string& tag,
                            const ChannelList& channels);

  std::map<std::string, std::unique_ptr<AsyncAudioDecoder>> decoders_;
  int audio_type_ = 0;
  Mutex mutex_;
  std::deque<ObjectPtr> queue_;
  Res status_;
  bool stop_ = false;
  int channel_count_ = 1;
  bool tagged_channels_ = false;
  float sample_rate_ = 0.0f;
  // Frames (one sample of every channel) decoded per tag; never reset.
  std::unordered_map<std::string, int64_t> decoded_frames_;
  std::unique_ptr<PollingThread> polling_thread_;
  // Set once the polling thread has been started.
  bool started_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CODECS_AUDIO_DECODER_STREAM_H_
