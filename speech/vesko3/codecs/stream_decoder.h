// Byte-stream framing around a frame decoder.
//
// A StreamDecoder takes encoded audio in chunks of any size, cuts it into
// frames (keeping an incomplete frame at the end of a chunk until the next
// chunk completes it) and decodes each frame into per-channel samples on the
// 16-bit PCM scale. Framing problems are logged, never returned.
#ifndef SPEECH_VESKO3_CODECS_STREAM_DECODER_H_
#define SPEECH_VESKO3_CODECS_STREAM_DECODER_H_

#include <cstdint>
#include <vector>

#include "speech/vesko3/core/object.h"

namespace vesko {

// Decoded audio: one sample vector per channel.
using ChannelList = std::vector<std::vector<float>>;

class StreamDecoder : public Object {
 public:
  StreamDecoder() = default;
  ~StreamDecoder() override = default;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // False when the decoder cannot produce that many channels.
  virtual bool SetNumChannels(int num_channels);
  // Drops a pending partial frame and expects a header again.
  virtual void Reset();
  // Appends what the decoder still holds to output; true when it produced
  // something.
  virtual bool Flush(ChannelList* output);

  // Decodes a chunk, appending the samples of every completed frame to
  // output.
  void Decode(const uint8_t* data, int size, ChannelList* output);

  int num_channels() const { return num_channels_; }

 protected:
  // Decodes one whole frame of size bytes.
  virtual void DecodeFrame(const uint8_t* frame, int size,
                           ChannelList* output) = 0;
  // The number of header bytes at the start of the stream.
  virtual int ParseHeader(const uint8_t* data, int size) = 0;
  // The size of the frame that starts at data; false when those bytes are to
  // be skipped undecoded.
  virtual bool NextFrameSize(const uint8_t* data, int size,
                             int* frame_size) = 0;
  // For a codec whose NextFrameSize always answers true with one size: that
  // size, so that whole runs of frames go to DecodeFrames at once. 0 (the
  // default): frames are sized one by one.
  virtual int FixedFrameSize() const { return 0; }
  // Decodes count consecutive frames of FixedFrameSize() bytes; by default
  // one DecodeFrame each.
  virtual void DecodeFrames(const uint8_t* frames, int count,
                            ChannelList* output);

  // Sets the largest frame the residual buffer holds (0: none).
  void SetMaxFrameSize(int max_frame_size);

  int num_channels_ = 1;

 private:
  std::vector<uint8_t> residual_;
  int residual_filled_ = 0;
  int residual_expected_ = 0;
  int max_frame_size_ = 0;
  bool warned_channels_ = false;
  bool needs_header_ = true;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CODECS_STREAM_DECODER_H_
