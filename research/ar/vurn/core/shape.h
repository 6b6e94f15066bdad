// vurn::Shape2D: a 2-D outline as a point list, with its bounds and centre.
#ifndef RESEARCH_AR_VURN_CORE_SHAPE_H_
#define RESEARCH_AR_VURN_CORE_SHAPE_H_

#include <vector>

namespace vurn {

template <int N>
class Shape {
 public:
  // Coordinates interleaved: x0, y0, x1, y1, ...
  const std::vector<float>& points() const { return points_; }
  int num_points() const { return static_cast<int>(points_.size()) / N; }
  bool modified_flag() const { return modified_flag_; }
  const float* center() const { return center_; }
  // Minimum x, minimum y, maximum x, maximum y.
  const float* bounds() const { return bounds_; }

 protected:
  std::vector<float> points_;
  // Cleared by every AddPoint.
  bool modified_flag_ = false;
  float center_[2] = {0, 0};
  float bounds_[4] = {0, 0, 0, 0};
};

// Held by std::shared_ptr.
class Shape2D : public Shape<2> {
 public:
  Shape2D() = default;
  virtual ~Shape2D();

  void AddPoint(float x, float y);
  // Bounds from the points, centre in their middle; nothing without points.
  virtual void UpdateBounds();
  // The coordinates for rewriting in place; clears the modified flag.
  std::vector<float>* mutable_points() {
    modified_flag_ = false;
    return &points_;
  }

  // Set by the recognizer when the shape was filled from a box.
  bool from_box = false;
  float scale = 1.0f;
  float rotation = 0.0f;
};

}  // namespace vurn

#endif  // RESEARCH_AR_VURN_CORE_SHAPE_H_
