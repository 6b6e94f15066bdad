// Select-input, subsample and frame filter streams.
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/frame_filter_stream.h"
#include "speech/vesko3/frontend/select_input_stream.h"
#include "speech/vesko3/frontend/select_params.pb.h"
#include "speech/vesko3/frontend/subsample_stream.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_util::Describe;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;

// Passes the stride on unchecked, so that tests can also hand Init zero or a negative value.
Params Stride(int32_t stride) {
  Params params;
  params.MutableExtension(SubsampleParams::id)->set_frame_stride(stride);
  return params;
}

// Gives each frame its index as its only value and an empty tag, so frame 3 appears as "3=3" in
// the expected lists.
std::vector<ObjectPtr> Frames(int first, int count) {
  std::vector<ObjectPtr> frames;
  for (int i = first; i < first + count; ++i) {
    frames.push_back(MakeFrame(i, "", {static_cast<float>(i)}));
  }
  return frames;
}

// Counting starts afresh after each end signal. With stride 3 the second utterance yields 7 and
// 10; a count running on from the first would have kept 9 instead. A stride of -2 gives the same
// result as 2, and the end signals themselves are passed through whatever the stride.
TEST(SubsampleStreamTest, KeepsEveryNthFrameOfEachUtterance) {
  struct Case {
    int32_t stride;
    std::vector<std::string> expected;
  };
  // 7 frames, an utterance end, then 4 frames numbered on from 7.
  const Case cases[] = {
      {3, {"0=0", "3=3", "6=6", "E", "7=7", "10=10", "E"}},
      {-2, {"0=0", "2=2", "4=4", "6=6", "E", "7=7", "9=9", "E"}},
      {2, {"0=0", "2=2", "4=4", "6=6", "E", "7=7", "9=9", "E"}},
      {1, {"0=0", "1=1", "2=2", "3=3", "4=4", "5=5", "6=6", "E", "7=7", "8=8",
           "9=9", "10=10", "E"}},
  };
  for (const Case& c : cases) {
    std::vector<ObjectPtr> input = Frames(0, 7);
    input.push_back(End());
    for (const ObjectPtr& frame : Frames(7, 4)) input.push_back(frame);
    input.push_back(End());
    // A new stream for each case, so no count is carried over from the previous stride.
    SubsampleStream stream;
    stream.set_name("sub");
    ASSERT_TRUE(stream.Init(Stride(c.stride)).ok());
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(input)).ok());
    Res end;
    // ReadAll returns the objects as text and leaves the status that stopped it in end, which is
    // why end is checked only afterwards.
    EXPECT_THAT(ReadAll(&stream, &end), ElementsAreArray(c.expected))
        << "stride " << c.stride;
    EXPECT_TRUE(end.Is(END_OF_STREAM));
  }
}

TEST(SubsampleStreamTest, OutputIsAnUntaggedCopyOfChannelZero) {
  // The input has a tag and a second channel with different values, so that output which kept
  // either of them would be noticed. Index and timestamp must survive.
  auto tagged = std::make_shared<TaggedObject<Frame>>("left");
  tagged->index = 4;
  tagged->timestamp = 40000;
  tagged->num_channels = 2;
  tagged->SetDimension(2);
  tagged->channels[0] = {1.5f, 2.5f};
  tagged->channels[1] = {9.0f, 9.0f};
  SubsampleStream stream;
  ASSERT_TRUE(stream.Init(Stride(1)).ok());
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                                 std::vector<ObjectPtr>{tagged}))
                  .ok());
  ObjectPtr out;
  ASSERT_TRUE(stream.Read(&out).ok());
  // The cast looks for the tag interface on the output object; null means the result is a plain
  // Frame.
  EXPECT_EQ(dynamic_cast<const TaggedInterface*>(out.get()), nullptr);
  const auto* frame = dynamic_cast<const Frame*>(out.get());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->index, 4);
  EXPECT_EQ(frame->timestamp, 40000);
  ASSERT_EQ(frame->channels.size(), 1u);
  EXPECT_THAT(frame->channels[0], ElementsAre(1.5f, 2.5f));
  EXPECT_EQ(frame->Dimension(), 2);
}

// Missing parameters are an error here, unlike in SelectInputStream, which accepts an empty
// Params. Zero is refused although negative strides are allowed.
TEST(SubsampleStreamTest, InitNeedsParamsAndANonZeroStride) {
  SubsampleStream stream;
  stream.set_name("sub");
  Res missing = stream.Init(Params());
  EXPECT_TRUE(missing.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(missing.Message(), "SubsampleParams not found.");
  EXPECT_TRUE(stream.Init(Stride(0)).Is(INITIALIZATION_ERROR));
}

Params Index(int32_t index) {
  Params params;
  params.MutableExtension(SelectParams::id)->set_index(index);
  return params;
}

TEST(SelectInputStreamTest, HandsOnTheSelectedElement) {
  // All three cases read this one vector, so a stream that changed it would disturb the cases
  // after it.
  auto joined = std::make_shared<ObjectVector>();
  joined->values = {MakeFrame(0, "a"), MakeFrame(0, "b")};
  struct Case {
    int32_t index;
    std::vector<std::string> expected;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {0, {"S", "a0"}, END_OF_STREAM, ""},
      {1, {"S", "b0"}, END_OF_STREAM, ""},
      {2, {"S"}, UNEXPECTED_INPUT, "index=2 vector size=2"},
  };
  for (const Case& c : cases) {
    SelectInputStream stream;
    // Init succeeds even for index 2, because the size of the vector is known only once it
    // arrives. The error for an index past the end therefore comes from reading, after the start
    // signal has been passed on.
    ASSERT_TRUE(stream.Init(Index(c.index)).ok());
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                                   std::vector<ObjectPtr>{Start(), joined}))
                    .ok());
    Res end;
    EXPECT_THAT(ReadAll(&stream, &end), ElementsAreArray(c.expected));
    EXPECT_TRUE(end.Is(c.code)) << end.ToString();
    // Only the failing case has a message to compare; the others end with the script and leave it
    // empty.
    if (!c.message.empty()) EXPECT_EQ(std::string(end.Message()), c.message);
  }
}

TEST(SelectInputStreamTest, SharesTheElementAndRejectsOtherObjects) {
  auto element = MakeFrame(3);
  auto joined = std::make_shared<ObjectVector>();
  joined->values = {element};
  SelectInputStream stream;
  // No SelectParams are given, so the default index applies, which must be 0 to find the only
  // element.
  ASSERT_TRUE(stream.Init(Params()).ok());
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                                 std::vector<ObjectPtr>{joined, MakeFrame(1),
                                                        nullptr}))
                  .ok());
  ObjectPtr out;
  ASSERT_TRUE(stream.Read(&out).ok());
  // Compares pointers: the element itself is handed on and not a copy, in contrast to
  // SubsampleStream.
  EXPECT_EQ(out, element);
  // The two reads meet a bare frame and then a null object. Both give the same error, and the
  // first does not keep the stream from reading on.
  for (int i = 0; i < 2; ++i) {
    Res res = stream.Read(&out);
    EXPECT_TRUE(res.Is(UNEXPECTED_INPUT));
    EXPECT_STREQ(res.Message(), "Expected ConstObjectVector or Signal");
  }
  Res negative = stream.Init(Index(-1));
  EXPECT_TRUE(negative.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(negative.Message(), "index must be >=0");
}

TEST(FrameFilterStreamTest, HandsOnFramesOnly) {
  std::unique_ptr<Object> created(
      ObjectRegistry::Instance::get()->Create("FrameFilterStream"));
  ASSERT_NE(dynamic_cast<FrameFilterStream*>(created.get()), nullptr);

  // Used without Init; connecting an input is enough for this stream.
  FrameFilterStream filter;
  ASSERT_TRUE(filter
                  .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                      Start(), MakeFrame(0), nullptr,
                      std::make_shared<Vector<float>>(), End(), MakeFrame(1, "t"),
                      End()}))
                  .ok());
  Res end;
  // Signals, the null object and the sample vector are skipped without an error. The first end
  // signal is skipped as well, so reading goes on to the tagged frame behind it and stops only
  // when the script runs out.
  EXPECT_THAT(ReadAll(&filter, &end), ElementsAre("0", "t1"));
  EXPECT_TRUE(end.Is(END_OF_STREAM));
}

TEST(FrameFilterStreamDeathTest, CheckedFilterStopsAtAnotherType) {
  FrameFilterStream unconnected;
  ObjectPtr out;
  EXPECT_TRUE(unconnected.Read(&out).Is(INITIALIZATION_ERROR));

  // The flag turns a skipped object into a fatal check: the frame is read normally, and the start
  // signal after it ends the process.
  FilterInputStream<Frame> checked(/*check_unexpected_type=*/true);
  ASSERT_TRUE(checked
                  .Connect(std::make_shared<ScriptedStream>(
                      std::vector<ObjectPtr>{MakeFrame(0), Start()}))
                  .ok());
  ASSERT_TRUE(checked.Read(&out).ok());
  // The statement runs in a child process, so the crash does not take the test program with it.
  EXPECT_DEATH(checked.Read(&out), "Read unexpected object type");
}

}  // namespace
}  // namespace vesko
