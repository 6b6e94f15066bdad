// vesko::Plp: the PLP front end in one stream. It builds, inside itself, the
// chain framer -> window -> FFT -> filter bank -> PLP cepstrum, with the
// spectral noise estimator and subtractor between the FFT and the filter
// bank when its params hold both SpectralNoiseParams and
// SpectralSubtractorParams, and, when they hold EnergyParams, an energy
// stream over the framer's output joined after the cepstrum. Every inner
// stream is initialised with the same params and named "<name>_framer",
// "_window", "_fft", "_spec_noise", "_spec_sub", "_fb", "_plp", "_energy" and
// "_plp+energy_joiner". Connect goes to the framer, Read to the last stream;
// both fail with INITIALIZATION_ERROR before a successful Init.
#ifndef SPEECH_VESKO3_FRONTEND_PLP_H_
#define SPEECH_VESKO3_FRONTEND_PLP_H_

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/mfcc.h"

namespace vesko {

class Plp : public MfccCompositeBase {
 public:
  // Returns the first failing status of an inner Init or connection.
  Res Init(const Params& params) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_PLP_H_
