// vesko::MaxEntRuntime: a two-class maximum-entropy classifier over a flat
// weight vector (two weights per input feature, class 0 first, no bias),
// optionally behind a speech::FeatureNormalizer.
//
// Immutable once initialised; Classify works on call-local vectors.
#ifndef SPEECH_VESKO3_CLASSIFIER_MAXENT_RUNTIME_H_
#define SPEECH_VESKO3_CLASSIFIER_MAXENT_RUNTIME_H_

#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/confidence/classifier.h"
#include "speech/decoder/confidence/feature_normalizer.pb.h"
#include "speech/vesko3/classifier/maxent_runtime.pb.h"

namespace vesko {

class MaxEntRuntime : public speech::Classifier {
 public:
  MaxEntRuntime() = default;
  ~MaxEntRuntime() override = default;

  // Takes the weights of model (which must have num_classes 2) and a copy of
  // normalizer when it is not null (its calibration is checked). On an
  // error the runtime is unchanged.
  Res Init(const MaxEntRuntimeProto& model,
           const speech::FeatureNormalizerParams* normalizer);

  // The two-class softmax of the class sums over the (normalised) features,
  // which must number half the weights. Fatal before Init.
  Res Classify(const std::vector<float>& features,
               std::vector<float>* probabilities) const override;
  int NumClasses() const override { return 2; }

 private:
  std::unique_ptr<speech::FeatureNormalizerParams> normalizer_;
  std::vector<float> weights_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CLASSIFIER_MAXENT_RUNTIME_H_
