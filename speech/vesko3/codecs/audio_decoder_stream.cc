/*
 * Decodes chunks of encoded audio on a thread of its own and hands the samples to the reader
 * through a queue. The first Read starts the thread; PollInput then reads the input, keeps one
 * decoder per tag and queues decoded audio, signals and failures. Failures travel in the queue as
 * DecodingError objects, so output queued before a failure is still delivered first. The mutex
 * guards the queue, the status and the stop flag. Init must come before the first Read, and Close
 * waits for the thread to end.
 */
#include "speech/vesko3/codecs/audio_decoder_stream.h"

#include <cmath>
#include <limits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/codecs/audio_decoder_stream_params.pb.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {

Res AudioDecoderStream::PollingThread::Run() {
  stream_->PollInput();
  return Res::OK();
}

AudioDecoderStream::AudioDecoderStream() {
  decoded_frames_.max_load_factor(1.0f);
}

AudioDecoderStream::~AudioDecoderStream() {
  // The thread works on this object's members, so it has to end before they are destroyed.
  if (polling_thread_ != nullptr) polling_thread_->Join();
}

Res AudioDecoderStream::Init(const Params& params) {
  if (!params.HasExtension(RecognizerSessionParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "SessionParams extension is required to specify audio format.");
  }
  const AudioDecoderStreamParams& own =
      params.GetExtension(AudioDecoderStreamParams::id);
  const RecognizerSessionParams& session =
      params.GetExtension(RecognizerSessionParams::id);
  int audio_type = own.use_preamble() ? session.preamble_type() : session.type();
  // A type outside this library's enumeration (the phone library's FLOAT32,
  // OPUS, ...) arrives among the unknown fields and would read as LINEAR16:
  // its own number goes on, to the unknown-codec path.
  int64_t unknown_type = 0;
  if (EnumValueArrivedUnknown(session,
                              own.use_preamble()
                                  ? RecognizerSessionParams::kPreambleTypeFieldNumber
                                  : RecognizerSessionParams::kTypeFieldNumber,
                              &unknown_type)) {
    audio_type = static_cast<int>(unknown_type);
  }
  // The format comes from the embedder: refuse what no decoder can work
  // with before any thread starts.
  // Any count from 1 is interleaved audio, but a sample frame (at most 4
  // bytes per channel) has to fit the decoders' int sizes.
  if (session.channel_count() < 1 ||
      session.channel_count() > std::numeric_limits<int>::max() / 4) {
    return Res(INITIALIZATION_ERROR,
               "StreamDecoder " + StreamDecoderClassName(audio_type) +
                   " doesn't support " +
                   std::to_string(session.channel_count()) + " channels.");
  }
  // Written as !(rate > 0) so that NaN, which fails the comparison, is refused too; isfinite
  // catches infinity. PollInput later divides by this rate.
  if (!(session.sample_rate() > 0.0f) || !std::isfinite(session.sample_rate())) {
    return Res(INITIALIZATION_ERROR,
               "AudioDecoderStream doesn't support a sample rate of " +
                   std::to_string(session.sample_rate()) + ".");
  }
  // Settings change only after the checks, so a refused Init keeps the earlier ones.
  tagged_channels_ = own.tagged_channels();
  channel_count_ = session.channel_count();
  audio_type_ = audio_type;
  sample_rate_ = session.sample_rate();
  decoders_.clear();
  return Res::OK();
}

bool AudioDecoderStream::ReadyToRead(AudioDecoderStream* stream) {
  // Runs with the mutex held. An error or a stop also counts as ready, or a Read on an empty queue
  // could wait forever.
  return !stream->queue_.empty() || stream->status_.IsError() || stream->stop_;
}

Res AudioDecoderStream::Read(ObjectPtr* out) {
  // Only the first Read starts the thread: after Close has joined it, the
  // queue already ends with its failure or the stream is canceled.
  if (polling_thread_ == nullptr && !started_) {
    auto thread = std::make_unique<PollingThread>(this);
    RETURN_IF_ERROR(thread->Start());
    polling_thread_ = std::move(thread);
    started_ = true;
  }
  MutexLock lock(&mutex_);
  mutex_.Await(&AudioDecoderStream::ReadyToRead, this);
  // Cancellation comes first: objects still in the queue are no longer delivered.
  if (stop_) {
    status_ = Res(STREAM_CANCELED);
  } else if (!status_.IsError() && !queue_.empty()) {
    *out = std::move(queue_.front());
    queue_.pop_front();
    // The error object itself also goes to *out. Its status sticks, so later Reads return it again
    // without taking more from the queue, unless the stream is canceled.
    if (auto* error = dynamic_cast<const DecodingError*>(out->get())) {
      status_ = error->status;
    }
  }
  return status_;
}

Res AudioDecoderStream::Close() {
  if (polling_thread_ != nullptr) {
    // Waits until PollInput returns, which takes an error or a Cancel, as Close does not set the
    // stop flag itself. The base class is closed only after the thread has stopped reading.
    Res joined = polling_thread_->Join();
    polling_thread_.reset();
    RETURN_IF_ERROR(joined);
  }
  return TransitStream::Close();
}

Res AudioDecoderStream::Cancel() {
  MutexLock lock(&mutex_);
  // PollInput looks at the flag once per input object, so an input Read already in progress
  // finishes first. A waiting reader wakes when the mutex is released.
  stop_ = true;
  return Res::OK();
}

void AudioDecoderStream::PollInput() {
  for (;;) {
    {
      MutexLock lock(&mutex_);
      // Leaving by break still runs FinishDecoders after the loop; the returns below skip it.
      if (stop_) break;
    }
    ObjectPtr object;
    Res status = input() != nullptr
                     ? input()->Read(&object)
                     : Res(INITIALIZATION_ERROR,
                           "AudioDecoderStream has no input.");
    if (status.IsError()) {
      EnqueueError(status);
      return;
    }
    if (auto* signal = dynamic_cast<const Signal*>(object.get())) {
      if (dynamic_cast<const UtteranceEndSignal*>(signal) != nullptr) {
        // Finishing first puts audio delivered by the flush ahead of the end signal in the queue.
        // The loop then goes on, and later data gets new decoders.
        FinishDecoders();
        EnqueueObject(std::move(object));
      } else if (dynamic_cast<const AudioResetSignal*>(signal) != nullptr) {
        // Has to come before the count is read, because audio delivered while finishing adds to
        // decoded_frames_.
        FinishDecoders();
        // The count is kept per tag and not cleared here, so the time covers all audio decoded so
        // far, not just that since the last reset. 24000 frames at 16000 Hz give 1500 ms;
        // fractions are rounded down, and a tag without audio counts as 0.
        const int64_t frames = decoded_frames_[TagOf(object)];
        const double reset_ms =
            std::floor(static_cast<double>(frames) * 1000.0 / sample_rate_);
        EnqueueObject(std::make_shared<AudioResetSignal>(
            static_cast<int64_t>(reset_ms)));
      } else if (decoders_.empty()) {
        EnqueueObject(std::move(object));
      } else {
        // With a decoder open, audio may still be held back, so the signal's place in the output
        // would be unclear; it ends the stream with an error instead.
        EnqueueError(Res(
            UNEXPECTED_INPUT,
            std::string("Read an signal of type: ") + typeid(*signal).name() +
                " but we can't handle signals right now because decoders "
                "are running asynchronously."));
        return;
      }
    } else if (auto* data = dynamic_cast<const String*>(object.get())) {
      Res decoded = DecodeAudioData(*data, TagOf(object));
      if (decoded.IsError()) {
        EnqueueError(decoded);
        return;
      }
    } else {
      EnqueueError(Res(UNEXPECTED_INPUT,
                       "AudioDecoderStream can only handle signals and "
                       "AudioData."));
      return;
    }
  }
  FinishDecoders();
}

void AudioDecoderStream::EnqueueObject(ObjectPtr object) {
  // Await re-evaluates its condition on unlock, which wakes the reader.
  MutexLock lock(&mutex_);
  queue_.push_back(std::move(object));
}

void AudioDecoderStream::EnqueueError(const Res& status) {
  EnqueueObject(std::make_shared<DecodingError>(status));
}

Res AudioDecoderStream::FinishDecoders() {
  for (auto& entry : decoders_) {
    // An entry is null when creating its decoder failed.
    if (entry.second != nullptr) entry.second->Finish();
  }
  // Emptying the map also lets other signals through again, since PollInput tests
  // decoders_.empty().
  decoders_.clear();
  return Res::OK();
}

Res AudioDecoderStream::DecodeAudioData(const String& data,
                                        const std::string& tag) {
  // On success the tag's entry is not null, which the next line relies on.
  RETURN_IF_ERROR(AddDecoderForTag(tag));
  decoders_[tag]->Decode(reinterpret_cast<const uint8_t*>(data.value.data()),
                         static_cast<int>(data.value.size()));
  return Res::OK();
}

Res AudioDecoderStream::AddDecoderForTag(const std::string& tag) {
  // operator[] adds a null entry for a new tag, and the decoder is created straight into it
  // through this reference.
  std::unique_ptr<AsyncAudioDecoder>& decoder = decoders_[tag];
  if (decoder != nullptr) return Res::OK();
  RETURN_IF_ERROR(
      CreateAsyncAudioDecoder(audio_type_, channel_count_, &decoder));
  // The tag is captured by copy because the callback outlives this call. The stream is captured as
  // a raw pointer, so a decoder must not call back after the stream is gone.
  decoder->SetOutputCallback([this, tag](const ChannelList& channels) {
    OnDecodedAudio(tag, channels);
  });
  decoder->SetErrorCallback([this](const Res& status) { EnqueueError(status); });
#ifdef SPEECH_PHONE_RECOGNIZER
  // A decoder that cannot start is dropped; the tag's next chunk tries again.
  const Res initialized = decoder->Init();
  if (initialized.IsError()) {
    decoder.reset();
    return initialized;
  }
#endif
  return Res::OK();
}

void AudioDecoderStream::OnDecodedAudio(const std::string& tag,
                                        const ChannelList& channels) {
  if (!channels.empty()) {
    // Counts frames, not samples, with channel 0 standing for all: two channels of 160 values add
    // 160.
    decoded_frames_[tag] += static_cast<int64_t>(channels[0].size());
  }
  if (tagged_channels_) {
    OutputTaggedChannels(tag, channels);
  } else {
    OutputInterleaved(channels);
  }
}

void AudioDecoderStream::OutputInterleaved(const ChannelList& channels) {
  // An empty list queues nothing here, while OutputTaggedChannels queues empty vectors for it.
  if (channels.empty()) return;
  const size_t frames = channels[0].size();
  for (size_t i = 1; i < channels.size(); ++i) {
    if (channels[i].size() != frames) {
      EnqueueError(Res(UNEXPECTED_INPUT,
                       "Trying to interleave audio channels with differing "
                       "numbers of frames.  Channel 0 = " +
                           std::to_string(frames) + "; Channel " +
                           std::to_string(i) + " = " +
                           std::to_string(channels[i].size())));
      return;
    }
  }
  auto vector = std::make_shared<Vector<float>>();
  if (channels.size() == 1) {
    vector->values = channels[0];
  } else {
    const size_t count = channels.size();
    vector->values.resize(frames * count);
    float* out = vector->values.data();
    for (size_t c = 0; c < count; ++c) {
      const float* in = channels[c].data();
      // Channels {1, 2} and {3, 4} become {1, 3, 2, 4}.
      for (size_t f = 0; f < frames; ++f) out[f * count + c] = in[f];
    }
  }
  EnqueueObject(std::move(vector));
}

void AudioDecoderStream::OutputTaggedChannels(const std::string& tag,
                                              const ChannelList& channels) {
  // The tag names the channels, separated by commas: "a,b" needs two channels and yields one
  // vector tagged a and one tagged b.
  const std::vector<std::string> pieces = absl::StrSplit(tag, ',');
  if (!channels.empty() && channels.size() != pieces.size()) {
    EnqueueError(Res(UNEXPECTED_INPUT,
                     "Channel mismatch: Input is tagged with [" + tag +
                         "] which has " + std::to_string(pieces.size()) +
                         " channels, but the decoded data has " +
                         std::to_string(channels.size()) + " channels."));
    return;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto vector = std::make_shared<TaggedObject<Vector<float>>>(pieces[i]);
    // Without channels the vector stays empty but is still queued, so each name gets an object.
    if (!channels.empty()) vector->values = channels[i];
    EnqueueObject(std::move(vector));
  }
}

REGISTER_CLASS(AudioDecoderStream);

}  // namespace vesko
