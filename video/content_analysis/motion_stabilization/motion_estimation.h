// The robust motion estimator: fits a hierarchy of camera-motion models to a
// frame's region flow by iteratively reweighted least squares, in a
// normalised domain in which the frame diagonal has length 1. Every model
// stored in a CameraMotion is in pixels.
//
// This header holds the estimator's construction and option validation, and
// its fitting building blocks: fit-quality measures and stability checks,
// IRLS weight utilities and priors, the long-feature bias look-up, the
// translation fit with its random-sampling initialisation, and the weighted
// linear system of a homography.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_ESTIMATION_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_ESTIMATION_H_

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/android/cv_mat_fwd.h"
#include "video/content_analysis/motion_stabilization/camera_motion.pb.h"
#include "video/content_analysis/motion_stabilization/motion_estimation.pb.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/region_flow.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"
#include "video/content_analysis/motion_stabilization/vector2.h"

namespace video {
namespace stabilization {

// Model type ids of the estimator's levels.
enum MotionModelType : int {
  MODEL_AVERAGE_MAGNITUDE = 0,
  MODEL_TRANSLATION = 1,
  MODEL_LINEAR_SIMILARITY = 2,
  MODEL_AFFINE = 3,
  MODEL_HOMOGRAPHY = 4,
  MODEL_MIXTURE_HOMOGRAPHY = 5,
  MODEL_NUM_VALUES = 16,
};

// Settings of one model level.
struct LevelSettings {
  float lambda = 0;                   // mixture regulariser
  float inlier_threshold_factor = 0;  // mixture re-weighting threshold factor
  int level = 0;                      // regulariser level index
  bool check_stability = true;
  bool similarity_estimated = true;
};

// Per-frame prior weights of an IRLS fit: in iteration i a feature's weight
// after the residual step is (alphas[i] * priors[k] + 1 - alphas[i]) /
// residual term. Used only when its sizes match the fit and some alpha > 0.
struct PriorFeatureWeights {
  std::vector<float> alphas;  // one per IRLS iteration
  std::vector<float> priors;  // one per feature
  bool use_full_prior = false;

  bool HasPrior() const { return !priors.empty(); }
  bool HasNonZeroAlpha() const {
    for (float a : alphas) {
      if (a > 0) return true;
    }
    return false;
  }
  bool UsableFor(int iterations, int num_features) const {
    return static_cast<int>(alphas.size()) == iterations &&
           static_cast<int>(priors.size()) == num_features && HasNonZeroAlpha();
  }
};

// The translation prior and per-bin masks that carry the robust
// initialisation from one frame to the next (estimation policy
// DEPENDENT_INITIALIZATION).
class IrlsMaskState {
 public:
  IrlsMaskState(const MotionEstimationOptions::IrlsMaskOptions& options,
                int frame_width, int frame_height, const Vector2_f& inv_domain,
                int grid_size);

  // motion_prior[i] *= base + max(0, 1 - |flow_i - T| / max(|T|, floor)),
  // or all ones while the confidence is below 0.5.
  void ComputeMotionPrior(const RegionFlowFeatureList& feature_list,
                          std::vector<float>* motion_prior) const;
  // next mask = current mask * decay.
  void DecayMask();
  void SwapMasks() { mask_.swap(next_mask_); }

  const MotionEstimationOptions::IrlsMaskOptions& options() const { return options_; }
  Vector2_f translation() const { return translation_; }
  void set_translation(const Vector2_f& t) { translation_ = t; }
  float confidence() const { return confidence_; }
  void set_confidence(float c) { confidence_ = c; }
  std::vector<float>& mask() { return mask_; }
  std::vector<float>& next_mask() { return next_mask_; }
  const std::vector<float>& mask() const { return mask_; }
  const std::vector<float>& next_mask() const { return next_mask_; }
  int frame_width() const { return frame_width_; }
  int frame_height() const { return frame_height_; }
  Vector2_f inv_domain() const { return inv_domain_; }
  float decay() const { return options_.mask_decay(); }
  float inlier_score() const { return options_.mask_inlier_score(); }
  float base_score() const { return options_.mask_base_score(); }
  float translation_norm_floor() const { return options_.translation_norm_floor(); }

 private:
  MotionEstimationOptions::IrlsMaskOptions options_;
  int frame_width_;
  int frame_height_;
  Vector2_f inv_domain_;
  Vector2_f translation_{0, 0};
  float confidence_ = 0;
  std::vector<float> mask_;
  std::vector<float> next_mask_;
};

// Scratch of the grid inlier coverage, one per worker: one weight list per
// grid cell and one weight per cell.
struct GridCoverageStorage {
  std::vector<std::vector<float>> irls_mask;
  std::vector<float> grid_cell_weights;
};

// The long-feature bias record of a track.
struct LongFeatureBiasRecord {
  float bias = 0;                   // running inverse IRLS weight
  int count = 0;                    // number of updates
  std::vector<float> observations;  // recent IRLS weights, oldest first
};
using LongFeatureBiasMap = std::unordered_map<int, LongFeatureBiasRecord>;

// A Gaussian look-up table and its scale (entries per unit).
struct GaussianLut {
  std::vector<float> table;
  float scale = 0;
};

// The weight scaled by the descriptor's texture: 0.7 for a flat patch up to
// 1 at a standard-deviation sum of 25.6; unchanged without descriptor.
float TextureScaledIRLSWeight(const RegionFlowFeature& feature);

// A table of exp(-0.5 (i range / N)^2 / sigma^2): N = 1024 entries when
// scale is given (which receives N / range), else ceil(range).
void BuildGaussianLut(std::vector<float>* lut, float* scale, float sigma,
                      float range);

// Buckets the features of each view into a grid of cells of side
// grid_resolution over the domain; positions are clamped to the grid.
// Optionally the radius-1 and radius-2 neighbour taps and (W, H).
template <typename FeaturePtr>
void BuildFeatureGrid(
    const std::vector<std::vector<FeaturePtr>>& feature_views,
    const std::function<Vector2_f(const typename std::remove_pointer<FeaturePtr>::type&)>&
        position_of,
    float grid_resolution, float domain_width, float domain_height,
    std::vector<std::vector<std::vector<FeaturePtr>>>* feature_grids,
    std::vector<std::vector<int>>* taps_radius1,
    std::vector<std::vector<int>>* taps_radius2, Vector2_i* grid_dims) {
  CHECK(feature_grids);
  CHECK(grid_resolution > 0.0f);
  const int width = static_cast<int>(std::ceil(domain_width / grid_resolution));
  const int height = static_cast<int>(std::ceil(domain_height / grid_resolution));
  const float denom = 1.0f / grid_resolution;
  feature_grids->clear();
  feature_grids->resize(feature_views.size());
  for (size_t v = 0; v < feature_views.size(); ++v) {
    auto& grid = (*feature_grids)[v];
    grid.resize(static_cast<size_t>(width) * height);
    for (const FeaturePtr feature : feature_views[v]) {
      const Vector2_f p = position_of(*feature);
      int cx = static_cast<int>(p.x * denom);
      int cy = static_cast<int>(p.y * denom);
      cx = std::max(0, std::min(width - 1, cx));
      cy = std::max(0, std::min(height - 1, cy));
      grid[cx + width * cy].push_back(feature);
    }
  }
  if (taps_radius1) ComputeGridTaps(width, height, 1, taps_radius1);
  if (taps_radius2) ComputeGridTaps(width, height, 2, taps_radius2);
  if (grid_dims) *grid_dims = Vector2_i{width, height};
}

// The per-call working set of a batch: per frame the feature list and
// camera motion with the weight buffers the model levels share.
struct MotionEstimationClipData {
  std::vector<RegionFlowFeatureList*>* feature_lists = nullptr;
  std::vector<CameraMotion>* camera_motions = nullptr;
  int frame_offset = 1;
  IrlsMaskState* mask_state = nullptr;  // main clip only
  std::vector<std::vector<float>> irls_weight_input;
  std::vector<std::vector<float>> homog_irls_weight_input;
  std::vector<bool> uniform_input;
  std::vector<bool> full_prior;
  std::vector<std::vector<float>>* irls_weight_backup = nullptr;
  std::vector<PriorFeatureWeights> prior_weights;

  // Secondary clips of joint track estimation own their lists and motions.
  std::vector<RegionFlowFeatureList> own_feature_lists;
  std::vector<CameraMotion> own_camera_motions;
  std::vector<RegionFlowFeatureList*> own_feature_list_pointers;
  std::vector<std::vector<float>> backup_storage;

  int num_frames() const {
    return feature_lists ? static_cast<int>(feature_lists->size()) : 0;
  }
  // Sizes the input buffers (and, with_backup, the backup) to the frames.
  void PrepareClipBuffers(bool with_backup);
  // Fatal unless every buffer matches the frames and their feature counts.
  void CheckClipData() const;
  // Points the clip at its own lists and motions.
  void BindOwnedLists();
};

class MotionEstimationTestPeer;

class MotionEstimation {
 public:
  // Copies the options and builds the derived state; invalid options are
  // fatal.
  MotionEstimation(const MotionEstimationOptions& options, int frame_width,
                   int frame_height);
  virtual ~MotionEstimation();

  MotionEstimation(const MotionEstimation&) = delete;
  MotionEstimation& operator=(const MotionEstimation&) = delete;

  const MotionEstimationOptions& options() const { return options_; }

  // Per frame: gathers the features of all blocks of region_flow_frame and
  // estimates camera_motion from them as a batch of one. The two intensity
  // frames are deprecated and must be null.
  virtual void EstimateMotion(const RegionFlowFrame& region_flow_frame,
                              const void* intensity_frame,
                              const void* prev_intensity_frame,
                              CameraMotion* camera_motion);

  // Batch: one camera motion per feature list, in order. The lists' positions
  // and flows are scaled into the normalised domain and back, and their IRLS
  // weights are rewritten (restored on exit unless keep_refined_irls_weights).
  // With overlay_detection, the features of static overlay cells enter the
  // estimation with weight 0; with smooth_irls_over_time, the final weights
  // are smoothed across neighbouring features and frames.
  virtual void EstimateMotion(bool smooth_irls_over_time,
                              std::vector<RegionFlowFeatureList*>* feature_lists,
                              std::vector<CameraMotion>* camera_motions);

  // Flags frames whose image content changes abruptly (FLAG_SHOT_BOUNDARY).
  void FlagShotBoundaries(const std::vector<RegionFlowFeatureList*>& feature_lists,
                          std::vector<CameraMotion>* camera_motions) const;

  // Bilateral smoothing of the weights of one track in frame order: each
  // weight becomes the inverse of the smoothed inverse weights around it.
  static void SmoothTrackWeights(std::vector<float>* track_weights);

 private:
  friend class MotionEstimationTestPeer;
  friend class EstimateMotionIRLSInvoker;
  friend class IrlsInitializationInvoker;

  // The batch sequence: every model level over all frames of the call.
  void EstimateMotionBatch(bool input_weights_given,
                           std::vector<RegionFlowFeatureList*>* feature_lists,
                           std::vector<CameraMotion>* camera_motions);
  void DeriveLowerModels(int model_type, std::vector<CameraMotion>* camera_motions) const;
  // Builds the further clips of joint track estimation from clip 0.
  void BuildJointTrackClips(std::vector<MotionEstimationClipData>* clip_datas) const;

  // Clip analyses: overlays, joint track weights.
  // Zeroes the weights of features in grid cells that stay still while the
  // camera moves; returns the share of such cells.
  float FindOverlayCells(const std::vector<TranslationModel>& translations,
                         std::vector<RegionFlowFeatureList*>* feature_lists,
                         std::vector<int>* overlay_indices) const;
  void DetectOverlays(bool input_weights_given, std::vector<CameraMotion>* camera_motions,
                      std::vector<RegionFlowFeatureList*>* feature_lists) const;
  void JointTrackEstimation(std::vector<MotionEstimationClipData>* clip_datas) const;
  void CombineTrackWeightsAcrossClips(std::vector<MotionEstimationClipData>* clip_datas,
                                      int first_frame, int end_frame) const;

  // Long-feature bias and temporal smoothing.
  void UpdateLongFeatureBias(int model_type, const LevelSettings& settings, bool drop_stale,
                             bool update_in_place, RegionFlowFeatureList* feature_list);
  // Under TEMPORAL_LONG_FEATURE_BIAS: the level's rounds frame by frame.
  void EstimateModelsWithLongFeatureBias(int model_type, int highest_type,
                                         const LevelSettings& settings,
                                         const GridCoverageStorage* coverage_grid,
                                         int total_rounds, int irls_per_round,
                                         MotionEstimationClipData* clip_data);
  void SmoothIRLSWeightsTemporally(const std::vector<CameraMotion>& camera_motions,
                                   std::vector<RegionFlowFeatureList*>* feature_lists) const;

  // Model levels.
  bool EstimateMotionModels(int model_type, int highest_type,
                            const LevelSettings& settings,
                            const GridCoverageStorage* coverage_grid,
                            std::vector<MotionEstimationClipData>* clip_datas);
  void RunIrlsInitialization(int model_type, int highest_type, int frame,
                             const LevelSettings& settings,
                             MotionEstimationClipData* clip_data);

  // Typing and stability.
  void ResetMotionModels(CameraMotion* camera_motion) const;
  void DegradeFromTranslation(CameraMotion* camera_motion) const;
  void DegradeFromLinearSimilarity(CameraMotion* camera_motion) const;
  static void ClearMixtureSpectrum(CameraMotion* camera_motion);
  void CheckModelStability(int model_type, int highest_type,
                           const std::vector<float>* irls_weight_backup,
                           RegionFlowFeatureList* feature_list,
                           CameraMotion* camera_motion) const;
  void CheckModelStabilityAll(int model_type, int highest_type,
                              const std::vector<std::vector<float>>* irls_weight_backups,
                              std::vector<RegionFlowFeatureList*>* feature_lists,
                              std::vector<CameraMotion>* camera_motions) const;
  void CheckTranslationAcceleration(std::vector<CameraMotion>* camera_motions) const;

  // Validates the options, copies them and derives row weights, the IRLS
  // mask state and the bias look-up tables.
  void InitializeWithOptions(const MotionEstimationOptions& options);

  // Fit quality and stability.
  bool TranslationStabilityCheck(const TranslationModel& translation,
                                 const RegionFlowFeatureList& feature_list,
                                 float flow_variance) const;
  bool SimilarityStabilityCheck(const LinearSimilarityModel& similarity,
                                const RegionFlowFeatureList& feature_list,
                                int num_inliers) const;
  bool HomographyStabilityCheck(const Homography& homography,
                                float average_error, float inlier_coverage) const;
  bool MixtureStabilityCheck(const std::vector<float>& band_coverages,
                             float min_band_coverage) const;
  float ComputeTranslationVariance(const RegionFlowFeatureList& feature_list,
                                   const TranslationModel& translation) const;
  void CountSimilarityInliers(const RegionFlowFeatureList& feature_list,
                              int* num_inliers, int* num_strict_inliers) const;
  int KeepInliersOfModel(const LinearSimilarityModel& model, float squared_threshold,
                         RegionFlowFeatureList* feature_list) const;
  void ComputeAverageMagnitude(const RegionFlowFeatureList& feature_list,
                               CameraMotion* camera_motion) const;
  float IrlsResidualScale(float mean_flow_magnitude, float factor) const;
  void ComputeMixtureInlierCoverage(const RegionFlowFeatureList& feature_list,
                                    bool use_texturedness, float inlier_weight,
                                    CameraMotion* camera_motion) const;
  static void ResetMixtureToHomography(const Homography& homography, bool set_type,
                                       CameraMotion* camera_motion);
  float ComputeGridInlierCoverage(const RegionFlowFeatureList& feature_list,
                                  GridCoverageStorage* thread_storage,
                                  float inlier_weight) const;
  // ComputeGridInlierCoverage for each of `count` inlier weights, from one
  // binning of the features (the cells' medians do not depend on the weight).
  void ComputeGridInlierCoverages(const RegionFlowFeatureList& feature_list,
                                  GridCoverageStorage* thread_storage,
                                  const float* inlier_weights, int count,
                                  float* coverages) const;

  // IRLS weights and priors.
  void BoostLongTrackWeights(const RegionFlowFeatureList& feature_list,
                             const std::function<int(int track_id)>& track_index,
                             const std::vector<float>& ramp,
                             std::vector<float>* irls_weights) const;
  int BiasSlot(int model_type, const LevelSettings& settings) const;
  void LongFeatureBiasWeights(const RegionFlowFeatureList& feature_list,
                              int model_type, const LevelSettings& settings,
                              std::vector<float>* bias) const;
  void ApplyLongFeatureBiasPrior(RegionFlowFeatureList* feature_list, int model_type,
                                 const LevelSettings& settings,
                                 PriorFeatureWeights* prior_weights) const;
  // out[track_id] = (bias, support) of the list's tracks.
  void ComputeLongFeatureBias(
      int model_type, const LevelSettings& settings,
      const RegionFlowFeatureList* feature_list,
      std::unordered_map<int, std::pair<float, float>>* out) const;
  void NormalizeIRLSWeightsByDensity(const RegionFlowFeatureList& feature_list,
                                     std::vector<float>* irls_weights) const;
  void FilterIRLSWeights(std::vector<RegionFlowFeatureList*>* feature_lists) const;
  void SpatialPriorWeights(const RegionFlowFeatureList& feature_list,
                           std::vector<float>* weights) const;
  void ComputeBinIndices(const RegionFlowFeatureList& feature_list,
                         std::vector<int>* mask_indices,
                         std::vector<float>* bin_normalizer) const;

  // Fits.
  void EstimateTranslationModelIRLS(int irls_rounds, bool compute_variance,
                                    RegionFlowFeatureList* feature_list,
                                    const PriorFeatureWeights* prior_weights,
                                    CameraMotion* camera_motion) const;
  bool TranslationIrlsInitialization(RegionFlowFeatureList* feature_list,
                                     const LevelSettings& settings,
                                     IrlsMaskState* mask_state,
                                     TranslationModel* best_model,
                                     float mean_flow_magnitude) const;
  bool SolveHomographyDlt(const RegionFlowFeatureList& feature_list,
                          const Homography* prior, cvx::Mat* matrix,
                          cvx::Mat* solution, float perspective_regularizer) const;

  // Estimation schedule.
  int IrlsIterations(int model_type) const;
  void RoundsAndIterations(int iterations, int* total_rounds, int* irls_per_round) const;
  float PriorAlpha(int iteration, int total_iterations) const;
  LevelSettings DefaultLevelSettings() const;

  // Linear similarity and affine.
  bool EstimateLinearSimilarityModelIRLS(int iterations, bool compute_stats,
                                         RegionFlowFeatureList* feature_list,
                                         const PriorFeatureWeights* prior_weights,
                                         CameraMotion* camera_motion) const;
  // One single-precision weighted solve; identity and *success = false when
  // singular.
  LinearSimilarityModel SolveLinearSimilarityL2(const RegionFlowFeatureList& feature_list,
                                                cvx::Mat* matrix, cvx::Mat* rhs,
                                                cvx::Mat* solution, bool* success) const;
  bool EstimateAffineModelIRLS(int iterations, RegionFlowFeatureList* feature_list,
                               CameraMotion* camera_motion) const;
  bool LinearSimilarityIrlsInitialization(RegionFlowFeatureList* feature_list,
                                          const LevelSettings& settings,
                                          IrlsMaskState* mask_state,
                                          LinearSimilarityModel* best_model,
                                          float mean_flow_magnitude) const;

  // Homography and mixture homography. The normal equations are accumulated
  // in the precision of matrix (32- or 64-bit float).
  Homography SolveHomographyL2(const RegionFlowFeatureList& feature_list,
                               const Homography* previous, cvx::Mat* matrix,
                               cvx::Mat* rhs, cvx::Mat* solution, bool* success,
                               float lambda) const;
  bool EstimateHomographyIRLS(int iterations, bool compute_stats,
                              const PriorFeatureWeights* prior_weights,
                              GridCoverageStorage* coverage_grid,
                              RegionFlowFeatureList* feature_list,
                              CameraMotion* camera_motion) const;
  bool EstimateMixtureHomographyIRLS(int iterations, bool compute_stats, int level,
                                     const PriorFeatureWeights* prior_weights,
                                     GridCoverageStorage* coverage_grid,
                                     RegionFlowFeatureList* feature_list,
                                     CameraMotion* camera_motion, float lambda) const;
  bool SolveMixtureHomographyIRLS(int iterations, const PriorFeatureWeights* prior_weights,
                                  RegionFlowFeatureList* feature_list,
                                  MixtureHomography* mixture, float lambda) const;
  // G x G cells reserving room for about max_feature_count features (4000
  // when not positive), weighted by the spatial prior at the cell centres.
  GridCoverageStorage BuildCoverageGrid(int max_feature_count) const;

  // hypot(frame width, frame height) in pixels.
  double FrameDiagonal() const;

  MotionEstimationOptions options_;
  int frame_width_;
  int frame_height_;
  LinearSimilarityModel normalization_transform_;
  LinearSimilarityModel inv_normalization_transform_;
  LinearSimilarityModel irls_transform_;
  Vector2_f normalized_domain_;
  std::unique_ptr<RowWeights> row_weights_;
  std::unique_ptr<IrlsMaskState> irls_mask_state_;

  std::vector<LongFeatureBiasMap> long_feature_bias_maps_;
  GaussianLut spatial_lut_;
  GaussianLut color_lut_;
  GaussianLut bias_lut_;
  std::vector<int> num_static_frames_;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_MOTION_ESTIMATION_H_
