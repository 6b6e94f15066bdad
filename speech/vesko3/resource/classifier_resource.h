// "LogisticConfClassifier" (and its alias "ClassifierPB") resources: a
// speech::LogisticConfClassifier read from the logistic::ClassifierPB file
// that vesko.ProtoParams, or else vesko.LogisticConfClassifierParams,
// names; stored as std::shared_ptr<const speech::Classifier>.
#ifndef SPEECH_VESKO3_RESOURCE_CLASSIFIER_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_CLASSIFIER_RESOURCE_H_

#include "speech/decoder/confidence/classifier.h"
#include "speech/decoder/confidence/logistic_conf_classifier.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class LogisticConfClassifierResourceBuilder
    : public ResourceBuilderBase<speech::LogisticConfClassifier, const speech::Classifier> {
 public:
  LogisticConfClassifierResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_CLASSIFIER_RESOURCE_H_
