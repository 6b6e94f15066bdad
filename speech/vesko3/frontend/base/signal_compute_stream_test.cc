/*
 * Drives the stream base classes and PaddedWindowStream with scripted inputs and compares their
 * output in text form. Small subclasses defined here supply the processing hooks ProcessData,
 * PushOutput and ComputeFrame, while the class under test does the reading, queuing and type
 * checks. ReadAll pulls a stream until its first failure and returns only the outputs, so tests
 * that care how a stream ended check that result separately. Death tests cover conditions that
 * abort the process instead of returning an error.
 */
#include "speech/vesko3/frontend/base/signal_compute_stream.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/base/ordered_signal_compute_stream.h"
#include "speech/vesko3/frontend/base/padded_window_stream.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using testing_util::Describe;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Queues `copies` frames per input frame (index * 10 + copy); records the
// positions OnSignal reports.
class CopyingStream : public SignalComputeStream<Frame> {
 public:
  // The name matters because the error texts expected below begin with it or quote it.
  explicit CopyingStream(int copies) : copies_(copies) { set_name("copying"); }
  Res ProcessData(InputPtr in, OutputQueue* queue) override {
    // Multiplying by 10 keeps the outputs of different inputs apart for up to ten copies: frame 1
    // with two copies gives 10 and 11. With zero copies nothing is queued, and the stream has to
    // read on.
    for (int c = 0; c < copies_; ++c) queue->push_back(MakeFrame(in->index * 10 + c));
    return Res();
  }
  void OnSignal(int32_t index, const SignalPtr&) override {
    // The position counts input items from 0, not outputs.
    signal_positions.push_back(index);
  }
  std::vector<int> signal_positions;

 private:
  int copies_;
};

TEST(SignalComputeStreamTest, ForwardsSignalsInPlace) {
  // The end signal must stay between the outputs of frame 0 and frame 1 whether a frame yields one
  // output, none or several.
  struct Case {
    int copies;
    std::vector<std::string> expected;
  } cases[] = {
      {1, {"0", "E", "10"}},
      {0, {"E"}},
      {2, {"0", "1", "E", "10", "11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copies);
    CopyingStream stream(c.copies);
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                    std::vector<ObjectPtr>{MakeFrame(0), End(), MakeFrame(1)}))
                    .ok());
    Res end;
    EXPECT_THAT(ReadAll(&stream, &end), ElementsAreArray(c.expected));
    EXPECT_TRUE(end.Is(END_OF_STREAM));
    // End is the second input item, so its position is 1 in every case, although with two copies
    // it is the third output.
    EXPECT_THAT(stream.signal_positions, ElementsAre(1));
  }
}

TEST(SignalComputeStreamTest, ReadsInputOnlyWhenTheQueueIsEmpty) {
  CopyingStream stream(2);
  // Keeping a pointer to the input lets the test count its reads. Frame 0 fills the queue with
  // outputs 0 and 1, so the second Read is served from the queue and the count stays at 1; reading
  // ahead would make it 2.
  auto input = std::make_shared<ScriptedStream>(
      std::vector<ObjectPtr>{MakeFrame(0), MakeFrame(1)});
  ASSERT_TRUE(stream.Connect(input).ok());
  ObjectPtr out;
  ASSERT_TRUE(stream.Read(&out).ok());
  ASSERT_TRUE(stream.Read(&out).ok());
  EXPECT_EQ(Describe(out), "1");
  EXPECT_EQ(input->reads(), 1);
}

TEST(SignalComputeStreamTest, InputFailureIsReturnedUnchanged) {
  CopyingStream stream(1);
  ASSERT_TRUE(stream
                  .Connect(std::make_shared<ScriptedStream>(
                      std::vector<ObjectPtr>{MakeFrame(0)},
                      Res(STREAM_CANCELED, "gone")))
                  .ok());
  Res end;
  EXPECT_THAT(ReadAll(&stream, &end), ElementsAre("0"));
  // Both code and text are compared, since the stream must not replace the failure or put its own
  // name in front of the message.
  EXPECT_TRUE(end.Is(STREAM_CANCELED));
  EXPECT_STREQ(end.Message(), "gone");
}

TEST(SignalComputeStreamTest, WrongTypeOrNullIsUnexpectedInput) {
  CopyingStream stream(1);
  // The input holds an object of the wrong type, then a null pointer, then a good frame, so each
  // Read below meets exactly one of them.
  ASSERT_TRUE(stream
                  .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                      std::make_shared<Vector<float>>(), nullptr, MakeFrame(3)}))
                  .ok());
  ObjectPtr out;
  Res res = stream.Read(&out);
  EXPECT_TRUE(res.Is(UNEXPECTED_INPUT));
  // The expected text contains mangled type names, so it depends on the C++ ABI the test is built
  // for.
  EXPECT_EQ(std::string(res.Message()),
            "copying: Cast of input object from N5vesko6VectorIfEE to "
            "PKN5vesko5FrameE failed.");
  EXPECT_TRUE(stream.Read(&out).Is(UNEXPECTED_INPUT));
  // The stream goes on with the next item.
  ASSERT_TRUE(stream.Read(&out).ok());
  // Frame 3 gives 3 * 10 + 0 = 30, which shows that neither rejected item left anything behind in
  // the queue.
  EXPECT_EQ(Describe(out), "30");
}

TEST(SignalComputeStreamTest, ReadWithoutInputIsAnInitializationError) {
  // Connect is left out on purpose: the missing input is reported by Read, as an error result and
  // not as a crash.
  CopyingStream stream(1);
  ObjectPtr out;
  Res res = stream.Read(&out);
  EXPECT_TRUE(res.Is(INITIALIZATION_ERROR));
  EXPECT_EQ(std::string(res.Message()), "Stream 'copying' is not connected.");
}

// Delays every frame by one item: queues nothing for the first frame, the
// previous frame for each later one and, on a signal, the held frame and the
// signal (or the signal first).
class DelayStream : public OrderedSignalComputeStream<Frame> {
 public:
  explicit DelayStream(bool signal_first) : signal_first_(signal_first) {}
  Res ProcessData(InputPtr in, OutputQueue* queue) override {
    // Frame 0 finds held_ null and queues nothing; frame 1 then queues 0 and takes its place. The
    // last frame therefore comes out only if a signal follows it.
    if (held_ != nullptr) queue->push_back(held_);
    held_ = in;
    return Res();
  }
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override {
    if (signal_first_) queue->push_back(signal);
    if (held_ != nullptr) queue->push_back(std::move(held_));
    // Nothing may stay held across a signal. Otherwise the next frame would queue the old one a
    // second time, behind the signal.
    held_ = nullptr;
    if (!signal_first_) queue->push_back(signal);
    return Res();
  }

 private:
  bool signal_first_;
  FramePtr held_;
};

TEST(OrderedSignalComputeStreamTest, KeepsSignalsInPlace) {
  // In the third case the first End queues E and then the held frame 0, yet 0 is expected before
  // E, because the frame came before the signal in the input. The items that follow let the stream
  // read far enough to hand out both. Frame 2 and the last End meet the end of the input and are
  // missing from the expected list.
  struct Case {
    bool signal_first;
    std::vector<ObjectPtr> input;
    std::vector<std::string> expected;
  } cases[] = {
      {false, {Start(), MakeFrame(0), MakeFrame(1), End()}, {"S", "0", "1", "E"}},
      // A signal forwarded before the delayed frame is set aside and the
      // stream reads on; the delayed frame and the signal never come out
      // when the input ends first.
      {true, {Start(), MakeFrame(0), MakeFrame(1), End()}, {"S", "0"}},
      {true, {MakeFrame(0), End(), MakeFrame(1), MakeFrame(2), End()},
       {"0", "E", "1"}},
      {true, {MakeFrame(0), End()}, {}},
  };
  for (const Case& c : cases) {
    DelayStream stream(c.signal_first);
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(c.input)).ok());
    Res end;
    EXPECT_THAT(ReadAll(&stream, &end), ElementsAreArray(c.expected));
    // The stream ends normally even where outputs are missing, so only the list above shows that
    // they were held back.
    EXPECT_TRUE(end.Is(END_OF_STREAM));
  }
}

// Forwards every signal as an utterance end.
class RenamingStream : public OrderedSignalComputeStream<Frame> {
 public:
  Res ProcessData(InputPtr in, OutputQueue* queue) override {
    queue->push_back(in);
    return Res();
  }
  Res PushOutput(SignalPtr, OutputQueue* queue) override {
    // The incoming signal is ignored: a fresh end signal is queued whatever arrived, or nothing at
    // all when forward_ is false.
    if (forward_) queue->push_back(std::make_shared<UtteranceEndSignal>());
    return Res();
  }
  // Public so that a test can switch it off. True serves the test for a mismatched signal, false
  // the one for a swallowed signal.
  bool forward_ = true;
};

TEST(OrderedSignalComputeStreamDeathTest, ForwardedSignalMustMatchTheInput) {
  RenamingStream stream;
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                  std::vector<ObjectPtr>{Start()})).ok());
  ObjectPtr out;
  // EXPECT_DEATH matches a regular expression against the standard error output, hence the escaped
  // stars and parentheses. The check compares the signals themselves and not their pointers.
  EXPECT_DEATH(stream.Read(&out),
               "\\*input_signal == \\*output_signal \\(UtteranceStartSignal vs. "
               "UtteranceEndSignal\\)");
}

TEST(OrderedSignalComputeStreamDeathTest, SwallowedSignalIsFatal) {
  RenamingStream stream;
  stream.forward_ = false;
  // A frame follows the signal, so the input does not end directly behind the swallowed one.
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                  std::vector<ObjectPtr>{End(), MakeFrame(0)})).ok());
  ObjectPtr out;
  EXPECT_DEATH(stream.Read(&out), "did not forward UtteranceEndSignal");
}

// Output: one value per input frame, its index, plus output_dimension zeros.
class IndexProcessor : public SingleFrameProcessor {
 public:
  // ComputeFrame writes channels[0][0] without growing the channel, so it relies on
  // output_dimension to have made room for one value.
  IndexProcessor() { output_dimension = 1; }
  Res ComputeFrame(const Frame& in, Frame* out) override {
    // Gives the test a way to make a single frame fail in the middle of the input.
    if (in.index < 0) return Res(INVALID_PARAMETER, "negative");
    out->channels[0][0] = in.index;
    return Res();
  }
};

// The output frame is described by its input: tag a and index 4 are carried over, and MakeFrame
// sets the timestamp to 1000 * 4 = 4000. The frame with index -1 fails alone, and the next Read
// goes on with frame 5.
TEST(SingleFrameProcessorTest, OutputCarriesTagIndexAndTimestamp) {
  IndexProcessor stream;
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                  std::vector<ObjectPtr>{MakeFrame(4, "a"), MakeFrame(-1),
                                         MakeFrame(5)})).ok());
  ObjectPtr out;
  ASSERT_TRUE(stream.Read(&out).ok());
  EXPECT_EQ(Describe(out), "a4=4");
  EXPECT_EQ(std::dynamic_pointer_cast<const Frame>(out)->timestamp, 4000);
  EXPECT_TRUE(stream.Read(&out).Is(INVALID_PARAMETER));
  ASSERT_TRUE(stream.Read(&out).ok());
  EXPECT_EQ(Describe(out), "5=5");
  // An empty tag leaves no trace in the text form, so the test looks at the type to see that the
  // output can carry a tag.
  EXPECT_NE(dynamic_cast<const TaggedInterface*>(out.get()), nullptr);
}

// Output: the indices of the window's frames.
class WindowIndices : public WindowedFrameProcessor {
 public:
  // The dimension equals the window size, left 1 + current 1 + right 1 = 3, and the loop in
  // ComputeFrame uses the same 3. Changing a context means changing all of them together.
  WindowIndices() { output_dimension = 3; }
  int32_t LeftContext() const override { return 1; }
  int32_t RightContext() const override { return 1; }
  Res ComputeFrame(const FrameVector& in, Frame* out) override {
    for (int k = 0; k < 3; ++k) out->channels[0][k] = in.values[k]->index;
    return Res();
  }
};

TEST(WindowedFrameProcessorTest, ComputesOneFramePerWindow) {
  WindowIndices stream;
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                  std::vector<ObjectPtr>{Start(), MakeFrame(0), MakeFrame(1),
                                         MakeFrame(2), End()})).ok());
  // The output takes the index of the window's current frame, not of its first one: 1=0,1,2
  // belongs to frame 1. At the edges the missing neighbours are filled by repeating the first or
  // last frame.
  EXPECT_THAT(ReadAll(&stream),
              ElementsAre("S", "0=0,0,1", "1=0,1,2", "2=1,2,2", "E"));
  // One input is the limit here; a second Connect is refused with an error.
  EXPECT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                                 std::vector<ObjectPtr>{}))
                  .Is(STREAM_NOT_CONNECTABLE));
}

TEST(WindowedFrameProcessorTest, RejectsVectorsThatAreNotFrames) {
  // The type is checked at two levels: the first case is a vector with one element that is not a
  // frame, the second is a bare frame where a vector is expected.
  struct Case {
    ObjectPtr input;
    std::string message;
  } cases[] = {
      {std::make_shared<Vector<ObjectPtr>>(std::vector<ObjectPtr>{
           MakeFrame(0), std::make_shared<Vector<float>>(), MakeFrame(2)}),
       "w: Unexpected type seen in SignalComputeStream (expected Frame in "
       "Vector)."},
      {MakeFrame(0),
       "w: Unexpected type seen in SignalComputeStream: N5vesko12TaggedObjectINS_"
       "5FrameEEE (expected std::shared_ptr<Vector<std::shared_ptr<Object>>>)."},
  };
  for (const Case& c : cases) {
    WindowIndices stream;
    stream.set_name("w");
    // Bypass the padded window so the stream sees the object itself.
    ASSERT_TRUE(stream.TransitStream::Connect(std::make_shared<ScriptedStream>(
                    std::vector<ObjectPtr>{c.input})).ok());
    ObjectPtr out;
    Res res = stream.Read(&out);
    EXPECT_TRUE(res.Is(UNEXPECTED_INPUT));
    EXPECT_EQ(std::string(res.Message()), c.message);
  }
}

TEST(WindowedFrameProcessorDeathTest, WrongWindowSizeIsFatal) {
  WindowIndices stream;
  // Calls the method directly with an empty vector, 0 frames where 3 are needed. The two locals
  // may stay unset because the size check ends the process first.
  EXPECT_DEATH(
      {
        int32_t index;
        int64_t timestamp;
        stream.GetOutputFrameInfo(FrameVector(), &index, &timestamp);
      },
      "input.size\\(\\) == LeftContext\\(\\) \\+ 1 \\+ RightContext\\(\\)");
}

// Output: the first value of every joined frame.
class JoinValues : public JoinStreamFrameProcessor {
 public:
  Res ComputeFrame(const FrameVector& in, Frame* out) override {
    // Appends instead of writing by position, so the output has as many values as there are
    // inputs. Each joined frame must hold at least one value in channel 0.
    for (const FramePtr& f : in.values) out->channels[0].push_back(f->channels[0][0]);
    return Res();
  }
};

TEST(JoinStreamFrameProcessorTest, JoinsEveryInputOnce) {
  JoinValues stream;
  // Input k sends index 7 + k and value k + 1. The output 7=1,2,3 thus shows that the values
  // follow the order of the Connect calls and that the index is the first input's. The signals
  // sent by all three inputs come out once.
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                    std::vector<ObjectPtr>{Start(), MakeFrame(7 + k, "", {k + 1.0f}),
                                           End()})).ok());
  }
  EXPECT_THAT(ReadAll(&stream), ElementsAre("S", "7=1,2,3", "E"));
}

TEST(JoinStreamFrameProcessorDeathTest, EmptyJoinIsFatal) {
  JoinValues stream;
  // Without any frame there is no first one to take index and timestamp from.
  EXPECT_DEATH(
      {
        int32_t index;
        int64_t timestamp;
        stream.GetOutputFrameInfo(FrameVector(), &index, &timestamp);
      },
      "Check failed: !input.empty\\(\\) Expected at least one input connection.");
}

// Runs one input through a fresh stream and returns the windows as text. It uses EXPECT and not
// ASSERT because the ASSERT macros return without a value and so do not compile in a function that
// returns one.
std::vector<std::string> Windows(int left, int right, std::vector<ObjectPtr> in) {
  PaddedWindowStream stream(left, right);
  EXPECT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(std::move(in))).ok());
  Res end;
  std::vector<std::string> out = ReadAll(&stream, &end);
  EXPECT_TRUE(end.Is(END_OF_STREAM));
  return out;
}

ObjectPtr SegmentEnd() { return std::make_shared<FlushSignal>(true); }

TEST(PaddedWindowStreamTest, WindowsPerTag) {
  // A window has left + 1 + right entries, and the nearest frame of the same tag fills the missing
  // ones. With left 1 and right 2, frame 1 as the last frame gives [0 1 1 1]. In the case with two
  // tags each tag has its own window, so b never pads a; at the end a is completed before b
  // although b came first. In the last case frame 0 still waits for frame 1 when the reset
  // arrives, and the reset is held until [0 1] is out.
  struct Case {
    int left, right;
    std::vector<ObjectPtr> input;
    std::vector<std::string> expected;
  } cases[] = {
      {1, 1, {Start(), MakeFrame(0), MakeFrame(1), MakeFrame(2), End()},
       {"S", "[0 0 1]", "[0 1 2]", "[1 2 2]", "E"}},
      // The first frame yields its window at once.
      {2, 0, {Start(), MakeFrame(0)}, {"S", "[0 0 0]"}},
      // Waiting for right context, the window never comes without an end.
      {1, 1, {Start(), MakeFrame(0)}, {"S"}},
      {1, 2, {Start(), MakeFrame(0), MakeFrame(1), End()},
       {"S", "[0 0 1 1]", "[0 1 1 1]", "E"}},
      {1, 1,
       {Start(), MakeFrame(0, "b"), MakeFrame(0, "a"), MakeFrame(1, "b"),
        MakeFrame(1, "a"), End()},
       {"S", "b[b0 b0 b1]", "a[a0 a0 a1]", "a[a0 a1 a1]", "b[b0 b1 b1]", "E"}},
      // An end of segment restarts the left padding.
      {1, 1,
       {Start(), MakeFrame(0), MakeFrame(1), SegmentEnd(), MakeFrame(2),
        MakeFrame(3), End()},
       {"S", "[0 0 1]", "[0 1 1]", "Fs", "[2 2 3]", "[2 3 3]", "E"}},
      // Other signals keep their place.
      {0, 1, {Start(), MakeFrame(0), std::make_shared<AudioResetSignal>(5),
              MakeFrame(1), End()},
       {"S", "[0 1]", "R", "[1 1]", "E"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Windows(c.left, c.right, c.input), ElementsAreArray(c.expected));
  }
}

TEST(PaddedWindowStreamTest, FlushInsideASegmentIsUnexpectedInput) {
  PaddedWindowStream stream(1, 1);
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                  std::vector<ObjectPtr>{Start(), std::make_shared<FlushSignal>(false),
                                         End()})).ok());
  ObjectPtr out;
  // Takes the start signal off first, so the failure in the next Read belongs to the flush.
  ASSERT_TRUE(stream.Read(&out).ok());
  Res res = stream.Read(&out);
  EXPECT_TRUE(res.Is(UNEXPECTED_INPUT));
  // The doubled space before reset_interval_ms is part of the expected text.
  EXPECT_THAT(res.Message(), HasSubstr("Found unexpected FlushSignal (EndOFSegment = "
                                       "False). These signals are generated by a "
                                       "segmenter with  reset_interval_ms > 0."));
  // The rejected signal leaves the order of the rest intact.
  ASSERT_TRUE(stream.Read(&out).ok());
  EXPECT_EQ(Describe(out), "E");
}

TEST(PaddedWindowStreamTest, BrokenUtteranceNestingIsUnexpectedInput) {
  // The first case has a frame with no start signal before it. In the second, a right context of 1
  // keeps frame 0 waiting when the second start arrives, so the utterance still holds a frame.
  const struct {
    std::vector<ObjectPtr> input;
    const char* message;
  } cases[] = {
      {{MakeFrame(0)}, "w: Received unexpected data while not in an utterance."},
      {{Start(), MakeFrame(0), Start()},
       "w: an UtteranceStartSignal came inside an utterance that holds frames"},
  };
  for (const auto& c : cases) {
    PaddedWindowStream stream(1, 1);
    stream.set_name("w");
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(c.input)).ok());
    Res end;
    // The outputs are dropped, since the first failure is all this test looks at.
    ReadAll(&stream, &end);
    EXPECT_TRUE(end.Is(UNEXPECTED_INPUT)) << end;
    EXPECT_THAT(end.Message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace vesko
