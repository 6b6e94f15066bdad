// The motion-analysis driver and its analysis presets: preset tables, batch
// gating and output order, the saliency overlap, external features and the
// rejection transform, its fatal checks, and camera motion on rendered video
// in the box tracker's configuration.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/camera_motion.h"
#include "video/content_analysis/motion_stabilization/motion_analysis.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"
#include "video/content_analysis/motion_stabilization/util/streaming_buffer.h"

namespace video {
namespace stabilization {

// Gives the tests a read-only look at state the driver keeps to itself. It borrows the driver,
// which has to outlive it, and it sits outside the unnamed namespace below so that a declaration
// in another file can name it.
class MotionAnalysisTestPeer {
 public:
  explicit MotionAnalysisTestPeer(MotionAnalysis* analysis) : analysis_(analysis) {}
  int saliency_overlap() const { return analysis_->saliency_overlap_; }
  // The buffered feature lists, oldest first.
  std::vector<const RegionFlowFeatureList*> BufferedFeatures() const {
    // These are the buffered objects themselves, not copies. AddAndGet compares their addresses
    // with what GetResults hands out, so a version returning copies would make every delivered
    // frame look like a new object.
    return analysis_->buffer_->PeekAllData<RegionFlowFeatureList>("features");
  }
  int BufferSize(const char* tag) const { return analysis_->buffer_->BufferSize(tag); }

 private:
  MotionAnalysis* analysis_;
};

namespace {

using A = MotionAnalysisOptions;
using FeatureLists = std::vector<std::unique_ptr<RegionFlowFeatureList>>;
using Motions = std::vector<std::unique_ptr<CameraMotion>>;
using Saliency = std::vector<std::unique_ptr<SalientPointFrame>>;

// The comma operator runs the setter while the file's statics are initialized, so the mode is in
// place before a test body runs. No test changes it afterwards. The variable exists only to carry
// that call.
[[maybe_unused]] const bool kModeSet = (SetParallelInvokerMode(PARALLEL_INVOKER_NONE), true);

// Exposes the wrapped matrix without copying pixels. The reference must not be used after the
// sequence that holds m is gone.
const cv::Mat& AsCv(const cvx::Mat& m) { return *m.mat_pointer(); }

// ---------------------------------------------------------------------------
// Presets

// One row of the preset table: presence and value of one field, and the
// value each of presets 1 to 4 sets (none: left unset).
struct PresetRow {
  // Built by ROW from the accessor path and the field name, for example
  // "flow_options().max_features" style text, and used only in failure traces.
  const char* name;
  std::function<bool(const A&)> has;
  // Everything is widened to double so that bool, enum, integer and float fields share one table.
  // The widening is exact, which lets the test compare with equality.
  std::function<double(const A&)> get;
  // Indexed by preset number minus one. An empty optional is itself an expectation: the preset
  // must leave the field unset, which differs from setting it to 0 or false.
  std::optional<double> values[4];
};

// Keeps the table's columns readable. It is undefined behaviour for nothing here, since the name
// lives inside a namespace and not at global scope.
constexpr std::nullopt_t _ = std::nullopt;

// The path is pasted after "o." and has to be a chain of const accessors, while field has to be a
// bare name because it is glued onto has_. Reading through a nested message that is absent yields
// its defaults, so a missing parent shows up as an unset field and not as a crash.
#define ROW(path, field, v1, v2, v3, v4)                                         \
  PresetRow {                                                                    \
    #path "." #field, [](const A& o) { return o.path.has_##field(); },           \
        [](const A& o) { return static_cast<double>(o.path.field()); }, {        \
      v1, v2, v3, v4                                                             \
    }                                                                            \
  }

std::vector<PresetRow> PresetTable() {
  using F = RegionFlowComputationOptions;
  using M = MotionEstimationOptions;
  return {
      ROW(flow_options().tracking_options(), max_features, _, 500, 240, _),
      ROW(flow_options(), sampling_rounds_per_cell, _, 10, 10, _),
      ROW(flow_options(), inlier_distance_min_pixels, _, _, _, 4.0),
      ROW(flow_options(), downsample_mode, F::DOWNSAMPLE_BY_SCHEDULE, F::DOWNSAMPLE_TO_MIN_SIZE, _,
          F::DOWNSAMPLE_BY_SCHEDULE),
      ROW(flow_options(), downsample_target_dimension, _, 256, _, _),
      ROW(flow_options(), backward_check_max_distance, _, 5.0, _, _),
      ROW(flow_options(), tracking_frame_blur_sigma, _, 0.0, 0.0, _),
      ROW(flow_options(), inlier_distance_flow_fraction, _, _, _, 0.2f),
      ROW(flow_options(), consensus_sets_per_cell, _, 1, 1, _),
      ROW(flow_options(), verify_long_features, 0, 0, 0, 0),
      ROW(flow_options(), round_downsample_factor, _, 1, _, _),
      ROW(flow_options(), keep_inconsistent_track_ids, _, 1, _, _),
      ROW(flow_options(), track_restart_max_fraction, _, 0.1f, _, _),
      ROW(flow_options().tracking_options(), lk_window_size, _, 8, 8, _),
      ROW(flow_options().tracking_options(), lk_max_iterations, _, 8, 8, _),
      ROW(flow_options().tracking_options(), expected_motion_fraction, _, 0.1f, 0.1f, _),
      ROW(flow_options().tracking_options(), corner_grid_levels, 3, _, _, 3),
      ROW(flow_options().tracking_options(), feature_reuse_max_age, _, 15, 10, _),
      ROW(flow_options().tracking_options(), feature_reuse_min_fraction, _, _, 0.6f, _),
      ROW(flow_options().tracking_options(), internal_tracking_direction, 1, 1, 1, 1),
      ROW(flow_options().tracking_options(), motion_adaptive_pyramid, _, _, 1, _),
      ROW(flow_options().tracking_options(), tracking_policy, 3, 3, 3, 3),
      ROW(flow_options().tracking_options(), spare_flag_b, 1, 1, 1, 1),
      ROW(flow_options().visual_consistency_options(), compute_consistency, _, 0, 0, _),
      ROW(motion_options(), reweight_threshold, _, _, _, 0.02f),
      ROW(motion_options(), irls_scale_motion_fraction, _, _, _, 0.2f),
      ROW(motion_options(), overlay_detection, 1, _, _, 0),
      ROW(motion_options(), use_input_irls_weights, 1, _, _, 1),
      ROW(motion_options(), homography_solve_full_system, _, 0, 0, _),
      ROW(motion_options(), solve_in_double_precision, _, 0, 0, _),
      ROW(motion_options(), estimation_policy, M::TEMPORAL_LONG_FEATURE_BIAS,
          M::TEMPORAL_LONG_FEATURE_BIAS, M::DEPENDENT_INITIALIZATION,
          M::TEMPORAL_LONG_FEATURE_BIAS),
      ROW(motion_options(), normalize_by_feature_density, 1, 1, 1, 1),
      ROW(motion_options(), irls_reduced_resolution, 1, 1, 1, _),
      ROW(motion_options().long_feature_bias_options(), neighbourhood_bias, 0, 0, _, 0),
      ROW(motion_options().long_feature_bias_options(), check_motion_variance, 1, 1, 1, 1),
      ROW(motion_options().translation_bounds(), max_motion_diagonal_fraction, _, _, _, 0.25f),
      ROW(motion_options().translation_bounds(), max_flow_stdev, _, _, _, 0.15f),
      ROW(motion_options().translation_bounds(), max_magnitude_ratio, _, _, _, 60.0),
      ROW(motion_options().similarity_bounds(), min_inlier_share, 0.15f, 0.15f, 0.15f, 0.02f),
      ROW(motion_options().similarity_bounds(), min_inliers, _, _, _, 5.0),
      ROW(motion_options().similarity_bounds(), min_scale, _, _, _, 0.5),
      ROW(motion_options().similarity_bounds(), max_scale, _, _, _, 2.0),
      ROW(motion_options().similarity_bounds(), max_rotation, _, _, _, 0.5),
      ROW(motion_options().similarity_bounds(), inlier_distance, _, 2.0, 2.0, _),
      ROW(motion_options().homography_bounds(), min_scale, _, _, _, 0.5),
      ROW(motion_options().homography_bounds(), max_scale, _, _, _, 2.0),
      ROW(motion_options().homography_bounds(), max_rotation, _, _, _, 0.5),
      ROW(motion_options().homography_bounds(), max_perspective, _, _, _, 0.004f),
      ROW(motion_options().homography_bounds(), min_inlier_coverage, 0.25f, _, _, 0.1f),
      ROW(motion_options().irls_initialization(), activated, 1, 1, 1, 1),
      ROW(motion_options().irls_initialization(), rounds, _, _, 50, _),
      ROW(motion_options().long_feature_initialization(), activated, 1, 1, _, 1),
      ROW(motion_options().long_feature_initialization(), track_length_percentile, _, _, _,
          0.975f),
      ROW(motion_options().long_feature_initialization(), max_upweight, _, _, _, 50.0),
  };
}

#undef ROW

// Starts from options holding nothing but the preset number, so any field found present was put
// there by ApplyAnalysisPreset. Both presence and value are checked. A field that has no row in
// the table is not checked, so a new preset field needs a new row.
TEST(AnalysisPresetTest, TableFieldByField) {
  const std::vector<PresetRow> table = PresetTable();
  // Held apart from the table because the batch size sits directly on the options, whereas ROW
  // needs a nested path in front of the field.
  const int batch[4] = {64, 32, 1, 64};
  for (int preset = 1; preset <= 4; ++preset) {
    A options;
    options.set_analysis_preset(static_cast<A::AnalysisPreset>(preset));
    ApplyAnalysisPreset(&options);
    EXPECT_EQ(options.estimation_batch_size(), batch[preset - 1]) << preset;
    for (const PresetRow& row : table) {
      SCOPED_TRACE(::testing::Message() << "preset " << preset << " " << row.name);
      const std::optional<double>& want = row.values[preset - 1];
      EXPECT_EQ(row.has(options), want.has_value());
      // The value is compared only when one is expected; for an unset field the getter would
      // merely return the field's default.
      if (want) EXPECT_EQ(row.get(options), *want);
    }
  }
}

// Runs once with no preset at all and once with a preset value the parser does not recognize. In
// both cases the function may create nested messages but may not fill in a field.
TEST(AnalysisPresetTest, NoneAndUnknownOnlyCreateTheNestedMessages) {
  // The text serves only as a switch between the two cases and a visible label. The bytes really
  // parsed are the ones in raw below.
  for (const char* bytes : {"", "70 05"}) {
    A options;
    if (*bytes) {
      const char raw[] = {0x70, 0x05};
      ASSERT_TRUE(options.ParseFromArray(raw, 2));
    }
    ApplyAnalysisPreset(&options);
    EXPECT_TRUE(options.has_flow_options());
    EXPECT_TRUE(options.flow_options().has_tracking_options());
    EXPECT_TRUE(options.has_motion_options());
    const MotionEstimationOptions& m = options.motion_options();
    EXPECT_TRUE(m.has_long_feature_bias_options());
    EXPECT_TRUE(m.has_translation_bounds());
    EXPECT_TRUE(m.has_similarity_bounds());
    EXPECT_TRUE(m.has_homography_bounds());
    // Presets 1 to 4 all activate this message, so its absence shows that none of their branches
    // ran.
    EXPECT_FALSE(m.has_irls_initialization());
    EXPECT_FALSE(options.has_estimation_batch_size());
    // Nothing but empty nested messages (and the kept unknown bytes).
    A expected;
    // Calling a mutable accessor marks the submessage present even when it stays empty, and an
    // empty present submessage still takes up bytes. The comparison below therefore catches a
    // message too many as well as one too few.
    expected.mutable_flow_options()->mutable_tracking_options();
    MotionEstimationOptions* em = expected.mutable_motion_options();
    em->mutable_long_feature_bias_options();
    em->mutable_translation_bounds();
    em->mutable_similarity_bounds();
    em->mutable_homography_bounds();
    std::string want = expected.SerializeAsString();
    // Unrecognized fields are written after the known ones, so the kept bytes are expected at the
    // end.
    if (*bytes) want += std::string("\x70\x05", 2);
    EXPECT_EQ(options.SerializeAsString(), want);
  }
}

// The driver applies the preset, then merges the caller's options back.
TEST(AnalysisPresetTest, CallerFieldsWinInTheDriver) {
  // An empty batch means the caller leaves the field alone, and want is the batch size the driver
  // should end up with.
  struct Case {
    std::optional<int> batch;
    int want;
  };
  // With 8 set by the caller, the streaming preset's 1 has to give way; with nothing set, the
  // preset's 1 has to come through. The feature limit of 240 comes from the preset in both cases.
  for (const Case& c : {Case{8, 8}, Case{std::nullopt, 1}}) {
    A options;
    options.set_analysis_preset(A::ANALYSIS_PRESET_STREAMING);
    options.mutable_flow_options()->set_image_format(RegionFlowComputationOptions::FORMAT_GRAYSCALE);
    if (c.batch) options.set_estimation_batch_size(*c.batch);
    MotionAnalysis analysis(options, 64, 48);
    EXPECT_EQ(analysis.options().estimation_batch_size(), c.want);
    EXPECT_EQ(analysis.options().flow_options().tracking_options().max_features(), 240);
  }

  A options;
  options.set_analysis_preset(A::ANALYSIS_PRESET_CLIP);
  // This one field lies inside a nested message that the preset also fills. The checks below show
  // that merging goes field by field: the caller's policy replaces the preset's, while neighbours
  // in the same message, such as the grid levels, keep the preset's values.
  options.mutable_flow_options()->mutable_tracking_options()->set_tracking_policy(
      TrackingOptions::POLICY_SINGLE_FRAME);
  MotionAnalysis analysis(options, 64, 48);
  const TrackingOptions& tracking = analysis.options().flow_options().tracking_options();
  EXPECT_EQ(tracking.tracking_policy(), TrackingOptions::POLICY_SINGLE_FRAME);
  EXPECT_EQ(tracking.corner_grid_levels(), 3);
  EXPECT_EQ(tracking.internal_tracking_direction(), TrackingOptions::FORWARD);
  EXPECT_TRUE(tracking.spare_flag_b());
  EXPECT_EQ(analysis.options().estimation_batch_size(), 64);
}

// ---------------------------------------------------------------------------
// The driver on small rendered frames

constexpr int kSmallW = 160, kSmallH = 120;

// Renders a steady pan of (2, 1) pixels per frame. The channel count has to agree with the image
// format the test configures: 1 for grayscale, 3 for RGB, 4 for RGBA.
testing::SyntheticSequence Small(int frames, int channels = 1) {
  testing::SequenceOptions s;
  s.width = kSmallW;
  s.height = kSmallH;
  s.frames = frames;
  s.channels = channels;
  s.dx = 2.0;
  s.dy = 1.0;
  return testing::RenderSequence(s);
}

// No preset is chosen, so apart from these two fields the driver runs on its defaults.
A GreyOptions(int batch) {
  A o;
  o.mutable_flow_options()->set_image_format(RegionFlowComputationOptions::FORMAT_GRAYSCALE);
  o.set_estimation_batch_size(batch);
  return o;
}

// Follows one driver through a refused fetch, a flush, an empty flush and a second round, with the
// same output vectors throughout, so the sizes checked are running totals.
TEST(MotionAnalysisTest, BatchGatingAndFlush) {
  const testing::SyntheticSequence seq = Small(4);
  MotionAnalysis analysis(GreyOptions(3), kSmallW, kSmallH);
  FeatureLists lists;
  Motions motions;
  // Two frames stay one short of the batch of three, so the unflushed call that follows must
  // return 0 and leave both vectors untouched.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(analysis.AddFrame(AsCv(seq.frames[i]), 10 + i, nullptr));
  EXPECT_EQ(analysis.GetResults(false, &lists, &motions), 0);
  EXPECT_TRUE(lists.empty());
  EXPECT_TRUE(motions.empty());
  EXPECT_EQ(analysis.GetResults(true, &lists, &motions), 2);
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(motions.size(), 2u);
  // Appended, not replaced; a flushed buffer is empty.
  EXPECT_EQ(analysis.GetResults(true, &lists, &motions), 0);
  for (int i = 2; i < 4; ++i) ASSERT_TRUE(analysis.AddFrame(AsCv(seq.frames[i]), 10 + i, nullptr));
  // Passing null for the motions is allowed. The two frames are still consumed and their lists
  // appended, so lists grows from 2 to 4 while motions stays at 2.
  EXPECT_EQ(analysis.GetResults(true, &lists, nullptr), 2);
  EXPECT_EQ(lists.size(), 4u);
  EXPECT_EQ(motions.size(), 2u);
  // Frame 0 has an empty list of its own; the others carry their timestamps.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(lists[i]->timestamp(), 10 + i);
}

// Drives the streaming setup one frame at a time, fetching after each. The refused frame in every
// round also shows that a failed AddFrame does not disturb the good frame that comes next.
TEST(MotionAnalysisTest, BoxTrackerSequence) {
  const testing::SyntheticSequence seq = Small(4, 4);
  A options;
  options.set_analysis_preset(A::ANALYSIS_PRESET_STREAMING);
  options.mutable_flow_options()->set_downsample_mode(
      RegionFlowComputationOptions::DOWNSAMPLE_BY_FACTOR);
  options.mutable_flow_options()->set_downsample_factor(2);
  options.mutable_flow_options()->set_image_format(RegionFlowComputationOptions::FORMAT_RGBA);
  MotionAnalysis analysis(options, kSmallW, kSmallH);
  // At 80 x 60 this is the size a valid frame has after reduction by the factor 2, yet AddFrame
  // expects the full input size. The channel count is right, so only the size can be the reason
  // for refusal.
  const cv::Mat wrong(kSmallH / 2, kSmallW / 2, CV_8UC4, cv::Scalar::all(7));
  for (int i = 0; i < 4; ++i) {
    FeatureLists lists;
    Motions motions;
    ASSERT_TRUE(analysis.AddFrame(AsCv(seq.frames[i]), 33 * i, nullptr));
    // The preset's batch size is 1, so each added frame is ready at once.
    EXPECT_EQ(analysis.GetResults(true, &lists, &motions), 1);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(motions.size(), 1u);
    EXPECT_EQ(lists[0]->timestamp(), 33 * i);
    // A frame of the wrong size is refused and leaves nothing to return.
    EXPECT_FALSE(analysis.AddFrame(wrong, 1000 + i, nullptr));
    EXPECT_EQ(analysis.GetResults(true, &lists, &motions), 0);
    EXPECT_EQ(lists.size(), 1u);
  }
}

// Saliency on with O = 2 and batches of 3. Frames are told apart by their
// timestamps; a frame handed out by moving is the buffered object itself, a
// copy is a new one.
struct Delivery {
  std::vector<int64_t> frames;
  std::vector<bool> copies;
};

// The radius and the smoothing window both come to 2 frames, so the expected overlap is 2.
// Changing either value may shift the frame numbers the overlap test expects.
A SaliencyOptions() {
  A o = GreyOptions(3);
  o.set_compute_motion_saliency(true);
  o.mutable_saliency_options()->set_inlier_frame_radius(2);
  o.mutable_saliency_options()->set_smoothing_sigma_time(1.3f);  // floor(2.145) = 2
  return o;
}

// Adds count frames, fetches once, and reports which frames came out and whether each was moved or
// copied. The timestamp is the frame's index, so the timestamps read back are frame numbers. A
// count of 0 makes it a pure fetch.
Delivery AddAndGet(MotionAnalysis* analysis, const testing::SyntheticSequence& seq, int from,
                   int count, bool flush) {
  MotionAnalysisTestPeer peer(analysis);
  for (int i = from; i < from + count; ++i) {
    // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(analysis->AddFrame(AsCv(seq.frames[i]), i, nullptr));
  }
  // Has to be taken before GetResults, which moves some of these objects out of the buffer.
  // Afterwards the pointers are only compared by address, never followed.
  const std::vector<const RegionFlowFeatureList*> buffered = peer.BufferedFeatures();
  FeatureLists lists;
  Motions motions;
  Saliency saliency;
  analysis->GetResults(flush, &lists, &motions, &saliency);
  // Features, motions and saliency are matched by index, so the three outputs must have equal
  // length.
  EXPECT_EQ(motions.size(), lists.size());
  EXPECT_EQ(saliency.size(), lists.size());
  Delivery d;
  for (const auto& list : lists) {
    d.frames.push_back(list->timestamp());
    // An address missing from the snapshot belongs to a new object, so the frame was copied and
    // its original kept back as context for later frames.
    d.copies.push_back(std::find(buffered.begin(), buffered.end(), list.get()) == buffered.end());
  }
  return d;
}

// With an overlap of 2, a frame is held until two later frames have arrived, and the last two
// delivered frames stay buffered as past context for the next batch. The first block starts with
// more than a batch, the second with exactly one.
TEST(MotionAnalysisTest, SaliencyOverlapDeliversEveryFrameOnce) {
  const testing::SyntheticSequence seq = Small(8);
  {
    MotionAnalysis analysis(SaliencyOptions(), kSmallW, kSmallH);
    EXPECT_EQ(MotionAnalysisTestPeer(&analysis).saliency_overlap(), 2);
    // Of frames 0 to 4, the last two must wait, so 0, 1 and 2 come out. Frame 0 is no longer
    // needed and is moved; 1 and 2 are copied and stay with 3 and 4, which makes the four buffered
    // lists.
    Delivery d = AddAndGet(&analysis, seq, 0, 5, false);
    EXPECT_EQ(d.frames, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(d.copies, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(MotionAnalysisTestPeer(&analysis).BufferSize("features"), 4);
    // The buffer now holds 1 to 7. Frames 1 and 2 were delivered before and only served as
    // context, so 3, 4 and 5 come out, and 4 to 7 remain.
    d = AddAndGet(&analysis, seq, 5, 3, false);
    EXPECT_EQ(d.frames, (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(d.copies, (std::vector<bool>{false, true, true}));
    // A flush waits for no later frames: 6 and 7 come out, and as nothing follows, both are moved
    // and the buffer is emptied.
    d = AddAndGet(&analysis, seq, 8, 0, true);
    EXPECT_EQ(d.frames, (std::vector<int64_t>{6, 7}));
    EXPECT_EQ(d.copies, (std::vector<bool>{false, false}));
    EXPECT_EQ(MotionAnalysisTestPeer(&analysis).BufferSize("features"), 0);
  }
  {
    MotionAnalysis analysis(SaliencyOptions(), kSmallW, kSmallH);
    // Three frames satisfy the batch size, but two of them must wait, so only frame 0 is
    // delivered. It is still context for frame 1, hence a copy.
    Delivery d = AddAndGet(&analysis, seq, 0, 3, false);
    EXPECT_EQ(d.frames, (std::vector<int64_t>{0}));
    EXPECT_EQ(d.copies, (std::vector<bool>{true}));
    // Frames 0 to 5 are buffered and 0 is already delivered, so 1, 2 and 3 come out. Frame 1 is
    // moved, since the next frame to deliver, 4, looks back only as far as 2.
    d = AddAndGet(&analysis, seq, 3, 3, false);
    EXPECT_EQ(d.frames, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(d.copies, (std::vector<bool>{false, true, true}));
  }
}

TEST(MotionAnalysisDeathTest, SaliencyListOnlyPastTheBatchTest) {
  const testing::SyntheticSequence seq = Small(1);
  FeatureLists lists;
  Saliency saliency;
  {
    // Saliency is off here but a saliency list is passed in; the second half of the test has the
    // opposite mismatch.
    MotionAnalysis analysis(GreyOptions(3), kSmallW, kSmallH);
    ASSERT_TRUE(analysis.AddFrame(AsCv(seq.frames[0]), 0, nullptr));
    // Below the batch size the call returns before the check.
    EXPECT_EQ(analysis.GetResults(false, &lists, nullptr, &saliency), 0);
    // The statement runs in a child process, so the crash leaves this process's driver and lists
    // as they were.
    EXPECT_DEATH(analysis.GetResults(true, &lists, nullptr, &saliency),
                 "Check failed: compute_saliency == saliency != nullptr Computing saliency "
                 "requires saliency output and vice versa");
  }
  MotionAnalysis analysis(SaliencyOptions(), kSmallW, kSmallH);
  ASSERT_TRUE(analysis.AddFrame(AsCv(seq.frames[0]), 0, nullptr));
  EXPECT_EQ(analysis.GetResults(false, &lists, nullptr, nullptr), 0);
  EXPECT_DEATH(analysis.GetResults(true, &lists, nullptr, nullptr),
               "Computing saliency requires saliency output and vice versa");
}

// Sets location, flow and id only; the match location is the sum of the first two, for example
// (100, 50) with flow (70, 0) ends at x = 170, beyond the 160 pixel frame.
RegionFlowFeature External(float x, float y, float dx, float dy, int track_id) {
  RegionFlowFeature f;
  f.set_x(x);
  f.set_y(y);
  f.set_dx(dx);
  f.set_dy(dy);
  f.set_track_id(track_id);
  return f;
}

// The external features of a list (their ids are past 2^20 or -1), by id.
std::vector<int> ExternalIds(const RegionFlowFeatureList& list) {
  std::vector<int> ids;
  for (const RegionFlowFeature& f : list.feature()) {
    // Ids of external features are offset by 2^20 = 1048576, so 7 becomes 1048583, while -1 is
    // passed through unchanged. The test's own tracks number from 0 and stay far below the limit.
    if (f.track_id() < 0 || f.track_id() >= (1 << 20)) ids.push_back(f.track_id());
  }
  return ids;
}

// Feeds the same seven external features with two frames, first without and then with a rejection
// transform, so the difference between the two id lists is the effect of the rejection alone.
TEST(MotionAnalysisTest, ExternalFeaturesAndRejection) {
  const testing::SyntheticSequence seq = Small(2);
  // Long tracks give the computation's own features ids from 0 up.
  A options = GreyOptions(1);
  options.mutable_flow_options()->mutable_tracking_options()->set_tracking_policy(
      TrackingOptions::POLICY_LONG_TRACKS);
  MotionAnalysis analysis(options, kSmallW, kSmallH);
  RegionFlowFeatureList external;
  *external.add_feature() = External(50, 50, 1, 1, -1);
  *external.add_feature() = External(60, 50, 1, 1, 7);
  *external.add_feature() = External(70, 60, 12, 16, 8);     // length 20: rejected
  *external.add_feature() = External(80, 60, 12, 15.9f, 9);  // kept
  // Outside the list's border (its location, or its match): skipped at intake.
  *external.add_feature() = External(-3, 50, 0, 0, 10);
  *external.add_feature() = External(100, 50, 70, 0, 11);
  *external.add_feature() = External(1e9f, 50, 0, 0, 12);

  // Reused for both frames. The second id list would begin with the first frame's ids if the call
  // appended to it.
  RegionFlowFeatureList out;
  // The null pointer is the rejection transform, so nothing is rejected and the feature with id 8
  // survives. Only the three features that fall outside the frame are missing.
  ASSERT_TRUE(analysis.AddFrameExtended(AsCv(seq.frames[0]), 0, Homography(), nullptr,
                                        &external, &out));
  EXPECT_EQ(ExternalIds(out), (std::vector<int>{-1, 1048583, 1048584, 1048585}));

  // Under the identity a feature's deviation is its own flow length. Flow (12, 16) has length 20
  // and is dropped; (12, 15.9) has a length of about 19.92 and stays.
  const Homography identity;
  ASSERT_TRUE(analysis.AddFrameExtended(AsCv(seq.frames[1]), 1, Homography(), &identity,
                                        &external, &out));
  EXPECT_EQ(ExternalIds(out), (std::vector<int>{-1, 1048583, 1048585}));
  // The rejection also applies to the computation's own features: the pan
  // is (2, 1), far below 20 px, so they stay.
  EXPECT_GT(out.feature_size(), 3);
  FeatureLists lists;
  // The batch size is 1, yet both frames come back in one call: it is the least number needed, not
  // a limit.
  ASSERT_EQ(analysis.GetResults(true, &lists, nullptr), 2);
  // output_features is a copy of what was buffered.
  EXPECT_EQ(lists[1]->feature_size(), out.feature_size());
  EXPECT_EQ(ExternalIds(*lists[1]), ExternalIds(out));
}

// Overlay detection is what makes the driver compute descriptors. The options are altered step by
// step so that each construction meets just the condition under test.
TEST(MotionAnalysisDeathTest, DescriptorConfigurationChecks) {
  A options;
  options.mutable_flow_options()->set_image_format(RegionFlowComputationOptions::FORMAT_RGBA);
  options.mutable_motion_options()->set_overlay_detection(true);
  // The expected text is a regular expression, which is why its parentheses are escaped.
  EXPECT_DEATH(MotionAnalysis(options, kSmallW, kSmallH),
               "Check failed: RegionFlowComputationOptions::FORMAT_RGB == "
               "options_.flow_options\\(\\).image_format\\(\\) Feature descriptors only support "
               "RGB currently.");
  // The format must be right first, or the earlier check would fire and the one on downsampling
  // would not be reached.
  options.mutable_flow_options()->set_image_format(RegionFlowComputationOptions::FORMAT_RGB);
  options.mutable_flow_options()->set_downsample_mode(
      RegionFlowComputationOptions::DOWNSAMPLE_INPUT);
  options.mutable_flow_options()->set_downsample_factor(2);
  EXPECT_DEATH(MotionAnalysis(options, kSmallW, kSmallH),
               "Feature descriptors need the input frame at full size; DOWNSAMPLE_INPUT is not "
               "supported with them.");
  // Without descriptors the reduced input stays a valid configuration, and
  // with RGB at full size descriptors are computed and matched.
  options.mutable_motion_options()->set_overlay_detection(false);
  MotionAnalysis reduced(options, kSmallW, kSmallH);
  options.mutable_flow_options()->set_downsample_mode(RegionFlowComputationOptions::DOWNSAMPLE_NONE);
  options.mutable_motion_options()->set_overlay_detection(true);
  options.set_estimation_batch_size(1);
  MotionAnalysis full(options, kSmallW, kSmallH);
  const testing::SyntheticSequence seq = Small(2, 3);
  RegionFlowFeatureList out;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(full.AddFrame(AsCv(seq.frames[i]), i, &out));
  }
  // The list now belongs to the second frame, the first one that has a predecessor to match
  // against. ASSERT guards the access to feature 0 below.
  ASSERT_GT(out.feature_size(), 0);
  EXPECT_TRUE(out.feature(0).has_feature_descriptor());
  EXPECT_TRUE(out.feature(0).has_feature_match_descriptor());
}

// ---------------------------------------------------------------------------
// Camera motion on rendered 640 x 480 video, box tracker's configuration

constexpr int kW = 640, kH = 480;

// The same configuration as in BoxTrackerSequence, for the larger frames. The preset leaves the
// downsample mode unset, so the reduction by 2 comes from here.
A BoxTrackerOptions() {
  A options;
  options.set_analysis_preset(A::ANALYSIS_PRESET_STREAMING);
  RegionFlowComputationOptions* flow = options.mutable_flow_options();
  flow->set_downsample_mode(RegionFlowComputationOptions::DOWNSAMPLE_BY_FACTOR);
  flow->set_downsample_factor(2);
  flow->set_image_format(RegionFlowComputationOptions::FORMAT_RGBA);
  return options;
}

// Trimmed mean (middle 80 %) of the true displacement at the features.
double TrueMeanMotion(const RegionFlowFeatureList& list, const testing::Transform& truth) {
  std::vector<double> lengths;
  for (const RegionFlowFeature& f : list.feature()) {
    const auto m = testing::Apply(truth, f.x(), f.y());
    lengths.push_back(std::hypot(m[0] - f.x(), m[1] - f.y()));
  }
  std::sort(lengths.begin(), lengths.end());
  // For 100 features the loop covers indices 10 to 89, which is 80 values. With fewer than two
  // features it covers none, and the max keeps the division defined, giving 0.
  const int n = static_cast<int>(lengths.size());
  double sum = 0;
  for (int i = n / 10; i < 9 * n / 10; ++i) sum += lengths[i];
  return sum / std::max(1, 9 * n / 10 - n / 10);
}

// Largest reprojection error of h against truth over a grid of the frame.
double ReprojectionError(const Homography& h, const testing::Transform& truth) {
  double worst = 0;
  // Steps of 60 and 80 pixels, ends included, give 9 x 9 points. The frame's corners are among
  // them, where errors in rotation, scale and perspective weigh most.
  for (int y = 0; y <= kH; y += kH / 8) {
    for (int x = 0; x <= kW; x += kW / 8) {
      const Vector2_f p = ProjectPointByHomography(h, Vector2_f{float(x), float(y)});
      const auto q = testing::Apply(truth, x, y);
      worst = std::max(worst, std::hypot(p.x - q[0], p.y - q[1]));
    }
  }
  return worst;
}

// A homography is fixed only up to a common factor, so dividing by the last element changes no
// mapping and brings that element back to 1. The input must be invertible.
testing::Transform Invert(const testing::Transform& t) {
  cv::Matx33d m(t.data());
  const cv::Matx33d inv = m.inv();
  testing::Transform out;
  for (int i = 0; i < 9; ++i) out[i] = inv.val[i] / inv.val[8];
  return out;
}

// Compares the estimate with the rendered motion for three kinds of camera movement. Each case
// gets a fresh driver, so no tracks carry over from one sequence to the next.
TEST(MotionAnalysisPhysicalTest, BoxTrackerConfigurationOnRenderedVideo) {
  struct Case {
    const char* name;
    testing::SequenceMotion motion;
    double dx, dy, rotation, scale, perspective;
  };
  const Case cases[] = {
      {"translation", testing::SequenceMotion::kTranslation, 3.0, -2.0, 0, 1, 0},
      {"rotation and scale", testing::SequenceMotion::kSimilarity, 1.0, 0.5, 0.004, 1.003, 0},
      {"perspective", testing::SequenceMotion::kPerspective, 1.5, 1.0, 0, 1, 2e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SequenceOptions s;
    s.width = kW;
    s.height = kH;
    s.frames = 60;
    s.channels = 4;
    s.motion = c.motion;
    s.dx = c.dx;
    s.dy = c.dy;
    s.rotation_radians = c.rotation;
    s.scale = c.scale;
    s.perspective = c.perspective;
    const testing::SyntheticSequence seq = testing::RenderSequence(s);
    MotionAnalysis analysis(BoxTrackerOptions(), kW, kH);
    double worst = 0, worst_magnitude_ratio = 0;
    for (int i = 0; i < s.frames; ++i) {
      FeatureLists lists;
      Motions motions;
      ASSERT_TRUE(analysis.AddFrame(AsCv(seq.frames[i]), 33 * i, nullptr));
      ASSERT_EQ(analysis.GetResults(true, &lists, &motions), 1);
      // The first frame has no predecessor, so there is no motion to compare. It still has to be
      // added and fetched, to give frame 1 something to track against.
      if (i == 0) continue;
      const CameraMotion& motion = *motions[0];
      EXPECT_EQ(motion.type(), CameraMotion::VALID) << i;
      // The flow points from frame i back into frame i - 1, and so does the
      // camera motion.
      const testing::Transform truth = Invert(seq.from_previous[i]);
      // The motion is turned into one homography before comparing, so the same measure serves all
      // three cases.
      Homography h;
      CameraMotionToHomography(motion, &h);
      worst = std::max(worst, ReprojectionError(h, truth));
      // Evaluated at the very features the driver returned, so uneven placement of features over
      // the frame affects both magnitudes alike.
      const double true_mean = TrueMeanMotion(*lists[0], truth);
      worst_magnitude_ratio = std::max(
          worst_magnitude_ratio, std::fabs(motion.mean_flow_magnitude() / true_mean - 1.0));
    }
    // Both limits apply to the worst frame of the sequence, not to an average: less than one pixel
    // anywhere on the grid, and less than 10 % off in mean flow length.
    EXPECT_LT(worst, 1.0);
    EXPECT_LT(worst_magnitude_ratio, 0.1);
    std::printf("%s: worst reprojection %.3f px, worst magnitude deviation %.1f %%\n", c.name,
                worst, 100 * worst_magnitude_ratio);
  }
}

// A cut to another scene (another texture, darker) at frame 5. The preset
// switches visual consistency off, and without it a cut whose estimate is
// degraded but not INVALID goes unflagged; the caller's switch wins.
TEST(MotionAnalysisPhysicalTest, CutIsAShotBoundary) {
  testing::SequenceOptions s;
  s.width = kW;
  s.height = kH;
  s.frames = 8;
  s.channels = 4;
  s.dx = 2.0;
  s.dy = 1.0;
  const testing::SyntheticSequence first = testing::RenderSequence(s);
  // Only seed and gain change; size, length and pan stay the same, so the second sequence can take
  // over at the same index and the cut is the only break.
  s.seed = 2;
  s.gain_frame = 0;
  s.gain = 0.4;
  const testing::SyntheticSequence second = testing::RenderSequence(s);
  constexpr int kCut = 5;
  A options = BoxTrackerOptions();
  // Set by the caller, so it survives the merge with the streaming preset, which turns it off.
  options.mutable_flow_options()->mutable_visual_consistency_options()->set_compute_consistency(
      true);
  MotionAnalysis analysis(options, kW, kH);
  for (int i = 0; i < s.frames; ++i) {
    FeatureLists lists;
    Motions motions;
    // Frames 0 to 4 come from the first sequence and 5 to 7 from the second. Both operands are
    // lvalues of one type, so the reference refers to a stored frame and not to a temporary.
    const cv::Mat& frame = AsCv(i < kCut ? first.frames[i] : second.frames[i]);
    ASSERT_TRUE(analysis.AddFrame(frame, 33 * i, nullptr));
    ASSERT_EQ(analysis.GetResults(true, &lists, &motions), 1);
    const bool boundary = (motions[0]->flags() & CameraMotion::FLAG_SHOT_BOUNDARY) != 0;
    // Frame 0 has no flow at all and counts as a boundary too. The measure
    // is a change of the tiny-frame difference, so the frame after the cut
    // shows the jump as well; in batches of one frame nothing suppresses it.
    if (i == kCut + 1) continue;
    // Frames 0 and 5 must be flagged; 1 to 4 and 7 must not be, which also shows that the pan
    // alone sets off no boundary.
    EXPECT_EQ(boundary, i == 0 || i == kCut) << i;
  }
}

}  // namespace
}  // namespace stabilization
}  // namespace video

// ---------------------------------------------------------------------------
// The clip presets end to end

namespace video {
namespace stabilization {
namespace {

// A 64-frame pan over the texture with a logo fixed in the top-left corner,
// through the driver with presets 1, 2 and 4 as one batch.
TEST(MotionAnalysisClipTest, ClipPresetsRunA64FramePan) {
  testing::SequenceOptions s;
  s.width = kSmallW;
  s.height = kSmallH;
  s.frames = 64;
  s.channels = 3;
  s.dx = 2.0;
  s.dy = 1.0;
  s.logo = true;
  const testing::SyntheticSequence seq = testing::RenderSequence(s);
  for (A::AnalysisPreset preset :
       {A::ANALYSIS_PRESET_CLIP, A::ANALYSIS_PRESET_CLIP_LIGHT, A::ANALYSIS_PRESET_CLIP_RELAXED}) {
    SCOPED_TRACE(::testing::Message() << "preset " << preset);
    A options;
    options.set_analysis_preset(preset);
    // The first preset switches on overlay detection, whose descriptors accept only RGB; the
    // frames are rendered with three channels to match.
    options.mutable_flow_options()->set_image_format(RegionFlowComputationOptions::FORMAT_RGB);
    // Cells of 32 x 24 pixels, so that the logo's few corners fill most of
    // one cell.
    options.mutable_motion_options()->mutable_overlay_detection_options()->set_overlay_grid_cells(
        5);
    MotionAnalysis analysis(options, kSmallW, kSmallH);
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(analysis.AddFrame(AsCv(seq.frames[i]), 33 * i, nullptr));
    }
    FeatureLists lists;
    Motions motions;
    EXPECT_EQ(analysis.GetResults(true, &lists, &motions), 64);
    ASSERT_EQ(motions.size(), 64u);
    int close = 0;
    for (int i = 1; i < 64; ++i) {
      const TranslationModel& t = motions[i]->translation();
      // The absolute values accept either direction, since the estimated motion points back to the
      // previous frame while the pan is given forwards. Each component may be off by less than 0.3
      // pixels.
      if (std::fabs(std::fabs(t.dx()) - 2.0f) < 0.3f && std::fabs(std::fabs(t.dy()) - 1.0f) < 0.3f) {
        ++close;
      }
    }
    // Out of 63 frames with a predecessor, at most 7 may miss the tolerance.
    EXPECT_GE(close, 56);
    // Among the presets run here, only this one turns overlay detection on.
    if (preset == A::ANALYSIS_PRESET_CLIP) {
      // The logo's cell is found in most chunks of 8 frames; the chunk's
      // first frame holds the cells, the others point back to it.
      int found = 0;
      for (int i = 0; i < 64; i += 8) {
        // Cell 0 is the top-left one, where the logo sits. The outer loop visits the 8 chunk
        // starts, 0, 8 and so on up to 56, and at least 4 hits are required.
        for (int cell : motions[i]->overlay_indices()) found += cell == 0;
      }
      EXPECT_GE(found, 4);
      for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(motions[i]->overlay_grid_size(), 5);
        if (i % 8 != 0) {
          ASSERT_EQ(motions[i]->overlay_indices_size(), 1) << i;
          // A negative entry is the distance back to the chunk's first frame: frame 13 holds -5
          // and so refers to frame 8.
          EXPECT_EQ(motions[i]->overlay_indices(0), -(i % 8)) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace stabilization
}  // namespace video
