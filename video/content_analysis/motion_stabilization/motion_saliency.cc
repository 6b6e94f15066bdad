/*
 * Turns weighted features into a few weighted ellipses per frame, then prunes and smooths them
 * across frames. ForegroundWeightsFromFeatures gives high values to features with low IRLS
 * weights, and its output can be passed to SaliencyFromFeatures in place of the features' own
 * weights. That method clusters the features with FindModes and appends the strongest clusters to
 * a frame, scaled by the frame size. SelectSaliencyInliers and FilterMotionSaliency take a list of
 * such frames in time order and rewrite it in place, comparing points by position across
 * neighbouring frames.
 */
#include "video/content_analysis/motion_stabilization/motion_saliency.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/camera_motion.h"
#include "video/content_analysis/motion_stabilization/region_flow.h"
#include "video/content_analysis/motion_stabilization/util/measure_time.h"

namespace video {
namespace stabilization {

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

// Computes 1 - w / threshold, clamped at 0 and raised to the exponent. With threshold 0.5 and
// exponent 1, w = 0.1 gives 0.8, and w of 0.5 or more gives the floor 1e-4. The output has one
// entry per feature in list order, which is what SaliencyFromFeatures requires.
void ForegroundWeightsFromFeatures(const RegionFlowFeatureList& feature_list,
                                   float foreground_threshold, float foreground_exponent,
                                   const CameraMotion* camera_motion,
                                   std::vector<float>* weights) {
  CHECK_NOTNULL(weights);
  CHECK(foreground_threshold > 0.0f);
  weights->clear();
  float threshold = foreground_threshold;
  // Low inlier coverage lowers the threshold, so fewer features count as foreground: coverage 0.5
  // turns 0.5 into 0.25, and w = 0.1 then gives 0.6 and not 0.8. The lower bound keeps the divisor
  // above 0.
  if (camera_motion) {
    threshold *= std::max(1e-4f, CameraMotionInlierCoverage(*camera_motion, false));
  }
  const bool use_power = std::fabs(foreground_exponent - 1.0f) >= 1e-3f;
  for (const RegionFlowFeature& feature : feature_list.feature()) {
    const float w = feature.irls_weight();
    // A weight of exactly 0 stays 0 and does not become the strongest foreground value, which the
    // formula would make it.
    if (w == 0) {
      weights->push_back(0);
      continue;
    }
    float d = 1.0f - w / threshold;
    // Clamping has to precede the power, since a negative base with a fractional exponent gives
    // NaN. The negated test also turns NaN into 0.
    if (!(d > 0)) d = 0;
    if (use_power) d = std::pow(d, foreground_exponent);
    weights->push_back(d > 1e-4f ? d : 1e-4f);
  }
}

MotionSaliency::MotionSaliency(const MotionSaliencyOptions& options, int frame_width,
                               int frame_height)
    : options_(options), frame_width_(frame_width), frame_height_(frame_height) {}

// Appends to salient_frame and leaves it untouched when there are no features or the largest
// weight is below 0.01. A given irls_weights replaces the features' own weights and must have one
// entry per feature.
void MotionSaliency::SaliencyFromFeatures(const RegionFlowFeatureList& feature_list,
                                          const std::vector<float>* irls_weights,
                                          SalientPointFrame* salient_frame) const {
  CHECK(salient_frame);
  // The bandwidth and the final scaling both come from the stored frame size, so a list of another
  // size is fatal.
  CHECK(frame_width_ == feature_list.frame_width());
  CHECK(frame_height_ == feature_list.frame_height());
  if (irls_weights) CHECK(feature_list.feature_size() == irls_weights->size());
  const int n = feature_list.feature_size();
  if (n == 0) return;
  const auto value = [&](int i) {
    return irls_weights ? (*irls_weights)[i] : feature_list.feature(i).irls_weight();
  };
  float best = value(0);
  for (int i = 1; i < n; ++i) best = std::max(best, value(i));
  if (best < 0.01f) return;

  std::vector<Location> locations;
  for (int i = 0; i < n; ++i) {
    const float c = value(i);
    // The cutoff is relative to the strongest weight: for a best of 0.5 it is 0.005, which also
    // removes entries at the 1e-4 floor of ForegroundWeightsFromFeatures.
    if (c < 0.01f * best) continue;
    const RegionFlowFeature& f = feature_list.feature(i);
    locations.push_back(Location{f.x(), f.y(), c});
  }
  std::vector<Mode> modes;
  {
    MEASURE_TIME << "Mode finding";
    modes = FindModes(locations);
  }
  // FindModes returns the heaviest modes first, so cutting the list keeps the strongest. A
  // negative maximum counts as 0.
  const int count = std::min<int>(modes.size(), std::max(0, options_.max_salient_points()));
  for (int k = 0; k < count; ++k) {
    const Mode& mode = modes[k];
    SalientPoint* point = salient_frame->add_point();
    point->set_x(mode.x);
    point->set_y(mode.y);
    point->set_major_axis(mode.major);
    point->set_minor_axis(mode.minor);
    point->set_angle(mode.angle);
    point->set_bound_1(options_.bound_1());
    point->set_bound_2(options_.bound_2());
    point->set_bound_3(options_.bound_3());
    point->set_bound_4(options_.bound_4());
    point->set_weight(mode.weight * options_.saliency_weight());
    // Comes after position and axes are filled in, as it rescales the stored pixel values: x = 320
    // in a frame 640 wide becomes 0.5.
    ScaleSalientPoint(point, 1.0f / frame_width_, 1.0f / frame_height_);
  }
}

// Moves a copy of each location uphill by mean shift, then groups the end points greedily around
// the heaviest ones. Position and weight of a mode come from the end points, its ellipse from the
// original locations. The result is sorted by descending weight.
std::vector<MotionSaliency::Mode> MotionSaliency::FindModes(
    const std::vector<Location>& all_locations) const {
  const float diagonal = std::hypot(static_cast<float>(frame_width_),
                                    static_cast<float>(frame_height_));
  // The bandwidth is a fraction of the diagonal: 0.1 in a 300 x 400 frame gives s = 50, cells of
  // 75 pixels and a 4 x 6 grid.
  const float s = options_.mean_shift_bandwidth() * diagonal;
  std::vector<Location> locations;
  for (const Location& l : all_locations) {
    // Indices from here on refer to this filtered list, not to all_locations.
    if (l.weight > 1e-6f) locations.push_back(l);
  }
  if (locations.empty()) return {};

  const float grid_resolution = 1.5f * s;
  CHECK(grid_resolution > 0.0f);
  const int grid_w = static_cast<int>(std::ceil(frame_width_ / grid_resolution));
  const int grid_h = static_cast<int>(std::ceil(frame_height_ / grid_resolution));
  // Positions outside the frame fall into the nearest border cell.
  const auto cell_of = [&](float x, float y) {
    const int cx = std::max(0, std::min(grid_w - 1, static_cast<int>(x / grid_resolution)));
    const int cy = std::max(0, std::min(grid_h - 1, static_cast<int>(y / grid_resolution)));
    return cx + grid_w * cy;
  };
  std::vector<std::vector<int>> grid(static_cast<size_t>(grid_w) * grid_h);
  for (size_t i = 0; i < locations.size(); ++i) {
    grid[cell_of(locations[i].x, locations[i].y)].push_back(static_cast<int>(i));
  }
  std::vector<std::vector<int>> taps;
  // Cells are 1.5 * s wide, so anything within s of a point lies in its own cell or an adjacent
  // one.
  ComputeGridTaps(grid_w, grid_h, 1, &taps);

  constexpr int kTableSize = 1024;
  // A point and a neighbour in an adjacent cell are at most two cells apart on each axis, hence 2
  // * sqrt(2) cells, plus 1% slack. Longer distances, possible for positions outside the frame,
  // get kernel value 0.
  const float r_max = 2.0f * std::sqrt(2.0f) * grid_resolution * 1.01f;
  const float step = r_max / kTableSize;
  std::vector<float> kernel(kTableSize);
  for (int i = 0; i < kTableSize; ++i) {
    const float d = i * step;
    kernel[i] = std::exp(-d * d / (2 * s * s));
  }
  const auto kernel_at = [&](float distance) {
    const int index = static_cast<int>(distance / step);
    return index < kTableSize ? kernel[index] : 0.0f;
  };

  // Where the climb of one location ended, with the weight of that location and not of the place
  // reached.
  struct Candidate {
    float x, y, weight;
    int index;  // of the starting location
    int cell;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(locations.size());
  // Compared with a squared distance, so climbing ends once a step is shorter than s / 1000.
  const float stop = s * s * 1e-6f;
  for (size_t i = 0; i < locations.size(); ++i) {
    float px = locations[i].x;
    float py = locations[i].y;
    for (int iteration = 0; iteration < 100; ++iteration) {
      float sum = 0, sx = 0, sy = 0;
      // The cell is looked up again in each iteration because the point may have moved into
      // another one. The locations themselves stay fixed, so the order of the climbs does not
      // matter.
      for (int cell : taps[cell_of(px, py)]) {
        for (int q : grid[cell]) {
          const Location& l = locations[q];
          const float w = kernel_at(std::hypot(l.x - px, l.y - py)) * l.weight;
          sum += w;
          sx += w * l.x;
          sy += w * l.y;
        }
      }
      // Without any weight in reach the mean would be 0 / 0; the point stays where it is.
      if (!(sum > 0)) break;
      const float nx = sx / sum;
      const float ny = sy / sum;
      const float moved = (nx - px) * (nx - px) + (ny - py) * (ny - py);
      px = nx;
      py = ny;
      if (moved < stop) break;
    }
    candidates.push_back(
        Candidate{px, py, locations[i].weight, static_cast<int>(i), cell_of(px, py)});
  }
  std::vector<int> order(candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // Stable, so equal weights keep the locations' order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return candidates[a].weight > candidates[b].weight;
  });
  // Filed by the cell of the end point, not of the start, because grouping compares end points.
  std::vector<std::vector<int>> filed(grid.size());
  for (int c : order) filed[candidates[c].cell].push_back(c);

  std::vector<bool> consumed(candidates.size(), false);
  std::vector<Mode> modes;
  // The heaviest unused candidate seeds a group and takes the others within s of it. Distances are
  // measured to the seed and not to a running mean, so a group cannot drift.
  for (int start : order) {
    if (consumed[start]) continue;
    consumed[start] = true;
    const Candidate& first = candidates[start];
    struct Contribution {
      int candidate;
      float weight;
    };
    // The seed counts in full and the others by the kernel: a second candidate of weight 1 at
    // distance s adds about 0.607.
    std::vector<Contribution> contributions{{start, first.weight}};
    for (int cell : taps[first.cell]) {
      for (int c : filed[cell]) {
        if (consumed[c]) continue;
        const float d = std::hypot(candidates[c].x - first.x, candidates[c].y - first.y);
        if (d > s) continue;
        consumed[c] = true;
        contributions.push_back({c, kernel_at(d) * candidates[c].weight});
      }
    }
    double v = 0, mx = 0, my = 0;
    for (const Contribution& c : contributions) {
      v += c.weight;
      mx += c.weight * candidates[c.candidate].x;
      my += c.weight * candidates[c.candidate].y;
    }
    // Members of a rejected group stay consumed, so they cannot seed or join a later one.
    if (v < options_.min_mode_weight()) continue;
    mx /= v;
    my /= v;
    double cxx = 0, cxy = 0, cyy = 0;
    for (const Contribution& c : contributions) {
      // The spread uses the starting locations; the end points lie within s of the seed, often
      // nearly on top of it, and would understate the extent.
      const Location& l = locations[candidates[c.candidate].index];
      cxx += c.weight * (l.x - mx) * (l.x - mx);
      cxy += c.weight * (l.x - mx) * (l.y - my);
      cyy += c.weight * (l.y - my) * (l.y - my);
    }
    std::pair<float, float> axes;
    float angle = 0;
    if (!CovarianceAxesAndAngle(static_cast<float>(cxx / v), static_cast<float>(cxy / v),
                                static_cast<float>(cyy / v), &axes, &angle)) {
      // Without usable axes the mode is kept as a circle of one pixel.
      axes = {1.0f, 1.0f};
      angle = 0;
    }
    // An axis looks the same after half a turn, so -pi/4 can be stored as 3pi/4.
    // FilterMotionSaliency works with angles in this range from 0 to pi.
    if (angle < 0) angle += static_cast<float>(kPi);
    CHECK(angle >= 0);
    CHECK(angle <= 3.14159265358979323846 + 1e-3);
    modes.push_back(Mode{static_cast<float>(mx), static_cast<float>(my), static_cast<float>(v),
                         axes.first, axes.second, angle});
  }
  // Sorted again because v includes the neighbours' share, so a lighter seed may have gathered the
  // heavier mode.
  std::stable_sort(modes.begin(), modes.end(),
                   [](const Mode& a, const Mode& b) { return a.weight > b.weight; });
  return modes;
}

// Keeps a point if enough points in nearby frames lie close to it. With rescale, the weights of
// kept points are multiplied so that the median over all points, counted before pruning, becomes
// saliency_weight.
void MotionSaliency::SelectSaliencyInliers(std::vector<SalientPointFrame*>* frames,
                                           bool rescale) const {
  CHECK_NOTNULL(frames);
  const int n = static_cast<int>(frames->size());
  float factor = 1;
  if (rescale) {
    std::vector<float> weights;
    for (const SalientPointFrame* frame : *frames) {
      for (const SalientPoint& p : frame->point()) weights.push_back(p.weight());
    }
    if (weights.empty()) return;
    // For an even count this is the upper of the two middle values: 3 for {1, 2, 3, 4}. A median
    // of 0 leaves the factor at 1.
    const size_t mid = weights.size() / 2;
    std::nth_element(weights.begin(), weights.begin() + mid, weights.end());
    if (weights[mid] > 0) factor = options_.saliency_weight() / weights[mid];
  }
  const int radius = options_.inlier_frame_radius();
  const float support2 =
      options_.inlier_support_distance() * options_.inlier_support_distance();
  // Results are collected separately so that support is counted against unpruned frames; removing
  // points in place would cost later frames their support.
  std::vector<SalientPointFrame> kept(n);
  for (int i = 0; i < n; ++i) {
    for (const SalientPoint& p : (*frames)[i]->point()) {
      int support = 0;
      // The window is cut at the ends of the list: with radius 2, frame 0 can find support in
      // frames 1 and 2 alone.
      for (int k = std::max(0, i - radius); k <= std::min(n - 1, i + radius); ++k) {
        if (k == i) continue;
        for (const SalientPoint& q : (*frames)[k]->point()) {
          const float dx = q.x() - p.x();
          const float dy = q.y() - p.y();
          // Counts points, not frames, so one neighbouring frame can supply several.
          if (dx * dx + dy * dy <= support2) ++support;
        }
      }
      if (support < options_.inlier_min_support()) continue;
      SalientPoint* out = kept[i].add_point();
      *out = p;
      out->set_weight(p.weight() * factor);
    }
  }
  for (int i = 0; i < n; ++i) (*frames)[i]->Swap(&kept[i]);
}

// Replaces each point by an average of the points near it in space and time, weighted by distance,
// frame offset and their own weight. The number and order of points in a frame do not change.
void MotionSaliency::FilterMotionSaliency(
    std::vector<SalientPointFrame*>* saliency_point_list) const {
  CHECK_NOTNULL(saliency_point_list);
  const int n = static_cast<int>(saliency_point_list->size());
  const float sigma_s = options_.smoothing_sigma_space();
  const float sigma_t = options_.smoothing_sigma_time();
  // A time sigma of 5 gives r = 8, a window of 17 frames.
  const int r = static_cast<int>(std::ceil(1.5f * sigma_t));
  std::vector<float> temporal(2 * r + 1);
  for (int j = -r; j <= r; ++j) temporal[j + r] = std::exp(-j * j / (2 * sigma_t * sigma_t));

  std::vector<SalientPointFrame> padded(n + 2 * r);
  for (int i = 0; i < n; ++i) padded[r + i] = *(*saliency_point_list)[i];
  // Mirrors the sequence at both ends, edge frame included: with r = 2, A B C becomes B A A B C C
  // B.
  for (int t = 0; t < r; ++t) padded[r + n + t] = padded[r + n - 1 - t];
  for (int t = 0; t < r; ++t) padded[r - 1 - t] = padded[r + t];

  const float max_distance = 1.65f * sigma_s;
  for (int i = 0; i < n; ++i) {
    SalientPointFrame* frame = (*saliency_point_list)[i];
    for (int k = 0; k < frame->point_size(); ++k) {
      // The point as it was: reads see only the padded copies.
      const SalientPoint& p = padded[r + i].point(k);
      double sum = 0, x = 0, y = 0, weight = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, major = 0,
             minor = 0, angle = 0;
      for (int j = -r; j <= r; ++j) {
        for (const SalientPoint& a : padded[r + i + j].point()) {
          const float delta = std::hypot(a.x() - p.x(), a.y() - p.y());
          if (delta > max_distance) continue;
          // The point's own weight is part of the factor, so heavy points dominate even the
          // averaged weight: 1 and 3 with equal kernel values give (1 + 9) / 4 = 2.5.
          const double f = temporal[j + r] * a.weight() *
                           std::exp(-delta * delta / (2 * sigma_s * sigma_s));
          float a_angle = a.angle();
          // Angles repeat after pi, so a neighbour more than pi / 2 away is shifted by half a turn
          // first. For 0.1 and 3.0 the latter becomes about -0.14, and the average stays near 0
          // and not near 1.5.
          if (std::fabs(a_angle - p.angle()) > kPi / 2) {
            a_angle += p.angle() > kPi / 2 ? kPi : -kPi;
          }
          sum += f;
          x += f * a.x();
          y += f * a.y();
          weight += f * a.weight();
          b1 += f * a.bound_1();
          b2 += f * a.bound_2();
          b3 += f * a.bound_3();
          b4 += f * a.bound_4();
          major += f * a.major_axis();
          minor += f * a.minor_axis();
          angle += f * a_angle;
        }
      }
      // No weight around the point (its own weight 0): it stays as it was
      // rather than collapsing to the origin.
      if (!(sum > 0)) continue;
      {
        x /= sum;
        y /= sum;
        weight /= sum;
        b1 /= sum;
        b2 /= sum;
        b3 /= sum;
        b4 /= sum;
        major /= sum;
        minor /= sum;
        angle /= sum;
      }
      // The shifted angles can push the average just outside the range, so it is folded back:
      // -0.02 becomes about 3.12.
      if (angle > kPi) angle -= kPi;
      if (angle < 0) angle += kPi;
      SalientPoint* out = frame->mutable_point(k);
      out->set_x(static_cast<float>(x));
      out->set_y(static_cast<float>(y));
      out->set_weight(static_cast<float>(weight));
      out->set_bound_1(static_cast<float>(b1));
      out->set_bound_2(static_cast<float>(b2));
      out->set_bound_3(static_cast<float>(b3));
      out->set_bound_4(static_cast<float>(b4));
      out->set_major_axis(static_cast<float>(major));
      out->set_minor_axis(static_cast<float>(minor));
      out->set_angle(static_cast<float>(angle));
    }
  }
}

}  // namespace stabilization
}  // namespace video
