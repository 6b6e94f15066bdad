// speech::FeatureNormalizer: per-feature normalisation of classifier inputs
// by a speech::FeatureNormalizerParams, either mean and standard-deviation
// scaling (MEAN_STDDEV) or log-odds calibration (LOG_ODDS), optionally
// followed by the quadratic expansion of the normalised features.
#ifndef SPEECH_DECODER_CONFIDENCE_FEATURE_NORMALIZER_H_
#define SPEECH_DECODER_CONFIDENCE_FEATURE_NORMALIZER_H_

#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/confidence/feature_normalizer.pb.h"

namespace speech {

class FeatureNormalizer {
 public:
  FeatureNormalizer() = delete;

  // *norm_features (not null, fatal otherwise) gets the n normalised
  // features, followed by their n(n+1)/2 products when params.quadratic().
  // UNEXPECTED_INPUT when the calibration does not have one entry per
  // feature, or a standard deviation is not positive for a feature off its
  // mean. A LOG_ODDS map must have been checked (logistic::CheckCalibration).
  static Status Normalize(const FeatureNormalizerParams& params,
                          const std::vector<float>& features,
                          std::vector<float>* norm_features);

  // OK when params carry the calibration their type needs and every
  // LOG_ODDS map can be used; UNEXPECTED_INPUT naming the problem otherwise.
  static Status Check(const FeatureNormalizerParams& params);
};

}  // namespace speech

#endif  // SPEECH_DECODER_CONFIDENCE_FEATURE_NORMALIZER_H_
