/*
 * Drives the clustered base class through a small derived stream whose output frames show which
 * utterance, item and input frame they came from. Scripted objects go in through Connect, and
 * ReadAll turns what comes out into short strings such as "10=2" that are compared with the
 * expected order. The tests cover both modes, the moment at which output appears, the checks on
 * joined inputs and each kind of broken nesting. The count of PrepareCluster calls shows how many
 * stretches were flushed.
 */
#include "speech/vesko3/frontend/base/clustered_frame_processor.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Output frame of item i of utterance u: index 10 * u + i, value = the input
// frame's index. Counts the PrepareCluster calls.
class Recorder : public ClusteredFrameProcessor {
 public:
  // Sets the mode directly, in place of the Init a configured stream would use; it has to be set
  // before the first Read.
  explicit Recorder(int mode) { mode_ = mode; }
  Res PrepareCluster() override {
    ++prepared;
    return Res();
  }
  Res ComputeClusterFrame(int32_t u, int32_t i, const Frame& in,
                          Frame* out) override {
    // Item 0 of utterance 1 gets index 10, so with input index 2 it reads "10=2". The scheme stays
    // unambiguous up to ten items per utterance.
    out->index = 10 * u + i;
    // The output frame arrives with one empty channel, so this push makes it exactly one value
    // long.
    out->channels[0].push_back(in.index);
    return Res();
  }
  int prepared = 0;
};

ObjectPtr CS() { return std::make_shared<ClusterStartSignal>(); }
ObjectPtr CE() { return std::make_shared<ClusterEndSignal>(); }

// In the last case u is 0 for both utterances, since each flush clears the buffers. The second
// utterance has no frames but is still prepared and still emits its two signals, hence the count
// of 2.
TEST(ClusteredFrameProcessorTest, EmitsWholeStretches) {
  struct Case {
    int mode;
    std::vector<ObjectPtr> input;
    std::vector<std::string> expected;
    int prepared;
  } cases[] = {
      {ClusteredFrameProcessor::UTTERANCE_LEVEL,
       {Start(), MakeFrame(5), MakeFrame(6), End()},
       {"S", "0=5", "1=6", "E"},
       1},
      {ClusteredFrameProcessor::CLUSTER_LEVEL,
       {CS(), Start(), MakeFrame(1), End(), Start(), MakeFrame(2), MakeFrame(3),
        End(), CE()},
       {"CS", "S", "0=1", "E", "S", "10=2", "11=3", "E", "CE"},
       1},
      // Flush and empty-frame signals end in the stream.
      {ClusteredFrameProcessor::UTTERANCE_LEVEL,
       {Start(), std::make_shared<FlushSignal>(true), MakeFrame(1),
        std::make_shared<EmptyFrameSignal>(3), End()},
       {"S", "0=1", "E"},
       1},
      // Utterance level inside a cluster: each utterance flushes at its end.
      {ClusteredFrameProcessor::UTTERANCE_LEVEL,
       {CS(), Start(), MakeFrame(1), End(), Start(), End(), CE()},
       {"CS", "S", "0=1", "E", "S", "E", "CE"},
       2},
  };
  for (const Case& c : cases) {
    Recorder stream(c.mode);
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(c.input)).ok());
    Res end;
    // ReadAll stores the failure that stopped it in end, so a script that ran out can be told from
    // a real error.
    EXPECT_THAT(ReadAll(&stream, &end), ElementsAreArray(c.expected));
    EXPECT_TRUE(end.Is(END_OF_STREAM));
    EXPECT_EQ(stream.prepared, c.prepared);
  }
}

// The script stops before the cluster end, so the buffered utterance never comes out and
// PrepareCluster isn't called, even though the utterance itself is complete.
TEST(ClusteredFrameProcessorTest, ClusterStartComesOutAtOnce) {
  Recorder stream(ClusteredFrameProcessor::CLUSTER_LEVEL);
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                  std::vector<ObjectPtr>{CS(), Start(), MakeFrame(1), End()})).ok());
  EXPECT_THAT(ReadAll(&stream), ElementsAre("CS"));
  EXPECT_EQ(stream.prepared, 0);
}

// Connect accepts any of these inputs; the number and size are checked only when a joined item
// arrives.
TEST(ClusteredFrameProcessorTest, ValidatesTheJoinedInputs) {
  struct Case {
    std::vector<std::vector<ObjectPtr>> inputs;
    std::string message;
  } cases[] = {
      {{{Start(), MakeFrame(1)}, {Start(), MakeFrame(1, "", {0.5f, 0.5f})}},
       "Expected endpointer stream size of 1, actual: 2"},
      {{{Start(), MakeFrame(1)}, {Start(), MakeFrame(1)}, {Start(), MakeFrame(1)}},
       "Expected 1 or 2 streams connected to OnlineNorm, actual: 3"},
  };
  for (const Case& c : cases) {
    Recorder stream(ClusteredFrameProcessor::UTTERANCE_LEVEL);
    for (const auto& input : c.inputs) {
      // Each call adds one more input to the same join stream, so a joined item carries one frame
      // per script.
      ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(input)).ok());
    }
    ObjectPtr out;
    // One Read is enough: the start signal is buffered without giving output, so the same call
    // goes on to the failing item.
    Res res = stream.Read(&out);
    EXPECT_TRUE(res.Is(INITIALIZATION_ERROR));
    EXPECT_EQ(std::string(res.Message()), c.message);
  }
}

// The cases reach both halves of the nesting conditions. A lone CE fails because no cluster is
// open, while CS, Start, CE fails because the utterance is still open.
TEST(ClusteredFrameProcessorTest, BrokenNestingIsUnexpectedInput) {
  struct Case {
    int mode;
    std::vector<ObjectPtr> input;
    std::string message;
  } cases[] = {
      {ClusteredFrameProcessor::UTTERANCE_LEVEL, {MakeFrame(1)},
       "Stream 'norm': a frame came outside an utterance; "},
      {ClusteredFrameProcessor::UTTERANCE_LEVEL, {Start(), Start()},
       "Stream 'norm': an UtteranceStartSignal came inside an utterance"},
      {ClusteredFrameProcessor::UTTERANCE_LEVEL, {End()},
       "Stream 'norm': an UtteranceEndSignal came outside an utterance"},
      {ClusteredFrameProcessor::CLUSTER_LEVEL, {Start()},
       "outside a cluster (cluster-level normalisation needs every utterance inside"},
      {ClusteredFrameProcessor::CLUSTER_LEVEL, {CS(), Start(), CE()},
       "a ClusterEndSignal came outside a cluster or inside an utterance"},
      {ClusteredFrameProcessor::CLUSTER_LEVEL, {CS(), CS()},
       "a ClusterStartSignal came inside a cluster or an utterance"},
      {ClusteredFrameProcessor::CLUSTER_LEVEL, {CE()},
       "a ClusterEndSignal came outside a cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Recorder stream(c.mode);
    // The name is part of the message, so it must be set for the "Stream 'norm'" cases to match.
    stream.set_name("norm");
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(c.input)).ok());
    Res end;
    // Objects that come before the failure, such as the first cluster start, are read and dropped;
    // only the final result matters here.
    ReadAll(&stream, &end);
    EXPECT_TRUE(end.Is(UNEXPECTED_INPUT)) << end;
    // Compared as a substring because the full message goes on with the cluster-level hint and a
    // common ending.
    EXPECT_THAT(end.Message(), ::testing::HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace vesko
