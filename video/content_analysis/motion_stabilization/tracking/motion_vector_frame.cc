/*
 * Turns a sparse, column-wise grid of motion vectors into a position-sorted list in a domain whose
 * longer side is 1, and reverses such a list in time. Conversion scales the cell coordinates, the
 * stored motions and the homography by the same two factors, so that they stay consistent with
 * each other. Reversal moves each vector to where it ends, negates it and restores the order. Both
 * conversions take the shape of the domain from AspectScales and replace the vectors the output
 * held before.
 */
#include "video/content_analysis/motion_stabilization/tracking/motion_vector_frame.h"

#include <algorithm>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"

namespace video {
namespace stabilization {

// Aspect 2 gives a domain 1 wide and 0.5 high; aspect 0.5 gives one 0.5 wide and 1 high.
Vector2_f AspectScales(float aspect_ratio) {
  if (aspect_ratio >= 1.0f) return {1.0f, 1.0f / aspect_ratio};
  return {aspect_ratio, 1.0f};
}

void MotionVectorFrameFromTrackingData(const TrackingData& tracking_data,
                                       MotionVectorFrame* motion_vector_frame) {
  MotionVectorFrame* out = CHECK_NOTNULL(motion_vector_frame);
  const TrackingData_MotionData& data = tracking_data.motion_data();

  float aspect = tracking_data.frame_aspect();
  if (static_cast<double>(aspect) < 0.1 || aspect > 10.0f) aspect = 1.0f;
  const Vector2_f scales = AspectScales(aspect);
  const float fx = scales.x / tracking_data.domain_width();
  const float fy = scales.y / tracking_data.domain_height();

  const Homography& background = tracking_data.background_model();
  const Homography to_domain = AffineToHomography(MakeAffineModel(0, 0, fx, 0, 0, fy));
  const Homography from_domain =
      AffineToHomography(MakeAffineModel(0, 0, 1.0f / fx, 0, 0, 1.0f / fy));
  // Read from right to left: domain to cells, the camera motion in cells, then back to the domain.
  // A shift of one cell in a grid 4 wide becomes 0.25 at an aspect of 1 or more.
  out->background_model =
      ComposeHomographies(to_domain, ComposeHomographies(background, from_domain));

  const int flags = tracking_data.frame_flags();
  out->valid_background_model = (flags & 4) == 0;
  out->is_duplicated = (flags & 8) != 0;
  out->match_by_position = (flags & 16) != 0;
  out->aspect_ratio = tracking_data.frame_aspect();

  // The layout's invariants, so that no index below leaves its array.
  const int num_vectors = data.row_indices_size();
  CHECK(data.vector_data_size() == 2 * num_vectors);
  const bool has_track_ids = data.track_id_size() > 0;
  CHECK(!has_track_ids || data.track_id_size() == num_vectors);
  for (int i = 0; i < data.col_starts_size(); ++i) {
    CHECK(data.col_starts(i) >= 0 && data.col_starts(i) <= num_vectors);
  }

  out->motion_vectors.clear();
  out->motion_vectors.reserve(num_vectors);
  for (int i = 0; i + 1 < data.col_starts_size(); ++i) {
    // Equal neighbouring starts make an empty column. Walking the columns upwards gives ascending
    // x; ascending y relies on the row indices rising within a column.
    for (int j = data.col_starts(i); j < data.col_starts(i + 1); ++j) {
      const Vector2_f cell{static_cast<float>(i), static_cast<float>(data.row_indices(j))};
      MotionVector v;
      v.pos = {cell.x * fx, cell.y * fy};
      v.object = {data.vector_data(2 * j) * fx, data.vector_data(2 * j + 1) * fy};
      v.track_id = has_track_ids ? data.track_id(j) : -1;
      if (out->valid_background_model) {
        const Vector2_f moved = ProjectPointByHomography(background, cell);
        v.background = {(moved.x - cell.x) * fx, (moved.y - cell.y) * fy};
      }
      out->motion_vectors.push_back(v);
    }
  }
}

namespace {

bool PositionLess(const MotionVector& a, const MotionVector& b) {
  return a.pos.x < b.pos.x || (a.pos.x == b.pos.x && a.pos.y < b.pos.y);
}

}  // namespace

void InvertMotionVectorFrame(const MotionVectorFrame& input, MotionVectorFrame* output) {
  MotionVectorFrame* out = CHECK_NOTNULL(output);
  bool success = false;
  out->background_model = InvertHomography(input.background_model, &success);
  if (!success) out->background_model = Homography();
  out->valid_background_model = input.valid_background_model;
  out->is_duplicated = input.is_duplicated;
  out->match_by_position = input.match_by_position;
  out->duration_ms = input.duration_ms;
  out->aspect_ratio = input.aspect_ratio;

  // Input and output must be different frames, because this clear comes before the input's vectors
  // are read.
  out->motion_vectors.clear();
  out->motion_vectors.reserve(input.motion_vectors.size());
  const Vector2_f extent = AspectScales(input.aspect_ratio);
  std::vector<MotionVector>& vectors = out->motion_vectors;
  for (const MotionVector& v : input.motion_vectors) {
    MotionVector w;
    w.pos = v.NextPosition();
    w.background = {-v.background.x, -v.background.y};
    w.object = {-v.object.x, -v.object.y};
    w.track_id = v.track_id;
    if (w.pos.x < 0 || w.pos.x > extent.x || w.pos.y < 0 || w.pos.y > extent.y) continue;
    // A vector strictly after the last one is appended. Any other is inserted by binary search,
    // which puts it before entries at the same position.
    if (vectors.empty() || PositionLess(vectors.back(), w)) {
      vectors.push_back(w);
    } else {
      vectors.insert(std::lower_bound(vectors.begin(), vectors.end(), w, PositionLess), w);
    }
  }
}

}  // namespace stabilization
}  // namespace video
