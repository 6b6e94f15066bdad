// Linear PCM: a frame is one little-endian sample of type T per channel,
// converted to float without scaling.
#ifndef SPEECH_VESKO3_CODECS_TYPE_CAST_STREAM_DECODER_H_
#define SPEECH_VESKO3_CODECS_TYPE_CAST_STREAM_DECODER_H_

#include <cstring>
#include <vector>

#include "base/logging.h"
#include "speech/vesko3/codecs/stream_decoder.h"

namespace vesko {

template <typename T>
class TypeCastStreamDecoder : public StreamDecoder {
 public:
  TypeCastStreamDecoder() { SetMaxFrameSize(sizeof(T)); }

  // Accepts any count of one or more; the residual buffer holds one frame.
  bool SetNumChannels(int num_channels) override {
    if (!StreamDecoder::SetNumChannels(num_channels)) return false;
    SetMaxFrameSize(static_cast<int>(sizeof(T)) * num_channels);
    return true;
  }

 protected:
  void DecodeFrame(const uint8_t* frame, int input_count,
                   ChannelList* output) override {
    CHECK(static_cast<int>(sizeof(T)) * num_channels_ == input_count);
    if (static_cast<int>(output->size()) != num_channels_) {
      output->resize(num_channels_);
    }
    for (int i = 0; i < num_channels_; ++i) {
      T sample;
      // Samples are little-endian, as are the targets this code runs on.
      std::memcpy(&sample, frame + i * sizeof(T), sizeof(T));
      (*output)[i].push_back(static_cast<float>(sample));
    }
  }
  int FixedFrameSize() const override {
    return static_cast<int>(sizeof(T)) * num_channels_;
  }
  // Each channel grows once for the whole run.
  void DecodeFrames(const uint8_t* frames, int count,
                    ChannelList* output) override {
    if (static_cast<int>(output->size()) != num_channels_) {
      output->resize(num_channels_);
    }
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    const size_t stride = sizeof(T) * static_cast<size_t>(num_channels_);
    for (int c = 0; c < num_channels_; ++c) {
      std::vector<float>& channel = (*output)[c];
      const size_t start = channel.size();
      channel.resize(start + n);
      float* out = channel.data() + start;
      const uint8_t* in = frames + c * sizeof(T);
      for (size_t f = 0; f < n; ++f) {
        T sample;
        std::memcpy(&sample, in + f * stride, sizeof(T));
        out[f] = static_cast<float>(sample);
      }
    }
  }
  int ParseHeader(const uint8_t* /*data*/, int /*size*/) override { return 0; }
  bool NextFrameSize(const uint8_t* /*data*/, int /*size*/,
                     int* frame_size) override {
    *frame_size = static_cast<int>(sizeof(T)) * num_channels_;
    return true;
  }
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CODECS_TYPE_CAST_STREAM_DECODER_H_
