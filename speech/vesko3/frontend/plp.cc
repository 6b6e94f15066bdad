/*
 * Assembles the whole PLP chain inside one stream from a single set of params. Init creates and
 * initialises the inner streams first, then connects them from the framer towards the cepstrum,
 * and publishes the two ends of the chain last. A failure at any step therefore leaves first_ and
 * last_ empty.
 */
#include "speech/vesko3/frontend/plp.h"

#include <memory>
#include <utility>

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/fft.h"
#include "speech/vesko3/frontend/filter_bank.h"
#include "speech/vesko3/frontend/framer.h"
#include "speech/vesko3/frontend/plp_cepstrum.h"
#include "speech/vesko3/frontend/spectral_noise.h"
#include "speech/vesko3/frontend/spectral_subtractor.h"

namespace vesko {

Res Plp::Init(const Params& params) {
  first_.reset();
  last_.reset();
  Params p = WithSpectralDefaults(params);
  // Called for its side effect: it adds a default PlpCepstrumParams when the caller gave none.
  p.MutableExtension(PlpCepstrumParams::id);
  // Either extension alone is not enough; the FFT then feeds the filter bank directly.
  const bool with_noise = p.HasExtension(SpectralNoiseParams::id) &&
                          p.HasExtension(SpectralSubtractorParams::id);

  SpectralFront front;
  RETURN_IF_ERROR(InitSpectralFront(p, &front));
  auto plp = std::make_shared<PlpCepstrum>();
  RETURN_IF_ERROR(InitInner(plp.get(), "_plp", p));
  // The loudness weights follow the filter bank actually used.
  RETURN_IF_ERROR(plp->UseFilterBankCentres(*front.bank));

  RETURN_IF_ERROR(ConnectSpectralFront(front));
  if (with_noise) {
    auto noise = std::make_shared<SpectralNoise>();
    RETURN_IF_ERROR(InitInner(noise.get(), "_spec_noise", p));
    auto subtractor = std::make_shared<SpectralSubtractor>();
    RETURN_IF_ERROR(InitInner(subtractor.get(), "_spec_sub", p));
    RETURN_IF_ERROR(ConnectThroughTee(front.fft, noise));
    RETURN_IF_ERROR(ConnectThroughTee(noise, subtractor));
    RETURN_IF_ERROR(ConnectThroughTee(subtractor, front.bank));
  } else {
    RETURN_IF_ERROR(ConnectThroughTee(front.fft, front.bank));
  }
  RETURN_IF_ERROR(ConnectThroughTee(front.bank, plp));
  std::shared_ptr<InputStream> last = plp;
  // last starts as the cepstrum and is passed by pointer so that the energy joiner can take its
  // place.
  RETURN_IF_ERROR(JoinEnergy(p, front.framer, plp, "_plp+energy_joiner", &last));
  first_ = std::move(front.framer);
  last_ = std::move(last);
  return Res();
}

REGISTER_CLASS(Plp);

}  // namespace vesko
