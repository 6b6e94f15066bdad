// The frame handle the decoder hands to the search for every feature frame:
// the frame's index and its time. The search steps to the index; it hands
// the time on to its inspector only.
#ifndef SPEECH_DECODER2_DECODER_FRAME_H_
#define SPEECH_DECODER2_DECODER_FRAME_H_

#include <cstdint>

namespace speech_decoder {

class DecoderFrame {
 public:
  DecoderFrame(int32_t index, int64_t time) : index_(index), time_(time) {}

  int32_t index() const { return index_; }
  // Nanoseconds from the start of the audio.
  int64_t time() const { return time_; }

 private:
  int32_t index_;
  int64_t time_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_DECODER_FRAME_H_
