// Every stream class the engine library registers, placed in a definition the
// way a careless one would place it: with no parameters, with no input, fed
// bytes where it wants frames, or fed nested utterances. Each such session
// must end, with a status or without; none may stop the process.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/pipeline/pipeline.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"

namespace vesko {
namespace {

// Two chunks of 16-bit audio as bytes, then the end.
class TestBytesSource : public InputStream {
 public:
  Res Read(ObjectPtr* out) override {
    if (next_ == 2) return Res(END_OF_STREAM);
    ++next_;
    *out = std::make_shared<String>(std::string(320, '\x01'));
    return Res();
  }

 private:
  int next_ = 0;
};
REGISTER_CLASS(TestBytesSource);

// Swallows whatever it is given.
class TestDrain : public OutputStream {
 public:
  Res Write(ObjectPtr) override { return Res(); }
};
REGISTER_CLASS(TestDrain);

// Where the class under test sits in the definition.
enum class Placement { kUnconnected, kAfterBytes, kAfterNestedUtterances };

// params: the text of the stream's params message, if any.
std::string Definition(const std::string& classname, Placement placement,
                       const std::string& params = "") {
  std::string def = "stream { name: 'under_test' classname: '" + classname + "'" +
                    (params.empty() ? "" : " params { " + params + " }") + " }\n";
  def += "stream { name: 'drain' classname: 'TestDrain' }\n";
  switch (placement) {
    case Placement::kUnconnected:
      break;
    case Placement::kAfterBytes:
      def += "stream { name: 'bytes' classname: 'TestBytesSource' }\n"
             "connect { from: 'bytes' to: 'under_test' }\n";
      break;
    case Placement::kAfterNestedUtterances:
      def += "stream { name: 'bytes' classname: 'TestBytesSource' }\n"
             "stream { name: 'outer' classname: 'SignalWrapStream' }\n"
             "stream { name: 'inner' classname: 'SignalWrapStream' }\n"
             "connect { from: 'bytes' to: 'inner' }\n"
             "connect { from: 'inner' to: 'outer' }\n"
             "connect { from: 'outer' to: 'under_test' }\n";
      break;
  }
  def += "connect { from: 'under_test' to: 'drain' }\n";
  return def;
}

// Builds and runs the session; returns the first failure.
Res RunSession(const std::string& text) {
  PipelineDef def;
  if (!google::protobuf::TextFormat::ParseFromString(text, &def)) {
    ADD_FAILURE() << text;
    return Res(INVALID_PARAMETER);
  }
  // The session parameters every recognizer session carries.
  Params session;
  session.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(16000);
  ResourceManager shared;
  Pipeline pipeline;
  Res status = PipelineBuilder::Build(&pipeline, def, session, &shared,
                                      std::make_shared<Logger>(-1));
  if (!status.IsError()) status = pipeline.Start();
  if (!status.IsError()) status = pipeline.Wait();
  return status;
}

std::vector<std::string> StreamClasses() {
  std::vector<std::string> names;
  for (const std::string& name : ObjectRegistry::Instance::get()->Keys()) {
    if (name.rfind("Test", 0) == 0) continue;
    std::unique_ptr<Object> object(ObjectRegistry::Instance::get()->Create(name));
    if (dynamic_cast<InputStream*>(object.get()) != nullptr ||
        dynamic_cast<OutputStream*>(object.get()) != nullptr) {
      names.push_back(name);
    }
  }
  return names;
}

TEST(BareStreamsTest, EverySessionEnds) {
  const std::vector<std::string> classes = StreamClasses();
  ASSERT_GT(classes.size(), 40u);
  // Left out unconnected: a data queue waits for the code that feeds it.
  const std::set<std::string> need_an_input = {"DataQueueStream"};
  for (const std::string& classname : classes) {
    for (Placement placement : {Placement::kUnconnected, Placement::kAfterBytes,
                                Placement::kAfterNestedUtterances}) {
      if (placement == Placement::kUnconnected && need_an_input.count(classname) != 0) {
        continue;
      }
      const std::string def = Definition(classname, placement);
      SCOPED_TRACE(def);
      RunSession(def);
    }
  }
}

TEST(BareStreamsTest, MisplacedStreamsNameThemselves) {
  const struct {
    std::string def;
    const char* message;
  } cases[] = {
      {Definition("VadEventFilterStream", Placement::kUnconnected),
       "Stream 'under_test' is not connected."},
      {Definition("JoinInputStream", Placement::kUnconnected),
       "Stream 'under_test' is not connected."},
      {Definition("Energy", Placement::kUnconnected, "[vesko.EnergyParams.id] {}"),
       "Stream 'under_test' is not connected."},
      {Definition("CepstrumNorm", Placement::kAfterNestedUtterances,
                  "[vesko.CepstrumNormParams.id] {}"),
       "Stream 'under_test': an UtteranceStartSignal came inside an utterance"},
      // Nothing in the engine emits cluster signals.
      {Definition("CepstrumNorm", Placement::kAfterNestedUtterances,
                  "[vesko.CepstrumNormParams.id] { normalize_cluster: true }"),
       "Stream 'under_test': an UtteranceStartSignal came inside an utterance or outside a "
       "cluster (cluster-level normalisation needs"},
      // One branch wrapped in utterance signals, one not.
      {"stream { name: 'bytes' classname: 'TestBytesSource' }\n"
       "stream { name: 'wrap' classname: 'SignalWrapStream' }\n"
       "stream { name: 'raw' classname: 'TestBytesSource' }\n"
       "stream { name: 'under_test' classname: 'JoinSignalStream' }\n"
       "stream { name: 'drain' classname: 'TestDrain' }\n"
       "connect { from: 'bytes' to: 'wrap' }\n"
       "connect { from: 'wrap' to: 'under_test' }\n"
       "connect { from: 'raw' to: 'under_test' }\n"
       "connect { from: 'under_test' to: 'drain' }\n",
       "Stream 'under_test': input 0 ('wrap') emitted the signal UtteranceStartSignal but "
       "input 1 ('raw') emitted a non-signal at the same time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    const Res status = RunSession(c.def);
    EXPECT_TRUE(status.IsError());
    EXPECT_NE(std::string(status.Message()).find(c.message), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace vesko
