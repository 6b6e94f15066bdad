/*
 * Turns a frame's features into a sparse matrix of motion vectors on a coarse grid. PackFlow
 * copies and sorts the features by cell, rewrites the camera motion in cell units, and then
 * appends one vector, one row index and, for long tracks, one track id per feature while noting
 * where each column begins. Sorting and packing both use FeatureGridLocation with the same scales;
 * the column starts are only right because the two agree on the order, which the checks in the
 * loop enforce.
 */
#include "video/content_analysis/motion_stabilization/flow_packager/flow_packager.h"

#include <algorithm>
#include <vector>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/camera_motion.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"

namespace video {
namespace stabilization {

FlowPackager::FlowPackager(const FlowPackagerOptions& options) : options_(options) {
  if (options.binary_tracking_data_support()) {
    // Up to 256 cells per side keeps column and row indices within 0 to 255.
    CHECK(options.domain_width() <= 256);
    CHECK(options.domain_height() <= 256);
  }
}

Vector2_i FlowPackager::FeatureGridLocation(float x, float y, float sx,
                                            float sy) const {
  Vector2_i loc;
  // Adding 0.5 before the cast rounds to the nearest cell: at a scale of 0.4, x = 1.2 gives 0.98
  // and cell 0, x = 1.3 gives 1.02 and cell 1. Positions outside the frame, or rounded up past its
  // end, land in the border cells.
  loc.x = std::clamp(static_cast<int>(x * sx + 0.5f), 0, options_.domain_width() - 1);
  loc.y = std::clamp(static_cast<int>(y * sy + 0.5f), 0, options_.domain_height() - 1);
  return loc;
}

void FlowPackager::SortFeatures(RegionFlowFeatureList* feature_list, float sx,
                                float sy) const {
  CHECK_NOTNULL(feature_list);
  auto* features = feature_list->mutable_feature();
  // Sorting the element pointers moves no feature.
  std::sort(features->pointer_begin(), features->pointer_end(),
            [&](const RegionFlowFeature* a, const RegionFlowFeature* b) {
              const Vector2_i la = FeatureGridLocation(a->x(), a->y(), sx, sy);
              const Vector2_i lb = FeatureGridLocation(b->x(), b->y(), sx, sy);
              return la.x < lb.x || (la.x == lb.x && la.y < lb.y);
            });
}

void FlowPackager::PackFlow(const RegionFlowFeatureList& feature_list,
                            const CameraMotion* camera_motion,
                            TrackingData* tracking_data) const {
  CHECK(tracking_data);
  CHECK(feature_list.frame_width() > 0);
  CHECK(feature_list.frame_height() > 0);

  const int domain_width = options_.domain_width();
  const float sx = domain_width * (1.0f / feature_list.frame_width());
  const float sy = options_.domain_height() * (1.0f / feature_list.frame_height());

  // The caller's list is const and keeps its order; only this copy is sorted.
  RegionFlowFeatureList sorted(feature_list);
  SortFeatures(&sorted, sx, sy);

  tracking_data->set_domain_width(domain_width);
  tracking_data->set_domain_height(options_.domain_height());
  tracking_data->set_frame_aspect(static_cast<float>(feature_list.frame_width()) /
                                  feature_list.frame_height());

  // The camera motion expressed in grid cells.
  bool has_background = false;
  int flags = 0;
  // Relies on the order of the enum: the types below UNSTABLE count as usable.
  if (camera_motion != nullptr && camera_motion->type() < CameraMotion::UNSTABLE) {
    Homography camera;
    CameraMotionToHomography(*camera_motion, &camera);
    // Read from right to left, the composition takes a cell to pixels, applies the camera motion
    // and returns to cells. At a scale of 0.4, a translation of 10 pixels becomes 4 cells.
    const Homography to_grid = AffineToHomography(MakeAffineModel(0, 0, sx, 0, 0, sy));
    const Homography from_grid =
        AffineToHomography(MakeAffineModel(0, 0, 1.0f / sx, 0, 0, 1.0f / sy));
    *tracking_data->mutable_background_model() =
        ComposeHomographies(to_grid, ComposeHomographies(camera, from_grid));
    has_background = true;
  } else {
    flags = 4;
  }
  if (feature_list.static_frame()) flags |= 8;
  tracking_data->set_frame_flags(flags);

  const Homography& background = tracking_data->background_model();
  TrackingData_MotionData* data = tracking_data->mutable_motion_data();
  const int num_features = sorted.feature_size();
  data->set_num_elements(num_features);

  // One entry more than there are columns, so that column c always spans col_start[c] to
  // col_start[c + 1]. The value -1 marks a column without features.
  std::vector<int> col_start(domain_width + 1, -1);
  int last_col = -1;
  int last_row = -1;
  for (const RegionFlowFeature& feature : sorted.feature()) {
    const Vector2_i loc = FeatureGridLocation(feature.x(), feature.y(), sx, sy);
    float mx = feature.dx() * sx;
    float my = feature.dy() * sy;
    if (has_background) {
      // The background motion is evaluated at the quantised cell and not at the exact feature
      // position, so the full motion can be restored from the cell and the background model alone.
      const Vector2_f cell{static_cast<float>(loc.x), static_cast<float>(loc.y)};
      const Vector2_f moved = ProjectPointByHomography(background, cell);
      mx -= moved.x - cell.x;
      my -= moved.y - cell.y;
    }
    data->add_vector_data(mx);
    data->add_vector_data(my);
    data->add_row_indices(loc.y);
    if (sorted.long_tracks()) data->add_track_id(feature.track_id());

    const int curr_col = loc.x;
    if (curr_col != last_col) {
      // Columns must arrive in ascending order, each as one unbroken run; otherwise its start
      // would be overwritten.
      CHECK(last_col < curr_col);
      CHECK(-1 == col_start[curr_col]);
      // The index of the entry just appended, which is the first of this column.
      col_start[curr_col] = data->row_indices_size() - 1;
    } else {
      CHECK(last_row <= loc.y);
    }
    last_col = curr_col;
    last_row = loc.y;
  }

  // Empty columns start where the next occupied one starts.
  col_start[0] = 0;
  col_start[domain_width] = num_features;
  // Runs from right to left so that a start is carried across several empty columns. With three
  // features, all in column 5, columns 6 to 255 take the end value 3 and columns 1 to 4 take the 0
  // of column 5.
  for (int c = domain_width - 1; c > 0; --c) {
    if (col_start[c] < 0) col_start[c] = col_start[c + 1];
  }
  for (int start : col_start) data->add_col_starts(start);

  for (int i = 0; i < domain_width; ++i) {
    // Comparing r with r + 1 only while both lie in the column skips empty and single-entry
    // columns.
    for (int r = data->col_starts(i); r + 1 < data->col_starts(i + 1); ++r) {
      CHECK(data->row_indices(r) <= data->row_indices(r + 1));
    }
  }
  CHECK(data->vector_data_size() == 2 * data->row_indices_size());
}

}  // namespace stabilization
}  // namespace video
