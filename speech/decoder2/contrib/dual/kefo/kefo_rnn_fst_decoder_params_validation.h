// Checks of the RNN-T decoder parameters that the decoder-graph builder
// makes before it builds the model.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_KEFO_KEFO_RNN_FST_DECODER_PARAMS_VALIDATION_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_KEFO_KEFO_RNN_FST_DECODER_PARAMS_VALIDATION_H_

#include "speech/common/status.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_params.pb.h"

namespace speech_decoder {

// OK, or vesko::INITIALIZATION_ERROR when the model cannot be built from
// `params`: a model type other than RNNT ("Cannot create model."), a
// `sos_id` outside 0 .. prediction_input_size - 1, or a negative or NaN
// `smoothing_temperature`.
speech::Res ValidateKefoRnnFstDecoderParams(const KefoRnnFstDecoderParams& params,
                                            int prediction_input_size);

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_KEFO_KEFO_RNN_FST_DECODER_PARAMS_VALIDATION_H_
