/*
 * Builds the resource manager that sessions share, and wires one session's pipeline from its
 * definition. For a session, Build fills a manager with the logger and session resources, hands it
 * to the pipeline, then adds streams, connections and threads. That order matters, because each
 * step looks up by name what earlier steps put in place. Input and output streams come out of one
 * shared template, and the error code of a failed first attempt tells Build which kind a
 * definition is. The first error ends the work and is returned, mostly with the name of the stream
 * or connection put in front.
 */
#include "speech/vesko3/pipeline/pipeline_builder.h"

#include <any>
#include <chrono>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/pipeline/stream_params.h"
#include "speech/vesko3/pipeline/tee.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/tracer/tracer_stream_builder.h"

namespace vesko {
namespace {

#ifdef SPEECH_PHONE_RECOGNIZER
// The steady clock cannot jump when the wall clock is set, so a measured step never comes out
// negative.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
#endif

// The status with what prefix in front of its message; the code is kept.
Res Annotate(const Res& status, const std::string& what) {
  // An empty message leaves just what, without a trailing colon. "bad params" under "stream 's3'"
  // becomes "stream 's3': bad params". The sub-status needs its own call because the constructor
  // is given only code and message.
  const std::string message = status.Message();
  Res annotated(status.code(), message.empty() ? what : what + ": " + message);
  annotated.set_sub_status(status.sub_status());
  return annotated;
}

// Shared by both stream kinds: S is InputStream or OutputStream.
template <typename S>
Res CreateAnyStreamOrThrow(const StreamDef& def, const Params& extra, ResourceManager* manager,
                           std::shared_ptr<S>* out) {
  if (manager == nullptr || out == nullptr) {
    LOG(WARNING) << "nullptr inputs found";
    return Res(INVALID_PARAMETER);
  }
  S* raw = nullptr;
  // A registered class that is not an S answers CLASS_TYPE_MISMATCH here, the code that Build
  // takes as its cue to try the other stream kind.
  RETURN_IF_ERROR(ObjectRegistry::Instance::get()->Instantiate<S>(def.classname(), &raw));
  // Owned from here on, so the early returns below delete the half-prepared stream.
  std::shared_ptr<S> stream(raw);
  // Manager and name go in before Init, so that Init can already use them.
  stream->SetResourceManager(manager);
  stream->set_name(def.name());

  // Borrowed pointers, held just long enough to merge. A reference that cannot be resolved returns
  // before Init has run.
  std::vector<const Params*> refs;
  refs.reserve(def.params_ref_size());
  for (const std::string& ref : def.params_ref()) {
    const Params* resource = nullptr;
    RETURN_IF_ERROR(manager->GetResource<Params>(ref, &resource));
    refs.push_back(resource);
  }
  // Later layers win field by field. With filename "def" in the definition, "p1" and "p2" in the
  // references and "session" in extra, Init sees "session"; with an empty extra it sees "p2".
  const Params params = LayerStreamParams(def.params(), refs, &extra);
  RETURN_IF_ERROR(stream->Init(params));
  *out = std::move(stream);
  return Res();
}

// A stream whose construction runs out of memory is dropped whole (*out is
// set only at the end), so the failed session leaves nothing of it behind.
template <typename S>
Res CreateAnyStream(const StreamDef& def, const Params& extra, ResourceManager* manager,
                    std::shared_ptr<S>* out) {
  try {
    return CreateAnyStreamOrThrow(def, extra, manager, out);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryStatus(def.name());
  }
}

// build()'s status, or RECOGNIZER_ALLOCATION_FAILED naming the resource (and
// logged, when `log`) if memory runs out as it is built: the manager it was
// going into is a failed load's or a failed session's and goes with it.
template <typename Build>
Res BuildUnlessOutOfMemory(const std::string& what, bool log, Build build) {
  // Just std::bad_alloc is turned into a status; another exception passes through to the caller.
  try {
    return build();
  } catch (const std::bad_alloc&) {
    const std::string message = "out of memory in " + what;
    if (log) LOG(ERROR) << message;
    return Res(speech::RECOGNIZER_ALLOCATION_FAILED, message);
  }
}

// Logging is on here because Build's own error line for a session resource prints the definition
// without the status. LoadResources turns it off, since its line includes the status.
Res BuildSessionResource(const ResourceDef& entry, const Params& params,
                         ResourceManager* session) {
  return BuildUnlessOutOfMemory("session resource '" + entry.name() + "'", /*log=*/true, [&] {
    return ResourceManager::BuildSessionResource(entry, params, session);
  });
}

}  // namespace

Res PipelineBuilder::LoadResources(const PipelineDef& def,
                                   const std::list<std::string>& dirs,
                                   ResourceManager** out) {
  if (out == nullptr) return Res(INVALID_PARAMETER, "no place for the resource manager");
  *out = nullptr;
  // Held by a unique_ptr until the end, so a failing entry drops the resources loaded before it
  // and *out stays null.
  auto manager = std::make_unique<ResourceManager>();
  for (const ResourceDef& entry : def.resource()) {
    // A resource too large for the memory left fails this load alone, and a
    // caller's manager in use stays; the failure is logged below.
    Res status = BuildUnlessOutOfMemory("resource '" + entry.name() + "'", /*log=*/false, [&] {
      return ResourceManager::BuildResource(entry, dirs, manager.get());
    });
    if (status.IsError()) {
      LOG(ERROR) << "Failed to load resource: " << entry.ShortDebugString()
                 << ", status=" << status;
      return status;
    }
  }
  *out = manager.release();
  return Res();
}

Res PipelineBuilder::CreateStream(const StreamDef& def, const Params& extra,
                                  ResourceManager* manager,
                                  std::shared_ptr<InputStream>* out) {
  return CreateAnyStream(def, extra, manager, out);
}

Res PipelineBuilder::CreateOutputStream(const StreamDef& def, const Params& extra,
                                        ResourceManager* manager,
                                        std::shared_ptr<OutputStream>* out) {
  return CreateAnyStream(def, extra, manager, out);
}

Res PipelineBuilder::Build(Pipeline* pipeline, const PipelineDef& def,
                           const Params& params, ResourceManager* shared_manager,
                           const std::shared_ptr<Logger>& logger) {
  if (pipeline == nullptr) return Res(INVALID_PARAMETER, "no pipeline to build");
  // Owned locally until all session resources are built. A failure before the hand-over leaves the
  // pipeline without a manager.
  auto session = std::make_unique<ResourceManager>();
  // A null logger ends the process instead of returning a status.
  CHECK(logger != nullptr);
  RETURN_IF_ERROR(logger->Init(params));
  // The resource is itself a shared_ptr, kept inside a shared holder. AddResource gets its plain
  // address, and StoreResource gets the holder in a std::any, whose copy shares ownership of what
  // that address points to.
  auto holder = std::make_shared<const std::shared_ptr<Logger>>(logger);
  RETURN_IF_ERROR(session->AddResource("logger", holder.get()));
  session->StoreResource("logger", std::any(holder));
  // Through this parent, params_ref and tracer_ref reach names that are stored only in the shared
  // manager. It is set before the session resources are built.
  session->set_parent(shared_manager);

#ifdef SPEECH_PHONE_RECOGNIZER
  // Steps slower than 10 ms are logged at verbose level 1 (module
  // "pipeline_builder"): each session resource, their sum and each stream.
  // A stream with a network to load takes that long on a sound run.
  constexpr double kSlowSeconds = 0.01;
  constexpr char kLabel[] = "Non-async session resource";
  double total_seconds = 0;
  for (const ResourceDef& entry : def.session_resource()) {
    const auto start = std::chrono::steady_clock::now();
    Res status = BuildSessionResource(entry, params, session.get());
    const double seconds = SecondsSince(start);
    total_seconds += seconds;
    if (status.IsError()) {
      LOG(ERROR) << kLabel << " failed to load: " << entry.ShortDebugString();
      return status;
    }
    if (seconds > kSlowSeconds) {
      VLOG(1) << kLabel << " '" << entry.name() << "' loaded in " << seconds << " seconds";
    }
  }
  // Steps below the limit can still add up: two resources of 6 ms each log nothing alone, but
  // their 12 ms sum does.
  if (total_seconds > kSlowSeconds) {
    VLOG(1) << kLabel << " total load time = " << total_seconds << " seconds.";
  }
#else
  for (const ResourceDef& entry : def.session_resource()) {
    Res status = BuildSessionResource(entry, params, session.get());
    if (status.IsError()) {
      LOG(ERROR) << "Failed to load session resource: " << entry.ShortDebugString();
      return status;
    }
  }
#endif
  // The plain pointer is taken first because release() empties session. The pipeline owns the
  // manager from the next line on, also when a later step fails.
  ResourceManager* manager = session.get();
  pipeline->SetResourceManager(session.release());

  // Stays null without a tracer_ref, and connections are then made directly. A bad reference fails
  // before a stream is created.
  const TracerStreamBuilder* tracer = nullptr;
  if (def.has_tracer_ref()) {
    RETURN_IF_ERROR(manager->GetResource<TracerStreamBuilder>(def.tracer_ref(), &tracer));
  }

  // Covers both stream kinds. Output streams are not added to the pipeline's streams, so an input
  // and an output of the same name would otherwise not meet.
  std::unordered_set<std::string> names;
  // Output streams wait here until a connection names them. One that no connection names is
  // released when this map goes away.
  std::unordered_map<std::string, std::shared_ptr<OutputStream>> outputs;
  for (const StreamDef& entry : def.stream()) {
    const std::string& name = entry.name();
    if (!names.insert(name).second) {
      return Res(DUPLICATE_STREAM, "duplicate definition of stream '" + name + "'");
    }
    std::shared_ptr<InputStream> stream;
#ifdef SPEECH_PHONE_RECOGNIZER
    const auto start = std::chrono::steady_clock::now();
    Res status = CreateStream(entry, params, manager, &stream);
    const double seconds = SecondsSince(start);
    if (seconds > kSlowSeconds) {
      VLOG(1) << "Stream '" << name << "' constructed in " << seconds << " seconds.";
    }
#else
    Res status = CreateStream(entry, params, manager, &stream);
#endif
    if (!status.IsError()) {
      RETURN_IF_ERROR(pipeline->AddStream(std::move(stream)));
      continue;
    }
    // Only a wrong kind earns a second try. An unknown class or a failed Init is reported as it
    // is, so the second attempt cannot hide the real cause.
    if (status.code() != CLASS_TYPE_MISMATCH) {
      return Annotate(status, "stream '" + name + "'");
    }
    std::shared_ptr<OutputStream> output;
    // A class that is neither kind fails here with a second CLASS_TYPE_MISMATCH, which is the one
    // returned.
    status = CreateOutputStream(entry, params, manager, &output);
    if (status.IsError()) return Annotate(status, "stream '" + name + "'");
    outputs[name] = std::move(output);
  }

  for (const ConnectionDef& connection : def.connect()) {
    const std::string& from = connection.from();
    const std::string& to = connection.to();
    const std::string what = "connection from '" + from + "' to '" + to + "'";
    // Outputs are looked up before the tracer is considered, so a connection into an output is
    // never traced. The pointer is copied and stays in the map for further connections to the same
    // output.
    auto output = outputs.find(to);
    if (output != outputs.end()) {
      Res status = pipeline->AddOutputStream(from, output->second);
      if (status.IsError()) return Annotate(status, what);
      continue;
    }
    // One connection becomes two: src to mid turns into src to "__tracer:from=src,to=mid" to mid.
    if (tracer != nullptr) {
      std::shared_ptr<InputStream> tracer_stream;
      Res status = tracer->CreateTracerStream(from, to, &tracer_stream);
      if (status.IsError()) return Annotate(status, what);
      const std::string tracer_name = TracerStreamName(from, to);
      // The name must be set before AddStream, which receives nothing but the stream. The pointer
      // is moved away there, so both Connect calls go by name.
      tracer_stream->set_name(tracer_name);
      tracer_stream->SetResourceManager(manager);
      status = pipeline->AddStream(std::move(tracer_stream));
      if (status.IsError()) return Annotate(status, what);
      status = pipeline->Connect(from, tracer_name);
      if (status.IsError()) return Annotate(status, what);
      status = pipeline->Connect(tracer_name, to);
      if (status.IsError()) return Annotate(status, what);
      continue;
    }
    Res status = pipeline->Connect(from, to);
    if (status.IsError()) return Annotate(status, what);
  }

  // A stream that feeds an output already has a thread from AddOutputStream, and naming it here as
  // well adds no second reader.
  for (const ThreadDef& thread : def.thread()) {
    Res status = pipeline->AddThread(thread.stream());
    if (status.IsError()) return Annotate(status, "thread of stream '" + thread.stream() + "'");
  }
  return Res();
}

}  // namespace vesko
