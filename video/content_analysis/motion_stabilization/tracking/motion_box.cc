#include "video/content_analysis/motion_stabilization/tracking/motion_box.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/util/random_index.h"

namespace video {
namespace stabilization {
namespace {

Vector2_f operator+(const Vector2_f& a, const Vector2_f& b) { return {a.x + b.x, a.y + b.y}; }
Vector2_f operator-(const Vector2_f& a, const Vector2_f& b) { return {a.x - b.x, a.y - b.y}; }
Vector2_f operator*(const Vector2_f& a, float s) { return {a.x * s, a.y * s}; }
float Norm(const Vector2_f& v) { return std::hypot(v.x, v.y); }
float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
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
    if (xs[k] < 0 || ys[k] < 0 || xs[k] >= grid_size || ys[k] >= grid_size) continue;
    fn(xs[k] + grid_size * ys[k], ws[k]);
  }
}

// A position coordinate as stored in the inlier memory: times 16383,
// truncated; negative values give 0.
uint32_t QuantizePosition(float v) {
  const float scaled = v * 16383.0f;
  if (!(scaled > 0)) return 0;
  if (scaled >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(scaled);
}

constexpr float kDequantize = 1.0f / 16383.0f;

void AddQuantizedPosition(const Vector2_f& p,
                          google::protobuf::RepeatedField<uint32_t>* positions) {
  positions->Add(QuantizePosition(p.x));
  positions->Add(QuantizePosition(p.y));
}

std::vector<Vector2_f> ReadPositions(const google::protobuf::RepeatedField<uint32_t>& q) {
  std::vector<Vector2_f> out;
  out.reserve(q.size() / 2);
  for (int i = 0; i + 1 < q.size(); i += 2) {
    out.push_back({q.Get(i) * kDequantize, q.Get(i + 1) * kDequantize});
  }
  return out;
}

// Remembered inlier ids with their longest run.
std::unordered_map<uint32_t, uint32_t> InlierIdMap(const MotionBoxState& state) {
  std::unordered_map<uint32_t, uint32_t> ids;
  const int n = std::min(state.inlier_ids_size(), state.inlier_length_size());
  for (int i = 0; i < n; ++i) {
    uint32_t& length = ids[state.inlier_ids(i)];
    length = std::max(length, state.inlier_length(i));
  }
  return ids;
}

bool NearAny(const Vector2_f& p, const std::vector<Vector2_f>& positions) {
  for (const Vector2_f& q : positions) {
    const Vector2_f d = p - q;
    if (d.x * d.x + d.y * d.y < 4e-6f) return true;
  }
  return false;
}

// A track id as the inlier memory keys it. Negative ids wrap (-1 is
// 4294967295), as they are stored.
uint32_t IdKey(int32_t track_id) { return static_cast<uint32_t>(track_id); }

}  // namespace

Vector2_f MotionBoxCenter(const MotionBoxState& state) {
  return {state.pos_x() + state.width() * 0.5f, state.pos_y() + state.height() * 0.5f};
}

std::array<Vector2_f, 4> MotionBoxCorners(const MotionBoxState& state) {
  const Vector2_f c = MotionBoxCenter(state);
  const float hw = state.width() * 0.5f;
  const float hh = state.height() * 0.5f;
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
      line.a = -d.y / len;
      line.b = d.x / len;
    }
    line.c = -(line.a * p.x + line.b * p.y);
    CHECK(line.Eval(corners[(k + 1) % 4]) < 0.01f);
  }
  return lines;
}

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

Matrix2_f AnisotropicMetric(const Vector2_f& s, const Vector2_f& t) {
  const float len = Norm(t);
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
  const float width = bottom_right.x - top_left.x;
  const float height = bottom_right.y - top_left.y;
  for (const MotionVector* v : vectors) {
    const Vector2_f g{(v->pos.x - top_left.x) * 0.999f / width * 9.0f,
                      (v->pos.y - top_left.y) * 0.999f / height * 9.0f};
    if (!(g.x >= 0 && g.x <= kGridSize && g.y >= 0 && g.y <= kGridSize)) inside = false;
    grid_positions->push_back(g);
  }
  return inside;
}

MotionBox::MotionBox(const TrackStepOptions& options) : options_(options) {}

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
  const bool rotated = std::abs(rotation) > 0.01f;
  std::array<Line_f, 4> lines;
  if (rotated) lines = MotionBoxLines(state);
  const float cos_r = std::cos(-rotation);
  const float sin_r = std::sin(-rotation);

  const float prior_weight = state.prior_weight();
  const Vector2_f prior_center =
      Lerp(MotionBoxCenter(state), InlierCenter(state), std::min(prior_weight, 0.5f));

  // Remembered inliers and outliers, by id or by position.
  std::unordered_map<uint32_t, uint32_t> inlier_ids;
  std::unordered_set<uint32_t> outlier_ids;
  std::vector<Vector2_f> inlier_positions;
  std::vector<Vector2_f> outlier_positions;
  if (!by_position) {
    inlier_ids = InlierIdMap(state);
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
    if (v.pos.y < top_left.y || v.pos.y > bottom_right.y) continue;
    if (rotated) {
      bool outside = false;
      for (const Line_f& line : lines) outside = outside || line.Eval(v.pos) > expansion;
      if (outside) continue;
    }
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
  const float motion_mix = std::max(std::abs(state.motion_disparity()), 0.2f) * prior_weight;
  const float motion_sigma =
      std::max(options_.min_motion_sigma(), prev_speed * options_.relative_motion_sigma());
  const float low_energy = duration_factor * options_.low_kinetic_energy();
  const float high_energy = duration_factor * options_.high_kinetic_energy();
  const float kinetic =
      Clamp01((state.kinetic_energy() - low_energy) / (high_energy - low_energy));
  const float inlier_share = Clamp01((num_inliers - 10) / 20.0f);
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
      const float diff = prev_speed - object_speed;
      const float motion_weight = static_cast<float>(
          std::exp(static_cast<double>(-0.5f / (motion_sigma * motion_sigma) * diff * diff)));
      w = w * (1 - motion_mix) + motion_mix * motion_weight;
    }

    float boost = 1;
    if (is_inlier[i]) {
      const float tau = std::max(std::max(1 - 2 * kinetic, 0.0f), inlier_share);
      boost = 20 * tau + 5 * (1 - tau);
    }
    if (kinetic >= 0.8f * prior_weight && object_speed > high_energy && !is_outlier[i]) {
      boost *= 5 * accel;
    }
    float penalty = 1;
    if (!is_inlier[i]) {
      penalty = is_outlier[i] ? 20 : 1;
      if (kinetic >= prior_weight && object_speed < low_energy) penalty *= 2 * accel;
      penalty = std::min(penalty, 100.0f);
    }
    boost = std::min(boost, 100.0f);
    w = (boost / penalty) * w;
    if (w >= 0.1f) ++num_strong;
    weights->push_back(w);
  }

  CHECK(num_vectors == weights->size());
  CHECK(vectors->size() == is_inlier.size());
  CHECK(vectors->size() == is_outlier.size());
  float sum = 0;
  for (float w : *weights) sum += w;
  if (sum > 0) {
    const float inv_sum = 1.0f / sum;
    for (float& w : *weights) w *= inv_sum;
  }
  return num_strong;
}

void MotionBox::InitializeIrlsWeights(const std::vector<const MotionVector*>& vectors,
                                      const Vector2_f& irls_scale,
                                      std::vector<float>* weights) const {
  const TrackStepOptions::IrlsInitialization& init = options_.irls_initialization();
  const int n = static_cast<int>(vectors.size());
  if (!init.activated() || n == 0) return;
  CHECK(static_cast<int>(weights->size()) == n);

  // Seeded anew on every call: the same vectors give the same weights.
  RandomIndexDraw draw;
  const float cutoff = init.cutoff() * init.cutoff();
  std::vector<int> kept(n);
  for (int i = 0; i < n; ++i) kept[i] = i;
  float best_score = 0;
  std::vector<int> hypothesis;
  for (int round = 0; round < init.rounds(); ++round) {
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
    if (!in_kept[j]) (*weights)[j] = 1e-10f;
  }
  if (kept_weights.empty()) return;
  const size_t mid = static_cast<size_t>(kept_weights.size() * 0.5);
  std::nth_element(kept_weights.begin(), kept_weights.begin() + mid, kept_weights.end());
  const float median = kept_weights[mid];
  for (int j : kept) (*weights)[j] = std::max((*weights)[j], median);
}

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
    if (sum <= 0) continue;
    t = t * (1.0f / sum);
    const Matrix2_f metric = AnisotropicMetric(irls_scale, t);
    for (size_t j = 0; j < num_vectors; ++j) {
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

  const std::unordered_map<uint32_t, uint32_t> inlier_ids = InlierIdMap(state);
  const std::unordered_set<uint32_t> outlier_ids(state.outlier_ids().begin(),
                                                 state.outlier_ids().end());
  state_out->clear_inlier_ids();
  state_out->clear_inlier_length();
  state_out->clear_inlier_positions();
  state_out->clear_outlier_ids();
  state_out->clear_outlier_positions();
  int continued = 0;
  int swapped = 0;
  float density_grid[kGridSize * kGridSize] = {};
  const float prev_speed = Norm(Velocity(state));
  const float prior_weight = state.prior_weight();
  const Vector2_f center = InlierCenter(state);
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
    const float q = Clamp01((irls_weights[i] - low) / (high - low));
    (*inlier_weights)[i] = q;
    const Vector2_f next = v.NextPosition();
    if (q > 0.5f) {
      if (outlier_ids.count(IdKey(v.track_id)) > 0) ++swapped;
      if (background_discrimination < 0.5f && prior_weight != 0) {
        const bool near_center = v.pos.x >= center.x - half_width &&
                                 v.pos.x <= center.x + half_width &&
                                 v.pos.y >= center.y - half_height &&
                                 v.pos.y <= center.y + half_height;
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
          state_out->add_inlier_length(it->second + 1);
          ++continued;
        } else {
          state_out->add_inlier_length(1);
        }
      }
      const float object_speed = Norm(v.object);
      kinetic_sum += object_speed * prior_weights[i];
      weight_sum += prior_weights[i];
      if (std::abs(object_speed - prev_speed) * prior_weight <
          std::max(0.3f * prev_speed, 0.002f)) {
        motion_inliers += prior_weights[i];
      }
    } else if (q < 0.1f) {
      // Any id is remembered, a negative one as its unsigned value.
      state_out->add_outlier_ids(IdKey(v.track_id));
      AddQuantizedPosition(next, state_out->mutable_outlier_positions());
    }
  }

  inlier_density->assign(num_vectors, 0.0f);
  for (size_t i = 0; i < num_vectors; ++i) {
    if ((*inlier_weights)[i] <= 0.5f) continue;
    float h = 0;
    ForBilinearCells(grid_positions[i], kGridSize,
                     [&](int cell, float w) { h += density_grid[cell] * w; });
    (*inlier_density)[i] = h > 0 ? 2 * std::min(1.0f / h, 1.0f) : 0.0f;
  }
  *kinetic_average_out = weight_sum > 0 ? kinetic_sum / weight_sum : kinetic_sum;
  *motion_inliers_out = motion_inliers;
  *continued_inliers = continued;
  *swapped_inliers = swapped;
}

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
  if (inlier_sum > *min_inlier_sum) {
    const float inv = 1.0f / sum;
    *center = {sum_x * inv, sum_y * inv};
    // Rounding may leave a tiny negative variance for a single position.
    const double var_x = std::max(0.0f, sum_xx * inv - center->x * center->x);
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
  const float sign = speed < prev_speed ? -1.0f : 1.0f;
  const float low = options_.motion_disparity_low_level();
  const float high = options_.motion_disparity_high_level();
  float phi = Clamp01((std::abs(speed - prev_speed) * irls_scale.x - low) / (high - low));
  // The caller passes the continued-inlier count, not a ratio: any count of
  // 1 or more caps phi at 0 or below before the decay floor. The tracker's
  // tuning rests on this.
  phi = std::min(phi, 1 - continued_inliers);
  phi = std::max(phi, state.motion_disparity() * options_.disparity_decay());
  const float lambda = Clamp01((num_current_inliers - 20) / 20.0f);
  return std::min(phi * state.prior_weight(), 1 - lambda) * sign;
}

}  // namespace stabilization
}  // namespace video
