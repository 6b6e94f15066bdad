/*
 * Scores a feature vector against a logistic model and checks that a model has the shape scoring
 * relies on. LogOdds passes the features through Calibrate when the model has maps, then adds the
 * constant, linear and optional quadratic terms. CheckClassifier, which runs CheckCalibration on
 * each map, reports as text what the scoring functions would otherwise meet as a fatal check or a
 * wrong result.
 */
#include "speech/portable/compat/learning/logistic/runtime.h"

#include <cmath>
#include <cstddef>

#include "absl/strings/str_cat.h"
#include "base/logging.h"

namespace logistic {

float Calibrate(const SignalToLogOddsPB& map, float x) {
  const int m = map.calibration_size();
  CHECK_GT(m, 0) << "calibration map without points";
  int start = 0;
  int end = m;
  // Narrows to the last point whose raw value is not above x, or to point 0. For raw values 0, 10,
  // 20 and x = 12, start becomes 1, then end becomes 2. A NaN x fails each comparison and ends at
  // the last point.
  while (end - start > 1) {
    const int mid = (start + end) / 2;
    if (x < map.calibration(mid).raw_value()) {
      end = mid;
    } else {
      start = mid;
    }
  }
  const SignalToLogOddsPB::Calibration& low = map.calibration(start);
  if (x < low.raw_value()) {
    // Only below the first point of a sorted map.
    CHECK(start == 0);
    return low.calibrated_value();
  }
  if (start + 1 >= m) return map.calibration(m - 1).calibrated_value();
  const SignalToLogOddsPB::Calibration& high = map.calibration(start + 1);
  // Here low.raw_value() <= x < high.raw_value(), so the divisor is not zero even when the map has
  // equal neighbours. Between (10, 1) and (20, 2), x = 12 gives t = 0.2 and the result 1.2.
  const float t = (x - low.raw_value()) / (high.raw_value() - low.raw_value());
  return std::fma(1.0f - t, low.calibrated_value(), t * high.calibrated_value());
}

void QuadraticExpansion(const std::vector<float>& x, std::vector<float>* products) {
  products->clear();
  products->reserve(x.size() * (x.size() + 1) / 2);
  for (size_t i = 0; i < x.size(); ++i) {
    for (size_t j = 0; j <= i; ++j) products->push_back(x[i] * x[j]);
  }
}

float LogOdds(const std::vector<float>& features, const ClassifierPB& model) {
  const WeightsPB& weights = model.weights();
  const size_t n = features.size();
  CHECK_LE(n, static_cast<size_t>(weights.linear_weights_size()));

  std::vector<float> calibrated;
  const std::vector<float>* y = &features;
  if (model.calibration_size() > 0) {
    CHECK_LE(n, static_cast<size_t>(model.calibration_size()));
    calibrated.resize(n);
    for (size_t i = 0; i < n; ++i) {
      calibrated[i] = Calibrate(model.calibration(static_cast<int>(i)), features[i]);
    }
    y = &calibrated;
  }

  double sum = weights.constant_term();
  for (size_t i = 0; i < n; ++i) {
    sum = std::fma(weights.linear_weights(static_cast<int>(i)),
                   static_cast<double>((*y)[i]), sum);
  }
  if (model.quadratic()) {
    std::vector<float> products;
    QuadraticExpansion(*y, &products);
    CHECK_LE(products.size(), static_cast<size_t>(weights.quadratic_weights_size()));
    // Products are ordered by their larger index, so a shorter feature vector uses a leading run
    // of the weights: two features use weights 0 to 2.
    for (size_t k = 0; k < products.size(); ++k) {
      sum = std::fma(weights.quadratic_weights(static_cast<int>(k)),
                     static_cast<double>(products[k]), sum);
    }
  }
  return static_cast<float>(sum);
}

bool CheckCalibration(const SignalToLogOddsPB& map, std::string* why) {
  if (map.calibration_size() == 0) {
    *why = "calibration map has no points";
    return false;
  }
  for (int k = 0; k < map.calibration_size(); ++k) {
    const float raw = map.calibration(k).raw_value();
    // Tested separately because a comparison with NaN is false and would pass the order test
    // below.
    if (std::isnan(raw)) {
      *why = absl::StrCat("calibration point ", k, " has raw_value NaN");
      return false;
    }
    if (k > 0 && raw < map.calibration(k - 1).raw_value()) {
      *why = absl::StrCat("calibration map is not sorted by raw_value: point ", k,
                          " (", raw, ") follows ", map.calibration(k - 1).raw_value());
      return false;
    }
  }
  return true;
}

bool CheckClassifier(const ClassifierPB& model, std::string* why) {
  const int64_t n = model.weights().linear_weights_size();
  if (model.calibration_size() > 0 && model.calibration_size() < n) {
    *why = absl::StrCat("model has ", model.calibration_size(), " calibrations for ", n,
                        " linear weights");
    return false;
  }
  for (int i = 0; i < model.calibration_size(); ++i) {
    std::string map_why;
    if (!CheckCalibration(model.calibration(i), &map_why)) {
      *why = absl::StrCat("calibration ", i, ": ", map_why);
      return false;
    }
  }
  // 64-bit because n * (n + 1) exceeds a 32-bit int from n = 46341. Three linear weights need 6
  // quadratic ones.
  const int64_t needed = n * (n + 1) / 2;
  if (model.quadratic() && model.weights().quadratic_weights_size() < needed) {
    *why = absl::StrCat("quadratic model has ", model.weights().quadratic_weights_size(),
                        " quadratic weights for ", n, " linear weights; it needs ", needed);
    return false;
  }
  return true;
}

}  // namespace logistic
