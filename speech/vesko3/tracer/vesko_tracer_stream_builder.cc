/*
 * Collects a record of each object read through the traced connections and writes them all to one
 * file at the end. Init must succeed first: it stores the parameters and starts the clock. Each
 * stream's Read then passes its object to RecordObject, which appends to the shared trace under a
 * mutex, so several streams and sessions can use one builder. The destructor writes the file, and
 * the streams hold plain pointers to the builder, so they must be finished by then.
 */
#include "speech/vesko3/tracer/vesko_tracer_stream_builder.h"

#include <cstdio>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {

VeskoTracerStreamBuilder::~VeskoTracerStreamBuilder() {
  if (params_.filename().empty()) return;  // never initialised
  Res status = WriteBinaryProto(params_.filename(), trace_);
  if (status.IsError()) {
    LOG(ERROR) << "Failed to write the pipeline trace to " << params_.filename()
               << ": " << status;
  }
}

Res VeskoTracerStreamBuilder::Init(const Params& params) {
  params_ = params.GetExtension(VeskoTracerStreamBuilderParams::id);
  // A failed Init leaves the file name empty, which also makes the destructor skip the write.
  if (params_.filename().empty()) {
    return Res(INITIALIZATION_ERROR, "Must specify trace filename");
  }
  timer_.Start();
  return Res();
}

Res VeskoTracerStreamBuilder::CreateTracerStream(
    const std::string& from, const std::string& to,
    std::shared_ptr<InputStream>* tracer_stream) const {
  CHECK_NOTNULL(tracer_stream);
  *tracer_stream = std::make_shared<VeskoTracerStream>(this, from, to);
  return Res();
}

void VeskoTracerStreamBuilder::RecordObject(const std::string& from,
                                            const std::string& to,
                                            const Object* o) const {
  // Taken before the clock is read, so the times in the trace don't decrease from one record to
  // the next.
  MutexLock lock(&mutex_);
  VeskoPipelineObject* record = trace_.add_object();
  record->set_wall_time_usec(static_cast<int64_t>(timer_.ElapsedSeconds() * 1000000.0));
  record->set_from_stream(from);
  record->set_to_stream(to);
  char address[32];
  // The pointer value lets a reader match records of one object across connections.
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(o));
  record->set_address(address);
  if (const auto* frame = dynamic_cast<const Frame*>(o)) {
    VeskoPipelineFrame* f = record->mutable_frame();
    // Integer division by 1000 drops the remainder: 1999 becomes 1.
    f->set_time_usec(static_cast<int64_t>(static_cast<uint64_t>(frame->timestamp) / 1000));
    f->set_index(frame->index);
    // Just channel 0 is recorded, and the emptiness test guards the access to it.
    if (params_.output_frame_values() && !frame->channels.empty()) {
      for (float v : frame->channels[0]) f->add_value(v);
    }
  } else if (const auto* signal = dynamic_cast<const Signal*>(o)) {
    record->mutable_signal()->set_type(signal->Name());
  } else if (const auto* event = dynamic_cast<const MessageObject<RecognitionEvent>*>(o)) {
    *record->mutable_recognition_event() = event->message();
  } else {
    // A null object fails all the casts above and arrives here, so it has to be tested before
    // typeid dereferences it.
    record->mutable_unknown_object()->set_type_name(
        o == nullptr ? "nullptr" : DemangleTypeName(typeid(*o).name()));
  }
}

VeskoPipelineTrace VeskoTracerStreamBuilder::trace() const {
  MutexLock lock(&mutex_);
  return trace_;
}

VeskoTracerStream::VeskoTracerStream(const VeskoTracerStreamBuilder* tracer,
                                     std::string from, std::string to)
    : builder_(CHECK_NOTNULL(tracer)), from_(std::move(from)), to_(std::move(to)) {}

Res VeskoTracerStream::Read(ObjectPtr* out) {
  if (input() == nullptr) return Res(INITIALIZATION_ERROR, "No stream connected");
  // Errors and the end of the stream return before anything is recorded.
  RETURN_IF_ERROR(input()->Read(out));
  builder_->RecordObject(from_, to_, out->get());
  return Res();
}

namespace {

Res CreateVeskoTracer(const Params& params, const Dirs&, VeskoTracerStreamBuilder** out) {
  // The unique_ptr frees the builder if Init fails; ownership passes to the caller only on
  // success.
  auto builder = std::make_unique<VeskoTracerStreamBuilder>();
  RETURN_IF_ERROR(builder->Init(params));
  *out = builder.release();
  return Res();
}

}  // namespace

VeskoTracerStreamBuilderResourceBuilder::VeskoTracerStreamBuilderResourceBuilder()
    : ResourceBuilderBase("VeskoTracerStreamBuilder",
                          IndependentFactory<VeskoTracerStreamBuilder>(&CreateVeskoTracer)) {}

}  // namespace vesko
