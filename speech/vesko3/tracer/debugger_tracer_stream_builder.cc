/*
 * Turns the objects read through a traced connection into text lines for a Debugger. A session's
 * builder gets the Debugger from the resource manager, starts one stopwatch and hands both to the
 * streams it makes. A stream's Read pulls from its input, formats the object with the elapsed time
 * and reports the line before it returns. The streams keep plain pointers to the Debugger and to
 * the builder's stopwatch, so both must outlive them.
 */
#include "speech/vesko3/tracer/debugger_tracer_stream_builder.h"

#include <typeinfo>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {
namespace {

// Works for any message with the two time fields, so the four result kinds below share it; times 1
// and 2 give "[1,2]".
template <typename R>
std::string Span(const R& result) {
  return "[" + std::to_string(result.start_time_usec()) + "," +
         std::to_string(result.end_time_usec()) + "]";
}

std::string DescribeRecognitionEvent(const RecognitionEvent& event) {
  // event_type() returns the proto default when the field is unset, so an event that carries just
  // a result still gets a type name.
  const std::string type = RecognitionEvent::EventType_Name(event.event_type());
  // The first field present wins: an event with both result and combined_result is described by
  // its result alone.
  if (event.has_result()) return type + "/result" + Span(event.result());
  if (event.has_combined_result()) return type + "/combined" + Span(event.combined_result());
  if (event.has_prefetch_result()) return type + "/prefetch" + Span(event.prefetch_result());
  if (event.has_partial_result()) return type + "/partial" + Span(event.partial_result());
  if (event.has_event_type()) return type;
  return "unknown";
}

}  // namespace

std::string DescribeTracedObject(int64_t elapsed_ms, const std::string& from,
                                 const std::string& to, const Object* o) {
  const std::string tag = TagOf(o);
  std::string line = "tracer: ms:" + std::to_string(elapsed_ms) + " from:" + from +
                     " to:" + to + (tag.empty() ? " <no tag>" : " \"" + tag + "\"");
  // Must stay ahead of the typeid fallback at the end, because typeid of a dereferenced null
  // pointer throws.
  if (o == nullptr) return line + " <null>";
  if (const auto* frame = dynamic_cast<const Frame*>(o)) {
    return line + " Frame (index=" + std::to_string(frame->index) +
           " size=" + std::to_string(frame->Dimension()) + ")";
  }
  if (const auto* flush = dynamic_cast<const FlushSignal*>(o)) {
    return line + " flush:" + (flush->end_of_segment ? "end_of_segment" : "normal");
  }
  if (const auto* event = dynamic_cast<const MessageObject<RecognitionEvent>*>(o)) {
    return line + " recognition_event:" + DescribeRecognitionEvent(event->message());
  }
  if (const auto* event = dynamic_cast<const MessageObject<EndpointerEvent>*>(o)) {
    const EndpointerEvent& ep = event->message();
    return line + " endpointer_event:" + EndpointerEvent::EventType_Name(ep.event_type()) +
           "[" + std::to_string(ep.time_usec()) + "][" +
           std::to_string(ep.detected_time_usec()) + "]";
  }
  return line + " " + typeid(*o).name();
}

DebuggerTracerStream::DebuggerTracerStream(Debugger* debugger,
                                           const TracerStopwatch* timer,
                                           std::string from, std::string to)
    : debugger_(CHECK_NOTNULL(debugger)),
      timer_(CHECK_NOTNULL(timer)),
      from_(std::move(from)),
      to_(std::move(to)) {}

Res DebuggerTracerStream::Read(ObjectPtr* out) {
  if (input() == nullptr) return Res(INITIALIZATION_ERROR, "No stream connected");
  // A failed read, END_OF_STREAM included, leaves here, so it produces no line.
  RETURN_IF_ERROR(input()->Read(out));
  debugger_->Report(DescribeTracedObject(timer_->ElapsedMs(), from_, to_, out->get()));
  return Res();
}

DebuggerTracerStreamBuilder::DebuggerTracerStreamBuilder(Debugger* debugger)
    : debugger_(CHECK_NOTNULL(debugger)) {
  // Time stamps count from the builder's construction, which gives all its streams one common
  // origin.
  timer_.Start();
}

Res DebuggerTracerStreamBuilder::CreateTracerStream(
    const std::string& from, const std::string& to,
    std::shared_ptr<InputStream>* out) const {
  CHECK_NOTNULL(out);
  *out = std::make_shared<DebuggerTracerStream>(debugger_, &timer_, from, to);
  return Res();
}

namespace {

Res CreateDebuggerTracer(const Params&, const ResourceManager& manager,
                         DebuggerTracerStreamBuilder** out) {
  const std::shared_ptr<Debugger>* debugger = nullptr;
  // The shared_ptr stays in the resource manager and the builder gets the raw pointer, so that
  // entry has to live as long as the streams do.
  RETURN_IF_ERROR(manager.GetResource<std::shared_ptr<Debugger>>("__debugger__", &debugger));
  *out = new DebuggerTracerStreamBuilder(debugger->get());
  return Res();
}

}  // namespace

DebuggerTracerStreamBuilderSessionResourceBuilder::
    DebuggerTracerStreamBuilderSessionResourceBuilder()
    : SessionResourceBuilderBase("DebuggerTracerStreamBuilder", &CreateDebuggerTracer) {}

}  // namespace vesko
