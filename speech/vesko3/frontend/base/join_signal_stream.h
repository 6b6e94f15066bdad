// vesko::JoinSignalStream: reads one object from every input at each step and
// returns them together as one vector; when the inputs deliver a signal at
// the same step (they must all deliver an equal one), returns that signal
// alone. Inputs whose signals fall out of step are a broken invariant of the
// pipeline and end the process.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_JOIN_SIGNAL_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_BASE_JOIN_SIGNAL_STREAM_H_

#include <memory>
#include <vector>

#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class JoinSignalStream : public InputStream {
 public:
  // The joined object: one entry per input, in connection order, tagged with
  // the tag of entry 0.
  using Joined = TaggedObject<Vector<ObjectPtr>>;

  // Closes the inputs; logs a failure.
  ~JoinSignalStream() override;

  Res Read(ObjectPtr* out) override;
  // Closes every input; on success the inputs are dropped, on failure they
  // stay connected and the first failure is returned.
  Res Close() override;
  // Appends an input; always OK.
  Res Connect(std::shared_ptr<InputStream> input) override;

  size_t num_inputs() const { return inputs_.size(); }

 private:
  std::vector<std::shared_ptr<InputStream>> inputs_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_JOIN_SIGNAL_STREAM_H_
