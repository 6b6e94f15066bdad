#include "speech/vesko3/decoder/frame_buffer.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace vesko {
namespace {

std::shared_ptr<const Frame> MakeFrame(float value, int channels = 1) {
  auto f = std::make_shared<Frame>();
  f->num_channels = channels;
  f->dimension = 2;
  f->Resize();
  for (int c = 0; c < channels; ++c) {
    f->channels[c] = {value, value + c};
    f->channel_scalars[c] = value * 10 + c;
  }
  return f;
}

TEST(FrameBufferTest, RingKeepsTheNewestFramesByGlobalNumber) {
  FrameBuffer buffer(3);
  EXPECT_EQ(buffer.Dimension(), 0);
  EXPECT_EQ(buffer.NumChannels(), 0);
  for (int i = 0; i < 5; ++i) buffer.AddFrame(MakeFrame(i, 2));
  EXPECT_EQ(buffer.NumFrames(), 5);
  EXPECT_EQ(buffer.StartFrame(), 2);
  EXPECT_EQ(buffer.EndFrame(), 5);
  EXPECT_EQ(buffer.Dimension(), 2);
  EXPECT_EQ(buffer.NumChannels(), 2);
  std::vector<float> out;
  buffer.GetFrame(2, &out);
  EXPECT_EQ(out, (std::vector<float>{2, 2}));
  buffer.GetFrame(4, 1, &out);
  EXPECT_EQ(out, (std::vector<float>{4, 5}));
  const float* p = nullptr;
  EXPECT_EQ(buffer.GetFrameWithRegressionClass(3, 1, &p), 0);
  EXPECT_EQ(p[1], 4.0f);
  EXPECT_EQ(buffer.GetChannelValue(3, 1), 31.0f);

  // A class the frame does not have (a pipeline without the transform the
  // model needs) is a failed read, for the reader to report.
  buffer.AddFrame(MakeFrame(5, 1));
  EXPECT_EQ(buffer.NumChannels(), 2);  // of the oldest held frame
  EXPECT_NE(buffer.GetFrame(5, 1, &out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(buffer.GetFrameWithRegressionClass(5, 1, &p), 0);
  EXPECT_EQ(p, nullptr);

  buffer.Clear();
  EXPECT_EQ(buffer.NumFrames(), 6);  // the count stays
  EXPECT_EQ(buffer.StartFrame(), 6);
  buffer.AddFrame(MakeFrame(9));
  buffer.GetFrame(6, &out);
  EXPECT_EQ(out, (std::vector<float>{9, 9}));
}

// Frames of a ring may differ in width: each frame reports its own, while
// Dimension() is the oldest held frame's.
TEST(FrameBufferTest, EachFrameHasItsOwnWidth) {
  FrameBuffer buffer(3);
  auto narrow = std::make_shared<Frame>();
  narrow->SetDimension(1);
  auto bare = std::make_shared<Frame>();
  bare->channels.clear();
  buffer.AddFrame(MakeFrame(0));
  buffer.AddFrame(narrow);
  buffer.AddFrame(bare);
  EXPECT_EQ(buffer.Dimension(), 2);
  EXPECT_EQ(buffer.FrameDimension(0), 2);
  EXPECT_EQ(buffer.FrameDimension(1), 1);
  EXPECT_EQ(buffer.FrameDimension(2), 0);  // no channel to point at
}

TEST(FrameBufferDeathTest, UnheldFramesAndMissingOperations) {
  FrameBuffer buffer(2);
  for (int i = 0; i < 3; ++i) buffer.AddFrame(MakeFrame(i));
  std::vector<float> out;
  EXPECT_DEATH(buffer.GetFrame(0, &out), "frame 0 is not held");
  EXPECT_DEATH(buffer.FrameDimension(3), "frame 3 is not held");
  EXPECT_DEATH(buffer.FramePeriod(), "FramePeriod\\(\\) not implemented");
  EXPECT_DEATH(FrameBuffer(0), "Check failed: capacity > 0");
}

}  // namespace
}  // namespace vesko
