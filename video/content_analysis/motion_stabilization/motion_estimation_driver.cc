// The motion estimator's entry points and batch sequence: the model levels
// run one after another over all frames of a call, each level a parallel loop
// over the frames followed by the stability tests that type every frame.
// Under TEMPORAL_LONG_FEATURE_BIAS a level instead runs frame by frame on the
// calling thread, learning each track's bias as it goes; JOINT_TRACK_CLIPS
// runs further clips over strided long tracks and ties their weights together
// after every round.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/camera_motion.h"
#include "video/content_analysis/motion_stabilization/motion_estimation.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/region_flow.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

namespace video {
namespace stabilization {

namespace {

// Resizes the target to the list, so leftovers of another length are dropped and entry k belongs
// to feature k. The result is a snapshot that SetWeights can write back as long as no feature was
// added, removed or reordered in between.
void CopyWeights(const RegionFlowFeatureList& list, std::vector<float>* weights) {
  weights->resize(list.feature_size());
  for (int k = 0; k < list.feature_size(); ++k) (*weights)[k] = list.feature(k).irls_weight();
}

// Inverse of CopyWeights. Weights are matched to features purely by position, so a snapshot of
// another length, including one that was never filled, aborts here instead of being applied to the
// wrong features. An empty vector is accepted for an empty list.
void SetWeights(const std::vector<float>& weights, RegionFlowFeatureList* list) {
  CHECK(weights.size() == static_cast<size_t>(list->feature_size()));
  for (int k = 0; k < list->feature_size(); ++k) {
    list->mutable_feature(k)->set_irls_weight(weights[k]);
  }
}

// Ors the bit into the flags already present, so marks set on the frame earlier survive.
void SetFlag(int flag, CameraMotion* motion) { motion->set_flags(motion->flags() | flag); }

}  // namespace

// Fits one model to every frame of a range. Each copy (one per worker of a
// parallel loop) owns its own coverage scratch.
class EstimateMotionIRLSInvoker {
 public:
  // prior_weights and coverage_grid may be null. Without priors each fit gets a null prior, and
  // without a grid the homography fits get a null scratch pointer. The remaining pointers are
  // borrowed, so what they point to must outlive the invoker and its copies.
  EstimateMotionIRLSInvoker(int model_type, int iterations, bool last_round, int highest_type,
                            const LevelSettings* settings, const MotionEstimation* estimator,
                            const std::vector<PriorFeatureWeights>* prior_weights,
                            const GridCoverageStorage* coverage_grid,
                            std::vector<RegionFlowFeatureList*>* feature_lists,
                            std::vector<CameraMotion>* camera_motions)
      : model_type_(model_type),
        iterations_(iterations),
        last_round_(last_round),
        highest_type_(highest_type),
        settings_(settings),
        estimator_(estimator),
        prior_weights_(prior_weights),
        coverage_(coverage_grid ? std::make_unique<GridCoverageStorage>(*coverage_grid)
                                : nullptr),
        feature_lists_(feature_lists),
        camera_motions_(camera_motions) {}

  // Written by hand because the unique_ptr member cannot be copied implicitly. The scratch grid is
  // cloned, while the other members are copied as plain values or shared pointers. A member added
  // to the class has to be added to this list as well.
  EstimateMotionIRLSInvoker(const EstimateMotionIRLSInvoker& other)
      : model_type_(other.model_type_),
        iterations_(other.iterations_),
        last_round_(other.last_round_),
        highest_type_(other.highest_type_),
        settings_(other.settings_),
        estimator_(other.estimator_),
        prior_weights_(other.prior_weights_),
        coverage_(other.coverage_ ? std::make_unique<GridCoverageStorage>(*other.coverage_)
                                  : nullptr),
        feature_lists_(other.feature_lists_),
        camera_motions_(other.camera_motions_) {}

  void operator()(const BlockedRange& range) const {
    for (int i = range.begin(); i < range.end(); ++i) {
      CameraMotion* motion = &(*camera_motions_)[i];
      // Types are compared as numbers, a larger value standing for a weaker result. With
      // highest_type_ VALID, a frame that an earlier level degraded is passed over and keeps the
      // models it was given then. With UNSTABLE, degraded frames are fitted too, but INVALID ones
      // are not.
      if (motion->type() > highest_type_) continue;
      // EstimateMotionModels clears this flag when a level starts, so within a level a set flag
      // comes from an earlier round. The remaining rounds leave such a frame alone, and the
      // stability test then falls back to a simpler model.
      if (motion->flags() & CameraMotion::FLAG_SINGULAR_ESTIMATION) continue;
      RegionFlowFeatureList* list = (*feature_lists_)[i];
      const PriorFeatureWeights* prior = nullptr;
      // The prior stays null both when the caller passed no priors and when this frame has none,
      // so the estimators have a single case to test for.
      if (prior_weights_ && (*prior_weights_)[i].HasPrior()) prior = &(*prior_weights_)[i];
      switch (model_type_) {
        case MODEL_AVERAGE_MAGNITUDE:
          estimator_->ComputeAverageMagnitude(*list, motion);
          break;
        case MODEL_TRANSLATION:
          estimator_->EstimateTranslationModelIRLS(iterations_, last_round_, list, prior, motion);
          break;
        case MODEL_LINEAR_SIMILARITY:
          estimator_->EstimateLinearSimilarityModelIRLS(iterations_, last_round_, list, prior,
                                                        motion);
          break;
        case MODEL_AFFINE:
          estimator_->EstimateAffineModelIRLS(iterations_, list, motion);
          break;
        case MODEL_HOMOGRAPHY:
          estimator_->EstimateHomographyIRLS(iterations_, last_round_, prior, coverage_.get(),
                                             list, motion);
          break;
        case MODEL_MIXTURE_HOMOGRAPHY:
          if (!estimator_->EstimateMixtureHomographyIRLS(iterations_, last_round_,
                                                         settings_->level, prior,
                                                         coverage_.get(), list, motion,
                                                         settings_->lambda)) {
            // The count test at the end of EstimateMotionBatch passes over an empty spectrum but
            // aborts on a partly filled one, so a failed fit drops the entries of the earlier
            // levels too.
            MotionEstimation::ClearMixtureSpectrum(motion);
          }
          break;
        default:
          LOG(FATAL) << "Function should not be called with this value";
      }
    }
  }

 private:
  int model_type_;
  int iterations_;
  bool last_round_;
  int highest_type_;
  const LevelSettings* settings_;
  const MotionEstimation* estimator_;
  // Indexed by frame, like the two vectors below. Null for the average magnitude pass and the
  // overlay pre-pass, which fit without priors.
  const std::vector<PriorFeatureWeights>* prior_weights_;
  // Scratch written while measuring coverage; every copy has its own.
  mutable std::unique_ptr<GridCoverageStorage> coverage_;
  std::vector<RegionFlowFeatureList*>* feature_lists_;
  std::vector<CameraMotion>* camera_motions_;
};

// Prepares the starting weights and prior of every frame of a range before a
// level's fits: backup, reset from the input weights, robust initialisation.
class IrlsInitializationInvoker {
 public:
  IrlsInitializationInvoker(int model_type, int highest_type, const LevelSettings* settings,
                            const MotionEstimation* estimator,
                            MotionEstimationClipData* clip_data)
      : model_type_(model_type),
        highest_type_(highest_type),
        settings_(settings),
        estimator_(estimator),
        clip_data_(clip_data) {}

  void operator()(const BlockedRange& range) const {
    for (int i = range.begin(); i < range.end(); ++i) InitializeFrame(i);
  }

 private:
  // The order of steps matters. The backup takes the weights the previous level left, the input
  // weights then overwrite them, initialisation and the similarity test edit the result, and the
  // prior is taken last so that it includes those edits. A frame above highest_type_ returns
  // before the backup, so its weights and its backup slot stay as they were.
  void InitializeFrame(int i) const {
    const MotionEstimationOptions& options = estimator_->options_;
    CameraMotion* motion = &(*clip_data_->camera_motions)[i];
    if (motion->type() > highest_type_) return;
    RegionFlowFeatureList* list = (*clip_data_->feature_lists)[i];
    if (clip_data_->irls_weight_backup) {
      CopyWeights(*list, &(*clip_data_->irls_weight_backup)[i]);
    }
    const bool bias_prior = UseBiasPrior();
    // Has to happen before the reset below, because it captures the weights the previous level
    // ended with. At the end of this method they are multiplied by the freshly initialised
    // weights.
    if (bias_prior) CopyWeights(*list, &clip_data_->prior_weights[i].priors);
    // The homography level starts from its own input, in which the spatial prior is already
    // multiplied in. The other levels, mixtures included, start from the plain input weights.
    const std::vector<float>& input = model_type_ == MODEL_HOMOGRAPHY
                                          ? clip_data_->homog_irls_weight_input[i]
                                          : clip_data_->irls_weight_input[i];
    SetWeights(input, list);
    PriorFeatureWeights& prior = clip_data_->prior_weights[i];
    IrlsMaskState* mask = clip_data_->mask_state;

    const bool activated = options.irls_initialization().activated();
    if (activated) {
      if (model_type_ == MODEL_TRANSLATION) {
        TranslationModel found;
        if (estimator_->TranslationIrlsInitialization(list, *settings_, mask, &found,
                                                      motion->mean_flow_magnitude())) {
          // A successful initialisation is trusted for the whole level: with this mark the
          // iterations use the prior at strength 1 instead of following the schedule, except for
          // the very last one.
          prior.use_full_prior = true;
          if (mask) {
            const auto& mask_options = options.irls_mask_options();
            // The weight of the old mask translation is the blend option times the confidence
            // gained so far. With a blend of 0.5 and a confidence of 0.4, o is 0.2, so the new
            // mask translation is 0.2 of the old one plus 0.8 of the one just found.
            const float o = mask_options.translation_prior_blend() * mask->confidence();
            const Vector2_f t = mask->translation();
            mask->set_translation(Vector2_f{o * t.x + (1 - o) * found.dx(),
                                            o * t.y + (1 - o) * found.dy()});
            // Raised only after the blend above has used the old value, and capped at 1. A run of
            // successful frames thus gives the remembered translation more and more say, up to the
            // blend option itself.
            mask->set_confidence(
                std::min(mask->confidence() + mask_options.translation_confidence_step(), 1.0f));
            mask->SwapMasks();
          }
        } else {
          // The failed attempt may already have edited the weights in the list, so they are loaded
          // from the input again.
          SetWeights(input, list);
          if (mask) {
            // Forgets what earlier frames taught the mask. With every mask entry at 1 and the
            // confidence at 0, the next successful frame computes o as 0 and takes its own
            // translation unblended.
            std::fill(mask->mask().begin(), mask->mask().end(), 1.0f);
            mask->set_confidence(0);
          }
        }
      } else if (model_type_ == MODEL_LINEAR_SIMILARITY) {
        LinearSimilarityModel found;
        if (estimator_->LinearSimilarityIrlsInitialization(list, *settings_, mask, &found,
                                                           motion->mean_flow_magnitude())) {
          prior.use_full_prior = true;
          // Unlike the translation branch, this one leaves the mask's translation and confidence
          // alone, and a failure here does not reset the mask.
          if (mask) mask->SwapMasks();
        } else {
          SetWeights(input, list);
        }
      }
    }
    // Frames typed UNSTABLE are left out because their linear similarity is just a copy of the
    // translation, put there by DegradeFromTranslation, and says nothing about which features
    // follow a similarity.
    if (options.reweight_by_similarity() && motion->type() <= CameraMotion::UNSTABLE_SIM &&
        (model_type_ == MODEL_HOMOGRAPHY || model_type_ == MODEL_MIXTURE_HOMOGRAPHY)) {
      // The features are in normalised coordinates at this point while the stored motion is not,
      // so the similarity is wrapped in the normalisation and its inverse before features are
      // tested against it.
      const LinearSimilarityModel model = ComposeLinearSimilarities(
          estimator_->normalization_transform_, motion->linear_similarity(),
          estimator_->inv_normalization_transform_);
      float threshold = options.reweight_threshold();
      if (model_type_ == MODEL_MIXTURE_HOMOGRAPHY) {
        // The mixture threshold widens with the level's factor and shrinks with the residual
        // scale. A threshold of 0.01 with factor 4 and scale 2 becomes 0.02, and
        // KeepInliersOfModel then receives the square, 0.0004.
        const float scale = estimator_->IrlsResidualScale(
            motion->mean_flow_magnitude(), 1.5f * options.irls_scale_motion_fraction());
        threshold = settings_->inlier_threshold_factor * threshold / scale;
      }
      estimator_->KeepInliersOfModel(model, threshold * threshold, list);
    }
    // With uniform input and no robust initialisation no weights are copied into the prior. Under
    // the bias prior, the previous level's weights stored above remain in place as they are.
    if (!activated && clip_data_->uniform_input[i]) return;
    CHECK(i < clip_data_->prior_weights.size());
    if (!bias_prior) {
      CopyWeights(*list, &prior.priors);
      return;
    }
    if (prior.priors.empty()) prior.priors.assign(list->feature_size(), 1.0f);
    // Combines both sources feature by feature: a previous weight of 0.5 and an initialised weight
    // of 2 give a prior of 1, and a zero in either one silences the feature in the prior.
    for (int k = 0; k < list->feature_size(); ++k) {
      prior.priors[k] *= list->feature(k).irls_weight();
    }
  }

  // Under TEMPORAL_LONG_FEATURE_BIAS with check_motion_variance, the bias of
  // the previous weights is kept as prior when the clip's motion is simple
  // enough for the level.
  bool UseBiasPrior() const {
    const MotionEstimationOptions& options = estimator_->options_;
    if (options.estimation_policy() != MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS ||
        !options.long_feature_bias_options().check_motion_variance() ||
        model_type_ < MODEL_LINEAR_SIMILARITY) {
      return false;
    }
    // The decision is made for the clip as a whole from the statistics of all its frames, so the
    // frames of a level agree on it as long as those statistics do not change during
    // initialisation.
    const std::vector<CameraMotion>& motions = *clip_data_->camera_motions;
    if (motions.empty()) return false;
    std::vector<float> values;
    values.reserve(motions.size());
    switch (model_type_) {
      case MODEL_LINEAR_SIMILARITY: {
        for (const CameraMotion& m : motions) values.push_back(m.flow_variance());
        // Picks the value at the 80 percent position: of 10 frames the ninth smallest, of a single
        // frame that frame. The index stays below the size for any non-empty clip, and nth_element
        // avoids a full sort.
        const size_t idx = static_cast<size_t>(0.8 * values.size());
        std::nth_element(values.begin(), values.begin() + idx, values.end());
        // The variance is taken relative to the frame diagonal so that the limit does not depend
        // on the resolution. Up to a fifth of the frames may move more strongly without turning
        // the prior off.
        return values[idx] / estimator_->FrameDiagonal() < 0.005;
      }
      case MODEL_HOMOGRAPHY: {
        for (const CameraMotion& m : motions) values.push_back(m.similarity_strict_inlier_share());
        const size_t idx = values.size() / 2;
        std::nth_element(values.begin(), values.begin() + idx, values.end());
        // Uses the median frame: the prior is kept when the similarity explains less than 70
        // percent of the features there under the strict test.
        return values[idx] < 0.7f;
      }
      default:
        return true;
    }
  }

  int model_type_;
  int highest_type_;
  const LevelSettings* settings_;
  const MotionEstimation* estimator_;
  MotionEstimationClipData* clip_data_;
};

// ---------------------------------------------------------------------------
// Entry points.

void MotionEstimation::EstimateMotion(const RegionFlowFrame& region_flow_frame,
                                      const void* intensity_frame,
                                      const void* prev_intensity_frame,
                                      CameraMotion* camera_motion) {
  CHECK(camera_motion);
  CHECK(intensity_frame == NULL) << "Parameter intensity_frame is deprecated, must be NULL.";
  CHECK(prev_intensity_frame == NULL)
      << "Parameter prev_intensity_frame is deprecated, must be NULL.";
  RegionFlowFeatureList list;
  RegionFlowFrameToFeatureList(region_flow_frame, 0, &list);
  // A single frame runs as a batch of one with smoothing over time turned off, since it has no
  // neighbours. motions is resized to one entry by the call, so reading element 0 afterwards is
  // valid.
  std::vector<RegionFlowFeatureList*> lists{&list};
  std::vector<CameraMotion> motions;
  EstimateMotion(false, &lists, &motions);
  *camera_motion = motions[0];
}

// Drives a whole clip. The lists are changed in place: their features are moved to normalised
// coordinates for the estimation and moved back before the shot boundary step, so an exit added in
// between would leave the caller with transformed features. Earlier content of camera_motions is
// discarded.
void MotionEstimation::EstimateMotion(bool smooth_irls_over_time,
                                      std::vector<RegionFlowFeatureList*>* feature_lists,
                                      std::vector<CameraMotion>* camera_motions) {
  CHECK_NOTNULL(camera_motions);
  CHECK_NOTNULL(feature_lists);
  const size_t n = feature_lists->size();
  camera_motions->clear();
  camera_motions->resize(n);
  for (RegionFlowFeatureList* list : *feature_lists) {
    TransformFeatureList(normalization_transform_, list);
  }
  bool input_weights_given = options_.use_input_irls_weights();
  if (options_.overlay_detection()) {
    DetectOverlays(input_weights_given, camera_motions, feature_lists);
    // DetectOverlays has written 1 into the weights if none were given, and the overlay search
    // gets the lists to edit. From here on the weights in the features are the input, and the
    // batch must read them instead of assuming 1.
    input_weights_given = true;
  }
  EstimateMotionBatch(input_weights_given, feature_lists, camera_motions);
  // Has to run before the shot boundaries are flagged, because a frame rejected here becomes
  // INVALID and so turns into a candidate for the first pass of FlagShotBoundaries.
  if (!options_.skip_stability_checks()) CheckTranslationAcceleration(camera_motions);
  if (smooth_irls_over_time) SmoothIRLSWeightsTemporally(*camera_motions, feature_lists);
  for (RegionFlowFeatureList* list : *feature_lists) {
    TransformFeatureList(inv_normalization_transform_, list);
  }
  FlagShotBoundaries(*feature_lists, camera_motions);
}

// ---------------------------------------------------------------------------
// The batch sequence.

void MotionEstimation::EstimateMotionBatch(bool input_weights_given,
                                           std::vector<RegionFlowFeatureList*>* feature_lists,
                                           std::vector<CameraMotion>* camera_motions) {
  CHECK_NOTNULL(feature_lists);
  CHECK_NOTNULL(camera_motions);
  const size_t num_frames = feature_lists->size();
  CHECK(num_frames == camera_motions->size());
  if (num_frames == 0) return;

  for (size_t i = 0; i < num_frames; ++i) {
    const RegionFlowFeatureList& list = *(*feature_lists)[i];
    CameraMotion* motion = &(*camera_motions)[i];
    // The reset leaves the type INVALID, and only a frame with features is raised to VALID
    // afterwards. A featureless frame therefore stays above every highest_type used below and no
    // level fits it.
    ResetMotionModels(motion);
    CameraMotionFromFeatureList(list, motion);
    if (list.feature_size() > 0) motion->set_type(CameraMotion::VALID);
    if (list.static_frame()) SetFlag(CameraMotion::FLAG_DUPLICATED, motion);
  }

  // Snapshot of the weights on entry, taken before any level changes them. It is written back at
  // the end unless the caller wants to keep the refined weights.
  std::vector<std::vector<float>> entry_weights;
  if (!options_.keep_refined_irls_weights()) {
    entry_weights.resize(num_frames);
    for (size_t i = 0; i < num_frames; ++i) CopyWeights(*(*feature_lists)[i], &entry_weights[i]);
  }

  int num_clips = 1;
  const bool joint = options_.estimation_policy() == MotionEstimationOptions::JOINT_TRACK_CLIPS;
  if (joint) {
    num_clips = options_.joint_track_estimation().num_motion_models();
    // The first clip is accessed unconditionally just below, so a count of zero has to stop here.
    CHECK(num_clips > 0);
  }
  std::vector<MotionEstimationClipData> clip_datas(num_clips);
  // The first clip works directly on the caller's lists and motions, so its results need no
  // copying back. Further clips exist only for the joint policy and are set up by
  // BuildJointTrackClips.
  MotionEstimationClipData& clip = clip_datas[0];
  clip.feature_lists = feature_lists;
  clip.camera_motions = camera_motions;
  clip.frame_offset = 1;
  clip.mask_state = irls_mask_state_.get();
  clip.PrepareClipBuffers(/*with_backup=*/true);

  const bool long_init = options_.long_feature_initialization().activated();
  TrackLengthTable track_lengths;
  std::vector<float> ramp;
  if (long_init) {
    for (const RegionFlowFeatureList* list : *feature_lists) track_lengths.AddFeatures(*list);
    const int b = track_lengths.TrackLengthQuantile(
        options_.long_feature_initialization().track_length_percentile());
    // One entry more than there are frames, because track_index returns lengths from 0 up to and
    // including num_frames.
    ramp.resize(num_frames + 1);
    for (size_t k = 0; k <= num_frames; ++k) {
      // The cast to int keeps the difference signed for lengths below b. Tracks of at least b
      // frames get 1 and shorter ones fall off as a Gaussian: with b at 5, length 4 gives about
      // 0.88, length 3 about 0.61 and length 1 about 0.14.
      const float d = static_cast<float>(static_cast<int>(k) - b);
      ramp[k] = static_cast<int>(k) >= b ? 1.0f : std::exp(-0.125f * d * d);
    }
  }
  // The length table is queried by feature, so an otherwise empty feature carries the track id.
  // The clamp keeps the result a valid index into ramp.
  const auto track_index = [&track_lengths, num_frames](int track_id) {
    RegionFlowFeature probe;
    probe.set_track_id(track_id);
    return std::min(track_lengths.TrackLength(probe), static_cast<int>(num_frames));
  };

  int max_features = 0;
  for (size_t k = 0; k < num_frames; ++k) {
    const RegionFlowFeatureList& list = *(*feature_lists)[k];
    max_features = std::max(max_features, list.feature_size());
    std::vector<float>& input = clip.irls_weight_input[k];
    if (input_weights_given) {
      CopyWeights(list, &input);
    } else {
      input.assign(list.feature_size(), 1.0f);
    }
    // uniform records that the input weights are still all 1, which lets the initialisation do
    // without a prior and the homography input skip a multiplication. full_prior asks for the
    // prior at full strength in every level. Both are updated by whichever of the two adjustments
    // below runs.
    bool uniform = !input_weights_given;
    bool full_prior = false;
    if (long_init && list.long_tracks()) {
      BoostLongTrackWeights(list, track_index, ramp, &input);
      uniform = false;
      full_prior = true;
    }
    // Runs after the long-track boost, so the density normalisation works on the boosted weights.
    if (options_.normalize_by_feature_density()) {
      NormalizeIRLSWeightsByDensity(list, &input);
      uniform = false;
      full_prior = true;
    }
    std::vector<float>& homog_input = clip.homog_irls_weight_input[k];
    // Built last, so that the boost and the density normalisation also reach the homography input
    // through the product below.
    SpatialPriorWeights(list, &homog_input);
    if (!uniform) {
      for (size_t j = 0; j < homog_input.size(); ++j) homog_input[j] *= input[j];
    }
    clip.uniform_input[k] = uniform;
    clip.full_prior[k] = full_prior;
  }

  // Comes after the loop above, so the first clip's input weights and marks are complete when the
  // further clips are built.
  if (joint) BuildJointTrackClips(&clip_datas);
  for (const MotionEstimationClipData& c : clip_datas) c.CheckClipData();
  // Runs before all model levels because their initialisation reads the mean flow magnitude, both
  // for the robust start and for the residual scale of the mixtures.
  for (MotionEstimationClipData& c : clip_datas) {
    LevelSettings settings = DefaultLevelSettings();
    EstimateMotionIRLSInvoker invoker(MODEL_AVERAGE_MAGNITUDE, 1, false, CameraMotion::VALID,
                                      &settings, this, nullptr, nullptr, c.feature_lists,
                                      c.camera_motions);
    ParallelFor(0, num_frames, 1, invoker);
  }

  const LevelSettings defaults = DefaultLevelSettings();
  // The levels go from simple to complex and each failure fixes the type: a failed translation
  // leaves INVALID, a failed similarity UNSTABLE and a failed homography UNSTABLE_SIM. As the next
  // levels take only VALID frames, a frame drops out at its first failure until the first mixture
  // level picks it up again.
  EstimateMotionModels(MODEL_TRANSLATION, CameraMotion::UNSTABLE, defaults, nullptr,
                       &clip_datas);
  EstimateMotionModels(MODEL_LINEAR_SIMILARITY, CameraMotion::VALID, defaults, nullptr,
                       &clip_datas);
  if (options_.derive_lower_models()) DeriveLowerModels(MODEL_LINEAR_SIMILARITY, camera_motions);
  EstimateMotionModels(MODEL_AFFINE, CameraMotion::VALID, defaults, nullptr, &clip_datas);
  // Sized for the largest feature count of any frame, so the same grid can serve as the pattern
  // for every worker's scratch in the homography and mixture levels.
  const GridCoverageStorage coverage_grid = BuildCoverageGrid(max_features);
  EstimateMotionModels(MODEL_HOMOGRAPHY, CameraMotion::VALID, defaults, &coverage_grid,
                       &clip_datas);
  if (options_.derive_lower_models()) DeriveLowerModels(MODEL_HOMOGRAPHY, camera_motions);

  const int num_mixture_levels = static_cast<int>(options_.mixture_regularizer_levels());
  CHECK(num_mixture_levels <= 10) << "Only up to 10 mixtures are supported.";
  const float base = options_.mixture_regularizer_base();
  float lambda = options_.mixture_regularizer();
  // The inlier factor starts at its widest and reaches 1 at the last level, while lambda grows.
  // With base 2 and 3 levels the factors are 4, 2 and 1, and lambda is used at 1, 2 and 4 times
  // the option.
  float factor = std::pow(base, static_cast<float>(num_mixture_levels - 1));
  bool level_zero_ran = false;
  for (int k = 0; k < num_mixture_levels; ++k) {
    LevelSettings settings = defaults;
    settings.lambda = lambda;
    settings.inlier_threshold_factor = factor;
    settings.level = k;
    // The first mixture level alone is tested, and it alone admits degraded frames, which it can
    // promote to VALID. Later levels run on VALID frames and never change a type.
    settings.check_stability = k == 0;
    const bool ran = EstimateMotionModels(
        MODEL_MIXTURE_HOMOGRAPHY, k == 0 ? CameraMotion::UNSTABLE : CameraMotion::VALID,
        settings, &coverage_grid, &clip_datas);
    if (k == 0) level_zero_ran = ran;
    lambda *= base;
    factor /= base;
    // The backup holds the weights from before level k, so writing them back undoes the level's
    // changes to the weights. Repeated after each later level, this leaves VALID frames with the
    // weights of level 0 whatever the number of levels.
    if (k >= 1 && level_zero_ran && clip.irls_weight_backup) {
      for (size_t i = 0; i < num_frames; ++i) {
        if ((*camera_motions)[i].type() != CameraMotion::VALID) continue;
        SetWeights((*clip.irls_weight_backup)[i], (*feature_lists)[i]);
      }
    }
  }

  // Every level leaves an entry in a non-empty spectrum. The count is the
  // truncated option, so a fractional level count is accepted here as it is
  // by the level loop.
  for (const CameraMotion& motion : *camera_motions) {
    if (motion.mixture_homography_spectrum_size() == 0) continue;
    CHECK(motion.mixture_homography_spectrum_size() == num_mixture_levels);
  }

  FilterIRLSWeights(feature_lists);

  if (!options_.keep_refined_irls_weights()) {
    for (size_t i = 0; i < num_frames; ++i) SetWeights(entry_weights[i], (*feature_lists)[i]);
  }
  // These frames were never fitted and carry the empty models from the reset. Changing their type
  // only now keeps them out of all levels.
  if (options_.featureless_frames_valid()) {
    for (size_t i = 0; i < num_frames; ++i) {
      if ((*feature_lists)[i]->feature_size() == 0) {
        (*camera_motions)[i].set_type(CameraMotion::VALID);
      }
    }
  }
}

// Overwrites simpler models with projections of the given richer one, so that a frame's models
// agree with each other. The frame size is passed along because the projections depend on it.
// Models other than the two handled here leave the motions unchanged.
void MotionEstimation::DeriveLowerModels(int model_type,
                                         std::vector<CameraMotion>* camera_motions) const {
  CHECK_NOTNULL(camera_motions);
  const float w = static_cast<float>(frame_width_);
  const float h = static_cast<float>(frame_height_);
  switch (model_type) {
    case MODEL_LINEAR_SIMILARITY:
      for (CameraMotion& motion : *camera_motions) {
        if (!motion.has_linear_similarity()) continue;
        // Frames typed UNSTABLE are left alone, since their similarity was itself made from the
        // translation.
        if (motion.type() != CameraMotion::VALID &&
            motion.type() != CameraMotion::UNSTABLE_HOMOG &&
            motion.type() != CameraMotion::UNSTABLE_SIM) {
          continue;
        }
        *motion.mutable_translation() =
            ProjectLinearSimilarityToTranslation(motion.linear_similarity(), w, h);
      }
      break;
    case MODEL_HOMOGRAPHY:
      for (CameraMotion& motion : *camera_motions) {
        if (!motion.has_homography()) continue;
        // UNSTABLE_SIM is missing here on purpose of the type's meaning: such a frame's homography
        // is a copy of its linear similarity, so projecting it back would add nothing.
        if (motion.type() != CameraMotion::VALID &&
            motion.type() != CameraMotion::UNSTABLE_HOMOG) {
          continue;
        }
        *motion.mutable_linear_similarity() = ProjectAffineToLinearSimilarity(
            ProjectHomographyToAffine(motion.homography(), w, h), w, h);
        *motion.mutable_translation() =
            ProjectLinearSimilarityToTranslation(motion.linear_similarity(), w, h);
      }
      break;
    case MODEL_NUM_VALUES:
      LOG(FATAL) << "Function should not be called with this value";
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Model levels.

bool MotionEstimation::EstimateMotionModels(int model_type, int highest_type,
                                            const LevelSettings& settings,
                                            const GridCoverageStorage* coverage_grid,
                                            std::vector<MotionEstimationClipData>* clip_datas) {
  CHECK_NOTNULL(clip_datas);
  if (clip_datas->empty()) return false;
  for (const MotionEstimationClipData& clip : *clip_datas) clip.CheckClipData();

  int total_rounds = 1;
  int irls_per_round = 1;
  RoundsAndIterations(IrlsIterations(model_type), &total_rounds, &irls_per_round);
  // Zero iterations switch a level off. Returning here also leaves types, flags and priors
  // untouched, and ensures below that alphas.back() refers to an existing element.
  if (total_rounds * irls_per_round == 0) return false;

  // Each level starts without the previous level's priors. The singular flag is cleared as well,
  // since a failed fit of one model must not block the fit of the next.
  for (MotionEstimationClipData& clip : *clip_datas) {
    const int n = clip.num_frames();
    clip.prior_weights.assign(n, PriorFeatureWeights());
    for (int k = 0; k < n; ++k) {
      clip.prior_weights[k].alphas.assign(irls_per_round, 0.0f);
      clip.prior_weights[k].use_full_prior = clip.full_prior[k];
      CameraMotion& motion = (*clip.camera_motions)[k];
      motion.set_flags(motion.flags() & ~CameraMotion::FLAG_SINGULAR_ESTIMATION);
    }
  }

  if (options_.estimation_policy() == MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS) {
    for (MotionEstimationClipData& clip : *clip_datas) {
      EstimateModelsWithLongFeatureBias(model_type, highest_type, settings, coverage_grid,
                                        total_rounds, irls_per_round, &clip);
    }
    return true;
  }
  // Initialises all clips before the first round, because it sets use_full_prior, which the choice
  // of alphas below reads.
  for (MotionEstimationClipData& clip : *clip_datas) {
    RunIrlsInitialization(model_type, highest_type, -1, settings, &clip);
  }
  const int total_iterations = total_rounds * irls_per_round;
  std::vector<float> schedule(irls_per_round);
  for (int e = 0; e < total_rounds; ++e) {
    for (int i = 0; i < irls_per_round; ++i) {
      // The schedule runs on across rounds instead of starting over. With 2 rounds of 3
      // iterations, round 0 asks for steps 0 to 2 of 6 and round 1 for steps 3 to 5.
      schedule[i] = PriorAlpha(i + e * irls_per_round, total_iterations);
    }
    const bool last_round = e + 1 == total_rounds;
    for (MotionEstimationClipData& clip : *clip_datas) {
      for (PriorFeatureWeights& prior : clip.prior_weights) {
        if (prior.use_full_prior) {
          prior.alphas.assign(irls_per_round, 1.0f);
        } else {
          prior.alphas = schedule;
        }
        // The very last iteration drops the prior even for frames with a full prior, so the final
        // estimate follows from the data alone.
        if (last_round) prior.alphas.back() = 0;
      }
    }
    for (MotionEstimationClipData& clip : *clip_datas) {
      EstimateMotionIRLSInvoker invoker(model_type, irls_per_round, last_round, highest_type,
                                        &settings, this, &clip.prior_weights, coverage_grid,
                                        clip.feature_lists, clip.camera_motions);
      ParallelFor(0, clip.num_frames(), 1, invoker);
    }
    // Needs the finished round of every clip, because it ties together the weights of tracks
    // shared between them. The next round then starts from the tied weights.
    if (options_.estimation_policy() == MotionEstimationOptions::JOINT_TRACK_CLIPS) {
      JointTrackEstimation(clip_datas);
    }
  }
  if (settings.check_stability) {
    for (MotionEstimationClipData& clip : *clip_datas) {
      CheckModelStabilityAll(model_type, highest_type, clip.irls_weight_backup,
                             clip.feature_lists, clip.camera_motions);
    }
  }
  return true;
}

// A frame of -1 prepares the whole clip, any other value just that frame. The long-feature bias
// must use single frames, because a frame's starting weights depend on the biases learned from the
// frames before it.
void MotionEstimation::RunIrlsInitialization(int model_type, int highest_type, int frame,
                                             const LevelSettings& settings,
                                             MotionEstimationClipData* clip_data) {
  CHECK_NOTNULL(clip_data);
  if (options_.estimation_policy() == MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS) {
    CHECK(frame != -1) << "Only per frame processing for this policy supported.";
  }
  IrlsInitializationInvoker invoker(model_type, highest_type, &settings, this, clip_data);
  if (frame == -1) {
    const int n = clip_data->num_frames();
    if ((model_type == MODEL_TRANSLATION || model_type == MODEL_LINEAR_SIMILARITY) &&
        clip_data->mask_state) {
      // Each frame starts from the mask the previous frame left.
      for (int i = 0; i < n; ++i) invoker(BlockedRange(i, i + 1, 1));
    } else {
      ParallelFor(0, n, 1, invoker);
    }
    return;
  }
  CHECK(frame >= 0);
  CHECK(frame < clip_data->num_frames());
  invoker(BlockedRange(frame, frame + 1, 1));
}

// ---------------------------------------------------------------------------
// Typing and stability.

void MotionEstimation::ResetMotionModels(CameraMotion* camera_motion) const {
  CHECK(camera_motion);
  camera_motion->clear_translation();
  camera_motion->clear_similarity();
  camera_motion->clear_linear_similarity();
  camera_motion->clear_affine();
  camera_motion->clear_homography();
  camera_motion->clear_mixture_homography();
  camera_motion->clear_mixture_homography_spectrum();
  // Touching a field through its mutable accessor makes it present with default values. Presence
  // then tells the later steps which models are enabled: the degrade methods and DeriveLowerModels
  // test has_ before they write. The translation is present in every configuration.
  camera_motion->mutable_translation();
  if (options_.estimate_similarity()) camera_motion->mutable_similarity();
  if (options_.linear_similarity_estimation() != MotionEstimationOptions::ESTIMATION_LS_NONE) {
    camera_motion->mutable_linear_similarity();
  }
  if (options_.affine_estimation() != MotionEstimationOptions::ESTIMATION_AFFINE_NONE) {
    camera_motion->mutable_affine();
  }
  if (options_.homography_estimation() != MotionEstimationOptions::ESTIMATION_HOMOG_NONE) {
    camera_motion->mutable_homography();
  }
  if (options_.mixture_homography_estimation() !=
      MotionEstimationOptions::ESTIMATION_HOMOG_MIX_NONE) {
    MixtureHomography* mixture = camera_motion->mutable_mixture_homography();
    for (int k = 0; k < options_.num_mixtures(); ++k) mixture->add_model();
    camera_motion->set_row_weight_sigma(options_.row_weight_sigma());
  }
  // The flags are not part of the reset, so marks such as a duplicated frame outlive it.
  camera_motion->set_type(CameraMotion::INVALID);
}

// Fills every enabled richer model with the plain translation, as scale 1 and rotation 0 where the
// model has them. All mixture models become the same homography and are marked as not varying, so
// a reader of any model gets the same motion.
void MotionEstimation::DegradeFromTranslation(CameraMotion* camera_motion) const {
  const TranslationModel& t = camera_motion->translation();
  if (camera_motion->has_similarity()) {
    *camera_motion->mutable_similarity() = MakeSimilarityModel(t.dx(), t.dy(), 1, 0);
  }
  if (camera_motion->has_linear_similarity()) {
    LinearSimilarityModel* ls = camera_motion->mutable_linear_similarity();
    ls->Clear();
    ls->set_dx(t.dx());
    ls->set_dy(t.dy());
    ls->set_a(1);
    ls->set_b(0);
  }
  if (camera_motion->has_affine()) *camera_motion->mutable_affine() = TranslationToAffine(t);
  const Homography h = TranslationToHomography(t);
  if (camera_motion->has_homography()) *camera_motion->mutable_homography() = h;
  if (camera_motion->has_mixture_homography()) {
    MixtureHomography* mixture = camera_motion->mutable_mixture_homography();
    for (Homography& model : *mixture->mutable_model()) model = h;
    mixture->set_varying_params(MixtureHomography::VARY_NONE);
  }
  camera_motion->set_type(CameraMotion::UNSTABLE);
}

// Counterpart of DegradeFromTranslation one step up: the richer models are rebuilt from the linear
// similarity, while the translation and the similarity itself stay as estimated.
void MotionEstimation::DegradeFromLinearSimilarity(CameraMotion* camera_motion) const {
  const LinearSimilarityModel& ls = camera_motion->linear_similarity();
  if (camera_motion->has_similarity()) {
    *camera_motion->mutable_similarity() = LinearSimilarityToSimilarity(ls);
  }
  if (camera_motion->has_affine()) {
    *camera_motion->mutable_affine() = LinearSimilarityToAffine(ls);
  }
  const Homography h = LinearSimilarityToHomography(ls);
  if (camera_motion->has_homography()) *camera_motion->mutable_homography() = h;
  if (camera_motion->has_mixture_homography()) {
    MixtureHomography* mixture = camera_motion->mutable_mixture_homography();
    for (Homography& model : *mixture->mutable_model()) model = h;
    mixture->set_varying_params(MixtureHomography::VARY_NONE);
  }
  camera_motion->set_type(CameraMotion::UNSTABLE_SIM);
}

void MotionEstimation::ClearMixtureSpectrum(CameraMotion* camera_motion) {
  camera_motion->clear_mixture_homography_spectrum();
}

// Tests the model just fitted and, on failure, replaces it by the best simpler one and puts back
// the weights from before the level. The type set here decides which later levels still run on the
// frame. Frames above highest_type were not fitted and are not judged.
void MotionEstimation::CheckModelStability(int model_type, int highest_type,
                                           const std::vector<float>* irls_weight_backup,
                                           RegionFlowFeatureList* feature_list,
                                           CameraMotion* camera_motion) const {
  if (camera_motion->type() > highest_type) return;
  const auto restore = [&]() {
    if (irls_weight_backup) SetWeights(*irls_weight_backup, feature_list);
  };
  const bool singular = camera_motion->flags() & CameraMotion::FLAG_SINGULAR_ESTIMATION;
  switch (model_type) {
    case MODEL_TRANSLATION:
      // There is no simpler model to fall back to, so a failure resets the frame to INVALID. A
      // translation that passes must not carry the singular flag, and the check enforces that.
      if (!TranslationStabilityCheck(camera_motion->translation(), *feature_list,
                                     camera_motion->flow_variance())) {
        restore();
        ResetMotionModels(camera_motion);
      } else {
        CHECK(0 == (camera_motion->flags() & CameraMotion::FLAG_SINGULAR_ESTIMATION));
      }
      break;
    case MODEL_LINEAR_SIMILARITY: {
      // Turns the stored share back into a count for the test: 200 features with a share of 0.35
      // give 70 inliers.
      const int num_inliers = static_cast<int>(
          std::round(feature_list->feature_size() * camera_motion->similarity_inlier_share()));
      if (singular || !SimilarityStabilityCheck(camera_motion->linear_similarity(),
                                                *feature_list, num_inliers)) {
        restore();
        DegradeFromTranslation(camera_motion);
      }
      break;
    }
    case MODEL_AFFINE:
      break;
    case MODEL_HOMOGRAPHY:
      if (singular || !HomographyStabilityCheck(camera_motion->homography(),
                                                camera_motion->mean_homography_residual(),
                                                camera_motion->homography_coverage())) {
        restore();
        DegradeFromLinearSimilarity(camera_motion);
      }
      break;
    case MODEL_MIXTURE_HOMOGRAPHY: {
      const std::vector<float> coverage(camera_motion->mixture_coverage().begin(),
                                        camera_motion->mixture_coverage().end());
      if (singular ||
          !MixtureStabilityCheck(coverage,
                                 options_.mixture_homography_bounds().min_inlier_coverage())) {
        // The frame may have entered this level already degraded, so the fallback depends on its
        // type: a VALID frame gets its homography, the others the model they were degraded to
        // before. The type itself is not lowered by a failed mixture.
        switch (camera_motion->type()) {
          case CameraMotion::VALID:
            ResetMixtureToHomography(camera_motion->homography(), true, camera_motion);
            break;
          case CameraMotion::UNSTABLE_SIM:
            DegradeFromLinearSimilarity(camera_motion);
            break;
          case CameraMotion::UNSTABLE:
            DegradeFromTranslation(camera_motion);
            break;
          default:
            LOG(FATAL) << "Unexpected CameraMotion::Type: " << camera_motion->type();
        }
        restore();
        camera_motion->set_mixture_coverage_ratio(-1);
        ClearMixtureSpectrum(camera_motion);
      } else {
        // A stable mixture lifts a degraded frame back to VALID. The old type is stored first,
        // since it would otherwise be lost.
        camera_motion->set_type_before_promotion(camera_motion->type());
        camera_motion->set_type(CameraMotion::VALID);
        camera_motion->set_mixture_level_index(0);
      }
      break;
    }
    case MODEL_NUM_VALUES:
      LOG(FATAL) << "Function should not be called with this value";
      break;
    default:
      break;
  }
}

void MotionEstimation::CheckModelStabilityAll(
    int model_type, int highest_type,
    const std::vector<std::vector<float>>* irls_weight_backups,
    std::vector<RegionFlowFeatureList*>* feature_lists,
    std::vector<CameraMotion>* camera_motions) const {
  CHECK_NOTNULL(feature_lists);
  CHECK_NOTNULL(camera_motions);
  for (size_t i = 0; i < feature_lists->size(); ++i) {
    const std::vector<float>* backup = nullptr;
    // A frame the level's initialisation skipped has no backup of its own.
    if (irls_weight_backups && (*irls_weight_backups)[i].size() ==
                                   static_cast<size_t>((*feature_lists)[i]->feature_size())) {
      backup = &(*irls_weight_backups)[i];
    }
    CheckModelStability(model_type, highest_type, backup, (*feature_lists)[i],
                        &(*camera_motions)[i]);
  }
}

// Rejects frames whose translation is far larger or far smaller than that of their surroundings.
// All references are computed before the first reset, so a rejected frame still counts in its
// neighbours' windows and the result does not depend on the order.
void MotionEstimation::CheckTranslationAcceleration(
    std::vector<CameraMotion>* camera_motions) const {
  CHECK_NOTNULL(camera_motions);
  const int n = static_cast<int>(camera_motions->size());
  // The factor by which the normalisation scales lengths. It brings the translations to normalised
  // units, in which the fixed limits below are given.
  const float scale = std::hypot(normalization_transform_.a(), normalization_transform_.b());
  std::vector<float> magnitudes(n);
  for (int i = 0; i < n; ++i) {
    const TranslationModel& t = (*camera_motions)[i].translation();
    magnitudes[i] = std::hypot(t.dx(), t.dy()) * scale;
  }
  constexpr float kMinMagnitude = 3e-4f;
  constexpr float kMinReference = 0.001f;
  const float q = options_.translation_bounds().max_magnitude_ratio();
  std::vector<float> window;
  std::vector<float> references(n);
  for (int i = 0; i < n; ++i) {
    window.clear();
    // The window covers up to 6 frames on either side plus the frame itself and is cut off at the
    // clip's ends. Nearly still frames are left out so they cannot pull the reference down.
    for (int j = std::max(0, i - 6); j < std::min(n, i + 7); ++j) {
      if (magnitudes[j] > kMinMagnitude) window.push_back(magnitudes[j]);
    }
    float reference = kMinReference;
    if (!window.empty()) {
      // Takes a value from the lower third instead of the median: of 13 magnitudes the fifth
      // smallest. Several fast frames in the window thus do not raise the reference.
      const size_t idx = window.size() / 3;
      std::nth_element(window.begin(), window.begin() + idx, window.end());
      reference = std::max(window[idx], kMinReference);
    }
    references[i] = reference;
  }
  for (int i = 0; i < n; ++i) {
    const float m = magnitudes[i];
    const float r = references[i];
    // With a ratio of 10 and a reference of 0.01, magnitudes above 0.1 are rejected, and so are
    // those below 0.001. The second test excludes nearly still frames, so a pause of at most
    // 0.0003 is accepted.
    if (m > q * r || (m > kMinMagnitude && r > q * m)) {
      ResetMotionModels(&(*camera_motions)[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Shot boundaries.

void MotionEstimation::FlagShotBoundaries(
    const std::vector<RegionFlowFeatureList*>& feature_lists,
    std::vector<CameraMotion>* camera_motions) const {
  CHECK_NOTNULL(camera_motions);
  CHECK(feature_lists.size() == camera_motions->size());
  const auto& bounds = options_.shot_boundary_options();
  const int n = static_cast<int>(feature_lists.size());
  for (int i = 0; i < n; ++i) {
    CameraMotion& motion = (*camera_motions)[i];
    const RegionFlowFeatureList& list = *feature_lists[i];
    // First pass: only frames without a usable motion are considered. A featureless frame counts
    // even if featureless_frames_valid has made it VALID. A negative consistency is enough to flag
    // such a frame.
    if (motion.type() != CameraMotion::INVALID && list.feature_size() > 0) continue;
    const float consistency = list.visual_consistency();
    if (consistency < 0 || consistency >= bounds.invalid_motion_visual_threshold()) {
      SetFlag(CameraMotion::FLAG_SHOT_BOUNDARY, &motion);
    }
  }
  const auto flagged = [&](int i) {
    return ((*camera_motions)[i].flags() & CameraMotion::FLAG_SHOT_BOUNDARY) != 0;
  };
  const float change = bounds.visual_change_threshold();
  for (int i = 0; i < n; ++i) {
    // Second pass, for frames with a valid motion too: the change must also show in the next
    // frame, unless this is the last one. With a threshold of 0.1 and values 0.02, 0.3, 0.25,
    // 0.02, frame 1 is flagged and frame 2 is not.
    if (feature_lists[i]->visual_consistency() < change) continue;
    const bool last = i + 1 == n;
    if (!last && feature_lists[i + 1]->visual_consistency() < change) continue;
    // Reads flags set earlier in this same loop as well as those of the first pass, so this pass
    // never flags a frame next to one that is already flagged.
    if (i > 0 && flagged(i - 1)) continue;
    if (!last && flagged(i + 1)) continue;
    SetFlag(CameraMotion::FLAG_SHOT_BOUNDARY, &(*camera_motions)[i]);
  }
}

// ---------------------------------------------------------------------------
// Overlay pre-pass.

void MotionEstimation::DetectOverlays(bool input_weights_given,
                                      std::vector<CameraMotion>* camera_motions,
                                      std::vector<RegionFlowFeatureList*>* feature_lists) const {
  CHECK_NOTNULL(camera_motions);
  CHECK_NOTNULL(feature_lists);
  const int num_frames = static_cast<int>(feature_lists->size());
  CHECK(num_frames == camera_motions->size());
  std::vector<std::vector<float>> backup(num_frames);
  for (int i = 0; i < num_frames; ++i) {
    RegionFlowFeatureList* list = (*feature_lists)[i];
    if (!input_weights_given) {
      // Overwrites whatever the features carried, so both the translation fit and the overlay
      // search start from equal weights.
      for (RegionFlowFeature& f : *list->mutable_feature()) f.set_irls_weight(1.0f);
    }
    backup[i].reserve(list->feature_size());
    for (const RegionFlowFeature& f : list->feature()) backup[i].push_back(f.irls_weight());
  }

  std::vector<CameraMotion> translations(num_frames);
  for (int i = 0; i < num_frames; ++i) {
    // The fits go to separate motions, so the caller's motions receive nothing but the overlay
    // results. Featureless frames stay INVALID, are not fitted and contribute a default
    // translation to their chunk.
    ResetMotionModels(&translations[i]);
    if ((*feature_lists)[i]->feature_size() > 0) translations[i].set_type(CameraMotion::VALID);
  }
  const LevelSettings settings = DefaultLevelSettings();
  EstimateMotionIRLSInvoker invoker(MODEL_TRANSLATION, options_.irls_iteration_count(), false,
                                    CameraMotion::VALID, &settings, this, nullptr, nullptr,
                                    feature_lists, &translations);
  ParallelFor(0, num_frames, 1, invoker);
  for (int i = 0; i < num_frames; ++i) {
    RegionFlowFeatureList* list = (*feature_lists)[i];
    for (int k = 0; k < list->feature_size(); ++k) {
      // Undoes the fit's changes to the weights, so the overlay search sees the weights as they
      // were on entry and the batch does not inherit those of a preliminary fit.
      list->mutable_feature(k)->set_irls_weight(backup[i][k]);
    }
  }

  const int chunk = std::max(1, options_.overlay_chunk_frames());
  const int grid_cells = options_.overlay_detection_options().overlay_grid_cells();
  std::vector<int> indices;
  for (int first = 0; first < num_frames; first += chunk) {
    // The last chunk may be shorter. The minimum chunk length of 1 set above keeps this loop
    // advancing.
    const int end = std::min(num_frames, first + chunk);
    std::vector<TranslationModel> chunk_translations;
    std::vector<RegionFlowFeatureList*> chunk_lists;
    for (int i = first; i < end; ++i) {
      chunk_translations.push_back(translations[i].translation());
      chunk_lists.push_back((*feature_lists)[i]);
    }
    FindOverlayCells(chunk_translations, &chunk_lists, &indices);
    CameraMotion& head = (*camera_motions)[first];
    for (int cell : indices) head.add_overlay_indices(cell);
    for (int j = first; j < end; ++j) {
      // The cells are stored once, at the first frame of the chunk. The others store a negative
      // offset leading back to it: with a chunk starting at frame 3, frame 5 gets -2.
      if (j > first) (*camera_motions)[j].add_overlay_indices(first - j);
      (*camera_motions)[j].set_overlay_grid_size(grid_cells);
    }
  }
}

// ---------------------------------------------------------------------------
// The frame-ordered rounds of the long-feature bias.

void MotionEstimation::EstimateModelsWithLongFeatureBias(
    int model_type, int highest_type, const LevelSettings& settings,
    const GridCoverageStorage* coverage_grid, int total_rounds, int irls_per_round,
    MotionEstimationClipData* clip) {
  const int slot = BiasSlot(model_type, settings);
  // last_round is set in every round here, because each frame's result is used at once by the
  // stability test and the bias update.
  EstimateMotionIRLSInvoker invoker(model_type, irls_per_round, true, highest_type, &settings,
                                    this, &clip->prior_weights, coverage_grid,
                                    clip->feature_lists, clip->camera_motions);
  const int n = clip->num_frames();
  for (int r = 0; r < total_rounds; ++r) {
    for (int j = 0; j < n; ++j) {
      RegionFlowFeatureList* list = (*clip->feature_lists)[j];
      CameraMotion* motion = &(*clip->camera_motions)[j];
      if (list->feature_size() > 0) {
        CHECK(list->long_tracks()) << "Estimation policy TEMPORAL_LONG_FEATURE_BIAS requires "
                                      "tracking with long tracks.";
      }
      PriorFeatureWeights& prior = clip->prior_weights[j];
      // Done once per level. Later rounds start from the weights that the loop at the end of the
      // previous round derived from the biases.
      if (r == 0) {
        RunIrlsInitialization(model_type, highest_type, j, settings, clip);
        ApplyLongFeatureBiasPrior(list, model_type, settings, &prior);
      }
      if (motion->type() <= highest_type) {
        // The bias prior leaves a static frame alone; it runs with its prior
        // at full strength like every other frame rather than stopping here.
        if (list->static_frame()) prior.use_full_prior = true;
        // A frame about to be fitted must have a full prior by now, otherwise the learned biases
        // would not act at full strength. As in the batch path, the last iteration runs without
        // the prior.
        CHECK(prior.use_full_prior);
        prior.alphas.assign(irls_per_round, 1.0f);
        prior.alphas.back() = 0;
      }
      invoker(BlockedRange(j, j + 1, 1));
      // The test runs per frame and per round, before the bias update. A frame that fails here is
      // no longer VALID, so its residuals do not enter the track biases.
      if (settings.check_stability) {
        const std::vector<float>* backup = nullptr;
        if (clip->irls_weight_backup &&
            (*clip->irls_weight_backup)[j].size() ==
                static_cast<size_t>(list->feature_size())) {
          backup = &(*clip->irls_weight_backup)[j];
        }
        CheckModelStability(model_type, highest_type, backup, list, motion);
      }
      if (motion->type() == CameraMotion::VALID) {
        UpdateLongFeatureBias(model_type, settings, total_rounds == 1 || (r == 0 && j == 0),
                              r >= 1, list);
      }
    }
    // Every feature of a known track restarts from its bias.
    const LongFeatureBiasMap& map = long_feature_bias_maps_[slot];
    // Also runs after the last round, so the level hands over weights that reflect the biases.
    // Tracks without an entry keep the weights of the fit.
    for (int k = 0; k < n; ++k) {
      RegionFlowFeatureList* list = (*clip->feature_lists)[k];
      std::vector<float>& priors = clip->prior_weights[k].priors;
      // A frame may have no stored prior, for instance when the initialisation skipped it. Writing
      // by index is valid only if the sizes agree.
      const bool has_priors = priors.size() == static_cast<size_t>(list->feature_size());
      for (int i = 0; i < list->feature_size(); ++i) {
        RegionFlowFeature* f = list->mutable_feature(i);
        const auto it = map.find(f->track_id());
        if (it == map.end()) continue;
        // The small constant bounds the weight at 10000 for a bias of 0. Weights below 1 are
        // squared to push biased tracks down harder: a bias of 0.5 gives about 2, while a bias of
        // 2 gives about 0.5 and ends at about 0.25.
        float u = 1.0f / (it->second.bias + 1e-4f);
        if (u < 1) u *= u;
        f->set_irls_weight(u);
        if (has_priors) priors[i] = u;
      }
    }
  }
}

}  // namespace stabilization
}  // namespace video
