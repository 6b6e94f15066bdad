// Option and tone messages: defaults, golden bytes and retained data, one
// table per schema.
#include <string>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/motion_analysis.pb.h"
#include "video/content_analysis/motion_stabilization/motion_estimation.pb.h"
#include "video/content_analysis/motion_stabilization/motion_saliency.pb.h"
#include "video/content_analysis/motion_stabilization/push_pull_filtering.pb.h"
#include "video/content_analysis/motion_stabilization/region_flow_computation.pb.h"
#include "video/content_analysis/motion_stabilization/testing/wire_bytes.h"
#include "video/content_analysis/motion_stabilization/tone_estimation.pb.h"
#include "video/content_analysis/motion_stabilization/tone_models.pb.h"

namespace video {
namespace stabilization {
namespace {

using testing::Bytes;
using testing::Hex;

// One row of a table: a message's default instance, which protobuf keeps for the life of the
// process so nothing here owns it, and the full name its schema should give it.
struct DefaultCase {
  const google::protobuf::MessageLite* message;
  const char* type_name;
};

// Checks that an untouched message writes no bytes, since defaults are not serialised, and that
// its type name is the schema's package path, with dots between nested types, and not the C++
// namespace. The label on each expectation names the failing row.
void ExpectEmptyDefaults(const DefaultCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(cases[i].message->SerializeAsString(), "") << cases[i].type_name;
    EXPECT_EQ(cases[i].message->GetTypeName(), cases[i].type_name);
  }
}

// Checks empty defaults first, then default values seen through the getters, then exact bytes for
// set and for undeclared fields. The tests below follow the same order.
TEST(ToneMessagesTest, DefaultsTypeNamesAndBytes) {
  const DefaultCase cases[] = {
      {&GainBiasModel::default_instance(), "video.stabilization.GainBiasModel"},
      {&AffineToneModel::default_instance(), "video.stabilization.AffineToneModel"},
      {&MixtureGainBiasModel::default_instance(),
       "video.stabilization.MixtureGainBiasModel"},
      {&MixtureAffineToneModel::default_instance(),
       "video.stabilization.MixtureAffineToneModel"},
      {&ToneMatch::default_instance(), "video.stabilization.ToneMatch"},
      {&PatchToneMatch::default_instance(), "video.stabilization.PatchToneMatch"},
      {&ToneMatchOptions::default_instance(), "video.stabilization.ToneMatchOptions"},
      {&ClipMaskOptions::default_instance(), "video.stabilization.ClipMaskOptions"},
      {&ToneEstimationOptions::default_instance(),
       "video.stabilization.ToneEstimationOptions"},
      {&ToneEstimationOptions::GainBiasBounds::default_instance(),
       "video.stabilization.ToneEstimationOptions.GainBiasBounds"},
      {&ToneChange::default_instance(), "video.stabilization.ToneChange"},
      {&ToneChange::StabilityStats::default_instance(),
       "video.stabilization.ToneChange.StabilityStats"},
  };
  ExpectEmptyDefaults(cases, std::size(cases));

  // These values come from the getters of messages that serialise to nothing, so a changed default
  // would alter behaviour without altering a byte.
  EXPECT_EQ(GainBiasModel().gain_3(), 1.0f);
  EXPECT_EQ(AffineToneModel().c_22(), 1.0f);
  EXPECT_EQ(AffineToneModel().c_23(), 0.0f);
  EXPECT_EQ(PatchToneMatch().fit_weight(), 1.0f);
  EXPECT_EQ(ToneMatchOptions().patch_half_size(), 18);
  EXPECT_EQ(ClipMaskOptions().dilation_size(), 5);
  const ToneEstimationOptions options;
  // Reading an unset nested message yields its default instance and does not mark it set.
  EXPECT_EQ(options.stability_bounds().gain_max(), 1.334f);
  EXPECT_EQ(options.stability_bounds().bias_min(), -0.2f);
  EXPECT_EQ(options.mode(), ToneEstimationOptions::MODE_1);
  EXPECT_EQ(options.param_11(), 256);
  EXPECT_EQ(ToneChange().kind(), ToneChange::KIND_0);

  // use_log_domain (8), inlier_weight_sum (double, 3), kind 10 (14).
  ToneMatchOptions match;
  match.set_use_log_domain(true);
  // A tag is the field number times 8 plus the wire type: 8 * 8 + 0 = 64 = 0x40 for a varint, then
  // 1 for true.
  EXPECT_EQ(Hex(match.SerializeAsString()), "40 01");
  ToneChange change;
  change.mutable_stability()->set_inlier_weight_sum(1.0);
  change.set_kind(ToneChange::KIND_10);
  // Fields are written by number, not in the order they were set: kind is field 14 (0x70, value
  // 10), ahead of stability in field 15 (0x7a). The 09 after that tag is the nested length: tag
  // 0x19 for field 3 as a 64-bit value, then the eight little-endian bytes of 1.0.
  EXPECT_EQ(Hex(change.SerializeAsString()),
            "70 0a 7a 09 19 00 00 00 00 00 00 f0 3f");
  // Field 7 does not exist: it is kept as undeclared data.
  ASSERT_TRUE(change.ParseFromString(Bytes("3d 00 00 80 3f")));
  // 0x3d is 7 * 8 + 5, a 32-bit value. Parsing first clears the message, so the stability and kind
  // set above are gone and the unknown record is all that comes back.
  EXPECT_EQ(Hex(change.SerializeAsString()), "3d 00 00 80 3f");
}

TEST(RegionFlowOptionsMessagesTest, DefaultsTypeNamesAndBytes) {
  const DefaultCase cases[] = {
      {&RegionFlowComputationOptions::default_instance(),
       "video.stabilization.RegionFlowComputationOptions"},
      {&RegionFlowComputationOptions::DownSampleSchedule::default_instance(),
       "video.stabilization.RegionFlowComputationOptions.DownSampleSchedule"},
      {&RegionFlowComputationOptions::BlurScoreOptions::default_instance(),
       "video.stabilization.RegionFlowComputationOptions.BlurScoreOptions"},
      {&RegionFlowComputationOptions::VisualConsistencyOptions::default_instance(),
       "video.stabilization.RegionFlowComputationOptions.VisualConsistencyOptions"},
      {&TrackingOptions::default_instance(), "video.stabilization.TrackingOptions"},
      {&TrackingOptions::HarrisExtractionSettings::default_instance(),
       "video.stabilization.TrackingOptions.HarrisExtractionSettings"},
      {&TrackingOptions::MinEigValExtractionSettings::default_instance(),
       "video.stabilization.TrackingOptions.MinEigValExtractionSettings"},
  };
  ExpectEmptyDefaults(cases, std::size(cases));

  const RegionFlowComputationOptions options;
  EXPECT_EQ(options.tracking_options().lk_window_size(), 10);
  EXPECT_EQ(options.downsample_schedule().factor_720p(), 2.0f);
  EXPECT_EQ(options.downsample_mode(), RegionFlowComputationOptions::DOWNSAMPLE_NONE);
  EXPECT_EQ(options.image_format(), RegionFlowComputationOptions::FORMAT_RGB);
  EXPECT_EQ(options.irls_weight_initialization(),
            RegionFlowComputationOptions::IRLS_WEIGHT_FROM_VOTES);
  EXPECT_EQ(options.gain_bias_bounds().gain_min(), 0.75f);
  EXPECT_TRUE(options.visual_consistency_options().compute_consistency());
  EXPECT_EQ(options.visual_consistency_options().tiny_image_dimension(), 20);
  EXPECT_EQ(options.corner_response_gain(), 1500.0f);
  EXPECT_TRUE(options.verify_long_features());
  const TrackingOptions& tracking = options.tracking_options();
  EXPECT_EQ(tracking.max_features(), 2000);
  EXPECT_EQ(tracking.internal_tracking_direction(), TrackingOptions::BACKWARD);
  EXPECT_EQ(tracking.tracking_policy(), TrackingOptions::POLICY_SINGLE_FRAME);
  EXPECT_EQ(tracking.corner_extraction_method(), TrackingOptions::EXTRACTION_MIN_EIG_VAL);
  EXPECT_EQ(tracking.min_eig_val_settings().adaptive_quality_floor(), 0.00008f);
  EXPECT_EQ(tracking.harris_settings().quality_level(), 0.00025f);
  EXPECT_EQ(tracking.spare_fraction(), 0.8f);
  EXPECT_TRUE(tracking.adaptive_good_features_to_track());

  // A written nested message is created with its defaults and marked set.
  RegionFlowComputationOptions written;
  written.mutable_tracking_options()->set_output_flow_direction(
      TrackingOptions::CONSECUTIVELY);
  written.set_image_format(RegionFlowComputationOptions::FORMAT_BGRA);
  // 0x0a opens field 1, the tracking options, with 3 bytes. Inside, a0 01 is a two-byte varint
  // tag: 0x20 + 1 * 128 = 160 = 20 * 8, so field 20, value 3. Then d0 03 is 0x50 + 3 * 128 = 464 =
  // 58 * 8, so field 58, value 5 for FORMAT_BGRA.
  EXPECT_EQ(Hex(written.SerializeAsString()), "0a 03 a0 01 03 d0 03 05");

  // image_format 6 is out of range: unset, kept and written back.
  RegionFlowComputationOptions parsed;
  // The parse itself succeeds: a value outside the enum goes to the unknown fields instead of
  // failing the message. Code that looks only at the getter sees FORMAT_RGB and cannot tell this
  // from an absent field.
  ASSERT_TRUE(parsed.ParseFromString(Bytes("d0 03 06")));
  EXPECT_FALSE(parsed.has_image_format());
  EXPECT_EQ(parsed.image_format(), RegionFlowComputationOptions::FORMAT_RGB);
  EXPECT_EQ(Hex(parsed.SerializeAsString()), "d0 03 06");
  // output_flow_direction 3 is in range and stored.
  TrackingOptions t;
  ASSERT_TRUE(t.ParseFromString(Bytes("a0 01 03")));
  EXPECT_EQ(t.output_flow_direction(), TrackingOptions::CONSECUTIVELY);
}

// O serves both as the message and as the scope of its nested types and enums. The byte checks
// concentrate on two-byte tags, field order and records the schema does not declare.
TEST(MotionEstimationOptionsMessagesTest, DefaultsTypeNamesAndBytes) {
  using O = MotionEstimationOptions;
  const DefaultCase cases[] = {
      {&O::default_instance(), "video.stabilization.MotionEstimationOptions"},
      {&O::IrlsOutlierInitialization::default_instance(),
       "video.stabilization.MotionEstimationOptions.IrlsOutlierInitialization"},
      {&O::LongFeatureInitialization::default_instance(),
       "video.stabilization.MotionEstimationOptions.LongFeatureInitialization"},
      {&O::IrlsMaskOptions::default_instance(),
       "video.stabilization.MotionEstimationOptions.IrlsMaskOptions"},
      {&O::JointTrackEstimationOptions::default_instance(),
       "video.stabilization.MotionEstimationOptions.JointTrackEstimationOptions"},
      {&O::LongFeatureBiasOptions::default_instance(),
       "video.stabilization.MotionEstimationOptions.LongFeatureBiasOptions"},
      {&O::TranslationBounds::default_instance(),
       "video.stabilization.MotionEstimationOptions.TranslationBounds"},
      {&O::SimilarityBounds::default_instance(),
       "video.stabilization.MotionEstimationOptions.SimilarityBounds"},
      {&O::HomographyBounds::default_instance(),
       "video.stabilization.MotionEstimationOptions.HomographyBounds"},
      {&O::MixtureHomographyBounds::default_instance(),
       "video.stabilization.MotionEstimationOptions.MixtureHomographyBounds"},
      {&O::OverlayDetectionOptions::default_instance(),
       "video.stabilization.MotionEstimationOptions.OverlayDetectionOptions"},
      {&O::ShotBoundaryOptions::default_instance(),
       "video.stabilization.MotionEstimationOptions.ShotBoundaryOptions"},
  };
  ExpectEmptyDefaults(cases, std::size(cases));

  const O options;
  EXPECT_TRUE(options.fit_translation_by_irls());
  EXPECT_EQ(options.linear_similarity_estimation(), O::ESTIMATION_LS_IRLS);
  EXPECT_EQ(options.homography_estimation(), O::ESTIMATION_HOMOG_IRLS);
  EXPECT_EQ(options.mixture_homography_estimation(), O::ESTIMATION_HOMOG_MIX_NONE);
  EXPECT_EQ(options.mixture_model_mode(), O::MIXTURE_SKEW_ROTATION);
  EXPECT_EQ(options.spatial_prior(), O::SPATIAL_PRIOR_BORDER);
  EXPECT_EQ(options.estimation_policy(), O::INDEPENDENT_FRAMES);
  EXPECT_EQ(options.irls_iteration_count(), 10);
  EXPECT_EQ(options.num_mixtures(), 10);
  EXPECT_EQ(options.strict_inlier_scale(), 1.333f);
  EXPECT_EQ(options.mixture_regularizer_base(), 2.2f);
  EXPECT_EQ(options.similarity_bounds().min_inliers(), 30.0f);
  EXPECT_EQ(options.homography_bounds().max_perspective(), 0.0004f);
  EXPECT_EQ(options.mixture_homography_bounds().inlier_fraction_of_diagonal(), 0.0025f);
  EXPECT_EQ(options.translation_bounds().max_magnitude_ratio(), 20.0f);
  EXPECT_EQ(options.irls_mask_options().translation_confidence_step(), 0.2f);
  EXPECT_EQ(options.long_feature_bias_options().long_track_min_observations(), 30);
  EXPECT_EQ(options.overlay_detection_options().overlay_min_feature_count(), 10.0f);
  EXPECT_EQ(options.shot_boundary_options().visual_change_threshold(), 0.075f);
  EXPECT_EQ(options.irls_initialization().rounds(), 100);
  EXPECT_EQ(options.joint_track_estimation().model_frame_stride(), 15);
  EXPECT_EQ(options.long_feature_initialization().max_upweight(), 5.0f);
  // True as long as no required field is left unset, here or in a nested message that is present.
  EXPECT_TRUE(options.IsInitialized());

  O written;
  written.set_irls_iteration_count(5);
  // 88 01 is 0x08 + 1 * 128 = 136 = 17 * 8: field 17 as a varint, value 5.
  EXPECT_EQ(Hex(written.SerializeAsString()), "88 01 05");
  // Drops the iteration count, whose 88 01 05 would otherwise lead the next expected bytes.
  written.Clear();
  written.set_estimation_policy(O::DEPENDENT_INITIALIZATION);
  written.mutable_irls_mask_options()->set_mask_decay(1.0f);
  // The policy is set first but is field 58 (d0 03), so it follows the mask options in field 57:
  // ca 03 is 0x4a + 3 * 128 = 458 = 57 * 8 + 2. Their 5 bytes are tag 0x15, field 2 as a 32-bit
  // value, and 1.0f in little-endian order.
  EXPECT_EQ(Hex(written.SerializeAsString()), "ca 03 05 15 00 00 80 3f d0 03 02");

  // spatial_prior 0 is outside its enum: unset, kept and written back.
  O parsed;
  // e8 02 is 0x68 + 2 * 128 = 360 = 45 * 8, the tag of spatial_prior. Zero is no synonym for unset
  // here: the record is present but not usable, and the getter falls back to SPATIAL_PRIOR_BORDER.
  ASSERT_TRUE(parsed.ParseFromString(Bytes("e8 02 00")));
  EXPECT_FALSE(parsed.has_spatial_prior());
  EXPECT_EQ(parsed.spatial_prior(), O::SPATIAL_PRIOR_BORDER);
  EXPECT_EQ(Hex(parsed.SerializeAsString()), "e8 02 00");
  // Extension records 7, 8 and 16 round-trip.
  ASSERT_TRUE(parsed.ParseFromString(Bytes("38 01 45 00 00 80 3f 80 01 02 08 00")));
  EXPECT_FALSE(parsed.fit_translation_by_irls());
  // Field 1 (08 00) comes last in the input and first in the output. Its false is written because
  // the field is set, whatever its value. The tags 38, 45 and 80 01 are fields 7, 8 and 16 and
  // keep their payloads unread.
  EXPECT_EQ(Hex(parsed.SerializeAsString()), "08 00 38 01 45 00 00 80 3f 80 01 02");
}

// The analysis options nest the flow and motion options of the tests above, so a few of their
// defaults are read again here through the outer message.
TEST(SaliencyAndAnalysisOptionsMessagesTest, DefaultsTypeNamesAndBytes) {
  using A = MotionAnalysisOptions;
  const DefaultCase cases[] = {
      {&MotionSaliencyOptions::default_instance(),
       "video.stabilization.MotionSaliencyOptions"},
      {&A::default_instance(), "video.stabilization.MotionAnalysisOptions"},
      {&A::VisualizationOptions::default_instance(),
       "video.stabilization.MotionAnalysisOptions.VisualizationOptions"},
      {&A::ForegroundOptions::default_instance(),
       "video.stabilization.MotionAnalysisOptions.ForegroundOptions"},
      {&PushPullOptions::default_instance(), "video.stabilization.PushPullOptions"},
  };
  ExpectEmptyDefaults(cases, std::size(cases));

  const MotionSaliencyOptions saliency;
  EXPECT_EQ(saliency.saliency_weight(), 20.0f);
  EXPECT_EQ(saliency.aux_count(), 5);
  EXPECT_EQ(saliency.max_salient_points(), 3);
  EXPECT_EQ(saliency.bound_3(), 0.3f);
  EXPECT_EQ(saliency.smoothing_sigma_time(), 5.0f);

  const A options;
  EXPECT_EQ(options.estimation_batch_size(), 16);
  EXPECT_EQ(options.rejection_distance_threshold(), 20.0f);
  EXPECT_EQ(options.analysis_preset(), A::ANALYSIS_PRESET_NONE);
  EXPECT_TRUE(options.select_saliency_inliers());
  EXPECT_TRUE(options.filter_saliency());
  EXPECT_TRUE(options.visualization_options().visualization_flag_1());
  EXPECT_EQ(options.visualization_options().visualization_value_5(), 4);
  EXPECT_EQ(options.foreground_options().foreground_threshold(), 0.5f);
  EXPECT_TRUE(options.foreground_options().foreground_scale_by_motion());
  // Two levels deep with nothing set on the way: each getter falls through to a default instance.
  EXPECT_EQ(options.flow_options().tracking_options().lk_window_size(), 10);
  EXPECT_EQ(options.motion_options().irls_iteration_count(), 10);
  EXPECT_EQ(PushPullOptions().parameter_1(), 20.0f);
  EXPECT_EQ(PushPullOptions().parameter_6(), 0.9f);

  // The box tracker's options: preset 3, downsampling by factor, one channel.
  A tracker;
  tracker.set_analysis_preset(A::ANALYSIS_PRESET_STREAMING);
  tracker.mutable_flow_options()->set_downsample_mode(
      RegionFlowComputationOptions::DOWNSAMPLE_BY_FACTOR);
  tracker.mutable_flow_options()->set_image_format(
      RegionFlowComputationOptions::FORMAT_GRAYSCALE);
  tracker.mutable_foreground_options()->set_foreground_exponent(2.0f);
  // Field 1 holds the flow options in 5 bytes: 0x58 is field 11, downsample mode 3, and d0 03 is
  // field 58, format 1. Field 12 (0x62) holds the foreground options: field 2 with 2.0f as 00 00
  // 00 40. The preset, set first, comes last as field 14 (0x70), value 3.
  EXPECT_EQ(Hex(tracker.SerializeAsString()),
            "0a 05 58 03 d0 03 01 62 05 15 00 00 00 40 70 03");

  // analysis_preset 5 is out of range: unset, kept and written back.
  A parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes("70 05")));
  EXPECT_FALSE(parsed.has_analysis_preset());
  EXPECT_EQ(parsed.analysis_preset(), A::ANALYSIS_PRESET_NONE);
  EXPECT_EQ(Hex(parsed.SerializeAsString()), "70 05");

  // Field 2 of PushPullOptions (its extension range) round-trips.
  PushPullOptions push_pull;
  // The input has field 2 twice, as a 32-bit value (0x15) and as a varint (0x10), around field 1
  // (0x0d), whose bytes 00 00 00 41 are 8.0f.
  ASSERT_TRUE(push_pull.ParseFromString(Bytes("15 00 00 80 3f 0d 00 00 00 41 10 07")));
  EXPECT_EQ(push_pull.parameter_1(), 8.0f);
  const std::string out = push_pull.SerializeAsString();
  // Field 1 moves to the front; the two records of field 2 keep their wire types and their order
  // relative to each other.
  EXPECT_EQ(Hex(out), "0d 00 00 00 41 15 00 00 80 3f 10 07");
  PushPullOptions again;
  ASSERT_TRUE(again.ParseFromString(out));
  // Input and output differ in order, so stability is checked on a second trip: once sorted, the
  // bytes must no longer change.
  EXPECT_EQ(again.SerializeAsString(), out);
  EXPECT_TRUE(again.IsInitialized());
}

}  // namespace
}  // namespace stabilization
}  // namespace video
