#include "speech/vesko3/codecs/stream_decoder.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

// The stand-in for the codecs this build has no decoder for: it produces no
// channel count, so creating it fails with a status naming the audio type.
class UnavailableDecoder : public StreamDecoder {
 public:
  bool SetNumChannels(int /*num_channels*/) override { return false; }

 protected:
  void DecodeFrame(const uint8_t* /*frame*/, int /*size*/,
                   ChannelList* /*output*/) override {}
  int ParseHeader(const uint8_t* /*data*/, int size) override { return size; }
  bool NextFrameSize(const uint8_t* /*data*/, int size,
                     int* frame_size) override {
    *frame_size = size;
    return false;
  }
};

REGISTER_CLASS(UnavailableDecoder);

}  // namespace vesko
