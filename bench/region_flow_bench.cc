// Region-flow computation against a plain OpenCV tracking pipeline on the
// same rendered 640 x 480 frames (a pan with a moving square): microseconds
// per frame and mean endpoint error against the rendered truth, on one core
// (OpenCV one thread, serial loops) and with the default threading.
//
// The computation runs with the box tracker's flow options (the streaming
// preset: long tracks, 240 features, window 8, forward tracking, half-size
// frames, flow output backward as the tracker takes it). The plain pipeline does the same work per frame: grey
// conversion, half-size resize, goodFeaturesToTrack(240) on the previous
// frame and calcOpticalFlowPyrLK with the same window and levels.
//
// Usage: region_flow_bench [frames]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "video/content_analysis/motion_stabilization/motion_analysis.h"
#include "video/content_analysis/motion_stabilization/region_flow_computation.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

namespace vs = video::stabilization;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kPanX = 3.0, kPanY = 1.5;
constexpr double kSquareX = 4.0, kSquareY = 3.0;

struct Scene {
  vs::testing::SyntheticSequence sequence;
  std::vector<cv::Mat> frames;  // 3-channel
};

Scene Render(int frames) {
  vs::testing::SequenceOptions s;
  s.width = kWidth;
  s.height = kHeight;
  s.frames = frames;
  s.channels = 3;
  s.dx = kPanX;
  s.dy = kPanY;
  s.moving_square = true;
  s.square_dx = kSquareX;
  s.square_dy = kSquareY;
  Scene scene;
  scene.sequence = vs::testing::RenderSequence(s);
  for (const cvx::Mat& f : scene.sequence.frames) scene.frames.push_back(f.mat_pointer()->clone());
  return scene;
}

// Whether p lies on the square in frame i.
bool OnSquare(int i, cv::Point2f p) {
  const double x0 = 10 + i * kSquareX, y0 = 30 + i * kSquareY;
  return p.x >= x0 - 1 && p.x <= x0 + 17 && p.y >= y0 - 1 && p.y <= y0 + 17;
}

// Where a point of frame i - 1 lies in frame i: on the square it moves with
// the square, elsewhere with the camera.
cv::Point2f TrueMatch(const Scene& scene, int i, cv::Point2f p) {
  if (OnSquare(i - 1, p)) {
    return {static_cast<float>(p.x + kSquareX), static_cast<float>(p.y + kSquareY)};
  }
  const auto m = vs::testing::Apply(scene.sequence.from_previous[i], p.x, p.y);
  return {static_cast<float>(m[0]), static_cast<float>(m[1])};
}

// Where a point of frame i lies in frame i - 1 (the pan is a translation).
cv::Point2f TrueBackwardMatch(const Scene& scene, int i, cv::Point2f p) {
  const auto& t = scene.sequence.from_previous[i];
  if (OnSquare(i, p)) {
    return {static_cast<float>(p.x - kSquareX), static_cast<float>(p.y - kSquareY)};
  }
  return {static_cast<float>(p.x - t[2]), static_cast<float>(p.y - t[5])};
}

struct Figures {
  double us_per_frame = 0;
  double mean_error = 0;
  double features_per_frame = 0;
};

// The box tracker's flow options: the streaming preset, half-size frames.
vs::RegionFlowComputationOptions BoxTrackerFlowOptions() {
  vs::MotionAnalysisOptions analysis;
  analysis.set_analysis_preset(vs::MotionAnalysisOptions::ANALYSIS_PRESET_STREAMING);
  vs::ApplyAnalysisPreset(&analysis);
  vs::RegionFlowComputationOptions o = analysis.flow_options();
  o.set_downsample_mode(vs::RegionFlowComputationOptions::DOWNSAMPLE_BY_FACTOR);
  o.set_downsample_factor(2);
  o.set_image_format(vs::RegionFlowComputationOptions::FORMAT_BGR);
  return o;
}

Figures RunComputation(const Scene& scene) {
  vs::RegionFlowComputation rfc(BoxTrackerFlowOptions(), kWidth, kHeight);
  Figures f;
  double error_sum = 0;
  long error_count = 0;
  const auto start = std::chrono::steady_clock::now();
  double excluded = 0;
  for (size_t i = 0; i < scene.frames.size(); ++i) {
    rfc.AddImage(scene.frames[i], static_cast<int64_t>(i));
    std::unique_ptr<vs::RegionFlowFeatureList> list =
        rfc.RetrieveRegionFlowFeatureList(false, false, nullptr, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    if (i > 0) {
      for (const vs::RegionFlowFeature& feature : list->feature()) {
        const cv::Point2f truth =
            TrueBackwardMatch(scene, static_cast<int>(i), {feature.x(), feature.y()});
        error_sum += std::hypot(feature.x() + feature.dx() - truth.x,
                                feature.y() + feature.dy() - truth.y);
        ++error_count;
      }
    }
    excluded += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - excluded;
  f.us_per_frame = seconds * 1e6 / scene.frames.size();
  f.mean_error = error_count > 0 ? error_sum / error_count : 0;
  f.features_per_frame = static_cast<double>(error_count) / (scene.frames.size() - 1);
  return f;
}

Figures RunPlain(const Scene& scene, int levels) {
  const cv::Size window(2 * 8 + 1, 2 * 8 + 1);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 8, 0.02);
  Figures f;
  double error_sum = 0;
  long error_count = 0;
  cv::Mat previous;
  double excluded = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < scene.frames.size(); ++i) {
    cv::Mat grey, half;
    cv::cvtColor(scene.frames[i], grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, half, cv::Size(kWidth / 2, kHeight / 2), 0, 0, cv::INTER_AREA);
    if (!previous.empty()) {
      std::vector<cv::Point2f> points, tracked;
      cv::goodFeaturesToTrack(previous, points, 240, 0.01, 7);
      std::vector<uint8_t> status;
      std::vector<float> errors;
      if (!points.empty()) {
        cv::calcOpticalFlowPyrLK(previous, half, points, tracked, status, errors, window, levels,
                                 criteria);
      }
      const auto t0 = std::chrono::steady_clock::now();
      for (size_t k = 0; k < points.size(); ++k) {
        if (!status[k]) continue;
        const cv::Point2f p = points[k] * 2.0f, q = tracked[k] * 2.0f;
        const cv::Point2f truth = TrueMatch(scene, static_cast<int>(i), p);
        error_sum += std::hypot(q.x - truth.x, q.y - truth.y);
        ++error_count;
      }
      excluded += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    previous = half;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - excluded;
  f.us_per_frame = seconds * 1e6 / scene.frames.size();
  f.mean_error = error_count > 0 ? error_sum / error_count : 0;
  f.features_per_frame = static_cast<double>(error_count) / (scene.frames.size() - 1);
  return f;
}

void Print(const char* setting, const char* name, const Figures& f) {
  std::printf("%-12s %-22s %9.0f us/frame  endpoint error %.3f px  %.0f features/frame\n",
              setting, name, f.us_per_frame, f.mean_error, f.features_per_frame);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(3, std::atoi(argv[1])) : 120;
  const Scene scene = Render(frames);
  // The computation's Lucas-Kanade levels for 320 x 240 with window 8 and
  // expected motion 0.1: min(6, max(2, ceil(log2(2 x 40 / 8)))) = 4.
  const int levels = 4;
  const int default_threads = cv::getNumThreads();
  for (int one_core = 1; one_core >= 0; --one_core) {
    cv::setNumThreads(one_core ? 1 : default_threads);
    vs::SetParallelInvokerMode(one_core ? vs::PARALLEL_INVOKER_NONE : vs::PARALLEL_INVOKER_OPENMP);
    const char* setting = one_core ? "one core" : "defaults";
    RunComputation(scene);  // warm-up
    const Figures computation = RunComputation(scene);
    RunPlain(scene, levels);
    const Figures plain = RunPlain(scene, levels);
    Print(setting, "RegionFlowComputation", computation);
    Print(setting, "plain OpenCV KLT", plain);
    std::printf("%-12s ratio %.2fx, error difference %+.3f px\n", setting,
                computation.us_per_frame / plain.us_per_frame,
                computation.mean_error - plain.mean_error);
  }
  return 0;
}
