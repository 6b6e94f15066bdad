// Region-flow feature utilities.
#include "video/content_analysis/motion_stabilization/region_flow.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"

namespace video {
namespace stabilization {
namespace {

// Shared by all calls and threads in the process, so the missing-variance warning is limited
// across all lists and not per list.
std::atomic<int> texturedness_warnings{0};

}  // namespace

void SetRegionFlowFeatureIRLSWeight(RegionFlowFeatureList* list, float weight) {
  for (RegionFlowFeature& f : *list->mutable_feature()) f.set_irls_weight(weight);
}

// Takes pointers, so a caller can clamp a subset of a list in place. Zero gets no special
// treatment: with bounds 0.1 and 2, a weight of 0 becomes 0.1 and 5 becomes 2.
void ClampRegionFlowFeatureIRLSWeights(const std::vector<RegionFlowFeature*>& features,
                                       float lower, float upper) {
  for (RegionFlowFeature* f : features) {
    const float w = f->irls_weight();
    if (lower > w || upper < w) f->set_irls_weight(lower > w ? lower : upper);
  }
}

double SumRegionFlowFeatureIRLSWeights(const RegionFlowFeatureList& list) {
  double sum = 0;
  for (const RegionFlowFeature& f : list.feature()) sum += f.irls_weight();
  return sum;
}

int CountLowIRLSWeightFeatures(const RegionFlowFeatureList& list, float threshold) {
  int count = 0;
  for (const RegionFlowFeature& f : list.feature()) {
    if (f.irls_weight() <= threshold) ++count;
  }
  return count;
}

// Replaces the vector with the weights in feature order, the order in which
// SetRegionFlowFeatureIRLSWeights expects them back.
void GetRegionFlowFeatureIRLSWeights(const RegionFlowFeatureList& list,
                                     std::vector<float>* irls_weights) {
  CHECK_NOTNULL(irls_weights);
  irls_weights->clear();
  irls_weights->reserve(list.feature_size());
  for (const RegionFlowFeature& f : list.feature()) irls_weights->push_back(f.irls_weight());
}

void SetRegionFlowFeatureIRLSWeights(const std::vector<float>& irls_weights,
                                     RegionFlowFeatureList* flow_feature_list) {
  CHECK_NOTNULL(flow_feature_list);
  CHECK(irls_weights.size() == flow_feature_list->feature_size());
  for (int i = 0; i < flow_feature_list->feature_size(); ++i) {
    flow_feature_list->mutable_feature(i)->set_irls_weight(irls_weights[i]);
  }
}

// Divides each weight by its patch's texturedness, so features on flat patches gain: 1 at
// texturedness 0.5 becomes about 2. A small weight on a flat patch is set to the floor instead:
// 0.3 at texturedness 0.1, with threshold 0.2 and floor 0.5, becomes 0.5 and not 3. A weight of 0
// stays 0.
void TextureWeightedIRLSWeights(RegionFlowFeatureList* list, float low_texture_threshold,
                                float floor_weight) {
  std::vector<float> texturedness;
  ComputeRegionFlowFeatureTexturedness(*list, true, &texturedness);
  for (int i = 0; i < list->feature_size(); ++i) {
    RegionFlowFeature* f = list->mutable_feature(i);
    const float w = f->irls_weight();
    if (w == 0) continue;
    if (texturedness[i] < low_texture_threshold && w < floor_weight) {
      f->set_irls_weight(floor_weight);
    } else {
      f->set_irls_weight(w / (texturedness[i] + 1e-6f));
    }
  }
}

void CornerResponseWeightedIRLSWeights(RegionFlowFeatureList* list, float threshold,
                                       float floor_weight) {
  for (RegionFlowFeature& f : *list->mutable_feature()) {
    const float w = f.irls_weight();
    if (w == 0) continue;
    const float response = f.corner_response();
    if (response < threshold && w < threshold) {
      f.set_irls_weight(floor_weight);
    } else {
      // The small term keeps the quotient finite when the response is 0.
      f.set_irls_weight(w / (response + 1e-6f));
    }
  }
}

void ComputeRegionFlowFeatureTexturedness(const RegionFlowFeatureList& list,
                                          bool use_scaling,
                                          std::vector<float>* texturedness) {
  CHECK_NOTNULL(texturedness);
  texturedness->assign(list.feature_size(), 1.0f);
  for (int i = 0; i < list.feature_size(); ++i) {
    const float sum = PatchDescriptorStdDevSum(list.feature(i).feature_descriptor());
    if (sum < 0) {
      if (texturedness_warnings.fetch_add(1) < 2) {
        LOG(WARNING) << "Feature descriptor does not contain variance information. Was "
                     << "ComputeRegionFlowFeatureDescriptors called?";
      }
      // Keeps the neutral 1 that assign put there, so dividing a weight by it changes next to
      // nothing.
      continue;
    }
    float value = sum / 384.0f;
    if (use_scaling) value = std::min(1.0f, value * 18.0f);
    (*texturedness)[i] = value;
  }
}

// Positions 3, 6 and 8 are the variances on the diagonal of the covariance that
// ComputePatchDescriptor stores after the three means. A sum of roots cannot be negative, which
// frees -1 to mean that the descriptor is too short.
float PatchDescriptorStdDevSum(const PatchDescriptor& descriptor) {
  if (descriptor.data_size() < 9) return -1;
  return std::sqrt(descriptor.data(3)) + std::sqrt(descriptor.data(6)) +
         std::sqrt(descriptor.data(8));
}

// Compares only the mean colours, the first three values, which both descriptors must hold. Means
// (10, 20, 30) and (13, 24, 30) are 5 apart.
float PatchDescriptorColorDistance(const PatchDescriptor& lhs, const PatchDescriptor& rhs) {
  float sum = 0;
  for (int k = 0; k < 3; ++k) {
    const float d = lhs.data(k) - rhs.data(k);
    sum += d * d;
  }
  return std::sqrt(sum);
}

// Writes nine values: three channel means, then the upper triangle of the covariance row by row
// (00, 01, 02, 11, 12, 22). The caller has to ensure that the square of side 2 * radius + 1 around
// centre lies inside the frame, as it is not clipped here.
void ComputePatchDescriptor(const cvx::Mat& rgb_frame, const Vector2_i& centre,
                            int radius, PatchDescriptor* descriptor) {
  CHECK(descriptor);
  descriptor->clear_data();
  descriptor->mutable_data()->Reserve(9);
  const int n = 2 * radius + 1;
  const cvx::Mat patch = rgb_frame.SubMat(centre.x - radius, centre.y - radius, n, n);
  // 64-bit sums and products: exact for every radius.
  int64_t sums[3] = {0, 0, 0};
  int64_t products[3][3] = {};
  for (int y = 0; y < n; ++y) {
    const uint8_t* row = patch.ptr<uint8_t>(y);
    for (int x = 0; x < n; ++x) {
      const uint8_t* p = row + 3 * x;
      for (int i = 0; i < 3; ++i) {
        sums[i] += p[i];
        for (int j = i; j < 3; ++j) products[i][j] += int64_t{p[i]} * p[j];
      }
    }
  }
  const float inv_area = 1.0f / (n * n);
  for (int i = 0; i < 3; ++i) descriptor->add_data(sums[i] * inv_area);
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) {
      // Covariance as (sum of products - product of sums / area) / area. For one channel with
      // eight pixels of 0 and one of 9: 81 - 81 / 9 = 72, and 72 / 9 = 8.
      const int64_t t =
          static_cast<int64_t>(static_cast<float>(-sums[i] * sums[j]) * inv_area) +
          products[i][j];
      descriptor->add_data(t * inv_area);
    }
  }
}

void ComputeRegionFlowFeatureDescriptors(const cvx::Mat& rgb_frame,
                                         const cvx::Mat* prev_rgb_frame,
                                         int patch_descriptor_radius,
                                         RegionFlowFeatureList* flow_feature_list) {
  CHECK(rgb_frame.depth() == 0);
  CHECK(rgb_frame.channels() == 3);
  const int rows = rgb_frame.rows;
  const int cols = rgb_frame.cols;
  if (prev_rgb_frame != nullptr) {
    CHECK(prev_rgb_frame->depth() == 0);
    CHECK(prev_rgb_frame->channels() == 3);
    CHECK(prev_rgb_frame->rows == rows);
    CHECK(prev_rgb_frame->cols == cols);
  }
  // Keeps the patches inside the frame: for a margin of 1 or more, RegionFlowFrameToFeatureList
  // admits a feature only if both its ends are at least that far in, and a larger radius could
  // reach over the edge.
  CHECK(patch_descriptor_radius <= flow_feature_list->distance_from_border());
  for (RegionFlowFeature& f : *flow_feature_list->mutable_feature()) {
    ComputePatchDescriptor(rgb_frame, FeatureIntLocation(f), patch_descriptor_radius,
                           f.mutable_feature_descriptor());
    // Without a previous frame, match descriptors already in the list stay as they are.
    if (prev_rgb_frame != nullptr) {
      ComputePatchDescriptor(*prev_rgb_frame, FeatureMatchIntLocation(f),
                             patch_descriptor_radius, f.mutable_feature_match_descriptor());
    }
  }
}

// Scales the ellipse through its axis vectors, because unequal factors change the angle along with
// the lengths: an axis at 45 degrees under factors 2 and 1 turns to about 26.6 degrees.
void ScaleSalientPoint(SalientPoint* point, float scale_x, float scale_y) {
  point->set_x(point->x() * scale_x);
  point->set_y(point->y() * scale_y);
  const float angle = point->angle();
  const float major = point->major_axis();
  const float minor = point->minor_axis();
  const float ux = major * std::cos(angle) * scale_x;
  const float uy = major * std::sin(angle) * scale_y;
  const float vx = -minor * std::sin(angle) * scale_x;
  const float vy = minor * std::cos(angle) * scale_y;
  point->set_major_axis(std::hypot(ux, uy));
  point->set_minor_axis(std::hypot(vx, vy));
  float new_angle = std::atan2(uy, ux);
  // An axis points both ways, so half a turn makes a negative angle positive without changing the
  // ellipse: -45 degrees becomes 135.
  if (new_angle < 0) new_angle += static_cast<float>(M_PI);
  point->set_angle(new_angle);
}

// Takes the eigenvalues of [a b; b c], trace / 2 plus or minus sqrt(trace^2 / 4 - det), and
// returns their roots as axes, larger first. For a = 5, b = 2, c = 5: det 21, trace 10,
// eigenvalues 7 and 3, axes about 2.65 and 1.73, angle 45 degrees. The outputs are set even on
// false: unit axes if det is under 4, the computed ones if the smaller eigenvalue is under 1.5.
bool CovarianceAxesAndAngle(float a, float b, float c,
                            std::pair<float, float>* axis_magnitude, float* angle) {
  CHECK_NOTNULL(axis_magnitude);
  CHECK_NOTNULL(angle);
  const float det = a * c - b * b;
  const float trace = a + c;
  if (det < 4) {
    *axis_magnitude = {1.0f, 1.0f};
    *angle = 0;
    return false;
  }
  // Rounding can push this slightly below 0 when the eigenvalues are nearly equal, and its root
  // would then be NaN.
  const float e = std::max(0.0f, trace * trace / 4 - det);
  float lambda_1 = trace / 2 + std::sqrt(e);
  float lambda_2 = trace / 2 - std::sqrt(e);
  Vector2_f e1{1, 0};
  Vector2_f e2{0, 1};
  if (std::abs(b) >= 1e-6f) {
    auto normalize = [](Vector2_f v) {
      const float norm = std::hypot(v.x, v.y);
      return norm == 0 ? v : Vector2_f{v.x / norm, v.y / norm};
    };
    // (lambda - c, b) solves the second row, b * x + (c - lambda) * y = 0. It can vanish when b is
    // 0, hence the test above.
    e1 = normalize({lambda_1 - c, b});
    e2 = normalize({lambda_2 - c, b});
  }
  lambda_1 = std::abs(lambda_1);
  lambda_2 = std::abs(lambda_2);
  // lambda_1 was the larger before the absolute values; two negative eigenvalues such as -4 and -9
  // come out reversed, so values and vectors swap together.
  if (lambda_1 < lambda_2) {
    std::swap(lambda_1, lambda_2);
    std::swap(e1, e2);
  }
  *axis_magnitude = {std::sqrt(lambda_1), std::sqrt(lambda_2)};
  *angle = std::atan2(e1.y, e1.x);
  return lambda_2 >= 1.5f;
}

// Lists for each cell the row-major indices of the cells within radius, itself included, clipped
// at the edges. In a 3 by 3 grid with radius 1, cell 0 gets 0, 1, 3, 4 and cell 4 gets all nine.
void ComputeGridTaps(int grid_width, int grid_height, int radius,
                     std::vector<std::vector<int>>* taps) {
  CHECK(taps);
  taps->resize(static_cast<size_t>(grid_width) * grid_height);
  for (int i = 0; i < grid_height; ++i) {
    for (int j = 0; j < grid_width; ++j) {
      std::vector<int>& list = (*taps)[i * grid_width + j];
      // resize keeps lists left by an earlier call, and these would otherwise grow.
      list.clear();
      list.reserve((2 * radius + 1) * (2 * radius + 1));
      for (int k = std::max(0, i - radius); k <= std::min(grid_height - 1, i + radius); ++k) {
        for (int l = std::max(0, j - radius); l <= std::min(grid_width - 1, j + radius); ++l) {
          list.push_back(k * grid_width + l);
        }
      }
    }
  }
}

// A list without long tracks changes neither the table nor the count. The count rises after the
// features are added, so first_frame is the zero-based index of the list in which a track was
// first counted.
void TrackLengthTable::AddFeatures(const RegionFlowFeatureList& list) {
  if (!list.long_tracks()) return;
  for (const RegionFlowFeature& f : list.feature()) AddFeature(f);
  ++num_lists_;
}

void TrackLengthTable::AddFeature(const RegionFlowFeature& feature) {
  if (feature.irls_weight() == 0 || feature.track_id() < 0) return;
  auto [it, inserted] = tracks_.try_emplace(feature.track_id());
  if (inserted) {
    it->second.length = 1;
    it->second.first_frame = num_lists_;
  } else {
    ++it->second.length;
  }
}

// Looks at the id alone: a feature whose weight has since dropped to 0 still reports the length
// counted so far.
int TrackLengthTable::TrackLength(const RegionFlowFeature& feature) const {
  const auto it = tracks_.find(feature.track_id());
  return it == tracks_.end() ? 0 : it->second.length;
}

// For lengths 1, 2, 5, 9 a fraction of 0.5 gives index 2 and so 5; a fraction of 1 would give
// index 4 and is held at 3, the longest track.
int TrackLengthTable::TrackLengthQuantile(float fraction) const {
  if (tracks_.empty()) return 0;
  std::vector<int> lengths;
  lengths.reserve(tracks_.size());
  for (const auto& [id, track] : tracks_) lengths.push_back(track.length);
  const int count = static_cast<int>(lengths.size());
  // Clamped before the conversion, so a fraction outside [0, 1] stays defined.
  const float scaled = std::min<float>(std::max(fraction, 0.0f) * count, count - 1);
  const int index = static_cast<int>(scaled);
  std::nth_element(lengths.begin(), lengths.begin() + index, lengths.end());
  return lengths[index];
}

// Swaps the features out during the copy so that they are not duplicated, then puts them back. src
// therefore cannot be const, and no other thread may read it meanwhile.
void CopyRegionFlowFeatureListWithoutFeatures(RegionFlowFeatureList* src,
                                              RegionFlowFeatureList* dst) {
  CHECK_NOTNULL(src);
  CHECK_NOTNULL(dst);
  if (src == dst) {
    dst->clear_feature();
    return;
  }
  google::protobuf::RepeatedPtrField<RegionFlowFeature> features;
  features.Swap(src->mutable_feature());
  dst->CopyFrom(*src);
  features.Swap(src->mutable_feature());
}

// Keeps the features of from whose track also occurs in to, and points their flow at the partner's
// location: (10, 20) and (13, 18) give (3, -2). If to repeats a track id, its last feature counts.
// result must be neither input, as its features are cleared before the loop. indices is appended
// to, not cleared.
void IntersectRegionFlowFeatureList(
    const RegionFlowFeatureList& to,
    const std::function<Vector2_f(const RegionFlowFeature&)>& location,
    RegionFlowFeatureList* from, RegionFlowFeatureList* result,
    std::vector<int>* indices) {
  CHECK_NOTNULL(from);
  CHECK_NOTNULL(result);
  CHECK(from->long_tracks()) << "Intersection only works for long features";
  CHECK(to.long_tracks()) << "Intersection only works for long features";
  std::unordered_map<int, const RegionFlowFeature*> partners;
  for (const RegionFlowFeature& f : to.feature()) partners[f.track_id()] = &f;
  CopyRegionFlowFeatureListWithoutFeatures(from, result);
  result->mutable_feature()->Reserve(from->feature_size());
  for (int i = 0; i < from->feature_size(); ++i) {
    const RegionFlowFeature& f = from->feature(i);
    const auto it = partners.find(f.track_id());
    if (it == partners.end()) continue;
    const Vector2_f p = location(*it->second);
    RegionFlowFeature* copy = result->add_feature();
    *copy = f;
    copy->set_dx(p.x - f.x());
    copy->set_dy(p.y - f.y());
    if (indices != nullptr) indices->push_back(i);
  }
}

// Flattens the blocks into one list. A margin below 1 keeps every feature; otherwise both ends of
// the flow must be inside. Fields not set here, such as long_tracks, keep what the list held
// before.
void RegionFlowFrameToFeatureList(const RegionFlowFrame& frame, int margin,
                                  RegionFlowFeatureList* flow_feature_list) {
  CHECK(flow_feature_list);
  flow_feature_list->clear_feature();
  flow_feature_list->set_frame_width(frame.frame_width());
  flow_feature_list->set_frame_height(frame.frame_height());
  flow_feature_list->set_unstable(frame.unstable());
  flow_feature_list->set_distance_from_border(margin);
  flow_feature_list->set_blur_score(frame.blur_score());
  for (const RegionFlowFrame::RegionFlow& block : frame.region_flow()) {
    for (const RegionFlowFeature& f : block.feature()) {
      if (margin < 1 ||
          (IsPointWithinBorder(FeatureLocation(f), frame.frame_width(), frame.frame_height(),
                               margin) &&
           IsPointWithinBorder(FeatureMatchLocation(f), frame.frame_width(),
                               frame.frame_height(), margin))) {
        *flow_feature_list->add_feature() = f;
      }
    }
  }
}

// The half pixel on either side leaves room for rounding to a whole pixel. With width 640 and
// margin 10, x may run from 10.5 to 628.5.
bool IsPointWithinBorder(const Vector2_f& p, int width, int height, int margin) {
  return margin <= p.x - 0.5f && p.x + 0.5f <= width - 1 - margin &&
         margin <= p.y - 0.5f && p.y + 0.5f <= height - 1 - margin;
}

}  // namespace stabilization
}  // namespace video
