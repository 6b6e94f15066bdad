// Per-frame camera-motion estimation with the box tracker's streaming
// options (batches of one frame, dependent IRLS initialisation) beside
// OpenCV's cv::findHomography (RANSAC at 2 px, and USAC_MAGSAC) on the same
// correspondences: synthetic flow of 240, 1,000 and 2,000 features under a
// known homography, with 0, 20 and 40 % outliers. Counters: reproj_px, the
// mean distance between the estimated and the true homography's mapping of
// the features' positions (pixels). MixtureFrame times the estimator with
// mixture estimation on (10 mixtures, the default regulariser levels). The
// estimator runs its loops serially (one core) unless stated.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "video/content_analysis/motion_stabilization/motion_estimation.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_flow.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

namespace video {
namespace stabilization {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

Homography Truth() {
  Homography h;
  h.set_h_00(1.01f);
  h.set_h_01(-0.01f);
  h.set_h_02(6);
  h.set_h_10(0.012f);
  h.set_h_11(0.995f);
  h.set_h_12(-4);
  h.set_h_20(1e-5f);
  h.set_h_21(-8e-6f);
  return h;
}

struct Scene {
  RegionFlowFeatureList list;
  std::vector<cv::Point2f> from, to;
};

Scene MakeScene(int features, int outlier_percent) {
  testing::SyntheticFlowOptions o;
  // A grid of about `features` cells with the frame's aspect.
  o.grid_columns = static_cast<int>(std::round(std::sqrt(features * 4.0 / 3.0)));
  o.grid_rows = (features + o.grid_columns - 1) / o.grid_columns;
  o.noise_sigma = 0.5f;
  o.outlier_share = outlier_percent / 100.0f;
  o.outlier_magnitude = 30;
  o.seed = 17;
  Scene scene;
  scene.list = testing::MakeSyntheticFlow(o, testing::HomographyMotion(Truth())).list;
  for (const RegionFlowFeature& f : scene.list.feature()) {
    scene.from.emplace_back(f.x(), f.y());
    scene.to.emplace_back(f.x() + f.dx(), f.y() + f.dy());
  }
  return scene;
}

double ReprojectionError(const Homography& h, const Scene& scene) {
  const Homography truth = Truth();
  double sum = 0;
  for (const cv::Point2f& p : scene.from) {
    const Vector2_f a = ProjectPointByHomography(h, Vector2_f{p.x, p.y});
    const Vector2_f b = ProjectPointByHomography(truth, Vector2_f{p.x, p.y});
    sum += std::hypot(a.x - b.x, a.y - b.y);
  }
  return sum / scene.from.size();
}

// The motion options the box tracker's streaming preset gives the estimator.
MotionEstimationOptions StreamingOptions() {
  MotionEstimationOptions o;
  o.set_homography_solve_full_system(false);
  o.set_solve_in_double_precision(false);
  o.set_estimation_policy(MotionEstimationOptions::DEPENDENT_INITIALIZATION);
  o.set_normalize_by_feature_density(true);
  o.set_irls_reduced_resolution(true);
  o.mutable_long_feature_bias_options()->set_check_motion_variance(true);
  o.mutable_similarity_bounds()->set_min_inlier_share(0.15f);
  o.mutable_similarity_bounds()->set_inlier_distance(2.0f);
  o.mutable_irls_initialization()->set_activated(true);
  o.mutable_irls_initialization()->set_rounds(50);
  return o;
}

void RunEstimator(benchmark::State& state, const MotionEstimationOptions& options,
                  int invoker_mode = PARALLEL_INVOKER_NONE) {
  const int saved_mode = ParallelInvokerMode();
  SetParallelInvokerMode(invoker_mode);
  Scene scene = MakeScene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  MotionEstimation estimation(options, kWidth, kHeight);
  std::vector<RegionFlowFeatureList*> lists{&scene.list};
  std::vector<CameraMotion> motions;
  for (auto _ : state) {
    estimation.EstimateMotion(false, &lists, &motions);
    benchmark::DoNotOptimize(motions.data());
  }
  state.counters["reproj_px"] = ReprojectionError(motions[0].homography(), scene);
  state.counters["type"] = motions[0].type();
  state.counters["features"] = scene.list.feature_size();
  SetParallelInvokerMode(saved_mode);
}

void BM_EstimatorFrame(benchmark::State& state) { RunEstimator(state, StreamingOptions()); }

// The same in the default parallel mode (OpenMP): a batch of one frame pays
// for a parallel region per loop.
void BM_EstimatorFrameOpenMP(benchmark::State& state) {
  RunEstimator(state, StreamingOptions(), PARALLEL_INVOKER_OPENMP);
}

void BM_EstimatorMixtureFrame(benchmark::State& state) {
  MotionEstimationOptions o = StreamingOptions();
  o.set_mixture_homography_estimation(MotionEstimationOptions::ESTIMATION_HOMOG_MIX_IRLS);
  o.set_num_mixtures(10);
  RunEstimator(state, o);
}

void RunFindHomography(benchmark::State& state, int method) {
  const Scene scene =
      MakeScene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  cv::Mat h;
  for (auto _ : state) {
    h = cv::findHomography(scene.from, scene.to, method, 2.0);
    benchmark::DoNotOptimize(h.data);
  }
  Homography model;
  if (!h.empty()) {
    const double s = h.at<double>(2, 2);
    model.set_h_00(h.at<double>(0, 0) / s);
    model.set_h_01(h.at<double>(0, 1) / s);
    model.set_h_02(h.at<double>(0, 2) / s);
    model.set_h_10(h.at<double>(1, 0) / s);
    model.set_h_11(h.at<double>(1, 1) / s);
    model.set_h_12(h.at<double>(1, 2) / s);
    model.set_h_20(h.at<double>(2, 0) / s);
    model.set_h_21(h.at<double>(2, 1) / s);
  }
  state.counters["reproj_px"] = ReprojectionError(model, scene);
  state.counters["features"] = scene.from.size();
}

void BM_FindHomographyRansac(benchmark::State& state) { RunFindHomography(state, cv::RANSAC); }
void BM_FindHomographyMagsac(benchmark::State& state) {
  RunFindHomography(state, cv::USAC_MAGSAC);
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int features : {240, 1000, 2000}) {
    for (int outliers : {0, 20, 40}) b->Args({features, outliers});
  }
  b->ArgNames({"features", "outlier_pct"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_EstimatorFrame)->Apply(Cases);
BENCHMARK(BM_FindHomographyRansac)->Apply(Cases);
BENCHMARK(BM_FindHomographyMagsac)->Apply(Cases);
BENCHMARK(BM_EstimatorMixtureFrame)->Apply(Cases);
BENCHMARK(BM_EstimatorFrameOpenMP)
    ->Args({240, 20})
    ->ArgNames({"features", "outlier_pct"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace stabilization
}  // namespace video
