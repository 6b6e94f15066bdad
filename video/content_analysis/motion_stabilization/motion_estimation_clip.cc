// The estimator's analyses across the frames of a batch: static overlays,
// joint track weights across clips, the long-feature bias that carries the
// weights of long tracks from frame to frame, and the temporal smoothing of
// the final weights.

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/camera_motion.h"
#include "video/content_analysis/motion_stabilization/motion_estimation.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/region_flow.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

namespace video {
namespace stabilization {

namespace {

constexpr float kMaxColorDistance = 441.67294f;  // largest distance of 8-bit RGB triples

float Distance(float x0, float y0, float x1, float y1) {
  const double dx = static_cast<double>(x1) - x0;
  const double dy = static_cast<double>(y1) - y0;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// Table value at floor(distance * scale); 0 past the table's range.
float LutValue(const GaussianLut& lut, float distance) {
  const float index = std::max(0.0f, distance * lut.scale);
  // An index equal to the table size is already outside, so the cast below reads entries 0 to size
  // - 1 only.
  if (index >= lut.table.size()) return 0.0f;
  return lut.table[static_cast<int>(index)];
}

// Colour distance of two descriptors; features without colour means count
// as equally coloured.
float ColorDistance(const PatchDescriptor& a, const PatchDescriptor& b) {
  // Distance 0 reads the first entry of the colour table, so without colour means the spatial term
  // alone decides the weight.
  if (a.data_size() < 3 || b.data_size() < 3) return 0.0f;
  return PatchDescriptorColorDistance(a, b);
}

// The grid cell of a position, clamped to the grid like BuildFeatureGrid.
int GridCell(float x, float y, float spacing, const Vector2_i& dims) {
  // Cells are numbered row by row. With spacing 0.1 and a grid 10 cells wide, the point (0.35,
  // 0.21) falls into column 3 and row 2, which is cell 23.
  const float denom = 1.0f / spacing;
  const int cx = std::max(0, std::min(dims.x - 1, static_cast<int>(x * denom)));
  const int cy = std::max(0, std::min(dims.y - 1, static_cast<int>(y * denom)));
  return cx + dims.x * cy;
}

using FeatureView = std::vector<RegionFlowFeature*>;
using FeatureGrid = std::vector<FeatureView>;

// Per-feature smoothing state: (sum of bilateral weights, sum of bilateral
// weight / neighbour weight).
using SmoothingState = std::vector<std::pair<float, float>>;

// Read-only input of the sweeps. The pointers are borrowed from the caller and must outlive the
// call. The grids must hold the same feature pointers as the views, and frame_factors needs one
// entry per frame. The temporal table is read directly by frame distance, so it needs entries 0 to
// n - 1.
struct SmoothingContext {
  const std::vector<FeatureGrid>* grids;
  const std::vector<std::vector<int>>* taps;
  float spacing;
  Vector2_i dims;
  GaussianLut spatial;
  GaussianLut color;
  std::vector<float> temporal;
  const std::vector<float>* frame_factors;
};

// The backward and forward bilateral sweeps over the views.
void SmoothIRLSWeightsOverViews(const SmoothingContext& c, std::vector<FeatureView>* views) {
  const int n = static_cast<int>(views->size());
  if (n == 0) return;
  for (FeatureView& view : *views) {
    for (RegionFlowFeature* f : view) {
      // The sweeps sum inverse weights, so every weight must be positive. The clamp also keeps the
      // inverses within 0.01 to 100, which bounds how far one feature can pull its neighbours.
      f->set_irls_weight(std::max(0.01f, std::min(100.0f, f->irls_weight())));
    }
  }
  std::vector<SmoothingState> states(n);
  for (int i = 0; i < n; ++i) states[i].assign((*views)[i].size(), {0.0f, 0.0f});
  const float t0 = c.temporal[0];
  // Adds the features of frame i around a to the sums w and v. The quotient w / v is then a
  // weighted harmonic mean, in which low weights count strongly: equal betas over the weights 1
  // and 0.25 give 2 / (1 + 4) = 0.4. The frame factor scales only this share, not what arrives
  // from the adjacent frame.
  const auto own_frame = [&c](int i, const RegionFlowFeature& a, float* w, float* v) {
    const float f = (*c.frame_factors)[i];
    const int cell = GridCell(a.x(), a.y(), c.spacing, c.dims);
    for (int tap : (*c.taps)[cell]) {
      for (const RegionFlowFeature* b : (*c.grids)[i][tap]) {
        const float beta =
            LutValue(c.spatial, Distance(a.x(), a.y(), b->x(), b->y())) *
            LutValue(c.color, ColorDistance(a.feature_descriptor(),
                                                           b->feature_descriptor())) *
            f;
        *w += beta;
        *v += beta / b->irls_weight();
      }
    }
  };
  // Visits the features of frame i near the match location of a.
  const auto near_match = [&c](int i, const RegionFlowFeature& a, const auto& visit) {
    // The flow of a feature leads to the frame before its own, so callers pass the index of the
    // previous frame. The match descriptor is therefore the one to compare with the descriptors
    // found there.
    const float mx = a.x() + a.dx();
    const float my = a.y() + a.dy();
    const int cell = GridCell(mx, my, c.spacing, c.dims);
    for (int tap : (*c.taps)[cell]) {
      for (RegionFlowFeature* b : (*c.grids)[i][tap]) {
        const float beta =
            LutValue(c.spatial, Distance(mx, my, b->x(), b->y())) *
            LutValue(c.color, ColorDistance(a.feature_match_descriptor(),
                                                           b->feature_descriptor()));
        visit(b, beta);
      }
    }
  };
  // Index of every view feature within its view, for state look-ups.
  std::vector<std::unordered_map<const RegionFlowFeature*, int>> index(n);
  for (int i = 0; i < n; ++i) {
    for (size_t k = 0; k < (*views)[i].size(); ++k) index[i][(*views)[i][k]] = k;
  }

  // Backward sweep.
  for (int i = n - 1; i >= 0; --i) {
    float s = 0;
    // Sums the temporal weights of the frames after i. The adjacent frame already carries its
    // successors' smoothing, so its share stands for all of them. The last frame gets scale 0 and
    // is smoothed within itself only.
    for (int k = 1; k <= n - 1 - i; ++k) s += c.temporal[k];
    const float scale = s / t0;
    FeatureView& view = (*views)[i];
    SmoothingState& state = states[i];
    // All sums of the frame are finished before the next loop writes a weight. Merging the two
    // loops would let later features read neighbours that are already smoothed, and the result
    // would depend on feature order.
    for (size_t a = 0; a < view.size(); ++a) {
      float w = scale * state[a].first;
      float v = scale * state[a].second;
      own_frame(i, *view[a], &w, &v);
      state[a] = {w, v};
    }
    if (i > 0) std::fill(states[i - 1].begin(), states[i - 1].end(), std::make_pair(0.f, 0.f));
    for (size_t a = 0; a < view.size(); ++a) {
      // Take two frames with one feature each at the same spot, no flow, weights 1 and 0.25, frame
      // factors 1 and a scale of 0.5. Frame 0 gets (0.5 + 1) / (0.5 * 4 + 1) = 0.5; the common
      // beta cancels.
      const float weight = state[a].first / state[a].second;
      view[a]->set_irls_weight(weight);
      state[a] = {0.0f, 0.0f};
      if (i == 0) continue;
      near_match(i - 1, *view[a], [&](RegionFlowFeature* b, float beta) {
        // The sums are pushed to the earlier frame, because the flow gives locations only in that
        // direction. The look-up with at() relies on the grid holding no feature that is missing
        // from the view. The smoothed weight is passed on, which lets later frames act further
        // back.
        auto& sb = states[i - 1][index[i - 1].at(b)];
        sb.first += beta;
        sb.second += beta / weight;
      });
    }
  }

  // Forward sweep.
  for (int j = 1; j < n; ++j) {
    // Mirrors the backward scale with the frames before j. Frame 0 has none, so it keeps the
    // result of the backward sweep.
    float s = 0;
    for (int k = 1; k <= j; ++k) s += c.temporal[k];
    const float scale = s / t0;
    FeatureView& view = (*views)[j];
    SmoothingState& state = states[j];
    for (size_t a = 0; a < view.size(); ++a) {
      float sum_beta = 0;
      float sum_value = 0;
      // Here the values are pulled from frame j - 1, whose weights this sweep has already
      // finalised. Own-frame weights are still those of the backward sweep.
      near_match(j - 1, *view[a], [&](RegionFlowFeature* b, float beta) {
        sum_beta += beta;
        sum_value += beta / b->irls_weight();
      });
      state[a] = {scale * sum_beta, scale * sum_value};
    }
    for (size_t a = 0; a < view.size(); ++a) {
      float w = state[a].first;
      float v = state[a].second;
      own_frame(j, *view[a], &w, &v);
      // With no weight in reach the quotient below would be 0 / 0, so the process stops here
      // instead.
      CHECK(w > 0) << view[a]->irls_weight();
      state[a] = {w, v};
    }
    for (size_t a = 0; a < view.size(); ++a) {
      view[a]->set_irls_weight(state[a].first / state[a].second);
      state[a] = {0.0f, 0.0f};
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Overlays.

float MotionEstimation::FindOverlayCells(const std::vector<TranslationModel>& translations,
                                         std::vector<RegionFlowFeatureList*>* feature_lists,
                                         std::vector<int>* overlay_indices) const {
  // Flags the grid cells whose features stay still while the frames move, zeroes the weights of
  // the slow features there and returns the flagged share of all cells. Counts are pooled over all
  // given frames, so there is one decision per cell for the whole set. Translations and lists must
  // correspond by index.
  CHECK_NOTNULL(feature_lists);
  CHECK_NOTNULL(overlay_indices);
  CHECK(feature_lists->size() == translations.size());
  const auto& o = options_.overlay_detection_options();
  const int g = o.overlay_grid_cells();
  overlay_indices->clear();
  if (g <= 0) return 0.0f;
  const int num_cells = g * g;
  std::vector<int> total(num_cells, 0);
  std::vector<int> num_static(num_cells, 0);
  std::vector<std::vector<RegionFlowFeature*>> candidates(num_cells);
  std::vector<float> texturedness;
  for (size_t i = 0; i < feature_lists->size(); ++i) {
    RegionFlowFeatureList* list = (*feature_lists)[i];
    const float m = std::hypot(translations[i].dx(), translations[i].dy());
    ComputeRegionFlowFeatureTexturedness(*list, true, &texturedness);
    for (int k = 0; k < list->feature_size(); ++k) {
      RegionFlowFeature* f = list->mutable_feature(k);
      // Positions outside the domain count for the border cells.
      const int cx = std::max(
          0, std::min(g - 1, static_cast<int>(f->x() * g / normalized_domain_.x)));
      const int cy = std::max(
          0, std::min(g - 1, static_cast<int>(f->y() * g / normalized_domain_.y)));
      const int cell = cx + g * cy;
      ++total[cell];
      // A frame that hardly moves cannot tell an overlay from the scene. Its features still count
      // in total, which raises the number of static features a cell needs, but they are neither
      // counted as static nor zeroed later.
      if (m < 1.0f) continue;
      // Brings the flow into the unit of the translations, since its length is compared with a
      // share of m below.
      const Vector2_f flow =
          ProjectPointByLinearSimilarity(irls_transform_, Vector2_f{f->dx(), f->dy()});
      const float v = std::hypot(flow.x, flow.y);
      if (v > o.candidate_motion_limit()) continue;
      // Being a candidate is a wider condition than being static: the static test also asks for
      // texture and for little motion relative to the frame. A flagged cell therefore also loses
      // slow features that did not count towards its decision.
      candidates[cell].push_back(f);
      if (v <= o.static_translation_ratio() * m && v <= o.static_motion_limit() &&
          texturedness[k] >= o.static_min_texturedness()) {
        ++num_static[cell];
      }
    }
  }
  for (int cell = 0; cell < num_cells; ++cell) {
    // Both limits are strict. With a minimum count of 10 and a share of 0.3, a cell of 20 features
    // needs 7 static ones, as 6 only equals 0.3 * 20.
    if (!(total[cell] > o.overlay_min_feature_count())) continue;
    if (!(num_static[cell] > o.overlay_static_share() * total[cell])) continue;
    for (RegionFlowFeature* f : candidates[cell]) f->set_irls_weight(0.0f);
    overlay_indices->push_back(cell);
  }
  return static_cast<float>(overlay_indices->size()) / num_cells;
}

// ---------------------------------------------------------------------------
// Joint track estimation.

void MotionEstimation::BuildJointTrackClips(
    std::vector<MotionEstimationClipData>* clip_datas) const {
  // Clip 0 must be fully prepared, as the other clips copy their motions, inputs and priors from
  // it. The vector must not grow in here, or this reference would dangle.
  MotionEstimationClipData& main = (*clip_datas)[0];
  const int n = main.num_frames();
  const int stride = options_.joint_track_estimation().model_frame_stride();
  for (size_t u = 1; u < clip_datas->size(); ++u) {
    MotionEstimationClipData& clip = (*clip_datas)[u];
    clip.own_camera_motions = *main.camera_motions;
    clip.own_feature_lists.assign(n, RegionFlowFeatureList());
    clip.BindOwnedLists();
    // Clip u relates each frame to the one s frames earlier. With stride 2, clip 2 has s = 4:
    // frame 5 is paired with frame 1, and frames 0 to 3 have no partner and get lists without
    // features.
    const int s = static_cast<int>(u) * stride;
    clip.frame_offset = s;
    std::vector<std::vector<int>> gathered(n);
    for (int k = 0; k < n; ++k) {
      RegionFlowFeatureList* from = (*main.feature_lists)[k];
      if (k < s) {
        CopyRegionFlowFeatureListWithoutFeatures(from, &clip.own_feature_lists[k]);
      } else {
        IntersectRegionFlowFeatureList(
            *(*main.feature_lists)[k - s],
            [](const RegionFlowFeature& f) { return Vector2_f{f.x(), f.y()}; }, from,
            &clip.own_feature_lists[k], &gathered[k]);
      }
    }
    clip.PrepareClipBuffers(/*with_backup=*/false);
    for (int k = 0; k < n; ++k) {
      clip.irls_weight_input[k].clear();
      clip.homog_irls_weight_input[k].clear();
      // The weight inputs are rebuilt in the order of the gathered indices, so that entry i
      // belongs to feature i of the clip's own list. Frames before s gathered nothing and end up
      // with empty inputs, matching their lists.
      for (int idx : gathered[k]) {
        clip.irls_weight_input[k].push_back(main.irls_weight_input[k][idx]);
        clip.homog_irls_weight_input[k].push_back(main.homog_irls_weight_input[k][idx]);
      }
      clip.uniform_input[k] = main.uniform_input[k];
      clip.full_prior[k] = main.full_prior[k];
    }
  }
}

// Gives each track, frame by frame, the lowest weight that any clip assigned to it, so one clip
// that sees an outlier is enough to lower the track in all of them. Weights 0.8 and 0.2 both
// become 0.2. The frame range is half open, and every clip needs a list for each frame in it.
void MotionEstimation::CombineTrackWeightsAcrossClips(
    std::vector<MotionEstimationClipData>* clip_datas, int first_frame, int end_frame) const {
  CHECK_NOTNULL(clip_datas);
  std::unordered_map<int, float> minimum;
  for (int k = first_frame; k < end_frame; ++k) {
    minimum.clear();
    for (MotionEstimationClipData& clip : *clip_datas) {
      for (const RegionFlowFeature& f : (*clip.feature_lists)[k]->feature()) {
        auto it = minimum.emplace(f.track_id(), f.irls_weight()).first;
        it->second = std::min(it->second, f.irls_weight());
      }
    }
    for (MotionEstimationClipData& clip : *clip_datas) {
      for (RegionFlowFeature& f : *(*clip.feature_lists)[k]->mutable_feature()) {
        f.set_irls_weight(minimum[f.track_id()]);
      }
    }
  }
}

// Combines the clips first and then, if enabled, smooths each track along time. Smoothing runs per
// clip on the combined weights, and a track can have a different length in each clip, so its
// weights may differ between clips again afterwards.
void MotionEstimation::JointTrackEstimation(
    std::vector<MotionEstimationClipData>* clip_datas) const {
  CHECK_NOTNULL(clip_datas);
  if (clip_datas->empty()) return;
  CombineTrackWeightsAcrossClips(clip_datas, 0, (*clip_datas)[0].num_frames());
  if (!options_.joint_track_estimation().temporal_smoothing()) return;
  for (MotionEstimationClipData& clip : *clip_datas) {
    std::unordered_map<int, std::vector<float>> tracks;
    for (RegionFlowFeatureList* list : *clip.feature_lists) {
      for (const RegionFlowFeature& f : list->feature()) {
        tracks[f.track_id()].push_back(f.irls_weight());
      }
    }
    // Counts how many weights of each track were written back. This pass must visit lists and
    // features in the same order as the gathering pass, or weights would land in the wrong frame.
    std::unordered_map<int, size_t> next;
    for (auto& track : tracks) {
      SmoothTrackWeights(&track.second);
      next[track.first] = 0;
    }
    for (RegionFlowFeatureList* list : *clip.feature_lists) {
      for (RegionFlowFeature& f : *list->mutable_feature()) {
        f.set_irls_weight(tracks[f.track_id()][next[f.track_id()]++]);
      }
    }
  }
}

// Bilateral smoothing of one track in place, computed on inverse weights. The result is the
// inverse of their weighted mean, so a constant track comes back unchanged apart from the 1e-6
// that keeps a zero weight from dividing by zero.
void MotionEstimation::SmoothTrackWeights(std::vector<float>* track_weights) {
  CHECK_NOTNULL(track_weights);
  std::vector<float>& w = *track_weights;
  const int n = static_cast<int>(w.size());
  if (n == 0) return;
  constexpr int kRadius = 12;
  float kernel[2 * kRadius + 1];
  for (int j = -kRadius; j <= kRadius; ++j) {
    kernel[j + kRadius] = std::exp(-static_cast<float>(j * j) * 0.010204081f);
  }
  std::vector<float> buffer(n + 2 * kRadius, 0.0f);
  for (int i = 0; i < n; ++i) buffer[i + kRadius] = 1.0f / (w[i] + 1e-6f);
  // Tail: the values mirrored, the last one first. Head: a plain copy of the
  // first values. Short tracks read zeros and earlier border values here.
  for (int j = 0; j < kRadius; ++j) buffer[n + kRadius + j] = buffer[n + kRadius - 1 - j];
  // The tail has to be filled before the head. With 5 values the tail holds them mirrored,
  // followed by 7 zeros from the still empty head; the head then takes the 5 values, the 5
  // mirrored ones and 2 zeros.
  for (int j = 0; j < kRadius; ++j) buffer[j] = buffer[kRadius + j];
  for (int i = 0; i < n; ++i) {
    const float c = buffer[i + kRadius];
    float sum_weight = 0;
    float sum_value = 0;
    for (int j = 0; j <= 2 * kRadius; ++j) {
      const float b = buffer[i + j];
      const double d = static_cast<double>(b) - c;
      // Neighbours with a very different inverse weight drop out, which preserves jumps. Weights 1
      // and 0.25 have inverses 1 and 4, so d = 3 and the factor is exp(-18). The buffer keeps the
      // unsmoothed values while w is overwritten.
      const float lambda = static_cast<float>(kernel[j] * std::exp(-2.0 * d * d));
      sum_weight += lambda;
      sum_value += b * lambda;
    }
    if (sum_value != 0) w[i] = sum_weight / sum_value;
  }
}

// ---------------------------------------------------------------------------
// Long-feature bias.

void MotionEstimation::UpdateLongFeatureBias(int model_type, const LevelSettings& settings,
                                             bool drop_stale, bool update_in_place,
                                             RegionFlowFeatureList* feature_list) {
  CHECK_NOTNULL(feature_list);
  const int slot = BiasSlot(model_type, settings);
  CHECK(slot >= 0 && slot < static_cast<int>(long_feature_bias_maps_.size()));
  LongFeatureBiasMap& map = long_feature_bias_maps_[slot];
  int& static_count = num_static_frames_[slot];
  // Counts consecutive calls with a static frame for this slot; any other frame resets it. From
  // the third such call on the biases are updated as usual.
  static_count = feature_list->static_frame() ? static_count + 1 : 0;
  if (static_count == 1 || static_count == 2) {
    // The first two frames of a static stretch only read the biases.
    for (RegionFlowFeature& f : *feature_list->mutable_feature()) {
      if (!(f.irls_weight() > 0)) continue;
      const auto it = map.find(f.track_id());
      if (it != map.end()) f.set_irls_weight(1.0f / (it->second.bias + 1e-4f));
    }
    return;
  }

  const auto& o = options_.long_feature_bias_options();
  const int max_observations = o.num_irls_observations();
  // The number is the divisor of the confidence and the length of the observation window below.
  CHECK(max_observations > 0) << "Specify value > 0";

  std::unordered_map<int, std::pair<float, float>> candidates;
  if (o.neighbourhood_bias()) {
    ComputeLongFeatureBias(model_type, settings, feature_list, &candidates);
  } else {
    for (const RegionFlowFeature& f : feature_list->feature()) {
      if (f.irls_weight() == 0) continue;
      candidates[f.track_id()] = {1.0f / f.irls_weight(), 0.0f};
    }
  }
  CHECK(o.inlier_irls_weight() > 0);

  std::unordered_set<int> seen;
  const auto clamp = [](float v) { return std::max(0.04f, std::min(2.0f, v)); };
  for (RegionFlowFeature& f : *feature_list->mutable_feature()) {
    // Noted before the zero-weight test, so a track that is present with weight 0 keeps its record
    // when stale ones are dropped.
    if (drop_stale) seen.insert(f.track_id());
    float w = f.irls_weight();
    if (w == 0) continue;
    const auto cand = candidates.find(f.track_id());
    const float b = cand != candidates.end() ? cand->second.first : 1.0f / w;
    const float support = cand != candidates.end() ? cand->second.second : 0.0f;
    auto it = map.find(f.track_id());
    if (it == map.end()) {
      // Also reached in a later round when the frame first became valid
      // there: its tracks then start from a first observation.
      map[f.track_id()] = LongFeatureBiasRecord{b, 1, {1.0f / b}};
      f.set_irls_weight(1.0f / (b + 1e-4f));
      continue;
    }
    LongFeatureBiasRecord& record = it->second;
    const size_t size = record.observations.size();
    float smallest = record.observations.empty() ? w : record.observations.back();
    // Looks at up to the last three observations, so a single high one does not hide a recent low
    // weight.
    for (size_t k = size - std::min<size_t>(3, size); k < size; ++k) {
      smallest = std::min(smallest, record.observations[k]);
    }
    // Only a rise restarts the record; a fall is blended in below. The clamp keeps tiny weights
    // from triggering it: going from 0.01 to 0.3 counts as 0.3 / 0.04 = 7.5, which is under a
    // limit of 10. After a restart the feature keeps its current weight.
    if (clamp(w) / clamp(smallest) > o.max_weight_change_ratio()) {
      record = LongFeatureBiasRecord{b, 1, {1.0f / b}};
      continue;
    }
    record.count += 1;
    // Works on a copy, because nth_element reorders and the record must stay in time order: the
    // oldest entry is at the front and the newest at the back.
    std::vector<float> sorted = record.observations;
    float median = w;
    if (!sorted.empty()) {
      std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
      median = sorted[sorted.size() / 2];
    }
    const float confidence =
        std::max(std::min(support / o.long_track_confidence_divisor(), 1.0f),
                 static_cast<float>(size) / max_observations);
    const float inlier = std::min(median / o.inlier_irls_weight(), 1.0f);
    const float sp = inlier * confidence;
    // A long history of high weights makes the bias slow to change. With one observation of 1.0 in
    // a window of 3, full inlier share, no support and blends 0.98 and 0.7, alpha is 0.793. A new
    // weight of 0.9 then moves the bias from 1 to about 1.023.
    const float alpha =
        sp * o.confident_bias_blend() + (1.0f - sp) * o.unconfident_bias_blend();
    record.bias = alpha * record.bias + (1.0f - alpha) / w;
    // In place, the newest observation is replaced, so repeated updates for one frame do not fill
    // the window with copies of it.
    if (update_in_place && !record.observations.empty()) {
      record.observations.back() = w;
    } else {
      record.observations.push_back(w);
      if (static_cast<int>(record.observations.size()) > max_observations) {
        record.observations.erase(record.observations.begin());
      }
    }
    f.set_irls_weight(1.0f / (record.bias + 1e-4f));
  }
  if (drop_stale) {
    for (auto it = map.begin(); it != map.end();) {
      it = seen.count(it->first) ? std::next(it) : map.erase(it);
    }
  }
}

// ---------------------------------------------------------------------------
// Temporal smoothing.

void MotionEstimation::SmoothIRLSWeightsTemporally(
    const std::vector<CameraMotion>& camera_motions,
    std::vector<RegionFlowFeatureList*>* feature_lists) const {
  CHECK_NOTNULL(feature_lists);
  const int n = static_cast<int>(feature_lists->size());
  CHECK(camera_motions.size() == static_cast<size_t>(n));
  std::vector<FeatureView> views(n);
  for (int i = 0; i < n; ++i) {
    RegionFlowFeatureList* list = (*feature_lists)[i];
    CHECK_NOTNULL(list);
    for (RegionFlowFeature& f : *list->mutable_feature()) {
      // Features of weight 0 stay out of the views and the grids. They keep their 0 and influence
      // no neighbour; inside the sweeps they would be raised to 0.01.
      if (f.irls_weight() != 0) views[i].push_back(&f);
    }
  }
  const float spacing = options_.temporal_irls_grid_spacing();
  std::vector<FeatureGrid> grids;
  std::vector<std::vector<int>> taps1;
  std::vector<std::vector<int>> taps2;
  Vector2_i dims{0, 0};
  BuildFeatureGrid<RegionFlowFeature*>(
      views, [](const RegionFlowFeature& f) { return Vector2_f{f.x(), f.y()}; }, spacing,
      normalized_domain_.x, normalized_domain_.y, &grids, &taps1, &taps2, &dims);

  std::vector<float> factors(n, 1.0f);
  if (options_.low_coverage_weight_reset()) {
    float largest = 0;
    for (int i = 0; i < n; ++i) {
      // The floor keeps every factor positive, since a factor of 0 would remove the frame's own
      // features from its sums. Squaring widens the gap between frames: coverages 0.9 and 0.2
      // become 0.81 and 0.04.
      const float c = std::max(CameraMotionInlierCoverage(camera_motions[i], false), 0.001f);
      factors[i] = c * c;
      largest = std::max(largest, factors[i]);
    }
    for (int i = 0; i < n; ++i) {
      // Weights of a frame with far less coverage than the best one are discarded before
      // smoothing. Its small factor still applies afterwards, so the adjacent frames largely
      // determine the new weights.
      if (options_.low_coverage_fraction() * largest > factors[i]) {
        for (RegionFlowFeature* f : views[i]) f->set_irls_weight(1.0f);
      }
    }
  }

  SmoothingContext context;
  context.grids = &grids;
  context.taps = options_.temporal_irls_wide_neighborhood() ? &taps2 : &taps1;
  context.spacing = spacing;
  context.dims = dims;
  context.frame_factors = &factors;
  // The range is the diagonal of a 3 by 3 block of cells plus 1 percent, about 0.43 for a spacing
  // of 0.1. Pairs further apart read 0, also when the wide neighbourhood is searched.
  BuildGaussianLut(&context.spatial.table, &context.spatial.scale,
                   options_.temporal_irls_spatial_sigma(),
                   spacing * 3.0f * std::sqrt(2.0f) * 1.01f);
  BuildGaussianLut(&context.color.table, &context.color.scale,
                   options_.temporal_irls_color_sigma(), kMaxColorDistance);
  BuildGaussianLut(&context.temporal, nullptr, options_.temporal_irls_temporal_sigma(),
                   static_cast<float>(n));
  SmoothIRLSWeightsOverViews(context, &views);
}

}  // namespace stabilization
}  // namespace video
