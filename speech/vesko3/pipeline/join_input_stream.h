// Reads one object from each input and returns them together, so that a
// consumer sees time-aligned objects of several branches at once.
#ifndef SPEECH_VESKO3_PIPELINE_JOIN_INPUT_STREAM_H_
#define SPEECH_VESKO3_PIPELINE_JOIN_INPUT_STREAM_H_

#include <memory>
#include <vector>

#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class JoinInputStream : public InputStream {
 public:
  // The joined object: one entry per input, in connection order, tagged with
  // the tag of entry 0 (empty when entry 0 is untagged or null).
  using Joined = TaggedObject<Vector<ObjectPtr>>;

  // Closes the inputs; logs a failure.
  ~JoinInputStream() override;

  // One object from every input, in order. A failing input ends the read with
  // its status; the objects already read in this call are dropped. Without
  // inputs: INITIALIZATION_ERROR naming the stream.
  Res Read(ObjectPtr* out) override;
  // Closes every input; on success the inputs are dropped, on failure they
  // stay connected and the first failure is returned.
  Res Close() override;
  // Appends an input; always OK.
  Res Connect(std::shared_ptr<InputStream> input) override;

 protected:
  const std::vector<std::shared_ptr<InputStream>>& inputs() const {
    return inputs_;
  }

 private:
  std::vector<std::shared_ptr<InputStream>> inputs_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_JOIN_INPUT_STREAM_H_
