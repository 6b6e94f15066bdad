// speech::FeatureInterface<T>: the frame source of score caches, scorers and
// Gaussian selections.
#ifndef SPEECH_DECODER_INTERFACES_FEATURE_INTERFACE_H_
#define SPEECH_DECODER_INTERFACES_FEATURE_INTERFACE_H_

#include "base/logging.h"
#include "speech/decoder/interfaces/frame_data_interface.h"

namespace speech {

template <typename T>
class FeatureInterface : public FrameDataInterface<T> {
 public:
  // Audio time of the first and the last frame held, in seconds; sources
  // that keep no times leave them unimplemented (a fatal error).
  virtual double GetFirstFrameTimeSeconds() const {
    LOG(FATAL) << "GetFirstFrameTimeSeconds() is unimplemented.";
    return 0.0;
  }
  virtual double GetLastFrameTimeSeconds() const {
    LOG(FATAL) << "GetLastFrameTimeSeconds() is unimplemented.";
    return 0.0;
  }
};

}  // namespace speech

#endif  // SPEECH_DECODER_INTERFACES_FEATURE_INTERFACE_H_
