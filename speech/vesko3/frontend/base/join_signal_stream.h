// vesko::JoinSignalStream: reads one object from every input at each step and
// returns them together as one vector; when the inputs deliver a signal at
// the same step (they must all deliver an equal one), returns that signal
// alone. Inputs whose signals fall out of step are a broken invariant of the
// pipeline and end the process.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_JOIN_SIGNAL_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_BASE_JOIN_SIGNAL_STREAM_H_

#include <memory>
#include <vector>

#include "speech/vesko3/pipeline/join_input_stream.h"

namespace vesko {

class JoinSignalStream : public JoinInputStream {
 public:
  Res Read(ObjectPtr* out) override;

  size_t num_inputs() const { return inputs().size(); }
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_JOIN_SIGNAL_STREAM_H_
