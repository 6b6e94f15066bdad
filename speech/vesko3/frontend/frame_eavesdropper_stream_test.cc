/*
 * Runs eavesdropper streams over scripted input and compares what they leave on disk with literal
 * bytes or text. Most tests go through Eavesdrop, which initializes and connects a stream, drains
 * it, destroys it so that the file gets written, then loads and deletes that file. The file must
 * therefore not be read before the stream is gone. The failure test builds its streams directly
 * and looks at the returned status and the captured log.
 */
#include "speech/vesko3/frontend/frame_eavesdropper_stream.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "file/file.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::Describe;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;

// A file name of its own per test, as test cases may run side by side.
std::string TempPath(const std::string& name) {
  // Without TEST_TMPDIR the files land in /tmp. The process id keeps parallel processes apart,
  // while name has to keep the files within one process apart.
  const char* dir = getenv("TEST_TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/eavesdropper_" +
         std::to_string(getpid()) + "_" + name;
}

Params EavesdropperParams(const std::string& path,
                          FrameEavesdropperParams::Format format) {
  Params params;
  auto* own = params.MutableExtension(FrameEavesdropperParams::id);
  own->set_filename(path);
  own->set_format(format);
  return params;
}

// Runs an eavesdropper over input, destroys it and returns the file.
std::string Eavesdrop(const std::string& path,
                      FrameEavesdropperParams::Format format,
                      std::vector<ObjectPtr> input,
                      std::vector<std::string>* passed = nullptr,
                      Res* end = nullptr) {
  {
    // The inner block ends the stream's life before the file is read. With the read moved inside,
    // there would be no finished file yet.
    FrameEavesdropperStream stream;
    EXPECT_TRUE(stream.Init(EavesdropperParams(path, format)).ok());
    EXPECT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(input)).ok());
    Res last;
    std::vector<std::string> out = ReadAll(&stream, &last);
    if (passed != nullptr) *passed = out;
    if (end != nullptr) *end = last;
  }
  std::string contents;
  EXPECT_TRUE(file::GetContents(path, &contents).ok());
  // The contents are in memory by now, so the file can go and leaves nothing behind for a later
  // run.
  unlink(path.c_str());
  return contents;
}

// Copies with memcpy because a number at any offset of a char buffer may be misaligned. The bytes
// are taken in the host's order, and the caller must keep offset + 4 within the string.
int32_t Int32At(const std::string& bytes, size_t offset) {
  int32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

float FloatAt(const std::string& bytes, size_t offset) {
  float value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

TEST(FrameEavesdropperStreamTest, BinaryFileOfThreeFrames) {
  std::vector<ObjectPtr> input = {Start()};
  for (int j = 0; j < 3; ++j) {
    std::vector<float> values(13);
    // Value k of frame j is 100 * j + k + 0.5, so all 39 values differ and a misplaced one shows.
    // Each is exact in a float, which permits the plain equality checks below.
    for (int k = 0; k < 13; ++k) values[k] = j * 100 + k + 0.5f;
    input.push_back(MakeFrame(j, "", values));
    // Puts an utterance end between frames 1 and 2, so the file has to run on across it.
    if (j == 1) input.push_back(End());
  }
  std::vector<std::string> passed;
  const std::string bytes = Eavesdrop(TempPath("binary"),
                                      FrameEavesdropperParams::BINARY, input, &passed);
  // The signals pass and are not kept.
  EXPECT_EQ(passed.size(), 5u);
  EXPECT_EQ(passed[0], "S");
  EXPECT_EQ(passed[3], "E");
  // 8 header bytes plus 3 frames of 13 * 4 = 52 bytes.
  ASSERT_EQ(bytes.size(), 164u);
  EXPECT_EQ(Int32At(bytes, 0), 3);
  EXPECT_EQ(Int32At(bytes, 4), 13);
  EXPECT_EQ(FloatAt(bytes, 8), 0.5f);
  // Value 1 of frame 1: 100 + 1 + 0.5.
  EXPECT_EQ(FloatAt(bytes, 8 + 52 + 4), 101.5f);
  // Value 12, the last one, of frame 2: 200 + 12 + 0.5.
  EXPECT_EQ(FloatAt(bytes, 8 + 2 * 52 + 12 * 4), 212.5f);
}

TEST(FrameEavesdropperStreamTest, AsciiFileOfTwoFrames) {
  const std::string text = Eavesdrop(
      TempPath("ascii"), FrameEavesdropperParams::ASCII,
      {MakeFrame(0, "", {1, 0.5f}), End(), MakeFrame(1, "", {2, 0.25f})});
  EXPECT_EQ(text, "2\n2\n1 0.5\n2 0.25\n");
}

TEST(FrameEavesdropperStreamTest, OddFrames) {
  // Fills int_frame_ and leaves channels alone, which makes this a frame of the integer kind.
  auto integer = [](std::vector<uint8_t> values) {
    auto frame = std::make_shared<Frame>();
    frame->int_frame_ = std::move(values);
    return ObjectPtr(frame);
  };
  // Has to exist before the first run to catch what the streams log while they work.
  speech::TestLogCapture log;
  // A short float frame is padded with zeros in BINARY and logged.
  const std::string padded =
      Eavesdrop(TempPath("short"), FrameEavesdropperParams::BINARY,
                {MakeFrame(0, "", {1, 2, 3}), MakeFrame(1, "", {4})});
  // The second frame also takes 3 * 4 = 12 bytes, although it has a single value.
  ASSERT_EQ(padded.size(), 8u + 2 * 12);
  EXPECT_EQ(FloatAt(padded, 8 + 12), 4.0f);
  EXPECT_EQ(FloatAt(padded, 8 + 16), 0.0f);
  EXPECT_EQ(FloatAt(padded, 8 + 20), 0.0f);
  EXPECT_THAT(log.Text(), HasSubstr("Expected frame size is 3 but frame 1 is size 1"));

  // Integer frames: bytes in BINARY, decimal numbers in ASCII.
  const std::string bytes = Eavesdrop(TempPath("int"), FrameEavesdropperParams::BINARY,
                                      {integer({65, 200}), integer({7, 8})});
  // The length 12 is needed because the literal contains NUL bytes and would otherwise end at the
  // first one. 'A' is 65 and \xc8 is 200.
  EXPECT_EQ(bytes, std::string("\x02\0\0\0\x02\0\0\0A\xc8\x07\x08", 12));
  // Text lines are not padded: the header announces 2 values, yet the second line has one.
  EXPECT_EQ(Eavesdrop(TempPath("int_ascii"), FrameEavesdropperParams::ASCII,
                      {integer({65, 200}), integer({7})}),
            "2\n2\n65 200\n7\n");

  // Frames without values only: n frames of dimension 0.
  EXPECT_EQ(Eavesdrop(TempPath("empty"), FrameEavesdropperParams::BINARY,
                      {MakeFrame(0), MakeFrame(1)}),
            std::string("\x02\0\0\0\0\0\0\0", 8));
  // A run without frames still produces a file, with both counts 0.
  EXPECT_EQ(Eavesdrop(TempPath("none"), FrameEavesdropperParams::ASCII, {End()}),
            "0\n0\n");

  // A frame of another kind than the first is refused; the kept ones are
  // still written.
  std::vector<std::string> passed;
  Res end;
  const std::string mixed =
      Eavesdrop(TempPath("mixed"), FrameEavesdropperParams::ASCII,
                {MakeFrame(0, "", {1}), integer({1}), MakeFrame(2, "", {3})},
                &passed, &end);
  // Reading ends at the refused integer frame, so the float frame behind it is not reached either.
  EXPECT_THAT(passed, ElementsAre("0=1"));
  EXPECT_TRUE(end.Is(UNEXPECTED_INPUT));
  EXPECT_EQ(mixed, "1\n1\n1\n");
}

TEST(FrameEavesdropperStreamTest, InitAndWriteFailures) {
  speech::TestLogCapture log;
  FrameEavesdropperStream stream;
  EXPECT_TRUE(stream.Init(Params()).Is(INITIALIZATION_ERROR));
  EXPECT_THAT(log.Text(), HasSubstr("Params must contain FrameEavesdropperParmas extension"));
  EXPECT_TRUE(stream.Init(EavesdropperParams("", FrameEavesdropperParams::BINARY))
                  .Is(INITIALIZATION_ERROR));
  EXPECT_THAT(log.Text(), HasSubstr("Must specify a filename"));

  // Drops the messages of the failed Init calls, so that the last check sees those of the failed
  // write.
  log.Clear();
  // The directory in this path is not created, so opening the file fails.
  const std::string unwritable = TempPath("missing_dir") + "/frames.bin";
  {
    FrameEavesdropperStream bad;
    ASSERT_TRUE(bad.Init(EavesdropperParams(unwritable, FrameEavesdropperParams::BINARY)).ok());
    ASSERT_TRUE(bad.Connect(std::make_shared<ScriptedStream>(
                                std::vector<ObjectPtr>{MakeFrame(0, "", {1})}))
                    .ok());
    ReadAll(&bad);
    // Called directly because a destructor has no way to return the status.
    EXPECT_TRUE(bad.WriteFile().Is(FILE_WRITE_ERROR));
  }  // The destructor's failed write is logged; the process goes on.
  EXPECT_THAT(log.Text(), HasSubstr("Unable to open output file '" + unwritable + "'"));
}

}  // namespace
}  // namespace vesko
