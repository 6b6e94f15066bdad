/*
 * Creates audio decoders by codec number and adapts synchronous stream decoders to the callback
 * interface. CreateAsyncAudioDecoder first tries the optional creators by registry name; if none
 * succeeds, it creates the built-in stream decoder for the codec, sets its channel count and wraps
 * it in a StreamAsyncAudioDecoder. The wrapper passes each call on and hands the result to the
 * output callback before it returns. The phone recognizer build knows more codecs and reports the
 * ones it lacks differently.
 */
#include "speech/vesko3/codecs/async_audio_decoder.h"

#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

// The output callback must be set first, since calling an empty std::function throws. It runs on
// the caller's thread.
void StreamAsyncAudioDecoder::Decode(const uint8_t* data, int size) {
  ChannelList output;
  decoder_->Decode(data, size, &output);
  output_callback_(output);
}

void StreamAsyncAudioDecoder::Finish() {
  ChannelList output;
  decoder_->Flush(&output);
  output_callback_(output);
}

namespace {

// The name of the built-in codec of audio_type; null when there is none.
const char* KnownDecoderName(int audio_type) {
  // audio_type is a plain int, so numbers outside the enumeration can arrive as well; they end in
  // the default branch.
  switch (audio_type) {
    case RecognizerSessionParams::LINEAR16:
      return "Int16TypeCastStreamDecoder";
    case RecognizerSessionParams::FLAC:
      return "FlacStreamDecoder";
    case RecognizerSessionParams::AMR:
      return "AMRStreamDecoder";
    case RecognizerSessionParams::MULAW:
      return "MulawStreamDecoder";
    case RecognizerSessionParams::SPEEX_NB:
      return "SpeexNarrowbandStreamDecoder";
    case RecognizerSessionParams::SPEEX_WB:
      return "SpeexWidebandStreamDecoder";
    case RecognizerSessionParams::OGG_VORBIS:
      return "OggVorbisStreamDecoder";
    case RecognizerSessionParams::ADTS_AAC:
      return "AdtsAacStreamDecoder";
    case RecognizerSessionParams::AMR_WB:
      return "AmrWbStreamDecoder";
    case RecognizerSessionParams::OGG_OPUS:
      return "OggOpusStreamDecoder";
#ifdef SPEECH_PHONE_RECOGNIZER
    case RecognizerSessionParams::FLOAT32:
      return "FloatStreamDecoder";
    case RecognizerSessionParams::OPUS:
      return "OpusStreamDecoder";
#endif
    default:
      return nullptr;
  }
}

#ifdef SPEECH_PHONE_RECOGNIZER
// Stands in for the codecs this build has no decoder for; it refuses every
// channel count, so creating it fails.
constexpr char kUnavailableDecoder[] = "UnavailableDecoder";
#endif

}  // namespace

// A number without a codec still gets a placeholder name, which can go into an error message or a
// registry lookup.
std::string StreamDecoderClassName(int audio_type) {
  const char* name = KnownDecoderName(audio_type);
#ifdef SPEECH_PHONE_RECOGNIZER
  return name != nullptr ? name : kUnavailableDecoder;
#else
  return name != nullptr ? name : "UnknownDecoder";
#endif
}

Res CreateAsyncAudioDecoder(int audio_type, int channel_count,
                            std::unique_ptr<AsyncAudioDecoder>* decoder) {
#ifdef SPEECH_PHONE_RECOGNIZER
  // Tried in this order; the first creator that succeeds supplies the decoder.
  static constexpr const char* kCreators[] = {
      "TestAsyncAudioDecoderCreator", "CombinedSandboxAsyncAudioDecoderCreator",
      "CustomSandboxAsyncAudioDecoderCreator"};
#else
  static constexpr const char* kCreators[] = {
      "TestAsyncAudioDecoderCreator", "CustomSandboxAsyncAudioDecoderCreator"};
#endif
  for (const char* creator_name : kCreators) {
    AsyncAudioDecoderCreator* creator = nullptr;
    // The creators are optional, so one that cannot be instantiated is skipped without a log
    // entry.
    if (ObjectRegistry::Instance::get()
            ->Instantiate(creator_name, &creator)
            .IsError()) {
      continue;
    }
    // Deletes the creator when this pass of the loop ends, so a decoder it made must not need it
    // afterwards.
    std::unique_ptr<AsyncAudioDecoderCreator> owned(creator);
    const Res created = owned->Create(audio_type, channel_count, decoder);
    if (!created.IsError()) {
      return Res::OK();
    }
#ifdef SPEECH_PHONE_RECOGNIZER
    LOG(WARNING) << "Sandboxable decoder creation failed for codec: "
                 << RecognizerSessionParams::AudioType_Name(
                        static_cast<RecognizerSessionParams::AudioType>(
                            audio_type))
                 << ". Indicates in-process decoders used. Can be ignored. "
                    "Error: "
                 << created;
#endif
  }

  // This only logs. The error status comes from the steps below: either the placeholder name
  // cannot be instantiated, or the placeholder refuses its channel count.
  if (KnownDecoderName(audio_type) == nullptr) {
#ifdef SPEECH_PHONE_RECOGNIZER
    LOG(ERROR) << "Non-sandboxed decoder not available for " << audio_type;
#else
    LOG(ERROR) << "Requested codec unknown: " << audio_type;
#endif
  }
  const std::string name = StreamDecoderClassName(audio_type);
  StreamDecoder* created = nullptr;
  RETURN_IF_ERROR(ObjectRegistry::Instance::get()->Instantiate(name, &created));
  // Takes ownership at once, so the error returns below free the decoder.
  std::unique_ptr<StreamDecoder> stream_decoder(created);
  // Has to happen before wrapping, because the AsyncAudioDecoder interface has no way to set the
  // channel count.
  if (!stream_decoder->SetNumChannels(channel_count)) {
#ifdef SPEECH_PHONE_RECOGNIZER
    // The placeholder refuses any count, so a message about channels would mislead; this one names
    // the codec number.
    if (name == kUnavailableDecoder) {
      return Res(INITIALIZATION_ERROR, "Non-sandboxed decoder not available for " +
                                           std::to_string(audio_type));
    }
#endif
    return Res(INITIALIZATION_ERROR,
               "StreamDecoder " + name + " doesn't support " +
                   std::to_string(channel_count) + " channels.");
  }
  *decoder = std::make_unique<StreamAsyncAudioDecoder>(std::move(stream_decoder));
  return Res::OK();
}

}  // namespace vesko
