// Region-flow computation: construction arithmetic, frame intake, frame
// records, the long-track store and feature extraction.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/region_flow_computation.h"
#include "video/content_analysis/motion_stabilization/testing/region_flow_computation_peer.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

#if defined(__SANITIZE_THREAD__)
// GCC predefines __SANITIZE_THREAD__, while Clang reports the sanitizer through __has_feature. The
// feature test sits in a nested #if because a preprocessor without __has_feature could not parse
// the call on the #elif line.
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
// The comma expression runs the setter during static initialisation, so the mode is in force
// before the first test body. The variable exists just to trigger that call and is never read,
// hence maybe_unused.
[[maybe_unused]] const bool kModeSet = (SetParallelInvokerMode(kDefaultInvokerMode), true);

// Returns a reference into the wrapper's matrix, not a copy, so m must outlive any use of the
// result. RenderedFrame clones for this reason.
const cv::Mat& AsCv(const cvx::Mat& m) { return *m.mat_pointer(); }

// A grey frame of dark background with bright squares; each square gives
// four strong corners.
cv::Mat SquaresImage(int width, int height, const std::vector<cv::Rect>& squares) {
  // cv::Mat takes rows before columns, so height comes first here although the helper's own
  // parameters start with width.
  cv::Mat image(height, width, CV_8UC1, cv::Scalar(20));
  for (const cv::Rect& r : squares) cv::rectangle(image, r, cv::Scalar(220), cv::FILLED);
  return image;
}

// Returns the zero-based frame of a synthetic sequence. Size and channel count are the caller's
// choice and the motion settings are fixed, so frames 0, 1, 2 of equal size can be fed one after
// another as a moving picture.
cv::Mat RenderedFrame(int width, int height, int frame, int channels = 1) {
  testing::SequenceOptions s;
  s.width = width;
  s.height = height;
  // Index frame is the last one rendered, so the sequence needs frame + 1 entries; frame 0 still
  // needs one.
  s.frames = frame + 1;
  s.channels = channels;
  s.dx = 1.0;
  s.dy = 0.5;
  // The rendered sequence is a temporary that dies at the end of this statement, so the pixels are
  // cloned instead of shared with it.
  return AsCv(testing::RenderSequence(s).frames[frame]).clone();
}

// Matches the one-channel frames that RenderedFrame gives by default. Default options start as RGB
// and would switch to grey on the first such frame, as ImageFormats shows.
Options GreyOptions() {
  Options o;
  o.set_image_format(Options::FORMAT_GRAYSCALE);
  return o;
}

// ---------------------------------------------------------------------------
// Construction arithmetic

struct SizeCase {
  const char* name;
  Options::DownsampleMode mode;
  int width, height;
  // From here on the fields hold expected results: the scale the constructor settles on and the
  // tracking frame size that follows from it.
  float scale;
  int frame_width, frame_height;
};

// Sizes are the input divided by the scale and rounded, and in the factor and schedule modes an
// odd result goes up to the next even number. So 640 / 1.5 = 426.67 becomes 427, then 428, and 161
// / 2 = 80.5 becomes 81, then 82, while DOWNSAMPLE_INPUT keeps 81. For the size limit, 641 / 256 =
// 2.50390625 and 361 over that is 144.2, so 144; 260 is 1.6% over 256 and stays unscaled.
TEST(RegionFlowIntakeTest, DownsamplingArithmetic) {
  const SizeCase cases[] = {
      {"max size", Options::DOWNSAMPLE_TO_MAX_SIZE, 641, 361, 2.50390625f, 256, 144},
      {"max size within 3%", Options::DOWNSAMPLE_TO_MAX_SIZE, 260, 200, 1.0f, 260, 200},
      {"schedule 360p", Options::DOWNSAMPLE_BY_SCHEDULE, 640, 370, 1.5f, 428, 248},
      {"schedule 480p", Options::DOWNSAMPLE_BY_SCHEDULE, 640, 371, 2.5f, 256, 148},
      {"factor, odd made even", Options::DOWNSAMPLE_BY_FACTOR, 161, 121, 2.0f, 82, 62},
      {"input, odd kept", Options::DOWNSAMPLE_INPUT, 161, 121, 2.0f, 81, 61},
      {"none", Options::DOWNSAMPLE_NONE, 161, 121, 1.0f, 161, 121},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.set_downsample_mode(c.mode);
    // Different values for the two schedule steps make the chosen step visible: 640x370 still gets
    // the 360p factor and 640x371 already gets the 480p one. The factor and input cases leave
    // downsample_factor at its default of 2.
    o.mutable_downsample_schedule()->set_factor_360p(1.5f);
    o.mutable_downsample_schedule()->set_factor_480p(2.5f);
    RegionFlowComputation rfc(o, c.width, c.height);
    RegionFlowComputationTestPeer peer(&rfc);
    EXPECT_FLOAT_EQ(peer.scale_factor(), c.scale);
    EXPECT_EQ(peer.frame_width(), c.frame_width);
    EXPECT_EQ(peer.frame_height(), c.frame_height);
  }
}

TEST(RegionFlowIntakeTest, LevelsAndBlockGrid) {
  struct Case {
    int width, height;
    int pyramid_levels, min_pyramid_size;
    // A small value is a share of the frame and a large one is pixels: 0.25 of 320x240 gives
    // 80x60, while 150 gives 150x150. A share that comes out below one pixel is raised to 1, as
    // 0.001 of 160x120 would be 0.16x0.12. Blocks may exceed the frame, as 500 does.
    float block_size;
    // Expected results. A non-zero min_pyramid_size overrides the requested extraction levels,
    // which is why the second case asks for 3 and gets 4; with 0 the request stands.
    int extraction_levels, lk_levels, block_width, block_height, block_levels;
  };
  const Case cases[] = {
      // lk: min(int(log2(240) - 1) = 6, ceil(log2(2 * 60 / 10)) = 4).
      {320, 240, 1, 0, 0.25f, 1, 4, 80, 60, 2},
      // ceil(log2(320 / 40) - 0.01) + 1 = 4 extraction levels.
      {320, 240, 3, 40, 150.0f, 4, 4, 150, 150, 2},
      {160, 120, 3, 0, 500.0f, 3, 3, 500, 500, 3},
      {160, 120, 1, 0, 0.001f, 1, 3, 1, 1, 2},
  };
  for (const Case& c : cases) {
    // Width times 1000 plus the block size gives the four cases distinct labels in a failure
    // message: 320000.25, 320150, 160500 and roughly 160000.
    SCOPED_TRACE(c.width * 1000 + c.block_size);
    Options o;
    o.mutable_tracking_options()->set_extraction_pyramid_levels(c.pyramid_levels);
    o.mutable_tracking_options()->set_min_pyramid_size(c.min_pyramid_size);
    o.set_block_size(c.block_size);
    RegionFlowComputation rfc(o, c.width, c.height);
    RegionFlowComputationTestPeer peer(&rfc);
    EXPECT_EQ(peer.extraction_levels(), c.extraction_levels);
    EXPECT_EQ(peer.lk_levels(), c.lk_levels);
    EXPECT_EQ(peer.block_width(), c.block_width);
    EXPECT_EQ(peer.block_height(), c.block_height);
    EXPECT_EQ(peer.block_levels(), c.block_levels);
  }
}

// A preset overwrites bounds set by hand rather than filling gaps: the 0.01 given for gain_min is
// lost and 0.33 comes out. The check reads the computation's own options through the peer, because
// the caller's object o still holds 0.01.
TEST(RegionFlowIntakeTest, GainBiasPresetReplacesBounds) {
  Options o;
  o.set_gain_bias_bounds_preset(Options::GAIN_BIAS_BOUNDS_WIDE_GAIN);
  o.mutable_gain_bias_bounds()->set_gain_min(0.01f);
  RegionFlowComputation rfc(o, 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  const auto& b = peer.options().gain_bias_bounds();
  EXPECT_FLOAT_EQ(b.gain_min(), 0.33f);
  EXPECT_FLOAT_EQ(b.gain_max(), 3.0f);
  EXPECT_FLOAT_EQ(b.required_inlier_share(), 0.6f);
}

// The expected strings are regular expressions matched against the dying process's error output,
// so the parentheses of the checked expressions are escaped. They quote the condition text, so
// rewording a check in the computation means changing the string here as well.
TEST(RegionFlowIntakeDeathTest, FatalOptionChecks) {
  Options consecutive;
  consecutive.mutable_tracking_options()->set_output_flow_direction(TrackingOptions::CONSECUTIVELY);
  EXPECT_DEATH(RegionFlowComputation(consecutive, 160, 120),
               "Check failed: options.tracking_options\\(\\).output_flow_direction\\(\\) != "
               "TrackingOptions::CONSECUTIVELY Output direction must be either set to "
               "FORWARD or BACKWARD.");
  Options factor;
  factor.set_downsample_mode(Options::DOWNSAMPLE_BY_FACTOR);
  // A factor below 1 would enlarge the frame instead of shrinking it, and the constructor accepts
  // nothing under 1.
  factor.set_downsample_factor(0.5f);
  EXPECT_DEATH(RegionFlowComputation(factor, 160, 120),
               "Check failed: options_.downsample_factor\\(\\) >= 1 ");
  Options multi;
  multi.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_MULTI_FRAME);
  // Zero frames to track is refused under the multi-frame policy, where the count must be
  // positive.
  multi.mutable_tracking_options()->set_multi_frames_to_track(0);
  EXPECT_DEATH(RegionFlowComputation(multi, 160, 120),
               "Check failed: options_.tracking_options\\(\\).multi_frames_to_track\\(\\) > 0 ");
  Options gain;
  gain.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_LONG_TRACKS);
  gain.set_gain_correction(true);
  EXPECT_DEATH(RegionFlowComputation(gain, 160, 120),
               "Gain correction mode with verification of long features is not supported.");
  Options block;
  block.set_block_size(0);
  EXPECT_DEATH(RegionFlowComputation(block, 160, 120),
               "Check failed: block_size > 0 Need positive block size");
  // This check belongs to the record's own constructor, so it fires without any computation around
  // it.
  EXPECT_DEATH(FrameTrackingData(16, 16, 0), "Check failed: extraction_levels >= 1 ");
}

// ---------------------------------------------------------------------------
// Frame intake and retrieval

TEST(RegionFlowIntakeTest, SizeRefusalAndFirstFrame) {
  // In this mode the constructor is given the full size but the frames must arrive already
  // reduced: 320x240 with factor 2 accepts 160x120 and refuses 320x240.
  Options input;
  input.set_downsample_mode(Options::DOWNSAMPLE_INPUT);
  input.set_downsample_factor(2);
  RegionFlowComputation by_input(input, 320, 240);
  EXPECT_FALSE(by_input.AddImage(RenderedFrame(320, 240, 0), 0));
  EXPECT_TRUE(by_input.AddImage(RenderedFrame(160, 120, 0), 0));

  // The reverse contract: frames come at the constructor's size and are reduced inside, so here
  // the 160x120 frame is the one refused.
  Options factor;
  factor.set_downsample_mode(Options::DOWNSAMPLE_BY_FACTOR);
  RegionFlowComputation by_factor(factor, 320, 240);
  RegionFlowComputationTestPeer peer(&by_factor);
  EXPECT_FALSE(by_factor.AddImage(RenderedFrame(160, 120, 0), 0));
  EXPECT_TRUE(peer.queue().empty());
  // The mask has to match the input frame, not the tracking frame; 160x120 would fit the latter.
  EXPECT_FALSE(by_factor.AddMaskedImage(RenderedFrame(320, 240, 0),
                                        cv::Mat(120, 160, CV_8UC1, cv::Scalar(1)), 0));
  // Size and channel count are right in this frame, so it is the 16-bit depth that gets it
  // refused.
  EXPECT_FALSE(by_factor.AddImage(cv::Mat(240, 320, CV_16UC1, cv::Scalar(0)), 0));
  EXPECT_TRUE(peer.queue().empty());
  // The refused calls above left no trace, so this frame counts as the first one although it is
  // the fourth call and carries timestamp 77.
  EXPECT_TRUE(by_factor.AddImage(RenderedFrame(320, 240, 0), 77));
  EXPECT_EQ(peer.newest().frame.cols, 160);
  EXPECT_EQ(peer.frames_added(), 1);
  // The first frame's list is empty, in input pixels.
  std::unique_ptr<RegionFlowFeatureList> list =
      by_factor.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
  EXPECT_EQ(list->feature_size(), 0);
  EXPECT_EQ(list->frame_width(), 320);
  EXPECT_EQ(list->distance_from_border(), 3);
  EXPECT_FALSE(list->has_blur_score());
}

// EXPECT_DEATH runs its statement in a child process, so rfc here is unchanged by the failing
// calls and can be used again for the next one. The order still matters: the plain retrieval near
// the end takes the result away for good.
TEST(RegionFlowIntakeDeathTest, RetrievalContract) {
  RegionFlowComputation rfc(GreyOptions(), 160, 120);
  ASSERT_TRUE(rfc.AddImage(RenderedFrame(160, 120, 0), 0));
  EXPECT_DEATH(rfc.RetrieveRegionFlowFeatureList(false, true, nullptr, nullptr),
               "Check failed: !compute_match_descriptor Set compute_feature_descriptor also "
               "if setting compute_match_descriptor");
  // One accepted frame yields a single result slot, so index 1 is already out of range.
  EXPECT_DEATH(rfc.RetrieveRegionFlowFeatureList(1, false, false, nullptr, nullptr),
               "Check failed: region_flow_results_.size\\(\\) > track_index ");
  EXPECT_DEATH(rfc.RetrieveRegionFlowFeatureList(true, false, nullptr, nullptr),
               "'curr_color_image' Must be non NULL");
  // Retrieval moves the result out to the caller, who drops it here. The slot stays but holds
  // null, which is what the repeated call trips over.
  rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
  EXPECT_DEATH(rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr),
               "Check failed: region_flow_results_\\[track_index\\].get\\(\\) ");
}

TEST(RegionFlowIntakeTest, InitialTransformRule) {
  Options multi = GreyOptions();
  multi.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_MULTI_FRAME);
  multi.mutable_tracking_options()->set_multi_frames_to_track(2);
  RegionFlowComputation rfc(multi, 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  Homography near_identity;
  // Deviations of 1e-6 and 5e-7 count as identity, so no transform is stored. That also keeps the
  // multi-frame check from firing, since the check concerns real transforms.
  near_identity.set_h_02(1e-6f);
  near_identity.set_h_11(1.0f + 5e-7f);
  ASSERT_TRUE(rfc.AddImage(RenderedFrame(160, 120, 0), 0, near_identity));
  EXPECT_EQ(peer.newest().initial_transform, nullptr);
  Homography shift;
  shift.set_h_02(4);
  // The same computation that took the near-identity transform dies on a real shift, because a
  // single transform cannot serve two tracked frames.
  EXPECT_DEATH(rfc.AddImage(RenderedFrame(160, 120, 1), 1, shift),
               "Check failed: 1 == frames_to_track_ Initial transform is not supported "
               "for multi frame tracking");

  // A single-frame computation keeps the transform, in tracking pixels.
  Options factor = GreyOptions();
  factor.set_downsample_mode(Options::DOWNSAMPLE_BY_FACTOR);
  RegionFlowComputation scaled(factor, 320, 240);
  RegionFlowComputationTestPeer scaled_peer(&scaled);
  // The shift of 4 set above is still in place, so this transform has both a translation and a
  // perspective term, and the two scale in opposite directions.
  shift.set_h_20(0.001f);
  ASSERT_TRUE(scaled.AddImage(RenderedFrame(320, 240, 0), 0, shift));
  ASSERT_NE(scaled_peer.newest().initial_transform, nullptr);
  // An input coordinate is twice a tracking coordinate. The translation is therefore divided by
  // the factor, 4 / 2 = 2, and the perspective term, which multiplies a coordinate, is multiplied
  // by it, 0.001 * 2 = 0.002.
  EXPECT_FLOAT_EQ(scaled_peer.newest().initial_transform->h_02(), 2.0f);
  EXPECT_FLOAT_EQ(scaled_peer.newest().initial_transform->h_20(), 0.002f);
}

// ---------------------------------------------------------------------------
// Frame records

TEST(RegionFlowIntakeTest, ImageFormats) {
  // One grey frame switches an RGB computation to grey for good.
  RegionFlowComputation rgb(Options(), 160, 120);
  RegionFlowComputationTestPeer rgb_peer(&rgb);
  EXPECT_TRUE(rgb.AddImage(RenderedFrame(160, 120, 0, 1), 0));
  EXPECT_EQ(rgb_peer.options().image_format(), Options::FORMAT_GRAYSCALE);
  // After the switch a three-channel frame no longer fits, although the computation was created
  // for RGB.
  EXPECT_FALSE(rgb.AddImage(RenderedFrame(160, 120, 1, 3), 1));

  Options rgba;
  rgba.set_image_format(Options::FORMAT_RGBA);
  RegionFlowComputation four(rgba, 160, 120);
  RegionFlowComputationTestPeer four_peer(&four);
  // The grey fallback does not extend to other mismatches: three channels offered to an RGBA
  // computation are refused and the format stays RGBA.
  EXPECT_FALSE(four.AddImage(RenderedFrame(160, 120, 0, 3), 0));
  EXPECT_TRUE(four_peer.queue().empty());
  EXPECT_TRUE(four.AddImage(RenderedFrame(160, 120, 0, 4), 0));
  EXPECT_EQ(four_peer.options().image_format(), Options::FORMAT_RGBA);

  // Colour conversion matches OpenCV's own, through the colour work image
  // when downsampling.
  Options bgr;
  bgr.set_image_format(Options::FORMAT_BGR);
  bgr.set_downsample_mode(Options::DOWNSAMPLE_BY_FACTOR);
  // Blur would alter the pixels after conversion and rule out the exact comparison below.
  bgr.set_tracking_frame_blur_sigma(0);
  RegionFlowComputation colour(bgr, 320, 240);
  RegionFlowComputationTestPeer colour_peer(&colour);
  const cv::Mat input = RenderedFrame(320, 240, 0, 3);
  ASSERT_TRUE(colour.AddImage(input, 0));
  cv::Mat half, grey;
  // Reduce first, convert second: the same order as the computation uses. Swapping the steps
  // rounds at different points and could break the zero tolerance.
  cv::resize(input, half, cv::Size(160, 120), 0, 0, cv::INTER_AREA);
  cv::cvtColor(half, grey, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::norm(AsCv(colour_peer.newest().frame), grey, cv::NORM_INF), 0);
  EXPECT_EQ(colour_peer.newest().tiny_image.channels(), 3);
}

TEST(RegionFlowIntakeTest, MaskFilteringAndSeeding) {
  RegionFlowComputation rfc(GreyOptions(), 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  cv::Mat mask(120, 160, CV_8UC1, cv::Scalar(1));
  // The row, column form of at: point (10.4, 20.6) rounds to column 10, row 21.
  mask.at<uint8_t>(21, 10) = 0;  // read for (10.4, 20.6)
  ASSERT_TRUE(rfc.AddMaskedImage(RenderedFrame(160, 120, 0), mask, 0));
  FrameTrackingData& d = peer.newest();
  // Reset empties the feature lists but leaves the mask in place, and the filter call below
  // depends on both.
  d.Reset();
  d.AddFeature({10.4f, 20.6f}, 7, nullptr, 0.5f);
  d.AddFeature({10.6f, 20.4f}, 8, nullptr, 0.5f);  // reads (20, 11)
  peer.FilterFeaturesByMask(&d);
  // Filtering has to shrink the parallel lists together: the survivor is the second feature, and
  // its id 8 must have moved to index 0 with it.
  ASSERT_EQ(d.features.size(), 1u);
  EXPECT_EQ(d.track_ids[0], 8);

  // The next frame comes without a mask: the recycled record has none.
  ASSERT_TRUE(rfc.AddImage(RenderedFrame(160, 120, 1), 1));
  ASSERT_TRUE(rfc.AddImage(RenderedFrame(160, 120, 2), 2));
  FrameTrackingData& recycled = peer.newest();
  EXPECT_TRUE(recycled.mask.empty());
  recycled.Reset();
  recycled.AddFeature({10.4f, 20.6f}, 9, nullptr, 0.5f);
  peer.FilterFeaturesByMask(&recycled);
  EXPECT_EQ(recycled.features.size(), 1u);

  // Seeding through a homography.
  FrameTrackingData& older = *peer.queue()[0];
  FrameTrackingData& newer = *peer.queue()[1];
  older.Reset();
  older.AddFeature({10, 20}, -1, nullptr, 0);
  older.AddFeature({30, 5}, -1, nullptr, 0);
  // Record positions are given relative to the newest one: -1 is the frame before it and 0 the
  // newest itself. The identity transform copies the features unchanged.
  peer.InitializeTrackingDataFromTransform(-1, 0, Homography());
  EXPECT_EQ(newer.features, older.features);
  EXPECT_EQ(newer.source, &older);
  EXPECT_TRUE(newer.has_predicted_features);
  Homography shift;
  shift.set_h_02(5);
  // Seeding again replaces the earlier seeds instead of adding to them, and starts from the older
  // record's positions: 10 + 5 = 15, not a shift of already seeded points.
  peer.InitializeTrackingDataFromTransform(-1, 0, shift);
  EXPECT_EQ(newer.features[0], cv::Point2f(15, 20));
  EXPECT_EQ(newer.features[1], cv::Point2f(35, 5));
  EXPECT_DEATH(peer.InitializeTrackingDataFrom(0, 0),
               "Check failed: from != to Cannot initialize FrameTrackingData from itself.");
}

// A tracked record may hold fewer features than the record it came from, with feature_source_ids
// giving each one's index there. Seeding from it starts with the full source list and overwrites
// the entries that were tracked, so indices stay aligned with the source: entry 1 moves to (20,
// 20) while entries 0 and 2 keep their original places.
TEST(RegionFlowIntakeTest, SeedingFromAThinnedRecord) {
  RegionFlowComputation rfc(GreyOptions(), 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rfc.AddImage(RenderedFrame(160, 120, i), i));
  // This record lives outside the queue and is linked by a plain pointer, so it has to stay alive
  // through the seeding call and the checks after it.
  FrameTrackingData source(160, 120, 1);
  source.AddFeature({1, 1}, -1, nullptr, 0);
  source.AddFeature({2, 2}, -1, nullptr, 0);
  source.AddFeature({3, 3}, -1, nullptr, 0);
  FrameTrackingData& tracked = peer.newest();
  tracked.Reset();
  tracked.source = &source;
  // The lists of a record run in parallel, so setting features by hand means giving the others one
  // entry as well.
  tracked.features = {{20, 20}};
  tracked.feature_source_ids = {1};
  tracked.corner_responses = {0};
  tracked.track_ids = {-1};
  // Direction is from, to: the newest record seeds the one before it.
  peer.InitializeTrackingDataFrom(0, -1);
  const FrameTrackingData& seeded = *peer.queue()[0];
  EXPECT_EQ(seeded.features,
            (std::vector<cv::Point2f>{{1, 1}, {20, 20}, {3, 3}}));
  // The seeded record links to the original source, not to the thinned record it was seeded from,
  // because its indices refer to the source's list.
  EXPECT_EQ(seeded.source, &source);
  EXPECT_TRUE(seeded.has_predicted_features);
}

TEST(RegionFlowIntakeTest, VisualConsistencyOfIdenticalTinyImages) {
  RegionFlowComputation rfc(GreyOptions(), 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  const cv::Mat frame = RenderedFrame(160, 120, 0);
  ASSERT_TRUE(rfc.AddImage(frame, 0));
  ASSERT_TRUE(rfc.AddImage(frame, 1));
  FrameTrackingData& previous = *peer.queue()[0];
  FrameTrackingData& current = *peer.queue()[1];
  EXPECT_EQ(previous.tiny_image.rows, 20);
  // Planted by hand: the result is the change between the two records' differences. Identical
  // pictures give the current frame 0, so the change from 0.125 is 0.125.
  previous.tiny_image_difference = 0.125f;
  EXPECT_FLOAT_EQ(peer.ComputeVisualConsistency(&previous, &current), 0.125f);
  EXPECT_EQ(current.tiny_image_difference, 0);
  // The arguments are swapped, so the frame numbers no longer follow each other and the check
  // fires.
  EXPECT_DEATH(peer.ComputeVisualConsistency(&current, &previous),
               "Check failed: previous->frame_num \\+ 1 == current->frame_num ");
}

// ---------------------------------------------------------------------------
// Long-track store

TEST(RegionFlowIntakeTest, TrackIdsAndWrap) {
  // Ids count up from 0 however the start frames repeat, and an unknown id is answered with null.
  LongTrackData store;
  EXPECT_EQ(store.AddTrack(3, -1), 0);
  EXPECT_EQ(store.AddTrack(3, 2.5f), 1);
  EXPECT_EQ(store.AddTrack(4, 0), 2);
  EXPECT_EQ(store.FindTrack(1)->motion, 2.5f);
  EXPECT_EQ(store.FindTrack(3), nullptr);
  // Jumps to the largest id so that the next two calls cover both sides of the wrap. The counter
  // returns to 0 rather than turning negative, which keeps new ids apart from -1, the mark for a
  // feature without a track.
  store.set_next_track_id(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(store.AddTrack(9, 1), std::numeric_limits<int32_t>::max());
  // Wrapped: id 0 is reused and overwritten.
  EXPECT_EQ(store.AddTrack(10, 7), 0);
  EXPECT_EQ(store.FindTrack(0)->start_frame, 10);
}

TEST(RegionFlowIntakeTest, Pruning) {
  Options o = GreyOptions();
  o.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_LONG_TRACKS);
  RegionFlowComputation rfc(o, 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  LongTrackData* store = peer.long_tracks();
  ASSERT_NE(store, nullptr);
  // The corner response equals the feature's index in the given list, so the surviving responses
  // tell which entries were kept.
  auto record = [](const std::vector<int>& ids) {
    auto d = std::make_unique<FrameTrackingData>(16, 16, 1);
    for (size_t i = 0; i < ids.size(); ++i) {
      d->AddFeature({static_cast<float>(i), 0}, ids[i], nullptr, static_cast<float>(i));
    }
    return d;
  };
  auto previous = [](const std::vector<int>& ids) {
    TrackedFeatureList list(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) list[i].track_id = ids[i];
    return list;
  };
  // Creates ids 0 to 3, which the id lists below refer to.
  for (int i = 0; i < 4; ++i) store->AddTrack(0, 1);

  // Kept in order with their lists aligned; dropped tracks leave the table.
  auto d = record({3, -1, 1, 0, 2});
  // Ids 1 and 2 are missing here, so they go from the record and from the table. The kept entries
  // sat at indices 0 and 3, hence responses {0, 3}. The repeated 3 has no further effect.
  TrackedFeatureList prev = previous({0, 3, 3});
  peer.PruneLongTracks(&prev, d.get());
  EXPECT_EQ(d->track_ids, (std::vector<int>{3, 0}));
  EXPECT_EQ(d->corner_responses, (std::vector<float>{0, 3}));
  EXPECT_EQ(store->tracks().size(), 2u);
  // -1 survives only when the previous result holds a -1 too.
  d = record({-1, 0});
  prev = previous({-1, 0});
  peer.PruneLongTracks(&prev, d.get());
  EXPECT_EQ(d->track_ids, (std::vector<int>{-1, 0}));
  // An empty previous result empties both.
  prev.clear();
  peer.PruneLongTracks(&prev, d.get());
  EXPECT_TRUE(d->features.empty());
  EXPECT_TRUE(store->tracks().empty());
}

// ---------------------------------------------------------------------------
// Feature extraction

// A computation over one grey corner image, its newest record extracted.
struct Extraction {
  explicit Extraction(const Options& options, const cv::Mat& image,
                      const cv::Mat& mask = cv::Mat())
      : rfc(options, image.cols, image.rows), peer(&rfc) {
    // EXPECT rather than ASSERT, since ASSERT returns from the function on failure and cannot be
    // used in a constructor.
    EXPECT_TRUE(mask.empty() ? rfc.AddImage(image, 0) : rfc.AddMaskedImage(image, mask, 0));
    peer.ExtractFeatures(nullptr, &peer.newest());
  }
  const FrameTrackingData& data() { return peer.newest(); }
  // Must stay declared before peer: members are initialised in declaration order, and peer is
  // built from the address of rfc.
  RegionFlowComputation rfc;
  RegionFlowComputationTestPeer peer;
};

// With the blur off, corner responses stay where the test images draw them, which the tests on
// exact positions need.
Options ExtractionOptions() {
  Options o = GreyOptions();
  o.set_tracking_frame_blur_sigma(0);
  return o;
}

TEST(RegionFlowIntakeTest, ExtractionSpacingAndReuse) {
  std::vector<cv::Rect> squares;
  // Four rows of six squares give 24 squares and 96 corners. Corners of one square lie 11 pixels
  // apart and neighbouring squares leave a 13 pixel gap, so the spacing of 7 does not by itself
  // force corners out.
  for (int y = 10; y < 110; y += 25) {
    for (int x = 10; x < 150; x += 25) squares.emplace_back(x, y, 12, 12);
  }
  Extraction e(ExtractionOptions(), SquaresImage(160, 120, squares));
  const FrameTrackingData& d = e.data();
  ASSERT_GT(d.features.size(), 40u);
  EXPECT_EQ(d.frames_since_extraction, 0);
  for (size_t i = 0; i < d.features.size(); ++i) {
    EXPECT_GT(d.corner_responses[i], 0);
    EXPECT_LE(d.corner_responses[i], 1);
    EXPECT_EQ(d.track_ids[i], -1);
    for (size_t j = 0; j < i; ++j) {
      // Spacing 7 gives a mask cell of 3.5 pixels with a 5 x 5 cell mark.
      const cv::Point2f delta = d.features[i] - d.features[j];
      // The mark is a square, so the larger of the two axis distances is what counts. It reaches
      // two whole cells past the picked one, and 2 * 3.5 = 7.
      EXPECT_GE(std::max(std::fabs(delta.x), std::fabs(delta.y)), 7.0f);
    }
  }
  // Age 0: kept unchanged whatever the reuse options.
  FrameTrackingData& record = e.peer.newest();
  // A planted position serves as a marker: it survives if the list is reused and vanishes if
  // extraction runs.
  record.features[0] = {77.25f, 33.5f};
  e.peer.ExtractFeatures(nullptr, &record);
  EXPECT_EQ(record.features[0], cv::Point2f(77.25f, 33.5f));
  // With the defaults a later frame never reuses them.
  record.frames_since_extraction = 1;
  record.num_extracted = 10;
  record.num_tracked = 10;
  e.peer.ExtractFeatures(nullptr, &record);
  EXPECT_NE(record.features[0], cv::Point2f(77.25f, 33.5f));
  EXPECT_EQ(record.frames_since_extraction, 0);
}

TEST(RegionFlowIntakeTest, ExtractionBordersMaskAndCells) {
  // Single-pixel dots: their corner maxima sit on the dot.
  auto dots = [](const std::vector<cv::Point>& points) {
    cv::Mat image(120, 160, CV_8UC1, cv::Scalar(0));
    // at with a cv::Point takes x first, unlike the row, column form used for the mask above.
    for (const cv::Point& p : points) image.at<uint8_t>(p) = 255;
    return image;
  };
  Options o = ExtractionOptions();
  o.mutable_tracking_options()->set_corner_grid_cell_size(0.125f);
  {
    Extraction e(o, dots({{1, 40}, {80, 1}, {2, 80}, {80, 118}, {157, 60}, {158, 100}}));
    // The responses of a dot ring it; those on columns 0, 1 and 159 or
    // rows 0, 1 and 119 are refused, columns and rows 2 and 118 taken.
    const std::vector<cv::Point2f>& got = e.data().features;
    EXPECT_EQ(got.size(), 6u);
    for (const cv::Point2f& p : got) {
      EXPECT_GE(p.x, 2);
      EXPECT_LE(p.x, 158);
      EXPECT_GE(p.y, 2);
      EXPECT_LE(p.y, 118);
    }
    auto any = [&](auto predicate) { return std::any_of(got.begin(), got.end(), predicate); };
    // The dot at (1, 40) lies in a refused column, so the pick falls on the part of its ring in
    // column 2. The dot at (80, 1) gives (80, 2) in the same way.
    EXPECT_TRUE(any([](const cv::Point2f& p) { return p == cv::Point2f(2, 40); }));
    EXPECT_TRUE(any([](const cv::Point2f& p) { return p == cv::Point2f(80, 2); }));
    EXPECT_TRUE(any([](const cv::Point2f& p) { return p.y == 118; }));
  }
  {
    // An all-zero mask occupies every extraction mask pixel.
    Extraction e(o, dots({{40, 40}, {80, 80}}), cv::Mat(120, 160, CV_8UC1, cv::Scalar(0)));
    EXPECT_TRUE(e.data().features.empty());
  }
  {
    // One cell holding two candidates: after the first pick one is left,
    // which ends the rounds.
    Options one_cell = ExtractionOptions();
    // A cell of 200 pixels is larger than the 160x120 frame, so one cell covers it. The dots are
    // 60 and 40 pixels apart, far beyond the feature spacing, so the missing second feature is due
    // to the cell rule alone.
    one_cell.mutable_tracking_options()->set_corner_grid_cell_size(200);
    Extraction e(one_cell, dots({{40, 40}, {100, 80}}));
    EXPECT_EQ(e.data().features.size(), 1u);
  }
}

TEST(RegionFlowIntakeTest, NegativeHarrisResponses) {
  // Vertical stripes: every structure tensor is an edge, so Harris is
  // negative everywhere; a relative quality above 1 keeps such maxima.
  cv::Mat stripes(120, 160, CV_8UC1);
  for (int x = 0; x < 160; ++x) {
    // Values stay within 28 to 228, so nothing saturates. All rows are alike, which leaves no
    // vertical gradient: the determinant is zero and Harris reduces to a negative multiple of the
    // squared trace.
    stripes.col(x).setTo(128 + 100 * std::sin(x * 0.9 + 0.3 * (x % 3)));
  }
  Options o = ExtractionOptions();
  o.mutable_tracking_options()->set_corner_extraction_method(TrackingOptions::EXTRACTION_HARRIS);
  // The threshold is the level times the best response. With a best of -1, level 2 gives -2 and
  // keeps what lies between them, whereas a level below 1 would put the threshold above the best
  // response and keep nothing.
  o.mutable_tracking_options()->mutable_harris_settings()->set_quality_level(2.0f);
  Extraction e(o, stripes);
  ASSERT_FALSE(e.data().features.empty());
  for (float r : e.data().corner_responses) EXPECT_LT(r, 0);
}

TEST(RegionFlowIntakeTest, SamePicksInEveryInvokerMode) {
  const cv::Mat image = RenderedFrame(320, 240, 0);
  Options o = ExtractionOptions();
  o.mutable_tracking_options()->set_corner_grid_levels(2);
  o.mutable_tracking_options()->set_extraction_pyramid_levels(2);
  o.mutable_tracking_options()->set_max_features(400);
  std::vector<cv::Point2f> reference;
  // The first mode to run supplies the reference and later ones must match it exactly, order
  // included. Picks that depended on thread timing would show up here.
  for (int mode : {0, 1, 2}) {
#ifdef CAMTRACK_UNDER_TSAN
    if (mode == 2) continue;  // the OpenMP runtime is not instrumented
#endif
    SCOPED_TRACE(mode);
    SetParallelInvokerMode(mode);
    // Allows several threads, so the parallel modes have the chance to split the work.
    SetParallelInvokerMaxThreads(4);
    Extraction e(o, image);
    if (reference.empty()) {
      reference = e.data().features;
      // A sizeable list makes the comparison meaningful, and a non-empty one sends the later modes
      // to the comparing branch.
      EXPECT_GT(reference.size(), 100u);
      EXPECT_LE(reference.size(), 400u);
    } else {
      EXPECT_EQ(e.data().features, reference);
    }
  }
  // The mode is global to the process, so it is put back for the tests that follow.
  SetParallelInvokerMode(kDefaultInvokerMode);
}

TEST(RegionFlowIntakeTest, LongTrackSeeding) {
  Options o = ExtractionOptions();
  o.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_LONG_TRACKS);
  o.mutable_tracking_options()->set_long_track_age_reference(10);  // retire at age 8
  o.mutable_tracking_options()->set_output_flow_direction(TrackingOptions::FORWARD);
  RegionFlowComputation rfc(o, 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  // Nine accepted frames make the newest one number 8, from which the ages below follow: 8 - 5 = 3
  // and 8 - 0 = 8. The picture is the same throughout; only the count matters.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(rfc.AddImage(RenderedFrame(160, 120, 0), i));
  LongTrackData* store = peer.long_tracks();
  const int young = store->AddTrack(5, 1);  // age 3
  const int old = store->AddTrack(0, 1);    // age 8
  TrackedFeatureList prev(4);
  // With its flow this seed lands on (42, 40). The third entry lands on (43, 41), one pixel away
  // and so inside the first seed's spacing.
  prev[0].point = {40, 40};
  prev[0].flow = {2, 0};
  prev[0].track_id = young;
  prev[0].corner_response = 0.75f;
  prev[1].point = {80, 80};
  prev[1].track_id = old;
  prev[2].point = {41, 41};  // too close to the first seed
  prev[2].flow = {2, 0};
  prev[2].track_id = young;
  prev[3].point = {100, 20};
  prev[3].track_id = -1;  // skipped with a warning
  FrameTrackingData& d = peer.newest();
  // Clears what frame intake left in the record, so that the lists checked below come from this
  // extraction.
  d.Reset();
  peer.ExtractFeatures(&prev, &d);
  // Forward output: seeds sit at point + flow.
  ASSERT_FALSE(d.features.empty());
  // Seeds are placed before new corners, so the surviving one is at index 0. It keeps its id and
  // its earlier response of 0.75 instead of being measured again.
  EXPECT_EQ(d.features[0], cv::Point2f(42, 40));
  EXPECT_EQ(d.track_ids[0], young);
  EXPECT_EQ(d.corner_responses[0], 0.75f);
  ASSERT_NE(d.neighborhoods, nullptr);
  EXPECT_EQ(d.neighborhoods->size(), d.features.size());
  // The retired track's id must be gone altogether; a corner found again at the same spot would
  // have to start a new track.
  EXPECT_EQ(std::count(d.track_ids.begin(), d.track_ids.end(), old), 0);
  // Exactly one: the crowded third entry carries the same id and must not put the track in twice.
  EXPECT_EQ(std::count(d.track_ids.begin(), d.track_ids.end(), young), 1);
}

// ---------------------------------------------------------------------------
// Mends

TEST(RegionFlowIntakeTest, RefusedFrameLeavesTheQueue) {
  testing::SequenceOptions s;
  s.width = 160;
  s.height = 120;
  s.frames = 2;
  s.dx = 2;
  s.dy = 1;
  const testing::SyntheticSequence seq = testing::RenderSequence(s);
  Options o = GreyOptions();  // visual consistency on by default
  RegionFlowComputation rfc(o, 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[0]), 0));
  // A three-channel frame offered to a grey computation. The refusal has to undo the intake,
  // because the visual consistency check demands consecutive frame numbers and a leftover record
  // would stand between the two good frames.
  EXPECT_FALSE(rfc.AddImage(RenderedFrame(160, 120, 0, 3), 1));  // wrong format
  EXPECT_EQ(peer.frames_added(), 1);
  EXPECT_EQ(peer.queue().size(), 1u);
  // Tracked against frame 0, the last accepted one. The gap in the timestamps does not matter.
  ASSERT_TRUE(rfc.AddImage(AsCv(seq.frames[1]), 2));
  std::unique_ptr<RegionFlowFeatureList> list =
      rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
  ASSERT_GT(list->feature_size(), 20);
  // Backward output: locations in the newest frame, flow into the first.
  int matching = 0;
  for (const RegionFlowFeature& f : list->feature()) {
    // Elements 2 and 5 are the x and y translation of the motion from frame 0 to frame 1. Backward
    // flow is its opposite, so the sums are near zero for a correctly tracked feature.
    if (std::hypot(f.dx() + seq.from_previous[1][2], f.dy() + seq.from_previous[1][5]) < 0.5) {
      ++matching;
    }
  }
  EXPECT_GT(matching, list->feature_size() * 9 / 10);
  EXPECT_EQ(list->timestamp(), 2);
}

TEST(RegionFlowIntakeTest, MultiFrameTrackingAcrossBlankFrames) {
  testing::SequenceOptions s;
  s.width = 160;
  s.height = 120;
  s.frames = 8;
  s.dx = 2;
  s.dy = 1;
  const testing::SyntheticSequence seq = testing::RenderSequence(s);
  Options o = GreyOptions();
  o.mutable_tracking_options()->set_tracking_policy(TrackingOptions::POLICY_MULTI_FRAME);
  o.mutable_tracking_options()->set_multi_frames_to_track(3);
  RegionFlowComputation rfc(o, 160, 120);
  // A uniform picture has no corners, so there is nothing to track into or out of it.
  const cv::Mat blank(120, 160, CV_8UC1, cv::Scalar(128));
  // A covered lens for two frames: every pair that reaches a blank frame is
  // unstable, and the frames around it are still tracked over several steps.
  for (int i = 0; i < 8; ++i) {
    const bool covered = i == 2 || i == 3;
    ASSERT_TRUE(rfc.AddImage(covered ? blank : AsCv(seq.frames[i]), i)) << i;
    if (covered) {
      // Index 0 is the pair with the frame just before. It is read inside the loop because it
      // describes the current frame; for frame 3 both sides of the pair are blank.
      std::unique_ptr<RegionFlowFeatureList> newest =
          rfc.RetrieveRegionFlowFeatureList(0, false, false, nullptr, nullptr);
      EXPECT_TRUE(newest->unstable()) << i;
    }
  }
  // Backward output of the last frame: one and two frames back.
  for (int back = 1; back <= 2; ++back) {
    std::unique_ptr<RegionFlowFeatureList> list =
        rfc.RetrieveRegionFlowFeatureList(back - 1, false, false, nullptr, nullptr);
    ASSERT_GT(list->feature_size(), 20) << back;
    EXPECT_FALSE(list->unstable()) << back;
    int matching = 0;
    for (const RegionFlowFeature& f : list->feature()) {
      // The scene moves by (2, 1) a frame, so backward flow is (-2, -1) for one step and (-4, -2)
      // for two.
      if (std::hypot(f.dx() + 2.0 * back, f.dy() + 1.0 * back) < 0.5) ++matching;
    }
    EXPECT_GT(matching, list->feature_size() * 9 / 10) << back;
  }
}

TEST(RegionFlowIntakeTest, MaskDoesNotOutliveItsFrame) {
  Options o = ExtractionOptions();
  o.mutable_tracking_options()->set_internal_tracking_direction(TrackingOptions::FORWARD);
  RegionFlowComputation rfc(o, 160, 120);
  RegionFlowComputationTestPeer peer(&rfc);
  cv::Mat left_only(120, 160, CV_8UC1, cv::Scalar(0));
  // Columns 0 to 79 are open to extraction and the right half is closed.
  left_only.colRange(0, 80).setTo(1);
  ASSERT_TRUE(rfc.AddMaskedImage(RenderedFrame(160, 120, 0), left_only, 0));
  auto right_features = [&](const FrameTrackingData& d) {
    // Counts from 90 rather than 80, so features close to the mask's edge do not decide the
    // result.
    return std::count_if(d.features.begin(), d.features.end(),
                         [](const cv::Point2f& p) { return p.x > 90; });
  };
  peer.ExtractFeatures(nullptr, &peer.newest());
  EXPECT_EQ(right_features(peer.newest()), 0);
  // Three unmasked frames are more than the queue needs to reuse the record that held the mask, so
  // a mask left behind in it would show.
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(rfc.AddImage(RenderedFrame(160, 120, i), i));
  // The frames after the masked one, including the recycled record, find
  // features on the right again.
  for (auto& record : peer.queue()) {
    // At age 0 extraction would keep the existing list, so the age is raised to force a new search
    // in each record.
    record->frames_since_extraction = 1;
    peer.ExtractFeatures(nullptr, record.get());
    EXPECT_GT(right_features(*record), 5);
  }
}

}  // namespace
}  // namespace stabilization
}  // namespace video
