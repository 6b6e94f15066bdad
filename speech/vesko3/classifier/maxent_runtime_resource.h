// "MaxEntRuntime" resources: a vesko::MaxEntRuntime read from the model file
// (and the optional feature-normaliser file) that vesko.MaxEntRuntimeParams
// names, stored as std::shared_ptr<const speech::Classifier>.
#ifndef SPEECH_VESKO3_CLASSIFIER_MAXENT_RUNTIME_RESOURCE_H_
#define SPEECH_VESKO3_CLASSIFIER_MAXENT_RUNTIME_RESOURCE_H_

#include "speech/decoder/confidence/classifier.h"
#include "speech/vesko3/classifier/maxent_runtime.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class MaxEntRuntimeResourceBuilder
    : public ResourceBuilderBase<MaxEntRuntime, const speech::Classifier> {
 public:
  MaxEntRuntimeResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CLASSIFIER_MAXENT_RUNTIME_RESOURCE_H_
