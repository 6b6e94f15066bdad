// vesko::SilenceSegment: one stretch of acoustic silence as the signal-level
// endpointer saw it, handed from the acoustic reader to the decision logic.
#ifndef SPEECH_VESKO3_DECODER_ENDPOINTER_SILENCE_SEGMENT_H_
#define SPEECH_VESKO3_DECODER_ENDPOINTER_SILENCE_SEGMENT_H_

#include <cstdint>

namespace vesko {

struct SilenceSegment {
  // Own time (microseconds) of the first non-speech frame.
  int64_t start_usec = 0;
  // Own time of the last frame processed while the segment was open,
  // including the speech frame that closed it.
  int64_t end_usec = 0;
  // Decision time of that frame.
  int64_t decided_usec = 0;
  // No speech frame has followed yet: the silence is still going on.
  bool open = false;

  bool operator==(const SilenceSegment& other) const {
    return start_usec == other.start_usec && end_usec == other.end_usec &&
           decided_usec == other.decided_usec && open == other.open;
  }
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_ENDPOINTER_SILENCE_SEGMENT_H_
