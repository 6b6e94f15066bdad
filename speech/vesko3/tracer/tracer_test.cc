/*
 * Tests both tracers, by direct calls and inside pipelines built from a text definition. The test
 * source hands the same five objects to each pipeline, two pass-through streams carry them on and
 * a sink accepts them, so the expected counts follow from five objects on two traced connections.
 * The test streams are registered because the definition refers to them by class name. The
 * debugger tracer is judged by the lines a recording Debugger collects, the vesko tracer by its
 * in-memory trace or by the file its builder writes on destruction.
 */
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/android_log.h"
#include "base/logging.h"
#include "base/mutex.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"
#include "speech/vesko3/tracer/debugger_tracer_stream_builder.h"
#include "speech/vesko3/tracer/vesko_tracer_stream_builder.h"

namespace vesko {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

// The dimension is taken from values before they are moved into channel 0; {1.5, -2} gives a frame
// of dimension 2.
std::shared_ptr<Frame> MakeFrame(int index, int64_t timestamp, std::vector<float> values) {
  auto frame = std::make_shared<Frame>();
  frame->index = index;
  frame->timestamp = timestamp;
  frame->SetDimension(static_cast<int32_t>(values.size()));
  frame->channels[0] = std::move(values);
  return frame;
}

// Malformed text stops the run at the CHECK, so a typo in a test case can't pass for an empty
// event.
std::shared_ptr<MessageObject<RecognitionEvent>> Event(const std::string& text) {
  RecognitionEvent event;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &event));
  return std::make_shared<MessageObject<RecognitionEvent>>(event);
}

// The objects every test source produces, in order.
std::vector<ObjectPtr> SourceObjects() {
  // Covers each branch of VeskoTracerStreamBuilder::RecordObject: a frame, a signal, a recognition
  // event, and two types that end up as unknown objects.
  return {MakeFrame(3, 20000000, {1.5f, -2.0f}), std::make_shared<FlushSignal>(true),
          Event("event_type: RECOGNITION_RESULT result { start_time_usec: 1 end_time_usec: 2 }"),
          std::make_shared<String>("bytes"), std::make_shared<Vector<float>>()};
}

class TestTraceSource : public InputStream {
 public:
  Res Read(ObjectPtr* out) override {
    // One set of objects for the whole process, deliberately not freed. Later sessions therefore
    // hand out the very same pointers, which the address checks in WritesTraceFileWhenDestroyed
    // rely on.
    static const auto* const objects = new std::vector<ObjectPtr>(SourceObjects());
    // The sixth read ends the stream. The tracers pass that status on without recording it, so
    // each connection yields five records.
    if (next_ == objects->size()) return Res(END_OF_STREAM);
    *out = (*objects)[next_++];
    return Res();
  }

 private:
  // Belongs to the instance, unlike the objects, so a new source starts again at the first object.
  size_t next_ = 0;
};
REGISTER_CLASS(TestTraceSource);

// Forwards the pointer it reads without copying the object, so the object has the same address on
// both of its connections.
class TestTracePass : public TransitStream {
 public:
  Res Read(ObjectPtr* out) override { return input()->Read(out); }
};
REGISTER_CLASS(TestTracePass);

class TestTraceSink : public OutputStream {
 public:
  Res Write(ObjectPtr) override { return Res(); }
};
REGISTER_CLASS(TestTraceSink);

// Report can arrive from several pipeline threads, hence the mutex. lines() returns a copy made
// under the lock, so the caller can walk it without holding the lock.
class RecordingDebugger : public Debugger {
 public:
  void Report(const std::string& line) override {
    MutexLock lock(&mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    MutexLock lock(&mu_);
    return lines_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_;
};

PipelineDef ParseDef(const std::string& text) {
  PipelineDef def;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
  return def;
}

// A chain of three connections. The tests expect tracers on src to a and on a to b, but not on the
// last one, which leads into the sink.
constexpr char kTracedPipeline[] = R"pb(
  stream { name: "src" classname: "TestTraceSource" }
  stream { name: "a" classname: "TestTracePass" }
  stream { name: "b" classname: "TestTracePass" }
  stream { name: "out" classname: "TestTraceSink" }
  connect { from: "src" to: "a" }
  connect { from: "a" to: "b" }
  connect { from: "b" to: "out" }
)pb";

TEST(DebuggerTracerTest, DescribesEachKindOfObject) {
  // An object that has a tag and is also a Frame, to show that the tag is printed in the header
  // and the frame branch is still taken.
  auto tagged = std::make_shared<TaggedObject<Frame>>("t");
  tagged->index = 7;
  tagged->SetDimension(40);
  const std::string header = "tracer: ms:1234 from:a to:b";
  struct Case {
    ObjectPtr object;
    std::string line;
  };
  // Events with two results check the precedence: result [5,9] together with combined_result [1,2]
  // prints just result[5,9]. Events without event_type but with a result show the default name
  // RECOGNITION_RESULT, while the empty event becomes "unknown".
  const Case cases[] = {
      {tagged, header + " \"t\" Frame (index=7 size=40)"},
      {std::make_shared<FlushSignal>(true), header + " <no tag> flush:end_of_segment"},
      {std::make_shared<FlushSignal>(false), header + " <no tag> flush:normal"},
      {Event("event_type: RECOGNITION_PRELIMINARY_RESULT "
             "partial_result { start_time_usec: 0 end_time_usec: 500000 }"),
       header + " <no tag> recognition_event:RECOGNITION_PRELIMINARY_RESULT/partial[0,500000]"},
      {Event("result { start_time_usec: 5 end_time_usec: 9 } "
             "combined_result { start_time_usec: 1 end_time_usec: 2 }"),
       header + " <no tag> recognition_event:RECOGNITION_RESULT/result[5,9]"},
      {Event("combined_result { start_time_usec: 1 end_time_usec: 2 } "
             "prefetch_result { start_time_usec: 3 end_time_usec: 4 }"),
       header + " <no tag> recognition_event:RECOGNITION_RESULT/combined[1,2]"},
      {Event("event_type: RECOGNITION_SUBMIT_RESULT "
             "prefetch_result { start_time_usec: 3 end_time_usec: 4 }"),
       header + " <no tag> recognition_event:RECOGNITION_SUBMIT_RESULT/prefetch[3,4]"},
      {Event("event_type: RECOGNITION_COMPLETED"),
       header + " <no tag> recognition_event:RECOGNITION_COMPLETED"},
      {Event(""), header + " <no tag> recognition_event:unknown"},
      {[] {
         EndpointerEvent ep;
         ep.set_event_type(EndpointerEvent::END_OF_SPEECH);
         // The two times differ so that swapping them would be noticed: time_usec is printed
         // first, giving "[10][20]".
         ep.set_time_usec(10);
         ep.set_detected_time_usec(20);
         return std::make_shared<MessageObject<EndpointerEvent>>(ep);
       }(),
       header + " <no tag> endpointer_event:END_OF_SPEECH[10][20]"},
      {std::make_shared<String>("x"), header + " <no tag> " + typeid(String).name()},
      {nullptr, header + " <no tag> <null>"},
  };
  // The elapsed time is passed in as 1234 rather than measured, which lets whole lines be compared
  // exactly.
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeTracedObject(1234, "a", "b", c.object.get()), c.line);
  }
}

TEST(DebuggerTracerTest, ReportsEveryObjectOfTracedConnections) {
  auto debugger = std::make_shared<RecordingDebugger>();
  ResourceManager shared;
  // std::any remembers the exact type it is given. The RecordingDebugger pointer is therefore
  // first converted to shared_ptr<Debugger>, the type that the session resource asks the manager
  // for.
  shared.StoreResource("__debugger__", std::any(std::make_shared<const std::shared_ptr<Debugger>>(
                                           debugger)));
  PipelineDef def = ParseDef(kTracedPipeline);
  // The reference must match the name of the session resource added next; its class name selects
  // the debugger tracer.
  def.set_tracer_ref("dbg");
  auto* entry = def.add_session_resource();
  entry->set_name("dbg");
  entry->set_classname("DebuggerTracerStreamBuilder");
  {
    // The inner scope destroys the pipeline and its tracer streams before the collected lines are
    // examined.
    Pipeline pipeline;
    ASSERT_FALSE(PipelineBuilder::Build(&pipeline, def, Params(), &shared,
                                        std::make_shared<Logger>(0))
                     .IsError());
    // The connection into the sink gets no tracer stream.
    EXPECT_FALSE(pipeline.HasStream("__tracer:from=b,to=out"));
    ASSERT_FALSE(pipeline.Start().IsError());
    ASSERT_FALSE(pipeline.Wait().IsError());
  }
  std::vector<std::string> lines = debugger->lines();
  // Five objects on each of two connections; END_OF_STREAM adds nothing.
  ASSERT_EQ(lines.size(), 10u);
  int from_src = 0;
  for (const auto& line : lines) {
    // MatchesRegex has to match the whole line, so this also rules out lines from other
    // connections. None of the source objects has a tag.
    EXPECT_THAT(line, MatchesRegex("tracer: ms:[0-9]+ from:(src to:a|a to:b) <no tag> .*"));
    // The comparison adds 1 for each line of the first connection. Lines of the two connections
    // may interleave, so the test counts them and doesn't rely on their order.
    from_src += line.find("from:src to:a") != std::string::npos;
  }
  EXPECT_EQ(from_src, 5);
  EXPECT_THAT(lines, testing::Contains(HasSubstr(" Frame (index=3 size=2)")));

  // Without "__debugger__" the session resource fails with the lookup's status.
  ResourceManager bare;
  Pipeline pipeline;
  EXPECT_EQ(PipelineBuilder::Build(&pipeline, def, Params(), &bare, std::make_shared<Logger>(0))
                .code(),
            RESOURCE_NOT_DEFINED);
}

class VeskoTracerTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) { return testing::TempDir() + "/" + name; }

  // Builds the shared tracer "vt" writing to filename.
  Res Load(const std::string& filename, bool values, ResourceManager** out) {
    // Adds the entry to def_ itself, so a second call in one test would define "vt" twice. The
    // manager returned through out is deleted by the caller.
    ResourceDef* entry = def_.add_resource();
    entry->set_name("vt");
    entry->set_classname("VeskoTracerStreamBuilder");
    auto* params = entry->mutable_params()->MutableExtension(VeskoTracerStreamBuilderParams::id);
    params->set_filename(filename);
    params->set_output_frame_values(values);
    return PipelineBuilder::LoadResources(def_, {}, out);
  }

  PipelineDef def_ = ParseDef(kTracedPipeline);
};

TEST_F(VeskoTracerTest, WritesTraceFileWhenDestroyed) {
  const std::string path = Path("trace.pb");
  // Removes a file left by an earlier run, which could otherwise be read back as if this run had
  // written it.
  std::remove(path.c_str());
  ResourceManager* shared = nullptr;
  ASSERT_FALSE(Load(path, true, &shared).IsError());
  def_.set_tracer_ref("vt");
  // Both sessions use the one shared builder, so their records end up in the same trace. Each
  // pipeline is gone before shared is deleted, because its tracer streams hold plain pointers to
  // that builder.
  for (int session = 0; session < 2; ++session) {
    Pipeline pipeline;
    ASSERT_FALSE(PipelineBuilder::Build(&pipeline, def_, Params(), shared,
                                        std::make_shared<Logger>(0))
                     .IsError());
    ASSERT_FALSE(pipeline.Start().IsError());
    ASSERT_FALSE(pipeline.Wait().IsError());
  }
  delete shared;  // writes the file

  VeskoPipelineTrace trace;
  ASSERT_FALSE(ReadBinaryProto(path, &trace).IsError());
  // Two sessions, two traced connections, five objects.
  ASSERT_EQ(trace.object_size(), 20);
  std::map<std::string, std::vector<const VeskoPipelineObject*>> by_address;
  for (const auto& record : trace.object()) {
    // Each presence flag counts as 0 or 1, so a sum of 1 means that exactly one kind of payload
    // was set.
    int kinds = record.has_unknown_object() + record.has_recognition_event() +
                record.has_frame() + record.has_signal();
    EXPECT_EQ(kinds, 1);
    EXPECT_GE(record.wall_time_usec(), 0);
    // The map keeps pointers into trace, which must stay unchanged while they are in use.
    by_address[record.address()].push_back(&record);
  }
  // The same object on both connections (and in both sessions) has one address.
  ASSERT_EQ(by_address.size(), 5u);
  for (const auto& entry : by_address) {
    // Two sessions times two connections gives four records for each object.
    ASSERT_EQ(entry.second.size(), 4u);
    std::multiset<std::string> edges;
    for (const auto* record : entry.second) {
      edges.insert(record->from_stream() + ">" + record->to_stream());
    }
    EXPECT_EQ(edges.count("src>a"), 2u);
    EXPECT_EQ(edges.count("a>b"), 2u);
    const VeskoPipelineObject& r = *entry.second[0];
    if (r.has_frame()) {
      // The frame was made with timestamp 20000000, and dividing by 1000 gives 20000.
      EXPECT_EQ(r.frame().time_usec(), 20000);
      EXPECT_EQ(r.frame().index(), 3);
      EXPECT_THAT(r.frame().value(), ElementsAre(1.5f, -2.0f));
    } else if (r.has_signal()) {
      EXPECT_EQ(r.signal().type(), "FlushSignal");
    } else if (r.has_recognition_event()) {
      EXPECT_EQ(r.recognition_event().result().end_time_usec(), 2);
    } else {
      EXPECT_THAT(r.unknown_object().type_name(),
                  testing::AnyOf("vesko::String", "vesko::Vector<float>"));
    }
  }
}

TEST_F(VeskoTracerTest, FrameValuesOnlyWhenAsked) {
  // The builder is used without a pipeline. Since Init gives it a file name, it still writes
  // unused.pb when the test ends.
  VeskoTracerStreamBuilder builder;
  Params params;
  params.MutableExtension(VeskoTracerStreamBuilderParams::id)->set_filename(Path("unused.pb"));
  ASSERT_FALSE(builder.Init(params).IsError());
  auto frame = MakeFrame(1, 1999, {4.0f});
  builder.RecordObject("x", "y", frame.get());
  VeskoPipelineTrace trace = builder.trace();
  ASSERT_EQ(trace.object_size(), 1);
  // The division drops the remainder, so timestamp 1999 becomes 1.
  EXPECT_EQ(trace.object(0).frame().time_usec(), 1);
  EXPECT_EQ(trace.object(0).frame().value_size(), 0);
  EXPECT_EQ(trace.object(0).from_stream(), "x");
  EXPECT_EQ(trace.object(0).to_stream(), "y");
}

TEST_F(VeskoTracerTest, MissingFilenameFailsTheResource) {
  // A non-null marker that is never dereferenced. It lets the last check prove that a failed load
  // sets the pointer to null and doesn't just leave it alone.
  ResourceManager* shared = reinterpret_cast<ResourceManager*>(1);
  Res status = Load("", false, &shared);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_THAT(status.Message(), HasSubstr("Must specify trace filename"));
  EXPECT_EQ(shared, nullptr);
}

TEST_F(VeskoTracerTest, UnwritableTraceFileIsLoggedNotFatal) {
  std::vector<std::string> log;
  // Must be in place before the inner scope closes, since the failing write happens in the
  // builder's destructor.
  base_logging::SetAndroidLogHook(
      [&](int, const char*, const char* text) { log.push_back(text); });
  {
    VeskoTracerStreamBuilder builder;
    Params params;
    params.MutableExtension(VeskoTracerStreamBuilderParams::id)
        ->set_filename(Path("no_such_dir/trace.pb"));
    ASSERT_FALSE(builder.Init(params).IsError());
    builder.RecordObject("x", "y", nullptr);
  }
  // The hook captures log by reference, so it is removed before log goes out of scope.
  base_logging::SetAndroidLogHook(nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("Failed to write the pipeline trace to "));
}

// Fails every read.
class TestFailingSource : public InputStream {
 public:
  Res Read(ObjectPtr*) override { return Res(STREAM_CANCELED, "gone"); }
};

TEST(TracerStreamTest, ReadWithoutInputOrWithFailingInput) {
  RecordingDebugger debugger;
  DebuggerTracerStreamBuilder debugger_builder(&debugger);
  // Left without Init, so it has no file name and its destructor writes nothing.
  VeskoTracerStreamBuilder vesko_builder;
  const TracerStreamBuilder* builders[] = {&debugger_builder, &vesko_builder};
  for (const TracerStreamBuilder* builder : builders) {
    std::shared_ptr<InputStream> stream;
    ASSERT_FALSE(builder->CreateTracerStream("f", "t", &stream).IsError());
    ObjectPtr object;
    Res status = stream->Read(&object);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(status.Message(), "No stream connected");
    // The same stream is read again once it has an input, this time to see the source's own status
    // and message come back unchanged.
    ASSERT_FALSE(stream->Connect(std::make_shared<TestFailingSource>()).IsError());
    status = stream->Read(&object);
    EXPECT_EQ(status.code(), STREAM_CANCELED);
    EXPECT_STREQ(status.Message(), "gone");
  }
  // Neither kind of failure may leave a trace entry, in either tracer.
  EXPECT_TRUE(debugger.lines().empty());
  EXPECT_EQ(vesko_builder.trace().object_size(), 0);
}

TEST(TracerRegistrationTest, BuildersAreRegistered) {
  // The registry holds the names of the resource builder classes, whereas pipeline definitions use
  // the shorter resource class names such as "DebuggerTracerStreamBuilder".
  EXPECT_TRUE(ObjectRegistry::Instance::get()->Contains(
      "DebuggerTracerStreamBuilderSessionResourceBuilder"));
  EXPECT_TRUE(
      ObjectRegistry::Instance::get()->Contains("VeskoTracerStreamBuilderResourceBuilder"));
}

}  // namespace
}  // namespace vesko
