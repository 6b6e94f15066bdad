// Region-flow computation: tracking, block-based inlier selection, output
// and the blur score, on rendered sequences with known motion.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/region_flow_computation.h"
#include "video/content_analysis/motion_stabilization/testing/region_flow_computation_peer.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a predefined macro, Clang through __has_feature. The feature
// query sits in its own nested #if because a preprocessor without __has_feature could not parse it
// in a combined condition.
#define CAMTRACK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CAMTRACK_UNDER_TSAN 1
#endif
#endif

namespace video {
namespace stabilization {
namespace {

using Options = RegionFlowComputationOptions;

// The loops' mode outside the invoker-mode cases: under ThreadSanitizer the
// pool, since the OpenMP runtime is not instrumented.
#ifdef CAMTRACK_UNDER_TSAN
constexpr int kDefaultInvokerMode = PARALLEL_INVOKER_THREAD_POOL;
#else
constexpr int kDefaultInvokerMode = PARALLEL_INVOKER_OPENMP;
#endif
// The initializer runs during static initialization, before any test body, so each test starts in
// this mode. The comma expression makes a void or otherwise unused call usable as an initializer.
[[maybe_unused]] const bool kModeSet = (SetParallelInvokerMode(kDefaultInvokerMode), true);

// Returns a reference to the wrapped matrix, not a copy, so the cvx::Mat must outlive its use.
// Writing through the same pointer changes the wrapped image itself.
const cv::Mat& AsCv(const cvx::Mat& m) { return *m.mat_pointer(); }

// (dx, dy) is the scene's motion from each frame to the next in input pixels, so forward flow has
// this sign and backward flow the opposite one.
testing::SyntheticSequence Translation(double dx, double dy, int frames, int width = 320,
                                       int height = 240) {
  testing::SequenceOptions s;
  s.width = width;
  s.height = height;
  s.frames = frames;
  s.dx = dx;
  s.dy = dy;
  return testing::RenderSequence(s);
}

Options GreyOptions() {
  Options o;
  o.set_image_format(Options::FORMAT_GRAYSCALE);
  return o;
}

// Endpoint errors of a list against the truth; `forward` says whether the
// locations lie in the older frame.
std::vector<double> EndpointErrors(const RegionFlowFeatureList& list,
                                   const testing::Transform& older_to_newer, bool forward) {
  // The error is the distance between where the flow vector ends and where the truth puts that
  // point. With motion (3, -2), a forward feature at (100, 100) should end at (103, 98), and a
  // backward one at (103, 98) should end at (100, 100).
  const testing::Transform& t = older_to_newer;
  std::vector<double> errors;
  for (const RegionFlowFeature& f : list.feature()) {
    double ex, ey;
    if (forward) {
      const auto m = testing::Apply(t, f.x(), f.y());
      ex = m[0];
      ey = m[1];
    } else {
      // Translations only: the older location is p - t.
      ex = f.x() - t[2];
      ey = f.y() - t[5];
    }
    errors.push_back(std::hypot(f.x() + f.dx() - ex, f.y() + f.dy() - ey));
  }
  return errors;
}

// Takes a copy because nth_element reorders, and the caller still needs errors[k] to match feature
// k. For an even count it returns the upper of the two middle values. The input must not be empty,
// since v[0] would then be read out of bounds.
double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// ---------------------------------------------------------------------------
// Tracking accuracy and output directions

TEST(RegionFlowTest, TranslationsInEveryDirection) {
  struct Case {
    TrackingOptions::FlowDirection internal, output;
    // The expected offset from the frame holding the locations to the other one depends on the
    // output direction alone: 1 for backward, -1 for forward.
    int offset;
  };
  // The last two rows track one way and report the other, so they also cover the conversion, which
  // must move the locations to the other frame and negate the flow.
  const Case directions[] = {
      {TrackingOptions::BACKWARD, TrackingOptions::BACKWARD, 1},
      {TrackingOptions::FORWARD, TrackingOptions::FORWARD, -1},
      {TrackingOptions::FORWARD, TrackingOptions::BACKWARD, 1},
      {TrackingOptions::BACKWARD, TrackingOptions::FORWARD, -1},
  };
  // One motion in whole pixels and one with fractions, so subpixel tracking is covered too.
  for (const auto& motion : {std::pair<double, double>{3, -2}, {1.25, -0.5}}) {
    const testing::SyntheticSequence seq = Translation(motion.first, motion.second, 3);
    for (const Case& c : directions) {
      SCOPED_TRACE(::testing::Message() << motion.first << " " << c.internal << c.output);
      Options o = GreyOptions();
      o.set_downsample_mode(Options::DOWNSAMPLE_BY_FACTOR);
      o.mutable_tracking_options()->set_internal_tracking_direction(c.internal);
      o.mutable_tracking_options()->set_output_flow_direction(c.output);
      RegionFlowComputation rfc(o, 320, 240);
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[i]), 100 + i));
        std::unique_ptr<RegionFlowFeatureList> list =
            rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
        // The first frame has no predecessor and so no motion to compare. Its list is still
        // retrieved, as for the later frames.
        if (i == 0) continue;
        // Besides checking the yield, this guards Median and feature(0) below, both of which need
        // a non-empty list.
        ASSERT_GT(list->feature_size(), 30);
        EXPECT_FALSE(list->unstable());
        EXPECT_EQ(list->reference_frame_offset(), c.offset);
        const bool forward = c.output == TrackingOptions::FORWARD;
        const std::vector<double> errors =
            EndpointErrors(*list, seq.from_previous[i], forward);
        // The typical feature must be much more accurate than the 0.5 px allowed to a single one
        // further down.
        EXPECT_LT(Median(errors), 0.1);
        // Lucas-Kanade windows that reach past the frame read the pyramid's
        // reflected border, not the scene: the 0.5 px bound holds a window
        // (21 tracking pixels, 42 input pixels) inside the frame.
        for (int k = 0; k < list->feature_size(); ++k) {
          const RegionFlowFeature& f = list->feature(k);
          // For the 320 x 240 frame this keeps x in 21..298 and y in 21..218. Both ends of the
          // flow are tested, since tracking reads a window in each frame.
          const float margin = 21;
          auto inside = [&](float x, float y) {
            return x >= margin && x <= 319 - margin && y >= margin && y <= 239 - margin;
          };
          if (!inside(f.x(), f.y()) || !inside(f.x() + f.dx(), f.y() + f.dy())) continue;
          EXPECT_LT(errors[k], 0.5) << f.x() << "," << f.y();
        }
        // For motion (3, -2) forward flow is (3, -2) and backward flow (-3, 2).
        const float sign = forward ? 1 : -1;
        EXPECT_NEAR(list->feature(0).dx(), sign * motion.first, 0.5);
        EXPECT_NEAR(list->feature(0).dy(), sign * motion.second, 0.5);
        // The timestamp is that of the frame holding the locations.
        EXPECT_EQ(list->timestamp(), forward ? 100 + i - 1 : 100 + i);
      }
    }
  }
}

TEST(RegionFlowTest, FeatureIdsAndStaticFrames) {
  const testing::SyntheticSequence moving = Translation(2, 1, 3);
  RegionFlowComputation rfc(GreyOptions(), 320, 240);
  // Ids start at 1 and run on from list to list without gaps, so one counter spans all frames and
  // is not reset in the loop.
  int next_id = 1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rfc.AddImage(AsCv(moving.frames[i]), i));
    auto list = rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    for (const RegionFlowFeature& f : list->feature()) EXPECT_EQ(f.feature_id(), next_id++);
    EXPECT_FALSE(list->static_frame());
  }
  // next_id is one more than the number of features seen, so this asks for at least 60 and keeps
  // the id check from passing on empty lists.
  EXPECT_GT(next_id, 60);
  // The same frame again: zero motion.
  ASSERT_TRUE(rfc.AddImage(AsCv(moving.frames[2]), 3));
  auto still = rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
  ASSERT_GT(still->feature_size(), 30);
  EXPECT_TRUE(still->static_frame());
  // The numbering also carries on into the list of a static frame.
  EXPECT_EQ(still->feature(0).feature_id(), next_id);
}

// 31 frames form 30 pairs, so a track that survives the whole sequence is counted 30 times. A
// track lost and started again gets a new id and falls short.
TEST(RegionFlowTest, LongTracksPersist) {
  const testing::SyntheticSequence seq = Translation(1, 0.5, 31);
  Options o = GreyOptions();
  o.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_LONG_TRACKS);
  RegionFlowComputation rfc(o, 320, 240);
  std::map<int, int> frames_per_track;
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[i]), i));
    auto list = rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    EXPECT_TRUE(list->long_tracks());
    for (const RegionFlowFeature& f : list->feature()) {
      // Rules out -1, the default that stands for no track. Such features would otherwise all be
      // counted under one key.
      EXPECT_GE(f.track_id(), 0);
      ++frames_per_track[f.track_id()];
    }
  }
  const int full_length = static_cast<int>(
      std::count_if(frames_per_track.begin(), frames_per_track.end(),
                    [](const auto& entry) { return entry.second == 30; }));
  EXPECT_GT(full_length, 20);
}

TEST(RegionFlowTest, BlockSelectionOutvotesAMovingSquare) {
  testing::SequenceOptions s;
  s.width = 320;
  s.height = 240;
  s.frames = 2;
  s.dx = 2;
  s.dy = 0;
  s.moving_square = true;
  s.square_dx = -6;
  s.square_dy = 5;
  const testing::SyntheticSequence seq = testing::RenderSequence(s);
  RegionFlowComputation rfc(GreyOptions(), 320, 240);
  ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), 0));
  rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
  ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[1]), 1));
  auto list = rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
  // A minimum count is needed here, because the distance check in the loop would pass on an empty
  // list.
  ASSERT_GT(list->feature_size(), 30);
  // The square moves by (-6, 5) in the frame: backward flow (6, -5). None
  // of its features survives; mixed ones at its edge may.
  int background = 0;
  for (const RegionFlowFeature& f : list->feature()) {
    EXPECT_GT(std::hypot(f.dx() - 6, f.dy() + 5), 3) << f.x() << "," << f.y();
    // The background moves by (2, 0), so its backward flow is (-2, 0), and dx + 2 and dy measure
    // the deviation from it.
    if (std::hypot(f.dx() + 2, f.dy()) < 0.5) ++background;
  }
  // Integer arithmetic: with 35 features 35 * 9 / 10 is 31, so at least 32 must follow the
  // background.
  EXPECT_GT(background, list->feature_size() * 9 / 10);
}

// ---------------------------------------------------------------------------
// Tracking edge cases

TEST(RegionFlowTest, TrackFeaturesEdgeCases) {
  const testing::SyntheticSequence seq = Translation(3, 0, 2, 160, 120);
  Options o = GreyOptions();
  // With blur off, a rendered frame copied straight into a record below stays comparable with one
  // that went through AddImage.
  o.set_tracking_frame_blur_sigma(0);
  RegionFlowComputation rfc(o, 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), 0));
  ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[1]), 1));
  // Slot 0 holds the older record and slot 1 the newer. These are references into the queue, so
  // edits to d1 and d2 act on the computation's own state.
  FrameTrackingData& d1 = *peer.queue()[0];
  FrameTrackingData& d2 = *peer.queue()[1];

  // No features: nothing changes, not even the age.
  d1.Reset();
  d2.Reset();
  // A marker feature and an age of 4 make any write to d2 visible. The results start with three
  // entries to show that they are emptied even when there is nothing to track.
  d2.AddFeature({5, 5}, -1, nullptr, 0);
  d2.frames_since_extraction = 4;
  TrackedFeatureList results(3);
  bool gain = false;
  peer.TrackFeatures(&d1, &d2, &gain, nullptr, &results);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(d2.features.size(), 1u);
  EXPECT_EQ(d2.frames_since_extraction, 4);

  // A corner moved to x = 159.5 (input width - 0.5) stays in the record
  // only; one in the middle is output.
  d1.Reset();
  // d1 was reset, so this finds real corners in the first frame again. Tracking needs texture
  // around a point, which made-up positions might not have.
  peer.ExtractFeatures(nullptr, &d1);
  const auto by_x = [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; };
  const cv::Point2f right = *std::max_element(d1.features.begin(), d1.features.end(), by_x);
  ASSERT_GT(right.x, 150);
  cv::Point2f middle = d1.features[0];
  for (const cv::Point2f& p : d1.features) {
    if (std::fabs(p.x - 80) < std::fabs(middle.x - 80)) middle = p;
  }
  // The whole scene shifts so that the rightmost corner lands on 159.5: from x = 152 that is 7.5
  // px. The bound of 150 above keeps the shift below 9.5 px, so the middle corner stays well
  // inside.
  const testing::SyntheticSequence to_edge = Translation(159.5 - right.x, 0, 2, 160, 120);
  AsCv(to_edge.frames[1]).copyTo(*d2.frame.mat_pointer());
  // The pixels of d2 were just replaced, so its level count is zeroed to keep a pyramid of the
  // earlier pixels from being used.
  d2.lk_pyramid_levels = 0;
  // Leaves exactly two features at known indices: 0 is the middle corner, 1 the one bound for the
  // edge.
  d1.Reset();
  d1.AddFeature(middle, -1, nullptr, 0.5f);
  d1.AddFeature(right, -1, nullptr, 0.5f);
  d1.frames_since_extraction = 0;
  d2.Reset();
  peer.TrackFeatures(&d1, &d2, &gain, nullptr, &results);
  ASSERT_EQ(d2.features.size(), 2u);
  EXPECT_GT(d2.features[1].x, 159.0f);  // past the last column
  EXPECT_LT(d2.features[1].x, 160.0f);
  // The edge feature is in d2, where it can be tracked on, but not in the output. The output point
  // is the location in d1, before the motion.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].point, middle);
  EXPECT_EQ(d2.source, &d1);
  EXPECT_EQ(d2.frames_since_extraction, 1);
  // The ids are indices into the feature list of d1, the record that source points to.
  EXPECT_EQ(d2.feature_source_ids, (std::vector<int>{0, 1}));
}

TEST(RegionFlowTest, LongTrackMotionRatios) {
  struct Case {
    double motion;
    float track_motion;
    bool keeps_id;
  };
  // At a track motion of 4 the cut lies near a factor of five: 19.5 / 4 is 4.9 and passes, 20.6 /
  // 4 is 5.15 and fails. At 0.1 a plain ratio would reject 4.6 px (46 times), yet it passes and
  // 5.6 px does not, so very small track motions are not used as they are.
  const Case cases[] = {{19.5, 4, true}, {20.6, 4, false}, {4.6, 0.1f, true}, {5.6, 0.1f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.motion);
    const testing::SyntheticSequence seq = Translation(c.motion, 0, 2);
    Options o = GreyOptions();
    o.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_LONG_TRACKS);
    // The feature below has no reference patch, and only the motion test should decide whether the
    // id is kept.
    o.set_verify_long_features(false);
    RegionFlowComputation rfc(o, 320, 240);
    RegionFlowComputationTestPeer peer(&rfc);
    ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), 0));
    // Adding the same frame twice just creates the second record. Its pixels are then replaced by
    // the moved frame and its features cleared, so the test controls all that TrackFeatures sees.
    ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), 1));  // queue of two records
    FrameTrackingData& d1 = *peer.queue()[0];
    FrameTrackingData& d2 = *peer.queue()[1];
    cv::Mat& frame2 = *d2.frame.mat_pointer();
    AsCv(seq.frames[1]).copyTo(frame2);
    d2.lk_pyramid_levels = 0;
    d1.Reset();
    d2.Reset();
    const int id = peer.long_tracks()->AddTrack(0, c.track_motion);
    d1.AddFeature({100, 120}, id, nullptr, 0.5f);
    TrackedFeatureList results;
    bool gain = false;
    peer.TrackFeatures(&d1, &d2, &gain, nullptr, &results);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NEAR(results[0].flow.x, c.motion, 0.2);
    // A jump does not drop the feature. It is still output, but under another track id and with
    // flag 1 to mark the break.
    EXPECT_EQ(results[0].track_id == id, c.keeps_id);
    EXPECT_EQ(results[0].flags, c.keeps_id ? 0 : 1);
    if (c.keeps_id) {
      // The stored motion is averaged half and half with the new one: 0.5 * 4 + 0.5 * 19.5 =
      // 11.75.
      EXPECT_NEAR(peer.long_tracks()->FindTrack(id)->motion,
                  0.5 * c.track_motion + 0.5 * c.motion, 0.2);
    }
  }
}

TEST(RegionFlowTest, StaticSceneKeepsIds) {
  // One rendered frame is enough, since it is added four times. With a single frame the step (2,
  // 1) is not used between inputs.
  const testing::SyntheticSequence seq = Translation(2, 1, 1);
  Options o = GreyOptions();
  o.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_LONG_TRACKS);
  RegionFlowComputation rfc(o, 320, 240);
  RegionFlowComputationTestPeer peer(&rfc);
  std::vector<std::set<int>> ids;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), i));
    auto list = rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    std::set<int> frame_ids;
    for (const RegionFlowFeature& f : list->feature()) frame_ids.insert(f.track_id());
    // The first frame is skipped because it has no pair, so ids[0] belongs to the second image.
    if (i > 0) ids.push_back(frame_ids);
  }
  // ids[0] is the reference for the comparisons below, which would mean little between empty sets.
  ASSERT_GT(ids[0].size(), 30u);
  // The same tracks carry on; none was measured.
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);
  // -1 marks a track whose motion has not been measured. Storing 0 instead would feed the static
  // frames into the motion comparison once the scene moves again.
  for (const auto& [id, info] : peer.long_tracks()->tracks()) EXPECT_EQ(info.motion, -1.0f);
}

TEST(RegionFlowTest, PatchCheckShareNeedsElevenFeatures) {
  const testing::SyntheticSequence seq = Translation(1, 0, 2);
  Options o = GreyOptions();
  o.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_LONG_TRACKS);
  RegionFlowComputation rfc(o, 320, 240);
  RegionFlowComputationTestPeer peer(&rfc);
  ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), 0));
  ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[1]), 1));
  FrameTrackingData& d1 = *peer.queue()[0];
  FrameTrackingData& d2 = *peer.queue()[1];
  // All features fail in both rounds and none is output, but the rejected share is reported only
  // from 11 on: 10 of 10 gives 0, 11 of 11 gives 1.
  for (int count : {10, 11}) {
    SCOPED_TRACE(count);
    d1.Reset();
    d2.Reset();
    // Reference patches that match nothing: every feature fails the check.
    cvx::Mat white(10, 10, CV_8UC1);
    white.mat_pointer()->setTo(255);
    for (int k = 0; k < count; ++k) {
      // The points lie 20 px apart on one row. The eleventh is at x = 240, still well inside the
      // 320 px frame, so none is lost at a border.
      d1.AddFeature({40.0f + 20 * k, 120}, -1, &white, 0.5f);
    }
    TrackedFeatureList results;
    bool gain = false;
    // Starts at a value no share can have, so the check also shows that the call writes it for
    // both counts.
    float rejected = -1;
    peer.TrackFeatures(&d1, &d2, &gain, &rejected, &results);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(rejected, count >= 11 ? 1.0f : 0.0f);
  }
}

TEST(RegionFlowTest, BackwardCheckDropsAnOccludedRegion) {
  // The second frame hides the right third behind a flat panel; features
  // of the first frame are tracked into it.
  const testing::SyntheticSequence seq = Translation(2, 1, 2);
  // Cloned because AsCv refers to the sequence's own pixels, which setTo would otherwise paint
  // over.
  cv::Mat occluded = AsCv(seq.frames[1]).clone();
  occluded.colRange(210, 320).setTo(90);
  auto occluded_sources = [&](bool check) {
    Options o = GreyOptions();
    o.mutable_tracking_options()->set_internal_tracking_direction(TrackingOptions::FORWARD);
    o.mutable_tracking_options()->set_output_flow_direction(TrackingOptions::FORWARD);
    o.set_backward_check_all_features(check);
    // Keeps block selection from removing the bad tracks itself, so the difference between the two
    // runs comes from the backward check alone.
    o.set_keep_all_tracked_features(true);
    RegionFlowComputation rfc(o, 320, 240);
    // The ASSERT macros return without a value, which a lambda returning int does not allow, hence
    // EXPECT here.
    EXPECT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), 0));
    rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    EXPECT_TRUE(rfc.AddImage(occluded, 1));
    auto list = rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    EXPECT_GT(list->feature_size(), 20);
    int hidden = 0;
    for (const RegionFlowFeature& f : list->feature()) {
      // Forward output places x in the first frame, and adding the motion of 2 gives the place in
      // the second. The panel starts at 210, and the bound of 215 leaves out features at its very
      // edge.
      if (f.x() + 2 > 215) ++hidden;
    }
    return hidden;
  };
  // Without the check some features must appear behind the panel, or the zero in the next line
  // would prove nothing.
  EXPECT_GT(occluded_sources(false), 5);
  EXPECT_EQ(occluded_sources(true), 0);
}

// ---------------------------------------------------------------------------
// Block-based inlier selection

struct Flows {
  TrackedFeatureList features;
  // One cell holding every feature.
  std::vector<TrackedFeatureView> OneCell() {
    // The view holds pointers into features. Add may reallocate that vector, so all flows must be
    // added before this call, and the struct must outlive any inliers taken from it.
    std::vector<TrackedFeatureView> grid(1);
    for (TrackedFeature& f : features) grid[0].push_back(&f);
    return grid;
  }
  void Add(int count, float dx, float dy, float spread = 0) {
    for (int i = 0; i < count; ++i) {
      TrackedFeature f;
      // x equals the index, so every point is distinct. With a spread the flows step apart: Add(7,
      // 0, 0, 25) gives 0, 25 and so on up to 150.
      f.point = {static_cast<float>(features.size()), 0};
      f.flow = {dx + spread * i, dy};
      features.push_back(f);
    }
  }
};

TEST(RegionFlowTest, RegionInlierCases) {
  RegionFlowComputation rfc(GreyOptions(), 320, 240);
  RegionFlowComputationTestPeer peer(&rfc);
  TrackedFeatureView inliers;
  {
    Flows one;
    one.Add(8, 1, 1);
    peer.DetermineRegionInliers(one.OneCell(), &inliers);
    EXPECT_EQ(inliers.size(), 8u);
  }
  {
    // Two motions share a cell. The smaller group of 6 exceeds the minimum of 3, so it is found as
    // a second set after the first has been taken out, and the larger group comes first in the
    // result.
    Flows groups;
    groups.Add(10, 0, 0);
    groups.Add(6, 40, 0);
    const auto grid = groups.OneCell();
    EXPECT_EQ(peer.MinFeatureInliers(grid), 3);
    peer.DetermineRegionInliers(grid, &inliers);
    ASSERT_EQ(inliers.size(), 16u);
    EXPECT_EQ(inliers[0], &groups.features[0]);
    EXPECT_EQ(inliers[10], &groups.features[10]);
  }
  {
    Flows scattered;
    // Neighbouring flows are 25 px apart, beyond the tolerance of any sample, so each one agrees
    // only with itself and no set reaches the minimum size.
    scattered.Add(7, 0, 0, 25);
    peer.DetermineRegionInliers(scattered.OneCell(), &inliers);
    EXPECT_TRUE(inliers.empty());
  }
  {
    // 2 px apart is not within 2 px; a sample moving 30 px widens to 3 px.
    Flows thresholds;
    thresholds.Add(4, 0, 0);
    thresholds.Add(4, 2, 0);
    thresholds.Add(4, 30, 0);
    thresholds.Add(4, 32.9f, 0);
    Options o = GreyOptions();
    // With a single set only the best-supported motion is returned. The 200 rounds make it
    // practically certain that a sample of that group is drawn, and a minimum of 1 keeps size from
    // deciding.
    o.set_consensus_sets_per_cell(1);
    o.set_sampling_rounds_per_cell(200);
    o.set_min_consensus_features(1);
    RegionFlowComputation one_set(o, 320, 240);
    RegionFlowComputationTestPeer one_peer(&one_set);
    one_peer.DetermineRegionInliers(thresholds.OneCell(), &inliers);
    // Flows 0 and 2 are exactly 2 px apart and stay separate groups of 4. Flows 30 and 32.9 differ
    // by 2.9, below 3, and join into 8, the first of them at index 8.
    EXPECT_EQ(inliers.size(), 8u);
    EXPECT_EQ(inliers[0], &thresholds.features[8]);
  }
  {
    Options o = GreyOptions();
    // With no sets to look for, even eight identical flows give no inliers.
    o.set_consensus_sets_per_cell(0);
    RegionFlowComputation none(o, 320, 240);
    RegionFlowComputationTestPeer none_peer(&none);
    Flows one;
    one.Add(8, 1, 1);
    none_peer.DetermineRegionInliers(one.OneCell(), &inliers);
    EXPECT_TRUE(inliers.empty());
  }
  // The abort happens in a child process, so the test itself goes on. The message is matched as a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH(peer.MinFeatureInliers({}),
               "Check failed: !region_feature_map.empty\\(\\) Empty grid passed. Check input "
               "dimensions");
}

TEST(RegionFlowTest, GridsAndVotes) {
  // One steady flow over the frame: each grid votes once.
  TrackedFeatureList base;
  // 20 rows by 26 columns give 520 features of equal flow. The outlier added afterwards stays
  // last, where back() finds it.
  for (int y = 10; y < 240; y += 12) {
    for (int x = 10; x < 320; x += 12) {
      TrackedFeature f;
      f.point = {static_cast<float>(x), static_cast<float>(y)};
      f.flow = {1, 1};
      base.push_back(f);
    }
  }
  TrackedFeature outlier;
  outlier.point = {100, 100};
  outlier.flow = {30, -20};
  // An unusual weight, so that a vote or a reset applied to the outlier would show at the end.
  outlier.irls_weight = 0.25f;
  base.push_back(outlier);
  for (int overlap : {0, 1, 3}) {
    SCOPED_TRACE(overlap);
    Options o = GreyOptions();
    o.set_grid_overlap_count(overlap);
    RegionFlowComputation rfc(o, 320, 240);
    RegionFlowComputationTestPeer peer(&rfc);
    // A fresh copy for each run, because SelectInliers writes votes and counts into the features.
    // The inliers point into this copy.
    TrackedFeatureList features = base;
    TrackedFeatureView inliers;
    peer.SelectInliers(false, &features, &inliers);
    // overlap^2 grids per block level, two levels.
    const int grids = overlap * overlap * 2;
    EXPECT_EQ(inliers.size(), grids == 0 ? 0u : base.size() - 1);
    // A first selection gives 2 votes, each further grid 1; shifted grids
    // empty their sparse border cells, so only interior features get all.
    int full = 0;
    for (TrackedFeature* f : inliers) {
      if (overlap == 1) EXPECT_EQ(f->irls_weight, 3);
      EXPECT_GE(f->irls_weight, 2);
      EXPECT_LE(f->irls_weight, grids + 1);
      if (f->irls_weight == grids + 1) ++full;
    }
    if (grids > 0) EXPECT_GT(full, static_cast<int>(inliers.size()) / 2);
    EXPECT_EQ(features.back().irls_weight, 0.25f);  // never an inlier, unchanged
  }
  // The median limit: median flow 2 px, factor 3, flows of 6 px and more drop.
  Options median = GreyOptions();
  median.set_median_motion_factor(3);
  RegionFlowComputation rfc(median, 320, 240);
  RegionFlowComputationTestPeer peer(&rfc);
  TrackedFeatureList features = base;
  for (TrackedFeature& f : features) {
    f.flow = {2, 0};
    // A negative marker separates the two outcomes: features that pass the limit are reset to 0
    // and counted from there, while rejected ones keep -7.
    f.cell_count = -7;  // valid features restart at 0
  }
  // Only 40 of 521 flows are changed, so the median stays at 2 and the limit at 6. Even indices
  // get 5.9 and pass, odd ones get exactly 6 and fail.
  for (size_t k = 0; k < 40; ++k) features[k].flow = {k % 2 == 0 ? 5.9f : 6.0f, 0};
  TrackedFeatureView inliers;
  peer.SelectInliers(false, &features, &inliers);
  for (size_t k = 0; k < 40; ++k) EXPECT_EQ(features[k].cell_count >= 0, k % 2 == 0) << k;
}

TEST(RegionFlowTest, MotionHistoryAndGainDecision) {
  const testing::SyntheticSequence seq = Translation(2, 1, 14);
  Options o = GreyOptions();
  o.set_gain_correction(true);
  // Correction calls for mean intensities that differ by a factor of at least 1.1, which a
  // sequence of equal brightness does not reach.
  o.set_gain_correction_min_mean_ratio(1.1f);
  o.mutable_tracking_options()->set_motion_adaptive_pyramid(true);
  RegionFlowComputation rfc(o, 320, 240);
  RegionFlowComputationTestPeer peer(&rfc);
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[i]), i));
    rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    EXPECT_LE(peer.flow_magnitude_history().size(), 10u);
    // Equal means: never corrected, so every pair's inliers count.
    if (i > 0) {
      EXPECT_GT(peer.queue()[0]->num_tracked, 0);
    }
  }
  // 14 frames form 13 pairs, more than the history holds, so the oldest entries must have been
  // dropped. The newest is at the back.
  EXPECT_EQ(peer.flow_magnitude_history().size(), 10u);
  EXPECT_NEAR(peer.flow_magnitude_history().back(), std::hypot(2, 1), 0.1);
  // 1.3 x 2.24 px: ComputePyramidLevels gives the floor of 2 levels.
  EXPECT_EQ(peer.lk_levels(), 2);
}

TEST(RegionFlowTest, BlockSelectionIsIdenticalInEveryMode) {
  // Random flows on a frame: the same inliers, votes and order whatever
  // the schedule.
  cv::RNG rng(5);
  TrackedFeatureList base;
  for (int i = 0; i < 600; ++i) {
    TrackedFeature f;
    // The braces evaluate the two draws from left to right, so the points do not depend on the
    // compiler's choice of argument order.
    f.point = {rng.uniform(0.0f, 319.0f), rng.uniform(0.0f, 239.0f)};
    // About one flow in three is an outlier with a random x component. The rest scatter by up to
    // half a pixel around (2, 1) and form the consensus.
    f.flow = rng.uniform(0, 3) == 0 ? cv::Point2f(rng.uniform(-20.0f, 20.0f), 4)
                                    : cv::Point2f(2 + rng.uniform(-0.5f, 0.5f), 1);
    base.push_back(f);
  }
  std::vector<std::pair<int, float>> reference;
  for (int mode : {0, 1, 2}) {
    for (int threads : {1, 2, 4}) {
#ifdef CAMTRACK_UNDER_TSAN
      if (mode == 2) continue;  // the OpenMP runtime is not instrumented
#endif
      SCOPED_TRACE(::testing::Message() << mode << "/" << threads);
      SetParallelInvokerMode(mode);
      SetParallelInvokerMaxThreads(threads);
      RegionFlowComputation rfc(GreyOptions(), 320, 240);
      RegionFlowComputationTestPeer peer(&rfc);
      TrackedFeatureList features = base;
      TrackedFeatureView inliers;
      peer.SelectInliers(false, &features, &inliers);
      std::vector<std::pair<int, float>> got;
      for (TrackedFeature* f : inliers) {
        // Every run works on its own copy of the features, so addresses cannot be compared. The
        // offset from the start of the vector gives an index that can.
        got.emplace_back(static_cast<int>(f - features.data()), f->irls_weight);
      }
      // The first run, mode 0 with one thread, sets the reference. It must not come out empty, or
      // each later run would replace it instead of being compared with it.
      if (reference.empty()) {
        reference = got;
        EXPECT_GT(reference.size(), 300u);
      } else {
        EXPECT_EQ(got, reference);
      }
    }
  }
  // The invoker mode is not tied to a computation object, so it has to be put back for the tests
  // that follow.
  SetParallelInvokerMode(kDefaultInvokerMode);
}

// ---------------------------------------------------------------------------
// Output

TEST(RegionFlowTest, OutputLimitsAndWeights) {
  // 1280 x 720: flows of 293.72 px and more are invalid.
  Options o = GreyOptions();
  o.set_keep_all_tracked_features(false);
  RegionFlowComputation big(o, 1280, 720);
  RegionFlowComputationTestPeer big_peer(&big);
  TrackedFeatureList features;
  for (int i = 0; i < 40; ++i) {
    TrackedFeature f;
    f.point = {600.0f + i, 300};
    // 293.5 lies just below the limit and 294 just above it, so the first 20 features are valid
    // and the last 20 are not.
    f.flow = {i < 20 ? 293.5f : 294.0f, 0};
    features.push_back(f);
  }
  TrackedFeatureView inliers;
  big_peer.SelectInliers(false, &features, &inliers);
  for (TrackedFeature* f : inliers) EXPECT_LT(f->flow.x, 293.72f);
  // Index 25 belongs to the group of 294 px. Its count still has the initial 1, since only valid
  // features are reset.
  EXPECT_EQ(features[25].cell_count, 1);  // never valid, untouched

  // Votes as weights: keep_all gives 2 x 1 / 1.
  Options votes = GreyOptions();
  votes.set_irls_weight_initialization(Options::IRLS_WEIGHT_FROM_VOTES);
  RegionFlowComputation rfc(votes, 320, 240);
  RegionFlowComputationTestPeer peer(&rfc);
  // The flows are left at their default of zero, which is why the output returns 0 and the list is
  // marked as static below.
  TrackedFeatureList flat(5);
  for (int i = 0; i < 5; ++i) flat[i].point = {50.0f + 10 * i, 50};
  // Replaces the x of 90 set in the loop. With a border distance of 3, a point at x = 2 is left
  // out of the list, so four of five remain.
  flat[4].point = {2, 50};  // within the border margin
  peer.SelectInliers(true, &flat, &inliers);
  RegionFlowFeatureList list;
  list.set_distance_from_border(3);
  EXPECT_EQ(peer.OutputRegionFlowFeatures(inliers, &list), 0.0f);
  ASSERT_EQ(list.feature_size(), 4);
  for (const RegionFlowFeature& f : list.feature()) EXPECT_EQ(f.irls_weight(), 2.0f);
  EXPECT_TRUE(list.static_frame());

  // Zero-motion grid and coverage.
  TrackedFeatureList grid;
  // 0.04 * 320 is 12.8 and 0.04 * 240 is 9.6, cut to steps of 12 and 9. The first point lies half
  // a step in, again rounded down: (6, 4).
  peer.BuildZeroMotionGrid(320, 240, &grid, 0.04f, 0.04f);
  // steps 12 and 9: (319 / 12) x (239 / 9) = 26 x 26 features from (6, 4).
  ASSERT_EQ(grid.size(), 26u * 26u);
  EXPECT_EQ(grid[0].point, cv::Point2f(6, 4));
  RegionFlowFeatureList empty;
  // A list without features covers no part of the frame, so the check must refuse it rather than
  // pass by default.
  EXPECT_FALSE(peer.CheckFeatureCoverage(empty));
}

TEST(RegionFlowTest, ZeroMotionOutputAndRegionFlowFrame) {
  Options o = GreyOptions();
  // A first frame has no predecessor to track against. With this option it gives a grid of zero
  // flows, so the frame layout can be tested with a single image.
  o.set_zero_motion_output_first_frame(true);
  RegionFlowComputation rfc(o, 320, 240);
  const testing::SyntheticSequence seq = Translation(2, 0, 1);
  ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), 0));
  // The caller owns the returned frame, hence the unique_ptr around it.
  std::unique_ptr<RegionFlowFrame> frame(rfc.RetrieveRegionFlowFrame());
  // Finest filter blocks: 80 x 60 halved once, 40 x 30.
  EXPECT_EQ(frame->block_descriptor().block_width(), 40);
  EXPECT_EQ(frame->block_descriptor().num_blocks_x(), 8);
  EXPECT_EQ(frame->block_descriptor().num_blocks_y(), 8);
  // 320 / 40 by 240 / 30 makes 8 x 8 blocks. All 64 are listed, including those without features.
  ASSERT_EQ(frame->region_flow_size(), 64);
  int total = 0;
  for (const auto& block : frame->region_flow()) {
    for (const RegionFlowFeature& f : block.feature()) {
      // Block ids run row by row: a feature at (100, 70) has column 2 and row 2, so its id is 2 +
      // 2 * 8 = 18.
      EXPECT_EQ(static_cast<int>(f.x()) / 40 + static_cast<int>(f.y()) / 30 * 8,
                block.block_id());
      EXPECT_EQ(f.dx(), 0);
    }
    // An empty block has no mean to report, so its centroid and flow stay unset. Readers must test
    // the has-bits instead of taking 0 as a measured value.
    if (block.feature_size() == 0) {
      EXPECT_FALSE(block.has_centroid_x());
      EXPECT_FALSE(block.has_flow_x());
    }
    total += block.feature_size();
  }
  EXPECT_EQ(total, frame->total_feature_count());
  // Without any features the loop would have compared nothing, and 0 would equal 0 in the check
  // above.
  EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
