/*
 * Collects x, y pairs and derives their box and centre, which go stale after AddPoint until
 * UpdateBounds runs.
 */
#include "research/ar/vurn/core/shape.h"

#include "camtrack/base/logging.h"

namespace vurn {

Shape2D::~Shape2D() = default;

void Shape2D::AddPoint(float x, float y) {
  constexpr int N = 2;
  const std::vector<float>& points = points_;
  CHECK(points.size() % N == 0);
  points_.push_back(x);
  points_.push_back(y);
  modified_flag_ = false;
}

void Shape2D::UpdateBounds() {
  if (points_.size() < 2) return;
  // Seeding from the first point rather than zero keeps the origin out of the box: (2, 3) and (6,
  // 9) give bounds 2, 3, 6, 9 and centre (4, 6).
  bounds_[0] = bounds_[2] = points_[0];
  bounds_[1] = bounds_[3] = points_[1];
  for (size_t i = 2; i + 1 < points_.size(); i += 2) {
    if (points_[i] < bounds_[0]) bounds_[0] = points_[i];
    if (points_[i + 1] < bounds_[1]) bounds_[1] = points_[i + 1];
    if (points_[i] > bounds_[2]) bounds_[2] = points_[i];
    if (points_[i + 1] > bounds_[3]) bounds_[3] = points_[i + 1];
  }
  center_[0] = bounds_[0] + (bounds_[2] - bounds_[0]) * 0.5f;
  center_[1] = bounds_[1] + (bounds_[3] - bounds_[1]) * 0.5f;
}

}  // namespace vurn
