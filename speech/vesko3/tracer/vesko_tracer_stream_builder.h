// The vesko tracer: records every traced object of every pipeline that uses
// it in one VeskoPipelineTrace, written to the configured file (wire format)
// when the builder is destroyed with its resource manager.
#ifndef SPEECH_VESKO3_TRACER_VESKO_TRACER_STREAM_BUILDER_H_
#define SPEECH_VESKO3_TRACER_VESKO_TRACER_STREAM_BUILDER_H_

#include <memory>
#include <string>

#include "base/mutex.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/pipeline/stream.h"
#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/tracer/stopwatch.h"
#include "speech/vesko3/tracer/tracer_stream_builder.h"
#include "speech/vesko3/tracer/vesko_pipeline_trace.pb.h"
#include "speech/vesko3/tracer/vesko_tracer_stream_builder_params.pb.h"

namespace vesko {

class VeskoTracerStreamBuilder : public TracerStreamBuilder {
 public:
  VeskoTracerStreamBuilder() = default;
  // Writes the trace; a failure is logged (tracing is debug output and must
  // not end the process).
  ~VeskoTracerStreamBuilder() override;

  // Takes the VeskoTracerStreamBuilderParams extension; INITIALIZATION_ERROR
  // without a file name. Starts the clock of the records.
  Res Init(const Params& params);
  Res CreateTracerStream(const std::string& from, const std::string& to,
                         std::shared_ptr<InputStream>* out) const override;
  // Appends the record of o on the connection from -> to.
  void RecordObject(const std::string& from, const std::string& to,
                    const Object* o) const;

  // A copy of the trace so far.
  VeskoPipelineTrace trace() const;

 private:
  VeskoTracerStreamBuilderParams params_;
  mutable VeskoPipelineTrace trace_;
  mutable Mutex mutex_;  // guards trace_
  TracerStopwatch timer_;
};

class VeskoTracerStream : public TransitStream {
 public:
  VeskoTracerStream(const VeskoTracerStreamBuilder* builder, std::string from,
                    std::string to);
  Res Read(ObjectPtr* out) override;

 private:
  const VeskoTracerStreamBuilder* builder_;
  std::string from_;
  std::string to_;
};

// Builds the shared resource class "VeskoTracerStreamBuilder".
class VeskoTracerStreamBuilderResourceBuilder
    : public ResourceBuilderBase<VeskoTracerStreamBuilder, const TracerStreamBuilder> {
 public:
  VeskoTracerStreamBuilderResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TRACER_VESKO_TRACER_STREAM_BUILDER_H_
