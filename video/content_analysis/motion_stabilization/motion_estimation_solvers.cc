// The estimator's per-model IRLS solvers (linear similarity, affine,
// homography, mixture homography), the similarity initialisation, the
// estimation schedule and the clip data buffers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/motion_estimation.h"
#include "video/content_analysis/motion_stabilization/util/random_index.h"

namespace video {
namespace stabilization {

namespace {

// Non-zero on purpose: the reweighting loops skip only weights that are exactly 0, so a feature
// marked with this value adds next to nothing to a solve but still gets a fresh weight from its
// next residual. EstimateHomographyIRLS counts only weights strictly above the same value, so
// marked features do not count there.
constexpr float kOutlierWeight = 1e-10f;
// Rounds of a robust initialisation whose scores are summed side by side.
constexpr int kRoundBlock = 8;

// The residual vector mapped by a pure-scale similarity, as a length.
float ScaledLength(const LinearSimilarityModel& transform, float x, float y) {
  // The transform must carry no translation, or the result would be the length of a shifted vector
  // and not of the residual. The squares are summed in double, so a large component cannot
  // overflow float before the root is taken.
  const Vector2_f v = ProjectPointByLinearSimilarity(transform, Vector2_f{x, y});
  const double x2 = static_cast<double>(v.x) * v.x;
  const double y2 = static_cast<double>(v.y) * v.y;
  return static_cast<float>(std::sqrt(x2 + y2));
}

// The prior factor of iteration `alpha` for feature k.
float PriorFactor(const PriorFeatureWeights* prior, float alpha, int k) {
  // An alpha of 0 returns 1 without touching `prior`, which may then be null; callers pass 0 when
  // they have no usable prior. Otherwise alpha blends the prior towards 1: a prior of 0.2 with
  // alpha 0.5 gives 0.1 + 0.5 = 0.6.
  return alpha != 0 ? prior->priors[k] * alpha + (1 - alpha) : 1.0f;
}

// The 1e-4 keeps a zero residual finite and caps the weight at 10000 times the prior factor in
// both modes. With factor 1, a residual of 0.01 gives about 99 in inverse mode and about 10 in
// square-root mode.
float IrlsWeight(bool inverse, float prior, double residual) {
  return static_cast<float>(inverse ? prior / (residual + 1e-4)
                                    : prior / (std::sqrt(residual) + 1e-4));
}

// T has to match the element type the matrix was created with: float for CV_32FC1, double for
// CV_64FC1. Nothing here checks it.
template <typename T>
T& At(cvx::Mat* m, int row, int col) {
  return m->ptr<T>(row)[col];
}

// Linear-similarity normal equations of the weighted flows, in T.
template <typename T>
void AccumulateSimilarity(const RegionFlowFeatureList& list, cvx::Mat* matrix,
                          cvx::Mat* rhs) {
  // The unknowns are (dx, dy, a - 1, b). Each feature contributes the rows (1, 0, x, -y) and (0,
  // 1, y, x), with its flow and not its match location on the right-hand side, which is why the
  // third unknown is a - 1.
  T a[4][4] = {};
  T b[4] = {};
  for (const RegionFlowFeature& f : list.feature()) {
    const T w = f.irls_weight();
    // A zero weight adds nothing to the sums, so excluded features are passed over early.
    if (w == 0) continue;
    const T x = f.x(), y = f.y(), dx = f.dx(), dy = f.dy();
    // (1, 1) and (1, 3) are the same sums as (0, 0) and (0, 2).
    a[0][0] += w;
    a[0][2] += w * x;
    a[1][2] += w * y;
    // Subtracted because b enters the x-equation as -y.
    a[0][3] -= w * y;
    a[2][2] += w * (x * x + y * y);
    b[0] += w * dx;
    b[1] += w * dy;
    b[2] += w * (x * dx + y * dy);
    b[3] += w * (x * dy - y * dx);
  }
  // The remaining non-zero entries are copies of sums already taken. Entries (0, 1) and (2, 3) and
  // their mirrors stay 0: the first two unknowns share no equation, and for the last two the
  // products -xy and xy cancel.
  a[1][1] = a[0][0];
  a[1][3] = a[0][2];
  a[2][0] = a[0][2];
  a[3][1] = a[1][3];
  a[2][1] = a[1][2];
  a[3][0] = a[0][3];
  a[3][3] = a[2][2];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) At<T>(matrix, r, c) = a[r][c];
    At<T>(rhs, r, 0) = b[r];
  }
}

// All three matrices must already exist with element type T; they are overwritten, so a caller can
// reuse them from solve to solve. A failed solve returns a default model, and only `success`,
// which may be null, tells it apart from a real result.
template <typename T>
LinearSimilarityModel SolveSimilarity(const RegionFlowFeatureList& list, cvx::Mat* matrix,
                                      cvx::Mat* rhs, cvx::Mat* solution, bool* success) {
  AccumulateSimilarity<T>(list, matrix, rhs);
  LinearSimilarityModel model;
  const bool solved = cvx::Mat::Solve(*matrix, *rhs, solution, cv::DECOMP_LU);
  if (success) *success = solved;
  if (!solved) return model;
  model.set_dx(static_cast<float>(At<T>(solution, 0, 0)));
  model.set_dy(static_cast<float>(At<T>(solution, 1, 0)));
  // The system solves for a - 1, so the 1 is put back here. Features without any flow give a
  // solution of 0 and hence a = 1, and a pure enlargement by 2 percent gives 0.02 and a = 1.02.
  model.set_a(static_cast<float>(At<T>(solution, 2, 0) + 1));
  model.set_b(static_cast<float>(At<T>(solution, 3, 0)));
  return model;
}

// Solves the 8 x 8 normal equations for a homography with h_22 fixed to 1. Multiplying out the
// denominator makes each match linear in the unknowns, with mx and my on the right-hand side. As
// with the similarity, the matrices must hold elements of type T, and a failed solve returns a
// default homography.
template <typename T>
Homography SolveHomographyNormal(const RegionFlowFeatureList& list, const Homography* previous,
                                 cvx::Mat* matrix, cvx::Mat* rhs, cvx::Mat* solution,
                                 bool* success, float lambda) {
  // Per feature the equations have the rows a = (x, y, 1, 0, 0, 0, -x mx,
  // -y mx) and b = (0, 0, 0, x, y, 1, -x my, -y my), and each entry (r, k)
  // gains w (a_r a_k + b_r b_k). Only the distinct entries are summed: the
  // matrix is symmetric, the two 3 x 3 blocks of the affine part are equal,
  // the blocks between them are zero, and a term whose factor is a zero of
  // the rows adds nothing (an added zero leaves a non-zero sum unchanged,
  // and a sum that starts at +0 never becomes -0), so every entry is the
  // same sum of the same terms as the full products give.
  T s_xx = 0, s_xy = 0, s_x = 0, s_yy = 0, s_y = 0, s_1 = 0;
  T a_x6 = 0, a_x7 = 0, a_y6 = 0, a_y7 = 0, a_16 = 0, a_17 = 0;
  T b_x6 = 0, b_x7 = 0, b_y6 = 0, b_y7 = 0, b_16 = 0, b_17 = 0;
  T p_66 = 0, p_67 = 0, p_77 = 0;
  T r_0 = 0, r_1 = 0, r_2 = 0, r_3 = 0, r_4 = 0, r_5 = 0, r_6 = 0, r_7 = 0;
  for (const RegionFlowFeature& f : list.feature()) {
    const T x = f.x(), y = f.y();
    const T mx = x + f.dx(), my = y + f.dy();
    T c = 1;
    // Multiplying out the denominator scales each equation by it, so the previous estimate is used
    // to divide it out again: a denominator of 1.25 gives a factor of 0.8. A denominator within
    // 1e-5 of 0 gives factor 0, which drops the feature from this solve instead of letting the
    // reciprocal blow up.
    if (previous) {
      const T d = previous->h_20() * x + previous->h_21() * y + 1;
      c = std::fabs(d) > 1e-5 ? 1 / d : 0;
    }
    const T w = f.irls_weight() * c;
    // Coefficients of h_20 and h_21 in the x-equation (a6, a7) and in the y-equation (b6, b7).
    // They are the only unknowns the two equations share.
    const T a6 = -x * mx, a7 = -y * mx;
    const T b6 = -x * my, b7 = -y * my;
    s_xx += w * (x * x);
    s_xy += w * (x * y);
    s_x += w * x;
    s_yy += w * (y * y);
    s_y += w * y;
    s_1 += w;
    a_x6 += w * (x * a6);
    a_x7 += w * (x * a7);
    a_y6 += w * (y * a6);
    a_y7 += w * (y * a7);
    a_16 += w * a6;
    a_17 += w * a7;
    b_x6 += w * (x * b6);
    b_x7 += w * (x * b7);
    b_y6 += w * (y * b6);
    b_y7 += w * (y * b7);
    b_16 += w * b6;
    b_17 += w * b7;
    p_66 += w * (a6 * a6 + b6 * b6);
    p_67 += w * (a6 * a7 + b6 * b7);
    p_77 += w * (a7 * a7 + b7 * b7);
    r_0 += w * (mx * x);
    r_1 += w * (mx * y);
    r_2 += w * mx;
    r_3 += w * (my * x);
    r_4 += w * (my * y);
    r_5 += w * my;
    r_6 += w * (mx * a6 + my * b6);
    r_7 += w * (mx * a7 + my * b7);
  }
  T a[8][8] = {};
  const T affine[3][3] = {{s_xx, s_xy, s_x}, {s_xy, s_yy, s_y}, {s_x, s_y, s_1}};
  const T upper[6][2] = {{a_x6, a_x7}, {a_y6, a_y7}, {a_16, a_17},
                         {b_x6, b_x7}, {b_y6, b_y7}, {b_16, b_17}};
  // The x-equation acts on unknowns 0 to 2 and the y-equation on 3 to 5 with identical
  // coefficients, so one 3 x 3 block is written to both places on the diagonal.
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) a[r][k] = a[r + 3][k + 3] = affine[r][k];
  }
  for (int r = 0; r < 6; ++r) {
    // Writes each coupling term and its mirror together, which keeps the matrix symmetric.
    for (int k = 0; k < 2; ++k) a[r][6 + k] = a[6 + k][r] = upper[r][k];
  }
  a[6][6] = p_66;
  a[6][7] = a[7][6] = p_67;
  a[7][7] = p_77;
  const T b[8] = {r_0, r_1, r_2, r_3, r_4, r_5, r_6, r_7};
  // The four additions are what one extra equation, lambda * (h_20 + h_21) = 0, contributes to the
  // normal equations. Its right-hand side is 0, so b does not change. With lambda 0.1 each entry
  // grows by 0.01.
  if (lambda > 0) {
    const T l2 = static_cast<T>(lambda) * lambda;
    a[6][6] += l2;
    a[6][7] += l2;
    a[7][6] += l2;
    a[7][7] += l2;
  }
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 8; ++k) At<T>(matrix, r, k) = a[r][k];
    At<T>(rhs, r, 0) = b[r];
  }
  Homography h;
  const bool solved = cvx::Mat::Solve(*matrix, *rhs, solution, cv::DECOMP_LU);
  if (success) *success = solved;
  if (!solved) return h;
  float p[8];
  // The solve may have run in double; the parameters are narrowed to float only here, after the
  // solution is known.
  for (int r = 0; r < 8; ++r) p[r] = static_cast<float>(At<T>(solution, r, 0));
  return HomographyFromParameters(p, false);
}

// Where parameter p (0..7 in h_00, h_01, h_02, h_10, h_11, h_12, h_20, h_21
// order) of component j sits in a mixture's unknowns; per_component tells
// whether it varies between components.
struct MixtureLayout {
  int mode;
  int num_models;

  // Per-component unknowns count once for each model and shared ones once in total. Three models
  // give 24 unknowns with all parameters varying, 3 * 2 + 6 = 12 with only the translation
  // varying, and 3 * 4 + 4 = 16 for skew and rotation.
  int NumDof() const {
    switch (mode) {
      case MotionEstimationOptions::MIXTURE_ALL_PARAMETERS:
        return 8 * num_models;
      case MotionEstimationOptions::MIXTURE_TRANSLATION_ONLY:
        return 2 * num_models + 6;
      case MotionEstimationOptions::MIXTURE_SKEW_ROTATION:
        return 4 * num_models + 4;
    }
    LOG(FATAL) << "Unknown MixtureModelMode specified.";
    return 0;
  }
  // Has to agree with NumDof and Column: the number of parameters reported as varying here is the
  // factor of num_models there. In the default case these are h_01, h_02, h_10 and h_12.
  bool PerComponent(int p) const {
    switch (mode) {
      case MotionEstimationOptions::MIXTURE_ALL_PARAMETERS:
        return true;
      case MotionEstimationOptions::MIXTURE_TRANSLATION_ONLY:
        return p == 2 || p == 5;
      default:
        return p == 1 || p == 3 || p == 2 || p == 5;
    }
  }
  // Shared parameters take the first columns and the component blocks follow. For a shared
  // parameter j is ignored. With three models and varying translation, h_20 sits in column 4, and
  // h_12 of component 2 in 7 + 2 * 2 = 11, the last of the 12.
  int Column(int p, int j) const {
    switch (mode) {
      case MotionEstimationOptions::MIXTURE_ALL_PARAMETERS:
        return 8 * j + p;
      case MotionEstimationOptions::MIXTURE_TRANSLATION_ONLY: {
        // The -1 entries stand for the translation, which the two returns below handle before the
        // table is read.
        static const int kShared[8] = {0, 1, -1, 2, 3, -1, 4, 5};
        if (p == 2) return 6 + 2 * j;
        if (p == 5) return 7 + 2 * j;
        return kShared[p];
      }
      default: {
        static const int kShared[8] = {0, -1, -1, -1, 1, -1, 2, 3};
        static const int kOffset[8] = {-1, 0, 2, 1, -1, 3, -1, -1};
        // Within a component's block of four the order is h_01, h_10, h_02, h_12. For example,
        // h_10 of component 1 lands in column 4 + 4 + 1 = 9. PerComponent guards both tables, so
        // no -1 entry is ever used as a column.
        if (PerComponent(p)) return 4 + 4 * j + kOffset[p];
        return kShared[p];
      }
    }
  }
  MixtureHomography::VaryingParams Varying() const {
    switch (mode) {
      case MotionEstimationOptions::MIXTURE_ALL_PARAMETERS:
        return MixtureHomography::VARY_ALL_PARAMS;
      case MotionEstimationOptions::MIXTURE_TRANSLATION_ONLY:
        return MixtureHomography::VARY_TRANSLATION;
      default:
        return MixtureHomography::VARY_SKEW_ROTATION;
    }
  }
};

// Wraps h so that a model estimated on normalised features applies to unnormalised coordinates:
// forward is applied first, then h, then inverse. The two similarities must be each other's
// inverses.
Homography Conjugate(const LinearSimilarityModel& inverse, const Homography& h,
                     const LinearSimilarityModel& forward) {
  return ComposeHomographies(LinearSimilarityToHomography(inverse),
                             ComposeHomographies(h, LinearSimilarityToHomography(forward)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Clip data.

void MotionEstimationClipData::PrepareClipBuffers(bool with_backup) {
  CHECK_NOTNULL(feature_lists);
  // The pointer refers to storage inside this object, so a copy of the object would still point at
  // the original's storage. It is set before the early return, so it is valid even for a clip
  // without frames.
  if (with_backup) irls_weight_backup = &backup_storage;
  const int n = num_frames();
  if (n == 0) return;
  irls_weight_input.assign(n, {});
  homog_irls_weight_input.assign(n, {});
  // Unlike assign, resize fills only the entries it adds, so flags already set for existing frames
  // survive this call while the weight buffers are emptied.
  uniform_input.resize(n, true);
  full_prior.resize(n, false);
  if (with_backup) backup_storage.assign(n, {});
  for (int k = 0; k < n; ++k) {
    const int num_features = (*feature_lists)[k]->feature_size();
    if (num_features == 0) continue;
    // Only capacity is reserved; the per-frame vectors stay empty. They have to be filled with one
    // weight per feature before CheckClipData will accept the clip.
    irls_weight_input[k].reserve(num_features);
    homog_irls_weight_input[k].reserve(num_features);
  }
}

// Aborts unless every per-frame container agrees in size, so it belongs after the weight buffers
// are filled and not straight after PrepareClipBuffers. An empty clip passes once its two pointers
// are set, because PrepareClipBuffers leaves its buffers unsized in that case.
void MotionEstimationClipData::CheckClipData() const {
  CHECK_NOTNULL(feature_lists);
  CHECK_NOTNULL(camera_motions);
  CHECK(feature_lists->size() == camera_motions->size());
  if (num_frames() == 0) return;
  CHECK(num_frames() == irls_weight_input.size());
  CHECK(num_frames() == homog_irls_weight_input.size());
  // The backup is optional, and only its number of frames is compared, not its number of weights
  // per frame.
  if (irls_weight_backup) CHECK(num_frames() == irls_weight_backup->size());
  for (int k = 0; k < num_frames(); ++k) {
    const size_t num_features = (*feature_lists)[k]->feature_size();
    CHECK(num_features == irls_weight_input[k].size());
    CHECK(num_features == homog_irls_weight_input[k].size());
  }
}

// Points the clip at lists and motions it owns itself. The stored pointers go stale if
// own_feature_lists later reallocates or the object is copied, so call this again after such a
// change; clearing first makes repeated calls harmless.
void MotionEstimationClipData::BindOwnedLists() {
  own_feature_list_pointers.clear();
  for (RegionFlowFeatureList& list : own_feature_lists) {
    own_feature_list_pointers.push_back(&list);
  }
  feature_lists = &own_feature_list_pointers;
  camera_motions = &own_camera_motions;
}

// ---------------------------------------------------------------------------
// Estimation schedule.

int MotionEstimation::IrlsIterations(int model_type) const {
  // A result of 0 means the model is not estimated, 1 means a single least-squares solve, and r
  // means that many solve-and-reweight passes. An option value that no inner case matches breaks
  // out of its switch and ends in the fatal log at the bottom.
  const int r = options_.irls_iteration_count();
  switch (model_type) {
    case MODEL_AVERAGE_MAGNITUDE:
      return 0;
    case MODEL_TRANSLATION:
      // Translation has no way to be turned off here: without IRLS it still gets one pass.
      return options_.fit_translation_by_irls() ? r : 1;
    case MODEL_LINEAR_SIMILARITY:
      switch (options_.linear_similarity_estimation()) {
        case MotionEstimationOptions::ESTIMATION_LS_NONE:
          return 0;
        case MotionEstimationOptions::ESTIMATION_LS_L2:
          return 1;
        case MotionEstimationOptions::ESTIMATION_LS_IRLS:
          return r;
        case MotionEstimationOptions::ESTIMATION_LS_L2_RANSAC:
        case MotionEstimationOptions::ESTIMATION_LS_L1:
          LOG(FATAL) << "Deprecated options, use ESTIMATION_LS_IRLS instead.";
          return -1;
      }
      break;
    case MODEL_AFFINE:
      switch (options_.affine_estimation()) {
        case MotionEstimationOptions::ESTIMATION_AFFINE_NONE:
          return 0;
        case MotionEstimationOptions::ESTIMATION_AFFINE_L2:
          return 1;
        case MotionEstimationOptions::ESTIMATION_AFFINE_IRLS:
          return r;
      }
      break;
    case MODEL_HOMOGRAPHY:
      switch (options_.homography_estimation()) {
        case MotionEstimationOptions::ESTIMATION_HOMOG_NONE:
          return 0;
        case MotionEstimationOptions::ESTIMATION_HOMOG_L2:
          return 1;
        case MotionEstimationOptions::ESTIMATION_HOMOG_IRLS:
          return r;
      }
      break;
    case MODEL_MIXTURE_HOMOGRAPHY:
      switch (options_.mixture_homography_estimation()) {
        case MotionEstimationOptions::ESTIMATION_HOMOG_MIX_NONE:
          return 0;
        case MotionEstimationOptions::ESTIMATION_HOMOG_MIX_L2:
          return 1;
        case MotionEstimationOptions::ESTIMATION_HOMOG_MIX_IRLS:
          return r;
      }
      break;
    case MODEL_NUM_VALUES:
      LOG(FATAL) << "Function should never be called with this value";
      return -1;
  }
  LOG(FATAL) << "All branches above return, execution can not reach this point";
  return -1;
}

// Splits the passes into outer rounds and passes per round. With 10 iterations, joint tracking
// gives 10 rounds of 1 and the independent and dependent policies give 1 round of 10. Long-feature
// bias runs its configured number of rounds with 10 passes in each, so there the total is a
// multiple of `iterations`.
void MotionEstimation::RoundsAndIterations(int iterations, int* total_rounds,
                                           int* irls_per_round) const {
  CHECK_NOTNULL(total_rounds);
  CHECK_NOTNULL(irls_per_round);
  // A disabled model gets no rounds under any policy; without this exit the long-feature policy
  // would still report its configured rounds.
  if (iterations == 0) {
    *total_rounds = 0;
    *irls_per_round = 0;
    return;
  }
  switch (options_.estimation_policy()) {
    case MotionEstimationOptions::JOINT_TRACK_CLIPS:
      *total_rounds = iterations;
      *irls_per_round = 1;
      break;
    case MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS:
      *total_rounds = options_.long_feature_bias_options().total_rounds();
      *irls_per_round = iterations;
      break;
    case MotionEstimationOptions::INDEPENDENT_FRAMES:
    case MotionEstimationOptions::DEPENDENT_INITIALIZATION:
      *total_rounds = 1;
      *irls_per_round = iterations;
      break;
  }
}

// Falls linearly from 1 at iteration 0 towards the floor. With floor 0.2 and 10 iterations,
// iteration 5 gives 1 - 0.5 * 0.8 = 0.6 and the last one, 9, gives 0.28; the floor itself would be
// reached only at iteration 10. total_iterations must not be 0.
float MotionEstimation::PriorAlpha(int iteration, int total_iterations) const {
  const float inverse = 1.0f / total_iterations;
  return 1.0f - (iteration * inverse) * (1.0f - options_.distance_weight_floor());
}

LevelSettings MotionEstimation::DefaultLevelSettings() const {
  LevelSettings settings;
  settings.lambda = options_.mixture_regularizer();
  settings.inlier_threshold_factor = 0;
  settings.level = 0;
  settings.check_stability = true;
  // Taken from the options alone, so it says that a similarity is scheduled, not that one was
  // solved successfully.
  settings.similarity_estimated = options_.linear_similarity_estimation() !=
                                  MotionEstimationOptions::ESTIMATION_LS_NONE;
  return settings;
}

// ---------------------------------------------------------------------------
// Linear similarity and affine.

LinearSimilarityModel MotionEstimation::SolveLinearSimilarityL2(
    const RegionFlowFeatureList& feature_list, cvx::Mat* matrix, cvx::Mat* rhs,
    cvx::Mat* solution, bool* success) const {
  CHECK_NOTNULL(matrix);
  CHECK_NOTNULL(rhs);
  CHECK_NOTNULL(solution);
  // Works in float whatever solve_in_double_precision() says, so the three matrices must be
  // created as CV_32FC1.
  return SolveSimilarity<float>(feature_list, matrix, rhs, solution, success);
}

// Alternates between solving with the current weights and deriving new weights from the residuals.
// The first solve uses the weights the features arrive with, and the weights of the last pass stay
// in feature_list, where the inlier counts read them. Features are expected in normalised
// coordinates; the model is converted back after the loop.
bool MotionEstimation::EstimateLinearSimilarityModelIRLS(
    int iterations, bool compute_stats, RegionFlowFeatureList* feature_list,
    const PriorFeatureWeights* prior_weights, CameraMotion* camera_motion) const {
  const int n = feature_list->feature_size();
  // UsableFor is asked with the pass count and the feature count because alphas is indexed by pass
  // and priors by feature below.
  const bool use_prior = prior_weights && prior_weights->UsableFor(iterations, n);
  const float scale = IrlsResidualScale(camera_motion->mean_flow_magnitude(),
                                        options_.irls_scale_motion_fraction());
  const bool in_double = options_.solve_in_double_precision();
  const int type = in_double ? CV_64FC1 : CV_32FC1;
  cvx::Mat matrix(4, 4, type);
  cvx::Mat rhs(4, 1, type);
  cvx::Mat solution(4, 1, type);
  LinearSimilarityModel model;
  for (int i = 0; i < iterations; ++i) {
    bool solved = false;
    model = in_double ? SolveSimilarity<double>(*feature_list, &matrix, &rhs, &solution, &solved)
                      : SolveSimilarity<float>(*feature_list, &matrix, &rhs, &solution, &solved);
    // On a singular system the model is reset, the flag is OR-ed in so that other flags survive,
    // and the function returns before the conversion and the statistics. Weights changed by
    // earlier passes are not restored.
    if (!solved) {
      *camera_motion->mutable_linear_similarity() = LinearSimilarityModel();
      camera_motion->set_flags(camera_motion->flags() | CameraMotion::FLAG_SINGULAR_ESTIMATION);
      return false;
    }
    *camera_motion->mutable_linear_similarity() = model;
    const float alpha = use_prior ? prior_weights->alphas[i] : 0.0f;
    for (int k = 0; k < n; ++k) {
      RegionFlowFeature* f = feature_list->mutable_feature(k);
      // A weight of exactly 0 is permanent within this loop: the feature stays excluded however
      // well it fits the new model.
      if (f->irls_weight() == 0) continue;
      const Vector2_f image = ProjectPointByLinearSimilarity(model, FeatureLocation(*f));
      const float r = ScaledLength(irls_transform_, image.x - (f->x() + f->dx()),
                                   image.y - (f->y() + f->dy()));
      f->set_irls_weight(IrlsWeight(options_.irls_inverse_residual_weights(),
                                    PriorFactor(prior_weights, alpha, k),
                                    static_cast<double>(r * scale)));
    }
  }
  *camera_motion->mutable_linear_similarity() = ComposeLinearSimilarities(
      inv_normalization_transform_, camera_motion->linear_similarity(),
      normalization_transform_);
  if (compute_stats) {
    // Avoids dividing by zero: a frame without features reports full inlier shares.
    if (n == 0) {
      camera_motion->set_similarity_inlier_share(1.0f);
      camera_motion->set_similarity_strict_inlier_share(1.0f);
    } else {
      int inliers = 0;
      int strict_inliers = 0;
      CountSimilarityInliers(*feature_list, &inliers, &strict_inliers);
      // The denominator is the full feature count, so features with weight 0 also lower the share.
      camera_motion->set_similarity_inlier_share(static_cast<float>(inliers) / n);
      camera_motion->set_similarity_strict_inlier_share(static_cast<float>(strict_inliers) / n);
    }
  }
  return true;
}

// Same alternation as the similarity solver, but always in double and without a prior or a
// residual scale. The unknowns are ordered (dx, dy, a, b, c, d), and the right-hand side is the
// match location, so a and d come out directly with no 1 to add back.
bool MotionEstimation::EstimateAffineModelIRLS(int iterations,
                                               RegionFlowFeatureList* feature_list,
                                               CameraMotion* camera_motion) const {
  cvx::Mat matrix(6, 6, CV_64FC1);
  cvx::Mat rhs(6, 1, CV_64FC1);
  cvx::Mat solution(6, 1, CV_64FC1);
  AffineModel affine;
  for (int i = 0; i < iterations; ++i) {
    double a[6][6] = {};
    double b[6] = {};
    for (const RegionFlowFeature& f : feature_list->feature()) {
      const double w = f.irls_weight();
      if (w == 0) continue;
      // The weight multiplies a whole equation, so it enters the normal equations squared. That
      // fits the square root in the reweighting below: a residual of 0.25 gives a weight of about
      // 2, and the squared weight is then about 4, the reciprocal of the residual.
      const double w2 = w * w;
      const double x = f.x(), y = f.y();
      const double mx = x + f.dx(), my = y + f.dy();
      const double rx[6] = {1, 0, x, y, 0, 0};
      const double ry[6] = {0, 1, 0, 0, x, y};
      for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) a[r][c] += w2 * (rx[r] * rx[c] + ry[r] * ry[c]);
        b[r] += w2 * (rx[r] * mx + ry[r] * my);
      }
    }
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 6; ++c) At<double>(&matrix, r, c) = a[r][c];
      At<double>(&rhs, r, 0) = b[r];
    }
    if (!cvx::Mat::Solve(matrix, rhs, &solution, cv::DECOMP_LU)) {
      *camera_motion->mutable_affine() = AffineModel();
      camera_motion->set_flags(camera_motion->flags() | CameraMotion::FLAG_SINGULAR_ESTIMATION);
      return false;
    }
    const auto p = [&](int r) { return static_cast<float>(*solution.ptr<double>(r)); };
    affine = MakeAffineModel(p(0), p(1), p(2), p(3), p(4), p(5));
    *camera_motion->mutable_affine() = affine;
    for (RegionFlowFeature& f : *feature_list->mutable_feature()) {
      if (f.irls_weight() == 0) continue;
      const float ix = affine.a() * f.x() + affine.b() * f.y() + affine.dx();
      const float iy = affine.c() * f.x() + affine.d() * f.y() + affine.dy();
      const double r = ScaledLength(irls_transform_, ix - (f.x() + f.dx()),
                                    iy - (f.y() + f.dy()));
      f.set_irls_weight(static_cast<float>(std::sqrt(1.0 / (r + 1e-4))));
    }
  }
  *camera_motion->mutable_affine() = ComposeAffines(
      LinearSimilarityToAffine(inv_normalization_transform_),
      ComposeAffines(camera_motion->affine(), LinearSimilarityToAffine(normalization_transform_)));
  return true;
}

// Finds a starting point for IRLS by random sampling: each round fits a similarity to two
// features, the best-scoring fit decides which features are inliers, and the weights are rewritten
// to match. The result is the verdict of the stability check, and the weights in feature_list
// change even when that verdict is negative.
bool MotionEstimation::LinearSimilarityIrlsInitialization(
    RegionFlowFeatureList* feature_list, const LevelSettings& settings,
    IrlsMaskState* mask_state, LinearSimilarityModel* best_model,
    float mean_flow_magnitude) const {
  const int n = feature_list->feature_size();
  // Returns before any index is drawn, since there would be no feature to draw from.
  if (n == 0) return false;
  CHECK_NOTNULL(best_model);
  const auto& init = options_.irls_initialization();
  const float scale =
      IrlsResidualScale(mean_flow_magnitude, options_.irls_scale_motion_fraction());
  // Dividing the cutoff by the scale once replaces scaling every residual, and squaring it avoids
  // a root in the scoring loop. With cutoff 0.01 and scale 2, the limit is 0.005 and the squared
  // limit 0.000025.
  const float cutoff = init.cutoff() / scale;
  const float squared_cutoff = cutoff * cutoff;

  std::vector<float> prior(n, 1.0f);
  std::vector<int> bins;
  if (options_.estimation_policy() == MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS) {
    LongFeatureBiasWeights(*feature_list, MODEL_LINEAR_SIMILARITY, settings, &prior);
  } else if (mask_state) {
    std::vector<float> bin_normalizer;
    ComputeBinIndices(*feature_list, &bins, &bin_normalizer);
    mask_state->ComputeMotionPrior(*feature_list, &prior);
  }

  RandomIndexDraw draw;
  cvx::Mat matrix(4, 4, CV_32FC1);
  cvx::Mat rhs(4, 1, CV_32FC1);
  cvx::Mat solution(4, 1, CV_32FC1);
  RegionFlowFeatureList pair;
  pair.add_feature();
  pair.add_feature();
  // The positions, match locations and score terms of the features, read
  // once for all rounds.
  std::vector<float> xs(n), ys(n), mxs(n), mys(n), terms(n);
  for (int k = 0; k < n; ++k) {
    const RegionFlowFeature& f = feature_list->feature(k);
    xs[k] = f.x();
    ys[k] = f.y();
    mxs[k] = f.x() + f.dx();
    mys[k] = f.y() + f.dy();
    const float q = mask_state ? mask_state->base_score() + mask_state->mask()[bins[k]] +
                                     prior[k]
                               : prior[k];
    // The term does not depend on the hypothesis, so it is computed once per feature. A feature of
    // weight 0 adds nothing to any score, even when it fits.
    terms[k] = q * f.irls_weight();
  }
  // The rounds' hypotheses are drawn and solved first, in order; then
  // kRoundBlock rounds at a time sum their scores side by side, each over
  // the features in order (an outlier adds +0, which leaves a score
  // unchanged), and the rounds are compared in order.
  const int rounds = std::max(init.rounds(), 0);
  std::vector<LinearSimilarityModel> candidates(rounds);
  std::vector<uint8_t> solved(rounds, 0);
  for (int round = 0; round < rounds; ++round) {
    *pair.mutable_feature(0) = feature_list->feature(draw.Draw(n));
    *pair.mutable_feature(1) = feature_list->feature(draw.Draw(n));
    // The pair holds copies, so the list keeps its own weights. Equal weights of 1 let both
    // features count fully; a copied weight of 0 would leave the four unknowns short of equations.
    pair.mutable_feature(0)->set_irls_weight(1.0f);
    pair.mutable_feature(1)->set_irls_weight(1.0f);
    bool ok = false;
    // Two features give four equations for four unknowns. If both lie at the same position the
    // system is degenerate and the solve can fail; the round is then kept as unsolved so that the
    // numbering of rounds does not shift.
    candidates[round] = SolveLinearSimilarityL2(pair, &matrix, &rhs, &solution, &ok);
    solved[round] = ok;
  }
  float best_score = 0;
  int best_round = -1;
  for (int first = 0; first < rounds; first += kRoundBlock) {
    const int count = std::min(kRoundBlock, rounds - first);
    // ProjectPointByLinearSimilarity with the models' parameters in locals.
    float a[kRoundBlock], b[kRoundBlock], tx[kRoundBlock], ty[kRoundBlock];
    float score[kRoundBlock];
    for (int r = 0; r < kRoundBlock; ++r) {
      // The last block may be short, so its spare lanes repeat the final candidate and the inner
      // loops keep a fixed length. With 20 rounds the third block holds rounds 16 to 19, and lanes
      // 4 to 7 repeat round 19; the comparison below stops at `count` and never looks at them.
      const LinearSimilarityModel& m = candidates[first + std::min(r, count - 1)];
      a[r] = m.a();
      b[r] = m.b();
      tx[r] = m.dx();
      ty[r] = m.dy();
      score[r] = 0;
    }
    for (int k = 0; k < n; ++k) {
      const float x = xs[k], y = ys[k], mx = mxs[k], my = mys[k], term = terms[k];
      for (int r = 0; r < kRoundBlock; ++r) {
        const float ex = (a[r] * x - b[r] * y + tx[r]) - mx;
        const float ey = (b[r] * x + a[r] * y + ty[r]) - my;
        score[r] += ex * ex + ey * ey < squared_cutoff ? term : 0.0f;
      }
    }
    for (int r = 0; r < count; ++r) {
      if (!solved[first + r]) continue;
      // The strict comparison makes the earliest round win a tie, and starting from 0 means that a
      // round without any scoring inlier is never chosen.
      if (score[r] > best_score) {
        best_score = score[r];
        best_round = first + r;
      }
    }
  }
  std::vector<bool> best_inlier(n, false);
  // Without a winning round, *best_model stays as the caller passed it, no feature counts as an
  // inlier, and the stability check at the end judges the caller's model.
  if (best_round >= 0) {
    const LinearSimilarityModel& m = candidates[best_round];
    *best_model = m;
    const float a = m.a(), b = m.b(), tx = m.dx(), ty = m.dy();
    for (int k = 0; k < n; ++k) {
      // Repeats the scoring expression with the same operands and limit, so the inliers marked
      // here are meant to be those that earned the winning score.
      const float ex = (a * xs[k] - b * ys[k] + tx) - mxs[k];
      const float ey = (b * xs[k] + a * ys[k] + ty) - mys[k];
      best_inlier[k] = ex * ex + ey * ey < squared_cutoff;
    }
  }

  // Has to come after the scores have read mask() and before the loop below adds this frame's
  // inliers to next_mask(), so that the new additions are not affected by it.
  if (mask_state) mask_state->DecayMask();

  std::vector<float> kept;
  for (int k = 0; k < n; ++k) {
    RegionFlowFeature* f = feature_list->mutable_feature(k);
    // An outlier drops to the tiny weight and not to 0, which lets later passes bring it back if
    // it fits after all. One that already had weight 0 stays excluded.
    if (!best_inlier[k] && f->irls_weight() != 0) {
      f->set_irls_weight(kOutlierWeight);
      continue;
    }
    kept.push_back(f->irls_weight());
    if (mask_state) {
      float& next = mask_state->next_mask()[bins[k]];
      // Evidence from several features in the same bin adds up but saturates at 1.
      next = std::min(1.0f, f->irls_weight() * mask_state->inlier_score() + next);
    }
  }
  const int num_kept = static_cast<int>(kept.size());
  if (!kept.empty()) {
    const size_t mid = kept.size() / 2;
    // Reorders `kept`, so its positions no longer correspond to features afterwards. For an even
    // count this picks the upper of the two middle values: with four weights, the third smallest.
    std::nth_element(kept.begin(), kept.begin() + mid, kept.end());
    const float median = kept[mid];
    for (int k = 0; k < n; ++k) {
      if (!best_inlier[k]) continue;
      RegionFlowFeature* f = feature_list->mutable_feature(k);
      // Lifts weak inliers to the median and leaves strong ones alone, so that the first solve
      // does not rest on a few features. Inlier weights of 0.2, 0.5 and 0.9 become 0.5, 0.5 and
      // 0.9.
      f->set_irls_weight(std::max(f->irls_weight(), median));
    }
  }
  return SimilarityStabilityCheck(*best_model, *feature_list, 2 * num_kept);
}

// ---------------------------------------------------------------------------
// Homography and mixture homography.

Homography MotionEstimation::SolveHomographyL2(const RegionFlowFeatureList& feature_list,
                                               const Homography* previous, cvx::Mat* matrix,
                                               cvx::Mat* rhs, cvx::Mat* solution,
                                               bool* success, float lambda) const {
  CHECK_NOTNULL(matrix);
  CHECK_NOTNULL(rhs);
  CHECK_NOTNULL(solution);
  // The depth of `matrix` alone selects the precision, so rhs and solution must have been created
  // with the same depth.
  if (matrix->depth() == CV_64F) {
    return SolveHomographyNormal<double>(feature_list, previous, matrix, rhs, solution,
                                         success, lambda);
  }
  return SolveHomographyNormal<float>(feature_list, previous, matrix, rhs, solution, success,
                                      lambda);
}

// Prepares an empty list per grid cell and a weight for each cell. The capacity leaves half as
// much again as an even spread needs: with the fallback of 4000 features and a 10 x 10 grid, 60
// entries per cell. The grid size must not be 0.
GridCoverageStorage MotionEstimation::BuildCoverageGrid(int max_feature_count) const {
  const int g = options_.inlier_coverage_grid_size();
  const int cells = g * g;
  GridCoverageStorage grid;
  grid.irls_mask.resize(cells);
  const int expected = max_feature_count > 0 ? max_feature_count : 4000;
  for (auto& cell : grid.irls_mask) cell.reserve(static_cast<size_t>(1.5 * expected / cells));
  RegionFlowFeatureList centres;
  for (int i = 0; i < g; ++i) {
    for (int j = 0; j < g; ++j) {
      RegionFlowFeature* f = centres.add_feature();
      // One artificial feature stands at the centre of every cell, row by row, so that
      // SpatialPriorWeights yields the cell weights in that order. In a 10-cell row over a width
      // of 1, the first centre is at 0.05.
      f->set_x((j + 0.5f) * normalized_domain_.x / g);
      f->set_y((i + 0.5f) * normalized_domain_.y / g);
    }
  }
  SpatialPriorWeights(centres, &grid.grid_cell_weights);
  return grid;
}

// Runs the solve-and-reweight passes through either the full system or the normal equations, then
// converts the model back to unnormalised coordinates. The statistics are derived from the weights
// the last pass leaves in feature_list, so they must be computed before anything else changes
// those weights.
bool MotionEstimation::EstimateHomographyIRLS(int iterations, bool compute_stats,
                                              const PriorFeatureWeights* prior_weights,
                                              GridCoverageStorage* coverage_grid,
                                              RegionFlowFeatureList* feature_list,
                                              CameraMotion* camera_motion) const {
  const int n = feature_list->feature_size();
  const bool use_prior = prior_weights && prior_weights->UsableFor(iterations, n);
  GridCoverageStorage local_grid;
  if (!coverage_grid) {
    local_grid = BuildCoverageGrid(0);
    coverage_grid = &local_grid;
  }
  int num_weighted = 0;
  for (const RegionFlowFeature& f : feature_list->feature()) {
    // The strict comparison leaves out features that the initialisation marked with
    // kOutlierWeight.
    if (f.irls_weight() > 1e-10f) ++num_weighted;
  }
  const auto fail = [camera_motion]() {
    *camera_motion->mutable_homography() = Homography();
    camera_motion->set_flags(camera_motion->flags() | CameraMotion::FLAG_SINGULAR_ESTIMATION);
    return false;
  };
  // Four matches would already fix the eight unknowns; asking for nine leaves some redundancy. The
  // count is taken once, before the first pass, and not repeated as weights change.
  if (num_weighted < 9) return fail();

  const float scale = IrlsResidualScale(camera_motion->mean_flow_magnitude(),
                                        options_.irls_scale_motion_fraction());
  const float lambda = options_.perspective_regularizer();
  const bool full_system = options_.homography_solve_full_system();
  const int type = options_.solve_in_double_precision() ? CV_64FC1 : CV_32FC1;
  cvx::Mat matrix;
  cvx::Mat rhs;
  cvx::Mat solution;
  if (full_system) {
    // Two rows per feature, plus one for the regulariser if there is one. This path is in float
    // even when double precision is requested, and it needs no separate right-hand side.
    matrix.Create(2 * n + (lambda != 0 ? 1 : 0), 8, CV_32FC1);
    solution.Create(8, 1, CV_32FC1);
  } else {
    matrix.Create(8, 8, type);
    rhs.Create(8, 1, type);
    solution.Create(8, 1, type);
  }
  Homography h;
  for (int i = 0; i < iterations; ++i) {
    // Points at h, which still holds the result of the pass before while the new solve runs; h is
    // replaced only after that solve has succeeded.
    const Homography* previous = options_.homography_denominator_reweighting() ? &h : nullptr;
    bool solved = false;
    if (full_system) {
      solved = SolveHomographyDlt(*feature_list, previous, &matrix, &solution, lambda);
      if (solved) h = HomographyFromParameters(solution.ptr<float>(0), false);
    } else {
      const Homography next =
          SolveHomographyL2(*feature_list, previous, &matrix, &rhs, &solution, &solved, lambda);
      if (solved) h = next;
    }
    if (!solved) return fail();
    const float alpha = use_prior ? prior_weights->alphas[i] : 0.0f;
    for (int k = 0; k < n; ++k) {
      RegionFlowFeature* f = feature_list->mutable_feature(k);
      if (f->irls_weight() == 0) continue;
      const Vector2_f image = ProjectPointByHomography(h, FeatureLocation(*f));
      const float r = ScaledLength(irls_transform_, image.x - (f->x() + f->dx()),
                                   image.y - (f->y() + f->dy()));
      f->set_irls_weight(IrlsWeight(options_.irls_inverse_residual_weights(),
                                    PriorFactor(prior_weights, alpha, k),
                                    static_cast<double>(r * scale)));
    }
  }
  *camera_motion->mutable_homography() =
      Conjugate(inv_normalization_transform_, h, normalization_transform_);

  if (compute_stats) {
    double residual_sum = 0;
    int count = 0;
    for (const RegionFlowFeature& f : feature_list->feature()) {
      const float w = f.irls_weight();
      if (w <= 1e-6f) continue;
      // Turns a weight back into the scaled residual it came from, up to the 1e-4 offset and any
      // prior factor. In square-root mode a weight of 10 gives 1 / 100 = 0.01. The check above
      // keeps out weights so small that their reciprocals would swamp the mean or divide by zero.
      residual_sum += options_.irls_inverse_residual_weights() ? 1.0 / w : 1.0 / (w * w);
      ++count;
    }
    camera_motion->set_mean_homography_residual(
        count > 0 ? static_cast<float>(residual_sum / count) : 0.0f);
    const float distance =
        options_.homography_bounds().inlier_fraction_of_diagonal() * FrameDiagonal();
    // The limits are expressed as weights, so a larger value is stricter. A distance of 0.02 gives
    // 50, and a strict scale of 2 raises that to 100, which corresponds to a distance of 0.01. The
    // coverages come back in the same order.
    const float inlier_weights[2] = {1.0f / distance,
                                     options_.strict_inlier_scale() / distance};
    float coverages[2];
    ComputeGridInlierCoverages(*feature_list, coverage_grid, inlier_weights, 2, coverages);
    camera_motion->set_homography_coverage(coverages[0]);
    camera_motion->set_homography_strict_coverage(coverages[1]);
  }
  return true;
}

// Solves all component homographies jointly as one overdetermined least-squares system, reweights
// the features, and repeats. On failure the mixture may hold a model from an earlier pass, still
// in normalised coordinates, so callers must discard it.
bool MotionEstimation::SolveMixtureHomographyIRLS(int iterations,
                                                  const PriorFeatureWeights* prior_weights,
                                                  RegionFlowFeatureList* feature_list,
                                                  MixtureHomography* mixture,
                                                  float lambda) const {
  const int n = feature_list->feature_size();
  const bool use_prior = prior_weights && prior_weights->UsableFor(iterations, n);
  CHECK_NOTNULL(row_weights_.get());
  // Exact equality: the table was built from the same expression.
  if (!(row_weights_->YScale() == frame_height_ / normalized_domain_.y)) {
    LOG(FATAL) << "Check failed: row_weights_->YScale() == frame_height_ / "
                  "normalized_domain_.y() ";
  }
  const int num_mixtures = options_.num_mixtures();
  CHECK(row_weights_->NumModels() == num_mixtures);

  const MixtureLayout layout{options_.mixture_model_mode(), num_mixtures};
  const int num_dof = layout.NumDof();
  // One constraint is needed per varying parameter and neighbouring pair of components, which
  // equals the unknowns beyond a single homography. With three models and varying translation, 12
  // - 8 = 4 matches 2 parameters times 2 pairs.
  const int num_constraints = num_dof - 8;
  cvx::Mat matrix(2 * n + num_constraints, num_dof, CV_32FC1);
  cvx::Mat solution(num_dof, 1, CV_32FC1);
  std::vector<Homography> models(num_mixtures);

  for (int i = 0; i < iterations; ++i) {
    const double weight_sum = SumRegionFlowFeatureIRLSWeights(*feature_list);
    // Gives up when the weights have grown so large that normalising by their sum would no longer
    // be meaningful.
    if (weight_sum > 1e30f) return false;
    CHECK(matrix.cols == num_dof);
    CHECK(matrix.rows == 2 * feature_list->feature_size() + num_constraints);
    CHECK(solution.cols == 1);
    CHECK(solution.rows == num_dof);
    // The coefficients below are added with +=, so values left over from the previous pass must be
    // cleared first.
    matrix.SetTo(cv::Scalar(0));
    cvx::Mat rhs = cvx::Mat::Zeros(matrix.rows, 1, CV_32FC1);

    for (int k = 0; k < n; ++k) {
      const RegionFlowFeature& f = feature_list->feature(k);
      // Dividing by the weight sum keeps the balance between the data rows and the lambda rows
      // independent of how many features there are and how large their weights are. The small
      // offset avoids a division by zero when every weight is 0.
      const float omega =
          static_cast<float>(TextureScaledIRLSWeight(f) / (weight_sum + 1e-6));
      const float* m = row_weights_->RowWeightsAt(f.y());
      const float x = f.x(), y = f.y();
      const float mx = x + f.dx(), my = y + f.dy();
      // Coefficients of h_00 .. h_21 in the x- and the y-equation.
      const float cx[8] = {x, y, 1, 0, 0, 0, -x * mx, -y * mx};
      const float cy[8] = {0, 0, 0, x, y, 1, -x * my, -y * my};
      float* row_x = matrix.ptr<float>(2 * k);
      float* row_y = matrix.ptr<float>(2 * k + 1);
      for (int p = 0; p < 8; ++p) {
        if (cx[p] == 0 && cy[p] == 0) continue;
        if (layout.PerComponent(p)) {
          for (int j = 0; j < num_mixtures; ++j) {
            const int col = layout.Column(p, j);
            // A varying parameter's effect at this row is the blend of all components, so its
            // coefficient is spread over their columns in proportion to the row weights m[j].
            row_x[col] += omega * cx[p] * m[j];
            row_y[col] += omega * cy[p] * m[j];
          }
        } else {
          const int col = layout.Column(p, 0);
          row_x[col] += omega * cx[p];
          row_y[col] += omega * cy[p];
        }
      }
      rhs.ptr<float>(2 * k)[0] = omega * mx;
      rhs.ptr<float>(2 * k + 1)[0] = omega * my;
    }
    // The constraint rows follow the two rows of each feature. Their right-hand side stays at the
    // 0 that rhs was created with.
    int row = 2 * n;
    for (int j = 0; j + 1 < num_mixtures; ++j) {
      for (int p = 0; p < 8; ++p) {
        if (!layout.PerComponent(p)) continue;
        // Each row asks neighbouring components to agree on one parameter, strength * (p_j -
        // p_j+1) = 0. When every parameter varies, h_20 and h_21 are held together 100 times more
        // strongly; in the other modes they are shared and need no such row.
        const float strength =
            lambda * ((layout.mode == MotionEstimationOptions::MIXTURE_ALL_PARAMETERS &&
                       (p == 6 || p == 7))
                          ? 100.0f
                          : 1.0f);
        float* r = matrix.ptr<float>(row++);
        r[layout.Column(p, j)] = strength;
        r[layout.Column(p, j + 1)] = -strength;
      }
    }
    // The system has more rows than a square one would, so it is solved in the least-squares sense
    // by SVD and not by the LU used for the normal equations.
    if (!cvx::Mat::Solve(matrix, rhs, &solution, cv::DECOMP_SVD)) return false;

    for (int j = 0; j < num_mixtures; ++j) {
      float params[8];
      for (int p = 0; p < 8; ++p) {
        // A shared parameter is read from its single column for every component, so all the models
        // receive the same value.
        params[p] = *solution.ptr<float>(layout.Column(p, layout.PerComponent(p) ? j : 0));
      }
      models[j] = HomographyFromParameters(params, false);
    }
    // The mixture has to hold this pass's models before the reweighting below projects through it.
    mixture->clear_model();
    for (const Homography& h : models) *mixture->add_model() = h;

    const float alpha = use_prior ? prior_weights->alphas[i] : 0.0f;
    for (int k = 0; k < n; ++k) {
      RegionFlowFeature* f = feature_list->mutable_feature(k);
      if (f->irls_weight() == 0) continue;
      const Vector2_f image = ProjectPointByMixtureHomography(
          *mixture, row_weights_->RowWeightsAt(f->y()), FeatureLocation(*f));
      const float r = ScaledLength(irls_transform_, image.x - (f->x() + f->dx()),
                                   image.y - (f->y() + f->dy()));
      f->set_irls_weight(IrlsWeight(options_.irls_inverse_residual_weights(),
                                    PriorFactor(prior_weights, alpha, k), r));
    }
  }
  // The loop works on normalised models throughout; only now is the mixture rebuilt from them with
  // each component converted back.
  mixture->clear_model();
  for (const Homography& h : models) {
    *mixture->add_model() = Conjugate(inv_normalization_transform_, h, normalization_transform_);
  }
  mixture->set_varying_params(layout.Varying());
  return true;
}

// Estimates one regularisation level and stores it in the spectrum. Level 0 also becomes the main
// mixture. The model is built in a local variable, so a failure leaves the stored mixtures as they
// were and only sets the flag, although the feature weights may already have changed.
bool MotionEstimation::EstimateMixtureHomographyIRLS(int iterations, bool compute_stats,
                                                     int level,
                                                     const PriorFeatureWeights* prior_weights,
                                                     GridCoverageStorage* coverage_grid,
                                                     RegionFlowFeatureList* feature_list,
                                                     CameraMotion* camera_motion,
                                                     float lambda) const {
  GridCoverageStorage local_grid;
  if (!coverage_grid) {
    local_grid = BuildCoverageGrid(0);
    coverage_grid = &local_grid;
  }
  const auto fail = [camera_motion]() {
    camera_motion->set_flags(camera_motion->flags() | CameraMotion::FLAG_SINGULAR_ESTIMATION);
    return false;
  };

  // At least two of three horizontal bands must hold 9 weighted features.
  int band_counts[3] = {0, 0, 0};
  for (const RegionFlowFeature& f : feature_list->feature()) {
    if (f.irls_weight() <= 0) continue;
    // Maps y to band 0, 1 or 2, and the clamp below takes in positions on or beyond the border.
    // With a domain height of 0.5625, y = 0.4 gives 2.13 and so band 2.
    const int band = static_cast<int>(3 * f.y() / normalized_domain_.y);
    ++band_counts[std::max(0, std::min(2, band))];
  }
  // After sorting, the middle count is reached by at least two bands. Counts of 20, 3 and 9 become
  // 3, 9 and 20 and pass, while 20, 3 and 8 fail.
  std::sort(band_counts, band_counts + 3);
  if (band_counts[1] < 9) return fail();

  MixtureHomography mixture;
  if (!SolveMixtureHomographyIRLS(iterations, prior_weights, feature_list, &mixture, lambda)) {
    return fail();
  }

  if (compute_stats) {
    // Tests the blended homography every 10 frame rows, from one step above the domain to about
    // one step below it, since a blend can be singular even if its components are not. For a
    // 720-row frame and a domain height of 0.5625 the step is about 0.0078. One singular row
    // rejects the whole model.
    const float step = (10.0f / frame_height_) * normalized_domain_.y;
    for (float y = -step; y < normalized_domain_.y + step; y += step) {
      bool invertible = false;
      InvertHomography(BlendMixtureHomography(mixture, row_weights_->RowWeightsAt(y)),
                       &invertible);
      if (!invertible) return fail();
    }
  }

  // Lets levels be estimated in any order: missing lower levels are filled with default entries so
  // that index `level` exists.
  while (camera_motion->mixture_homography_spectrum_size() < level + 1) {
    camera_motion->add_mixture_homography_spectrum();
  }
  *camera_motion->mutable_mixture_homography_spectrum(level) = mixture;

  const double diagonal = FrameDiagonal();
  const float distance =
      options_.mixture_homography_bounds().inlier_fraction_of_diagonal() * diagonal;
  if (level == 0) {
    *camera_motion->mutable_mixture_homography() = camera_motion->mixture_homography_spectrum(0);
    if (compute_stats) {
      ComputeMixtureInlierCoverage(*feature_list, true, 1.0f / distance, camera_motion);
    }
  }
  // Limits the configured level to the highest one that exists. With an analysis level of 5 and
  // four regulariser levels, level 3 is used.
  const int analysis_level =
      std::min(options_.mixture_analysis_level(),
               static_cast<int>(std::floor(options_.mixture_regularizer_levels() - 1)));
  if (compute_stats && level == analysis_level) {
    // A scratch motion receives this second coverage, so the one stored at level 0 is not
    // overwritten.
    CameraMotion plain;
    ComputeMixtureInlierCoverage(*feature_list, false, 1.0f / distance, &plain);
    const std::vector<float> coverages(plain.mixture_coverage().begin(),
                                       plain.mixture_coverage().end());
    if (MixtureStabilityCheck(coverages,
                              1.5f * options_.mixture_homography_bounds().min_inlier_coverage())) {
      // Uses the homography's distance and strict scale, not the mixture's, so that both sides of
      // the ratio below measure inliers by the same limit.
      const float strict_distance =
          options_.homography_bounds().inlier_fraction_of_diagonal() * diagonal;
      // Relies on homography_strict_coverage having been set on this camera motion, which
      // EstimateHomographyIRLS does when it computes statistics. The 0.01 avoids dividing by zero:
      // coverages of 0.6 and 0.49 give 0.6 / 0.5 = 1.2.
      camera_motion->set_mixture_coverage_ratio(
          ComputeGridInlierCoverage(*feature_list, coverage_grid,
                                    options_.strict_inlier_scale() / strict_distance) /
          (camera_motion->homography_strict_coverage() + 0.01f));
    } else {
      // Negative, so it cannot be confused with a ratio of two coverages; it marks a mixture that
      // did not pass the stability check.
      camera_motion->set_mixture_coverage_ratio(-1.0f);
    }
  }
  camera_motion->set_row_weight_sigma(options_.row_weight_sigma());
  return true;
}

}  // namespace stabilization
}  // namespace video
