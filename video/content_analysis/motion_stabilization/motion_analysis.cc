/*
 * Turns a stream of frames into buffered feature lists, then into batches of camera motions and
 * optional salient points. The constructor settles the options, builds the engines and sizes one
 * tagged buffer, whose slots with the same index belong to the same frame. Adding a frame fills
 * only the features slot; GetResults later fills motion and saliency for the new slots and passes
 * finished frames out. Two counters carry state between calls: overlap_start_ marks where
 * unprocessed frames begin, and prev_overlap_start_ how many buffered frames were already output.
 * Both must change together with the buffer, or frames are lost or repeated.
 */
#include "video/content_analysis/motion_stabilization/motion_analysis.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/camera_motion.h"
#include "video/content_analysis/motion_stabilization/motion_estimation.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/motion_saliency.h"
#include "video/content_analysis/motion_stabilization/region_flow.h"
#include "video/content_analysis/motion_stabilization/region_flow_computation.h"
#include "video/content_analysis/motion_stabilization/util/measure_time.h"
#include "video/content_analysis/motion_stabilization/util/streaming_buffer.h"

namespace video {
namespace stabilization {

namespace {

// Track ids of external features are moved past the computation's own.
constexpr int32_t kExternalTrackIdOffset = 1 << 20;

// A saliency list goes with saliency computation and only with it. The
// message names the condition as the caller states it.
void CheckSaliencyOutput(bool compute_saliency, bool has_output) {
  // Both given or both absent is fine; any other pairing ends the process, since LOG(FATAL) does
  // not return.
  if (compute_saliency == has_output) return;
  LOG(FATAL) << "Check failed: compute_saliency == saliency != nullptr "
             << "Computing saliency requires saliency output and vice versa";
}

}  // namespace

// The mutable accessors run before the preset is looked at, so the nested messages become present
// even when no preset applies.
void ApplyAnalysisPreset(MotionAnalysisOptions* options) {
  CHECK_NOTNULL(options);
  RegionFlowComputationOptions* flow = options->mutable_flow_options();
  TrackingOptions* tracking = flow->mutable_tracking_options();
  MotionEstimationOptions* motion = options->mutable_motion_options();
  MotionEstimationOptions::LongFeatureBiasOptions* bias =
      motion->mutable_long_feature_bias_options();
  MotionEstimationOptions::TranslationBounds* translation = motion->mutable_translation_bounds();
  MotionEstimationOptions::SimilarityBounds* similarity = motion->mutable_similarity_bounds();
  MotionEstimationOptions::HomographyBounds* homography = motion->mutable_homography_bounds();

  const int preset = options->analysis_preset();
  // The range test relies on CLIP being the lowest and CLIP_RELAXED the highest preset value. A
  // preset added outside that range would return here and never reach the switch.
  if (preset < MotionAnalysisOptions::ANALYSIS_PRESET_CLIP ||
      preset > MotionAnalysisOptions::ANALYSIS_PRESET_CLIP_RELAXED) {
    return;
  }

  // Settings shared by every preset.
  flow->set_verify_long_features(false);
  tracking->set_internal_tracking_direction(TrackingOptions::FORWARD);
  tracking->set_tracking_policy(TrackingOptions::POLICY_LONG_TRACKS);
  tracking->set_spare_flag_b(true);
  motion->set_normalize_by_feature_density(true);
  bias->set_check_motion_variance(true);
  motion->mutable_irls_initialization()->set_activated(true);

  // A case writes only the fields it names; whatever it leaves out keeps the value already in the
  // options. When adding a field to one preset, decide for the others as well.
  switch (preset) {
    case MotionAnalysisOptions::ANALYSIS_PRESET_CLIP:
      options->set_estimation_batch_size(64);
      flow->set_downsample_mode(RegionFlowComputationOptions::DOWNSAMPLE_BY_SCHEDULE);
      tracking->set_corner_grid_levels(3);
      // Overlay detection makes the constructor ask for feature descriptors, so this preset needs
      // RGB input and a downsample mode other than DOWNSAMPLE_INPUT, unless the caller turns
      // detection off.
      motion->set_overlay_detection(true);
      motion->set_use_input_irls_weights(true);
      motion->set_estimation_policy(MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS);
      motion->set_irls_reduced_resolution(true);
      // The constructor requests descriptors for TEMPORAL_LONG_FEATURE_BIAS only when the
      // neighbourhood bias is on, so turning it off here avoids that reason for storing the
      // previous frame.
      bias->set_neighbourhood_bias(false);
      similarity->set_min_inlier_share(0.15f);
      homography->set_min_inlier_coverage(0.25f);
      motion->mutable_long_feature_initialization()->set_activated(true);
      break;
    case MotionAnalysisOptions::ANALYSIS_PRESET_CLIP_LIGHT:
      options->set_estimation_batch_size(32);
      flow->set_sampling_rounds_per_cell(10);
      flow->set_downsample_mode(RegionFlowComputationOptions::DOWNSAMPLE_TO_MIN_SIZE);
      // The target dimension goes with the DOWNSAMPLE_TO_MIN_SIZE mode chosen just above; change
      // the two together.
      flow->set_downsample_target_dimension(256);
      flow->set_backward_check_max_distance(5.0f);
      flow->set_tracking_frame_blur_sigma(0.0f);
      flow->set_consensus_sets_per_cell(1);
      flow->set_round_downsample_factor(true);
      flow->set_keep_inconsistent_track_ids(true);
      flow->set_track_restart_max_fraction(0.1f);
      tracking->set_max_features(500);
      tracking->set_lk_window_size(8);
      tracking->set_lk_max_iterations(8);
      tracking->set_expected_motion_fraction(0.1f);
      tracking->set_feature_reuse_max_age(15);
      flow->mutable_visual_consistency_options()->set_compute_consistency(false);
      motion->set_homography_solve_full_system(false);
      motion->set_solve_in_double_precision(false);
      motion->set_estimation_policy(MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS);
      motion->set_irls_reduced_resolution(true);
      bias->set_neighbourhood_bias(false);
      similarity->set_min_inlier_share(0.15f);
      similarity->set_inlier_distance(2.0f);
      motion->mutable_long_feature_initialization()->set_activated(true);
      break;
    case MotionAnalysisOptions::ANALYSIS_PRESET_STREAMING:
      // With a batch of one, GetResults proceeds as soon as a single new frame is buffered, so
      // motion can be fetched after every added frame.
      options->set_estimation_batch_size(1);
      flow->set_sampling_rounds_per_cell(10);
      flow->set_tracking_frame_blur_sigma(0.0f);
      flow->set_consensus_sets_per_cell(1);
      tracking->set_max_features(240);
      tracking->set_lk_window_size(8);
      tracking->set_lk_max_iterations(8);
      tracking->set_expected_motion_fraction(0.1f);
      tracking->set_feature_reuse_max_age(10);
      tracking->set_feature_reuse_min_fraction(0.6f);
      tracking->set_motion_adaptive_pyramid(true);
      flow->mutable_visual_consistency_options()->set_compute_consistency(false);
      motion->set_homography_solve_full_system(false);
      motion->set_solve_in_double_precision(false);
      // The clip presets choose the long-feature bias policy here; this one does not, so the
      // shared bias setting above is not paired with that policy.
      motion->set_estimation_policy(MotionEstimationOptions::DEPENDENT_INITIALIZATION);
      motion->set_irls_reduced_resolution(true);
      similarity->set_min_inlier_share(0.15f);
      similarity->set_inlier_distance(2.0f);
      // The initialization itself was already activated in the shared block; only its number of
      // rounds is set here.
      motion->mutable_irls_initialization()->set_rounds(50);
      break;
    case MotionAnalysisOptions::ANALYSIS_PRESET_CLIP_RELAXED:
      options->set_estimation_batch_size(64);
      flow->set_inlier_distance_min_pixels(4.0f);
      flow->set_downsample_mode(RegionFlowComputationOptions::DOWNSAMPLE_BY_SCHEDULE);
      flow->set_inlier_distance_flow_fraction(0.2f);
      tracking->set_corner_grid_levels(3);
      motion->set_reweight_threshold(0.02f);
      motion->set_irls_scale_motion_fraction(0.2f);
      // Unlike CLIP, this preset leaves detection off, and with the neighbourhood bias off too,
      // neither setting calls for descriptors.
      motion->set_overlay_detection(false);
      motion->set_use_input_irls_weights(true);
      motion->set_estimation_policy(MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS);
      bias->set_neighbourhood_bias(false);
      translation->set_max_motion_diagonal_fraction(0.25f);
      translation->set_max_flow_stdev(0.15f);
      translation->set_max_magnitude_ratio(60.0f);
      // The bounds are looser than in CLIP: a similarity needs an inlier share of 0.02 instead of
      // 0.15, and a homography a coverage of 0.1 instead of 0.25.
      similarity->set_min_inlier_share(0.02f);
      similarity->set_min_inliers(5.0f);
      similarity->set_min_scale(0.5f);
      similarity->set_max_scale(2.0f);
      similarity->set_max_rotation(0.5f);
      homography->set_min_scale(0.5f);
      homography->set_max_scale(2.0f);
      homography->set_max_rotation(0.5f);
      homography->set_max_perspective(0.004f);
      homography->set_min_inlier_coverage(0.1f);
      {
        MotionEstimationOptions::LongFeatureInitialization* init =
            motion->mutable_long_feature_initialization();
        init->set_activated(true);
        init->set_track_length_percentile(0.975f);
        init->set_max_upweight(50.0f);
      }
      break;
    default:
      break;
  }
}

// The order of steps matters: options are settled first, the engines are built from them, and the
// overlap must be final before the buffer is sized at the end.
MotionAnalysis::MotionAnalysis(const MotionAnalysisOptions& options, int32_t frame_width,
                               int32_t frame_height)
    : options_(options), frame_width_(frame_width), frame_height_(frame_height) {
  ApplyAnalysisPreset(&options_);
  // The preset has overwritten caller values in options_, so the caller's set fields are merged in
  // again on top. With preset CLIP and an explicit batch size of 16, the preset writes 64 and this
  // line restores 16.
  options_.MergeFrom(options);

  // The engines receive the merged options; changing options_ after this point would not be a
  // dependable way to reconfigure them.
  region_flow_computation_ = std::make_unique<RegionFlowComputation>(
      options_.flow_options(), frame_width_, frame_height_);
  motion_estimation_ =
      std::make_unique<MotionEstimation>(options_.motion_options(), frame_width_, frame_height_);

  if (options_.compute_motion_saliency()) {
    motion_saliency_ = std::make_unique<MotionSaliency>(options_.saliency_options(),
                                                        frame_width_, frame_height_);
    // The overlap is the number of neighbouring frames the saliency filters need on one side, and
    // the larger demand wins. With a radius of 3 and a time sigma of 5, the second step gives 1.65
    // * 5 = 8.25, cut to 8, so the overlap is 8. It stays 0 when neither filter is on.
    if (options_.select_saliency_inliers()) {
      saliency_overlap_ =
          std::max<int32_t>(saliency_overlap_, options_.saliency_options().inlier_frame_radius());
    }
    if (options_.filter_saliency()) {
      saliency_overlap_ = std::max<int32_t>(
          saliency_overlap_,
          static_cast<int32_t>(1.65f * options_.saliency_options().smoothing_sigma_time()));
    }
  }

  const MotionEstimationOptions& motion = options_.motion_options();
  // Any one of these features is enough. Descriptors cost a full copy of every frame, and they
  // bring the input format limits checked below.
  need_feature_descriptors_ =
      options_.smooth_irls_weights_over_frames() || motion.overlay_detection() ||
      motion.mixture_homography_estimation() !=
          MotionEstimationOptions::ESTIMATION_HOMOG_MIX_NONE ||
      (motion.estimation_policy() == MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS &&
       motion.long_feature_bias_options().neighbourhood_bias());

  if (need_feature_descriptors_) {
    CHECK(RegionFlowComputationOptions::FORMAT_RGB == options_.flow_options().image_format())
        << "Feature descriptors only support RGB currently.";
    // Descriptor patches are cut from the input frame at input-pixel
    // positions; a frame handed in already reduced has neither.
    CHECK(options_.flow_options().downsample_mode() !=
          RegionFlowComputationOptions::DOWNSAMPLE_INPUT)
        << "Feature descriptors need the input frame at full size; DOWNSAMPLE_INPUT is not "
           "supported with them.";
    // Rows come first in cv::Mat, so height precedes width. The pixels are not meaningful until
    // the first frame has been copied in, which is why matching waits for frame_count_ > 0.
    previous_frame_ = std::make_unique<cv::Mat>(frame_height_, frame_width_, CV_8UC3);
  }

  std::vector<TaggedType> tags = {TaggedPointerType<RegionFlowFeatureList>("features"),
                                  TaggedPointerType<CameraMotion>("motion")};
  // The saliency tags exist only when saliency is computed, so code that touches them must be
  // guarded by the same option. "saliency" holds raw results, "output_saliency" the filtered ones.
  if (options_.compute_motion_saliency()) {
    tags.push_back(TaggedPointerType<SalientPointFrame>("saliency"));
    tags.push_back(TaggedPointerType<SalientPointFrame>("output_saliency"));
  }
  // Twice the overlap is kept because a frame needs context on both sides: frames already output
  // before it, and frames not yet output after it.
  buffer_ = std::make_unique<StreamingBuffer>(tags, 2 * saliency_overlap_);
}

// Members go in reverse order: the saved frame, the buffer and its data,
// then the engines.
MotionAnalysis::~MotionAnalysis() = default;

bool MotionAnalysis::AddFrame(const cv::Mat& frame, int64_t timestamp,
                              RegionFlowFeatureList* output_features) {
  return AddFrameWithInitialTransform(frame, timestamp, Homography(), output_features);
}

bool MotionAnalysis::AddFrameWithInitialTransform(const cv::Mat& frame, int64_t timestamp,
                                                  const Homography& initial_transform,
                                                  RegionFlowFeatureList* output_features) {
  // Without a rejection transform or external features, both optional steps of the extended
  // version are skipped.
  return AddFrameExtended(frame, timestamp, initial_transform, nullptr, nullptr,
                          output_features);
}

// Works in a fixed order: track, fetch the list, append external features, reject, buffer, then
// save the frame. Both failure returns come before the buffer and frame_count_ are touched, so a
// refused frame takes no slot.
bool MotionAnalysis::AddFrameExtended(const cv::Mat& frame, int64_t timestamp,
                                      const Homography& initial_transform,
                                      const Homography* rejection_transform,
                                      const RegionFlowFeatureList* external_features,
                                      RegionFlowFeatureList* output_features) {
  {
    MEASURE_TIME << "CALL RegionFlowComputation::AddImage";
    if (!region_flow_computation_->AddImage(frame, timestamp, initial_transform)) return false;
  }

  {
    MEASURE_TIME << "CALL RegionFlowComputation::RetrieveRegionFlowFeatureList";
    // On the first frame there is no earlier image to match against, so descriptors are computed
    // but not matched.
    const bool match_descriptors = need_feature_descriptors_ && frame_count_ > 0;
    const TrackingOptions& tracking = options_.flow_options().tracking_options();
    int track_index = 0;
    if (tracking.tracking_policy() == TrackingOptions::POLICY_MULTI_FRAME) {
      track_index = std::min(options_.flow_track_index(), tracking.multi_frames_to_track() - 1);
    }
    // frame_count_ still counts only earlier frames here, so the index is held to the history that
    // exists. With flow_track_index 2 and three frames to track, the calls made at frame_count_ 0,
    // 1, 2 and 3 use index 0, 0, 1 and 2.
    track_index = std::min(track_index, std::max(0, frame_count_ - 1));

    std::unique_ptr<RegionFlowFeatureList> list =
        region_flow_computation_->RetrieveRegionFlowFeatureList(
            track_index, need_feature_descriptors_, match_descriptors, &frame,
            match_descriptors ? previous_frame_.get() : nullptr);
    if (list == nullptr) return false;

    if (external_features != nullptr) {
      // Features outside the list's own border would break what every later
      // grid lookup relies on; they are skipped.
      const int margin = list->distance_from_border();
      for (const RegionFlowFeature& feature : external_features->feature()) {
        const Vector2_f location{feature.x(), feature.y()};
        const Vector2_f match{feature.x() + feature.dx(), feature.y() + feature.dy()};
        // Both ends of the match must lie inside the border, so a feature that starts inside but
        // moves out is skipped as well.
        if (!IsPointWithinBorder(location, frame_width_, frame_height_, margin) ||
            !IsPointWithinBorder(match, frame_width_, frame_height_, margin)) {
          continue;
        }
        RegionFlowFeature* added = list->add_feature();
        *added = feature;
        // The shift keeps external ids apart from those the tracker assigns: id 5 becomes 1048581.
        // Negative ids are left alone.
        if (added->track_id() >= 0) added->set_track_id(added->track_id() + kExternalTrackIdOffset);
      }
    }

    // Runs after the external features are appended, so they are tested too. Swapping empties the
    // list's features but keeps its other fields, and survivors return in their old order.
    if (rejection_transform != nullptr) {
      google::protobuf::RepeatedPtrField<RegionFlowFeature> features;
      features.Swap(list->mutable_feature());
      const float threshold = options_.rejection_distance_threshold();
      for (const RegionFlowFeature& feature : features) {
        const Vector2_f predicted =
            ProjectPointByHomography(*rejection_transform, Vector2_f{feature.x(), feature.y()});
        const float distance = std::hypot(predicted.x - (feature.x() + feature.dx()),
                                          predicted.y - (feature.y() + feature.dy()));
        // The comparison is strict. Under an identity transform a feature that moves by (3, 4) has
        // distance 5, so a threshold of 5 drops it and 5.1 keeps it.
        if (distance < threshold) *list->add_feature() = feature;
      }
    }

    // Ownership passes to the buffer here and list is empty afterwards, so later code has to read
    // the features from the buffer.
    buffer_->PushDatum("features", std::move(list));
  }

  // This must follow the feature retrieval, which still needed the older image for matching. A
  // deep copy is taken because a plain cv::Mat assignment would share pixels the caller may
  // overwrite.
  if (need_feature_descriptors_) frame.copyTo(*previous_frame_);
  ++frame_count_;

  if (output_features != nullptr) {
    // The copy comes from the newest slot, so it includes appended external features and leaves
    // out rejected ones. Clearing first drops what the caller's message held.
    const int last = buffer_->BufferSize("features") - 1;
    output_features->Clear();
    output_features->MergeFrom(*buffer_->PeekDatum<RegionFlowFeatureList>("features", last));
  }
  return true;
}

int32_t MotionAnalysis::GetResults(
    bool flush, std::vector<std::unique_ptr<RegionFlowFeatureList>>* feature_lists,
    std::vector<std::unique_ptr<CameraMotion>>* camera_motions,
    std::vector<std::unique_ptr<SalientPointFrame>>* saliency) {
  MEASURE_TIME << "GetResults";
  const int num_features = buffer_->BufferSize("features");
  // Slots below overlap_start_ were estimated in an earlier call and remain only as context, so
  // they do not count towards the batch. With 36 slots and overlap_start_ at 16, 20 frames are
  // new.
  const int num_new_feature_lists = num_features - overlap_start_;
  CHECK(num_new_feature_lists >= 0);
  if (!flush && num_new_feature_lists < options_.estimation_batch_size()) return 0;

  const bool compute_saliency = options_.compute_motion_saliency();
  CheckSaliencyOutput(compute_saliency, saliency != nullptr);

  // A flush without new frames finds equal sizes and skips estimation, yet still goes on to output
  // the frames held back earlier.
  if (num_features > buffer_->BufferSize("motion")) {
    std::vector<RegionFlowFeatureList*> lists;
    lists.reserve(num_new_feature_lists);
    for (int i = overlap_start_; i < num_features; ++i) {
      // The buffer hands out const pointers while the estimator takes mutable ones. It works
      // directly on the buffered lists, which the buffer still owns.
      lists.push_back(const_cast<RegionFlowFeatureList*>(
          buffer_->PeekDatum<RegionFlowFeatureList>("features", i)));
    }
    std::vector<CameraMotion> motions;
    motion_estimation_->EstimateMotion(options_.smooth_irls_weights_over_frames(), &lists,
                                       &motions);
    for (const CameraMotion& motion : motions) {
      buffer_->PushDatum("motion", std::make_unique<CameraMotion>(motion));
    }
  }
  // Slots are matched by index, so the estimator must have returned exactly one motion per list;
  // otherwise frames would be paired with the wrong motion.
  CHECK(buffer_->HaveEqualSize({"features", "motion"}));

  if (compute_saliency) ComputeSaliency();
  return OutputResults(flush, feature_lists, camera_motions, saliency);
}

// Adds raw saliency for the new frames, then rebuilds the filtered copy for every buffered frame.
// It needs motion to be filled in first, because the foreground weights may use it.
void MotionAnalysis::ComputeSaliency() {
  MEASURE_TIME << "Saliency computation.";
  // Raw saliency must already cover exactly the frames left from the last output, or the pushes
  // below would land in the wrong slots.
  CHECK(overlap_start_ == buffer_->BufferSize("saliency"));
  const MotionAnalysisOptions::ForegroundOptions& foreground = options_.foreground_options();
  const int num_features = buffer_->BufferSize("features");
  for (int i = overlap_start_; i < num_features; ++i) {
    const RegionFlowFeatureList& features =
        *buffer_->PeekDatum<RegionFlowFeatureList>("features", i);
    std::vector<float> weights;
    ForegroundWeightsFromFeatures(
        features, foreground.foreground_threshold(), foreground.foreground_exponent(),
        foreground.foreground_scale_by_motion() ? buffer_->PeekDatum<CameraMotion>("motion", i)
                                                : nullptr,
        &weights);
    auto frame = std::make_unique<SalientPointFrame>();
    motion_saliency_->SaliencyFromFeatures(features, &weights, frame.get());
    buffer_->PushDatum("saliency", std::move(frame));
  }
  CHECK(buffer_->HaveEqualSize({"features", "motion", "saliency"}));

  // Filtering always starts again from the raw results, with fresh context.
  buffer_->DiscardData("output_saliency", buffer_->BufferSize("output_saliency"));
  // The filters write into the frames they are given, so they work on copies. Filtering the raw
  // frames themselves would filter the overlapping ones again in the next call.
  for (const SalientPointFrame* raw : buffer_->PeekAllData<SalientPointFrame>("saliency")) {
    buffer_->PushDatum("output_saliency", std::make_unique<SalientPointFrame>(*raw));
  }
  std::vector<SalientPointFrame*> frames;
  // The pointers refer to frames inside the buffer, so the filtered results stay in
  // "output_saliency" for OutputResults to take.
  for (const SalientPointFrame* frame :
       buffer_->PeekAllData<SalientPointFrame>("output_saliency")) {
    frames.push_back(const_cast<SalientPointFrame*>(frame));
  }
  // Inlier selection comes before filtering, so points it removes do not enter the smoothing.
  if (options_.select_saliency_inliers()) {
    motion_saliency_->SelectSaliencyInliers(&frames, false);
  }
  if (options_.filter_saliency()) motion_saliency_->FilterMotionSaliency(&frames);
}

// Hands out all but the last saliency_overlap_ frames, or everything on a flush. With an overlap
// of 8 and 20 frames at the first call, 12 are output: 4 are moved out and 8 copied. That leaves
// 16 frames, the 2 * 8 the buffer was sized for.
int32_t MotionAnalysis::OutputResults(
    bool flush, std::vector<std::unique_ptr<RegionFlowFeatureList>>* feature_lists,
    std::vector<std::unique_ptr<CameraMotion>>* camera_motions,
    std::vector<std::unique_ptr<SalientPointFrame>>* saliency) {
  const bool compute_saliency = options_.compute_motion_saliency();
  CheckSaliencyOutput(compute_saliency, saliency != nullptr);
  CHECK(buffer_->HaveEqualSize({"features", "motion"}));

  // These frames were output last time and served once more as context in ComputeSaliency, so they
  // can go only now. After this, slot 0 is the first frame not yet output.
  buffer_->DiscardData(buffer_->Tags(), prev_overlap_start_);
  prev_overlap_start_ = 0;

  const int keep = flush ? 0 : saliency_overlap_;
  // The newest frames are held back because their later neighbours have not arrived; the clamp
  // covers a buffer shorter than the overlap. On a flush keep is 0, so everything is output and
  // moved.
  const int num_output = std::max(0, buffer_->LongestBufferSize() - keep);
  const int num_move = std::max(0, num_output - keep);

  // The feature and motion lists may be null; their frames are still consumed and counted in the
  // return value.
  if (feature_lists && static_cast<int>(feature_lists->capacity()) < num_output) {
    feature_lists->reserve(num_output);
  }
  if (camera_motions && static_cast<int>(camera_motions->capacity()) < num_output) {
    camera_motions->reserve(num_output);
  }
  if (saliency && static_cast<int>(saliency->capacity()) < num_output) {
    saliency->reserve(num_output);
  }

  for (int i = 0; i < num_output; ++i) {
    std::unique_ptr<RegionFlowFeatureList> features;
    std::unique_ptr<CameraMotion> motion;
    // Frames beyond num_move are the context for the next call, so the caller gets copies and the
    // buffer keeps its own.
    if (i < num_move) {
      features = buffer_->TakeDatum<RegionFlowFeatureList>("features", i);
      motion = buffer_->TakeDatum<CameraMotion>("motion", i);
    } else {
      features = std::make_unique<RegionFlowFeatureList>(
          *buffer_->PeekDatum<RegionFlowFeatureList>("features", i));
      motion = std::make_unique<CameraMotion>(*buffer_->PeekDatum<CameraMotion>("motion", i));
    }
    std::unique_ptr<SalientPointFrame> salient_points;
    if (compute_saliency) {
      // Filtered saliency can be taken even for frames that stay, because the next ComputeSaliency
      // rebuilds it from the raw results.
      salient_points = buffer_->TakeDatum<SalientPointFrame>("output_saliency", i);
    }
    // Subtraction touches only the outgoing object. A retained frame keeps its camera motion in
    // the buffer, where the next call expects unmodified features.
    if (options_.subtract_camera_motion()) {
      std::vector<RegionFlowFeatureList*> one = {features.get()};
      SubtractCameraMotionFromFeatures({*motion}, &one);
    }
    if (feature_lists) feature_lists->push_back(std::move(features));
    if (camera_motions) camera_motions->push_back(std::move(motion));
    if (saliency) saliency->push_back(std::move(salient_points));
  }

  // Counts the frames given out as copies, 12 - 4 = 8 in the example above. The next call drops
  // that many before output, so no frame is returned twice.
  prev_overlap_start_ = num_output - num_move;
  CHECK(prev_overlap_start_ >= 0);
  CHECK(buffer_->TruncateBuffer(flush));
  // Must be read after truncation: whatever remains already has its motion, so the next batch
  // starts right behind it.
  overlap_start_ = buffer_->LongestBufferSize();
  return num_output;
}

}  // namespace stabilization
}  // namespace video
