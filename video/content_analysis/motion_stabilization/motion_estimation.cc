/*
 * Judges and fits camera motion models from region flow features, whose positions and flows are in
 * normalised coordinates, while the translation results and verdicts are in pixels. The features'
 * IRLS weights are the state that ties the methods together: priors and robust initialisation
 * scale or reject them, the fits solve with them and rewrite them from residuals, and the inlier
 * counts and coverages read them back as a measure of fit. A weight of zero excludes a feature,
 * while a tiny positive weight marks an outlier that a later round may still recover. The
 * constructor derives the coordinate transforms and then applies the options, which builds the
 * lookup tables, row weights and mask state that the chosen policies need.
 */
#include "video/content_analysis/motion_stabilization/motion_estimation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/util/random_index.h"

namespace video {
namespace stabilization {

namespace {

// BiasSlot gives the per-level slots numbers from 5 upward, so 16 slots leave room for levels 0 to
// 10; the users of a slot check the range before indexing.
constexpr int kNumBiasSlots = 16;
// Small enough to have almost no pull on a weighted sum, yet not zero: loops that skip zero
// weights still visit the feature, so reweighting can bring it back.
constexpr float kOutlierWeight = 1e-10f;
// Rounds of a robust initialisation whose scores are summed side by side.
constexpr int kRoundBlock = 8;

// The length of (x, y) in double, rounded once: what hypotf gives for
// finite single-precision input, without the library call.
float Norm(float x, float y) {
  // Widened before squaring because the square of a large float, above roughly 1.8e19, overflows
  // in single precision but not in double.
  const double dx = x;
  const double dy = y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// The linear part of a pure-scale similarity applied to a vector.
Vector2_f ScaleVector(const LinearSimilarityModel& model, float x, float y) {
  // Projecting the vector as if it were a point is right only because the model has no translation
  // part; an offset would be added to each flow.
  return ProjectPointByLinearSimilarity(model, Vector2_f{x, y});
}

// Logistic score of a median weight: 0.1 at x, 0.5 at 1.375 x, 0.9 at 1.75 x.
float CoverageLogistic(float value, float inlier_weight) {
  // With inlier_weight 2 the centre is 2.75 and the slope about 2.93; a value of 3.5 gives an
  // exponent of -2.197, hence 1 / (1 + 0.111) = 0.9. inlier_weight must be above zero, since the
  // slope divides by it.
  const float centre = 1.375f * inlier_weight;
  const float slope = 2.1972245f / (0.375f * inlier_weight);
  return 1.0f / (1.0f + std::exp(-slope * (value - centre)));
}

}  // namespace

// ---------------------------------------------------------------------------
// IRLS mask state.

IrlsMaskState::IrlsMaskState(const MotionEstimationOptions::IrlsMaskOptions& options,
                             int frame_width, int frame_height,
                             const Vector2_f& inv_domain, int grid_size)
    : options_(options),
      frame_width_(frame_width),
      frame_height_(frame_height),
      inv_domain_(inv_domain) {
  // One entry per cell of a square grid. The mask starts at 1 so that no cell is favoured before
  // inliers have been seen, and the next mask at 0 so that it can be accumulated into.
  const size_t bins = static_cast<size_t>(grid_size) * grid_size;
  mask_.assign(bins, 1.0f);
  next_mask_.assign(bins, 0.0f);
}

// Scores how well each flow agrees with the stored translation. With enough confidence the scores
// are multiplied into motion_prior, so the caller must fill it beforehand, with ones for a neutral
// start.
void IrlsMaskState::ComputeMotionPrior(const RegionFlowFeatureList& feature_list,
                                       std::vector<float>* motion_prior) const {
  CHECK_NOTNULL(motion_prior);
  const size_t num_features = feature_list.feature_size();
  CHECK(num_features == motion_prior->size());
  // An uncertain translation must not steer the scoring, so all features get the same prior and
  // whatever the caller had stored is overwritten.
  if (confidence_ < 0.5f) {
    motion_prior->assign(num_features, 1.0f);
    return;
  }
  // The floor keeps the division below away from zero and stops a nearly still camera from making
  // the agreement falloff extremely narrow.
  const float magnitude =
      std::max(Norm(translation_.x, translation_.y), translation_norm_floor());
  for (size_t i = 0; i < num_features; ++i) {
    const RegionFlowFeature& f = feature_list.feature(i);
    // For a translation of (3, 4) and a floor below 5, the magnitude is 5; a flow of (3, 1) is 3
    // away and scores base_score() + 0.4. Flows further off than the magnitude get base_score()
    // alone.
    const float distance = Norm(f.dx() - translation_.x, f.dy() - translation_.y);
    (*motion_prior)[i] *= base_score() + std::max(0.0f, 1.0f - distance / magnitude);
  }
}

// Writes the faded mask into the next mask and leaves the current one as it was. It has to run
// before inlier scores are added to the next mask, because it overwrites every entry.
void IrlsMaskState::DecayMask() {
  for (size_t k = 0; k < mask_.size(); ++k) next_mask_[k] = mask_[k] * decay();
}

// ---------------------------------------------------------------------------
// Free helpers.

float TextureScaledIRLSWeight(const RegionFlowFeature& feature) {
  const float weight = feature.irls_weight();
  const PatchDescriptor& descriptor = feature.feature_descriptor();
  if (descriptor.data_size() > 8) {
    const double deviations = std::sqrt(static_cast<double>(descriptor.data(3))) +
                              std::sqrt(static_cast<double>(descriptor.data(6))) +
                              std::sqrt(static_cast<double>(descriptor.data(8)));
    // A negative variance makes the sum NaN, which fails this comparison and falls through to the
    // unscaled weight. Otherwise the gain saturates at a sum of 25.6; a sum of 12.8 gives 0.7 +
    // 0.3 * 0.5 = 0.85.
    if (deviations >= 0) {
      return weight *
             (0.7f + 0.3f * std::min(1.0f, static_cast<float>(deviations * 0.0390625)));
    }
  }
  return weight;
}

// Tabulates an unnormalised Gaussian over [0, range), so the first entry is 1. The caller finds an
// entry as value * scale and must handle results beyond the end itself.
void BuildGaussianLut(std::vector<float>* lut, float* scale, float sigma, float range) {
  CHECK(lut);
  // A caller that takes no scale gets about one entry per unit of range; with a scale the table
  // has a fixed resolution whatever the range.
  const int entries = scale ? 1024 : static_cast<int>(std::ceil(range));
  lut->resize(entries);
  const float step = range / entries;
  for (int i = 0; i < entries; ++i) {
    const float value = i * step;
    (*lut)[i] = std::exp(-0.5f * value * value / (sigma * sigma));
  }
  // With a range of 2.5 the scale is 409.6, so a value of 1.25 leads to entry 512, which was
  // computed for exactly 1.25.
  if (scale) *scale = entries / range;
}

// ---------------------------------------------------------------------------
// Construction and option validation.

MotionEstimation::MotionEstimation(const MotionEstimationOptions& options,
                                   int frame_width, int frame_height)
    : frame_width_(frame_width), frame_height_(frame_height) {
  // The forward transform takes pixels to the normalised coordinates of the features; its inverse
  // brings fitted translations and mean flows back to pixels.
  normalization_transform_ = NormalizationTransform(frame_width, frame_height);
  inv_normalization_transform_ = InvertLinearSimilarity(normalization_transform_);

  // Residuals of a reduced-resolution fit are measured in pixels of a frame
  // of at most 640 x 360 (or 360 x 640 in portrait).
  const int cap_width = frame_width > frame_height ? 640 : 360;
  const int cap_height = frame_width > frame_height ? 360 : 640;
  // Each side is capped on its own and never enlarged: 1280 x 720 becomes 640 x 360, while 320 x
  // 240 keeps its size.
  const int capped_width = std::min(cap_width, frame_width);
  const int capped_height = std::min(cap_height, frame_height);
  irls_transform_ = options.irls_reduced_resolution()
                        ? InvertLinearSimilarity(
                              NormalizationTransform(capped_width, capped_height))
                        : inv_normalization_transform_;

  // The far frame corner in normalised coordinates gives the extent that the grids divide
  // positions by.
  normalized_domain_ = ProjectPointByLinearSimilarity(
      normalization_transform_,
      Vector2_f{static_cast<float>(frame_width), static_cast<float>(frame_height)});

  // One history per slot, so that biases learnt for one model type or mixture level do not leak
  // into another. InitializeWithOptions leaves these maps alone.
  long_feature_bias_maps_.resize(kNumBiasSlots);
  for (auto& map : long_feature_bias_maps_) map.max_load_factor(1.0f);
  num_static_frames_.assign(kNumBiasSlots, 0);

  // Must come last: it reads the frame size and the normalised domain to size the row weights and
  // the mask state.
  InitializeWithOptions(options);
}

MotionEstimation::~MotionEstimation() = default;

// Validates the options, stores them and builds the state they call for. A further call keeps
// matching row weights, but under dependent initialisation it replaces the mask state, which loses
// the accumulated mask.
void MotionEstimation::InitializeWithOptions(const MotionEstimationOptions& options) {
  // The models build on each other: a homography needs a similarity, and a mixture needs a
  // homography. The two checks together therefore also refuse a mixture without a similarity.
  if (options.homography_estimation() != MotionEstimationOptions::ESTIMATION_HOMOG_NONE &&
      options.linear_similarity_estimation() ==
          MotionEstimationOptions::ESTIMATION_LS_NONE) {
    LOG(FATAL) << "Invalid MotionEstimationOptions. "
               << "Homography estimation requires similarity to be estimated";
  }
  if (options.mixture_homography_estimation() !=
          MotionEstimationOptions::ESTIMATION_HOMOG_MIX_NONE &&
      options.homography_estimation() == MotionEstimationOptions::ESTIMATION_HOMOG_NONE) {
    LOG(FATAL) << "Invalid MotionEstimationOptions. "
               << "Mixture homography estimation requires homography to be "
                  "estimated.";
  }
  CHECK(options.estimate_similarity() != true)
      << "Option estimate_similarity is deprecated, use static function "
         "EstimateSimilarityModelL2 instead.";
  CHECK(options.linear_similarity_estimation() != MotionEstimationOptions::ESTIMATION_LS_L2_RANSAC)
      << "Option ESTIMATION_LS_L2_RANSAC is deprecated, use "
         "ESTIMATION_LS_IRLS instead.";
  CHECK(options.linear_similarity_estimation() != MotionEstimationOptions::ESTIMATION_LS_L1)
      << "Option ESTIMATION_LS_L1 is deprecated, use static function "
         "EstimateLinearSimilarityL1 instead.";

  options_ = options;

  if (options_.mixture_homography_estimation() !=
      MotionEstimationOptions::ESTIMATION_HOMOG_MIX_NONE) {
    // The option is a fraction of the frame height, so 0.1 at 720 rows gives a sigma of 72 pixels.
    // y_scale turns a normalised y into such pixel rows, which lets RowWeightsAt be called with a
    // feature's own y.
    const float sigma = frame_height_ * options_.row_weight_sigma();
    const float y_scale = frame_height_ / normalized_domain_.y;
    const int num_models = options_.num_mixtures();
    // Row weights depend on the number of models, sigma and the y scale, so they are kept while
    // all three agree. The small tolerance stops float rounding from forcing a rebuild.
    const bool reuse = row_weights_ && row_weights_->NumModels() == num_models &&
                       std::fabs(row_weights_->Sigma() - sigma) <= 1e-6f &&
                       std::fabs(row_weights_->YScale() - y_scale) <= 1e-6f;
    if (!reuse) {
      row_weights_ =
          std::make_unique<RowWeights>(frame_height_, 0, sigma, y_scale, num_models);
    }
  }

  if (options_.estimation_policy() == MotionEstimationOptions::DEPENDENT_INITIALIZATION) {
    CHECK(options.irls_initialization().activated())
        << "To use dependent_initialization, irls_initialization has to "
           "be activated. ";
    // The grid size has to be the one ComputeBinIndices uses, because its bin numbers index
    // straight into the mask.
    irls_mask_state_ = std::make_unique<IrlsMaskState>(
        options_.irls_mask_options(), frame_width_, frame_height_,
        Vector2_f{1.0f / normalized_domain_.x, 1.0f / normalized_domain_.y},
        options_.density_grid_size());
  }

  if (options_.estimation_policy() == MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS) {
    const auto& bias_options = options_.long_feature_bias_options();
    // The range is the diagonal of a block of two by two grid cells plus one percent, the furthest
    // apart that features in adjoining cells can be. A spacing of 0.04 gives about 0.114.
    BuildGaussianLut(&spatial_lut_.table, &spatial_lut_.scale, bias_options.spatial_sigma(),
                     bias_options.grid_spacing() * 2.0f * std::sqrt(2.0f) * 1.01f);
    BuildGaussianLut(&color_lut_.table, &color_lut_.scale, bias_options.color_sigma(),
                     441.67294f);
    // The table ends slightly past 2.5 sigma, where the Gaussian is about 0.04.
    // LongFeatureBiasWeights floors its result at 0.1, reached near 2.15 sigma, so running off the
    // table causes no jump in the weights.
    BuildGaussianLut(&bias_lut_.table, &bias_lut_.scale, bias_options.bias_sigma(),
                     2.5f * 1.01f * bias_options.bias_sigma());
  }
}

// In pixels, for example 800 for a 640 x 480 frame. The bounds given as fractions of the diagonal
// are multiplied by it, which makes them independent of resolution.
double MotionEstimation::FrameDiagonal() const {
  return std::hypot(static_cast<double>(frame_width_), static_cast<double>(frame_height_));
}

// ---------------------------------------------------------------------------
// Fit quality and stability.

bool MotionEstimation::TranslationStabilityCheck(const TranslationModel& translation,
                                                 const RegionFlowFeatureList& feature_list,
                                                 float flow_variance) const {
  // Expects the translation in pixels and the variance in squared pixels. Skipping the checks
  // accepts even an empty feature list.
  if (options_.skip_stability_checks()) return true;
  const auto& bounds = options_.translation_bounds();
  if (feature_list.feature_size() < bounds.min_features()) return false;
  const double diagonal = FrameDiagonal();
  const float magnitude = Norm(translation.dx(), translation.dy());
  // The deviation is expressed as a share of the diagonal: a variance of 1600 on a diagonal of 800
  // is 40 / 800 = 0.05.
  const float stdev = static_cast<float>(std::sqrt(flow_variance) / diagonal);
  // Both conditions must hold to reject here. A large translation with tightly agreeing flows is
  // believable, and a scattered flow with a small translation is left to the general limit below.
  if (stdev >= bounds.large_motion_stdev_floor() &&
      magnitude >= bounds.max_motion_diagonal_fraction() * diagonal) {
    return false;
  }
  return stdev < bounds.max_flow_stdev();
}

bool MotionEstimation::SimilarityStabilityCheck(const LinearSimilarityModel& similarity,
                                                const RegionFlowFeatureList& feature_list,
                                                int num_inliers) const {
  const float a = similarity.a();
  const float b = similarity.b();
  // a * a + b * b is the squared scale of the similarity, so this still refuses models that shrink
  // the frame to a tenth or less and cannot be inverted sensibly.
  if (options_.skip_stability_checks()) return a * a + b * b > 0.01f;
  const auto& bounds = options_.similarity_bounds();
  if (bounds.require_stable_input() && feature_list.unstable()) return false;
  // Scale and rotation are bounded through the matrix entries a and b themselves, not through a
  // separated scale and angle. The inlier bound here is an absolute count.
  if (a < bounds.min_scale() || a > bounds.max_scale() ||
      std::fabs(b) > bounds.max_rotation() ||
      static_cast<float>(num_inliers) < bounds.min_inliers()) {
    return false;
  }
  // The share complements the absolute count: with 1000 features and a share of 0.2, 200 inliers
  // are needed however low the absolute minimum is.
  return num_inliers >= feature_list.feature_size() * bounds.min_inlier_share();
}

bool MotionEstimation::HomographyStabilityCheck(const Homography& h, float average_error,
                                                float inlier_coverage) const {
  if (options_.skip_stability_checks()) {
    // The determinant of the full matrix with its last entry fixed at 1. Requiring a positive
    // value rejects both collapsed and mirroring homographies; double limits the cancellation
    // between the products.
    const double det = static_cast<double>(h.h_00()) *
                           (h.h_11() - static_cast<double>(h.h_12()) * h.h_21()) -
                       static_cast<double>(h.h_01()) *
                           (h.h_10() - static_cast<double>(h.h_12()) * h.h_20()) +
                       static_cast<double>(h.h_02()) *
                           (static_cast<double>(h.h_10()) * h.h_21() -
                            static_cast<double>(h.h_11()) * h.h_20());
    return det > 0.01;
  }
  const auto& bounds = options_.homography_bounds();
  if (h.h_00() < bounds.min_scale() || h.h_00() > bounds.max_scale() ||
      h.h_11() < bounds.min_scale() || h.h_11() > bounds.max_scale() ||
      std::fabs(h.h_01()) > bounds.max_rotation() ||
      std::fabs(h.h_10()) > bounds.max_rotation() ||
      std::fabs(h.h_20()) > bounds.max_perspective() ||
      std::fabs(h.h_21()) > bounds.max_perspective()) {
    return false;
  }
  // The larger limit applies, so the permitted error grows with the frame but never drops below
  // the fixed value on small frames.
  const float threshold =
      std::max<float>(bounds.max_registration_error(),
                      bounds.registration_error_diagonal_fraction() * FrameDiagonal());
  // A high registration error alone is tolerated when enough of the frame is covered by inliers;
  // it takes a high error together with low coverage to reject.
  return !(average_error > threshold && inlier_coverage <= bounds.min_inlier_coverage());
}

bool MotionEstimation::MixtureStabilityCheck(const std::vector<float>& band_coverages,
                                             float min_band_coverage) const {
  if (options_.skip_stability_checks()) return true;
  // Both limits are the first length that fails. With a limit of 3, low bands 2 to 4 closed by a
  // good band 5 have length 3 and reject, whereas low bands 2 and 3 pass.
  const int max_low_run = options_.mixture_homography_bounds().max_uncovered_band_run();
  const int max_empty_run = options_.mixture_homography_bounds().max_empty_band_run();
  const int n = static_cast<int>(band_coverages.size());
  int low_start = -1;    // start of the open run of low bands
  int empty_start = -1;  // start of the open run of empty bands
  for (int i = 0; i < n; ++i) {
    const float coverage = band_coverages[i];
    // A run that begins at the top band is allowed one band less.
    const int top = low_start == 0 ? 1 : 0;
    // The top allowance was read before this branch can close the low run, because the empty run
    // that may end at the same band needs it too. With a limit of 3, low bands 0 and 1 closed by
    // band 2 already reject.
    if (coverage > min_band_coverage) {
      if (low_start >= 0) {
        if (i - low_start >= max_low_run - top) return false;
        low_start = -1;
      }
    } else if (low_start < 0) {
      low_start = i;
    }
    if (coverage > 0) {
      if (empty_start >= 0) {
        if (i - empty_start >= max_empty_run - top) return false;
        empty_start = -1;
      }
    } else if (empty_start < 0) {
      empty_start = i;
    }
  }
  // A run that reaches the bottom band has no later band to close it, so it is measured here
  // against the band count, with the full limit even when it began at the top.
  if (low_start >= 0 && n - low_start >= max_low_run) return false;
  return empty_start < 0 || n - empty_start < max_empty_run;
}

float MotionEstimation::ComputeTranslationVariance(const RegionFlowFeatureList& feature_list,
                                                   const TranslationModel& translation) const {
  float weighted_sum = 0;
  double weight_sum = 0;
  for (const RegionFlowFeature& f : feature_list.feature()) {
    // The flows are normalised while the translation is in pixels, so each flow is converted
    // before the two are subtracted.
    const Vector2_f flow = ScaleVector(inv_normalization_transform_, f.dx(), f.dy());
    const float rx = flow.x - translation.dx();
    const float ry = flow.y - translation.dy();
    weighted_sum += f.irls_weight() * (rx * rx + ry * ry);
    weight_sum += f.irls_weight();
  }
  // An empty list, or one whose weights sum to zero, yields a variance of 0 instead of a division
  // by zero.
  if (weight_sum <= 0) return 0;
  return static_cast<float>(weighted_sum / weight_sum);
}

// Counts inliers from the weights alone, without evaluating the model again. This relies on the
// weights having been set from the residuals of the fit being judged.
void MotionEstimation::CountSimilarityInliers(const RegionFlowFeatureList& feature_list,
                                              int* num_inliers,
                                              int* num_strict_inliers) const {
  CHECK(num_inliers);
  CHECK(num_strict_inliers);
  const auto& bounds = options_.similarity_bounds();
  // The inlier distance grows with the frame diagonal but has a fixed minimum, and it must be
  // positive because it is inverted below.
  const float threshold = std::max<float>(
      bounds.inlier_fraction_of_diagonal() * FrameDiagonal(), bounds.inlier_distance());
  CHECK(threshold > 0);
  const float strict_threshold = bounds.strict_inlier_distance();
  CHECK(strict_threshold > 0);
  // Turns the distance into the weight a feature at that distance would carry. For a distance of 4
  // this is 0.25 with inverse residual weights and 0.5 with inverse square root weights; a smaller
  // residual means a larger weight.
  const float weight_threshold = options_.irls_inverse_residual_weights()
                                     ? 1.0f / threshold
                                     : std::sqrt(1.0f / threshold);
  const float strict_weight_threshold = 1.0f / strict_threshold;
  *num_inliers = 0;
  *num_strict_inliers = 0;
  for (const RegionFlowFeature& f : feature_list.feature()) {
    if (f.irls_weight() >= weight_threshold) ++*num_inliers;
    if (f.irls_weight() >= strict_weight_threshold) ++*num_strict_inliers;
  }
}

// Applies the model to each feature position and compares the result with the position plus flow.
// The model and the squared threshold must be in the features' own coordinates.
int MotionEstimation::KeepInliersOfModel(const LinearSimilarityModel& model,
                                         float squared_threshold,
                                         RegionFlowFeatureList* feature_list) const {
  int num_inliers = 0;
  for (RegionFlowFeature& f : *feature_list->mutable_feature()) {
    // An excluded feature stays excluded and is not counted, even if it happens to fit the model.
    if (f.irls_weight() == 0) {
      f.set_irls_weight(0);
      continue;
    }
    const Vector2_f mapped = ProjectPointByLinearSimilarity(model, FeatureLocation(f));
    const float rx = mapped.x - (f.x() + f.dx());
    const float ry = mapped.y - (f.y() + f.dy());
    // Inliers keep their weight. The comparison is strict, so a threshold of 0 accepts nothing,
    // and a residual that is NaN also ends up as an outlier.
    if (rx * rx + ry * ry < squared_threshold) {
      f.set_irls_weight(f.irls_weight());
      ++num_inliers;
    } else {
      f.set_irls_weight(kOutlierWeight);
    }
  }
  return num_inliers;
}

void MotionEstimation::ComputeAverageMagnitude(const RegionFlowFeatureList& feature_list,
                                               CameraMotion* camera_motion) const {
  std::vector<float> magnitudes;
  magnitudes.reserve(feature_list.feature_size());
  for (const RegionFlowFeature& f : feature_list.feature()) {
    magnitudes.push_back(static_cast<float>(
        std::hypot(static_cast<double>(f.dx()), static_cast<double>(f.dy()))));
  }
  const int n = static_cast<int>(magnitudes.size());
  // Drops the lowest and highest tenth so that a few wild tracks cannot move the mean. With 25
  // features the ranks 2 to 21 remain, which is 20 values.
  const int begin = n / 10;
  const int end = 9 * n / 10;
  // Happens for zero or one feature; the mean flow magnitude in camera_motion is then left as it
  // was.
  if (begin >= end) return;
  // Only the middle ranks are summed, in ascending order: they are put in
  // place and sorted, the tenths at either end only partitioned off.
  std::nth_element(magnitudes.begin(), magnitudes.begin() + begin, magnitudes.end());
  // Starts at begin so that the lowest tenth, already split off, is not mixed in again.
  std::nth_element(magnitudes.begin() + begin, magnitudes.begin() + end, magnitudes.end());
  std::sort(magnitudes.begin() + begin, magnitudes.begin() + end);
  float sum = 0;
  // Summing sorted values makes the result independent of the feature order, since float addition
  // depends on the order of its terms.
  for (int i = begin; i < end; ++i) sum += magnitudes[i];
  const float mean = sum / (end - begin);
  camera_motion->set_mean_flow_magnitude(
      ProjectPointByLinearSimilarity(inv_normalization_transform_, Vector2_f{mean, 0}).x);
}

// Gives a factor of at most 1 that shrinks residuals when the motion is large, as flow errors tend
// to grow with it. The magnitude arrives in pixels and is normalised first.
float MotionEstimation::IrlsResidualScale(float mean_flow_magnitude, float factor) const {
  const float scale =
      ProjectPointByLinearSimilarity(normalization_transform_,
                                     Vector2_f{mean_flow_magnitude, 0})
          .x *
      factor;
  constexpr float kMinScale = 0.00125f;
  // A scaled motion of 0.005 gives 0.00125 / 0.005 = 0.25. At or below the minimum the residuals
  // are left alone, which also avoids dividing by a zero motion.
  return scale > kMinScale ? kMinScale / scale : 1.0f;
}

void MotionEstimation::ComputeMixtureInlierCoverage(const RegionFlowFeatureList& feature_list,
                                                    bool use_texturedness,
                                                    float inlier_weight,
                                                    CameraMotion* camera_motion) const {
  CHECK(row_weights_) << "Mixture coverage needs mixture homography estimation.";
  const int n = row_weights_->NumModels();
  // Both are n by n grids with one row per mixture band. weighted gathers feature weights times
  // their share in a cell and mass the shares alone, so their quotient is the mean weight in that
  // cell.
  std::vector<float> weighted(static_cast<size_t>(n) * n, 0.0f);
  std::vector<float> mass(static_cast<size_t>(n) * n, 0.0f);
  const float threshold = row_weights_->WeightThreshold(1.25f);

  std::vector<float> texturedness;
  if (use_texturedness) {
    ComputeRegionFlowFeatureTexturedness(feature_list, true, &texturedness);
  }

  for (int k = 0; k < feature_list.feature_size(); ++k) {
    const RegionFlowFeature& f = feature_list.feature(k);
    float u = f.irls_weight();
    if (u == 0) continue;
    if (use_texturedness) {
      // A poorly textured feature with a low weight says little about the model, so it is ignored
      // rather than counted against coverage. One with a high weight still counts as evidence for
      // it.
      if (texturedness[k] < 0.5f && u < inlier_weight) continue;
      // Dividing by the texturedness offsets a weight that is low merely because the patch has
      // little texture; the small constant guards against zero.
      u /= texturedness[k] + 1e-6f;
    }
    // Positions are clamped to the grid, so stray features land in the
    // border cells.
    const float v = std::max(
        0.0f, std::min<float>(n - 1, f.x() * (n - 1) / normalized_domain_.x));
    // Each feature is shared linearly between two columns: with n = 10 and an x at a quarter of
    // the width, v is 2.25, so column 2 gets 0.75 and column 3 gets 0.25.
    const int column = static_cast<int>(v);
    const float frac = v - column;
    // On an exact column the neighbour is the column itself and its share is zero, which keeps the
    // index inside the last column.
    const int next_column = std::min(n - 1, column + (frac != 0 ? 1 : 0));
    const float* row = row_weights_->RowWeightsAt(f.y());
    for (int j = 0; j < n; ++j) {
      const float d = row[j];
      // Bands on which the feature has little influence are skipped, so that many faint
      // contributions cannot add up to an apparently observed cell.
      if (d <= threshold) continue;
      weighted[j * n + column] += u * d * (1 - frac);
      mass[j * n + column] += d * (1 - frac);
      weighted[j * n + next_column] += u * d * frac;
      mass[j * n + next_column] += d * frac;
    }
  }

  // Coverages are appended below, so without this a second call would leave more than n of them.
  camera_motion->clear_mixture_coverage();
  for (int j = 0; j < n; ++j) {
    float coverage = 0;
    int valid = 0;
    for (int c = 0; c < n; ++c) {
      const float m = mass[j * n + c];
      // Cells with too little mass are treated as unobserved, as the mean weight of a faint
      // contribution would be unreliable.
      if (m >= 2 * threshold) {
        ++valid;
        coverage += CoverageLogistic(weighted[j * n + c] / m, inlier_weight);
      }
    }
    // MixtureStabilityCheck takes a coverage of 0 to mean an empty band, so a band with observed
    // cells must stay above it.
    if (valid > 0 && coverage == 0) coverage = 0.01f;
    // With texturedness, unobserved cells are not held against the band, but the divisor is at
    // least 0.6 n. For n = 10, four valid cells of 0.9 give 3.6 / 6 = 0.6, against 0.36 when
    // dividing by all ten.
    camera_motion->add_mixture_coverage(
        use_texturedness ? coverage / std::max<float>(valid, 0.6f * n) : coverage / n);
  }
}

void MotionEstimation::ResetMixtureToHomography(const Homography& homography, bool set_type,
                                                CameraMotion* camera_motion) {
  // Only models that are already present are overwritten; a missing homography or mixture is not
  // created.
  if (camera_motion->has_homography()) {
    *camera_motion->mutable_homography() = homography;
  }
  if (camera_motion->has_mixture_homography()) {
    MixtureHomography* mixture = camera_motion->mutable_mixture_homography();
    for (Homography& model : *mixture->mutable_model()) model = homography;
    // All models are now the same homography, so no parameter varies between the bands any more.
    mixture->set_varying_params(MixtureHomography::VARY_NONE);
  }
  if (set_type) camera_motion->set_type(CameraMotion::UNSTABLE_HOMOG);
}

float MotionEstimation::ComputeGridInlierCoverage(const RegionFlowFeatureList& feature_list,
                                                  GridCoverageStorage* thread_storage,
                                                  float inlier_weight) const {
  float coverage = 0;
  ComputeGridInlierCoverages(feature_list, thread_storage, &inlier_weight, 1, &coverage);
  return coverage;
}

// The costly part, the median weight per cell, does not depend on the inlier weight. Several
// thresholds are therefore scored from one set of binnings, each producing its own coverage.
void MotionEstimation::ComputeGridInlierCoverages(const RegionFlowFeatureList& feature_list,
                                                  GridCoverageStorage* thread_storage,
                                                  const float* inlier_weights, int count,
                                                  float* coverages) const {
  CHECK_NOTNULL(thread_storage);
  const int g = options_.inlier_coverage_grid_size();
  const size_t mask_size = static_cast<size_t>(g) * g;
  const std::vector<float>& grid_cell_weights = thread_storage->grid_cell_weights;
  std::vector<std::vector<float>>& irls_mask = thread_storage->irls_mask;
  // The storage is supplied by the caller and must have been sized for the same grid. Its cell
  // lists are scratch space that is reused between calls, so two threads must not share one.
  CHECK(mask_size == grid_cell_weights.size());
  CHECK(mask_size == irls_mask.size());

  // Per cell, the median weight of the most populated of the nine offset
  // binnings (the first one reaching that population).
  std::vector<float> best_median(mask_size, 0.0f);
  // A count of 0 means that no binning put two or more features into the cell, and such a cell
  // contributes no coverage.
  std::vector<int> best_count(mask_size, 0);
  const float cell_width = normalized_domain_.x / g;
  const float cell_height = normalized_domain_.y / g;
  // The weighted features with their columns under the three horizontal
  // offsets and their rows under the three vertical ones, computed once for
  // the nine binnings.
  const int n = feature_list.feature_size();
  std::vector<float> weights;
  std::vector<int> columns[3], rows[3];
  weights.reserve(n);
  for (int j = 0; j < 3; ++j) {
    columns[j].reserve(n);
    rows[j].reserve(n);
  }
  for (const RegionFlowFeature& f : feature_list.feature()) {
    if (f.irls_weight() <= 0) continue;
    weights.push_back(f.irls_weight());
    for (int j = 0; j < 3; ++j) {
      // Shifting by thirds of a cell keeps a cluster on a cell border from being split in each
      // binning. With ten columns of width 0.1, x = 0.12 falls into column 1 unshifted and into
      // column 0 under both shifts.
      columns[j].push_back(
          static_cast<int>((f.x() - cell_width * j / 3.0f) * g / normalized_domain_.x));
      rows[j].push_back(
          static_cast<int>((f.y() - cell_height * j / 3.0f) * g / normalized_domain_.y));
    }
  }
  const int num_weighted = static_cast<int>(weights.size());
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (auto& cell : irls_mask) cell.clear();
      for (int k = 0; k < num_weighted; ++k) {
        const int t = columns[j][k];
        const int u = rows[i][k];
        // Features outside the grid are dropped here, not moved to the border cells, so they
        // cannot make a border cell look covered.
        if (t < 0 || u < 0 || t >= g || u >= g) continue;
        irls_mask[u * g + t].push_back(weights[k]);
      }
      for (size_t k = 0; k < mask_size; ++k) {
        std::vector<float>& cell = irls_mask[k];
        // A single feature is not enough evidence to call a cell covered.
        if (cell.size() < 2) continue;
        if (static_cast<int>(cell.size()) <= best_count[k]) continue;
        // Only the middle element has to be in place, so a full sort is avoided. For an even
        // number of weights this picks the upper of the two middle ones.
        std::nth_element(cell.begin(), cell.begin() + cell.size() / 2, cell.end());
        best_count[k] = static_cast<int>(cell.size());
        best_median[k] = cell[cell.size() / 2];
      }
    }
  }
  for (int c = 0; c < count; ++c) {
    float covered = 0;
    float cell_weight_sum = 0;
    for (size_t k = 0; k < mask_size; ++k) {
      const float best = best_count[k] > 0 ? CoverageLogistic(best_median[k], inlier_weights[c])
                                           : 0.0f;
      covered += best * grid_cell_weights[k];
      cell_weight_sum += grid_cell_weights[k];
    }
    // Cell weights that are all zero would make the weighted mean below undefined.
    CHECK(cell_weight_sum > 0);
    coverages[c] = covered / cell_weight_sum;
  }
}

// ---------------------------------------------------------------------------
// IRLS weights and priors.

void MotionEstimation::BoostLongTrackWeights(const RegionFlowFeatureList& feature_list,
                                             const std::function<int(int)>& track_index,
                                             const std::vector<float>& ramp,
                                             std::vector<float>* irls_weights) const {
  // Raises the weights of features on long tracks and never lowers a weight. track_index must
  // return a valid position in ramp for each track id in the list.
  CHECK(irls_weights);
  const size_t num_features = feature_list.feature_size();
  CHECK(num_features == irls_weights->size());
  // Without features the share of long tracks below would be 0 / 0.
  if (num_features == 0) return;
  std::vector<float> values(num_features);
  int num_long = 0;
  for (size_t i = 0; i < num_features; ++i) {
    values[i] = ramp[track_index(feature_list.feature(i).track_id())];
    if (values[i] >= 0.5f) ++num_long;
  }
  // The boost reaches its full size once a tenth of the features are on long tracks, so a few of
  // them cannot dominate. With 5 long among 100 and a maximum of 4 the factor is 2: a ramp value
  // of 1 doubles the weight, and 0.25 leaves it unchanged.
  const float factor = std::min(1.0f, num_long / (0.1f * num_features)) *
                       options_.long_feature_initialization().max_upweight();
  for (size_t i = 0; i < num_features; ++i) {
    (*irls_weights)[i] *= std::max(factor * values[i], 1.0f);
  }
}

// Mixture levels each have a slot of their own, level 0 at 5 and level 2 at 7. Other models use
// their type number for all levels, which must stay below 5 to keep the slots apart.
int MotionEstimation::BiasSlot(int model_type, const LevelSettings& settings) const {
  return model_type == MODEL_MIXTURE_HOMOGRAPHY ? 5 + settings.level : model_type;
}

// Turns the remembered bias of each track into a weight between 0.1 and 1, the larger the bias the
// smaller the weight. The bias table is filled under the long feature bias policy.
void MotionEstimation::LongFeatureBiasWeights(const RegionFlowFeatureList& feature_list,
                                              int model_type, const LevelSettings& settings,
                                              std::vector<float>* bias) const {
  CHECK(bias);
  const int slot = BiasSlot(model_type, settings);
  CHECK(slot >= 0 && slot < kNumBiasSlots);
  const LongFeatureBiasMap& map = long_feature_bias_maps_[slot];
  const std::vector<float>& table = bias_lut_.table;
  bias->resize(feature_list.feature_size());
  for (int i = 0; i < feature_list.feature_size(); ++i) {
    // A track without history gets a neutral weight, so new features are not penalised.
    const auto it = map.find(feature_list.feature(i).track_id());
    if (it == map.end()) {
      (*bias)[i] = 1.0f;
      continue;
    }
    const float index = std::max(0.0f, it->second.bias * bias_lut_.scale);
    // Compared as a float before the cast, so a huge bias cannot turn into an invalid index. A
    // bias equal to bias_sigma gives about 0.61, and a very large one still keeps 0.1 instead of
    // losing the feature.
    if (index >= table.size()) {
      (*bias)[i] = 0.1f;
    } else {
      (*bias)[i] = std::max(table[static_cast<int>(index)], 0.1f);
    }
  }
}

void MotionEstimation::ApplyLongFeatureBiasPrior(RegionFlowFeatureList* feature_list,
                                                 int model_type,
                                                 const LevelSettings& settings,
                                                 PriorFeatureWeights* prior_weights) const {
  CHECK(prior_weights);
  CHECK(feature_list);
  // Neither the priors nor the weights are touched for a static frame.
  if (feature_list->static_frame()) return;
  std::vector<float> bias;
  LongFeatureBiasWeights(*feature_list, model_type, settings, &bias);
  if (!prior_weights->use_full_prior) {
    prior_weights->use_full_prior = true;
    static std::atomic<int> num_warnings{0};
    // The counter is shared by all instances and threads, which limits the message to two in the
    // whole process.
    if (num_warnings.fetch_add(1) < 2) {
      LOG(WARNING) << "Use full prior overriden to true, no initialization used. "
                   << "Atypical usage.";
    }
  }
  const size_t num_features = feature_list->feature_size();
  // Missing priors are taken as neutral; priors of any other wrong length stop the program at the
  // check below.
  if (prior_weights->priors.empty() && num_features > 0) {
    prior_weights->priors.assign(num_features, 1.0f);
  }
  CHECK(num_features == prior_weights->priors.size());
  for (size_t i = 0; i < num_features; ++i) {
    // The bias goes into both places because the IRLS rounds replace the weights: the weight
    // carries it into the first solve, and the prior carries it into the later reweighting. A
    // second call would apply it twice.
    prior_weights->priors[i] *= bias[i];
    RegionFlowFeature* f = feature_list->mutable_feature(i);
    f->set_irls_weight(f->irls_weight() * bias[i]);
  }
}

// Estimates a bias for each feature as an average over its neighbours, weighted by nearness and
// colour similarity, together with the support it gets from long tracks. The maps are only read;
// results go to out by track id, and a repeated id keeps the last one.
void MotionEstimation::ComputeLongFeatureBias(
    int model_type, const LevelSettings& settings, const RegionFlowFeatureList* feature_list,
    std::unordered_map<int, std::pair<float, float>>* out) const {
  CHECK_NOTNULL(feature_list);
  CHECK_NOTNULL(out);
  const int slot = BiasSlot(model_type, settings);
  CHECK(slot >= 0 && slot < kNumBiasSlots);
  const LongFeatureBiasMap& map = long_feature_bias_maps_[slot];
  const auto& bias_options = options_.long_feature_bias_options();

  std::vector<std::vector<const RegionFlowFeature*>> views(1);
  for (const RegionFlowFeature& f : feature_list->feature()) {
    // Zero weights must be left out because the inverse of the weight is taken below.
    if (f.irls_weight() != 0) views[0].push_back(&f);
  }
  std::vector<std::vector<std::vector<const RegionFlowFeature*>>> feature_grids;
  std::vector<std::vector<int>> taps;
  // The grid limits the search: each feature is compared with those in the cells listed in taps
  // for its own cell, not with the whole frame.
  BuildFeatureGrid<const RegionFlowFeature*>(
      views, [](const RegionFlowFeature& f) { return FeatureLocation(f); },
      bias_options.grid_spacing(), normalized_domain_.x, normalized_domain_.y,
      &feature_grids, &taps, nullptr, nullptr);
  CHECK(1 == feature_grids.size());

  const float total = static_cast<float>(views[0].size());
  const float min_observations = bias_options.long_track_min_observations();
  const auto lut_value = [](const GaussianLut& lut, float value) {
    if (lut.table.empty()) return 0.0f;
    const float index = value * lut.scale;
    // Values past the table use the last entry, which is tested before the cast so that a large
    // index cannot overflow an int.
    const int last = static_cast<int>(lut.table.size()) - 1;
    return lut.table[index >= last ? last : static_cast<int>(std::max(0.0f, index))];
  };
  const auto& grid = feature_grids[0];
  for (size_t cell = 0; cell < grid.size(); ++cell) {
    for (const RegionFlowFeature* l : grid[cell]) {
      float spatial_color_sum = 0;
      float bias_sum = 0;
      float support = 0;
      int neighbours = 0;
      for (int tap : taps[cell]) {
        for (const RegionFlowFeature* w : grid[tap]) {
          ++neighbours;
          // The inverse of an IRLS weight grows with the residual, so it serves as the bias of a
          // track that has no history yet and counts as one observation.
          float bias = 1.0f / w->irls_weight();
          int count = 1;
          const auto it = map.find(w->track_id());
          if (it != map.end()) {
            bias = it->second.bias;
            count = it->second.count;
          }
          const float spatial =
              lut_value(spatial_lut_, Norm(w->x() - l->x(), w->y() - l->y()));
          // Features without colour means count as equally coloured.
          const bool has_colors = l->feature_descriptor().data_size() >= 3 &&
                                  w->feature_descriptor().data_size() >= 3;
          const float color = lut_value(
              color_lut_, has_colors ? PatchDescriptorColorDistance(l->feature_descriptor(),
                                                                    w->feature_descriptor())
                                     : 0.0f);
          spatial_color_sum += spatial * color;
          bias_sum += bias * spatial * color;
          // Support comes from long tracks of similar colour, and a single one counts at most
          // three times. With a minimum of 10 observations, 25 of them add 2.5 times the colour
          // similarity, and 30 or more add 3 times.
          if (count >= min_observations) {
            support += color * std::min(count / min_observations, 3.0f);
          }
        }
      }
      // If the neighbours are on average too dissimilar to give a stable quotient, the feature's
      // own inverse weight is used. Support below 0.25 percent of the feature count, such as 5 for
      // 2000 features, is set to zero.
      const float bias = spatial_color_sum > 0.0001f * neighbours
                             ? bias_sum / spatial_color_sum
                             : 1.0f / l->irls_weight();
      (*out)[l->track_id()] = {bias, support < 0.0025f * total ? 0.0f : support};
    }
  }
}

// Evens out the influence of crowded regions. Features are spread over a grid to measure density,
// each weight is divided by the square root of the density at its position, and a common scale
// brings the mean factor back to about 1.
void MotionEstimation::NormalizeIRLSWeightsByDensity(const RegionFlowFeatureList& feature_list,
                                                     std::vector<float>* irls_weights) const {
  CHECK(irls_weights);
  const size_t num_features = feature_list.feature_size();
  CHECK(num_features == irls_weights->size());
  const int g = options_.density_grid_size();
  const int max_bins = g * g;
  std::vector<float> density(max_bins, 0.0f);
  const float cx = (g - 1) / normalized_domain_.x;
  const float cy = (g - 1) / normalized_domain_.y;

  struct Splat {
    int bin;
    int dx;  // column step to the right neighbour (0 on a cell edge)
    int dy;  // row step to the lower neighbour
    float fu;
    float fv;
  };
  const auto splat_of = [&](const RegionFlowFeature& f) {
    // Clamped to the grid: positions outside the domain use the border cells.
    const float u = std::max(0.0f, std::min<float>(g - 1, cx * f.x()));
    const float v = std::max(0.0f, std::min<float>(g - 1, cy * f.y()));
    const int iu = static_cast<int>(u);
    const int iv = static_cast<int>(v);
    Splat s;
    s.fu = u - iu;
    s.fv = v - iv;
    s.bin = iu + g * iv;
    // On an exact grid position the step is 0, so the neighbour is the cell itself with a share of
    // zero. At the last column or row this keeps the index inside the grid.
    s.dx = s.fu != 0 ? 1 : 0;
    s.dy = s.fv != 0 ? g : 0;
    return s;
  };

  for (const RegionFlowFeature& f : feature_list.feature()) {
    const Splat s = splat_of(f);
    density[s.bin] += (1 - s.fu) * (1 - s.fv);
    density[s.bin + s.dx] += s.fu * (1 - s.fv);
    density[s.bin + s.dy] += s.fv * (1 - s.fu);
    density[s.bin + s.dy + s.dx] += s.fu * s.fv;
  }
  float factor_sum = 0;
  for (size_t k = 0; k < num_features; ++k) {
    const Splat s = splat_of(feature_list.feature(k));
    int bin_idx = s.bin;
    CHECK(bin_idx < max_bins);
    bin_idx = s.bin + s.dy;
    CHECK(bin_idx < max_bins);
    // Read back with the same four shares used for spreading, so the density varies smoothly and
    // does not jump at cell borders.
    const float rho = density[s.bin] * (1 - s.fu) * (1 - s.fv) +
                      density[s.bin + s.dx] * s.fu * (1 - s.fv) +
                      density[s.bin + s.dy] * s.fv * (1 - s.fu) +
                      density[s.bin + s.dy + s.dx] * s.fu * s.fv;
    const float factor = rho > 0 ? 1.0f / std::sqrt(rho) : 0.0f;
    (*irls_weights)[k] *= factor;
    factor_sum += factor;
  }
  // With four features on one grid point and one alone on a distant one, the factors are 0.5 four
  // times and 1 once, summing to 3. The scale 5 / 3 turns them into about 0.83 and 1.67.
  const float scale = num_features / (factor_sum + 1e-6f);
  for (float& w : *irls_weights) w *= scale;
}

void MotionEstimation::FilterIRLSWeights(
    std::vector<RegionFlowFeatureList*>* feature_lists) const {
  CHECK_NOTNULL(feature_lists);
  for (RegionFlowFeatureList* list : *feature_lists) {
    switch (options_.irls_weight_postfilter()) {
      case MotionEstimationOptions::IRLS_POSTFILTER_TEXTURE:
        TextureWeightedIRLSWeights(list, 0.5f, 1.0f);
        break;
      case MotionEstimationOptions::IRLS_POSTFILTER_CORNER_RESPONSE:
        CornerResponseWeightedIRLSWeights(list, 0.5f, 1.0f);
        break;
      // Without a selected filter the weights pass through unchanged.
      default:
        break;
    }
  }
}

void MotionEstimation::SpatialPriorWeights(const RegionFlowFeatureList& feature_list,
                                           std::vector<float>* weights) const {
  CHECK_NOTNULL(weights);
  weights->clear();
  const auto mode = options_.spatial_prior();
  if (mode == MotionEstimationOptions::SPATIAL_PRIOR_UNIFORM) {
    weights->assign(feature_list.feature_size(), 1.0f);
    return;
  }
  const double width = normalized_domain_.x;
  const double height = normalized_domain_.y;
  const double sx = 0.3 * width;
  const double sy = 0.3 * height;
  for (const RegionFlowFeature& f : feature_list.feature()) {
    const double ex = (f.x() - width / 2) / sx;
    const double ey = (f.y() - height / 2) / sy;
    // At the frame centre the Gaussian is 1, so the centre prior gives 1 and the remaining mode
    // 0.5. At the middle of the left or right edge it is about 0.25, giving 0.25 and about 0.88.
    const double gauss = std::exp(-0.5 * (ex * ex + ey * ey));
    weights->push_back(static_cast<float>(
        mode == MotionEstimationOptions::SPATIAL_PRIOR_CENTER ? gauss : 1.0 - 0.5 * gauss));
  }
}

// Assigns each feature to a single cell, without sharing between neighbours. Indices are appended
// in feature order, so mask_indices must be empty on entry for them to line up with the features.
void MotionEstimation::ComputeBinIndices(const RegionFlowFeatureList& feature_list,
                                         std::vector<int>* mask_indices,
                                         std::vector<float>* bin_normalizer) const {
  CHECK_NOTNULL(mask_indices);
  CHECK_NOTNULL(bin_normalizer);
  const int g = options_.density_grid_size();
  const int bins = g * g;
  bin_normalizer->assign(bins, 0.0f);
  for (const RegionFlowFeature& f : feature_list.feature()) {
    const int row = static_cast<int>(f.y() / normalized_domain_.y * g);
    int index = static_cast<int>(f.x() / normalized_domain_.x * g + g * row);
    // Positions on or beyond the domain edge could give an index outside the grid, and the result
    // is used directly as an index here and into the mask.
    index = std::max(0, std::min(bins - 1, index));
    (*bin_normalizer)[index] += 1.0f;
    mask_indices->push_back(index);
  }
  for (float& count : *bin_normalizer) {
    // Four features in a cell give 0.5 and one gives 1; an empty cell gets 0 instead of an
    // infinite value.
    count = count != 0 ? std::sqrt(1.0f / count) : 0.0f;
  }
}

// ---------------------------------------------------------------------------
// Fits.

void MotionEstimation::EstimateTranslationModelIRLS(int irls_rounds, bool compute_variance,
                                                    RegionFlowFeatureList* feature_list,
                                                    const PriorFeatureWeights* prior_weights,
                                                    CameraMotion* camera_motion) const {
  // Alternates a weighted mean of the flows with new weights computed from the distance to that
  // mean. The features leave with weights that belong to the final translation; zero rounds leave
  // them untouched and give a zero translation.
  CHECK(feature_list);
  CHECK(camera_motion);
  const int n = feature_list->feature_size();
  // The prior is indexed by round and by feature below, so it is used only when it is accepted for
  // this number of rounds and features.
  const bool use_prior = prior_weights && prior_weights->UsableFor(irls_rounds, n);
  const float residual_scale = IrlsResidualScale(camera_motion->mean_flow_magnitude(),
                                                 options_.irls_scale_motion_fraction());
  float tx = 0;
  float ty = 0;
  for (int r = 0; r < irls_rounds; ++r) {
    if (options_.solve_in_double_precision()) {
      double sw = 0, sx = 0, sy = 0;
      for (const RegionFlowFeature& f : feature_list->feature()) {
        sw += f.irls_weight();
        sx += static_cast<double>(f.irls_weight()) * f.dx();
        sy += static_cast<double>(f.irls_weight()) * f.dy();
      }
      // When all weights are zero the sums are zero as well, and returning them avoids a NaN
      // translation.
      tx = static_cast<float>(sw > 0 ? sx / sw : sx);
      ty = static_cast<float>(sw > 0 ? sy / sw : sy);
    } else {
      float sw = 0, sx = 0, sy = 0;
      for (const RegionFlowFeature& f : feature_list->feature()) {
        sw += f.irls_weight();
        sx += f.irls_weight() * f.dx();
        sy += f.irls_weight() * f.dy();
      }
      tx = sw > 0 ? sx / sw : sx;
      ty = sw > 0 ? sy / sw : sy;
    }
    // Alpha fades the prior in for this round: a prior of 0.2 at alpha 0.5 becomes 0.2 * 0.5 + 0.5
    // = 0.6, and alpha 0 ignores it.
    const float alpha = use_prior ? prior_weights->alphas[r] : 0.0f;
    for (int k = 0; k < n; ++k) {
      RegionFlowFeature* f = feature_list->mutable_feature(k);
      // Otherwise an excluded feature would receive a positive weight and take part in the next
      // round.
      if (f->irls_weight() == 0) continue;
      // Distances are taken in the pixels of irls_transform_, so a reduced-resolution fit weights
      // equal relative motion alike for large frames of the same shape.
      const Vector2_f e = ScaleVector(irls_transform_, f->dx() - tx, f->dy() - ty);
      const float prior =
          alpha != 0 ? prior_weights->priors[k] * alpha + (1 - alpha) : 1.0f;
      const double residual = static_cast<double>(Norm(e.x, e.y) * residual_scale);
      // The small constant caps the weight at 10000 times the prior for a perfect match. A
      // residual of 0.25 gives about 4 with inverse weights and about 2 with the inverse square
      // root, which is gentler on outliers.
      const double weight = options_.irls_inverse_residual_weights()
                                ? prior / (residual + 1e-4)
                                : prior / (std::sqrt(residual) + 1e-4);
      f->set_irls_weight(static_cast<float>(weight));
    }
  }
  // The rounds work on normalised flows; the stored translation is in pixels.
  const Vector2_f t = ScaleVector(inv_normalization_transform_, tx, ty);
  TranslationModel* translation = camera_motion->mutable_translation();
  translation->set_dx(t.x);
  translation->set_dy(t.y);
  if (compute_variance) {
    camera_motion->set_flow_variance(ComputeTranslationVariance(*feature_list, *translation));
  }
}

// Tries the flows of randomly drawn features as translations, keeps the one with the highest
// inlier score, and rewrites the weights so that a following IRLS fit starts from its inliers.
// best_model stays in normalised coordinates, and the return value is the stability verdict.
bool MotionEstimation::TranslationIrlsInitialization(RegionFlowFeatureList* feature_list,
                                                     const LevelSettings& settings,
                                                     IrlsMaskState* mask_state,
                                                     TranslationModel* best_model,
                                                     float mean_flow_magnitude) const {
  CHECK(feature_list);
  const int n = feature_list->feature_size();
  if (n == 0) return false;
  CHECK_NOTNULL(best_model);

  RandomIndexDraw draw;
  const auto& init = options_.irls_initialization();
  const float residual_scale =
      IrlsResidualScale(mean_flow_magnitude, options_.irls_scale_motion_fraction());
  // Dividing the cutoff has the same effect as scaling down the distances: a residual scale of
  // 0.25 makes the accepted distance four times as large when the motion is large.
  const float cutoff = init.cutoff() / residual_scale;
  const float squared_cutoff = cutoff * cutoff;

  std::vector<float> support(n, 1.0f);
  std::vector<int> bins;
  if (options_.estimation_policy() == MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS) {
    LongFeatureBiasWeights(*feature_list, MODEL_TRANSLATION, settings, &support);
  } else if (mask_state) {
    std::vector<float> bin_normalizer;
    ComputeBinIndices(*feature_list, &bins, &bin_normalizer);
    mask_state->ComputeMotionPrior(*feature_list, &support);
  }

  // The flows and score terms of the features, read once for all rounds.
  std::vector<float> dxs(n), dys(n), terms(n);
  for (int j = 0; j < n; ++j) {
    const RegionFlowFeature& f = feature_list->feature(j);
    dxs[j] = f.dx();
    dys[j] = f.dy();
    const float boost = mask_state ? mask_state->base_score() +
                                         mask_state->mask()[bins[j]] + support[j]
                                   : support[j];
    // The feature's weight multiplies the boost, so an excluded feature adds nothing to a
    // hypothesis however well it agrees.
    terms[j] = f.irls_weight() * boost;
  }
  // The rounds' samples are drawn first; then kRoundBlock rounds at a time
  // sum their scores side by side, each over the features in order (an
  // outlier adds +0, which leaves a score unchanged), and the rounds are
  // compared in order as one round after the other would be.
  const int rounds = std::max(init.rounds(), 0);
  std::vector<int> samples(rounds);
  for (int& s : samples) s = draw.Draw(n);
  float best_score = 0;
  int best_round = -1;
  for (int first = 0; first < rounds; first += kRoundBlock) {
    const int count = std::min(kRoundBlock, rounds - first);
    float hx[kRoundBlock], hy[kRoundBlock], score[kRoundBlock];
    for (int r = 0; r < kRoundBlock; ++r) {
      // A last partial block repeats its final sample to keep the inner loop at a fixed width.
      // With 20 rounds the third block holds rounds 16 to 19 and its spare places repeat round 19;
      // their scores are not compared.
      const int s = samples[first + std::min(r, count - 1)];
      hx[r] = dxs[s];
      hy[r] = dys[s];
      score[r] = 0;
    }
    for (int j = 0; j < n; ++j) {
      const float dx = dxs[j], dy = dys[j], term = terms[j];
      for (int r = 0; r < kRoundBlock; ++r) {
        const float ex = dx - hx[r];
        const float ey = dy - hy[r];
        // The negated form is used again when the winner's inliers are collected, so both places
        // choose the same features, even if a distance is NaN.
        score[r] += !(ex * ex + ey * ey >= squared_cutoff) ? term : 0.0f;
      }
    }
    for (int r = 0; r < count; ++r) {
      // The strict comparison lets the earliest of equal rounds win. If no score is above zero, no
      // round is chosen and best_model is left unwritten.
      if (score[r] > best_score) {
        best_score = score[r];
        best_round = first + r;
      }
    }
  }
  std::vector<int> best_inliers;
  if (best_round >= 0) {
    const float hx = dxs[samples[best_round]];
    const float hy = dys[samples[best_round]];
    best_model->set_dx(hx);
    best_model->set_dy(hy);
    for (int j = 0; j < n; ++j) {
      const float ex = dxs[j] - hx;
      const float ey = dys[j] - hy;
      if (!(ex * ex + ey * ey >= squared_cutoff)) best_inliers.push_back(j);
    }
  }

  // Comes after scoring, which reads the current mask, and before the loop below adds this frame's
  // inliers to the faded values.
  if (mask_state) mask_state->DecayMask();

  std::vector<bool> is_inlier(n, false);
  for (int j : best_inliers) is_inlier[j] = true;
  std::vector<float> kept;
  for (int j = 0; j < n; ++j) {
    RegionFlowFeature* f = feature_list->mutable_feature(j);
    if (!is_inlier[j] && f->irls_weight() != 0) {
      f->set_irls_weight(kOutlierWeight);
      continue;
    }
    kept.push_back(f->irls_weight());
    if (mask_state) {
      float& next = mask_state->next_mask()[bins[j]];
      // The cap keeps a cell that holds many inliers from growing without limit and outweighing
      // the other score terms.
      next = std::min(next + mask_state->inlier_score() * f->irls_weight(), 1.0f);
    }
  }
  if (!kept.empty()) {
    const size_t mid = kept.size() / 2;
    std::nth_element(kept.begin(), kept.begin() + mid, kept.end());
    const float median = kept[mid];
    // Inliers of the winning translation start the fit with at least the median weight: 0.2, 0.5
    // and 0.9 become 0.5, 0.5 and 0.9. An inlier with a poor earlier weight thus gets a say again.
    for (int j : best_inliers) {
      RegionFlowFeature* f = feature_list->mutable_feature(j);
      f->set_irls_weight(std::max(f->irls_weight(), median));
    }
  }

  // The verdict measures the pixel flows against the hypothesis in pixels.
  TranslationModel pixel_model;
  const Vector2_f t =
      ScaleVector(inv_normalization_transform_, best_model->dx(), best_model->dy());
  pixel_model.set_dx(t.x);
  pixel_model.set_dy(t.y);
  // The variance uses the weights just rewritten, so rejected features hardly affect the verdict.
  return TranslationStabilityCheck(pixel_model, *feature_list,
                                   ComputeTranslationVariance(*feature_list, pixel_model));
}

// Sets up two linear equations per feature in the eight free entries of a homography whose last
// entry is 1, and solves them by least squares. The caller allocates both matrices with exactly
// the sizes checked here.
bool MotionEstimation::SolveHomographyDlt(const RegionFlowFeatureList& feature_list,
                                          const Homography* prior, cvx::Mat* matrix,
                                          cvx::Mat* solution,
                                          float perspective_regularizer) const {
  CHECK(matrix);
  CHECK(solution);
  CHECK(8 == matrix->cols);
  const int num_rows =
      2 * feature_list.feature_size() + (perspective_regularizer != 0 ? 1 : 0);
  CHECK(num_rows == matrix->rows);
  CHECK(1 == solution->cols);
  CHECK(8 == solution->rows);
  // The rows are written as floats.
  CHECK(matrix->type() == CV_32FC1);

  // Only some columns of each row are written below, so values left from an earlier use of the
  // matrix would corrupt the system.
  matrix->SetTo(cv::Scalar(0));
  cvx::Mat rhs = cvx::Mat::Zeros(num_rows, 1, CV_32FC1);

  // Weights this large would swamp the float system, so the solve is refused and solution is left
  // unwritten.
  if (SumRegionFlowFeatureIRLSWeights(feature_list) > 1e30) return false;

  for (int k = 0; k < feature_list.feature_size(); ++k) {
    const RegionFlowFeature& f = feature_list.feature(k);
    const float x = f.x();
    const float y = f.y();
    const float mx = x + f.dx();
    const float my = y + f.dy();
    float denominator = 1.0f;
    if (prior) {
      const float w = prior->h_20() * x + prior->h_21() * y + 1.0f;
      // Dividing by the perspective term of the previous estimate brings the algebraic error close
      // to a distance in the image. A point mapped almost to infinity gets 0, which blanks its two
      // rows.
      denominator = std::fabs(w) > 1e-5f ? 1.0f / w : 0.0f;
    }
    const float e = f.irls_weight() * denominator;
    float* row0 = matrix->ptr<float>(2 * k);
    float* row1 = matrix->ptr<float>(2 * k + 1);
    // From mx = (h00 x + h01 y + h02) / (h20 x + h21 y + 1), multiplying out gives h00 x + h01 y +
    // h02 - h20 x mx - h21 y mx = mx. The second row does the same for my, and both sides carry
    // the factor e.
    row0[0] = e * x;
    row0[1] = e * y;
    row0[2] = e;
    row0[6] = -e * x * mx;
    row0[7] = -e * y * mx;
    row1[3] = e * x;
    row1[4] = e * y;
    row1[5] = e;
    row1[6] = -e * x * my;
    row1[7] = -e * y * my;
    rhs.ptr<float>(2 * k)[0] = e * mx;
    rhs.ptr<float>(2 * k + 1)[0] = e * my;
  }
  // Adds the equation that the regulariser times the sum of the two perspective entries is 0,
  // which pulls that sum toward zero, more strongly the larger the value.
  if (perspective_regularizer > 0) {
    float* last = matrix->ptr<float>(num_rows - 1);
    last[6] = perspective_regularizer;
    last[7] = perspective_regularizer;
  }
  // The SVD copes with more equations than unknowns as well as with degenerate layouts such as
  // collinear points, where a plain elimination would fail.
  return cvx::Mat::Solve(*matrix, rhs, solution, cv::DECOMP_SVD);
}

}  // namespace stabilization
}  // namespace video
