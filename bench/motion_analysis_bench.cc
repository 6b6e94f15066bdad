// The motion-analysis driver in the box tracker's configuration against a
// plain OpenCV pipeline doing the same work per frame, on rendered RGBA video
// with known camera motion (a pan with rotation and scale) at 640 x 480 and
// 1280 x 720: mean and p95 microseconds per frame, and the mean reprojection
// error of each frame's homography against the rendered truth, on one core
// (OpenCV one thread, serial loops) and with the default threading.
//
// The driver runs the box tracker's per-frame call: AddFrame, then
// GetResults with flush. Its time is split into region flow (the AddImage
// and retrieval scopes) and estimation (the GetResults scope) by reading the
// scoped timers of the driver's source file through the log capture hook.
//
// The plain pipeline: grey conversion and half-size resize, goodFeaturesToTrack
// (240) on the previous frame, calcOpticalFlowPyrLK with the same window and
// iterations, and findHomography with RANSAC.
//
// Clip rows: the clip preset (64-frame batches, overlay detection, the
// long-feature bias) on the same 640 x 480 pan in RGB, with and without
// mixture homographies: frames per second over whole batches (AddFrame for
// every frame, then GetResults with flush), split into region flow and
// estimation.
//
// Usage: motion_analysis_bench [frames]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/camera_motion.h"
#include "video/content_analysis/motion_stabilization/motion_analysis.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"
#include "video/content_analysis/motion_stabilization/util/measure_time.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

namespace vs = video::stabilization;

namespace {

struct Scene {
  int width, height;
  std::vector<cv::Mat> frames;          // RGBA
  std::vector<cv::Matx33d> to_previous;  // frame i's pixels to frame i - 1's
};

Scene Render(int width, int height, int frames) {
  vs::testing::SequenceOptions s;
  s.width = width;
  s.height = height;
  s.frames = frames;
  s.channels = 4;
  s.motion = vs::testing::SequenceMotion::kSimilarity;
  s.dx = 2.0 * width / 640;
  s.dy = 1.0 * width / 640;
  s.rotation_radians = 0.003;
  s.scale = 1.002;
  const vs::testing::SyntheticSequence seq = vs::testing::RenderSequence(s);
  Scene scene{width, height, {}, {}};
  for (int i = 0; i < frames; ++i) {
    scene.frames.push_back(seq.frames[i].mat_pointer()->clone());
    scene.to_previous.push_back(cv::Matx33d(seq.from_previous[i].data()).inv());
  }
  return scene;
}

// Mean reprojection error of h (frame i to frame i - 1) over a 9 x 9 grid.
double GridError(const cv::Matx33d& h, const cv::Matx33d& truth, int width, int height) {
  double sum = 0;
  int n = 0;
  for (int gy = 0; gy <= 8; ++gy) {
    for (int gx = 0; gx <= 8; ++gx) {
      const cv::Vec3d p(gx * width / 8.0, gy * height / 8.0, 1);
      const cv::Vec3d a = h * p, b = truth * p;
      sum += std::hypot(a[0] / a[2] - b[0] / b[2], a[1] / a[2] - b[1] / b[2]);
      ++n;
    }
  }
  return sum / n;
}

struct Figures {
  std::vector<double> total_us, flow_us, estimation_us;
  double error_sum = 0;
  int error_count = 0;
};

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / v.size();
}

double P95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(0.95 * v.size()))];
}

// The scoped timers' current times of one frame, by label.
struct ScopeTimes {
  double flow_ms = 0, estimation_ms = 0;
} g_scope;

void CaptureScopeTimes(int, const char*, int, const std::string& text) {
  const size_t at = text.find(" TIMES: [Curr: ");
  if (at == std::string::npos) return;
  const double ms = std::atof(text.c_str() + at + 15);
  const std::string label = text.substr(0, at);
  if (label == "GetResults") {
    g_scope.estimation_ms += ms;
  } else if (label.rfind("CALL RegionFlowComputation::", 0) == 0) {
    g_scope.flow_ms += ms;
  }
}

vs::MotionAnalysisOptions BoxTrackerOptions() {
  vs::MotionAnalysisOptions options;
  options.set_analysis_preset(vs::MotionAnalysisOptions::ANALYSIS_PRESET_STREAMING);
  vs::RegionFlowComputationOptions* flow = options.mutable_flow_options();
  flow->set_downsample_mode(vs::RegionFlowComputationOptions::DOWNSAMPLE_BY_FACTOR);
  flow->set_downsample_factor(2);
  flow->set_image_format(vs::RegionFlowComputationOptions::FORMAT_RGBA);
  return options;
}

Figures RunAnalysis(const Scene& scene) {
  vs::MotionAnalysis analysis(BoxTrackerOptions(), scene.width, scene.height);
  Figures f;
  for (size_t i = 0; i < scene.frames.size(); ++i) {
    g_scope = {};
    std::vector<std::unique_ptr<vs::RegionFlowFeatureList>> lists;
    std::vector<std::unique_ptr<vs::CameraMotion>> motions;
    const auto start = std::chrono::steady_clock::now();
    analysis.AddFrame(scene.frames[i], static_cast<int64_t>(33 * i), nullptr);
    analysis.GetResults(true, &lists, &motions);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count();
    if (i == 0 || motions.size() != 1) continue;
    f.total_us.push_back(us);
    f.flow_us.push_back(g_scope.flow_ms * 1000);
    f.estimation_us.push_back(g_scope.estimation_ms * 1000);
    vs::Homography h;
    vs::CameraMotionToHomography(*motions[0], &h);
    const cv::Matx33d m(h.h_00(), h.h_01(), h.h_02(), h.h_10(), h.h_11(), h.h_12(), h.h_20(),
                        h.h_21(), 1.0);
    f.error_sum += GridError(m, scene.to_previous[i], scene.width, scene.height);
    ++f.error_count;
  }
  return f;
}

Figures RunPlain(const Scene& scene) {
  const cv::Size window(2 * 8 + 1, 2 * 8 + 1);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 8, 0.02);
  // The driver's Lucas-Kanade levels for the half-size frame, window 8 and
  // expected motion 0.1: min(6, max(2, ceil(log2(2 x 0.1 x short side / 8)))).
  const int levels = std::min(
      6, std::max(2, static_cast<int>(std::ceil(std::log2(0.2 * scene.height / 2 / 8)))));
  Figures f;
  cv::Mat previous;
  for (size_t i = 0; i < scene.frames.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    cv::Mat grey, half;
    cv::cvtColor(scene.frames[i], grey, cv::COLOR_RGBA2GRAY);
    cv::resize(grey, half, cv::Size(scene.width / 2, scene.height / 2), 0, 0, cv::INTER_AREA);
    cv::Mat h;
    if (!previous.empty()) {
      std::vector<cv::Point2f> points, tracked;
      cv::goodFeaturesToTrack(previous, points, 240, 0.01, 7);
      std::vector<uint8_t> status;
      std::vector<float> errors;
      if (!points.empty()) {
        cv::calcOpticalFlowPyrLK(previous, half, points, tracked, status, errors, window,
                                 levels, criteria);
      }
      // Current frame to previous frame, in input pixels.
      std::vector<cv::Point2f> from, to;
      for (size_t k = 0; k < points.size(); ++k) {
        if (!status[k]) continue;
        from.push_back(tracked[k] * 2.0f);
        to.push_back(points[k] * 2.0f);
      }
      if (from.size() >= 4) h = cv::findHomography(from, to, cv::RANSAC, 2.0);
    }
    previous = half;
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count();
    if (i == 0) continue;
    f.total_us.push_back(us);
    if (!h.empty()) {
      f.error_sum += GridError(cv::Matx33d(h), scene.to_previous[i], scene.width, scene.height);
      ++f.error_count;
    }
  }
  return f;
}

struct ClipFigures {
  double fps = 0;
  double flow_ms = 0, estimation_ms = 0;  // per batch
  int frames = 0;
};

// Whole 64-frame batches of the clip preset over the scene's frames.
ClipFigures RunClip(const Scene& scene, bool mixtures) {
  vs::MotionAnalysisOptions options;
  options.set_analysis_preset(vs::MotionAnalysisOptions::ANALYSIS_PRESET_CLIP);
  options.mutable_flow_options()->set_image_format(vs::RegionFlowComputationOptions::FORMAT_RGB);
  if (mixtures) {
    options.mutable_motion_options()->set_mixture_homography_estimation(
        vs::MotionEstimationOptions::ESTIMATION_HOMOG_MIX_IRLS);
  }
  vs::MotionAnalysis analysis(options, scene.width, scene.height);
  std::vector<cv::Mat> rgb(scene.frames.size());
  for (size_t i = 0; i < rgb.size(); ++i) cv::cvtColor(scene.frames[i], rgb[i], cv::COLOR_RGBA2RGB);
  const int batches = static_cast<int>(rgb.size()) / 64;
  ClipFigures f;
  g_scope = {};
  const auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < 64; ++i) {
      analysis.AddFrame(rgb[b * 64 + i], static_cast<int64_t>(33 * (b * 64 + i)), nullptr);
    }
    std::vector<std::unique_ptr<vs::RegionFlowFeatureList>> lists;
    std::vector<std::unique_ptr<vs::CameraMotion>> motions;
    f.frames += analysis.GetResults(true, &lists, &motions);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.fps = seconds > 0 ? f.frames / seconds : 0;
  if (batches > 0) {
    f.flow_ms = g_scope.flow_ms / batches;
    f.estimation_ms = g_scope.estimation_ms / batches;
  }
  return f;
}

void Print(const char* setting, const char* size, const char* name, const Figures& f) {
  std::printf("%-9s %-9s %-16s mean %7.0f us  p95 %7.0f us", setting, size, name,
              Mean(f.total_us), P95(f.total_us));
  if (!f.flow_us.empty()) {
    std::printf("  (region flow %6.0f, estimation %5.0f)", Mean(f.flow_us),
                Mean(f.estimation_us));
  }
  std::printf("  reprojection %.3f px over %d frames\n",
              f.error_count ? f.error_sum / f.error_count : -1.0, f.error_count);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(3, std::atoi(argv[1])) : 60;
  // Time only the driver's own scopes; their log lines reach the hook.
  vs::SetMeasureTimeFilter("motion_stabilization/motion_analysis.cc");
  vs::SetMeasureTimeEnabled(true);
  camtrack::SetLogCaptureHook(&CaptureScopeTimes);
  const int default_threads = cv::getNumThreads();
  const struct {
    int width, height;
    const char* name;
  } sizes[] = {{640, 480, "640x480"}, {1280, 720, "1280x720"}};
  for (const auto& size : sizes) {
    const Scene scene = Render(size.width, size.height, frames);
    for (int one_core = 1; one_core >= 0; --one_core) {
      cv::setNumThreads(one_core ? 1 : default_threads);
      vs::SetParallelInvokerMode(one_core ? vs::PARALLEL_INVOKER_NONE
                                          : vs::PARALLEL_INVOKER_OPENMP);
      const char* setting = one_core ? "one core" : "defaults";
      RunAnalysis(scene);  // warm-up
      const Figures analysis = RunAnalysis(scene);
      RunPlain(scene);
      const Figures plain = RunPlain(scene);
      Print(setting, size.name, "MotionAnalysis", analysis);
      Print(setting, size.name, "plain OpenCV", plain);
      std::printf("%-9s %-9s ratio %.2fx (mean)\n", setting, size.name,
                  Mean(analysis.total_us) / Mean(plain.total_us));
    }
  }
  {
    const Scene scene = Render(640, 480, std::max(64, frames / 64 * 64));
    for (int one_core = 1; one_core >= 0; --one_core) {
      cv::setNumThreads(one_core ? 1 : default_threads);
      vs::SetParallelInvokerMode(one_core ? vs::PARALLEL_INVOKER_NONE
                                          : vs::PARALLEL_INVOKER_OPENMP);
      const char* setting = one_core ? "one core" : "defaults";
      for (int mixtures = 0; mixtures <= 1; ++mixtures) {
        RunClip(scene, mixtures);  // warm-up
        const ClipFigures f = RunClip(scene, mixtures);
        std::printf("%-9s 640x480   clip preset %-12s %6.1f frames/s over %d frames"
                    "  (per 64-frame batch: region flow %.0f ms, estimation %.0f ms)\n",
                    setting, mixtures ? "+ mixtures" : "no mixtures", f.fps, f.frames,
                    f.flow_ms, f.estimation_ms);
      }
    }
  }
  camtrack::SetLogCaptureHook(nullptr);
  return 0;
}
