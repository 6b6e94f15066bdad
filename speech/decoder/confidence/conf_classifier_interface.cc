/*
 * Turns the single score of a binary classifier into the two-class output that Classifier
 * promises.
 */
#include "speech/decoder/confidence/conf_classifier_interface.h"

#include "base/logging.h"

namespace speech {

Status ConfClassifierInterface::Classify(const std::vector<float>& features,
                                         std::vector<float>* output) const {
#ifdef SPEECH_PHONE_RECOGNIZER
  CHECK(output != nullptr);
#else
  CHECK_NOTNULL(output);
#endif
  // Scoring comes before the resize, so output may be the same vector as features.
  const float p = Score(features);
  output->resize(2);
  (*output)[0] = 1.0f - p;
  (*output)[1] = p;
  return Status();
}

int ConfClassifierInterface::NumClasses() const { return 2; }

}  // namespace speech
