// Region-flow computation: feature tracking, block-based inlier selection,
// region-flow output, and the blur score.
#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/region_flow_computation.h"
#include "video/content_analysis/motion_stabilization/tone_estimation.h"
#include "video/content_analysis/motion_stabilization/tone_models.h"
#include "video/content_analysis/motion_stabilization/util/measure_time.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"
#include "video/content_analysis/motion_stabilization/util/random_index.h"

namespace video {
namespace stabilization {

namespace {

// Hands OpenCV the matrix held inside the cvx::Mat by reference, so calls write into it directly
// with no copy. A null inner pointer stops the program at the CHECK.
cv::Mat& CvMat(cvx::Mat* mat) { return *CHECK_NOTNULL(mat->mat_pointer()); }
const cv::Mat& CvMat(const cvx::Mat& mat) { return *CHECK_NOTNULL(mat.mat_pointer()); }

// The motion and inlier limits it is compared with are squared as well, which spares a square root
// per feature.
float SquaredNorm(const cv::Point2f& p) { return p.x * p.x + p.y * p.y; }

// The w x w patch around a sub-pixel centre, bilinear, borders replicated.
void ExtractPatch(const cvx::Mat& image, const cv::Point2f& center, int size,
                  cvx::Mat* patch) {
  CHECK_NOTNULL(patch);
  patch->CreateIfNeeded(size, size, image.type(), false);
  cv::getRectSubPix(CvMat(image), cv::Size(size, size), center, CvMat(patch));
}

// Merges one grid's inliers into the sorted set and counts votes.
void MergeInlierVotes(const TrackedFeatureView& grid_inliers, TrackedFeatureView* inliers) {
  for (TrackedFeature* f : grid_inliers) {
    // The set stays sorted by pointer, so one binary search both detects a duplicate and gives the
    // insertion place. Its order therefore follows addresses, not image positions.
    auto it = std::lower_bound(inliers->begin(), inliers->end(), f);
    if (it == inliers->end() || *it != f) {
      inliers->insert(it, f);
      // The first vote discards any older weight, and the increment below then applies to it too,
      // so a feature chosen in k grids ends at k + 1: three grids give 4. This relies on a grid
      // listing a feature at most once.
      f->irls_weight = 1;
    }
    f->irls_weight += 1;
  }
}

// Runs the selection of each grid of its range into that grid's output.
class RegionInlierInvoker {
 public:
  RegionInlierInvoker(const RegionFlowComputation* computation,
                      const std::vector<std::vector<TrackedFeatureView>>* grids,
                      std::vector<TrackedFeatureView>* outputs,
                      void (RegionFlowComputation::*select)(
                          const std::vector<TrackedFeatureView>&, TrackedFeatureView*) const)
      : computation_(computation), grids_(grids), outputs_(outputs), select_(select) {}

  // Index i reads grid i and writes output i and nothing else, so ranges that run at the same time
  // do not share an output. The outputs vector must already have its final size, because a resize
  // would move the elements being written.
  void operator()(const BlockedRange& range) const {
    for (int i = range.begin(); i < range.end(); ++i) {
      (computation_->*select_)((*grids_)[i], &(*outputs_)[i]);
    }
  }

 private:
  // The invoker borrows the computation, grids and outputs; they must outlive the parallel loop.
  const RegionFlowComputation* computation_;
  const std::vector<std::vector<TrackedFeatureView>>* grids_;
  std::vector<TrackedFeatureView>* outputs_;
  void (RegionFlowComputation::*select_)(const std::vector<TrackedFeatureView>&,
                                         TrackedFeatureView*) const;
};

}  // namespace

// ---------------------------------------------------------------------------
// Tracking

void RegionFlowComputation::TrackFeatures(FrameTrackingData* data1, FrameTrackingData* data2,
                                          bool* gain_correction, float* rejected_fraction,
                                          TrackedFeatureList* results) {
  // Tracks the features of data1 into data2 with pyramidal Lucas-Kanade, then thins them in up to
  // three steps: failed tracks, the backward check and the patch comparison. Survivors stay in
  // data2 in tracking coordinates; results gets those whose two ends lie inside the input frame,
  // scaled by scale_factor_.
  MEASURE_TIME << "TrackFeatures";
  const TrackingOptions& tracking = options_.tracking_options();
  data2->feature_source_ids.clear();
  results->clear();
  const int num_features = static_cast<int>(data1->features.size());
  // With nothing to track, the gain flag and rejected_fraction stay as the caller passed them, so
  // the caller has to initialise both.
  if (num_features == 0) return;

  bool initial_guesses = false;
  const FrameTrackingData* from_data_ptr = data1;
  if (data2->has_predicted_features) {
    // Predicted positions are paired with data1's features by index, so they must have been made
    // from this same record and be equal in number.
    CHECK(data2->source == from_data_ptr);
    const std::vector<cv::Point2f>& features2 = data2->features;
    CHECK(num_features == features2.size());
    initial_guesses = true;
  } else {
    data2->Reset();
    data2->features.resize(num_features);
    data2->source = data1;
  }

  const int track_win_size = tracking.lk_window_size();
  CHECK(track_win_size > 1) << "Needs to be at least 2 pixels in each " << "direction";
  // The options were tuned for a (2w + 1)^2 tracking window.
  const cv::Size window(2 * track_win_size + 1, 2 * track_win_size + 1);

  bool first_corrected = false, second_corrected = false;
  if (*gain_correction) {
    FrameTrackingData* reference = data1;
    FrameTrackingData* input = data2;
    // By default data1 is the reference and data2 is adjusted to it. With the option set, the
    // darker frame becomes the input, so it is brightened towards the other one. For means of 100
    // in data1 and 130 in data2, data1 is the one corrected.
    if (options_.gain_reference_brighter_frame() &&
        data2->average_intensity > data1->average_intensity) {
      std::swap(reference, input);
    }
    *gain_correction = CorrectFrameGain(reference->frame, input->frame,
                                        reference->average_intensity,
                                        input->average_intensity, corrected_frame_.get());
    // CorrectFrameGain may decline, in which case neither flag is set and both frames are tracked
    // from their own pixels.
    if (*gain_correction) {
      first_corrected = input == data1;
      second_corrected = input == data2;
    }
  }

  // Pyramids: a frame's own pyramid is built once and reused while ready;
  // the corrected frame has its own and never marks a record ready.
  std::vector<cv::Mat>* pyramid_a = &data1->lk_pyramid;
  std::vector<cv::Mat>* pyramid_b = &data2->lk_pyramid;
  if (first_corrected) {
    // The pyramid has to be built with the same window as the tracking call below, since its
    // border padding depends on the window size.
    cv::buildOpticalFlowPyramid(CvMat(*corrected_frame_), corrected_pyramid_, window,
                                lk_levels_, true);
    pyramid_a = &corrected_pyramid_;
  } else if (data1->lk_pyramid_levels < lk_levels_) {
    cv::buildOpticalFlowPyramid(CvMat(data1->frame), data1->lk_pyramid, window, lk_levels_,
                                true);
  }
  if (second_corrected) {
    cv::buildOpticalFlowPyramid(CvMat(*corrected_frame_), corrected_pyramid_, window,
                                lk_levels_, true);
    pyramid_b = &corrected_pyramid_;
  } else {
    // The second frame's pyramid is built on each call. Its level count is recorded after
    // tracking, so when this record later serves as data1 its pyramid is reused, unless lk_levels_
    // has grown in the meantime.
    cv::buildOpticalFlowPyramid(CvMat(data2->frame), data2->lk_pyramid, window, lk_levels_,
                                true);
  }

  lk_status_.resize(num_features);
  lk_errors_.resize(num_features);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                  tracking.lk_max_iterations(), 0.02f);
  // With the initial-flow flag, data2->features is read as the starting guess before being
  // overwritten with the tracked positions; without it, the search starts at the old positions.
  cv::calcOpticalFlowPyrLK(*pyramid_a, *pyramid_b, data1->features, data2->features,
                           lk_status_, lk_errors_, window, lk_levels_, criteria,
                           initial_guesses ? cv::OPTFLOW_USE_INITIAL_FLOW : 0);
  if (!first_corrected) data1->lk_pyramid_levels = lk_levels_;
  if (!second_corrected) data2->lk_pyramid_levels = lk_levels_;

  // Every per-feature list starts as a one-to-one image of data1's list. From here on
  // feature_source_ids is the link back to data1, because compaction breaks the match between
  // indices.
  data2->corner_responses = data1->corner_responses;
  data2->feature_source_ids.resize(num_features);
  for (int i = 0; i < num_features; ++i) data2->feature_source_ids[i] = i;
  data2->track_ids.assign(num_features, -1);

  std::vector<float> errors(lk_errors_.begin(), lk_errors_.end());
  std::vector<float> distances(num_features, 0.0f);
  // Keeps the entries with keep[i], in order, across every per-feature list.
  auto compact = [&](const std::vector<char>& keep) {
    // Entries move down in place; out is never ahead of i, so no unread entry is overwritten.
    // Keeping entries 0, 2 and 3 of four gives source ids 0, 2, 3 at indices 0, 1, 2. A new
    // per-feature list must be added here or it falls out of step.
    int out = 0;
    for (size_t i = 0; i < keep.size(); ++i) {
      if (!keep[i]) continue;
      data2->features[out] = data2->features[i];
      data2->corner_responses[out] = data2->corner_responses[i];
      data2->track_ids[out] = data2->track_ids[i];
      data2->feature_source_ids[out] = data2->feature_source_ids[i];
      // The patch list can be shorter than the feature list, for example before its resize below,
      // so its length is checked separately.
      if (data2->neighborhoods != nullptr && i < data2->neighborhoods->size()) {
        (*data2->neighborhoods)[out] = (*data2->neighborhoods)[i];
      }
      errors[out] = errors[i];
      distances[out] = distances[i];
      ++out;
    }
    data2->features.resize(out);
    data2->corner_responses.resize(out);
    data2->track_ids.resize(out);
    data2->feature_source_ids.resize(out);
    if (data2->neighborhoods != nullptr) data2->neighborhoods->resize(out);
    errors.resize(out);
    distances.resize(out);
  };
  compact(std::vector<char>(lk_status_.begin(), lk_status_.end()));
  const int m = static_cast<int>(data2->features.size());

  if (IsVerifyLongFeatures()) {
    CHECK(data1->neighborhoods != nullptr);
    if (data2->neighborhoods == nullptr) {
      data2->neighborhoods = std::make_shared<std::vector<cvx::Mat>>();
    }
    data2->neighborhoods->resize(m);
  }

  std::vector<std::pair<int, int>> noted;  // (feature, int(motion))
  if (long_track_data_ != nullptr) {
    std::vector<float> motion(m);
    double motion_sum = 0;
    for (int j = 0; j < m; ++j) {
      const cv::Point2f& p1 = data1->features[data2->feature_source_ids[j]];
      const cv::Point2f& p2 = data2->features[j];
      // Motion is the sum of absolute x and y displacement, in input-frame pixels after scaling,
      // so the limits below do not depend on the tracking resolution.
      motion[j] = std::fabs((p2.x - p1.x) * scale_factor_) + std::fabs((p2.y - p1.y) * scale_factor_);
      motion_sum += motion[j];
    }
    // A mean below a quarter pixel makes motion ratios unreliable. Existing tracks then keep their
    // ids untested, and new tracks are stored with motion -1, which the t >= 0 test below
    // recognises as unknown.
    const bool small_motion = m > 0 && motion_sum / m < 0.25;
    const int start_frame = std::min(data1->frame_num, data2->frame_num);
    const float ratio = options_.track_motion_ratio_limit();
    for (int j = 0; j < m; ++j) {
      const int s = data2->feature_source_ids[j];
      const float e = motion[j];
      // A source feature without a track gets one now. The id is written to data1 as well, so both
      // ends of the match agree and the feature is not flagged as restarted.
      if (data1->track_ids[s] < 0) {
        data1->track_ids[s] = long_track_data_->AddTrack(start_frame, small_motion ? -1.0f : e);
        data2->track_ids[j] = data1->track_ids[s];
      } else if (small_motion) {
        data2->track_ids[j] = data1->track_ids[s];
      } else {
        data2->track_ids[j] = data1->track_ids[s];
        TrackInfo* info = long_track_data_->FindTrack(data1->track_ids[s]);
        const float t = info->motion;
        if (t >= 0) {
          // The motions must agree within the ratio in both directions, and the floor of 1 keeps
          // tiny motions from failing. With a ratio of 2, t = 10 and e = 25 fail because 25 > 20,
          // while t = 1.5 and e = 0.1 pass because 1.5 is not above 2.
          const bool consistent = !(e > ratio * std::max(t, 1.0f)) &&
                                  !(t > ratio * std::max(e, 1.0f));
          if (consistent || options_.keep_inconsistent_track_ids()) {
            // The stored motion follows the track as an equal blend of old and new: 10 followed by
            // 14 gives 12.
            info->motion = 0.5f * t + 0.5f * e;
            if (!consistent) noted.emplace_back(j, static_cast<int>(e));
          } else {
            // Without the keep option, an inconsistent match continues under a new track id. The
            // new id differs from the source's id, which sets the flag in the results.
            data2->track_ids[j] = long_track_data_->AddTrack(start_frame, e);
          }
        }
      }
      if (IsVerifyLongFeatures()) {
        cvx::Mat& patch1 = (*data1->neighborhoods)[s];
        // The source patch is cut just once and then kept. After a successful patch check it is
        // handed on to the next record, so later frames are compared with the older appearance and
        // slow drift can add up to a visible difference.
        if (patch1.empty()) {
          ExtractPatch(data1->frame, data1->features[s], track_win_size, &patch1);
        }
        cvx::Mat patch2;
        ExtractPatch(data2->frame, data2->features[j], track_win_size, &patch2);
        (*data2->neighborhoods)[j] = patch2;
      }
    }
    // A small share of inconsistent features is given new tracks, and clearing the list spares
    // them the backward check. At or above the limit they keep their ids and are verified below
    // instead. With a fraction of 0.25 and m = 100, up to 24 are restarted.
    if (!noted.empty() && noted.size() < options_.track_restart_max_fraction() * m) {
      for (const auto& [j, e] : noted) {
        data2->track_ids[j] = long_track_data_->AddTrack(start_frame, static_cast<float>(e));
      }
      noted.clear();
    }
  }

  std::vector<int> verified;
  if (options_.backward_check_all_features()) {
    // The indices in verified refer to the lists as they stand after the first compaction, so no
    // compaction may come between here and the check.
    verified.resize(m);
    for (int j = 0; j < m; ++j) verified[j] = j;
  } else if (options_.keep_inconsistent_track_ids()) {
    for (const auto& note : noted) verified.push_back(note.first);
  }
  if (!verified.empty()) {
    std::vector<cv::Point2f> forward, back;
    for (int j : verified) {
      forward.push_back(data2->features[j]);
      // The search back into the first frame starts from the original position, so a good match
      // has little distance to cover.
      back.push_back(data1->features[data2->feature_source_ids[j]]);
    }
    std::vector<uint8_t> back_status;
    std::vector<float> back_errors;
    cv::calcOpticalFlowPyrLK(*pyramid_b, *pyramid_a, forward, back, back_status, back_errors,
                             window, lk_levels_, criteria, cv::OPTFLOW_USE_INITIAL_FLOW);
    std::vector<char> keep(m, 1);
    for (size_t v = 0; v < verified.size(); ++v) {
      const int j = verified[v];
      const cv::Point2f& source = data1->features[data2->feature_source_ids[j]];
      const cv::Point2f d = back[v] - source;
      // A feature that was really followed returns close to where it began. Landing 3 pixels right
      // and 4 down of its source gives a distance of 5, which must be below the limit. Features
      // that were not verified keep distance 0 and pass.
      distances[j] = std::sqrt(d.x * d.x + d.y * d.y);
      keep[j] = distances[j] < options_.backward_check_max_distance() && back_status[v] == 1;
    }
    compact(keep);
  }

  if (rejected_fraction != nullptr) *rejected_fraction = 0;

  const int remaining = static_cast<int>(data2->features.size());
  if (IsVerifyLongFeatures() && remaining > 0) {
    std::vector<char> keep(remaining, 0);
    int survivors = 0;
    // Divides the summed differences by pixel count and by 255, giving a mean difference from 0 to
    // 1 for 8-bit single-channel patches. For a 10 x 10 patch, a sum of 2550 becomes 0.1.
    const float normaliser = 1.0f / (track_win_size * track_win_size * 255.0f);
    for (int j = 0; j < remaining; ++j) {
      const cvx::Mat& patch1 = (*data1->neighborhoods)[data2->feature_source_ids[j]];
      const cvx::Mat& patch2 = (*data2->neighborhoods)[j];
      const float distance =
          static_cast<float>(cv::norm(CvMat(patch1), CvMat(patch2), cv::NORM_L1)) * normaliser;
      if (options_.patch_check_max_distance() > distance) {
        keep[j] = 1;
        ++survivors;
        (*data2->neighborhoods)[j] = patch1;
      }
    }
    compact(keep);
    // Fewer than 11 compared features are too few for a meaningful share, so 0 stays. With 20
    // compared and 15 surviving, the fraction is 0.25.
    if (remaining >= 11 && rejected_fraction != nullptr) {
      *rejected_fraction = 1.0f - static_cast<float>(survivors) / remaining;
    }
  }

  // The predictions have been replaced by tracked positions, so the flag must drop, or the next
  // call into this record would take them for guesses.
  data2->has_predicted_features = false;
  data2->frames_since_extraction = data1->frames_since_extraction + 1;

  const float max_x = static_cast<float>(input_width_ - 1);
  const float max_y = static_cast<float>(input_height_ - 1);
  auto inside = [&](const cv::Point2f& p) {
    return p.x >= 0 && p.x <= max_x && p.y >= 0 && p.y <= max_y;
  };
  for (size_t j = 0; j < data2->features.size(); ++j) {
    const int s = data2->feature_source_ids[j];
    const cv::Point2f p1 = data1->features[s] * scale_factor_;
    const cv::Point2f p2 = data2->features[j] * scale_factor_;
    // The match is left out of results, but the feature remains in data2 and can still be tracked
    // from there.
    if (!inside(p1) || !inside(p2)) continue;
    TrackedFeature f;
    f.point = p1;
    f.flow = p2 - p1;
    f.tracking_error = errors[j];
    f.corner_response = data2->corner_responses[j];
    f.track_id = data2->track_ids[j];
    f.verification_distance = distances[j];
    // Set when the match carries a different track id from its source, meaning that a new track
    // was started for it in this call.
    f.flags = long_track_data_ != nullptr && f.track_id != data1->track_ids[s] ? 1 : 0;
    if (IsVerifyLongFeatures()) {
      f.patch = std::make_shared<cvx::Mat>((*data1->neighborhoods)[s]);
    }
    results->push_back(std::move(f));
  }
}

// ---------------------------------------------------------------------------
// Inlier selection

int RegionFlowComputation::MinFeatureInliers(
    const std::vector<TrackedFeatureView>& region_feature_map) const {
  // The check also protects the division by the number of cells below.
  CHECK(!region_feature_map.empty()) << "Empty grid passed. Check input dimensions";
  size_t total = 0;
  for (const TrackedFeatureView& cell : region_feature_map) total += cell.size();
  // The threshold is a fraction of the average cell population, with a fixed lower limit. For 400
  // features in 20 cells and a fraction of 0.25 it is 5; with a minimum of 8 it would be 8.
  const float per_cell = static_cast<float>(total) * options_.min_consensus_fraction() /
                         static_cast<float>(region_feature_map.size());
  return std::max(static_cast<int>(per_cell), options_.min_consensus_features());
}

// Finds, cell by cell, groups of features that move alike. Each round samples one feature's flow
// as the hypothesis and collects the features close to it; the largest group wins, is removed, and
// the search repeats for further motions in the cell. Features are only read here, which lets
// grids that share them run in parallel.
void RegionFlowComputation::DetermineRegionInliers(
    const std::vector<TrackedFeatureView>& region_feature_map,
    TrackedFeatureView* inliers) const {
  CHECK(inliers);
  inliers->clear();
  const float diagonal =
      std::hypot(static_cast<float>(input_width_), static_cast<float>(input_height_));
  const float relative = static_cast<float>(
      static_cast<double>(options_.inlier_distance_diagonal_fraction()) * diagonal);
  const float base = std::max(relative, options_.inlier_distance_min_pixels());
  const float base_sq = base * base;
  RandomIndexDraw draw;
  // Cells that ComputeBlockBasedFlow emptied still count as cells but add no features, so this
  // threshold is at most the one used to empty them.
  const int min_inliers = MinFeatureInliers(region_feature_map);
  const int min_consensus = options_.min_consensus_features();
  const float flow_fraction = options_.inlier_distance_flow_fraction();

  for (const TrackedFeatureView& cell : region_feature_map) {
    if (cell.empty()) continue;
    int passes = options_.consensus_sets_per_cell();
    TrackedFeatureView working = cell;
    if (passes >= 2) std::sort(working.begin(), working.end());
    const int initial = static_cast<int>(working.size());
    int previous = 0;
    // Another group is sought only while enough features are left: at least the grid's minimum and
    // a fifth of the cell's first population. A cell that began with 50 stops once fewer than 10
    // remain.
    while (!working.empty() &&
           static_cast<int>(working.size()) >= std::max(min_inliers, initial / 5) &&
           passes >= 1) {
      TrackedFeatureView best;
      TrackedFeatureView candidate;
      for (int round = 0; round < options_.sampling_rounds_per_cell(); ++round) {
        const TrackedFeature* sample = working[draw.Draw(static_cast<int>(working.size()))];
        // The tolerance grows with the sampled motion, as long flows vary more. With a base of 2
        // pixels and a fraction of 0.125, a flow of 40 allows 5 pixels, while a flow of 8 stays at
        // 2.
        const float widened = flow_fraction * std::sqrt(SquaredNorm(sample->flow));
        const float threshold_sq = std::max(base_sq, widened * widened);
        candidate.clear();
        for (TrackedFeature* f : working) {
          if (SquaredNorm(f->flow - sample->flow) < threshold_sq) candidate.push_back(f);
        }
        // A tie goes to the later round. Swapping avoids copying the group; the old contents are
        // cleared when the next round starts.
        if (candidate.size() >= best.size()) best.swap(candidate);
      }
      // A further group needs at least half the size of the one accepted before it. After a group
      // of 30, one of 14 ends the cell, which keeps leftover outliers from being taken as a motion
      // of their own.
      if (static_cast<int>(best.size()) < std::max(previous / 2, min_consensus)) break;
      previous = static_cast<int>(best.size());
      inliers->insert(inliers->end(), best.begin(), best.end());
      if (passes - 1 >= 1) {
        TrackedFeatureView rest;
        std::vector<TrackedFeature*> sorted_best = best;
        std::sort(sorted_best.begin(), sorted_best.end());
        // Accepted features leave the working set, so later groups cannot contain them and a
        // feature gets at most one vote per grid. MergeInlierVotes depends on that.
        for (TrackedFeature* f : working) {
          if (!std::binary_search(sorted_best.begin(), sorted_best.end(), f)) rest.push_back(f);
        }
        working.swap(rest);
      }
      --passes;
    }
  }
}

// The selected entries are pointers into *features, so that list must outlive them and must not be
// resized while they are in use.
void RegionFlowComputation::SelectInliers(bool keep_all, TrackedFeatureList* features,
                                          TrackedFeatureView* inliers) {
  CHECK_NOTNULL(features);
  CHECK_NOTNULL(inliers);
  inliers->clear();
  if (keep_all) {
    for (TrackedFeature& f : *features) inliers->push_back(&f);
  } else {
    ComputeBlockBasedFlow(features, inliers);
  }
}

// Drops implausibly long flows, sorts the rest into several shifted and progressively finer grids,
// and lets each grid choose its inliers. A feature becomes an inlier if at least one grid picks
// it; the number of grids that do so becomes its vote count.
void RegionFlowComputation::ComputeBlockBasedFlow(TrackedFeatureList* features,
                                                  TrackedFeatureView* inliers) const {
  MEASURE_TIME << "Block based flow";
  const float max_motion =
      std::hypot(static_cast<float>(input_width_), static_cast<float>(input_height_)) *
      options_.max_motion_fraction();
  float limit = max_motion * max_motion;
  if (!features->empty() && options_.median_motion_factor() > 0) {
    std::vector<float> squared;
    squared.reserve(features->size());
    for (const TrackedFeature& f : *features) squared.push_back(SquaredNorm(f.flow));
    const size_t mid = squared.size() / 2;
    std::nth_element(squared.begin(), squared.begin() + mid, squared.end());
    const float median = squared[mid];
    // Applied only when the median flow exceeds one pixel, since otherwise a nearly still frame
    // would reject moderate motion. A median length of 4 is held as 16; with a factor of 3 the
    // limit becomes 144, or 12 pixels. The frame-size limit still holds if it is lower.
    if (median > 1) {
      const float factor = options_.median_motion_factor();
      limit = std::min(limit, median * factor * factor);
    }
  }
  TrackedFeatureView valid;
  for (TrackedFeature& f : *features) {
    if (SquaredNorm(f.flow) < limit) {
      // The count is reset before the grids are populated, because it later serves as the divisor
      // for the votes.
      f.cell_count = 0;
      valid.push_back(&f);
    }
  }

  const int overlap = options_.grid_overlap_count();
  std::vector<std::vector<TrackedFeatureView>> grids;
  int bw = filter_block_width_, bh = filter_block_height_;
  for (int level = 0; level < filter_block_levels_; ++level) {
    for (int j = 0; j < overlap; ++j) {
      for (int i = 0; i < overlap; ++i) {
        // Shifts move the cell borders so that neighbours split by one grid share a cell in
        // another. With a width of 64 and an overlap of 2, the second shift is 32: x = 20 and x =
        // 40 fall in one cell unshifted, but in columns 0 and 1 when shifted.
        const int shift_y = j == 0 ? 0 : bh - bh * j / overlap;
        const int shift_x = i == 0 ? 0 : bw - bw * i / overlap;
        // The shift widens the covered span and can add a column: 640 pixels in cells of 64 need
        // 10 columns, and a shift of 32 raises this to 11.
        const int cols = static_cast<int>(
            std::ceil(static_cast<float>(shift_x + input_width_) / static_cast<float>(bw)));
        const int rows = static_cast<int>(
            std::ceil(static_cast<float>(shift_y + input_height_) / static_cast<float>(bh)));
        std::vector<TrackedFeatureView> grid(static_cast<size_t>(rows) * cols);
        for (TrackedFeature* f : valid) {
          const int col = static_cast<int>(
              static_cast<float>(static_cast<int>(f->point.x + 0.5f + shift_x)) / bw);
          const int row = static_cast<int>(
              static_cast<float>(static_cast<int>(f->point.y + 0.5f + shift_y)) / bh);
          if (col < 0 || row < 0 || col >= cols || row >= rows) continue;
          grid[row * cols + col].push_back(f);
        }
        grids.push_back(std::move(grid));
      }
    }
    // Halving rounds up, so a positive size cannot reach zero: 15 becomes 8, then 4.
    bw = (bw + 1) / 2;
    bh = (bh + 1) / 2;
  }

  for (std::vector<TrackedFeatureView>& grid : grids) {
    const int min_population = MinFeatureInliers(grid);
    for (TrackedFeatureView& cell : grid) {
      if (static_cast<int>(cell.size()) < min_population) {
        cell.clear();
      } else {
        // Counts the kept cells that hold the feature, that is, its chances of a vote. An inlier
        // comes from a kept cell, so its count is at least 1. This runs serially because different
        // grids share the same features.
        for (TrackedFeature* f : cell) f->cell_count += 1;
      }
    }
  }

  std::vector<TrackedFeatureView> outputs(grids.size());
  if (grids.size() > 1) {
    const RegionInlierInvoker invoker(this, &grids, &outputs,
                                      &RegionFlowComputation::DetermineRegionInliers);
    ParallelFor(0, grids.size(), 1, invoker);
  } else if (grids.size() == 1) {
    DetermineRegionInliers(grids[0], &outputs[0]);
  }
  // Merging waits until all grids are done, since it writes the shared irls_weight of the
  // features.
  for (const TrackedFeatureView& output : outputs) MergeInlierVotes(output, inliers);
}

// ---------------------------------------------------------------------------
// Output

void RegionFlowComputation::ComputeRegionFlow(int from, int to, bool synthetic, bool invert,
                                              const TrackedFeatureList* prev_result,
                                              TrackedFeatureList* curr_result,
                                              RegionFlowFeatureList* feature_list) {
  MEASURE_TIME << "Compute RegionFlow.";
  TrackedFeatureList features;
  TrackedFeatureView inliers;
  float rejected = 0;
  float consistency = 0;
  FrameTrackingData* data1 = nullptr;
  FrameTrackingData* data2 = nullptr;

  if (synthetic) {
    BuildZeroMotionGrid(input_width_, input_height_, &features,
                        options_.tracking_options().zero_motion_grid_spacing(),
                        options_.tracking_options().zero_motion_grid_spacing());
    // The synthetic grid skips tracking and selection. Both data pointers remain null on this
    // path, so later code must test before using them.
    for (TrackedFeature& f : features) inliers.push_back(&f);
  } else {
    const int q = static_cast<int>(data_queue_.size());
    // from and to count back from the newest queue entry, which is 0. With five entries, from = -1
    // and to = 0 give indices 3 and 4.
    const int index1 = from + q - 1;
    const int index2 = to + q - 1;
    CHECK(index1 >= 0);
    CHECK(index1 < data_queue_.size());
    CHECK(index2 >= 0);
    CHECK(index2 < data_queue_.size());
    data1 = data_queue_[index1].get();
    data2 = data_queue_[index2].get();

    std::unique_ptr<Homography> initial_transform;
    // The stored transform belongs to the later frame and leads to the one before it. Tracking
    // forward therefore needs its inverse, while tracking backward uses it directly. Frames that
    // are not neighbours get no initial transform.
    if (index2 == index1 + 1) {
      if (data2->initial_transform != nullptr) {
        bool success = false;
        initial_transform = std::make_unique<Homography>(
            InvertHomography(*data2->initial_transform, &success));
      }
    } else if (index2 == index1 - 1) {
      if (data1->initial_transform != nullptr) {
        initial_transform = std::make_unique<Homography>(*data1->initial_transform);
      }
    }

    if (std::abs(from - to) == 1 &&
        options_.visual_consistency_options().compute_consistency()) {
      // The earlier frame is passed first whichever way tracking runs.
      consistency = index1 < index2 ? ComputeVisualConsistency(data1, data2)
                                    : ComputeVisualConsistency(data2, data1);
    }

    if (options_.tracking_options().wide_baseline_matching()) {
      CHECK(initial_transform == nullptr)
          << "Can't use wide baseline matching and initial transform as the "
          << "same time.";
      CHECK(!options_.tracking_options().wide_baseline_matching())
          << "Wide baseline matching is not supported.";
    }

    ExtractFeatures(prev_result, data1);
    if (initial_transform != nullptr) {
      InitializeTrackingDataFromTransform(from, to, *initial_transform);
    }

    bool gain = options_.gain_correction();
    if (options_.gain_correction_min_mean_ratio() > 0 && gain) {
      const float a1 = data2->average_intensity, a2 = data1->average_intensity;
      // The larger mean is divided by the smaller, so brightening and darkening are treated alike:
      // 120 against 100 gives 1.2 either way. The small constant avoids division by zero for a
      // black frame.
      gain = std::max(a1, a2) / (std::min(a1, a2) + 1e-6f) >
             options_.gain_correction_min_mean_ratio();
    }
    std::unique_ptr<FrameTrackingData> uncorrected;
    if (options_.gain_correction_compare_inliers() && gain) {
      // The copy must be made before tracking, which overwrites data2. The patch list sits behind
      // a shared pointer and needs its own copy, or compacting one record would also shorten the
      // other.
      uncorrected = std::make_unique<FrameTrackingData>(*data2);
      // The copy tracks into pyramids of its own.
      for (cv::Mat& level : uncorrected->lk_pyramid) level = level.clone();
      if (data2->neighborhoods != nullptr) {
        uncorrected->neighborhoods =
            std::make_shared<std::vector<cvx::Mat>>(*data2->neighborhoods);
      }
    }

    TrackFeatures(data1, data2, &gain, &rejected, &features);
    SelectInliers(options_.keep_all_tracked_features(), &features, &inliers);

    // gain now tells whether a correction was really applied. If it was not, the first result
    // already comes from unchanged pixels and a second run would add nothing.
    if (uncorrected != nullptr && gain) {
      TrackedFeatureList features2;
      TrackedFeatureView inliers2;
      bool no_gain = false;
      TrackFeatures(data1, uncorrected.get(), &no_gain, nullptr, &features2);
      SelectInliers(options_.keep_all_tracked_features(), &features2, &inliers2);
      // The corrected result has to win by a margin. With a minimum gain of 0.25 and 100
      // uncorrected inliers it needs at least 125; with 120 the uncorrected result is taken.
      if (static_cast<float>(inliers.size()) <
          (1.0f + options_.gain_correction_min_inlier_gain()) *
              static_cast<float>(inliers2.size())) {
        // Features and inliers must be swapped together because the inliers point into the feature
        // list. The frame record follows, so that data2 describes the result that was chosen.
        features.swap(features2);
        inliers.swap(inliers2);
        std::swap(*data2, *uncorrected);
        gain = false;
      }
    }
    uncorrected.reset();

    // A negative count means not yet set; the first tracking from this record fills it with the
    // inlier count, and data2 inherits it.
    if (data1->num_extracted < 0) data1->num_extracted = static_cast<int>(inliers.size());
    data2->num_tracked = gain ? 0 : static_cast<int>(inliers.size());
    data2->num_extracted = data1->num_extracted;
  }

  if (invert) {
    // Restates each match from the other frame: point (10, 10) with flow (3, 0) becomes (13, 10)
    // with flow (-3, 0). The inliers see the change because they point to these features.
    for (TrackedFeature& f : features) {
      f.point += f.flow;
      f.flow = -f.flow;
    }
  }

  const float rms = OutputRegionFlowFeatures(inliers, curr_result, feature_list);
  const int start = feature_list->feature_size() - static_cast<int>(inliers.size());
  // The border filter can drop inliers, which makes start negative for a list that began empty;
  // the clamp then begins at the first feature. Ids continue from a member counter across calls.
  for (int i = std::max(0, start); i < feature_list->feature_size(); ++i) {
    feature_list->mutable_feature(i)->set_feature_id(++feature_id_counter_);
  }

  if (from != to) {
    // Flow is stored per frame of distance, so an rms of 12 over three frames counts as 4 and
    // different spans can be compared.
    flow_magnitude_history_.push_back(rms / std::abs(to - from));
    while (flow_magnitude_history_.size() > 10) flow_magnitude_history_.pop_front();
    if (options_.tracking_options().motion_adaptive_pyramid() &&
        flow_magnitude_history_.size() >= 3) {
      // The largest recent motion plus 30 percent sets the depth for later calls, so one quiet
      // frame does not shrink the pyramid. With 4, 10 and 6 in the history, the levels are
      // computed for 13.
      const float largest =
          *std::max_element(flow_magnitude_history_.begin(), flow_magnitude_history_.end());
      lk_levels_ = ComputePyramidLevels(1.3f * largest);
    }
  }

  if (!CheckFeatureCoverage(*feature_list)) {
    feature_list->set_unstable(true);
    if (data2 != nullptr) data2->Reset();
  }

  feature_list->set_visual_consistency(consistency);
  feature_list->set_rejected_fraction(rejected);
  // Names the frame in which the output points lie: data2 after inversion, otherwise data1. The
  // offset below changes sign for the same reason.
  if (!synthetic) feature_list->set_timestamp(invert ? data2->timestamp : data1->timestamp);
  feature_list->set_reference_frame_offset(invert ? to - from : from - to);
}

// Copies the inliers to the output list, and to curr_result if given, and returns the root mean
// square flow length. ComputeRegionFlow feeds that value into its motion history.
float RegionFlowComputation::OutputRegionFlowFeatures(const TrackedFeatureView& inliers,
                                                      TrackedFeatureList* curr_result,
                                                      RegionFlowFeatureList* feature_list) {
  const int border = feature_list->distance_from_border();
  auto within = [&](const cv::Point2f& p) {
    // The half-pixel footprint of the point must fit inside the border. With a width of 100 and a
    // border of 5, x may run from 5.5 to 93.5. Both ends of a flow are tested.
    return p.x - 0.5f >= border && p.x + 0.5f <= input_width_ - border - 1 &&
           p.y - 0.5f >= border && p.y + 0.5f <= input_height_ - border - 1;
  };
  double sum = 0;
  for (const TrackedFeature* f : inliers) {
    if (border >= 1 && (!within(f->point) || !within(f->point + f->flow))) continue;
    RegionFlowFeature* out = feature_list->add_feature();
    out->set_x(f->point.x);
    out->set_y(f->point.y);
    out->set_dx(f->flow.x);
    out->set_dy(f->flow.y);
    out->set_tracking_error(f->tracking_error);
    out->set_corner_response(f->corner_response);
    out->set_flags(f->flags);
    if (long_track_data_ != nullptr) out->set_track_id(f->track_id);
    switch (options_.irls_weight_initialization()) {
      case RegionFlowComputationOptions::IRLS_WEIGHT_CONSTANT:
        out->set_irls_weight(1.0f);
        break;
      case RegionFlowComputationOptions::IRLS_WEIGHT_FROM_VOTES:
        // Weights a feature by its votes relative to its chances. Chosen in three of four kept
        // cells, it has irls_weight 4 and cell_count 4, so the result is 2.
        out->set_irls_weight(2.0f * f->irls_weight / f->cell_count);
        break;
      default:
        break;
    }
    sum += static_cast<double>(f->flow.x) * f->flow.x + static_cast<double>(f->flow.y) * f->flow.y;
    if (curr_result != nullptr) curr_result->push_back(*f);
  }
  const int n = feature_list->feature_size();
  // An empty list returns before the division and is not marked as a static frame.
  if (n < 1) return 0;
  const float rms = static_cast<float>(std::sqrt(sum / n));
  if (rms < 0.25f) feature_list->set_static_frame(true);
  return rms;
}

void RegionFlowComputation::BuildZeroMotionGrid(int width, int height,
                                                TrackedFeatureList* results, float fraction_x,
                                                float fraction_y) const {
  CHECK(results);
  results->clear();
  const int step_x = std::max(1, static_cast<int>(width * fraction_x));
  const int step_y = std::max(1, static_cast<int>(height * fraction_y));
  // Starting half a step in centres the grid. A width of 101 with a fraction of 0.25 gives step
  // 25, offset 12 and four columns at 12, 37, 62 and 87. A dimension of 1 yields no points.
  const int offset_x = step_x / 2, offset_y = step_y / 2;
  const int nx = (width - 1) / step_x, ny = (height - 1) / step_y;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      TrackedFeature f;
      f.point = cv::Point2f(static_cast<float>(offset_x + i * step_x),
                            static_cast<float>(offset_y + j * step_y));
      f.flow = cv::Point2f(0, 0);
      results->push_back(std::move(f));
    }
  }
}

// Judges whether the features are numerous and spread out enough. Without a grid size only the
// number counts; otherwise the share of occupied cells must also exceed the minimum, so many
// features crowded in one corner still fail.
bool RegionFlowComputation::CheckFeatureCoverage(const RegionFlowFeatureList& list) const {
  const int a = options_.stable_grid_size();
  if (a <= 0) return list.feature_size() >= options_.min_stable_features();
  std::vector<char> covered(static_cast<size_t>(a) * a, 0);
  for (const RegionFlowFeature& f : list.feature()) {
    // Maps x to a column: with 4 cells over 640 pixels, 639 gives 3. The clamp keeps positions on
    // or beyond the edge inside the array.
    const int cx = std::clamp(static_cast<int>(static_cast<float>(a) / input_width_ * f.x()), 0, a - 1);
    const int cy = std::clamp(static_cast<int>(static_cast<float>(a) / input_height_ * f.y()), 0, a - 1);
    covered[cx + a * cy] = 1;
  }
  const int count = static_cast<int>(std::count(covered.begin(), covered.end(), 1));
  return list.feature_size() >= options_.min_stable_features() &&
         static_cast<float>(count) / (a * a) > options_.min_stable_coverage();
}

// Groups the features into blocks of the finest size used for inlier selection and stores the mean
// position and flow of each block that has any.
void RegionFlowComputation::FillRegionFlowFrame(const RegionFlowFeatureList& list,
                                                RegionFlowFrame* frame) const {
  frame->set_total_feature_count(list.feature_size());
  frame->set_unstable(list.unstable());
  if (list.has_blur_score()) frame->set_blur_score(list.blur_score());
  frame->set_frame_width(list.frame_width());
  frame->set_frame_height(list.frame_height());
  int bw = filter_block_width_, bh = filter_block_height_;
  for (int i = 1; i < filter_block_levels_; ++i) {
    bw = (bw + 1) / 2;
    bh = (bh + 1) / 2;
  }
  // Rounds up so that a partial block at the edge is included: 100 pixels in blocks of 32 make 4
  // columns.
  const int nx = (input_width_ + bw - 1) / bw;
  const int ny = (input_height_ + bh - 1) / bh;
  auto* descriptor = frame->mutable_block_descriptor();
  descriptor->set_block_width(bw);
  descriptor->set_block_height(bh);
  descriptor->set_num_blocks_x(nx);
  descriptor->set_num_blocks_y(ny);
  const int blocks = nx * ny;
  // Blocks are added in id order, so a block's id equals its position in the list, which the
  // lookup below relies on.
  for (int b = 0; b < blocks; ++b) frame->add_region_flow()->set_block_id(b);
  for (const RegionFlowFeature& f : list.feature()) {
    // Blocks are numbered row by row. With blocks of 32 x 32 and 4 columns, (70, 40) lies in
    // column 2 of row 1, which is block 6.
    const int block = std::clamp(static_cast<int>(f.x()) / bw + (static_cast<int>(f.y()) / bh) * nx,
                                 0, blocks - 1);
    *frame->mutable_region_flow(block)->add_feature() = f;
  }
  // An empty block leaves its means unset (they read 0).
  for (auto& block : *frame->mutable_region_flow()) {
    const int n = block.feature_size();
    if (n == 0) continue;
    double x = 0, y = 0, dx = 0, dy = 0;
    for (const RegionFlowFeature& f : block.feature()) {
      x += f.x();
      y += f.y();
      dx += f.dx();
      dy += f.dy();
    }
    block.set_centroid_x(static_cast<float>(x / n));
    block.set_centroid_y(static_cast<float>(y / n));
    block.set_flow_x(static_cast<float>(dx / n));
    block.set_flow_y(static_cast<float>(dy / n));
  }
}

// ---------------------------------------------------------------------------
// Blur score and gain correction

void RegionFlowComputation::ComputeBlurMask(const cvx::Mat& frame, cvx::Mat* corner_values,
                                            cvx::Mat* mask) {
  MEASURE_TIME << "Computing blur score";
  const cv::Mat& image = CvMat(frame);
  cv::Mat& corners = CvMat(corner_values);
  cv::Mat& marks = CvMat(mask);
  cv::cornerMinEigenVal(image, corners, 3, 3);
  cv::compare(image, 245, marks, cv::CMP_GE);
  // Two pixels are left out on every side, so the size test guarantees an inner region of at least
  // 2 x 2.
  if (marks.rows >= 6 && marks.cols >= 6) {
    cvx::Mat interior = mask->SubMat(2, 2, mask->cols - 4, mask->rows - 4);
    const cvx::Mat source = interior;
    cvx::Mat dilated;
    source.Dilate(&dilated, cvx::Mat(5, 5, CV_8UC1));
    CvMat(dilated).copyTo(CvMat(&interior));
  }
  // Removes the corner response of marked bright pixels before smoothing, so they cannot raise the
  // threshold. It must come before the final compare, which reuses the same matrix for the result.
  corners.setTo(0, marks);
  const int depth = CV_32F;
  const cv::Mat& src = corners;
  CHECK(src.depth() == depth) << "Unsupported.";
  cv::Mat& blurred = CvMat(corner_values_blurred_.get());
  const int box = options_.blur_score_options().box_filter_size();
  cv::blur(corners, blurred, cv::Size(box, box));

  const int bw = static_cast<int>(std::ceil(blurred.cols * 0.125));
  const int bh = static_cast<int>(std::ceil(blurred.rows * 0.125));
  std::vector<float> maxima;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const int y0 = i * bh, x0 = j * bw;
      // Rounding the tile size up can use up the image before the eighth tile. With 9 columns the
      // tiles are 2 wide, the fifth starts at 8 with width 1, and the remaining three are skipped.
      if (y0 >= blurred.rows || x0 >= blurred.cols) continue;
      const cv::Rect rect(x0, y0, std::min(blurred.cols, x0 + bw) - x0,
                          std::min(blurred.rows, y0 + bh) - y0);
      double max_value = 0;
      cv::minMaxLoc(blurred(rect), nullptr, &max_value);
      maxima.push_back(static_cast<float>(max_value));
    }
  }
  float q = 0;
  if (!maxima.empty()) {
    // Taking the upper quartile of the tile maxima ties the threshold to the image's own contrast
    // without letting a single strong tile decide it. With 64 tiles, the value at sorted index 48
    // is used.
    const size_t k = static_cast<size_t>(maxima.size() * 0.75);
    std::nth_element(maxima.begin(), maxima.begin() + k, maxima.end());
    q = maxima[k];
  }
  const auto& blur = options_.blur_score_options();
  const float threshold =
      std::max(blur.corner_threshold_absolute(), blur.corner_threshold_relative() * q);
  cv::compare(blurred, threshold, marks, cv::CMP_GE);
}

// Returns the reciprocal of a chosen quantile of corner strength within the mask, so weaker
// corners give a higher score: a quantile value of 0.5 scores 2. The strengths are the unsmoothed
// ones; smoothing only shapes the mask.
float RegionFlowComputation::ComputeBlurScore(FrameTrackingData* data) {
  ComputeBlurMask(data->frame, corner_values_.get(), blur_mask_.get());
  const cv::Mat& corners = CvMat(*corner_values_);
  const cv::Mat& marks = CvMat(*blur_mask_);
  std::vector<float> values;
  for (int r = 0; r < corners.rows; ++r) {
    const float* c = corners.ptr<float>(r);
    const uint8_t* m = marks.ptr<uint8_t>(r);
    for (int x = 0; x < corners.cols; ++x) {
      if (m[x] != 0) values.push_back(c[x]);
    }
  }
  const long n = static_cast<long>(values.size());
  // For 10 values and a quantile of 0.75, index 7 is taken, the eighth smallest.
  const long k = static_cast<long>(n * options_.blur_score_options().score_quantile());
  // A quantile outside [0, 1) selects no value, like an empty mask.
  if (k < 0 || k >= n) return 1e10f;
  std::nth_element(values.begin(), values.begin() + k, values.end());
  const float v = values[k];
  // The largest score, 1e10, also covers corner strengths near zero, where the reciprocal would
  // overflow or divide by zero.
  return v > 1e-10f ? 1.0f / v : 1e10f;
}

void RegionFlowComputation::BuildPatchGrid(int width, int height, RegionFlowFeatureList* result,
                                           float radius_fraction, float spacing_x,
                                           float spacing_y) {
  CHECK_NOTNULL(result);
  result->Clear();
  result->set_frame_width(width);
  result->set_frame_height(height);
  const int radius =
      std::min({width / 2 - 1, height / 2 - 1,
                static_cast<int>(std::hypot(static_cast<float>(width),
                                            static_cast<float>(height)) *
                                 radius_fraction)});
  const int border = std::max(1, radius / 2);
  result->set_distance_from_border(border);
  const int step_x = std::max(1, static_cast<int>(width * spacing_x));
  const int step_y = std::max(1, static_cast<int>(height * spacing_y));
  for (int y = border; y < height - border; y += step_y) {
    for (int x = border; x < width - border; x += step_x) {
      RegionFlowFeature* f = result->add_feature();
      f->set_x(static_cast<float>(x));
      f->set_y(static_cast<float>(y));
      f->set_dx(0);
      f->set_dy(0);
    }
  }
}

// Finds a gain and bias that bring the input frame to the reference's brightness and writes the
// adjusted frame. The output is written only after all tests have passed, so a false return leaves
// calibrated_frame untouched.
bool RegionFlowComputation::CorrectFrameGain(const cvx::Mat& reference_frame,
                                             const cvx::Mat& input_frame, float reference_mean,
                                             float input_mean, cvx::Mat* calibrated_frame) {
  CHECK(calibrated_frame);
  CHECK(reference_frame.rows == input_frame.rows);
  CHECK(reference_frame.cols == input_frame.cols);
  if (std::min(reference_frame.rows, reference_frame.cols) < 10) return false;
  GainBiasModel model;
  const auto& bounds = options_.gain_bias_bounds();
  bool fit_patches = true;
  if (options_.gain_from_mean_ratio()) {
    // A very dark input would make the ratio huge and unstable, so it is refused before the
    // division.
    if (input_mean < 5) return false;
    const float ratio = reference_mean / input_mean;
    if (ratio < bounds.gain_min() || ratio > bounds.gain_max()) return false;
    model.set_gain_1(ratio);
    // Means of 110 and 100 give 1.1, and the ratio alone is used; 130 and 100 give 1.3 and go on
    // to the patch fit.
    fit_patches = ratio > 1.12f;  // a small ratio is applied as a pure gain
  }
  if (fit_patches) {
    RegionFlowFeatureList grid;
    BuildPatchGrid(frame_width_, frame_height_, &grid, options_.gain_patch_radius_fraction(),
                   options_.gain_patch_grid_spacing(), options_.gain_patch_grid_spacing());
    ClipMask<1> reference_mask, input_mask;
    const ClipMaskOptions clip_options;
    // Clipped pixels no longer show their true brightness, so both frames are masked before
    // patches are matched.
    ToneEstimation::BuildClipMask(clip_options, reference_frame, &reference_mask);
    ToneEstimation::BuildClipMask(clip_options, input_frame, &input_mask);
    ToneMatchOptions match_options;
    match_options.set_patch_half_size(grid.distance_from_border() - 1);
    if (match_options.patch_half_size() < 1) return false;
    ColorToneMatches matches;
    ToneEstimation::CollectToneMatches(match_options, grid, input_frame, reference_frame,
                                       input_mask, reference_mask, &matches);
    // More than half of the grid's patches must provide a match: of 200 patches, at least 101.
    // Below that, the fit would rest on too small a part of the frame.
    if (!(matches[0].size() > 0.5 * grid.feature_size())) return false;
    ToneEstimation::FitGainBias(5, &matches, &model);
    if (!ToneEstimation::GainBiasAcceptable(bounds, model, matches, nullptr)) return false;
  }
  ApplyGainBiasByTable<1>(model, false, true, input_frame, calibrated_frame);
  return true;
}

}  // namespace stabilization
}  // namespace video
