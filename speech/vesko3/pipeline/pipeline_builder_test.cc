/*
 * Checks building and loading against small registered streams, a tracer and a failing resource
 * builder. The streams record their Init parameters and written strings in global maps guarded by
 * one mutex, because writes arrive on pipeline threads while the test body reads. Fixture tests
 * build from text definitions, run the pipeline where data matters, and then compare the records,
 * which are cleared before each such test. Log lines are caught through a hook that the tests take
 * off again before they check anything.
 */
#include "speech/vesko3/pipeline/pipeline_builder.h"

#include <map>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "base/logging.h"
#include "base/mutex.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/resource/proto_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/tracer/tracer_stream_builder.h"

namespace vesko {
namespace {

using testing::HasSubstr;

// What the test streams saw, by stream name.
Mutex record_mu;
// Allocated once and not freed, so no destructor runs at exit while something might still use the
// maps.
std::map<std::string, Params>* init_params = new std::map<std::string, Params>;
std::map<std::string, std::vector<std::string>>* written =
    new std::map<std::string, std::vector<std::string>>;

// Takes record_mu itself, so a caller must not already hold it.
void ClearRecords() {
  MutexLock lock(&record_mu);
  init_params->clear();
  written->clear();
}

// Three strings "<name>:<i>", then the end.
class TestSource : public InputStream {
 public:
  // Files the parameters under name(), which works only because the builder names a stream before
  // it calls Init.
  Res Init(const Params& params) override {
    MutexLock lock(&record_mu);
    (*init_params)[name()] = params;
    return Res();
  }
  Res Read(ObjectPtr* out) override {
    // next_ stays at 3 after the third string, so further reads keep answering the end.
    if (next_ == 3) return Res(END_OF_STREAM);
    *out = std::make_shared<String>(name() + ":" + std::to_string(next_++));
    return Res();
  }

 private:
  int next_ = 0;
};
REGISTER_CLASS(TestSource);

// Appends "+<name>" to every string it passes on.
class TestAppend : public TransitStream {
 public:
  // Pulls from its input in the reading thread, so a chain of streams needs just one thread at its
  // end. Errors and the end of the stream are passed on unchanged, and an object that is not a
  // String goes through as it came.
  Res Read(ObjectPtr* out) override {
    if (input() == nullptr) return Res(INITIALIZATION_ERROR, "No stream connected");
    RETURN_IF_ERROR(input()->Read(out));
    auto s = std::dynamic_pointer_cast<const String>(*out);
    if (s != nullptr) *out = std::make_shared<String>(s->value + "+" + name());
    return Res();
  }
};
REGISTER_CLASS(TestAppend);

class TestSink : public OutputStream {
 public:
  Res Init(const Params& params) override {
    MutexLock lock(&record_mu);
    (*init_params)[name()] = params;
    return Res();
  }
  // Runs on a pipeline thread, hence the lock. "?" stands for an object that is not a String, so
  // it shows up in a comparison instead of vanishing.
  Res Write(ObjectPtr object) override {
    auto s = std::dynamic_pointer_cast<const String>(object);
    MutexLock lock(&record_mu);
    (*written)[name()].push_back(s ? s->value : "?");
    return Res();
  }
};
REGISTER_CLASS(TestSink);

// Can be created but not initialised. Its code is not CLASS_TYPE_MISMATCH, so Build reports it
// without trying the class as an output.
class TestFailingInit : public InputStream {
 public:
  Res Init(const Params&) override { return Res(INVALID_PARAMETER, "bad params"); }
};
REGISTER_CLASS(TestFailingInit);

// Registered, but neither kind of stream.
class TestNotAStream : public Object {};
REGISTER_CLASS(TestNotAStream);

// Records the connections it was asked to trace; its streams pass through.
class TestTracerBuilder : public TracerStreamBuilder {
 public:
  // Hands out a stream without a name. Build names it afterwards, and TestAppend then writes that
  // name into each string, which makes the tracer's place in the chain visible in the output.
  Res CreateTracerStream(const std::string& from, const std::string& to,
                         std::shared_ptr<InputStream>* out) const override {
    MutexLock lock(&record_mu);
    traced.push_back(from + "->" + to);
    *out = std::make_shared<TestAppend>();
    return Res();
  }
  // Mutable because CreateTracerStream is const.
  mutable std::vector<std::string> traced;
};

// CHECK is used because an ASSERT cannot return from a function with a result. A malformed
// definition ends the test program and prints the text.
PipelineDef ParseDef(const std::string& text) {
  PipelineDef def;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
  return def;
}

// Gives the field's default when the extension is not set, so the result alone does not tell an
// unset name from one set to that value.
std::string FilenameOf(const Params& params) {
  return params.GetExtension(ProtoParams::id).filename();
}

class PipelineBuilderTest : public testing::Test {
 protected:
  void SetUp() override { ClearRecords(); }

  // Fills the fixture's one pipeline, which must be empty, so a test calls this once.
  Res Build(const std::string& text, const Params& session = Params()) {
    return PipelineBuilder::Build(&pipeline_, ParseDef(text), session, &shared_, logger_);
  }
  // Wait joins the threads, so the written strings are complete when this returns without an
  // error.
  Res Run() {
    RETURN_IF_ERROR(pipeline_.Start());
    return pipeline_.Wait();
  }
  // Returns a copy, so the caller can compare it without the lock. Indexing adds an empty entry
  // for a sink that was never written to, which therefore reads as empty.
  std::vector<std::string> Written(const std::string& sink) {
    MutexLock lock(&record_mu);
    return (*written)[sink];
  }

  ResourceManager shared_;
  std::shared_ptr<Logger> logger_ = std::make_shared<Logger>(-1);
  // Declared last and so destroyed first: its session manager has shared_ as parent and must go
  // before it.
  Pipeline pipeline_;
};

// A pipeline without streams or threads still starts and ends without an error.
TEST_F(PipelineBuilderTest, EmptyDefinitionHoldsOnlyTheLogger) {
  ASSERT_FALSE(Build("").IsError());
  EXPECT_TRUE(pipeline_.streams().empty());
  ResourceManager* session = pipeline_.GetResourceManager();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->parent(), &shared_);
  EXPECT_EQ(Logger::FromResourceManager(session), logger_.get());
  EXPECT_FALSE(Run().IsError());
}

// An output connected from mid gets each string once, although mid is also listed as a thread.
// Tracing one through: src gives "src:0", mid makes it "src:0+mid", and out records that.
TEST_F(PipelineBuilderTest, RunsStreamsIntoOutputStream) {
  ASSERT_FALSE(Build(R"pb(
    stream { name: "src" classname: "TestSource" }
    stream { name: "mid" classname: "TestAppend" }
    stream { name: "out" classname: "TestSink" }
    stream { name: "unused_out" classname: "TestSink" }
    connect { from: "src" to: "mid" }
    connect { from: "mid" to: "out" }
    thread { stream: "mid" }
  )pb").IsError());
  // src and mid. The two sinks are not counted, as outputs are kept apart from the pipeline's
  // streams.
  EXPECT_EQ(pipeline_.streams().size(), 2u);
  EXPECT_TRUE(pipeline_.HasStream("src"));
  EXPECT_FALSE(pipeline_.HasStream("out"));
  // The output stream was created as one, with its name and the manager.
  {
    // The block ends the lock before Run. The sink's Write takes record_mu on another thread, so
    // holding it across Wait would hang the test.
    MutexLock lock(&record_mu);
    EXPECT_EQ(init_params->count("out"), 1u);
  }
  ASSERT_FALSE(Run().IsError());
  EXPECT_THAT(Written("out"), testing::ElementsAre("src:0+mid", "src:1+mid", "src:2+mid"));
  EXPECT_TRUE(Written("unused_out").empty());
}

// Uses one loaded manager for two builds, first with empty session parameters and then with a
// filename in them.
TEST_F(PipelineBuilderTest, ParamsLayerDefinitionRefsThenSession) {
  ResourceManager* loaded = nullptr;
  ASSERT_FALSE(PipelineBuilder::LoadResources(ParseDef(R"pb(
    resource { name: "p1" classname: "Params"
               params { [vesko.ProtoParams.id] { filename: "p1" binary: true } } }
    resource { name: "p2" classname: "Params"
               params { [vesko.ProtoParams.id] { filename: "p2" } } }
  )pb"), {}, &loaded).IsError());
  // Declared before both pipelines and so deleted after them; their session managers have it as
  // parent.
  std::unique_ptr<ResourceManager> owned(loaded);
  const std::string def = R"pb(
    stream { name: "own" classname: "TestSource"
             params { [vesko.ProtoParams.id] { filename: "def" } } }
    stream { name: "refs" classname: "TestSource"
             params { [vesko.ProtoParams.id] { filename: "def" } }
             params_ref: "p1" params_ref: "p2" }
    stream { name: "sink" classname: "TestSink" params_ref: "p2" }
  )pb";
  Pipeline first;
  ASSERT_FALSE(PipelineBuilder::Build(&first, ParseDef(def), Params(), loaded, logger_)
                   .IsError());
  {
    MutexLock lock(&record_mu);
    EXPECT_EQ(FilenameOf((*init_params)["own"]), "def");
    // The filename passes through "def" and "p1" and ends as "p2". p2 does not set binary, so the
    // true from p1 survives: the layers merge by field and do not replace the whole message.
    EXPECT_EQ(FilenameOf((*init_params)["refs"]), "p2");
    EXPECT_TRUE((*init_params)["refs"].GetExtension(ProtoParams::id).binary());
    EXPECT_EQ(FilenameOf((*init_params)["sink"]), "p2");
  }

  // Must come before the lock below, since it takes the same mutex. Without it, records of the
  // first build could satisfy the checks.
  ClearRecords();
  Params session;
  session.MutableExtension(ProtoParams::id)->set_filename("session");
  Pipeline second;
  ASSERT_FALSE(PipelineBuilder::Build(&second, ParseDef(def), session, loaded, logger_)
                   .IsError());
  MutexLock lock(&record_mu);
  // The session layer comes last and wins over the definition's own value as well as over both
  // references.
  EXPECT_EQ(FilenameOf((*init_params)["own"]), "session");
  EXPECT_EQ(FilenameOf((*init_params)["refs"]), "session");
  EXPECT_EQ(FilenameOf((*init_params)["sink"]), "session");
}

TEST_F(PipelineBuilderTest, TracerSplicedBetweenInputStreamsOnly) {
  auto tracer = std::make_shared<TestTracerBuilder>();
  // std::any remembers the exact type put in, so the pointer is first converted to the base class
  // that tracer_ref asks for. Storing it in shared_ also shows that the lookup goes through the
  // parent.
  shared_.StoreResource("tr", std::any(std::shared_ptr<const TracerStreamBuilder>(tracer)));
  ASSERT_FALSE(Build(R"pb(
    stream { name: "src" classname: "TestSource" }
    stream { name: "mid" classname: "TestAppend" }
    stream { name: "out" classname: "TestSink" }
    connect { from: "src" to: "mid" }
    connect { from: "mid" to: "out" }
    tracer_ref: "tr"
  )pb").IsError());
  // The connection from mid to out is missing because out is an output stream.
  EXPECT_THAT(tracer->traced, testing::ElementsAre("src->mid"));
  EXPECT_TRUE(pipeline_.HasStream("__tracer:from=src,to=mid"));
  // src, mid and the tracer stream between them.
  EXPECT_EQ(pipeline_.streams().size(), 3u);
  ASSERT_FALSE(Run().IsError());
  // The tracer's suffix stands before mid's, which proves that it reads from src and feeds mid.
  // The definition has no thread entry; connecting out is enough to give mid one.
  EXPECT_THAT(Written("out"),
              testing::ElementsAre("src:0+__tracer:from=src,to=mid+mid",
                                   "src:1+__tracer:from=src,to=mid+mid",
                                   "src:2+__tracer:from=src,to=mid+mid"));
}

TEST_F(PipelineBuilderTest, BadDefinitionsNameTheOffendingStream) {
  // Exists but holds an int, so both params_ref and tracer_ref get a type mismatch and not a
  // missing resource.
  shared_.StoreResource("not_params", std::any(std::make_shared<const int>(1)));
  // A code of 0 means that just the failure and the message are checked, not the code.
  struct Case {
    const char* def;
    int code;
    const char* message_part;
  };
  // The two definitions of 'o' mix an output with an input, so the name check has to cover both
  // kinds. The last connection in the cycle cases is the refused one, and the message names it.
  const Case cases[] = {
      {R"pb(stream { name: "s1" classname: "TestNoSuchClass" })pb", UNREGISTERED_CLASS,
       "stream 's1'"},
      {R"pb(stream { name: "s2" classname: "TestNotAStream" })pb", CLASS_TYPE_MISMATCH,
       "stream 's2'"},
      {R"pb(stream { name: "s3" classname: "TestFailingInit" })pb", INVALID_PARAMETER,
       "stream 's3': bad params"},
      {R"pb(stream { name: "s4" classname: "TestSource" params_ref: "nope" })pb",
       RESOURCE_NOT_DEFINED, "stream 's4'"},
      {R"pb(stream { name: "s5" classname: "TestSource" params_ref: "not_params" })pb",
       RESOURCE_TYPE_MISMATCH, "stream 's5'"},
      {R"pb(stream { name: "a" classname: "TestSource" }
            stream { name: "a" classname: "TestAppend" })pb",
       DUPLICATE_STREAM, "duplicate definition of stream 'a'"},
      {R"pb(stream { name: "o" classname: "TestSink" }
            stream { name: "o" classname: "TestSource" })pb",
       DUPLICATE_STREAM, "duplicate definition of stream 'o'"},
      {R"pb(stream { name: "a" classname: "TestSource" }
            connect { from: "a" to: "missing_to" })pb",
       STREAM_NOT_FOUND, "missing_to"},
      {R"pb(stream { name: "b" classname: "TestAppend" }
            connect { from: "missing_from" to: "b" })pb",
       STREAM_NOT_FOUND, "missing_from"},
      {R"pb(stream { name: "o" classname: "TestSink" }
            connect { from: "missing_src" to: "o" })pb",
       STREAM_NOT_FOUND, "missing_src"},
      {R"pb(thread { stream: "ghost" })pb", STREAM_NOT_FOUND, "ghost"},
      {R"pb(stream { name: "a" classname: "TestSource" }
            stream { name: "b" classname: "TestSource" }
            connect { from: "a" to: "b" })pb",
       0, "'a' to 'b'"},
      {R"pb(stream { name: "a" classname: "TestAppend" }
            stream { name: "b" classname: "TestAppend" }
            connect { from: "a" to: "b" }
            connect { from: "b" to: "a" })pb",
       STREAM_NOT_CONNECTABLE, "'b' to 'a' would close a cycle"},
      {R"pb(stream { name: "a" classname: "TestAppend" }
            connect { from: "a" to: "a" })pb",
       STREAM_NOT_CONNECTABLE, "'a' to 'a' would close a cycle"},
      {R"pb(tracer_ref: "no_tracer")pb", RESOURCE_NOT_DEFINED, "no_tracer"},
      {R"pb(tracer_ref: "not_params")pb", RESOURCE_TYPE_MISMATCH, "not_params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    ClearRecords();
    // A new pipeline per case, because a failed Build leaves behind whatever it had already added.
    Pipeline pipeline;
    Res status =
        PipelineBuilder::Build(&pipeline, ParseDef(c.def), Params(), &shared_, logger_);
    ASSERT_TRUE(status.IsError());
    if (c.code != 0) {
      EXPECT_EQ(status.code(), c.code) << status;
    }
    EXPECT_THAT(status.Message(), HasSubstr(c.message_part));
  }
}

TEST_F(PipelineBuilderTest, SessionResourceFailureIsLogged) {
  std::vector<std::string> log;
  // The hook writes to the local vector by reference. It is removed before the first ASSERT, which
  // could leave the function and destroy the vector.
  base_logging::SetAndroidLogHook(
      [&](int, const char*, const char* text) { log.push_back(text); });
  Res status = Build(R"pb(session_resource { name: "x" classname: "TestNoSuchResource" })pb");
  base_logging::SetAndroidLogHook(nullptr);
  EXPECT_TRUE(status.IsError());
  // Still null, because the manager is handed over only after the session resources have been
  // built.
  EXPECT_EQ(pipeline_.GetResourceManager(), nullptr);
  ASSERT_FALSE(log.empty());
  // This wording belongs to the branch without SPEECH_PHONE_RECOGNIZER; the other branch starts
  // its line with a label.
  EXPECT_THAT(log.back(), HasSubstr("Failed to load session resource: name: \"x\""));
}

TEST(PipelineBuilderLoadTest, LoadResources) {
  ResourceManager* manager = nullptr;
  ASSERT_FALSE(PipelineBuilder::LoadResources(ParseDef(R"pb(
    resource { name: "p" classname: "Params" }
  )pb"), {}, &manager).IsError());
  ASSERT_NE(manager, nullptr);
  const Params* p = nullptr;
  EXPECT_FALSE(manager->GetResource<Params>("p", &p).IsError());
  // On success the caller owns the manager.
  delete manager;

  std::vector<std::string> log;
  base_logging::SetAndroidLogHook(
      [&](int, const char*, const char* text) { log.push_back(text); });
  // A non-null marker that is never dereferenced. It proves that a failing load sets the pointer
  // to null and does not just leave it alone.
  manager = reinterpret_cast<ResourceManager*>(1);
  // The good entry comes first, so the load fails with a resource already in the manager, and the
  // caller still gets nothing.
  Res status = PipelineBuilder::LoadResources(ParseDef(R"pb(
    resource { name: "p" classname: "Params" }
    resource { name: "bad" classname: "TestNoSuchResource" }
  )pb"), {}, &manager);
  base_logging::SetAndroidLogHook(nullptr);
  EXPECT_TRUE(status.IsError());
  EXPECT_EQ(manager, nullptr);
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log.back(), HasSubstr("Failed to load resource: name: \"bad\""));
  EXPECT_THAT(log.back(), HasSubstr(", status="));
}

// Throws std::bad_alloc as a builder whose allocation fails (a table too
// large for the memory left) would.
class TestOutOfMemoryResourceBuilder : public ResourceBuilder {
 public:
  Res Build(const std::string&, const Params&, const Dirs&, ResourceManager*) override {
    throw std::bad_alloc();
  }
};
// Definitions below write the classname as "TestOutOfMemory"; the builder is registered under that
// name with "ResourceBuilder" added.
REGISTER_CLASS(TestOutOfMemoryResourceBuilder);

// The exception must not leave LoadResources. It comes back as a status that names the resource.
TEST(PipelineBuilderLoadTest, ResourceThatRunsOutOfMemoryFailsTheLoad) {
  std::vector<std::string> log;
  base_logging::SetAndroidLogHook(
      [&](int, const char*, const char* text) { log.push_back(text); });
  ResourceManager* manager = reinterpret_cast<ResourceManager*>(1);
  Res status = PipelineBuilder::LoadResources(ParseDef(R"pb(
    resource { name: "p" classname: "Params" }
    resource { name: "table" classname: "TestOutOfMemory" }
  )pb"), {}, &manager);
  base_logging::SetAndroidLogHook(nullptr);
  EXPECT_EQ(status.code(), speech::RECOGNIZER_ALLOCATION_FAILED);
  // An exact match, since LoadResources returns the status as it is, with nothing put in front.
  EXPECT_EQ(std::string(status.Message()), "out of memory in resource 'table'");
  EXPECT_EQ(manager, nullptr);
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log.back(), HasSubstr("Failed to load resource: name: \"table\""));
}

TEST(PipelineBuilderCreateTest, NullInputs) {
  StreamDef def;
  def.set_classname("TestSource");
  std::shared_ptr<InputStream> out;
  // The null checks come before the class is looked up, so a missing manager or result pointer
  // gives INVALID_PARAMETER even though the class is valid.
  EXPECT_EQ(PipelineBuilder::CreateStream(def, Params(), nullptr, &out).code(),
            INVALID_PARAMETER);
  ResourceManager manager;
  EXPECT_EQ(PipelineBuilder::CreateStream(def, Params(), &manager, nullptr).code(),
            INVALID_PARAMETER);
  std::shared_ptr<OutputStream> output;
  // TestSource is an input stream. Build depends on exactly this code to tell the two kinds apart,
  // here in the opposite direction.
  EXPECT_EQ(PipelineBuilder::CreateOutputStream(def, Params(), &manager, &output).code(),
            CLASS_TYPE_MISMATCH);
}

// EXPECT_DEATH runs the statement in a child process and looks for the failed CHECK's condition in
// its error output, so the test program itself goes on.
TEST(PipelineBuilderDeathTest, NullLogger) {
  Pipeline pipeline;
  ResourceManager shared;
  EXPECT_DEATH((void)PipelineBuilder::Build(&pipeline, PipelineDef(), Params(), &shared, nullptr),
               "logger != nullptr");
}

}  // namespace
}  // namespace vesko
