/*
 * Follows a box from frame to frame by the motion vectors inside it. ResetAtFrame seeds a window
 * of states, where states_[0] belongs to frame queue_start_, and TrackStep adds or replaces the
 * state next to a tracked one. A step converts units, selects and weights vectors, estimates the
 * object's translation by reweighted averaging, sorts vectors into inliers and outliers, then
 * moves the box by camera shift plus translation. Each state carries its inliers, outliers,
 * velocity and confidence, which steer the weights of the following step.
 */
#include "video/content_analysis/motion_stabilization/tracking/motion_box.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include <opencv2/core.hpp>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/util/random_index.h"

namespace video {
namespace stabilization {
namespace {

Vector2_f operator+(const Vector2_f& a, const Vector2_f& b) { return {a.x + b.x, a.y + b.y}; }
Vector2_f operator-(const Vector2_f& a, const Vector2_f& b) { return {a.x - b.x, a.y - b.y}; }
Vector2_f operator*(const Vector2_f& a, float s) { return {a.x * s, a.y * s}; }
// Euclidean length; the motions here are far from overflow, so the plain
// square root serves (hypot costs a tenth of a step).
float Norm(const Vector2_f& v) { return std::sqrt(v.x * v.x + v.y * v.y); }
float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
// t = 0 gives a and t = 1 gives b; t is not clamped here.
Vector2_f Lerp(const Vector2_f& a, const Vector2_f& b, float t) {
  return a * (1.0f - t) + b * t;
}

Vector2_f Velocity(const MotionBoxState& state) { return {state.dx(), state.dy()}; }
Vector2_f InlierCenter(const MotionBoxState& state) {
  return {state.inlier_center_x(), state.inlier_center_y()};
}

// Grid cells of the density grid and their bilinear weights.
constexpr int kGridSize = 10;

// Calls fn(cell index, weight) for the up to four cells around a grid
// position; cells outside the grid are left out.
template <typename Fn>
void ForBilinearCells(const Vector2_f& pos, int grid_size, Fn fn) {
  // floor, not a cast, so that a position just below 0 belongs to cell -1 and not to cell 0. For
  // (2.25, 3) on a grid of 10 the cells are 32 and 33 with weights 0.75 and 0.25; the other two
  // calls carry weight 0.
  const int ix = static_cast<int>(std::floor(pos.x));
  const int iy = static_cast<int>(std::floor(pos.y));
  const float fx = pos.x - ix;
  const float fy = pos.y - iy;
  const int ix1 = ix + (fx != 0 ? 1 : 0);
  const int iy1 = iy + (fy != 0 ? 1 : 0);
  const int xs[4] = {ix, ix1, ix, ix1};
  const int ys[4] = {iy, iy, iy1, iy1};
  const float ws[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  for (int k = 0; k < 4; ++k) {
    // The weight of a cell outside the grid is dropped and not shared among the others, so the
    // weights passed to fn can sum to less than 1.
    if (xs[k] < 0 || ys[k] < 0 || xs[k] >= grid_size || ys[k] >= grid_size) continue;
    fn(xs[k] + grid_size * ys[k], ws[k]);
  }
}

// A position coordinate as stored in the inlier memory: times 16383,
// truncated; negative values give 0.
uint32_t QuantizePosition(float v) {
  // 0.5 becomes 8191.5 and is stored as 8191, so a round trip loses less than 1 / 16383.
  // Coordinates above 1 are kept as they are.
  const float scaled = v * 16383.0f;
  // Written as a negation so that NaN is stored as 0 too.
  if (!(scaled > 0)) return 0;
  // Converting a float that does not fit in 32 bits is undefined, so such values stop at the
  // maximum.
  if (scaled >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(scaled);
}

constexpr float kDequantize = 1.0f / 16383.0f;

// Appends x, then y. ReadPositions depends on this interleaving.
void AddQuantizedPosition(const Vector2_f& p,
                          google::protobuf::RepeatedField<uint32_t>* positions) {
  positions->Add(QuantizePosition(p.x));
  positions->Add(QuantizePosition(p.y));
}

std::vector<Vector2_f> ReadPositions(const google::protobuf::RepeatedField<uint32_t>& q) {
  std::vector<Vector2_f> out;
  out.reserve(q.size() / 2);
  // Reads whole pairs; a single value left at the end is ignored.
  for (int i = 0; i + 1 < q.size(); i += 2) {
    out.push_back({q.Get(i) * kDequantize, q.Get(i + 1) * kDequantize});
  }
  return out;
}

// Remembered inlier ids with their longest run.
absl::flat_hash_map<uint32_t, uint32_t> InlierIdMap(const MotionBoxState& state) {
  absl::flat_hash_map<uint32_t, uint32_t> ids;
  // The two lists run in parallel, and the shorter one sets the count, so an id without a length
  // is not remembered.
  const int n = std::min(state.inlier_ids_size(), state.inlier_length_size());
  ids.reserve(n);
  for (int i = 0; i < n; ++i) {
    uint32_t& length = ids[state.inlier_ids(i)];
    // operator[] starts a new id at 0, and an id listed twice keeps its longer run.
    length = std::max(length, state.inlier_length(i));
  }
  return ids;
}

bool NearAny(const Vector2_f& p, const std::vector<Vector2_f>& positions) {
  for (const Vector2_f& q : positions) {
    const Vector2_f d = p - q;
    // Compares squared distances: 4e-6 is a radius of 0.002. The scan is linear, so matching by
    // position costs the number of vectors times the number of remembered positions.
    if (d.x * d.x + d.y * d.y < 4e-6f) return true;
  }
  return false;
}

// A track id as the inlier memory keys it. Negative ids wrap (-1 is
// 4294967295), as they are stored.
uint32_t IdKey(int32_t track_id) { return static_cast<uint32_t>(track_id); }

// Whether failed steps are reported in the log (at WARNING and INFO, which
// the library's logging drops).
bool log_tracking_errors = true;

const char* TrackStatusName(int status) {
  switch (status) {
    case MotionBoxState::BOX_UNTRACKED:
      return "BOX_UNTRACKED";
    case MotionBoxState::BOX_EMPTY:
      return "BOX_EMPTY";
    case MotionBoxState::BOX_NO_FEATURES:
      return "BOX_NO_FEATURES";
    case MotionBoxState::BOX_TRACKED:
      return "BOX_TRACKED";
    case MotionBoxState::BOX_DUPLICATED:
      return "BOX_DUPLICATED";
  }
  LOG(FATAL) << "Should not happen.";
  return "";
}

bool IsTracked(const MotionBoxState& state) {
  // Relies on the numeric order of the enum: a status numbered from BOX_TRACKED upwards counts as
  // tracked. A new status has to be numbered with this in mind.
  return state.track_status() >= MotionBoxState::BOX_TRACKED;
}

// One vector of an internal state, read back.
MotionVector InternalMotionVector(const MotionBoxInternalState& internal, int index) {
  // Checks one list only. The others must have the same length, which holds because TrackStepCore
  // appends to all of them together.
  CHECK(index < internal.pos_x_size());
  MotionVector v;
  v.pos = {internal.pos_x(index), internal.pos_y(index)};
  v.background = {internal.camera_dx(index), internal.camera_dy(index)};
  v.object = {internal.dx(index), internal.dy(index)};
  v.track_id = internal.track_id(index);
  return v;
}

// Scales the state's x- and y-quantities.
void ScaleState(const Vector2_f& s, MotionBoxState* state) {
  state->set_pos_x(state->pos_x() * s.x);
  state->set_width(state->width() * s.x);
  state->set_dx(state->dx() * s.x);
  state->set_inlier_center_x(state->inlier_center_x() * s.x);
  state->set_inlier_width(state->inlier_width() * s.x);
  state->set_pos_y(state->pos_y() * s.y);
  state->set_height(state->height() * s.y);
  state->set_dy(state->dy() * s.y);
  state->set_inlier_center_y(state->inlier_center_y() * s.y);
  state->set_inlier_height(state->inlier_height() * s.y);
}

// The kinetic energy scales linearly like a speed, not with the square, because ClassifyInliers
// computes it as an average of speeds.
void ScaleVelocity(float f, MotionBoxState* state) {
  state->set_dx(state->dx() * f);
  state->set_dy(state->dy() * f);
  state->set_kinetic_energy(state->kinetic_energy() * f);
}

// Orders by x, then y. The lower_bound calls in TrackStepCore need the frame's vectors sorted in
// this same order.
bool PositionLess(const MotionVector& v, const Vector2_f& p) {
  return v.pos.x < p.x || (v.pos.x == p.x && v.pos.y < p.y);
}

// Least-squares similarity x' = a x - b y + tx, y' = b x + a y + ty of the
// point pairs; the identity when the normal equations are singular.
LinearSimilarityModel FitSimilarityTransform(const std::array<Vector2_f, 4>& source,
                                             const std::array<Vector2_f, 4>& target) {
  // Unknowns (tx, ty, a - 1, b).
  cv::Mat normal = cv::Mat::zeros(4, 4, CV_32F);
  cv::Mat rhs = cv::Mat::zeros(4, 1, CV_32F);
  for (size_t i = 0; i < source.size(); ++i) {
    const float x = source[i].x;
    const float y = source[i].y;
    // The two equations of one point: x' - x = tx + (a - 1) x - b y and y' - y = ty + (a - 1) y +
    // b x. Solving for a - 1 makes the zero solution the identity.
    const float rows[2][4] = {{1, 0, x, -y}, {0, 1, y, x}};
    const float values[2] = {target[i].x - x, target[i].y - y};
    for (int r = 0; r < 2; ++r) {
      for (int j = 0; j < 4; ++j) {
        // Adds the point to the 4 x 4 normal matrix; the line after the loop does the same for the
        // right-hand side.
        for (int k = 0; k < 4; ++k) normal.at<float>(j, k) += rows[r][j] * rows[r][k];
        rhs.at<float>(j) += rows[r][j] * values[r];
      }
    }
  }
  LinearSimilarityModel model;
  cv::Mat solution;
  // solve returns false for a singular matrix, for example when all four points coincide, and the
  // model then keeps its defaults.
  if (cv::solve(normal, rhs, solution, cv::DECOMP_LU)) {
    model.set_dx(solution.at<float>(0));
    model.set_dy(solution.at<float>(1));
    // Adds back the 1 taken out of the unknown: a uniform enlargement by 1.1 solves to 0.1 and is
    // stored as 1.1.
    model.set_a(solution.at<float>(2) + 1.0f);
    model.set_b(solution.at<float>(3));
  }
  return model;
}

}  // namespace

// pos is the corner of the box before scale and rotation. Both act about the centre, so the centre
// does not depend on them.
Vector2_f MotionBoxCenter(const MotionBoxState& state) {
  return {state.pos_x() + state.width() * 0.5f, state.pos_y() + state.height() * 0.5f};
}

std::array<Vector2_f, 4> MotionBoxCorners(const MotionBoxState& state) {
  const Vector2_f c = MotionBoxCenter(state);
  const float hw = state.width() * 0.5f;
  const float hh = state.height() * 0.5f;
  // The order goes around the box, so neighbouring entries share a side. MotionBoxLines needs this
  // order, since it decides which side of a line is positive.
  const Vector2_f offsets[4] = {{-hw, -hh}, {-hw, hh}, {hw, hh}, {hw, -hh}};
  const float cs = std::cos(state.rotation());
  const float sn = std::sin(state.rotation());
  std::array<Vector2_f, 4> corners;
  for (int k = 0; k < 4; ++k) {
    const Vector2_f& o = offsets[k];
    const Vector2_f r{cs * o.x - sn * o.y, sn * o.x + cs * o.y};
    corners[k] = c + r * state.scale();
  }
  return corners;
}

std::array<Line_f, 4> MotionBoxLines(const MotionBoxState& state) {
  const std::array<Vector2_f, 4> corners = MotionBoxCorners(state);
  std::array<Line_f, 4> lines;
  for (int k = 0; k < 4; ++k) {
    const Vector2_f& p = corners[k];
    const Vector2_f d = corners[(k + 1) % 4] - p;
    const float len = Norm(d);
    Line_f& line = lines[k];
    if (len > 0) {
      // The normal (a, b) has length 1 and points out of the box, so a line evaluates to the
      // distance from that side, negative inside. For the first side of an upright box, running
      // from (-hw, -hh) to (-hw, hh), it is (-1, 0).
      line.a = -d.y / len;
      line.b = d.x / len;
    }
    line.c = -(line.a * p.x + line.b * p.y);
    CHECK(line.Eval(corners[(k + 1) % 4]) < 0.01f);
  }
  return lines;
}

// Takes the extremes of the four corners, so scale and rotation are included; a rotated box gets a
// bounding rectangle larger than itself.
void MotionBoxBounds(const MotionBoxState& state, Vector2_f* top_left,
                     Vector2_f* bottom_right) {
  *top_left = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
  *bottom_right = {std::numeric_limits<float>::lowest(),
                   std::numeric_limits<float>::lowest()};
  for (const Vector2_f& c : MotionBoxCorners(state)) {
    top_left->x = std::min(top_left->x, c.x);
    top_left->y = std::min(top_left->y, c.y);
    bottom_right->x = std::max(bottom_right->x, c.x);
    bottom_right->y = std::max(bottom_right->y, c.y);
  }
}

// Builds a matrix that splits a difference into its part along t, scaled by s.x, and its part
// across t, scaled by s.y. The norm of the product is the error measure of the robust estimation.
Matrix2_f AnisotropicMetric(const Vector2_f& s, const Vector2_f& t) {
  const float len = Norm(t);
  // A zero t has no direction. The matrix is then all zero, and every difference measures 0.
  const Vector2_f n = len > 0 ? t * (1.0f / len) : Vector2_f{0, 0};
  Matrix2_f m;
  m.m00 = s.x * n.x;
  m.m01 = s.x * n.y;
  m.m10 = -s.y * n.y;
  m.m11 = s.y * n.x;
  return m;
}

bool ComputeGridPositions(const Vector2_f& top_left, const Vector2_f& bottom_right,
                          const std::vector<const MotionVector*>& vectors,
                          std::vector<Vector2_f>* grid_positions) {
  CHECK(grid_positions);
  grid_positions->clear();
  grid_positions->reserve(vectors.size());
  bool inside = true;
  // Needs a box of positive width and height. TrackStepCore has returned with BOX_EMPTY before
  // this point when either is missing.
  const float width = bottom_right.x - top_left.x;
  const float height = bottom_right.y - top_left.y;
  for (const MotionVector* v : vectors) {
    // The factor 0.999 puts the far edge at 8.991 instead of 9, so a vector on the edge still
    // falls between cells 8 and 9. The middle of the box maps to about 4.5.
    const Vector2_f g{(v->pos.x - top_left.x) * 0.999f / width * 9.0f,
                      (v->pos.y - top_left.y) * 0.999f / height * 9.0f};
    // Negated so that NaN counts as outside. The position is still stored below, which keeps the
    // list index for index with the vectors.
    if (!(g.x >= 0 && g.x <= kGridSize && g.y >= 0 && g.y <= kGridSize)) inside = false;
    grid_positions->push_back(g);
  }
  return inside;
}

MotionBox::MotionBox(const TrackStepOptions& options) : options_(options) {}

void MotionBox::ResetAtFrame(int frame, const MotionBoxState& state) {
  states_.clear();
  // Frame numbers turn into indices by subtracting this value, so it has to change together with
  // the contents of states_.
  queue_start_ = frame;
  states_.push_back(state);
  MotionBoxState& start = states_.back();
  start.set_track_status(MotionBoxState::BOX_TRACKED);
  // A start state without a complete inlier extent takes the size of the box, for ClassifyInliers
  // and SpatialGaussian use the extent in the first step.
  if (start.inlier_width() == 0 || start.inlier_height() == 0) {
    start.set_inlier_width(state.width());
    start.set_inlier_height(state.height());
  }
}

// Returns a copy, and a plain untracked state for a frame outside the window. The step's vectors
// are removed unless the options ask for them.
MotionBoxState MotionBox::StateAtFrame(int frame) const {
  const int index = frame - queue_start_;
  if (index < 0 || index >= static_cast<int>(states_.size())) {
    MotionBoxState untracked;
    untracked.set_track_status(MotionBoxState::BOX_UNTRACKED);
    return untracked;
  }
  MotionBoxState state = states_[index];
  if (!options_.return_internal_state()) state.clear_internal();
  return state;
}

// The caller must keep first to first + count - 1 inside states_; there is no bounds check here.
int MotionBox::CountFailures(int first, int count) const {
  int failures = 0;
  for (int i = first; i < first + count; ++i) {
    const MotionBoxState& s = states_[i];
    // The sign of the disparity tells slower from faster and is dropped. A disparity of -1 with
    // prior weight 0.9 counts as a failure, the same disparity with prior weight 0.5 does not.
    if (std::abs(static_cast<double>(s.motion_disparity())) * s.prior_weight() > 0.8f) {
      ++failures;
    }
  }
  return failures;
}

bool MotionBox::TrackStep(int from_frame, const MotionVectorFrame& motion_vectors,
                          bool forward) {
  // The state of from_frame must be in the window and tracked (read in
  // place rather than through a copy of StateAtFrame).
  const int e = from_frame - queue_start_;
  const int size = static_cast<int>(states_.size());
  if (e < 0 || e >= size || !IsTracked(states_[e])) return false;

  MotionBoxState next;
  if (motion_vectors.is_duplicated) {
    // A repeated frame has no new motion, so the box stays put. The status still counts as
    // tracked, and the next step can start from this state.
    next = states_[e];
    next.set_track_status(MotionBoxState::BOX_DUPLICATED);
  } else {
    // At most 10 neighbouring states, nearest first.
    std::vector<const MotionBoxState*> history;
    if (forward) {
      // These pointers stay valid because states_ is not changed until the step is done.
      for (int i = e - 1; i >= std::max(0, e - 10); --i) history.push_back(&states_[i]);
    } else {
      for (int i = e + 1; i <= std::min(e + 10, size - 1); ++i) history.push_back(&states_[i]);
    }
    // The step never reads the previous step's vectors: keep them out of
    // the state copies the step makes.
    MotionBoxState& from = states_[e];
    std::unique_ptr<MotionBoxInternalState> internal(
        from.has_internal() ? from.release_internal() : nullptr);
    TrackStepScaled(from, motion_vectors, history, &next);
    // Puts the vectors back, so StateAtFrame can still return them for this frame.
    if (internal != nullptr) from.set_allocated_internal(internal.release());
  }

  // A failed step leaves the window as it was: next is dropped and nothing is stored for the new
  // frame.
  if (!IsTracked(next)) {
    LOG_IF(WARNING, log_tracking_errors) << "Tracking error at " << from_frame
                                         << " status : "
                                         << TrackStatusName(next.track_status());
    return false;
  }

  const int g = options_.max_track_failures();
  int n;
  bool verify;
  if (forward) {
    n = e + 1;
    // Stepping onto a frame that already has a state replaces that state; later states in the
    // window are not touched.
    if (n < size) {
      states_[n] = std::move(next);
    } else {
      states_.push_back(std::move(next));
    }
    verify = n >= g;
    // Looks at the new state and the g before it. With g = 10 these are 11 states, and the step
    // fails once 10 of them are failures.
    if (verify && CountFailures(n - g, g + 1) < g) verify = false;
  } else {
    n = e - 1;
    if (n < 0) {
      states_.push_front(std::move(next));
      // The new state took index 0, so the window now starts one frame earlier. Without this, all
      // later lookups would be off by one.
      --queue_start_;
      n = 0;
    } else {
      states_[n] = std::move(next);
    }
    verify = static_cast<int>(states_.size()) > n + g + 1;
    // Same test as in the forward case, on the new state and the g states after it, which were
    // tracked before it in this direction.
    if (verify && CountFailures(n, g + 1) < g) verify = false;
  }
  if (verify) {
    LOG_IF(INFO, log_tracking_errors) << "Tracking failed during max track failure "
                                         "verification.";
    // The state stays in the window but is marked, so a further step from this frame returns false
    // at once.
    states_[n].set_track_status(MotionBoxState::BOX_UNTRACKED);
    return false;
  }
  return true;
}

void MotionBox::TrackStepScaled(const MotionBoxState& state,
                                const MotionVectorFrame& motion_vectors,
                                const std::vector<const MotionBoxState*>& history,
                                MotionBoxState* result) const {
  // Stored velocities are per nominal frame. For a frame lasting twice as long f is 2, and the
  // expected displacement doubles. The duration must not be 0, because the result is divided by f
  // again.
  const float f = motion_vectors.duration_ms / kNominalFrameDurationMs;
  const Vector2_f scales = AspectScales(motion_vectors.aspect_ratio);
  MotionBoxState scaled = state;
  ScaleVelocity(f, &scaled);
  ScaleState(scales, &scaled);

  // The history is passed without scaling. This works because the step reads just inlier sums and
  // outlier ids from it, which have no unit; reading a position or velocity there would need the
  // scaling first.
  TrackStepCore(scaled, motion_vectors, history, f, result);

  MotionBoxState& o = *result;
  // Returns to velocities per nominal frame and to frame coordinates, the units in which states
  // are stored.
  ScaleVelocity(1.0f / f, &o);
  ScaleState({1.0f / scales.x, 1.0f / scales.y}, &o);

  // Lost when more than 30 % of the box lies beyond a frame edge while it
  // moves further out.
  if (Norm(Velocity(o)) > 0.003f * f) {
    // The speed test keeps a box that rests partly outside. With width 0.2 a box is lost below x =
    // -0.06 when moving left, or above x = 0.86 when moving right.
    const float h = 0.0015f * f;
    if ((o.pos_x() < -0.3f * o.width() && o.dx() < -h) ||
        (o.pos_y() < -0.3f * o.height() && o.dy() < -h) ||
        (o.pos_x() > 1 - 0.7f * o.width() && o.dx() > h) ||
        (o.pos_y() > 1 - 0.7f * o.height() && o.dy() > h)) {
      o.set_track_status(MotionBoxState::BOX_UNTRACKED);
    }
  }
}

void MotionBox::ExpandedBox(const MotionBoxState& state, Vector2_f* top_left,
                            Vector2_f* bottom_right, float* expansion) const {
  MotionBoxBounds(state, top_left, bottom_right);
  // The margin follows twice the speed, capped at a quarter of the diagonal, but is never below
  // the configured size. A 0.3 x 0.4 box has diagonal 0.5, so a speed of 0.1 asks for 0.2 and gets
  // 0.125.
  const float m = std::max(
      options_.expansion_size(),
      std::min(2 * Norm(Velocity(state)), 0.25f * std::hypot(state.width(), state.height())));
  *top_left = *top_left - Vector2_f{m, m};
  *bottom_right = *bottom_right + Vector2_f{m, m};
  *expansion = m;
}

void MotionBox::TrackStepCore(const MotionBoxState& in, const MotionVectorFrame& frame,
                              const std::vector<const MotionBoxState*>& history,
                              float duration_factor, MotionBoxState* result) const {
  MotionBoxState& out = *result;
  // Starting from a copy means that the early returns below hand back whatever they do not set,
  // including the tracked status of the input.
  out = in;
  const Vector2_f domain = AspectScales(frame.aspect_ratio);

  Vector2_f top_left, bottom_right;
  float expansion = 0;
  ExpandedBox(in, &top_left, &bottom_right, &expansion);
  // Clamping to the frame collapses a box that lies wholly outside, and the test below then
  // reports it as empty.
  top_left = {std::clamp(top_left.x, 0.0f, domain.x), std::clamp(top_left.y, 0.0f, domain.y)};
  bottom_right = {std::clamp(bottom_right.x, 0.0f, domain.x),
                  std::clamp(bottom_right.y, 0.0f, domain.y)};
  if (bottom_right.x <= top_left.x || bottom_right.y <= top_left.y || in.width() < 0.001f ||
      in.height() < 0.001f) {
    out.set_track_status(MotionBoxState::BOX_EMPTY);
    return;
  }

  const std::vector<MotionVector>& vectors = frame.motion_vectors;
  // The sort order is by x first, so the range found here limits x alone. SelectVectors still has
  // to test y.
  const int start = static_cast<int>(
      std::lower_bound(vectors.begin(), vectors.end(), top_left, PositionLess) -
      vectors.begin());
  const int end = static_cast<int>(
      std::lower_bound(vectors.begin(), vectors.end(), bottom_right, PositionLess) -
      vectors.begin());
  const Vector2_f prev_velocity = Velocity(in);
  const Homography& background = frame.background_model;
  const Vector2_f center = MotionBoxCenter(in);
  // How far the camera model moves the box centre. Vectors hold the object's motion apart from
  // this, so the two are added when the box is moved.
  const Vector2_f camera_shift = ProjectPointByHomography(background, center) - center;
  if (start >= end) {
    // A fast box without vectors cannot be placed: its own motion is unknown, and the camera
    // accounts for just a part of it.
    if (Norm(prev_velocity) > 0.003f * duration_factor) {
      out.set_track_status(MotionBoxState::BOX_NO_FEATURES);
      return;
    }
    // Slow and without vectors: the box moves with the camera.
    out.set_pos_x(out.pos_x() + camera_shift.x);
    out.set_pos_y(out.pos_y() + camera_shift.y);
    ApplyCameraScaleRotation(in, background, &out);
    return;
  }

  const bool valid_background = frame.valid_background_model;
  std::vector<const MotionVector*> selected;
  std::vector<float> prior_weights;
  // The list may come back empty even though start < end, when y or the rotated sides reject
  // everything. num_strong is then 0 and the estimation is skipped.
  const int num_strong = SelectVectors(vectors, start, end, top_left, bottom_right, in,
                                       valid_background, duration_factor, expansion,
                                       frame.match_by_position, history, &selected,
                                       &prior_weights);

  Vector2_f provisional;
  // The prior weights sum to 1, so this is a weighted mean of the total motion, camera included.
  // Only its length is used, to set the error scales.
  for (size_t i = 0; i < selected.size(); ++i) {
    provisional = provisional + (selected[i]->background + selected[i]->object) * prior_weights[i];
  }
  const float magnitude = std::max(Norm(provisional), Norm(prev_velocity) * in.prior_weight());
  Vector2_f irls_scale{1, 1};
  // Larger motions are allowed larger errors: 10 % of the motion along its direction and 25 %
  // across it, with a floor of 0.00125. For a magnitude of 0.05 the scales are 0.25 and 0.1, so an
  // error along the motion weighs more than the same error across it.
  if (0.1f * magnitude > 0.00125f) irls_scale.x = 0.00125f / (0.1f * magnitude);
  if (0.25f * magnitude > 0.00125f) irls_scale.y = 0.00125f / (0.25f * magnitude);

  InitializeIrlsWeights(selected, irls_scale, &prior_weights);

  // Copied after the initialization above, so the iteration starts from the adjusted weights,
  // while prior_weights stays fixed as the numerator.
  std::vector<float> irls_weights = prior_weights;
  // Without a strong vector, the box continues with its previous velocity.
  Vector2_f translation = prev_velocity;
  if (num_strong >= 1) {
    EstimateTranslation(selected, prior_weights, irls_scale, &irls_weights, &translation);
  }

  float discrimination = in.background_discrimination();
  if (valid_background) {
    const float low = options_.background_discrimination_low_level();
    const float high = options_.background_discrimination_high_level();
    // Grows from 0 to 1 as the object's motion relative to the background passes from the low to
    // the high level. Without a valid background the old value is kept, as the motion cannot be
    // told apart.
    discrimination = Clamp01((Norm(translation) - low) / (high - low));
  }

  std::vector<Vector2_f> grid_positions;
  ComputeGridPositions(top_left, bottom_right, selected, &grid_positions);

  std::vector<float> inlier_weights, inlier_density;
  int continued = 0, swapped = 0;
  float motion_inliers = 0, kinetic_average = 0;
  ClassifyInliers(discrimination, in, selected, grid_positions, prior_weights, irls_weights,
                  &out, &inlier_weights, &inlier_density, &continued, &swapped,
                  &motion_inliers, &kinetic_average);

  const int num_previous = in.inlier_ids_size();
  // With no earlier inliers, these values pass the loss test below, so a new track is not dropped
  // for lack of a memory.
  float continued_ratio = 1;
  float swapped_ratio = 0;
  if (num_previous > 0) {
    continued_ratio = static_cast<float>(continued) / num_previous;
    swapped_ratio = static_cast<float>(swapped) / num_previous;
  }

  if (num_strong >= 1) {
    // The continued-inlier count goes where a ratio would fit; see
    // MotionDisparity.
    out.set_motion_disparity(MotionDisparity(in, irls_scale, out.inlier_ids_size(),
                                             valid_background ? translation : prev_velocity,
                                             static_cast<float>(continued)));
  } else {
    out.set_motion_disparity(1.0f);
  }

  // motion_inliers is a sum of prior weights. It can save a track whose ids were replaced: 10 of
  // 100 ids continued give 0.1, below the limit, but motion inliers of 0.3 keep it.
  continued_ratio = std::max(continued_ratio, motion_inliers);
  if (continued_ratio < 0.15f || std::abs(out.motion_disparity()) >= 1 ||
      swapped_ratio >= 2.5f) {
    // The track is taken as lost for this step: the memory is emptied and the box continues with
    // its old velocity. The status stays tracked, while the disparity of 1 lets TrackStep count
    // the failure.
    out.clear_inlier_ids();
    out.clear_inlier_length();
    out.clear_inlier_positions();
    out.clear_outlier_ids();
    out.clear_outlier_positions();
    out.set_motion_disparity(1.0f);
    // Must come before the sum below. Zero weights give an inlier sum and ratio of 0, and
    // InlierCenterAndExtent then takes its fallback.
    std::fill(inlier_weights.begin(), inlier_weights.end(), 0.0f);
    discrimination = in.background_discrimination();
    translation = prev_velocity;
  }

  float inlier_sum = 0;
  for (float q : inlier_weights) inlier_sum += q;
  out.set_inlier_sum(inlier_sum);
  out.set_background_discrimination(discrimination);
  const float disparity = std::abs(out.motion_disparity());
  // The energy follows the inliers' speed upwards at once but falls no faster than the decay
  // factor. At disparity 1 the new measurement contributes nothing.
  out.set_kinetic_energy(std::max(options_.kinetic_energy_decay() * in.kinetic_energy(),
                                  (1 - disparity) * kinetic_average));

  // The ratio is taken against the best recent sum, not just the last one, so a slow loss of
  // inliers over several frames still shows.
  float max_sum = in.inlier_sum();
  for (const MotionBoxState* h : history) max_sum = std::max(max_sum, h->inlier_sum());
  out.set_inlier_ratio(max_sum > 0 ? out.inlier_sum() / (max_sum + 0.001f) : 0.0f);
  const bool stable = out.inlier_ratio() > 0.85f && out.inlier_ratio() < 1.15f;
  if (!stable && valid_background) {
    // When the inlier count is unsteady, a high disparity pulls the result towards the old
    // velocity: 0.5 goes halfway. The cap leaves at least a fifth of the measured translation.
    translation = Lerp(translation, prev_velocity, std::min(disparity, 0.8f));
  }

  out.set_pos_x(out.pos_x() + camera_shift.x + translation.x);
  out.set_pos_y(out.pos_y() + camera_shift.y + translation.y);
  ApplyCameraScaleRotation(in, background, &out);

  // The step's vectors, in frame coordinates.
  const float inv_sx = 1.0f / domain.x;
  const float inv_sy = 1.0f / domain.y;
  // Must be filled before UpdateSpatialPrior, which reads these vectors and their scores back from
  // out.
  MotionBoxInternalState* internal = out.mutable_internal();
  internal->Clear();
  const std::vector<float>& stored_weights =
      options_.internal_state_inlier_weights() ? inlier_weights : prior_weights;
  const size_t num_vectors = selected.size();
  CHECK(num_vectors == stored_weights.size());
  for (size_t i = 0; i < num_vectors; ++i) {
    const MotionVector& v = *selected[i];
    internal->add_pos_x(v.pos.x * inv_sx);
    internal->add_pos_y(v.pos.y * inv_sy);
    internal->add_dx(v.object.x * inv_sx);
    internal->add_dy(v.object.y * inv_sy);
    internal->add_camera_dx(v.background.x * inv_sx);
    internal->add_camera_dy(v.background.y * inv_sy);
    internal->add_track_id(v.track_id);
    internal->add_inlier_score(stored_weights[i]);
  }

  // Goes in as the least sum of inlier weights needed for a measured centre, and comes back as the
  // density-weighted sum that is tested against 30 below.
  float weighted_sum = 2.0f;
  Vector2_f inlier_center, inlier_extent;
  // out has already moved to the new frame, which matches the vectors' next positions. Its inlier
  // centre is still the old one here and serves the fallback.
  InlierCenterAndExtent(selected, inlier_weights, inlier_density, out, &weighted_sum,
                        &inlier_center, &inlier_extent);

  const Vector2_f previous_center = InlierCenter(in);
  const float shift =
      Norm(inlier_center - previous_center) / std::hypot(in.width(), in.height());
  // The share of the old centre grows with the shift in box diagonals, so small moves are followed
  // and jumps are damped. A shift of 0.1 at prior weight 1 keeps 10 % of the old centre; the cap
  // runs from 0.95 without discrimination to 0.6 with full discrimination.
  const float tau = std::min(shift, 0.6f * discrimination + 0.95f * (1 - discrimination)) *
                    in.prior_weight();
  const Vector2_f new_center = Lerp(inlier_center, previous_center, tau);
  out.set_inlier_center_x(new_center.x);
  out.set_inlier_center_y(new_center.y);

  // The extent needs far more support than the centre. At prior weight 1 it keeps 85 % of its old
  // value under full discrimination, and does not change at all under none.
  if (weighted_sum > 30) {
    const float keep = static_cast<float>(
        static_cast<double>(in.prior_weight()) *
        (0.85 * discrimination + (1.0 - static_cast<double>(discrimination))));
    const Vector2_f extent =
        Lerp(inlier_extent, {in.inlier_width(), in.inlier_height()}, keep);
    out.set_inlier_width(extent.x);
    out.set_inlier_height(extent.y);
  }

  // Pulls towards the inlier centre set above and moves the box, so it has to run after the centre
  // update and before the spatial prior, which uses the box position.
  ApplySpringForce(discrimination, &out);
  if (options_.use_spatial_prior()) UpdateSpatialPrior(discrimination, &out);

  // omega is the share of the old velocity: 0 when the inlier count is steady, so the measurement
  // is taken over at once, and 1 without a valid background, so the velocity stays as it was.
  float omega = stable ? 0.0f : options_.velocity_update_weight() * in.prior_weight();
  if (!valid_background) omega = 1;
  const Vector2_f velocity = translation * (1 - omega) + prev_velocity * omega;
  out.set_dx(velocity.x);
  out.set_dy(velocity.y);

  const float increase = options_.prior_weight_increase();
  // Trust in the past rises by one increment per frame with a valid background and falls by the
  // same amount without one, within 0 to 1.
  out.set_prior_weight(valid_background ? std::min(in.prior_weight() + increase, 1.0f)
                                        : std::max(in.prior_weight() - increase, 0.0f));
  out.set_track_status(MotionBoxState::BOX_TRACKED);
}

void MotionBox::ApplyCameraScaleRotation(const MotionBoxState& state,
                                         const Homography& background,
                                         MotionBoxState* out) const {
  const TrackStepOptions::ScaleRotationMode mode = options_.scale_rotation_mode();
  if (mode == TrackStepOptions::TRANSLATION_ONLY) return;
  // Uses the corners from before the step, because the background model maps positions of that
  // frame.
  const std::array<Vector2_f, 4> corners = MotionBoxCorners(state);
  const Vector2_f center = MotionBoxCenter(state);
  std::array<Vector2_f, 4> source, target;
  for (int i = 0; i < 4; ++i) {
    // Both point sets are taken relative to the old centre, so scale and rotation act about it.
    // The fitted translation is not used, since the caller has already added the camera shift.
    source[i] = corners[i] - center;
    target[i] = ProjectPointByHomography(background, corners[i]) - center;
  }
  const SimilarityModel similarity =
      LinearSimilarityToSimilarity(FitSimilarityTransform(source, target));
  if (mode == TrackStepOptions::WITH_CAMERA_SCALE ||
      mode == TrackStepOptions::WITH_CAMERA_SCALE_AND_ROTATION) {
    // The camera's factor accumulates over the steps: a scale of 2 under a zoom of 1.1 becomes
    // 2.2. Width and height stay as they were.
    out->set_scale(out->scale() * similarity.scale());
  }
  if (mode == TrackStepOptions::WITH_CAMERA_ROTATION ||
      mode == TrackStepOptions::WITH_CAMERA_SCALE_AND_ROTATION) {
    out->set_rotation(out->rotation() + similarity.rotation());
  }
}

void MotionBox::ApplySpringForce(float background_discrimination,
                                 MotionBoxState* out) const {
  const float dead_zone = options_.inlier_center_relative_distance();
  // Capped at 1, so one step can at most bring the box to the edge of the dead zone and cannot
  // overshoot. Without discrimination the force is 0.
  const float force =
      std::min(options_.inlier_spring_force() * std::max(background_discrimination, 0.0f), 1.0f);
  const Vector2_f center = MotionBoxCenter(*out);
  const Vector2_f target = InlierCenter(*out);
  const float dx = target.x - center.x;
  // Only the part beyond the dead zone pulls. With a relative distance of 0.25, a width of 0.2 and
  // an offset of 0.08, the zone is 0.05 and the excess 0.03.
  const float ex = std::abs(dx) - out->width() * dead_zone;
  if (ex > 0) out->set_pos_x(out->pos_x() + (dx > 0 ? 1.0f : -1.0f) * ex * force);
  const float dy = target.y - center.y;
  const float ey = std::abs(dy) - out->height() * dead_zone;
  if (ey > 0) out->set_pos_y(out->pos_y() + (dy > 0 ? 1.0f : -1.0f) * ey * force);
}

void MotionBox::UpdateSpatialPrior(float background_discrimination,
                                   MotionBoxState* out) const {
  const int grid_size = out->spatial_prior_grid_size();
  const float g = background_discrimination;
  // The share of the old grid, from 0.98 with no discrimination down to 0.85 with full
  // discrimination: the clearer the motion, the faster the grid adapts.
  const float gamma = static_cast<float>(0.85 * g + 0.98 * (1.0 - static_cast<double>(g)));
  const std::vector<float> old_confidence(out->spatial_confidence().begin(),
                                          out->spatial_confidence().end());
  const std::vector<float> old_prior(out->spatial_prior().begin(), out->spatial_prior().end());
  CHECK(old_confidence.size() == old_prior.size());
  CHECK(old_confidence.empty() || grid_size * grid_size == old_confidence.size())
      << "Empty or priors of constant size expected";

  const int num_cells = grid_size * grid_size;
  std::vector<float> confidence(num_cells, 0.0f);
  std::vector<float> prior(num_cells, 0.0f);
  // The internal vectors are in frame coordinates while out is still in the
  // aspect-corrected domain here; the grid mixes the two.
  const MotionBoxInternalState& internal = out->internal();
  for (int j = 0; j < internal.pos_x_size(); ++j) {
    const MotionVector v = InternalMotionVector(internal, j);
    const Vector2_f p = v.NextPosition();
    const float weight = internal.inlier_score(j);
    // Vectors outside the box are clamped to its border cells and not dropped.
    const Vector2_f grid_pos{Clamp01((p.x - out->pos_x()) / out->width()) * (grid_size - 1),
                             Clamp01((p.y - out->pos_y()) / out->height()) * (grid_size - 1)};
    // Clamping already bounds the position, so what these checks catch is a NaN or a grid size
    // below 1, before either turns into a cell index.
    CHECK(grid_pos.x >= 0) << p.x << ", " << out->pos_x();
    CHECK(grid_pos.y >= 0);
    CHECK(grid_pos.x <= grid_size - 1);
    CHECK(grid_pos.y <= grid_size - 1);
    ForBilinearCells(grid_pos, grid_size, [&](int cell, float w) {
      // confidence adds up the inlier scores, prior just the presence of vectors. A cell with many
      // low-score vectors therefore has a high prior and a low confidence.
      confidence[cell] += w * weight;
      prior[cell] += w;
    });
  }

  float prior_sum = 0;
  float change_sum = 0;
  for (int k = 0; k < num_cells; ++k) {
    // Two full votes saturate a cell; more vectors in the same place add nothing.
    float conf = std::min(0.5f * confidence[k], 1.0f);
    float pri = std::min(0.5f * prior[k], 1.0f);
    if (!old_confidence.empty()) {
      // Differences up to 0.2 are taken as noise and do not count as change.
      const float change = std::max(std::abs(conf - old_confidence[k]) - 0.2f, 0.0f);
      const float w = pri * (1 - gamma);
      const float x = gamma * old_prior[k];
      const float sum = w + x;
      const float inv = sum > 0 ? 1.0f / sum : 1.0f;
      prior_sum += pri;
      change_sum += change * pri;
      // Mixes new and old by w and x. A cell without vectors has w = 0: its confidence stays the
      // same and its prior shrinks by gamma. With neither new nor old evidence, both become 0.
      conf = (conf * w + old_confidence[k] * x) * inv;
      pri = (pri * w + x * x) * inv;
    }
    confidence[k] = conf;
    prior[k] = pri;
  }
  out->clear_spatial_confidence();
  out->clear_spatial_prior();
  for (int k = 0; k < num_cells; ++k) {
    out->add_spatial_confidence(confidence[k]);
    out->add_spatial_prior(prior[k]);
  }
  // Averages the changes weighted by the new prior, so cells without vectors have no say. On the
  // first update there is no old grid, both sums are 0, and so is the result.
  out->set_confidence_change(std::sqrt(change_sum * (prior_sum > 0 ? 1.0f / prior_sum : 1.0f)));
}

void MotionBox::SpatialGaussian(const MotionBoxState& state, const Vector2_f& inv_box_domain,
                                float* spatial_gauss_x, float* spatial_gauss_y) const {
  CHECK(spatial_gauss_x);
  CHECK(spatial_gauss_y);
  const float sigma = options_.spatial_sigma();
  // Only the horizontal spread adapts to the inlier extent.
  const float sigma_x = std::max(
      sigma, state.inlier_width() * inv_box_domain.x * 0.5f * state.prior_weight() / 1.65f);
  *spatial_gauss_x = -0.5f / (sigma_x * sigma_x);
  *spatial_gauss_y = -0.5f / (sigma * sigma);
}

int MotionBox::SelectVectors(const std::vector<MotionVector>& motion_vectors, int start,
                             int end, const Vector2_f& top_left,
                             const Vector2_f& bottom_right, const MotionBoxState& state,
                             bool use_motion, float duration_factor, float expansion,
                             bool by_position,
                             const std::vector<const MotionBoxState*>& history,
                             std::vector<const MotionVector*>* vectors,
                             std::vector<float>* weights) const {
  CHECK(weights);
  CHECK(vectors);
  const Vector2_f box_domain{state.scale() * state.width(), state.scale() * state.height()};
  CHECK(box_domain.x > 0.0f);
  CHECK(box_domain.y > 0.0f);
  const Vector2_f inv_box_domain{1.0f / box_domain.x, 1.0f / box_domain.y};

  const float rotation = state.rotation();
  // Below 0.01 radians the box is treated as upright, which saves the line tests and the rotation
  // of each offset.
  const bool rotated = std::abs(rotation) > 0.01f;
  std::array<Line_f, 4> lines;
  if (rotated) lines = MotionBoxLines(state);
  // Rotates by the opposite angle, taking offsets from the frame's axes to the box's own axes,
  // where the Gaussian is defined.
  const float cos_r = std::cos(-rotation);
  const float sin_r = std::sin(-rotation);

  const float prior_weight = state.prior_weight();
  // The weights are centred up to halfway between the box centre and the inlier centre; with no
  // prior, on the box centre alone.
  const Vector2_f prior_center =
      Lerp(MotionBoxCenter(state), InlierCenter(state), std::min(prior_weight, 0.5f));

  // Remembered inliers and outliers, by id or by position.
  absl::flat_hash_map<uint32_t, uint32_t> inlier_ids;
  absl::flat_hash_set<uint32_t> outlier_ids;
  std::vector<Vector2_f> inlier_positions;
  std::vector<Vector2_f> outlier_positions;
  if (!by_position) {
    inlier_ids = InlierIdMap(state);
    size_t num_outliers = state.outlier_ids_size();
    // By id, outliers from the whole history count. By position, only those of the current state
    // do, as older positions no longer match where the vectors are.
    for (const MotionBoxState* h : history) num_outliers += h->outlier_ids_size();
    outlier_ids.reserve(num_outliers);
    outlier_ids.insert(state.outlier_ids().begin(), state.outlier_ids().end());
    for (const MotionBoxState* h : history) {
      outlier_ids.insert(h->outlier_ids().begin(), h->outlier_ids().end());
    }
  } else {
    inlier_positions = ReadPositions(state.inlier_positions());
    outlier_positions = ReadPositions(state.outlier_positions());
  }

  vectors->clear();
  std::vector<bool> is_inlier;
  std::vector<bool> is_outlier;
  int num_inliers = 0;
  for (int i = start; i < end; ++i) {
    const MotionVector& v = motion_vectors[i];
    // start and end limit x alone, so y is tested here.
    if (v.pos.y < top_left.y || v.pos.y > bottom_right.y) continue;
    if (rotated) {
      bool outside = false;
      // The bounding rectangle of a rotated box includes corners outside it. A vector farther than
      // the expansion from any side is dropped.
      for (const Line_f& line : lines) outside = outside || line.Eval(v.pos) > expansion;
      if (outside) continue;
    }
    // Stores a pointer into the frame's vectors, so the result is valid only as long as the frame
    // is unchanged.
    vectors->push_back(&v);
    const bool inlier =
        inlier_ids.count(IdKey(v.track_id)) > 0 || NearAny(v.pos, inlier_positions);
    const bool outlier =
        outlier_ids.count(IdKey(v.track_id)) > 0 || NearAny(v.pos, outlier_positions);
    is_inlier.push_back(inlier);
    is_outlier.push_back(outlier);
    if (inlier) ++num_inliers;
  }

  const float prev_speed = Norm(Velocity(state));
  // The speed term gets at least a fifth of the prior weight and more after a step with high
  // disparity. A new box with prior weight 0 relies on position alone.
  const float motion_mix = std::max(std::abs(state.motion_disparity()), 0.2f) * prior_weight;
  const float motion_sigma =
      std::max(options_.min_motion_sigma(), prev_speed * options_.relative_motion_sigma());
  const float low_energy = duration_factor * options_.low_kinetic_energy();
  const float high_energy = duration_factor * options_.high_kinetic_energy();
  const float kinetic =
      Clamp01((state.kinetic_energy() - low_energy) / (high_energy - low_energy));
  // 10 inliers or fewer give 0, and 30 or more give 1.
  const float inlier_share = Clamp01((num_inliers - 10) / 20.0f);
  // Fast vectors are favoured, and slow ones held back, only for a box that
  // has shown motion of its own. A new box (no prior yet, no kinetic energy)
  // would otherwise pass both tests at 0 >= 0 and, on a still camera, follow
  // any small object that moves through it.
  const bool moves_itself = kinetic > 0;
  float gauss_x = 0;
  float gauss_y = 0;
  SpatialGaussian(state, inv_box_domain, &gauss_x, &gauss_y);

  const size_t num_vectors = vectors->size();
  weights->clear();
  weights->reserve(num_vectors);
  int num_strong = 0;
  // The integer part of 1 + 9 prior_weight: from 1 to 10.
  const float accel = static_cast<float>(static_cast<int>((1 - prior_weight) + 10 * prior_weight));
  for (size_t i = 0; i < num_vectors; ++i) {
    const MotionVector& v = *(*vectors)[i];
    Vector2_f o = v.pos - prior_center;
    if (rotated) o = {cos_r * o.x - sin_r * o.y, sin_r * o.x + cos_r * o.y};
    const float ox = o.x * inv_box_domain.x;
    const float oy = o.y * inv_box_domain.y;
    float w = static_cast<float>(std::exp(static_cast<double>(gauss_x * ox * ox + gauss_y * oy * oy)));
    const float object_speed = Norm(v.object);
    if (use_motion) {
      // Compares speeds, not directions: a vector as fast as the box's last motion scores 1
      // whichever way it points.
      const float diff = prev_speed - object_speed;
      const float motion_weight = static_cast<float>(
          std::exp(static_cast<double>(-0.5f / (motion_sigma * motion_sigma) * diff * diff)));
      w = w * (1 - motion_mix) + motion_mix * motion_weight;
    }

    float boost = 1;
    if (is_inlier[i]) {
      // Known inliers get a boost of 20 when the box is slow or has many of them, and down to 5
      // when it is fast with few. A kinetic value of 0.25 and no share gives 12.5.
      const float tau = std::max(std::max(1 - 2 * kinetic, 0.0f), inlier_share);
      boost = 20 * tau + 5 * (1 - tau);
    }
    if (moves_itself && kinetic >= 0.8f * prior_weight && object_speed > high_energy &&
        !is_outlier[i]) {
      // Fast vectors gain up to another factor of 50. An inlier could reach 1000 this way, which
      // the cap below holds at 100.
      boost *= 5 * accel;
    }
    float penalty = 1;
    if (!is_inlier[i]) {
      // A remembered outlier is divided by 20, unless it is a remembered inlier as well: that
      // membership wins.
      penalty = is_outlier[i] ? 20 : 1;
      if (moves_itself && kinetic >= prior_weight && object_speed < low_energy) {
        penalty *= 2 * accel;
      }
      penalty = std::min(penalty, 100.0f);
    }
    boost = std::min(boost, 100.0f);
    w = (boost / penalty) * w;
    // Counted before the normalization, so the limit means the same whatever the number of
    // vectors.
    if (w >= 0.1f) ++num_strong;
    weights->push_back(w);
  }

  CHECK(num_vectors == weights->size());
  CHECK(vectors->size() == is_inlier.size());
  CHECK(vectors->size() == is_outlier.size());
  float sum = 0;
  for (float w : *weights) sum += w;
  // If all weights are 0, they are left at 0, which avoids a division by zero.
  if (sum > 0) {
    const float inv_sum = 1.0f / sum;
    for (float& w : *weights) w *= inv_sum;
  }
  return num_strong;
}

// Finds the group of vectors that move alike and carry the most prior weight, then pushes the rest
// out of the starting weights. This keeps the first mean of EstimateTranslation from falling
// between two motions.
void MotionBox::InitializeIrlsWeights(const std::vector<const MotionVector*>& vectors,
                                      const Vector2_f& irls_scale,
                                      std::vector<float>* weights) const {
  const TrackStepOptions::IrlsInitialization& init = options_.irls_initialization();
  const int n = static_cast<int>(vectors.size());
  // When switched off, the weights pass through unchanged.
  if (!init.activated() || n == 0) return;
  CHECK(static_cast<int>(weights->size()) == n);

  // Seeded anew on every call: the same vectors give the same weights.
  RandomIndexDraw draw;
  const float cutoff = init.cutoff() * init.cutoff();
  std::vector<int> kept(n);
  // Begins with all vectors, so if no round scores above 0, none is pushed out.
  for (int i = 0; i < n; ++i) kept[i] = i;
  float best_score = 0;
  std::vector<int> hypothesis;
  for (int round = 0; round < init.rounds(); ++round) {
    // Each round takes the motion of one drawn vector as its guess and collects the vectors close
    // to it, measured relative to that motion's own direction.
    const Vector2_f& center = vectors[draw.Draw(n)]->object;
    const Matrix2_f metric = AnisotropicMetric(irls_scale, center);
    hypothesis.clear();
    float score = 0;
    for (int j = 0; j < n; ++j) {
      if (Norm(metric * (vectors[j]->object - center)) < cutoff) {
        hypothesis.push_back(j);
        score += (*weights)[j];
      }
    }
    if (score > best_score) {
      best_score = score;
      // Swapping avoids a copy. hypothesis now holds the former best list and is cleared when the
      // next round starts.
      kept.swap(hypothesis);
    }
  }

  std::vector<bool> in_kept(n, false);
  std::vector<float> kept_weights;
  kept_weights.reserve(kept.size());
  for (int j : kept) {
    in_kept[j] = true;
    kept_weights.push_back((*weights)[j]);
  }
  for (int j = 0; j < n; ++j) {
    // Very small but not 0, so these vectors still have a place in the sums. In the last pass of
    // EstimateTranslation the numerator is 1, so one that fits the result can still regain full
    // weight.
    if (!in_kept[j]) (*weights)[j] = 1e-10f;
  }
  if (kept_weights.empty()) return;
  const size_t mid = static_cast<size_t>(kept_weights.size() * 0.5);
  // Reorders only the copied weights; the indices in kept stay in step with the vectors. For an
  // even count the larger of the two middle values is used: the third smallest of four.
  std::nth_element(kept_weights.begin(), kept_weights.begin() + mid, kept_weights.end());
  const float median = kept_weights[mid];
  // Lifts the weaker half of the group to the median, so the group's motion does not rest on a few
  // heavy vectors. The weights no longer sum to 1 after this.
  for (int j : kept) (*weights)[j] = std::max((*weights)[j], median);
}

// Alternates between a weighted mean of the object motions and new weights that fall with each
// vector's distance from that mean, so outliers lose influence from round to round. The weights
// come back as the measure of fit that ClassifyInliers reads.
void MotionBox::EstimateTranslation(const std::vector<const MotionVector*>& vectors,
                                    const std::vector<float>& prior_weights,
                                    const Vector2_f& irls_scale, std::vector<float>* weights,
                                    Vector2_f* translation) const {
  CHECK_NOTNULL(weights);
  CHECK_NOTNULL(translation);
  const size_t num_vectors = vectors.size();
  CHECK(num_vectors == prior_weights.size());
  CHECK(num_vectors == weights->size());
  const int iterations = options_.irls_iterations();
  Vector2_f t;
  for (int i = 1; i <= iterations; ++i) {
    t = {0, 0};
    float sum = 0;
    for (size_t j = 0; j < num_vectors; ++j) {
      t = t + vectors[j]->object * (*weights)[j];
      sum += (*weights)[j];
    }
    // No weight is left to average, and as the weights do not change here, later rounds end the
    // same way.
    if (sum <= 0) continue;
    t = t * (1.0f / sum);
    const Matrix2_f metric = AnisotropicMetric(irls_scale, t);
    for (size_t j = 0; j < num_vectors; ++j) {
      // In the last round the prior is left out, so the returned weights tell how well a vector
      // fits and not where it lies. A scaled error of 0.5 gives about 2, and the small constant
      // limits an exact fit to 1e8.
      const float numerator = i == iterations ? 1.0f : prior_weights[j];
      (*weights)[j] = numerator / (Norm(metric * (vectors[j]->object - t)) + 1e-8f);
    }
  }
  *translation = t;
}

void MotionBox::ClassifyInliers(float background_discrimination, const MotionBoxState& state,
                                const std::vector<const MotionVector*>& vectors,
                                const std::vector<Vector2_f>& grid_positions,
                                const std::vector<float>& prior_weights,
                                const std::vector<float>& irls_weights,
                                MotionBoxState* state_out, std::vector<float>* inlier_weights,
                                std::vector<float>* inlier_density, int* continued_inliers,
                                int* swapped_inliers, float* motion_inliers_out,
                                float* kinetic_average_out) const {
  CHECK(inlier_weights);
  CHECK(inlier_density);
  CHECK(continued_inliers);
  CHECK(swapped_inliers);
  CHECK(motion_inliers_out);
  CHECK(kinetic_average_out);
  CHECK(state_out);
  const size_t num_vectors = vectors.size();
  CHECK(grid_positions.size() == num_vectors);
  CHECK(prior_weights.size() == num_vectors);
  CHECK(irls_weights.size() == num_vectors);

  // Built from the previous state before the output lists are cleared, since run lengths and swaps
  // are measured against it.
  const absl::flat_hash_map<uint32_t, uint32_t> inlier_ids = InlierIdMap(state);
  const absl::flat_hash_set<uint32_t> outlier_ids(state.outlier_ids().begin(),
                                                 state.outlier_ids().end());
  state_out->clear_inlier_ids();
  state_out->clear_inlier_length();
  state_out->clear_inlier_positions();
  state_out->clear_outlier_ids();
  state_out->clear_outlier_positions();
  state_out->mutable_inlier_ids()->Reserve(num_vectors);
  state_out->mutable_inlier_length()->Reserve(num_vectors);
  state_out->mutable_inlier_positions()->Reserve(2 * num_vectors);
  int continued = 0;
  int swapped = 0;
  float density_grid[kGridSize * kGridSize] = {};
  const float prev_speed = Norm(Velocity(state));
  const float prior_weight = state.prior_weight();
  const Vector2_f center = InlierCenter(state);
  // 0.55 on each side makes the region 10 % larger than the inlier extent.
  const float half_width = 0.55f * state.inlier_width();
  const float half_height = 0.55f * state.inlier_height();

  inlier_weights->assign(num_vectors, 0.0f);
  float kinetic_sum = 0;
  float weight_sum = 0;
  float motion_inliers = 0;
  const float low = options_.inlier_low_weight();
  const float high = options_.inlier_high_weight();
  for (size_t i = 0; i < num_vectors; ++i) {
    const MotionVector& v = *vectors[i];
    // Maps the fit linearly to 0 .. 1 between the two configured levels. Above 0.5 a vector is an
    // inlier and below 0.1 an outlier; those between enter neither list, so the next step has no
    // memory of them.
    const float q = Clamp01((irls_weights[i] - low) / (high - low));
    (*inlier_weights)[i] = q;
    // The memory stores where the vector ends, which is where the next step will look for it.
    const Vector2_f next = v.NextPosition();
    if (q > 0.5f) {
      // Counted before the region test below, so an outlier that turned inlier far from the centre
      // adds to the swaps as well.
      if (outlier_ids.count(IdKey(v.track_id)) > 0) ++swapped;
      if (background_discrimination < 0.5f && prior_weight != 0) {
        const bool near_center = v.pos.x >= center.x - half_width &&
                                 v.pos.x <= center.x + half_width &&
                                 v.pos.y >= center.y - half_height &&
                                 v.pos.y <= center.y + half_height;
        // When the box moves much like the background, a good fit says little, so distant vectors
        // are not remembered. They keep their weight q, but add nothing to the density grid.
        if (!near_center) continue;
      }
      ForBilinearCells(grid_positions[i], kGridSize,
                       [&](int cell, float w) { density_grid[cell] += w; });
      // Inliers without a track id count but are not remembered.
      if (v.track_id >= 0) {
        state_out->add_inlier_ids(static_cast<uint32_t>(v.track_id));
        AddQuantizedPosition(next, state_out->mutable_inlier_positions());
        const auto it = inlier_ids.find(static_cast<uint32_t>(v.track_id));
        if (it != inlier_ids.end()) {
          // The run length counts steps in a row: a known id goes up by one, and a new id starts
          // at 1.
          state_out->add_inlier_length(it->second + 1);
          ++continued;
        } else {
          state_out->add_inlier_length(1);
        }
      }
      const float object_speed = Norm(v.object);
      kinetic_sum += object_speed * prior_weights[i];
      weight_sum += prior_weights[i];
      // An inlier agrees with the box's motion within 30 % of its last speed or 0.002, whichever
      // is larger. The prior weight loosens the test: at 0 every inlier passes.
      if (std::abs(object_speed - prev_speed) * prior_weight <
          std::max(0.3f * prev_speed, 0.002f)) {
        motion_inliers += prior_weights[i];
      }
    } else if (q < 0.1f) {
      // Any id is remembered, a negative one as its unsigned value.
      state_out->add_outlier_ids(IdKey(v.track_id));
      // Outliers are stored without a run length; the next step asks only whether they are known.
      AddQuantizedPosition(next, state_out->mutable_outlier_positions());
    }
  }

  // Needs a second pass, because the grid has to hold all inliers before any of them can be
  // compared with its surroundings.
  inlier_density->assign(num_vectors, 0.0f);
  for (size_t i = 0; i < num_vectors; ++i) {
    if ((*inlier_weights)[i] <= 0.5f) continue;
    float h = 0;
    // Reads the grid with the weights used for filling it. An inlier alone in its cells gets the
    // maximum of 2, while ten at one grid point give h = 10 and 0.2 each, so a dense cluster does
    // not dominate the centre.
    ForBilinearCells(grid_positions[i], kGridSize,
                     [&](int cell, float w) { h += density_grid[cell] * w; });
    (*inlier_density)[i] = h > 0 ? 2 * std::min(1.0f / h, 1.0f) : 0.0f;
  }
  *kinetic_average_out = weight_sum > 0 ? kinetic_sum / weight_sum : kinetic_sum;
  *motion_inliers_out = motion_inliers;
  *continued_inliers = continued;
  *swapped_inliers = swapped;
}

// Computes the weighted mean of the inliers' next positions and an extent from their spread.
// min_inlier_sum is a threshold on entry and the density-weighted sum on return. With too few
// inliers, the centre is halfway between box and old inlier centre, and the extent is zero.
void MotionBox::InlierCenterAndExtent(const std::vector<const MotionVector*>& vectors,
                                      const std::vector<float>& weights,
                                      const std::vector<float>& density,
                                      const MotionBoxState& state, float* min_inlier_sum,
                                      Vector2_f* center, Vector2_f* extent) const {
  CHECK(min_inlier_sum);
  CHECK(center);
  CHECK(extent);
  const size_t num_vectors = vectors.size();
  CHECK(num_vectors == weights.size());
  CHECK(num_vectors == density.size());
  Vector2_f top_left, bottom_right;
  MotionBoxBounds(state, &top_left, &bottom_right);

  float sum = 0, sum_x = 0, sum_y = 0, sum_xx = 0, sum_yy = 0, inlier_sum = 0;
  for (size_t i = 0; i < num_vectors; ++i) {
    const Vector2_f n = vectors[i]->NextPosition();
    const bool inside = n.x >= top_left.x && n.x <= bottom_right.x && n.y >= top_left.y &&
                        n.y <= bottom_right.y;
    // Vectors that end outside the moved box count a quarter, so they can shift the centre but
    // hardly lead it.
    const float a = weights[i] * density[i] * (inside ? 1.0f : 0.25f);
    if (a > 0) {
      sum += a;
      sum_x += a * n.x;
      sum_y += a * n.y;
      sum_xx += a * n.x * n.x;
      sum_yy += a * n.y * n.y;
      inlier_sum += weights[i];
    }
  }
  // Tests the plain weights, not the density-weighted ones. Passing it means at least one term was
  // added, so the division by sum below is defined.
  if (inlier_sum > *min_inlier_sum) {
    const float inv = 1.0f / sum;
    *center = {sum_x * inv, sum_y * inv};
    // Rounding may leave a tiny negative variance for a single position.
    const double var_x = std::max(0.0f, sum_xx * inv - center->x * center->x);
    // The extent below is 3.29 standard deviations, twice 1.645, which covers the middle 90 % of a
    // normal distribution.
    const double var_y = std::max(0.0f, sum_yy * inv - center->y * center->y);
    *extent = {static_cast<float>(std::sqrt(var_x) * 3.29),
               static_cast<float>(std::sqrt(var_y) * 3.29)};
  } else {
    *center = Lerp(MotionBoxCenter(state), InlierCenter(state), 0.5f);
    *extent = {0, 0};
  }
  *min_inlier_sum = sum;
}

float MotionBox::MotionDisparity(const MotionBoxState& state, const Vector2_f& irls_scale,
                                 int num_current_inliers, const Vector2_f& motion,
                                 float continued_inliers) const {
  const float prev_speed = Norm(Velocity(state));
  const float speed = Norm(motion);
  // A negative result means that the box has slowed down, a positive one that it has sped up or
  // kept its speed; the size is what callers test against their limits.
  const float sign = speed < prev_speed ? -1.0f : 1.0f;
  const float low = options_.motion_disparity_low_level();
  const float high = options_.motion_disparity_high_level();
  float phi = Clamp01((std::abs(speed - prev_speed) * irls_scale.x - low) / (high - low));
  // The caller passes the continued-inlier count, not a ratio: any count of
  // 1 or more caps phi at 0 or below before the decay floor. The tracker's
  // tuning rests on this.
  phi = std::min(phi, 1 - continued_inliers);
  // A positive disparity from the last step fades by the decay factor instead of vanishing at
  // once. A negative one is no floor above 0, so slowing down is not carried over this way.
  phi = std::max(phi, state.motion_disparity() * options_.disparity_decay());
  // Many inliers vouch for the motion. Up to 20 leave the result alone, 30 cap it at 0.5, and from
  // 40 on it is 0.
  const float lambda = Clamp01((num_current_inliers - 20) / 20.0f);
  return std::min(phi * state.prior_weight(), 1 - lambda) * sign;
}

}  // namespace stabilization
}  // namespace video
