// speech::ConfClassifierInterface: a binary (word-confidence) classifier
// reduced to one score, the probability of the positive class 1.
//
// Implementations supply Score and the model loading; Classify and
// NumClasses are derived from Score here: the output is [1 - p, p].
// Loading (Read, ParseText) is not safe while other threads score.
#ifndef SPEECH_DECODER_CONFIDENCE_CONF_CLASSIFIER_INTERFACE_H_
#define SPEECH_DECODER_CONFIDENCE_CONF_CLASSIFIER_INTERFACE_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/confidence/classifier.h"

namespace speech {

class ConfClassifierInterface : public Classifier {
 public:
  ~ConfClassifierInterface() override = default;

  // [1 - Score(features), Score(features)]; output must not be null (fatal).
  Status Classify(const std::vector<float>& features,
                  std::vector<float>* output) const override;
  // Always 2.
  int NumClasses() const override;

  // An independent copy of the classifier and its model.
  virtual std::unique_ptr<ConfClassifierInterface> Clone() const = 0;
  // Loads the model from a text-format file.
  virtual Status Read(const std::string& filename) = 0;
  // Loads the model from protocol-buffer text.
  virtual Status ParseText(const std::string& text) = 0;
  // The probability of class 1, in [0, 1].
  virtual float Score(const std::vector<float>& features) const = 0;
};

}  // namespace speech

#endif  // SPEECH_DECODER_CONFIDENCE_CONF_CLASSIFIER_INTERFACE_H_
