// speech::LogisticConfClassifier: the word-confidence classifier, a logistic
// regression (optionally quadratic, optionally over calibrated features)
// whose model is a logistic::ClassifierPB.
//
// Score uses the first w features, w being the number of linear weights,
// and returns 1 / (1 + exp(-log odds)). A model is checked when it is set
// (logistic::CheckClassifier): a model that scoring could read past is
// refused and the previous model stays. Scoring without a model is fatal.
#ifndef SPEECH_DECODER_CONFIDENCE_LOGISTIC_CONF_CLASSIFIER_H_
#define SPEECH_DECODER_CONFIDENCE_LOGISTIC_CONF_CLASSIFIER_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/confidence/conf_classifier_interface.h"
#include "speech/portable/compat/learning/logistic/classifier.pb.h"

namespace speech {

class LogisticConfClassifier : public ConfClassifierInterface {
 public:
  LogisticConfClassifier() = default;
  LogisticConfClassifier(LogisticConfClassifier&&) = default;
  LogisticConfClassifier& operator=(LogisticConfClassifier&&) = default;
  ~LogisticConfClassifier() override = default;

  // A copy with its own copy of the model (none if this one has none).
  std::unique_ptr<ConfClassifierInterface> Clone() const override;
  // The whole file through ParseText; GENERIC_FAILURE when it cannot be read.
  Status Read(const std::string& filename) override;
  // GENERIC_FAILURE when the text does not parse, misses a required field
  // or holds a model that breaks a scoring rule; the model is then unchanged.
  Status ParseText(const std::string& text) override;
  float Score(const std::vector<float>& features) const override;

  // Replaces the model by a copy of model; GENERIC_FAILURE naming the
  // broken rule (and the model unchanged) when it cannot be scored.
  Status SetModel(const logistic::ClassifierPB& model);
  // Null until a model is set.
  const logistic::ClassifierPB* model() const { return model_.get(); }

 private:
  std::unique_ptr<logistic::ClassifierPB> model_;
};

}  // namespace speech

#endif  // SPEECH_DECODER_CONFIDENCE_LOGISTIC_CONF_CLASSIFIER_H_
