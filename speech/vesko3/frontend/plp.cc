#include "speech/vesko3/frontend/plp.h"

#include <memory>
#include <utility>

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/energy.h"
#include "speech/vesko3/frontend/fft.h"
#include "speech/vesko3/frontend/filter_bank.h"
#include "speech/vesko3/frontend/framer.h"
#include "speech/vesko3/frontend/join_selector.h"
#include "speech/vesko3/frontend/plp_cepstrum.h"
#include "speech/vesko3/frontend/spectral_noise.h"
#include "speech/vesko3/frontend/spectral_subtractor.h"
#include "speech/vesko3/frontend/window.h"

namespace vesko {

Res Plp::Init(const Params& params) {
  first_.reset();
  last_.reset();
  Params p = params;
  p.MutableExtension(FramerParams::id);
  p.MutableExtension(WindowParams::id);
  p.MutableExtension(FftParams::id);
  p.MutableExtension(FilterBankParams::id);
  p.MutableExtension(PlpCepstrumParams::id);
  const bool with_energy = p.HasExtension(EnergyParams::id);
  const bool with_noise = p.HasExtension(SpectralNoiseParams::id) &&
                          p.HasExtension(SpectralSubtractorParams::id);

  auto framer = std::make_shared<Framer>();
  RETURN_IF_ERROR(InitInner(framer.get(), "_framer", p));
  auto window = std::make_shared<Window>();
  RETURN_IF_ERROR(InitInner(window.get(), "_window", p));
  auto fft = std::make_shared<Fft>();
  RETURN_IF_ERROR(InitInner(fft.get(), "_fft", p));
  auto bank = std::make_shared<FilterBank>();
  RETURN_IF_ERROR(InitInner(bank.get(), "_fb", p));
  auto plp = std::make_shared<PlpCepstrum>();
  RETURN_IF_ERROR(InitInner(plp.get(), "_plp", p));
  // The loudness weights follow the filter bank actually used.
  RETURN_IF_ERROR(plp->UseFilterBankCentres(*bank));

  RETURN_IF_ERROR(ConnectThroughTee(framer, window));
  RETURN_IF_ERROR(ConnectThroughTee(window, fft));
  if (with_noise) {
    auto noise = std::make_shared<SpectralNoise>();
    RETURN_IF_ERROR(InitInner(noise.get(), "_spec_noise", p));
    auto subtractor = std::make_shared<SpectralSubtractor>();
    RETURN_IF_ERROR(InitInner(subtractor.get(), "_spec_sub", p));
    RETURN_IF_ERROR(ConnectThroughTee(fft, noise));
    RETURN_IF_ERROR(ConnectThroughTee(noise, subtractor));
    RETURN_IF_ERROR(ConnectThroughTee(subtractor, bank));
  } else {
    RETURN_IF_ERROR(ConnectThroughTee(fft, bank));
  }
  RETURN_IF_ERROR(ConnectThroughTee(bank, plp));
  std::shared_ptr<InputStream> last = plp;

  if (with_energy) {
    auto energy = std::make_shared<Energy>();
    RETURN_IF_ERROR(InitInner(energy.get(), "_energy", p));
    // Both inputs whole: the cepstrum, then the energy.
    Params join_params;
    JoinSelectorParams* join = join_params.MutableExtension(JoinSelectorParams::id);
    join->add_range();
    join->add_range();
    auto joiner = std::make_shared<JoinSelector>();
    RETURN_IF_ERROR(InitInner(joiner.get(), "_plp+energy_joiner", join_params));
    RETURN_IF_ERROR(ConnectThroughTee(framer, energy));
    RETURN_IF_ERROR(ConnectThroughTee(plp, joiner));
    RETURN_IF_ERROR(ConnectThroughTee(energy, joiner));
    last = joiner;
  }
  first_ = std::move(framer);
  last_ = std::move(last);
  return Res();
}

REGISTER_CLASS(Plp);

}  // namespace vesko
