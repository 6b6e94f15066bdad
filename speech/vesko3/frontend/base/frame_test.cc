/*
 * Tests how a Frame sizes its channels, how FramePool recycles frames, and how signals compare and
 * print. The sizing and equality tests run over tables of cases: each sizing case changes a new
 * frame and then has every public size and buffer checked, so a rule that disturbs an unrelated
 * field shows up as well. The failure messages carry the case or signal name, because the loops
 * share one set of expectations.
 */
#include "speech/vesko3/frontend/base/frame.h"

#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {
namespace {

TEST(FrameTest, DefaultAndResize) {
  Frame f;
  EXPECT_EQ(f.dimension, 0);
  EXPECT_EQ(f.Dimension(), 0);
  ASSERT_EQ(f.channels.size(), 1u);
  EXPECT_TRUE(f.channels[0].empty());
  EXPECT_EQ(f.channel_scalars, std::vector<float>{0.0f});

  // Resize brings the buffers in line with the two fields set here: 3 channels of 4 zeros, and 3
  // scalars.
  f.num_channels = 3;
  f.dimension = 4;
  f.Resize();
  ASSERT_EQ(f.channels.size(), 3u);
  for (const auto& c : f.channels) EXPECT_EQ(c, std::vector<float>(4, 0.0f));
  EXPECT_EQ(f.channel_scalars, std::vector<float>(3, 0.0f));

  // Dropping to one channel must leave the values of channel 0 alone, since dimension is still 4.
  f.channels[0] = {1, 2, 3, 4};
  f.num_channels = 1;
  f.Resize();
  ASSERT_EQ(f.channels.size(), 1u);
  EXPECT_EQ(f.channels[0], (std::vector<float>{1, 2, 3, 4}));

  // Cutting to 2 discards the values 3 and 4, so growing to 3 appends a 0 and does not bring the
  // old 3 back.
  f.SetDimension(2);
  EXPECT_EQ(f.channels[0], (std::vector<float>{1, 2}));
  f.SetDimension(3);
  EXPECT_EQ(f.channels[0], (std::vector<float>{1, 2, 0}));
}

// SetDimension(40) sizes channel 0, yet the five integer entries added afterwards decide what
// Dimension() returns.
TEST(FrameTest, IntegerFrameDimension) {
  Frame f;
  f.SetDimension(40);
  f.int_frame_.assign(5, 1);
  EXPECT_EQ(f.Dimension(), 5);
}

// The frame's sizing rules as the network scorers rely on them: Dimension()
// follows int_frame_ or channel 0, never the dimension field alone.
TEST(FrameTest, SizingRules) {
  // Here size is what Dimension() must return and dimension is the raw field. They differ when a
  // buffer is changed directly: the last row expects 40 and 0.
  struct Case {
    const char* name;
    std::function<void(Frame*)> act;
    int32_t size;
    int32_t dimension;
    std::vector<std::vector<float>> channels;
    std::vector<float> scalars;
  };
  const Case cases[] = {
      {"new frame", [](Frame*) {}, 0, 0, {{}}, {0.0f}},
      {"three channels of five",
       [](Frame* f) {
         f->num_channels = 3;
         f->SetDimension(5);
       },
       5, 5, {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, {0, 0, 0}},
      {"lowering the channel count keeps the first channels",
       [](Frame* f) {
         f->num_channels = 3;
         f->SetDimension(2);
         f->channels[0] = {1, 2};
         f->channels[1] = {3, 4};
         // The scalar of a surviving channel must outlast Resize too: 0.5 stays at position 1 when
         // the count falls from 3 to 2.
         f->channel_scalars[1] = 0.5f;
         f->num_channels = 2;
         f->Resize();
       },
       2, 2, {{1, 2}, {3, 4}}, {0.0f, 0.5f}},
      {"shrinking to 4 then growing to 8",
       [](Frame* f) {
         *f->MutableFrame() = {1, 2, 3, 4, 5, 6};
         // The six values went straight into channel 0. This call drops 5 and 6, and the growth to
         // 8 must fill positions 4 to 7 with zeros instead of exposing them again.
         f->SetDimension(4);
         EXPECT_EQ(f->GetFrame(), (std::vector<float>{1, 2, 3, 4}));
         f->SetDimension(8);
       },
       8, 8, {{1, 2, 3, 4, 0, 0, 0, 0}}, {0.0f}},
      {"int_frame_ defines the size",
       [](Frame* f) {
         // Channel 0 keeps its 13 floats while Dimension() reports the 7 integers, and the
         // dimension field stays 0 because SetDimension is not called.
         f->channels[0].assign(13, 1.0f);
         f->int_frame_.assign(7, 2);
       },
       7, 0, {std::vector<float>(13, 1.0f)}, {0.0f}},
      {"channel 0 resized directly",
       [](Frame* f) { f->MutableFrame()->resize(40); },
       40, 0, {std::vector<float>(40, 0.0f)}, {0.0f}},
  };
  for (const Case& c : cases) {
    Frame f;
    c.act(&f);
    EXPECT_EQ(f.Dimension(), c.size) << c.name;
    EXPECT_EQ(f.dimension, c.dimension) << c.name;
    EXPECT_EQ(f.channels, c.channels) << c.name;
    EXPECT_EQ(f.channel_scalars, c.scalars) << c.name;
    EXPECT_EQ(f.timestamp, 0) << c.name;
    EXPECT_EQ(f.index, 0) << c.name;
  }
}

TEST(FrameDeathTest, SetDimensionOnIntegerFrame) {
  Frame f;
  f.int_frame_.assign(5, 1);
  // The statement runs in a child process, so the failed check ends that process and not the test
  // run. The doubled backslashes make the parentheses and the dot literal in the pattern.
  EXPECT_DEATH(f.SetDimension(3),
               "frame:37 Check failed: int_frame_.size\\(\\) == 0 \\(5 vs\\. 0\\)");
}

// A frame comes back from the pool, once its last reference is gone, in the
// state of a new Frame with the new tag, whatever its previous user changed;
// a frame still referenced is never handed out again.
TEST(FramePoolTest, ReusedFramesStartFresh) {
  FramePool pool;
  auto first = pool.New("a");
  EXPECT_EQ(first->tag(), "a");
  first->num_channels = 2;
  first->SetDimension(400);
  first->channels[1][3] = 5.0f;
  first->channel_scalars[1] = 2.0f;
  first->index = 7;
  first->timestamp = 99;
  // Remembered so that the end of the test can tell whether the same storage came back.
  const float* buffer = first->channels[0].data();
  auto held = pool.New("held");
  EXPECT_NE(held.get(), first.get());
  // This drops the last reference, which lets the pool hand the frame out again; while first was
  // alive, the second New had to return another frame.
  first.reset();

  // The previous user left 2 channels, index 7 and timestamp 99; the expectations below want the
  // defaults of a new Frame back.
  auto again = pool.New("");
  EXPECT_EQ(again->tag(), "");
  EXPECT_EQ(again->index, 0);
  EXPECT_EQ(again->timestamp, 0);
  EXPECT_EQ(again->dimension, 0);
  EXPECT_EQ(again->num_channels, 1);
  ASSERT_EQ(again->channels.size(), 1u);
  EXPECT_TRUE(again->channels[0].empty());
  EXPECT_TRUE(again->int_frame_.empty());
  EXPECT_EQ(again->channel_scalars, std::vector<float>{0.0f});
  // The recycled channel is empty but keeps its capacity, so growing to the earlier size of 400
  // needs no new allocation and the address stays the same.
  again->SetDimension(400);
  EXPECT_EQ(again->channels[0], std::vector<float>(400, 0.0f));
  EXPECT_EQ(again->channels[0].data(), buffer);  // the buffer was kept
  EXPECT_EQ(held->tag(), "held");

  // Frames may outlive their pool, and more frames than the pool keeps may
  // come back at once.
  std::vector<std::shared_ptr<TaggedObject<Frame>>> many;
  {
    FramePool short_lived;
    for (int i = 0; i < 100; ++i) many.push_back(short_lived.New("x"));
  }
  // The 100 frames are released only now, after the destructor of their pool has run, so releasing
  // them must not touch the pool.
  many.clear();
}

TEST(SignalTest, Equality) {
  struct Case {
    std::shared_ptr<Signal> a, b;
    bool equal;
  };
  // The rows cover equal and unequal fields, a field that is left out of the comparison (reset
  // times 10 and 99 are equal), different classes, and null.
  const Case cases[] = {
      {std::make_shared<UtteranceStartSignal>(-1), std::make_shared<UtteranceStartSignal>(-1), true},
      {std::make_shared<UtteranceStartSignal>(-1), std::make_shared<UtteranceStartSignal>(0), false},
      {std::make_shared<FlushSignal>(true), std::make_shared<FlushSignal>(false), false},
      {std::make_shared<FlushSignal>(true), std::make_shared<FlushSignal>(true), true},
      {std::make_shared<AudioResetSignal>(10), std::make_shared<AudioResetSignal>(99), true},
      {std::make_shared<EmptyFrameSignal>(5), std::make_shared<EmptyFrameSignal>(6), false},
      {std::make_shared<UtteranceStartSignal>(), std::make_shared<UtteranceEndSignal>(), false},
      {std::make_shared<UtteranceEndSignal>(), std::make_shared<UtteranceEndSignal>(), true},
      {std::make_shared<ClusterStartSignal>(), std::make_shared<ClusterEndSignal>(), false},
      {std::make_shared<UtteranceEndSignal>(), nullptr, false},
  };
  for (const Case& c : cases) {
    // In the last row b is null, so this passes a null pointer to Equals; a is dereferenced and
    // must be set in every row.
    EXPECT_EQ(c.a->Equals(c.b.get()), c.equal) << c.a->Name();
  }
}

// The name has 18 characters, so a width of 22 leaves 4 fill characters, placed on the left by the
// default alignment.
TEST(SignalTest, PrintsNameWithWidth) {
  std::ostringstream os;
  os.width(22);
  os.fill('.');
  os << UtteranceEndSignal();
  EXPECT_EQ(os.str(), "....UtteranceEndSignal");
}

}  // namespace
}  // namespace vesko
