// Feeds arbitrary audio bytes to the phone recognizer's audio decoder
// stream, as a session's audio reaches it: chunks of String (tagged or not)
// read by its polling thread, decoded by the stream decoder of the session's
// audio type, FLOAT32 or OPUS, for one or two channels. Whatever the bytes,
// the stream must end with the input's END_OF_STREAM, every vector must hold
// whole frames of samples on the 16-bit PCM scale, and float audio must give
// one frame per whole frame of bytes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/codecs/audio_decoder_stream.h"
#include "speech/vesko3/codecs/audio_decoder_stream_params.pb.h"
#include "speech/vesko3/codecs/fuzz/audio_codecs_input.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {
namespace {

using namespace audio_codecs_fuzz;  // NOLINT: the input's layout

// Hands out the scripted objects, then END_OF_STREAM.
class ScriptStream : public InputStream {
 public:
  explicit ScriptStream(std::vector<ObjectPtr> objects) : objects_(std::move(objects)) {}
  Res Read(ObjectPtr* out) override {
    if (next_ >= objects_.size()) return Res(END_OF_STREAM);
    *out = objects_[next_++];
    return Res();
  }

 private:
  std::vector<ObjectPtr> objects_;
  size_t next_ = 0;
};

void DecodeInput(const uint8_t* data, size_t size) {
  if (size < static_cast<size_t>(kSettingsSize)) return;
  const uint8_t flags = data[0];
  const size_t chunk = data[1];
  const std::string audio(reinterpret_cast<const char*>(data) + kSettingsSize,
                          size - kSettingsSize);
  const bool opus = (flags & kOpus) != 0;
  const int channels = (flags & kStereo) != 0 ? 2 : 1;
  const bool tagged = (flags & kTagged) != 0;
  const std::string tag = channels == 2 ? "left,right" : "mono";

  std::vector<ObjectPtr> objects;
  // At most kMaxChunks chunks: each is a handoff between two threads, and
  // small chunks of a long input would only make the unit slow.
  const size_t step = chunk == 0 ? audio.size()
                                 : std::max(chunk, (audio.size() + kMaxChunks - 1) / kMaxChunks);
  for (size_t start = 0; start < audio.size(); start += step) {
    std::string piece = audio.substr(start, step);
    if (tagged) {
      objects.push_back(std::make_shared<TaggedObject<String>>(String(std::move(piece)), tag));
    } else {
      objects.push_back(std::make_shared<String>(std::move(piece)));
    }
    if (start == 0 && (flags & kReset) != 0) {
      objects.push_back(std::make_shared<AudioResetSignal>(0));
    }
  }

  Params params;
  auto* session = params.MutableExtension(RecognizerSessionParams::id);
  session->set_type(opus ? RecognizerSessionParams::OPUS : RecognizerSessionParams::FLOAT32);
  session->set_channel_count(channels);
  session->set_sample_rate(16000.0f);
  params.MutableExtension(AudioDecoderStreamParams::id)->set_tagged_channels(tagged);

  AudioDecoderStream stream;
  fuzz::Require(!stream.Init(params).IsError());
  fuzz::Require(!stream.Connect(std::make_shared<ScriptStream>(std::move(objects))).IsError());
  // Samples of each output channel: interleaved vectors count for all.
  size_t samples = 0;
  Res end;
  for (;;) {
    ObjectPtr object;
    end = stream.Read(&object);
    if (end.IsError()) break;
    const auto* vector = dynamic_cast<const Vector<float>*>(object.get());
    if (vector == nullptr) continue;
    if (!tagged) fuzz::Require(vector->values.size() % channels == 0);
    for (float x : vector->values) {
      fuzz::Require(std::isfinite(x) && x >= -32768.0f && x <= 32767.0f);
    }
    samples += vector->values.size();
  }
  fuzz::Require(end.Is(END_OF_STREAM));
  fuzz::Require(!stream.Close().IsError());
  // A reset drops the partial frame of the first chunk; without one, float
  // audio yields exactly its whole frames.
  if (!opus && (flags & kReset) == 0) {
    const size_t frame_bytes = sizeof(float) * channels;
    fuzz::Require(samples == audio.size() / frame_bytes * channels);
  }
}

}  // namespace
}  // namespace vesko

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesko::DecodeInput(data, size);
  return 0;
}
