// Passes its first input through, but only after its second input has
// ended: holds one branch back until another has finished.
#ifndef SPEECH_VESKO3_PIPELINE_DELAY_STREAM_H_
#define SPEECH_VESKO3_PIPELINE_DELAY_STREAM_H_

#include <memory>

#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class DelayStream : public InputStream {
 public:
  // The first connection is the data passed on, the second the input that
  // must end first; a third fails with STREAM_NOT_CONNECTABLE.
  Res Connect(std::shared_ptr<InputStream> input) override;
  // Until the second input has returned END_OF_STREAM, reads and drops its
  // objects (another error is returned, and draining resumes at the next
  // read); then reads the first input.
  Res Read(ObjectPtr* out) override;

 private:
  std::shared_ptr<InputStream> first_;
  std::shared_ptr<InputStream> second_;
  bool drained_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_DELAY_STREAM_H_
