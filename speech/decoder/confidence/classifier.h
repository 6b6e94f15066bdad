// speech::Classifier: a vector of float features in, one probability per
// class out.
//
// Classifiers are shared, immutable resources: the resource manager stores
// each one as std::shared_ptr<const speech::Classifier> whatever its
// concrete class, and consumers look it up with exactly that type and may
// keep a plain pointer for the manager's lifetime. Classify and NumClasses
// are const and keep their scratch space on the caller's stack, so any
// number of threads may call them on one classifier at once.
#ifndef SPEECH_DECODER_CONFIDENCE_CLASSIFIER_H_
#define SPEECH_DECODER_CONFIDENCE_CLASSIFIER_H_

#include <vector>

#include "speech/common/status.h"

namespace speech {

class Classifier {
 public:
  virtual ~Classifier() = default;

  // On OK, *output holds exactly NumClasses() probabilities, class 0 first.
  // On an error (features that do not fit the model, for instance) *output
  // is unusable.
  virtual Status Classify(const std::vector<float>& features,
                          std::vector<float>* output) const = 0;

  // The number of classes Classify produces.
  virtual int NumClasses() const = 0;
};

}  // namespace speech

#endif  // SPEECH_DECODER_CONFIDENCE_CLASSIFIER_H_
