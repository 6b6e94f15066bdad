// One box step (MotionBox::TrackStep) for a box of about 10 % of the frame
// with 100, 1,000 and 5,000 vectors per frame, beside OpenCV's RANSAC fit
// of a partial affine model (cv::estimateAffinePartial2D) to the same
// candidate vectors. Counters: candidates per step.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "video/content_analysis/motion_stabilization/tracking/motion_box.h"
#include "video/content_analysis/motion_stabilization/tracking/testing/motion_vector_frames.h"

namespace video {
namespace stabilization {
namespace {

constexpr float kAspect = 4.0f / 3.0f;

struct Scene {
  MotionVectorFrame frame;
  MotionBoxState box;
  // The step's selected vectors: start and end points in frame coordinates.
  std::vector<cv::Point2f> from, to;
};

// A box of 0.316 x 0.316 of the frame (10 % of its area) on an object
// moving over a panning background, with about `vectors` vectors in all.
Scene MakeScene(int vectors) {
  Scene scene;
  const Vector2_f s = AspectScales(kAspect);
  scene.box.set_pos_x(0.3f);
  scene.box.set_pos_y(0.3f);
  scene.box.set_width(0.316f);
  scene.box.set_height(0.316f);
  scene.box.set_inlier_center_x(0.3f + 0.158f);
  scene.box.set_inlier_center_y(0.3f + 0.158f);
  testing::VectorFrameOptions options;
  options.aspect_ratio = kAspect;
  options.spacing = std::sqrt(s.x * s.y / vectors);
  options.background = testing::CameraHomography(-0.002f, 0.001f);
  options.object_min = {0.3f * s.x, 0.3f * s.y};
  options.object_max = {0.616f * s.x, 0.616f * s.y};
  options.object_motion = {0.01f * s.x, 0.004f * s.y};
  scene.frame = testing::MakeVectorFrame(options);

  TrackStepOptions step_options;
  step_options.set_return_internal_state(true);
  MotionBox box(step_options);
  box.ResetAtFrame(0, scene.box);
  box.TrackStep(0, scene.frame, true);
  const MotionBoxInternalState& internal = box.StateAtFrame(1).internal();
  for (int i = 0; i < internal.pos_x_size(); ++i) {
    const float x = internal.pos_x(i), y = internal.pos_y(i);
    scene.from.emplace_back(x, y);
    scene.to.emplace_back(x + internal.camera_dx(i) + internal.dx(i),
                          y + internal.camera_dy(i) + internal.dy(i));
  }
  return scene;
}

void BM_TrackStep(benchmark::State& state) {
  const Scene scene = MakeScene(static_cast<int>(state.range(0)));
  MotionBox box{TrackStepOptions()};
  box.ResetAtFrame(0, scene.box);
  for (auto _ : state) {
    // Overwrites the state of frame 1 each time.
    benchmark::DoNotOptimize(box.TrackStep(0, scene.frame, true));
  }
  state.counters["vectors"] = static_cast<double>(scene.frame.motion_vectors.size());
  state.counters["candidates"] = static_cast<double>(scene.from.size());
}
BENCHMARK(BM_TrackStep)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_OpenCvAffinePartialRansac(benchmark::State& state) {
  const Scene scene = MakeScene(static_cast<int>(state.range(0)));
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::Mat inliers;
    cv::Mat model = cv::estimateAffinePartial2D(scene.from, scene.to, inliers, cv::RANSAC,
                                                0.002, 2000, 0.99, 10);
    benchmark::DoNotOptimize(model.data);
  }
  state.counters["vectors"] = static_cast<double>(scene.frame.motion_vectors.size());
  state.counters["candidates"] = static_cast<double>(scene.from.size());
}
BENCHMARK(BM_OpenCvAffinePartialRansac)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace stabilization
}  // namespace video
