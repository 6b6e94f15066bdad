// vesko::PipelineBuilder: turns a vesko::PipelineDef into a shared resource
// manager (once per resource manager) and into the streams, connections and
// threads of one session's vesko::Pipeline.
#ifndef SPEECH_VESKO3_PIPELINE_PIPELINE_BUILDER_H_
#define SPEECH_VESKO3_PIPELINE_PIPELINE_BUILDER_H_

#include <list>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/pipeline/pipeline.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class Logger;

class PipelineBuilder {
 public:
  PipelineBuilder() = delete;

  // A new manager (owned by the caller) holding every resource of
  // def.resource; on failure *out is null. A resource whose building runs
  // out of memory answers RECOGNIZER_ALLOCATION_FAILED, "out of memory in
  // resource 'NAME'".
  static Res LoadResources(const PipelineDef& def, const std::list<std::string>& dirs,
                           ResourceManager** out);

  // Fills the empty pipeline for one session: a session manager over
  // shared_manager holding the logger as "logger" and def's session
  // resources, the streams (each initialised with its layered parameters,
  // session params last), the connections (through tracer streams when
  // def.tracer_ref names a tracer), the output streams and the threads. The
  // pipeline is not started. Nothing is rolled back on failure; the caller
  // drops the pipeline. logger must not be null.
  static Res Build(Pipeline* pipeline, const PipelineDef& def, const Params& params,
                   ResourceManager* shared_manager, const std::shared_ptr<Logger>& logger);

  // Creates def.classname as an input (or output) stream named def.name in
  // manager and initialises it with def's params, each params_ref resource
  // and extra merged in that order.
  static Res CreateStream(const StreamDef& def, const Params& extra,
                          ResourceManager* manager, std::shared_ptr<InputStream>* out);
  static Res CreateOutputStream(const StreamDef& def, const Params& extra,
                                ResourceManager* manager,
                                std::shared_ptr<OutputStream>* out);
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_PIPELINE_BUILDER_H_
