/*
 * Scales classifier features one by one and can append their pairwise products. Check looks at the
 * parameters alone, while Normalize compares them with the actual features. Normalize does not
 * validate log-odds maps itself, so Check has to pass before them.
 */
#include "speech/decoder/confidence/feature_normalizer.h"

#include <cstddef>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/portable/compat/learning/logistic/runtime.h"

namespace speech {

Status FeatureNormalizer::Normalize(const FeatureNormalizerParams& params,
                                    const std::vector<float>& features,
                                    std::vector<float>* norm_features) {
  CHECK_NOTNULL(norm_features);
  const size_t n = features.size();
  std::vector<float>& y = *norm_features;
  if (params.type() == FeatureNormalizerParams::LOG_ODDS) {
    const auto& maps = params.log_odds_calibration().calibration();
    if (static_cast<size_t>(maps.size()) != n) {
      return Status(UNEXPECTED_INPUT, "Calibration's size do not match features-size.");
    }
    y.resize(n);
    for (size_t i = 0; i < n; ++i) {
      y[i] = logistic::Calibrate(maps.Get(static_cast<int>(i)), features[i]);
    }
  } else {
    const auto& stats = params.mean_stddev_calibration().calibration();
    if (static_cast<size_t>(stats.size()) != n) {
      return Status(UNEXPECTED_INPUT, "Calibration does not match features-size.");
    }
    y.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const SignalStats& s = stats.Get(static_cast<int>(i));
      y[i] = features[i] - s.mean();
      // With mean 1 and deviation 2, a feature of 5 becomes (5 - 1) / 2 = 2. A zero deviation is
      // accepted only when the feature equals its mean, and the result is then 0 without a
      // division.
      if (s.std_dev() > 0.0f) {
        y[i] /= s.std_dev();
      } else if (s.std_dev() < 0.0f || (s.std_dev() == 0.0f && y[i] != 0.0f)) {
        // By now the output is resized and partly written.
        return Status(UNEXPECTED_INPUT, "Std-dev should be > 0.0f");
      }
    }
  }
  if (params.quadratic()) {
    y.reserve(n + n * (n + 1) / 2);
    // The bounds use n because y grows inside the loop. Features [a, b] become [a, b, a*a, b*a,
    // b*b].
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j <= i; ++j) y.push_back(y[i] * y[j]);
    }
  }
  return Status();
}

// Entry counts and deviations are left to Normalize, as both depend on the features.
Status FeatureNormalizer::Check(const FeatureNormalizerParams& params) {
  if (params.type() == FeatureNormalizerParams::LOG_ODDS) {
    if (!params.has_log_odds_calibration()) {
      return Status(UNEXPECTED_INPUT, "Must specify log_odds_calibration params.");
    }
    const auto& maps = params.log_odds_calibration().calibration();
    for (int i = 0; i < maps.size(); ++i) {
      std::string why;
      if (!logistic::CheckCalibration(maps.Get(i), &why)) {
        return Status(UNEXPECTED_INPUT, absl::StrCat("log_odds_calibration ", i, ": ", why));
      }
    }
  } else if (!params.has_mean_stddev_calibration()) {
    return Status(UNEXPECTED_INPUT, "Must specify mean_stddev_calibration params.");
  }
  return Status();
}

}  // namespace speech
