// The box tracker's duplicated-frame rule on rendered sequences: slow camera
// motion adds up and moves the boxes, a still camera with sensor noise
// leaves them where they are. Not threaded beyond the pipeline's workers, so
// outside the ThreadSanitizer run, whose pace the 660 analysed frames would
// not suit.
#include <algorithm>
#include <cmath>
#include <memory>

#include <opencv2/core.hpp>

#include "gtest/gtest.h"
#include "research/ar/vurn/actors/box_tracker_pipeline.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"

namespace vurn {
namespace actors {
namespace {

using video::stabilization::testing::RenderSequence;
using video::stabilization::testing::SequenceOptions;
using video::stabilization::testing::SyntheticSequence;

// Quarter-VGA frames: the threshold is in pixels of the analysed frame, and
// the smaller frame keeps the 660 frames cheap under the sanitizers.
SequenceOptions SmallOptions(int frames) {
  SequenceOptions o;
  o.width = 320;
  o.height = 240;
  o.frames = frames;
  o.dx = 0.0;
  o.dy = 0.0;
  return o;
}

// A pan slower than the duplicated-frame threshold (0.25 pixel RMS a frame)
// moves the boxes all the same: its motion adds up until it passes the
// threshold. Boxes followed 0.3 and 0.5 pixels a frame before, and stayed
// put at 0.2 and below.
TEST(BoxTrackerMotionTest, SlowPansAddUp) {
  for (const double speed : {0.05, 0.1, 0.15, 0.2, 0.3, 0.5}) {
    SequenceOptions o = SmallOptions(62);
    // Along both axes: (0.8, 0.6) x speed.
    o.dx = 0.8 * speed;
    o.dy = 0.6 * speed;
    const SyntheticSequence seq = RenderSequence(o);
    Pipeline p;
    p.Feed(seq, 0, 1);
    // Noted on frame 1, so 60 frames of motion up to frame 61.
    const int32_t id = p.boxes().Register(160, 120, 60, 45);
    p.Feed(seq, 1, 62);
    // The last frame once more: no motion, so the box the recognizer copies
    // is frame 61's whether the tracker has finished this one or not.
    p.Feed(FrameOf(seq.frames[61]));
    ASSERT_TRUE(p.boxes().GetTracked(id)) << speed;
    const double truth = 60 * speed;
    const double error = std::hypot(p.boxes().GetCenterX(id) - (160 + 0.8 * truth),
                                    p.boxes().GetCenterY(id) - (120 + 0.6 * truth));
    EXPECT_LE(error, 1.0 + 0.03 * truth)
        << speed << " pixels a frame: box at " << p.boxes().GetCenterX(id) << ", "
        << p.boxes().GetCenterY(id) << ", truth moved " << truth;
  }
}

// The other half of the threshold's purpose: on a still camera with sensor
// noise the boxes hold still, and the noise does not add up.
TEST(BoxTrackerMotionTest, StillNoisyCameraKeepsTheBox) {
  const SyntheticSequence seq = RenderSequence(SmallOptions(1));
  const cv::Mat& still = *seq.frames[0].mat_pointer();
  cv::RNG rng(11);
  Pipeline p;
  auto noisy = [&] {
    cv::Mat noise(still.size(), CV_16SC1);
    rng.fill(noise, cv::RNG::NORMAL, 0, 2.0);
    cv::Mat sum;
    still.convertTo(sum, CV_16SC1);
    sum += noise;
    cv::Mat out;
    sum.convertTo(out, CV_8UC1);
    return FrameOf(cvx::Mat(out));
  };
  p.Feed(noisy());
  const int32_t id = p.boxes().Register(160, 120, 60, 45);
  double worst = 0;
  for (int i = 1; i < 300; ++i) {
    p.Feed(noisy());
    const double off =
        std::hypot(p.boxes().GetCenterX(id) - 160, p.boxes().GetCenterY(id) - 120);
    worst = std::max(worst, off);
  }
  ASSERT_TRUE(p.boxes().GetTracked(id));
  EXPECT_LE(worst, 0.5) << "box at " << p.boxes().GetCenterX(id) << ", "
                        << p.boxes().GetCenterY(id);
}

}  // namespace
}  // namespace actors
}  // namespace vurn
