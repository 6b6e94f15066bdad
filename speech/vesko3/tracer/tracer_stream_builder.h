// vesko::TracerStreamBuilder: makes the pass-through streams that the
// pipeline builder splices into the connections of a traced pipeline.
// Resources of this kind are stored as std::shared_ptr<const
// TracerStreamBuilder>; the pipeline builder names tracer streams
// "__tracer:from=" + from + ",to=" + to.
#ifndef SPEECH_VESKO3_TRACER_TRACER_STREAM_BUILDER_H_
#define SPEECH_VESKO3_TRACER_TRACER_STREAM_BUILDER_H_

#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class TracerStreamBuilder {
 public:
  virtual ~TracerStreamBuilder() = default;
  // A new one-input stream for the connection from -> to that passes every
  // object through and records it.
  virtual Res CreateTracerStream(const std::string& from, const std::string& to,
                                 std::shared_ptr<InputStream>* out) const = 0;
};

// The name of the tracer stream on the connection from -> to.
inline std::string TracerStreamName(const std::string& from, const std::string& to) {
  return "__tracer:from=" + from + ",to=" + to;
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_TRACER_TRACER_STREAM_BUILDER_H_
