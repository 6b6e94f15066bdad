// The debugger tracer: one text line per traced object, sent to the
// vesko::Debugger that the embedding application stores in the resource
// manager as "__debugger__" (a std::shared_ptr<vesko::Debugger>).
#ifndef SPEECH_VESKO3_TRACER_DEBUGGER_TRACER_STREAM_BUILDER_H_
#define SPEECH_VESKO3_TRACER_DEBUGGER_TRACER_STREAM_BUILDER_H_

#include <memory>
#include <string>

#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/pipeline/stream.h"
#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/tracer/stopwatch.h"
#include "speech/vesko3/tracer/tracer_stream_builder.h"

namespace vesko {

// Implemented by the embedding application. Report may be called from
// several pipeline threads at once.
class Debugger {
 public:
  virtual ~Debugger() = default;
  virtual void Report(const std::string& line) = 0;
};

// The line that describes object o on the connection from -> to, elapsed_ms
// after the tracer started.
std::string DescribeTracedObject(int64_t elapsed_ms, const std::string& from,
                                 const std::string& to, const Object* o);

class DebuggerTracerStream : public TransitStream {
 public:
  DebuggerTracerStream(Debugger* debugger, const TracerStopwatch* timer,
                       std::string from, std::string to);
  Res Read(ObjectPtr* out) override;

 private:
  Debugger* debugger_;
  const TracerStopwatch* timer_;
  std::string from_;
  std::string to_;
};

class DebuggerTracerStreamBuilder : public TracerStreamBuilder {
 public:
  // debugger is not owned and must outlive the builder's streams.
  explicit DebuggerTracerStreamBuilder(Debugger* debugger);
  Res CreateTracerStream(const std::string& from, const std::string& to,
                         std::shared_ptr<InputStream>* out) const override;

 private:
  Debugger* debugger_;
  TracerStopwatch timer_;
};

// Builds resource class "DebuggerTracerStreamBuilder" for each session.
class DebuggerTracerStreamBuilderSessionResourceBuilder
    : public SessionResourceBuilderBase<DebuggerTracerStreamBuilder,
                                        const TracerStreamBuilder> {
 public:
  DebuggerTracerStreamBuilderSessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TRACER_DEBUGGER_TRACER_STREAM_BUILDER_H_
