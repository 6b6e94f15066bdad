/*
 * Forwards Init through the wrapped LM's SetModelName, so both LMs hold the model name.
 */
#include "speech/decoder2/rescoring/rescoring_lm_decorator.h"

#include "base/logging.h"

namespace speech_decoder {

speech::Status RescoringLmDecorator::Init(const RescoringLmParams& params) {
  CHECK(rescoring_lm_ != nullptr);
  return rescoring_lm_->SetModelName(params);
}

}  // namespace speech_decoder
