/*
 * Decides whether decoder parameters can serve a prediction network with a given number of inputs.
 * The checks run in the order model type, start label, temperature, and the first that fails
 * supplies the error, so parameters with several faults report just one.
 */
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_params_validation.h"

#include <string>

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/enum_values.h"

namespace speech_decoder {

speech::Res ValidateKefoRnnFstDecoderParams(const KefoRnnFstDecoderParams& params,
                                            int prediction_input_size) {
  // A type outside the enumeration arrives among the unknown fields and
  // would read as RNNT.
  if (params.model_type() != KefoRnnFstDecoderParams::RNNT ||
      vesko::EnumValueArrivedUnknown(params, KefoRnnFstDecoderParams::kModelTypeFieldNumber)) {
    return speech::Res(vesko::INITIALIZATION_ERROR, "Cannot create model.");
  }
  // The id is an index into the network's inputs: with 10 inputs, 0 to 9 pass, while 10 and the
  // unset default of -1 fail.
  if (params.sos_id() < 0 || params.sos_id() >= prediction_input_size) {
    return speech::Res(vesko::INITIALIZATION_ERROR,
                       "sos_id " + std::to_string(params.sos_id()) +
                           " is not an input of the prediction network, which has " +
                           std::to_string(prediction_input_size) + ".");
  }
  // Also false for NaN.
  if (!(params.smoothing_temperature() >= 0)) {
    return speech::Res(vesko::INITIALIZATION_ERROR,
                       "smoothing_temperature must not be negative, got " +
                           std::to_string(params.smoothing_temperature()) + ".");
  }
  return speech::Res();
}

}  // namespace speech_decoder
